#!/usr/bin/env python3
"""No ELF file under the given folders has a run path (RUNPATH or RPATH) that searches the current
folder: an empty entry, or one relative to the current folder rather than absolute or from
$ORIGIN; nor one that leads out of the folder checked (a $ORIGIN/../.. into a folder others may
write, /tmp): the tree's binaries find their libraries in the tree. With --install BUILD, BUILD
is installed into a fresh folder, which is checked too.
Usage: check_run_paths.py [--install BUILD --cmake CMAKE] FOLDER..."""
import argparse, os, re, subprocess, sys, tempfile

def run_paths(path):
    """The run path entries of an ELF file as readelf tells them, None for another file."""
    with open(path, 'rb') as file:
        if file.read(4) != b'\x7fELF':
            return None
    dynamic = subprocess.run(['readelf', '-d', path], capture_output=True, text=True, check=True,
                             errors='surrogateescape',  # names need not be UTF-8
                             env=dict(os.environ, LC_ALL='C', LANGUAGE='')).stdout
    return [entry for found in re.findall(r'Library r(?:un)?path: \[(.*)\]', dynamic)
            for entry in found.split(':')]

def searches_current_folder(entry):
    return not (entry.startswith('/') or re.match(r'\$(ORIGIN|\{ORIGIN\})(/|$)', entry))

def leaves_tree(entry, binary, tree):
    """Whether the entry, $ORIGIN taken as the binary's folder, names a folder outside `tree`."""
    folder = re.sub(r'^\$(ORIGIN|\{ORIGIN\})', lambda _: os.path.dirname(binary), entry)
    inside = os.path.realpath(tree)
    return os.path.commonpath([os.path.realpath(folder), inside]) != inside

def faults(folder):
    found, elf_files = [], 0
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            entries = run_paths(path)
            if entries is None:
                continue
            elf_files += 1
            if any(searches_current_folder(entry) for entry in entries):
                found.append(f'{path}: run path {":".join(entries)!r} searches the current folder')
            elif any(leaves_tree(entry, path, folder) for entry in entries):
                found.append(f'{path}: run path {":".join(entries)!r} leads out of {folder}')
    if elf_files == 0:
        found.append(f'{folder} holds no ELF file')
    return found

parser = argparse.ArgumentParser()
parser.add_argument('--install')
parser.add_argument('--cmake', default='cmake')
parser.add_argument('folders', nargs='*')
arguments = parser.parse_args()
with tempfile.TemporaryDirectory() as work:
    folders = list(arguments.folders)
    if arguments.install:
        environment = {name: value for name, value in os.environ.items() if name != 'DESTDIR'}
        subprocess.run([arguments.cmake, '--install', arguments.install, '--prefix', work],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, env=environment,
                       check=True)
        folders.append(work)
    problems = [problem for folder in folders for problem in faults(folder)]
print('\n'.join(problems) or f'{len(folders)} folders: no run path searches the current folder')
sys.exit(1 if problems else 0)
