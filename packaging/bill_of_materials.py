#!/usr/bin/env python3
"""The third-party notices and the SPDX 2.3 bill of materials of a set of shipped binaries.

What each binary holds is read from its link map (ld -Map): every archive with a member linked
in, every object file, every shared library the installed binary needs. Each of them must be
listed in the licence table (archive-licences.txt), which says where it comes from and under
which licence; one that is not fails the run, so that nothing reaches a binary without a notice.
An archive built here from a Debian source package takes each member's licence from the
package's debian/copyright instead: the last Files stanza that matches the member's source file.

  bill_of_materials.py --table FILE --name NAME --version VERSION --licence SPDX
      --build-dir DIR [--vendored RECORD.json]... --binary INSTALLED_PATH=MAP...
      [--notices FILE] [--tree DIR --spdx FILE] [--crlf]

--vendored names the records that DebianSource.cmake writes for the source packages built here;
a record's optional "project_patches" names the patches of the project's own applied on top of
Debian's series, which the notices and the document name. Who supplies the project's packages
and the base of the documents' namespace are the project's, whatever NAME is:
BillOfMaterials.cmake writes them into DIR/bill-of-materials.json. A library of the project's
that another of its packages ships (origin own:PACKAGE) is that package's when the tree lacks it.
--crlf ends every line of both with CR LF, as the Windows zips' text files end theirs.
--notices writes the notices: which binary holds what, then each package's Debian copyright
file. --spdx writes the bill of materials of the installed tree DIR (every file with its SHA-1
and SHA-256), where INSTALLED_PATH is each binary's path under DIR. Its time is
SOURCE_DATE_EPOCH's, so that the same inputs give the same bytes.
"""

import argparse
import datetime
import hashlib
import json
import os
import pathlib
import re
import subprocess
import sys

# The deb822 reader of the release's other tool, which reads apt's answers.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "cmake"))
from debian_source import deb822_stanzas  # noqa: E402

MEMBER_LINE = re.compile(r"^(\S+\.a)\(([^)]+)\)(\s|$)")
# What ld itself adds to a link and names in the map beside the files.
LINKER_INPUTS = ("dll stuff", "linker stubs")
# The licence table's name for the dynamic linker, whose file name each architecture has its own
# of: it is whichever library the link loaded that a needed library of the table names as its
# program interpreter (PT_INTERP).
DYNAMIC_LINKER = "<dynamic-linker>"


def fail(message):
    print(f"bill_of_materials.py: {message}", file=sys.stderr)
    sys.exit(1)


def read_table(path):
    """{file name: (origin, licence)} from the licence table; a vendored file's licence is None."""
    table = {}
    for line in pathlib.Path(path).read_text().splitlines():
        words = line.split("#", 1)[0].split(None, 2)
        if words:
            vendored = words[1:2] and words[1].startswith("vendored:")
            if len(words) != (2 if vendored else 3):
                fail(f"{path}: a line needs a file, an origin and a licence, or for a vendored file "
                     f"no licence (its debian/copyright gives it): {line}")
            table[words[0]] = (words[1], None if vendored else words[2].strip())
    return table


def link_map_inputs(text):
    """The archives with the members linked in, and the object files and shared libraries loaded."""
    archives, loaded = {}, []
    for line in text.splitlines():
        member = MEMBER_LINE.match(line)
        if member:
            archives.setdefault(member[1], set()).add(member[2])
        elif line.startswith("LOAD ") and line[5:].strip() not in LINKER_INPUTS:
            loaded.append(line[5:].strip())
    objects = [path for path in loaded if not path.endswith(".a") and ".so" not in path]
    shared = [path for path in loaded if re.search(r"\.so(\.\d+)*$", path)]
    return dict(sorted(archives.items())), objects, shared


# Debian's short licence names that differ from SPDX's; any other name that is no SPDX
# identifier below becomes a LicenseRef with the copyright file's text.
DEBIAN_LICENCES = {"expat": "MIT", "mit": "MIT", "isc": "ISC", "zlib": "Zlib", "bsd-2-clause": "BSD-2-Clause",
                   "bsd-3-clause": "BSD-3-Clause", "apache-2.0": "Apache-2.0", "zpl-2.1": "ZPL-2.1",
                   "libpng-2.0": "libpng-2.0", "gpl-2+": "GPL-2.0-or-later", "gpl-3+": "GPL-3.0-or-later",
                   "lgpl-2.1+": "LGPL-2.1-or-later"}


def spdx_licence(debian):
    """The SPDX expression of a copyright file's License name: "and", "or" kept, names mapped."""
    terms = re.split(r"\s+(and|or)\s+", debian.replace(",", " ").strip(), flags=re.IGNORECASE)
    return " ".join(term.upper() if index % 2 else DEBIAN_LICENCES.get(
        term.lower(), "LicenseRef-" + re.sub(r"[^A-Za-z0-9.-]+", "-", term)) for index, term in enumerate(terms))


def copyright_file_stanzas(path):
    """The Files stanzas of a machine-readable debian/copyright, in order: (patterns, licence)."""
    return [(stanza["files"].split(), stanza["license"].split("\n", 1)[0])
            for stanza in deb822_stanzas(pathlib.Path(path).read_text()) if "files" in stanza and "license" in stanza]


def copyright_pattern(pattern):
    """A Files pattern as a regular expression: * is any run of characters, slashes too, ? one,
    and a backslash makes the next character itself."""
    parts = re.split(r"(\\.|[*?])", pattern)
    return re.compile("".join({"*": ".*", "?": "."}.get(part) or re.escape(part.removeprefix("\\"))
                              for part in parts) + r"\Z", re.DOTALL)


def licence_in_copyright(stanzas, source):
    """The licence of a source file: the last stanza whose Files match it wins."""
    found = None
    for patterns, licence in stanzas:
        if any(copyright_pattern(pattern).match(source) for pattern in patterns):
            found = licence
    return found


def member_source(directory, member, binary):
    """The source file of the source package that an archive member was compiled from."""
    name = re.sub(r"\.(o|obj)$", "", member)
    # quilt keeps the unpatched copies of the files Debian's patches change in .pc.
    candidates = [path.relative_to(directory).as_posix() for path in pathlib.Path(directory).rglob(name)
                  if path.is_file() and path.relative_to(directory).parts[0] != ".pc"]
    if len(candidates) != 1:
        fail(f"{binary} links {member}, which is {len(candidates)} files of {directory}, not one")
    return candidates[0]


def readelf(option, path):
    """readelf's report on an ELF file, in the C locale: what is parsed here are its English words,
    which a translated readelf (LANGUAGE=fr) would replace."""
    return subprocess.run(["readelf", option, str(path)], capture_output=True, text=True,
                          env=dict(os.environ, LC_ALL="C"))


def elf_dynamic(path, tag):
    """The values of one dynamic tag (NEEDED, SONAME) of an ELF file; empty for other files."""
    shown = readelf("-d", path)
    return re.findall(rf"\({tag}\)\s+\S+(?: \S+)*: \[([^\]]+)\]", shown.stdout)


def elf_interpreter(path):
    """The file name of the program interpreter (PT_INTERP) an ELF file requests, or None."""
    shown = readelf("-l", path)
    found = re.search(r"Requesting program interpreter: ([^\]]+)\]", shown.stdout)
    return os.path.basename(found[1]) if found else None


def dpkg_owner(path):
    """The Debian package that ships path, tried as named, resolved, and without the /usr merge."""
    normal = os.path.normpath(path)
    for candidate in dict.fromkeys([normal, os.path.realpath(normal), re.sub(r"^/usr(?=/lib)", "", normal)]):
        found = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True,
                           env=dict(os.environ, LC_ALL="C"))
        for line in found.stdout.splitlines():
            package, _, owned = line.partition(": ")
            if owned == candidate and not line.startswith("diversion"):
                return package  # with its architecture, when several are installed
    fail(f"no Debian package ships {path}")


def run_time_package(package):
    """A cross toolchain's copy of a run-time library (libc6-i386-cross) stands for the target's
    own package (libc6:i386), which the binary loads where it runs; its -dev copies are what the
    link took, as they are."""
    cross = re.fullmatch(r"(.+)-(amd64|arm64|armel|armhf|i386|mips64el|ppc64el|s390x)-cross", package)
    if cross is None or "-dev" in cross.group(1):
        return package
    return f"{cross.group(1)}:{cross.group(2)}"


def dpkg_version(package):
    shown = subprocess.run(["dpkg-query", "-W", "-f", "${Version}\t${source:Package}\t${source:Version}",
                            package], capture_output=True, text=True, check=True).stdout
    version, source, source_version = shown.split("\t")
    return version, source, source_version


class Catalogue:
    """The components that the binaries take code from, each with its files and licences."""

    def __init__(self, table, records, build_dir, project, tree):
        self.table = table
        self.vendored = {record["package"]: record for record in records}
        self.build_dir = pathlib.Path(build_dir).resolve()
        self.project = project
        # The names of the files the installed tree holds; none for the notices alone.
        self.tree_names = {path.name for path in pathlib.Path(tree).rglob("*")} if tree else None
        self.components = {}

    def own_file(self, path):
        resolved = (self.build_dir / path).resolve()
        return resolved.is_relative_to(self.build_dir)

    def own_objects_archive(self, path):
        """The archive that CMake makes of a target's own objects to link them (the Unix Makefiles
        generator does on Windows): the target's code, as its objects would be."""
        return self.own_file(path) and re.search(r"(^|/)CMakeFiles/[^/]+\.dir/objects\.a$", path) is not None

    def component(self, path, name, binary, members=(), listed_as=None):
        """Files the project builds itself are its own; every other must be in the table, under
        its name or the role it is listed as."""
        if (listed_as or name) not in self.table:
            fail(f"{binary} links {path}, which the licence table does not list: add it to "
                 f"packaging/archive-licences.txt with its origin and licence")
        origin, licence = self.table[listed_as or name]
        if origin == "own":
            return None
        if origin.startswith("own:"):
            # The project's own library, from a package of the project's: needed from outside
            # the tree that is described, it is that package.
            package = origin.split(":", 1)[1]
            if self.tree_names is None or name in self.tree_names:
                return None
            key = package
            entry = self.components.setdefault(key, {
                "name": package, "version": self.project["version"], "kind": "project", "unavailable": [],
                "licences": [], "files": []})
        elif origin.startswith("vendored:"):
            package = origin.split(":", 1)[1]
            if package not in self.vendored:
                fail(f"{binary} links {name}, built from {package}, whose record was not given")
            record = self.vendored[package]
            key = package
            entry = self.components.setdefault(key, {
                "name": package, "version": record["version"], "source": package,
                "source_version": record["version"], "copyright": record["copyright"],
                "unavailable": record["unavailable"], "licences": [], "files": [], "kind": "vendored",
                "sources": {}, "project_patches": record.get("project_patches", [])})
            stanzas = copyright_file_stanzas(record["copyright"])
            for member in sorted(members):
                source = member_source(record["directory"], member, binary)
                found = licence_in_copyright(stanzas, source)
                if found is None:
                    fail(f"{record['copyright']} gives no licence for {source}")
                entry["sources"][source] = spdx_licence(found)
                if entry["sources"][source] not in entry["licences"]:
                    entry["licences"].append(entry["sources"][source])
        else:
            key = run_time_package(dpkg_owner(path))
            if key not in self.components:
                version, source, source_version = dpkg_version(key)
                self.components[key] = {
                    "name": key.split(":")[0], "version": version, "source": source, "source_version": source_version,
                    "copyright": f"/usr/share/doc/{key.split(':')[0]}/copyright", "unavailable": [], "licences": [],
                    "files": [], "kind": "system"}
            entry = self.components[key]
        if licence and licence not in entry["licences"]:
            entry["licences"].append(licence)
        if name not in entry["files"]:
            entry["files"].append(name)
        return key

    def link_folder(self, loaded, binary):
        """The folder the link ran in, where the map's relative paths start: the build folder with
        Ninja, the target's own folder in it with Unix Makefiles; the one that holds them all."""
        relative = [path for path in loaded if not os.path.isabs(path)]
        folders = [self.build_dir] + sorted(path.parent for path in self.build_dir.rglob("CMakeFiles") if path.is_dir())
        for folder in folders:
            if all((folder / path).exists() for path in relative):
                return folder
        fail(f"{binary}: no folder of the build {self.build_dir} holds all of {', '.join(relative)}")

    def binary_inputs(self, binary, link_map, installed):
        """The components the binary holds (statically) and needs (as shared libraries)."""
        archives, objects, shared = link_map_inputs(pathlib.Path(link_map).read_text())
        folder = self.link_folder(objects + shared, binary)
        archives = {os.path.normpath(folder / path): members for path, members in archives.items()}
        objects, shared = ([os.path.normpath(folder / path) for path in paths] for paths in (objects, shared))
        holds, needs = {}, {}
        linked = [path for path in archives if not self.own_objects_archive(path)]
        for path in linked + [path for path in objects if not self.own_file(path)]:
            if self.own_file(path) and os.path.basename(path) not in self.table:
                fail(f"{binary} links {path}, an archive of this build that the licence table does not list")
            key = self.component(path, os.path.basename(path), binary, archives.get(path, ()))
            if key:
                holds.setdefault(key, set()).add(os.path.basename(path))
        needed = set(elf_dynamic(installed, "NEEDED")) if installed else set()
        # The library itself, not the development link to it, names the package it needs.
        libraries = {os.path.realpath(path): (elf_dynamic(os.path.realpath(path), "SONAME") or [None])[0]
                     for path in shared}
        needed_libraries = {library: soname for library, soname in libraries.items() if soname in needed}
        # The dynamic linker is the interpreter that a needed library the table lists names:
        # glibc's libc.so.6 does, so that it can be run. Not the binary's own, which any link
        # may set, nor that of a library the table does not vouch for.
        interpreters = {elf_interpreter(library) for library, soname in needed_libraries.items()
                        if soname in self.table} - {None}
        for library, soname in needed_libraries.items():
            key = self.component(library, soname, binary, listed_as=DYNAMIC_LINKER if soname in interpreters else None)
            if key:
                needs.setdefault(key, set()).add(soname)
        return dict(sorted(holds.items())), dict(sorted(needs.items()))


def licence_of(component):
    """The conjunction of its files' licences, each term once, a choice in parentheses."""
    terms = [term for licence in component["licences"]
             for term in ([licence] if " OR " in licence else licence.split(" AND "))]
    return " AND ".join(f"({term})" if " OR " in term else term for term in dict.fromkeys(terms))


def built_from(component):
    """Which source files a component built here contributes, under which licence each, and the
    patches of this project's own that its record names, applied after Debian's series."""
    by_licence = {}
    for source, licence in sorted(component["sources"].items()):
        by_licence.setdefault(licence, []).append(source)
    text = "; ".join(f"{', '.join(sources)}: {licence}" for licence, sources in by_licence.items())
    patches = component["project_patches"]
    return text + (f"; modified by this project's {', '.join(patches)}" if patches else "")


def write_notices(path, name, version, binaries, catalogue, newline):
    lines = [f"Third-party code in the binaries of {name} {version}", ""]
    for binary, (holds, needs) in binaries.items():
        if not holds:
            continue
        lines.append(f"{binary} holds, besides {name}'s own code:")
        for key, files in holds.items():
            component = catalogue.components[key]
            how = "built from its Debian source package" if component["kind"] == "vendored" else \
                f"from Debian's binary package, source {component['source']} {component['source_version']}"
            sources = f" ({built_from(component)})" if component["kind"] == "vendored" else ""
            lines.append(f"  {component['name']} {component['version']} ({how}), "
                         f"{licence_of(component)}: {', '.join(sorted(files))}{sources}")
        lines.append("")
    for component in catalogue.components.values():
        for miss in component["unavailable"]:
            lines.append(f"{component['name']} {miss['version']} is listed by the build machine's apt "
                         f"sources, but its source could not be had ({miss['reason']}); "
                         f"{component['version']} was built instead.")
    lines += ["", "Their copyright and licence statements follow: the Debian copyright file of each package.", ""]
    for component in (component for component in catalogue.components.values() if "copyright" in component):
        text = pathlib.Path(component["copyright"]).read_text()
        lines += ["", f"==== {component['name']} ====", "", text.rstrip("\n"), ""]
    pathlib.Path(path).write_text("\n".join(lines) + "\n", newline=newline)


def spdx_id(text):
    return "SPDXRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", text)


def purl(component):
    built_here = component["kind"] == "vendored"
    version = component["source_version"] if built_here else component["version"]
    name = component["source"] if built_here else component["name"]
    quoted = version.replace("%", "%25").replace("+", "%2B").replace(":", "%3A")
    arch = "?arch=source" if built_here else ""
    return f"pkg:deb/debian/{name}@{quoted}{arch}"


def file_digests(path):
    data = path.read_bytes()
    return hashlib.sha1(data).hexdigest(), hashlib.sha256(data).hexdigest()


def write_spdx(path, tree, name, version, licence, binaries, catalogue, newline):
    supplier = f"Organization: {catalogue.project['supplier']}"
    tree = pathlib.Path(tree)
    output = pathlib.Path(path).resolve()
    files = sorted(file for file in tree.rglob("*")
                   if file.is_file() and not file.is_symlink() and file.resolve() != output)
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "0"))
    created = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    package_id = spdx_id(f"Package-{name}")
    spdx_files, relationships, sha1s = [], [], []
    file_ids = {}
    for file in files:
        relative = file.relative_to(tree).as_posix()
        sha1, sha256 = file_digests(file)
        sha1s.append(sha1)
        file_ids[relative] = spdx_id(f"File-{relative}")
        spdx_files.append({
            "fileName": f"./{relative}", "SPDXID": file_ids[relative],
            "checksums": [{"algorithm": "SHA1", "checksumValue": sha1},
                          {"algorithm": "SHA256", "checksumValue": sha256}],
            "licenseConcluded": "NOASSERTION", "copyrightText": "NOASSERTION"})
        relationships.append({"spdxElementId": package_id, "relationshipType": "CONTAINS",
                              "relatedSpdxElement": file_ids[relative]})
    verification = hashlib.sha1("".join(sorted(sha1s)).encode()).hexdigest()
    packages = [{
        "name": name, "SPDXID": package_id, "versionInfo": version, "supplier": supplier,
        "downloadLocation": "NOASSERTION", "filesAnalyzed": True,
        "packageVerificationCode": {"packageVerificationCodeValue": verification,
                                    "packageVerificationCodeExcludedFiles": [f"./{output.relative_to(tree.resolve()).as_posix()}"]},
        "licenseConcluded": licence, "licenseDeclared": licence, "copyrightText": "NOASSERTION"}]
    extracted = {}
    for key, component in catalogue.components.items():
        if component["kind"] == "vendored":
            comment = f"Built here from Debian's source package, with its patch series applied: {built_from(component)}."
        elif component["kind"] == "system":
            comment = f"Debian binary package of source {component['source']} {component['source_version']} " \
                "on the build machine."
        else:
            comment = "The project's own package, which the binaries described need."
        for miss in component["unavailable"]:
            comment += f" Newer {miss['version']} is listed but its source could not be had ({miss['reason']})."
        packages.append({
            "name": component["name"], "SPDXID": spdx_id(f"Package-{key}"), "versionInfo": component["version"],
            "supplier": supplier if component["kind"] == "project" else "Organization: Debian",
            "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
            "licenseConcluded": "NOASSERTION", "licenseDeclared": licence_of(component),
            "copyrightText": "NOASSERTION", "comment": f"{comment} Files: {', '.join(sorted(component['files']))}."})
        if component["kind"] != "project":
            packages[-1]["externalRefs"] = [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                                             "referenceLocator": purl(component)}]
        for reference in re.findall(r"LicenseRef-[A-Za-z0-9.-]+", licence_of(component)):
            extracted.setdefault(reference, {
                "licenseId": reference, "name": reference.removeprefix("LicenseRef-"),
                "extractedText": pathlib.Path(component["copyright"]).read_text()})
    for binary, (holds, needs) in binaries.items():
        if binary not in file_ids:
            fail(f"{binary} is not in the installed tree {tree}")
        for kind, keys in (("STATIC_LINK", holds), ("DYNAMIC_LINK", needs)):
            for key in keys:
                relationships.append({"spdxElementId": file_ids[binary], "relationshipType": kind,
                                      "relatedSpdxElement": spdx_id(f"Package-{key}")})
    body = {"packages": packages, "files": spdx_files, "relationships": relationships}
    namespace_digest = hashlib.sha256(json.dumps(body, sort_keys=True).encode()).hexdigest()
    document = {
        "spdxVersion": "SPDX-2.3", "dataLicense": "CC0-1.0", "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"{name}-{version}",
        "documentNamespace": f"{catalogue.project['namespace']}/{name}-{version}-{namespace_digest}",
        "creationInfo": {"created": created, "creators": ["Tool: bill_of_materials.py"]},
        "documentDescribes": [package_id],
        **body,
        "relationships": [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                           "relatedSpdxElement": package_id}] + relationships,
    }
    if extracted:
        document["hasExtractedLicensingInfos"] = list(extracted.values())
    output.parent.mkdir(parents=True, exist_ok=True)
    output.write_text(json.dumps(document, indent=2) + "\n", newline=newline)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--table", required=True)
    parser.add_argument("--name", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--licence", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--vendored", action="append", default=[])
    parser.add_argument("--binary", action="append", default=[], required=True)
    parser.add_argument("--notices")
    parser.add_argument("--tree")
    parser.add_argument("--spdx")
    parser.add_argument("--crlf", action="store_true")
    arguments = parser.parse_args()
    if bool(arguments.tree) != bool(arguments.spdx):
        parser.error("--spdx and --tree go together")

    newline = "\r\n" if arguments.crlf else "\n"
    records = [json.loads(pathlib.Path(record).read_text()) for record in arguments.vendored]
    project = json.loads((pathlib.Path(arguments.build_dir) / "bill-of-materials.json").read_text())
    catalogue = Catalogue(read_table(arguments.table), records, arguments.build_dir,
                          dict(project, version=arguments.version), arguments.tree)
    binaries = {}
    for binary in arguments.binary:
        installed_path, _, link_map = binary.partition("=")
        installed = pathlib.Path(arguments.tree) / installed_path if arguments.tree else None
        binaries[installed_path] = catalogue.binary_inputs(installed_path, link_map, installed)
    if arguments.notices:
        write_notices(arguments.notices, arguments.name, arguments.version, binaries, catalogue, newline)
    if arguments.spdx:
        write_spdx(arguments.spdx, arguments.tree, arguments.name, arguments.version, arguments.licence,
                   binaries, catalogue, newline)


if __name__ == "__main__":
    main()
