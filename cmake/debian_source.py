#!/usr/bin/env python3
"""Debian source packages as the machine's own apt sources serve them, patched as Debian builds them.

  debian_source.py fetch --root DIR PACKAGE
      fetches PACKAGE's newest source that the archive serves into DIR, unpacks it there with
      dpkg-source -x (which applies Debian's patch series and checks the tarballs against the
      .dsc), and writes DIR/PACKAGE.json: the version built, the folder, its debian/copyright,
      and each newer listed version that could not be had, with the reason

apt runs on copies of the machine's sources files under DIR, each entry's type made deb-src and
nothing else changed, so that apt reads them by its own rules, and on private lists there
(Dir::State::Lists, Dir::Cache), so that the machine's own apt state stays untouched. apt checks each .dsc against the archive's signed
index; dpkg-source checks the tarballs against the .dsc.
"""

import argparse
import functools
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import urllib.parse


def apt_source_paths():
    """The one-line sources file and the parts folder, from apt's own configuration."""
    shell = subprocess.run(
        ["apt-config", "shell", "LIST", "Dir::Etc::sourcelist/f", "PARTS", "Dir::Etc::sourceparts/d"],
        check=True, capture_output=True, text=True, errors="surrogateescape").stdout
    values = {}
    for line in shell.splitlines():
        name, _, value = line.partition("=")
        values[name] = value.strip("'")
    return pathlib.Path(values["LIST"]), pathlib.Path(values["PARTS"])


def as_deb_src(path, text):
    """A sources file of the machine with each entry's type made deb-src and nothing else changed.

    apt itself then reads the copies: which names it takes, Enabled, the options, the keys."""
    if path.suffix == ".sources":
        # A Types field with its continuation lines becomes one line.
        return re.sub(r"^Types:.*(\n[ \t].*)*$", "Types: deb-src", text, flags=re.MULTILINE | re.IGNORECASE)
    return re.sub(r"^([ \t]*)deb(?=[ \t])", r"\1deb-src", text, flags=re.MULTILINE)


def deb822_stanzas(text):
    """Stanzas of deb822 text (apt's answers, a copyright file) as dicts of lower-case field
    names; continuation lines kept."""
    stanza, field = {}, None
    for line in text.splitlines() + [""]:
        if not line.strip():
            if stanza:
                yield stanza
            stanza, field = {}, None
        elif line[0] in " \t" and field:
            stanza[field] += "\n" + line.strip()
        else:
            field, _, value = line.partition(":")
            field = field.strip().lower()
            stanza[field] = value.strip()


def write_private_sources(source_list, source_parts, private):
    """Copies apt's sources file and the files of its parts folder, made deb-src, into private.

    Every regular file of the parts folder is copied under its own name, and apt applies its own
    rules to the copies, so a file it would ignore on the machine it ignores here too."""
    shutil.rmtree(private, ignore_errors=True)
    (private / "parts").mkdir(parents=True)
    copies = [(source_list, private / "sources.list")]
    if source_parts.is_dir():
        copies += [(path, private / "parts" / path.name) for path in sorted(source_parts.iterdir())
                   if path.is_file()]
    for machine, copy in copies:
        copy.write_text(as_deb_src(machine, machine.read_text()) if machine.is_file() else "")


def private_apt_options(root):
    return ["-o", f"Dir::Etc::SourceList={root}/sources/sources.list",
            "-o", f"Dir::Etc::SourceParts={root}/sources/parts",
            "-o", f"Dir::State::Lists={root}/lists", "-o", f"Dir::Cache={root}/cache",
            "-o", "Debug::NoLocking=1", "-o", "APT::Sandbox::User=root"]


def run_apt(root, arguments, cwd=None):
    """apt-get in the C locale: why_not_fetched reads its English messages, and the reason it
    finds goes into the notices, which must be the same bytes in any locale."""
    return subprocess.run(["apt-get", "-q", *private_apt_options(root), *arguments], cwd=cwd,
                          capture_output=True, text=True, errors="surrogateescape", env=dict(os.environ, LC_ALL="C"))


def fail(message):
    print(f"debian_source.py: {message}", file=sys.stderr)
    sys.exit(1)


def source_indexes(root):
    """The source indexes that apt would fetch with the private sources: (archive, suite) each."""
    shown = run_apt(root, ["indextargets", "--no-release-info", "Created-By: Sources"])
    if shown.returncode != 0:
        fail(f"apt cannot read the machine's sources:\n{shown.stderr}")
    return sorted({(stanza["repo-uri"], stanza["release"]) for stanza in deb822_stanzas(shown.stdout)})


def update_lists(root):
    """Writes the private sources and fetches their indexes, once per root."""
    if (root / "lists" / "updated").exists():
        return
    for folder in ("lists/partial", "cache/archives/partial"):
        (root / folder).mkdir(parents=True, exist_ok=True)
    write_private_sources(*apt_source_paths(), root / "sources")
    if not source_indexes(root):
        fail("apt's sources list no archive")
    # A source that serves no source indexes (a third party's, say) fails the update but leaves
    # the others' indexes; a package that none of them lists fails below.
    update = run_apt(root, ["update"])
    if update.returncode != 0:
        print(f"debian_source.py: apt-get update of some source indexes failed:\n{update.stderr}",
              file=sys.stderr)
    (root / "lists" / "updated").touch()


def compare_versions(left, right):
    if left == right:
        return 0
    newer = subprocess.run(["dpkg", "--compare-versions", left, "gt", right]).returncode == 0
    return 1 if newer else -1


def listed_versions(root, package):
    """The versions of the source package that the indexes list, newest first."""
    shown = subprocess.run(["apt-cache", *private_apt_options(root), "showsrc", "--only-source", package],
                           capture_output=True, text=True, errors="surrogateescape")
    versions = set()
    for stanza in deb822_stanzas(shown.stdout):
        if stanza.get("package") == package and "version" in stanza:
            versions.add(stanza["version"])
    return sorted(versions, key=functools.cmp_to_key(compare_versions), reverse=True)


def why_not_fetched(output):
    """The first file apt could not fetch and the archive's answer, without the archive's address."""
    for line in output.splitlines():
        missed = re.match(r"E: Failed to fetch \S*/([^/\s]+)\s+(.*?)\s*(\[IP: .*\])?$", line)
        if missed:
            return f"{urllib.parse.unquote(missed[1])}: {' '.join(missed[2].split())}"
    errors = [line[3:].strip() for line in output.splitlines() if line.startswith("E: ")]
    return errors[0] if errors else "apt-get source failed"


def fetch_newest(versions, download):
    """Downloads the first version that download(version) fetches; returns it and the misses."""
    unavailable = []
    for version in versions:
        reason = download(version)
        if reason is None:
            return version, unavailable
        unavailable.append({"version": version, "reason": reason})
    return None, unavailable


def dsc_name(package, version):
    epochless = version.split(":", 1)[-1]
    return f"{package}_{epochless}.dsc"


def fetch(root, package):
    update_lists(root)
    versions = listed_versions(root, package)
    if not versions:
        fail(f"no apt source lists the source package {package}")
    downloads = root / "downloads"

    def download(version):
        folder = downloads / f"{package}_{version.replace(':', '%')}"
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        fetched = run_apt(root, ["source", "--download-only", f"{package}={version}"], cwd=folder)
        if fetched.returncode == 0 and (folder / dsc_name(package, version)).exists():
            return None
        shutil.rmtree(folder, ignore_errors=True)
        return why_not_fetched(fetched.stdout + fetched.stderr)

    version, unavailable = fetch_newest(versions, download)
    for miss in unavailable:
        print(f"debian_source.py: {package} {miss['version']} is listed but not served: {miss['reason']}",
              file=sys.stderr)
    if version is None:
        fail(f"no listed version of {package} could be fetched")

    dsc = downloads / f"{package}_{version.replace(':', '%')}" / dsc_name(package, version)
    unpacked = root / package
    shutil.rmtree(unpacked, ignore_errors=True)
    extracted = subprocess.run(["dpkg-source", "-x", dsc.name, str(unpacked)],
                               cwd=dsc.parent, capture_output=True, text=True, errors="surrogateescape",
                               env=dict(os.environ, LC_ALL="C.UTF-8"))
    if extracted.returncode != 0:
        fail(f"dpkg-source -x {dsc.name} failed (a patch of Debian's series does not apply, or a "
             f"tarball does not match the .dsc):\n{extracted.stdout}{extracted.stderr}")
    record = {
        "package": package,
        "version": version,
        "upstream_version": version.split(":", 1)[-1].rsplit("-", 1)[0],
        "directory": str(unpacked),
        "copyright": str(unpacked / "debian" / "copyright"),
        "unavailable": unavailable,
    }
    (root / f"{package}.json").write_text(json.dumps(record, indent=2) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    fetching = commands.add_parser("fetch")
    fetching.add_argument("--root", type=pathlib.Path, required=True)
    fetching.add_argument("package")
    arguments = parser.parse_args()
    fetch(arguments.root.resolve(), arguments.package)


if __name__ == "__main__":
    main()
