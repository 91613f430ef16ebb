"""The release tools' own logic, on small fixtures: how the apt sources are read, which version
is fetched when newer ones are not served, and what a link map must account for.

  python3 tests/release_tools_test.py   (CTest runs it as release_tools_tests)
"""

import contextlib
import io
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "cmake"), str(ROOT / "packaging")]

import bill_of_materials  # noqa: E402
import debian_source  # noqa: E402


class AptSourcesTest(unittest.TestCase):
    """The machine's sources, copied as deb-src, then read by apt itself (apt-get indextargets)."""

    KEY = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mQINBF\n -----END PGP PUBLIC KEY BLOCK-----"

    def test_apt_reads_the_copies_by_its_own_rules(self):
        files = {
            "sources.list": "# a comment\n"
                            "deb [ arch=amd64 signed-by=/k/one.gpg ] http://a.example/debian one main contrib\n"
                            "deb-src [ signed-by=/k/one.gpg ] http://a.example/debian one main contrib\n",
            "parts/two.sources": "Types: deb\nURIs: http://b.example/d/\nSuites: two two-security\n"
                                 "Components: main\nSigned-By: /k/two.gpg\n\n"
                                 "Types: deb\nURIs: http://c.example/\nSuites: off-no\nComponents: main\nEnabled: no\n\n"
                                 "Types: deb deb-src\nURIs: http://c.example/\nSuites: off-false\nComponents: main\n"
                                 "Enabled: false\nTrusted: yes\n\n"
                                 "Types: deb\nURIs: http://c.example/\nSuites: off-zero\nComponents: main\nEnabled: 0\n",
            "parts/key.sources": f"Types: deb\nURIs: http://e.example/\nSuites: keyed\nComponents: main\n"
                                 f"Signed-By: {self.KEY}\n",
            "parts/my repo.list": "deb http://d.example/ spaced main\n",
            "parts/skipped.list.disabled": "deb http://d.example/ never main\n",
        }
        with tempfile.TemporaryDirectory() as folder:
            etc, root = pathlib.Path(folder) / "etc", pathlib.Path(folder) / "root"
            (etc / "parts" / "dir.list").mkdir(parents=True)
            (root / "lists").mkdir(parents=True)
            for name, text in files.items():
                (etc / name).write_text(text)
            debian_source.write_private_sources(etc / "sources.list", etc / "parts", root / "sources")
            indexes = debian_source.source_indexes(root)
            keyed = (root / "sources" / "parts" / "key.sources").read_text()
        self.assertEqual(indexes, [("http://a.example/debian/", "one"), ("http://b.example/d/", "two"),
                                   ("http://b.example/d/", "two-security"), ("http://e.example/", "keyed")])
        self.assertIn(f"Signed-By: {self.KEY}\n", keyed)

    def test_no_sources_at_all(self):
        with tempfile.TemporaryDirectory() as folder:
            root = pathlib.Path(folder)
            (root / "lists").mkdir()
            debian_source.write_private_sources(root / "none.list", root / "no-parts", root / "sources")
            self.assertEqual(debian_source.source_indexes(root), [])


class NewestServedVersionTest(unittest.TestCase):
    def test_versions_fall_back_in_order_and_the_misses_are_kept(self):
        answers = {"1.0-2+deb12u6": "libx_1.0-2+deb12u6.dsc: 404 Not Found", "1.0-2+deb12u5": None}
        tried = []

        def download(version):
            tried.append(version)
            return answers.get(version, "not reached")

        version, misses = debian_source.fetch_newest(["1.0-2+deb12u6", "1.0-2+deb12u5", "1.0-2"], download)
        self.assertEqual(version, "1.0-2+deb12u5")
        self.assertEqual(tried, ["1.0-2+deb12u6", "1.0-2+deb12u5"])
        self.assertEqual(misses, [{"version": "1.0-2+deb12u6", "reason": "libx_1.0-2+deb12u6.dsc: 404 Not Found"}])

    def test_nothing_served_gives_no_version(self):
        version, misses = debian_source.fetch_newest(["2", "1"], lambda version: "404 Not Found")
        self.assertIsNone(version)
        self.assertEqual([miss["version"] for miss in misses], ["2", "1"])

    def test_versions_sort_as_dpkg_does(self):
        ordered = sorted(["1:1.2.13.dfsg-1", "1:1.2.13.dfsg-1+deb12u1", "1.2.14-1"],
                         key=debian_source.functools.cmp_to_key(debian_source.compare_versions), reverse=True)
        self.assertEqual(ordered, ["1:1.2.13.dfsg-1+deb12u1", "1:1.2.13.dfsg-1", "1.2.14-1"])

    def test_the_reason_names_the_file_and_the_answer_not_the_archive(self):
        output = ("Get:1 somewhere\nE: Failed to fetch http://archive.example/pool/main/z/zlib/"
                  "zlib_1.2.13.dfsg-1%2bdeb12u1.dsc  404  Not Found [IP: 192.0.2.1 80]\nE: Failed to fetch some archives.\n")
        self.assertEqual(debian_source.why_not_fetched(output), "zlib_1.2.13.dfsg-1+deb12u1.dsc: 404 Not Found")


class UnservedVersionTest(unittest.TestCase):
    """A newer version listed but not served, as a configure of DebianSource.cmake takes it from a
    package's record: a warning, or with QXGIF_REFUSE_UNSERVED (a release) a stop unless the
    environment allows it."""

    def configure(self, misses, refuse, allow):
        with tempfile.TemporaryDirectory() as folder:
            source, build = pathlib.Path(folder) / "source", pathlib.Path(folder) / "build"
            source.mkdir()
            (source / "CMakeLists.txt").write_text(
                "cmake_minimum_required(VERSION 3.25)\nproject(fake NONE)\n"
                f"list(APPEND CMAKE_MODULE_PATH {ROOT / 'cmake'})\ninclude(DebianSource)\n"
                "qxgif_debian_source(FAKE PACKAGE libfake)\n")
            records = build / "_deps" / "debian-source"
            records.mkdir(parents=True)
            (records / "libfake.json").write_text(json.dumps({
                "package": "libfake", "version": "1.0-1", "upstream_version": "1.0", "directory": folder,
                "unavailable": [{"version": version, "reason": f"libfake_{version}.dsc: 404 Not Found"}
                                for version in misses]}))
            environment = {name: value for name, value in os.environ.items() if name != "QXGIF_ALLOW_UNSERVED"}
            if allow is not None:
                environment["QXGIF_ALLOW_UNSERVED"] = allow
            return subprocess.run(["cmake", "-S", str(source), "-B", str(build), f"-DQXGIF_REFUSE_UNSERVED={refuse}"],
                                  capture_output=True, text=True, errors="surrogateescape", env=environment)

    def test_a_release_refuses_an_unserved_newer_version_unless_allowed(self):
        cases = [  # newer versions not served, QXGIF_REFUSE_UNSERVED, QXGIF_ALLOW_UNSERVED, refused
            ([], "ON", None, False),
            (["1.0-2"], "OFF", None, False),
            (["1.0-2"], "ON", None, True),
            (["1.0-2"], "ON", "0", True),
            (["1.0-2"], "ON", "1", False),
        ]
        for misses, refuse, allow, refused in cases:
            with self.subTest(misses=misses, refuse=refuse, allow=allow):
                run = self.configure(misses, refuse, allow)
                self.assertEqual(run.returncode != 0, refused, run.stderr)
                if misses:
                    self.assertIn("libfake 1.0-2 is listed by the apt sources but its source is not served "
                                  "(libfake_1.0-2.dsc: 404 Not Found)", " ".join(run.stderr.split()))
                if refused:
                    self.assertIn("set QXGIF_ALLOW_UNSERVED=1 to release 1.0-1", " ".join(run.stderr.split()))


# The parts of a GNU ld map that are read: the archive members linked in, and the LOAD lines.
LINK_MAP = """Archive member included to satisfy reference by file (symbol)

libqxgif_giflib.a(dgif_lib.c.obj)
                              CMakeFiles/qxgif.dir/plugin/exports.cpp.obj (DGifOpen)
libqxgif_giflib.a(openbsd-reallocarray.c.obj)
                              libqxgif_giflib.a(dgif_lib.c.obj) (openbsd_reallocarray)
{unlisted}
Discarded input sections

LOAD CMakeFiles/qxgif.dir/plugin/exports.cpp.obj
LOAD libqxgif_giflib.a
LOAD /usr/lib/gcc/x86_64-w64-mingw32/12-posix/libgcc.a
LOAD dll stuff
"""

# A machine-readable debian/copyright: its Files stanzas in order, the last that matches wins.
COPYRIGHT = """Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: fake

Files: *
Copyright: the authors
License: MIT

Files: openbsd-*.c
       lib/?.c
Copyright: another author
License: ISC
 ISC's text

Files: lib/*
Copyright: a third
License: BSD-3-clause

Files: lib/x\\*.c
Copyright: a fourth
License: GPL-2+ or Expat

Files: debian/*
Copyright: Debian's packagers
License: libpng
"""


def run_bill_of_materials(folder, link_map, *arguments, env=None):
    """bill_of_materials.py on a build folder with the giflib record and source tree of the fixtures."""
    folder = pathlib.Path(folder)
    (folder / "qxgif.map").write_text(link_map)
    (folder / "CMakeFiles" / "qxgif.dir" / "plugin").mkdir(parents=True, exist_ok=True)
    (folder / "CMakeFiles" / "qxgif.dir" / "plugin" / "exports.cpp.obj").write_text("")
    (folder / "bill-of-materials.json").write_text(
        json.dumps({"supplier": "qxgif developers", "namespace": "https://qxgif.invalid/spdx"}))
    source = folder / "giflib"
    for name in ("dgif_lib.c", "openbsd-reallocarray.c", ".pc/a-fix.patch/dgif_lib.c"):
        (source / name).parent.mkdir(parents=True, exist_ok=True)
        (source / name).write_text("")
    (source / "debian").mkdir()
    (source / "debian" / "copyright").write_text(COPYRIGHT)
    record = folder / "giflib.json"
    record.write_text(json.dumps({"package": "giflib", "version": "5.2.1-2.5+deb12u1", "directory": str(source),
                                  "copyright": str(source / "debian" / "copyright"), "unavailable": [],
                                  "project_patches": ["our-fix.patch"]}))
    return subprocess.run([sys.executable, str(ROOT / "packaging" / "bill_of_materials.py"),
                           "--table", str(ROOT / "packaging" / "archive-licences.txt"), "--version", "1",
                           "--licence", "MIT", "--build-dir", str(folder), "--vendored", str(record), *arguments],
                          capture_output=True, text=True, errors="surrogateescape", env=env)


class RunTimePackageTest(unittest.TestCase):
    """A cross toolchain's run-time library is named as the target's own package, which the
    binary loads where it runs; what the link took from -dev copies keeps its name."""

    def test_each_owner(self):
        for owner, named in [("libc6-i386-cross", "libc6:i386"),
                             ("libstdc++6-arm64-cross", "libstdc++6:arm64"),
                             ("libgcc-s1-s390x-cross", "libgcc-s1:s390x"),
                             ("libc6-dev-i386-cross", "libc6-dev-i386-cross"),
                             ("libc6", "libc6"), ("libgif7:i386", "libgif7:i386")]:
            with self.subTest(owner=owner):
                self.assertEqual(bill_of_materials.run_time_package(owner), named)


class LinkMapTest(unittest.TestCase):
    def run_tool(self, link_map):
        with tempfile.TemporaryDirectory() as folder:
            notices = pathlib.Path(folder) / "notices.txt"
            run = run_bill_of_materials(folder, link_map, "--name", "qxgif", "--binary",
                                        f"bin/qxgif.dll={pathlib.Path(folder) / 'qxgif.map'}", "--notices", str(notices))
            return run, notices.read_text() if notices.exists() else ""

    def test_members_and_loaded_files_are_read(self):
        archives, objects, shared = bill_of_materials.link_map_inputs(
            LINK_MAP.format(unlisted="libm.a(s_sin.o)\n") + "LOAD /lib/libc.so.6\nLOAD /usr/lib/libz.so\n")
        self.assertEqual(archives, {"libm.a": {"s_sin.o"},
                                    "libqxgif_giflib.a": {"dgif_lib.c.obj", "openbsd-reallocarray.c.obj"}})
        self.assertEqual(objects, ["CMakeFiles/qxgif.dir/plugin/exports.cpp.obj"])
        self.assertEqual(shared, ["/lib/libc.so.6", "/usr/lib/libz.so"])

    def test_a_vendored_archive_brings_its_notice_with_each_files_licence(self):
        run, notices = self.run_tool(LINK_MAP.format(unlisted=""))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("giflib 5.2.1-2.5+deb12u1 (built from its Debian source package), MIT AND ISC: "
                      "libqxgif_giflib.a (dgif_lib.c: MIT; openbsd-reallocarray.c: ISC; modified by this project's "
                      "our-fix.patch)", notices)
        self.assertIn(f"==== giflib ====\n\n{COPYRIGHT}", notices)

    def test_the_archive_cmake_makes_of_a_targets_objects_is_its_own(self):
        run, notices = self.run_tool(LINK_MAP.format(unlisted="CMakeFiles/qxgif.dir/objects.a(exports.cpp.obj)\n"))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertNotIn("objects.a", notices)

    def test_an_archive_missing_from_the_table_fails(self):
        for member in ("/usr/lib/x86_64-w64-mingw32/lib/libunknown.a(x.o)", "libqxgif_unlisted.a(y.c.obj)",
                       "/usr/lib/CMakeFiles/other.dir/objects.a(z.o)", "CMakeFiles/qxgif.dir/extra.a(w.o)"):
            with self.subTest(member=member):
                run, _ = self.run_tool(LINK_MAP.format(unlisted=member + "\n"))
                self.assertNotEqual(run.returncode, 0)
                self.assertIn(member.split("(")[0], run.stderr)

    def test_a_member_whose_source_file_is_not_one_fails(self):
        run, _ = self.run_tool(LINK_MAP.format(unlisted="libqxgif_giflib.a(gone.c.obj)\n"))
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("gone.c.obj, which is 0 files of", run.stderr)


class CopyrightFileTest(unittest.TestCase):
    def test_the_last_matching_stanza_gives_the_licence_in_spdx_terms(self):
        with tempfile.TemporaryDirectory() as folder:
            path = pathlib.Path(folder) / "copyright"
            path.write_text(COPYRIGHT)
            stanzas = bill_of_materials.copyright_file_stanzas(path)
        cases = {  # source file: its licence
            "dgif_lib.c": "MIT",
            "openbsd-reallocarray.c": "ISC",
            "sub/openbsd-x.c": "MIT",  # a pattern names a path from the package's top
            "lib/a.c": "BSD-3-Clause",  # lib/* comes after lib/?.c
            "lib/deep/b.c": "BSD-3-Clause",  # * matches slashes too
            "lib/x*.c": "GPL-2.0-or-later OR MIT",  # an escaped star is a star
            "lib/xy.c": "BSD-3-Clause",
            "debian/rules": "LicenseRef-libpng",  # no SPDX name: its text goes with the document
        }
        for source, licence in cases.items():
            with self.subTest(source=source):
                self.assertEqual(bill_of_materials.spdx_licence(bill_of_materials.licence_in_copyright(stanzas, source)),
                                 licence)

    def test_a_components_licence_is_each_term_once_a_choice_in_parentheses(self):
        component = {"licences": ["MIT", "ISC", "GPL-2.0-or-later OR MIT", "MIT AND Zlib"]}
        self.assertEqual(bill_of_materials.licence_of(component), "MIT AND ISC AND (GPL-2.0-or-later OR MIT) AND Zlib")


# A locale whose messages binutils translates (its French catalogue is in binutils-common): the
# C.UTF-8 locale, which every Debian system has, with LANGUAGE, as reprotest varies it.
TRANSLATED = dict(os.environ, LC_ALL="C.UTF-8", LANGUAGE="fr")


class ProjectPackageTest(unittest.TestCase):
    """The SPDX document of a tree with a binary that needs the project's own libqxplatform.so.1,
    from a link map made with Unix Makefiles, whose paths start from the target's own folder;
    tests/check_bill_of_materials.py passes it."""

    def document(self, tree_holds_the_library, env=None):
        with tempfile.TemporaryDirectory() as folder:
            folder = pathlib.Path(folder)
            library, tree = folder / "libqxplatform.so.1", folder / "tree"
            (tree / "lib" / "qxgif").mkdir(parents=True)
            # No C library: the library of the project's is all the binary needs.
            cc = ["cc", "-shared", "-nostdlib", "-x", "c", "/dev/null", "-x", "none"]
            subprocess.run([*cc, "-Wl,-soname,libqxplatform.so.1", "-o", library], check=True)
            subprocess.run([*cc, "-Wl,--no-as-needed", library, "-o", tree / "lib" / "qxgif" / "libqxgif.so"],
                           check=True)
            if tree_holds_the_library:
                shutil.copy(library, tree / "lib")
            spdx = tree / "doc" / "qxgif-plugin.spdx.json"
            target_folder = folder / "plugin" / "CMakeFiles" / "qxgif.dir"
            target_folder.mkdir(parents=True)
            (target_folder / "exports.cpp.o").write_text("")
            link_map = "LOAD CMakeFiles/qxgif.dir/exports.cpp.o\nLOAD ../libqxplatform.so.1\n"
            run = run_bill_of_materials(folder, link_map, "--name", "qxgif-plugin", "--binary",
                                        f"lib/qxgif/libqxgif.so={folder / 'qxgif.map'}", "--tree", str(tree),
                                        "--spdx", str(spdx), env=env)
            self.assertEqual(run.returncode, 0, run.stderr)
            check = subprocess.run([sys.executable, str(ROOT / "tests" / "check_bill_of_materials.py"), str(tree),
                                    str(folder)], capture_output=True, text=True, errors="surrogateescape", env=env)
            self.assertEqual(check.returncode, 0, check.stderr)
            return json.loads(spdx.read_text())

    def test_a_package_needs_the_project_package_that_ships_the_library_it_does_not_hold(self):
        for holds in (False, True):
            with self.subTest(tree_holds_the_library=holds):
                document = self.document(holds)
                packages = {package["name"]: package for package in document["packages"]}
                self.assertEqual(packages["qxgif-plugin"]["supplier"], "Organization: qxgif developers")
                self.assertTrue(document["documentNamespace"].startswith("https://qxgif.invalid/spdx/qxgif-plugin-1-"))
                links = [(link["spdxElementId"], link["relatedSpdxElement"]) for link in document["relationships"]
                         if link["relationshipType"] == "DYNAMIC_LINK"]
                if holds:
                    self.assertNotIn("libqxplatform1", packages)
                    self.assertEqual(links, [])
                else:
                    self.assertEqual(packages["libqxplatform1"]["supplier"], "Organization: qxgif developers")
                    self.assertEqual(packages["libqxplatform1"]["versionInfo"], "1")
                    self.assertEqual(links, [("SPDXRef-File-lib-qxgif-libqxgif.so", "SPDXRef-Package-libqxplatform1")])

    def test_a_translated_readelf_loses_no_dynamic_link(self):
        shown = subprocess.run(["readelf", "-d", "/bin/sh"], capture_output=True, text=True, errors="surrogateescape", env=TRANSLATED).stdout
        if "Bibliothèque partagée" not in shown:
            # CI's machine has the catalogue (scripts/install-deps); elsewhere the locale would prove nothing.
            if os.environ.get("CI") == "true":
                self.fail("readelf prints no French under LANGUAGE=fr: binutils' catalogue is missing")
            self.skipTest("readelf prints no French under LANGUAGE=fr (binutils' French catalogue is not installed)")
        links = [link["relatedSpdxElement"] for link in self.document(False, env=TRANSLATED)["relationships"]
                 if link["relationshipType"] == "DYNAMIC_LINK"]
        self.assertEqual(links, ["SPDXRef-Package-libqxplatform1"])


@unittest.skipUnless(shutil.which("i686-linux-gnu-gcc") and os.path.isdir("/usr/i686-linux-gnu/lib"),
                     "the i386 cross compiler and its sysroot are not installed (a native i386 build has neither)")
class DynamicLinkerTest(unittest.TestCase):
    """An i386 cross build's binary that needs the dynamic linker of the cross sysroot, which the
    licence table lists by what it is, not by name: glibc's libc.so.6 names it as interpreter."""

    SYSROOT = "/usr/i686-linux-gnu/lib"

    def run_tool(self, loaded, interpreter="ld-linux.so.2"):
        """The tool on an executable that needs the libraries loaded, with that program interpreter."""
        with tempfile.TemporaryDirectory() as folder:
            folder, tree = pathlib.Path(folder), pathlib.Path(folder) / "tree"
            (tree / "bin").mkdir(parents=True)
            (folder / "main.c").write_text("int main(void) { return 0; }\n")
            subprocess.run(["i686-linux-gnu-gcc", f"-Wl,--dynamic-linker=/lib/{interpreter}", folder / "main.c",
                            "-Wl,--no-as-needed", *(f"{self.SYSROOT}/{name}" for name in loaded if name != "libc.so.6"),
                            "-o", tree / "bin" / "gifdib"], check=True)
            spdx = tree / "gifdib.spdx.json"
            run = run_bill_of_materials(folder, "".join(f"LOAD {self.SYSROOT}/{name}\n" for name in loaded),
                                        "--name", "gifdib", "--binary", f"bin/gifdib={folder / 'qxgif.map'}",
                                        "--tree", str(tree), "--spdx", str(spdx))
            return run, json.loads(spdx.read_text()) if run.returncode == 0 else None

    def test_the_library_that_libc_names_as_interpreter_is_the_dynamic_linker(self):
        run, document = self.run_tool(["libc.so.6", "ld-linux.so.2"])
        self.assertEqual(run.returncode, 0, run.stderr)
        packages = {package["name"]: package for package in document["packages"]}
        self.assertIn("ld-linux.so.2", packages["libc6"]["comment"])
        self.assertEqual(packages["libc6"]["licenseDeclared"], "LGPL-2.1-or-later")

    def test_a_library_that_glibc_does_not_name_as_interpreter_is_unlisted(self):
        cases = {  # unlisted library: the libraries loaded, the binary's own interpreter
            "ld-linux.so.2": (["ld-linux.so.2"], "ld-linux.so.2"),  # no libc.so.6 in the link to name it
            "libresolv.so.2": (["libc.so.6", "ld-linux.so.2", "libresolv.so.2"], "libresolv.so.2"),
        }
        for unlisted, (loaded, interpreter) in cases.items():
            with self.subTest(unlisted=unlisted):
                run, _ = self.run_tool(loaded, interpreter)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn(f"{unlisted}, which the licence table does not list", run.stderr)


if __name__ == "__main__":
    # The tools run are waited for, whatever SIGCHLD the test was started with.
    signal.signal(signal.SIGCHLD, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGCHLD})
    unittest.main()
