#!/usr/bin/env python3
"""Whether a cross build's gifdib, under its emulator, gives for every GIF of some folders the
same bytes as the build machine's gifdib: the BMP it writes, what `info` prints, and the exit
status, a failed read's words included. Each program runs in a folder of its own with the same
relative output name, so that nothing but the program itself differs between the two runs.

Usage: same_bitmaps.py --reference GIFDIB --emulator 'EMULATOR ARGUMENTS...' GIFDIB FOLDER...
"""

import argparse
import concurrent.futures
import hashlib
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path


def outcome(command, folder):
    """Exit status, output and the BMP's digest of one gifdib run in `folder`."""
    bmp = Path(folder) / "picture.bmp"
    bmp.unlink(missing_ok=True)
    converted = subprocess.run(command[0] + ["convert", command[1], "picture.bmp"], cwd=folder,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    digest = hashlib.sha256(bmp.read_bytes()).hexdigest() if bmp.exists() else None
    described = subprocess.run(command[0] + ["info", command[1]], cwd=folder,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    return (converted.returncode, converted.stdout, converted.stderr, digest,
            described.returncode, described.stdout, described.stderr)


def compare(number, gif, reference, target, scratch):
    folders = [Path(scratch) / str(number) / side for side in ("reference", "target")]
    for folder in folders:
        folder.mkdir(parents=True)
    expected = outcome((reference, str(gif)), folders[0])
    actual = outcome((target, str(gif)), folders[1])
    if actual == expected:
        return None
    names = ("convert's status", "convert's output", "convert's errors", "the BMP's digest",
             "info's status", "info's output", "info's errors")
    return "; ".join(f"{gif}: {name} {actual[i]!r}, the build machine's {expected[i]!r}"
                     for i, name in enumerate(names) if actual[i] != expected[i])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--reference", required=True)
    parser.add_argument("--emulator", required=True)
    parser.add_argument("gifdib")
    parser.add_argument("folders", nargs="+")
    arguments = parser.parse_args()
    gifs = sorted(gif.resolve() for folder in arguments.folders
                  for gif in Path(folder).glob("*.gif"))
    if not gifs:
        sys.exit("no GIF in " + ", ".join(arguments.folders))
    reference = [str(Path(arguments.reference).resolve())]
    target = shlex.split(arguments.emulator) + [str(Path(arguments.gifdib).resolve())]
    with tempfile.TemporaryDirectory() as scratch, \
            concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        problems = [problem for problem in pool.map(
            lambda numbered: compare(*numbered, reference, target, scratch),
            enumerate(gifs)) if problem]
    for problem in problems:
        print(problem)
    print(f"{len(gifs) - len(problems)} passed, {len(problems)} failed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
