#!/usr/bin/env python3
"""Rewrites bundles so that the same files give the same bytes, whoever makes them and when.

  reproducible_bundle.py BUNDLE...

Each .tar.gz and .zip is rewritten in place with its members sorted by name, every time
SOURCE_DATE_EPOCH's, owner and group root (0), every folder and executable 0755 and every other
file 0644, and gzip streams without a name or time. The archivers of CPack keep the order in
which the file system lists a folder, the packager's own user, and the modes the packager's
umask gave. The Debian packages need no rewrite: dpkg-deb sorts and clamps by itself, dh builds
under umask 022 and dh_fixperms sets the modes.
"""

import gzip
import io
import os
import pathlib
import stat
import sys
import tarfile
import time
import zipfile


def epoch():
    if "SOURCE_DATE_EPOCH" not in os.environ:
        sys.exit("reproducible_bundle.py: SOURCE_DATE_EPOCH is not set")
    return int(os.environ["SOURCE_DATE_EPOCH"])


def normalised_mode(mode):
    """The permission bits a member of mode `mode` (type and permissions) is given: a symbolic
    link keeps its own, which nothing reads."""
    if stat.S_ISLNK(mode):
        return stat.S_IMODE(mode)
    return 0o755 if stat.S_ISDIR(mode) or mode & 0o111 else 0o644


def rewrite_tarball(path, when):
    with tarfile.open(path, "r:gz") as source:
        members = sorted(source.getmembers(), key=lambda member: member.name)
        contents = {member.name: source.extractfile(member).read() for member in members if member.isfile()}
    output = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=output, mtime=0) as compressed:
        with tarfile.open(fileobj=compressed, mode="w", format=tarfile.GNU_FORMAT) as tarball:
            for member in members:
                member.mtime, member.uid, member.gid, member.uname, member.gname = when, 0, 0, "root", "root"
                kind = stat.S_IFDIR if member.isdir() else stat.S_IFLNK if member.issym() else stat.S_IFREG
                member.mode = normalised_mode(kind | member.mode)
                data = contents.get(member.name)
                tarball.addfile(member, io.BytesIO(data) if data is not None else None)
    path.write_bytes(output.getvalue())


def rewrite_zip(path, when):
    # A zip's times are local times of the day, to two seconds; the bundle's are in UTC.
    stamp = time.gmtime(when - when % 2)[:6]
    with zipfile.ZipFile(path) as source:
        entries = sorted(source.infolist(), key=lambda entry: entry.filename)
        contents = {entry.filename: source.read(entry) for entry in entries}
    output = io.BytesIO()
    with zipfile.ZipFile(output, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as bundle:
        for entry in entries:
            fresh = zipfile.ZipInfo(entry.filename, stamp)
            mode = entry.external_attr >> 16
            kind = stat.S_IFMT(mode) or (stat.S_IFDIR if entry.is_dir() else stat.S_IFREG)
            fresh.external_attr = (kind | normalised_mode(kind | mode)) << 16 | entry.external_attr & 0xFFFF
            fresh.create_system = 3  # Unix, so that the permission bits above are read as such
            fresh.compress_type = zipfile.ZIP_STORED if entry.is_dir() else zipfile.ZIP_DEFLATED
            bundle.writestr(fresh, contents[entry.filename])
    path.write_bytes(output.getvalue())


def main():
    when = epoch()
    for name in sys.argv[1:]:
        path = pathlib.Path(name)
        if name.endswith(".tar.gz"):
            rewrite_tarball(path, when)
        elif name.endswith(".zip"):
            rewrite_zip(path, when)
        else:
            sys.exit(f"reproducible_bundle.py: {name} is not a .tar.gz or .zip")


if __name__ == "__main__":
    main()
