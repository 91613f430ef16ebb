#!/usr/bin/env python3
"""Checks an unpacked bundle's bill of materials against the build that made it.

  check_bill_of_materials.py TREE BUILD [--notices FILE]

TREE is the bundle's tree (its prefix), BUILD the build folder with link-maps/ and the records
of the Debian source packages built there. The SPDX 2.3 document must parse, list every file of
the tree with its SHA-256, and name, with its version, every Debian package that ships an
archive with a member in the link maps, every source package built there, and for ELF binaries
the package of every library they need; and every library an ELF binary needs that the tree does
not hold, the project's own too, must be in a package the binary is said to link dynamically.
With --notices, the notices must hold the copyright file of each of those packages.

It asks dpkg and the binaries itself rather than import packaging/bill_of_materials.py, so that a
fault in the generator's look-ups cannot pass its own check.
"""

import hashlib
import json
import os
import pathlib
import re
import subprocess
import sys


def dpkg_owner(path):
    for candidate in dict.fromkeys([path, str(pathlib.Path(path).resolve()),
                                    re.sub(r"^/usr(?=/lib)", "", str(pathlib.Path(path).resolve()))]):
        shown = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True,
                           env=dict(os.environ, LC_ALL="C")).stdout
        for line in shown.splitlines():
            package, _, owned = line.partition(": ")
            if owned == candidate:
                return package
    sys.exit(f"no package ships {path}")


def loaded_from(library):
    """The package a needed library comes from where the binary runs: the one that ships it, or,
    for a cross toolchain's copy (PACKAGE-ARCH-cross), the package of that architecture that ships
    a library of the same name."""
    package = dpkg_owner(library)
    cross = re.fullmatch(r".+-([a-z0-9]+)-cross", package)
    if cross is None:
        return package
    shown = subprocess.run(["dpkg", "-S", f"*/{pathlib.Path(library).name}"], capture_output=True,
                           text=True).stdout
    owners = {owner for line in shown.splitlines() if not line.startswith("diversion")
              for owner in line.partition(": ")[0].split(", ") if owner.endswith(f":{cross[1]}")}
    if len(owners) != 1:
        sys.exit(f"{library}: {len(owners)} packages of {cross[1]} ship it")
    return owners.pop()


def installed_version(package):
    return subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], capture_output=True,
                          text=True, check=True).stdout


def dynamic_section(path):
    """readelf -d in the C locale, whatever the caller's: its English words are matched, and a
    translated report would match none, leaving nothing to check."""
    return subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True,
                          env=dict(os.environ, LC_ALL="C")).stdout


def needed_names(binary):
    dynamic = dynamic_section(binary)
    return set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))


def linked_libraries(link_maps):
    """{soname: file} of the system's shared libraries the links loaded, as the linker found
    them: a cross build's come from its sysroot (/usr/i686-linux-gnu/lib...), which the
    machine's own dynamic linker would not look in."""
    files = {str(pathlib.Path(path).resolve()) for link_map in link_maps
             for path in re.findall(r"^LOAD (/\S+\.so[.0-9]*)$", link_map.read_text(), re.MULTILINE)}
    found = {}
    for file in sorted(files):
        dynamic = dynamic_section(file)
        found.update((soname, file) for soname in re.findall(r"\(SONAME\)\s+Library soname: \[([^\]]+)\]", dynamic))
    return found


def main():
    tree, build = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    notices = pathlib.Path(sys.argv[4]).read_text() if sys.argv[3:4] == ["--notices"] else None
    documents = list(tree.rglob("*.spdx.json"))
    assert len(documents) == 1, f"{tree} holds {len(documents)} SPDX documents"
    document = json.loads(documents[0].read_text())
    assert document["spdxVersion"] == "SPDX-2.3" and document["dataLicense"] == "CC0-1.0"
    assert document["SPDXID"] == "SPDXRef-DOCUMENT" and document["documentNamespace"]

    listed = {entry["fileName"]: entry for entry in document["files"]}
    for file in tree.rglob("*"):
        if file.is_file() and not file.is_symlink() and file != documents[0]:
            name = "./" + file.relative_to(tree).as_posix()
            assert name in listed, f"{name} is not in the bill of materials"
            sha256 = {c["algorithm"]: c["checksumValue"] for c in listed[name]["checksums"]}["SHA256"]
            assert sha256 == hashlib.sha256(file.read_bytes()).hexdigest(), f"{name}'s SHA-256 differs"

    expected = {}
    for link_map in (build / "link-maps").glob("*.map"):
        for archive in set(re.findall(r"^(/\S+\.a)\(", link_map.read_text(), re.MULTILINE)):
            package = dpkg_owner(archive)
            expected[package.split(":")[0]] = installed_version(package)
    for record in (build / "_deps" / "debian-source").glob("*.json"):
        fields = json.loads(record.read_text())
        expected[fields["package"]] = fields["version"]
    linked = linked_libraries((build / "link-maps").glob("*.map"))
    for binary in listed:
        path = tree / binary
        if path.read_bytes()[:4] == b"\x7fELF":
            for library in (linked[name] for name in needed_names(path) if name in linked):
                if "qxplatform" not in library:
                    package = loaded_from(library)
                    expected[package.split(":")[0]] = installed_version(package)

    # The libraries each ELF binary needs from outside the tree, and the packages it links.
    held = {file.name for file in tree.rglob("*")}
    package_files = {package["SPDXID"]: re.search(r"Files: (.*)\.$", package.get("comment", ""))
                     for package in document["packages"]}
    for binary, entry in listed.items():
        if (tree / binary).read_bytes()[:4] == b"\x7fELF":
            linked = {name for link in document["relationships"]
                      if link["spdxElementId"] == entry["SPDXID"] and link["relationshipType"] == "DYNAMIC_LINK"
                      and package_files.get(link["relatedSpdxElement"])
                      for name in package_files[link["relatedSpdxElement"]][1].split(", ")}
            for library in sorted(needed_names(tree / binary) - held):
                assert library in linked, f"{binary} needs {library}, which no package it links holds"

    named = {package["name"]: package["versionInfo"] for package in document["packages"]}
    for package, version in sorted(expected.items()):
        assert named.get(package) == version, \
            f"the bill of materials names {package} {named.get(package)}, the build used {version}"
        if notices is not None:
            assert f"==== {package} ====" in notices, f"the notices lack {package}'s copyright"
    print(f"{documents[0].name}: {len(listed)} files, and {', '.join(sorted(expected))}")


if __name__ == "__main__":
    main()
