"""The crate channel's parts that need no release: the main crate's platforms.rs, a registry
index's layout, the table's crate fields, and the file checks of small crates packed by cargo."""
import contextlib
import io
import os
import shutil
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from vorpelci import program, table  # noqa: E402
from vorpelci.channels import crate, release_files  # noqa: E402

ROWS = table.load()


def assert_findings(test, found, wanted):
    """One finding for each list of words, which has them all, in any order."""
    test.assertEqual(len(found), len(wanted), found)
    for words in wanted:
        test.assertTrue(any(all(word in finding for word in words) for finding in found),
                        (words, found))


LINUX = next(row for row in ROWS if row["target"] == "linux-x86_64")


class PlatformsSource(unittest.TestCase):
    def test_one_function_per_cfg_and_none_elsewhere(self):
        text = crate.platforms_rs(ROWS)
        for row in ROWS:
            with self.subTest(row["target"]):
                arm = (f"#[cfg({crate.cfg(row)})]\npub fn program_path() -> Option<PathBuf> {{\n"
                       f"    Some({row['crate']['name'].replace('-', '_')}::program_path())\n}}")
                self.assertEqual(text.count(arm), 1)
                self.assertIn(f'"{row["platform"]} ({row["crate"]["name"]})"', text)
        fallback = f"#[cfg(not(any({', '.join(crate.cfg(row) for row in ROWS)})))]\n" \
                   "pub fn program_path() -> Option<PathBuf> {\n    None\n}"
        self.assertIn(fallback, text)
        self.assertEqual(text.count("pub fn program_path()"), len(ROWS) + 1)
        self.assertNotIn("PATH\"", text)

    def test_cfg_is_rusts_name_of_the_header(self):
        cases = [(program.Facts("elf", "x86_64"), ("linux", "x86_64")),
                 (program.Facts("pe", "x86_64"), ("windows", "x86_64")),
                 (program.Facts("macho", "aarch64"), ("macos", "aarch64")),
                 (program.Facts("elf", "i386"), ("linux", "x86")),
                 (program.Facts("elf", "powerpc64le"), ("linux", "powerpc64"))]
        for facts, wanted in cases:
            with self.subTest(facts=facts):
                self.assertEqual(crate.header_cfg(facts), wanted)


class RegistryIndex(unittest.TestCase):
    def test_index_paths_as_cargo_lays_them_out(self):
        cases = [("a", "1/a"), ("ab", "2/ab"), ("abc", "3/a/abc"), ("vorpel", "vo/rp/vorpel"),
                 ("Vorpel-Linux-x86_64", "vo/rp/vorpel-linux-x86_64")]
        for name, wanted in cases:
            with self.subTest(name):
                self.assertEqual(crate.index_path(name), wanted.replace("/", os.sep))


class TableCrates(unittest.TestCase):
    def test_two_rows_of_one_crate_or_one_cfg_are_found(self):
        other = next(row for row in ROWS if row["target"] == "linux-aarch64")
        cases = [("name", LINUX["crate"]["name"], "the same crate"),
                 ("target_arch", LINUX["crate"]["target_arch"], "the same crate cfg")]
        for field, value, words in cases:
            with self.subTest(field):
                spoilt = dict(other, crate=dict(other["crate"], **{field: value}))
                found = table.duplicates([LINUX, spoilt])
                self.assertEqual(len(found), 1, found)
                self.assertIn(words, found[0])

    def test_a_crate_without_its_cfg_is_a_problem(self):
        spoilt = dict(LINUX, crate={"name": LINUX["crate"]["name"],
                                    "triples": ["x86_64-unknown-linux-gnu"]})
        self.assertTrue(any("target_os" in problem for problem in table.row_problems(spoilt)))
        self.assertEqual(table.row_problems(LINUX), [])


@unittest.skipUnless(shutil.which("cargo"), "no cargo")
class PackedCrates(unittest.TestCase):
    """Small crates packed by cargo around a stand-in program, against the bytes and the header
    facts that the check is given."""

    PROGRAM = b"\x7fELF a stand-in program\n"

    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)
        self.program = os.path.join(self.work, "tree", "bin", "vorpel")
        os.makedirs(os.path.dirname(self.program))
        with open(self.program, "wb") as output:
            output.write(self.PROGRAM)

    def pack(self, row, executable=True):
        """The platform crate of ROW around the stand-in, its program's executable bit as given."""
        keep = executable
        out = os.path.join(self.work, "out-executable" if keep else "out-plain")
        os.makedirs(out)

        def copy(source, destination, executable=False):
            release_files.copy(source, destination, executable and keep)
        with mock.patch.object(crate, "copy", copy):
            return os.path.join(out, crate.pack_platform(row, os.path.join(self.work, "tree"), out))

    def findings(self, path, row, data, facts):
        with contextlib.redirect_stdout(io.StringIO()):
            found, _ = crate.platform_findings(path, row, data, facts, table.version(),
                                               tempfile.mkdtemp(dir=self.work))
        return found

    def test_each_fault_of_a_platform_crate_is_found(self):
        linux = program.Facts("elf", "x86_64")
        whole = self.pack(LINUX)
        cases = [  # the crate, the archive's program, its facts, the words of each finding
            (whole, self.PROGRAM, linux, []),
            (self.pack(LINUX, executable=False), self.PROGRAM, linux,
             [["bin/vorpel has mode 644, not 755"]]),
        ]
        for path, data, facts, wanted in cases:
            with self.subTest(wanted=wanted):
                found = self.findings(path, LINUX, data, facts)
                assert_findings(self, found, wanted)

    def test_another_targets_program_is_found_by_its_bytes_and_its_header(self):
        path = self.pack(LINUX)
        with mock.patch.object(release_files, "header_facts",
                               return_value=program.Facts("elf", "aarch64")):
            found = self.findings(path, LINUX, b"the archive's own program",
                                  program.Facts("elf", "x86_64"))
        self.assertEqual(len(found), 2, found)
        self.assertIn("is not its archive's program", found[0])
        self.assertIn("elf for aarch64", found[1])

    def test_the_main_crate_against_the_platform_crates(self):
        out = os.path.join(self.work, "main")
        os.makedirs(out)
        rows = ROWS[:2]
        with contextlib.redirect_stdout(io.StringIO()):
            path = os.path.join(out, crate.pack_main(rows, out))
        platforms = [(row["crate"]["name"],
                      (row["crate"]["target_os"], row["crate"]["target_arch"])) for row in rows]
        swapped = [(platforms[0][0], platforms[1][1]), (platforms[1][0], platforms[0][1])]
        extra = platforms + [("vorpel-sunos-x86_64", ("solaris", "x86_64"))]
        cases = [  # the platform crates, the words of each finding
            (platforms, []),
            (swapped, [[platforms[0][0], "but its program is for"],
                       [platforms[1][0], "but its program is for"]]),
            (platforms[:1], [[f"depends on {platforms[1][0]}, which is no platform crate"]]),
            (extra, [["does not depend on vorpel-sunos-x86_64"]]),
        ]
        for given, wanted in cases:
            with self.subTest(given=given):
                with contextlib.redirect_stdout(io.StringIO()):
                    found = crate.main_findings(path, table.version(), given,
                                                tempfile.mkdtemp(dir=self.work))
                assert_findings(self, found, wanted)


class Metadata(unittest.TestCase):
    def test_the_library_target_as_each_cargo_names_it(self):
        package = {"name": "vorpel-linux-x86_64", "version": table.version(), "edition": "2021",
                   "license": release_files.LICENSE_NAME, "rust_version": "1.63"}
        cases = [  # the targets cargo metadata lists, the findings
            ([{"name": "vorpel_linux_x86_64", "kind": ["lib"]}], []),  # a current cargo
            ([{"name": "vorpel-linux-x86_64", "kind": ["lib"]}], []),  # Debian 12's 1.65
            ([{"name": "vorpel-linux-x86_64", "kind": ["bin"]}], [["its targets"]]),
            ([{"name": "vorpel_linux_x86_64", "kind": ["lib"]}, {"name": "extra", "kind": ["bin"]}],
             [["its targets"]]),
        ]
        for targets, wanted in cases:
            with self.subTest(targets=targets):
                found = crate.package_findings("crate", {**package, "targets": targets},
                                               package["name"], package["version"])
                assert_findings(self, found, wanted)


if __name__ == "__main__":
    unittest.main()
