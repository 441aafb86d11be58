"""The hosted jobs: the matrix holds every row of the table, each on its
own runner or under its emulator on the Linux runner; a suite job passes
only when the release files match their sums and every packed test ran
and passed against the release archive's own program."""
import io
import os
import shutil
import stat
import sys
import tarfile
import tempfile
import types
import unittest
import unittest.mock

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from vorpelci import hosted, manifest, steps, table  # noqa: E402


def row(target, run, runner=None, npm_os="linux"):
    found = {"target": target, "platform": f"the {target} platform", "npm": {"os": npm_os}, "suite": {"run": run}}
    if runner:
        found["runner"] = runner
    return found


class Matrix(unittest.TestCase):
    def test_every_row_of_the_table_has_an_entry(self):
        entries = hosted.matrix()["include"]
        self.assertEqual([one["target"] for one in entries], table.names())
        for one, of_row in zip(entries, table.load()):
            with self.subTest(one["target"]):
                self.assertEqual(one["platform"], of_row["platform"])
                self.assertTrue(one["runner"])

    def test_where_each_row_runs(self):
        rows = [row("linux-x86_64", "native", "ubuntu-24.04"),
                row("linux-aarch64", "qemu", "ubuntu-24.04-arm"),
                row("linux-riscv64", "qemu"),
                row("windows-x86_64", "wine", "windows-2025", npm_os="win32"),
                row("windows-aarch64", "wine", npm_os="win32"),
                row("macos-arm64", "none", "macos-15", npm_os="darwin")]
        cases = {  # target: (runner, emulator, Python's name there)
            "linux-x86_64": ("ubuntu-24.04", "", "python3"),
            "linux-aarch64": ("ubuntu-24.04-arm", "", "python3"),
            "linux-riscv64": ("ubuntu-24.04", "qemu", "python3"),
            "windows-x86_64": ("windows-2025", "", "python"),
            "windows-aarch64": ("ubuntu-24.04", "wine", "python3"),
            "macos-arm64": ("macos-15", "", "python3"),
        }
        entries = {one["target"]: one for one in hosted.matrix(rows)["include"]}
        self.assertEqual(sorted(entries), sorted(cases))
        for target, (runner, emulator, python) in cases.items():
            with self.subTest(target):
                self.assertEqual((entries[target]["runner"], entries[target]["emulator"], entries[target]["python"]),
                                 (runner, emulator, python))

    def test_a_row_that_can_run_nowhere_stops_the_matrix(self):
        cases = [  # what, rows, words of the error
            ("no runner and no emulator", [row("linux-x86_64", "native", "ubuntu-24.04"), row("macos-arm64", "none")],
             "macos-arm64: no runner"),
            ("no Linux runner for the emulated row", [row("linux-riscv64", "qemu"), row("linux-x86_64", "native")],
             "name no runner"),
            ("two Linux runners for it", [row("linux-x86_64", "native", "ubuntu-24.04"),
                                          row("linux-x86_64-v3", "native", "ubuntu-22.04"), row("linux-riscv64", "qemu")],
             "ubuntu-22.04, ubuntu-24.04"),
        ]
        for what, rows, words in cases:
            with self.subTest(what):
                with self.assertRaisesRegex(table.TableError, words):
                    hosted.matrix(rows)


class Rehearsal(unittest.TestCase):
    def test_runs_each_entry_that_runs_here_with_its_emulator(self):
        rows = [row("linux-x86_64", "native", "ubuntu-24.04"), row("linux-aarch64", "qemu", "ubuntu-24.04-arm"),
                row("linux-riscv64", "qemu"), row("windows-x86_64", "wine", "windows-2025", npm_os="win32"),
                row("macos-arm64", "none", "macos-15", npm_os="darwin")]
        packs = tempfile.mkdtemp(prefix="vorpel-packs-")
        self.addCleanup(shutil.rmtree, packs, True)
        ran = {}

        def pack(out, rows):  # every pack but linux-riscv64's
            os.makedirs(out)
            for one in rows:
                if one["target"] != "linux-riscv64":
                    open(os.path.join(out, one["target"] + ".tar"), "w").close()
            raise steps.Failed("packing the tests of failed: linux-riscv64")

        def suite(target, dist, packs, emulator):
            ran[target] = emulator
            if target == "windows-x86_64":
                raise steps.Failed("a test failed")
        with unittest.mock.patch.object(table, "load", lambda: rows), \
                unittest.mock.patch.object(hosted, "PACKS", packs), unittest.mock.patch.object(hosted, "pack", pack), \
                unittest.mock.patch.object(hosted, "suite", suite), unittest.mock.patch("sys.stdout", io.StringIO()):
            with self.assertRaisesRegex(steps.Failed, "packing the tests of failed: linux-riscv64.*"
                                                      "the hosted suite of failed: windows-x86_64"):
                hosted.rehearse()
        self.assertEqual(ran, {"linux-x86_64": "", "linux-aarch64": "qemu", "windows-x86_64": "wine"})


class BuildFolder(unittest.TestCase):
    def test_each_suite_preset_has_its_build_folder_under_build(self):
        for of_row in table.load():
            with self.subTest(of_row["target"]):
                self.assertEqual(hosted.build_folder(of_row["suite"]["preset"]),
                                 os.path.join(table.ROOT, "build", of_row["suite"]["preset"]))

    def test_an_unknown_preset_fails(self):
        with self.assertRaisesRegex(steps.Failed, "no configure preset no-such-preset"):
            hosted.build_folder("no-such-preset")


def executable(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write("#!/bin/sh\n" + text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


# A test program that passes only against the release archive's program,
# which prints "archive", and the pack's own program, which is not it.
THE_ARCHIVES = '[ "$("$VORPEL_TEST_BINARY")" = archive ]\n'
ROW = table.target("linux-x86_64")


class Release:
    """A folder of release files holding one archive, and a pack of tests
    for it; each case spoils one part."""

    def __init__(self, tests=(("a_test", THE_ARCHIVES), ("b_test", THE_ARCHIVES)), archive_says="archive"):
        self.root = tempfile.mkdtemp(prefix="vorpel-hosted-")
        self.dist, self.packs, self.work = (os.path.join(self.root, name) for name in ("dist", "packs", "work"))
        name = table.archive_name(ROW)
        tree = os.path.join(self.root, "tree", name[:-len(".tar.gz")])
        executable(os.path.join(tree, "bin", ROW["program"]), f"echo {archive_says}\n")
        os.makedirs(self.dist)
        with tarfile.open(os.path.join(self.dist, name), "w:gz") as out:
            out.add(tree, arcname=os.path.basename(tree))
        manifest.write(self.dist, "commit", 0, [("archive", ROW["target"], name)])
        self.archive = os.path.join(self.dist, name)
        pack = os.path.join(self.root, "pack", ROW["target"])
        executable(os.path.join(pack, "adapters", "mock", "vorpel"), "echo the pack's own\n")
        for test, text in tests:
            executable(os.path.join(pack, "adapters", "mock", "tests", test), text)
        os.makedirs(self.packs)
        with tarfile.open(os.path.join(self.packs, ROW["target"] + ".tar"), "w") as out:
            out.add(pack, arcname=ROW["target"])

    def remove(self):
        shutil.rmtree(self.root)


def run_packed(tests, program, emulator):
    """Stand-in for suites.run_packed: every test program of the pack, with
    VORPEL_TEST_BINARY naming the program."""
    folder = os.path.join(tests, "adapters", "mock", "tests")
    names = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    failed = [name for name in names
              if steps.run([os.path.join(folder, name)], env={"VORPEL_TEST_BINARY": program}, check=False).returncode]
    if failed or not names:
        raise steps.Failed(f"failed: {' '.join(failed)}" if failed else "no test ran")


def unpack(archive, into):
    """Stand-in for channels.archive.unpack."""
    os.makedirs(into, exist_ok=True)
    with tarfile.open(archive) as tar:
        tar.extractall(into)
    return os.path.join(into, os.listdir(into)[0])


class SuiteJob(unittest.TestCase):
    def setUp(self):
        channels = types.ModuleType("vorpelci.channels")
        channels.archive = types.SimpleNamespace(unpack=unpack)
        patch = unittest.mock.patch.dict(sys.modules, {"vorpelci.suites": types.SimpleNamespace(run_packed=run_packed),
                                                       "vorpelci.channels": channels,
                                                       "vorpelci.channels.archive": channels.archive})
        patch.start()
        self.addCleanup(patch.stop)

    def suite(self, release):
        self.addCleanup(release.remove)
        with unittest.mock.patch("sys.stdout", io.StringIO()):
            hosted.suite(ROW["target"], release.dist, release.packs, "", release.work)

    def test_passes_when_every_test_passes_against_the_archives_program(self):
        self.suite(Release())

    def test_fails(self):
        def spoil_archive(release):
            with open(release.archive, "ab") as out:
                out.write(b"\0")

        def lose_archive(release):
            os.remove(release.archive)
        cases = [  # what, the release, what spoils it after it is made, words of the failure
            ("an archive that is not as its sum says", Release(), spoil_archive, "not as SHA256SUMS says"),
            ("an archive that is not there", Release(), lose_archive, "not as SHA256SUMS says"),
            ("a test that fails", Release(tests=[("a_test", THE_ARCHIVES), ("b_test", "exit 1\n")]), None,
             "failed: b_test"),
            ("no test at all", Release(tests=[]), None, "no test ran"),
            ("the program under test not the archive's", Release(archive_says="another"), None,
             "failed: a_test b_test"),
        ]
        for what, release, spoil, words in cases:
            with self.subTest(what):
                if spoil:
                    spoil(release)
                with self.assertRaisesRegex(steps.Failed, words):
                    self.suite(release)


if __name__ == "__main__":
    unittest.main()
