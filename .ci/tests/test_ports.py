"""The ports stage: which test builds it makes (the table's rows whose suite runs nowhere here,
never a list of its own) and the header check of every executable that such a build must link."""
import copy
import os
import stat
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from vorpelci import ports, program, steps, table  # noqa: E402


class Headers(unittest.TestCase):
    def setUp(self):
        self.build = tempfile.mkdtemp()
        # file name: what its header says (None: llvm-readobj cannot read it)
        self.headers = {"vorpel": ("macho", "x86_64"), "right_test": ("macho", "x86_64"),
                        "other_machine_test": ("macho", "aarch64"),
                        "other_format_test": ("elf", "x86_64"),
                        "not_a_program_test": None, "not_executable_test": ("macho", "x86_64")}
        for name in self.headers:
            path = os.path.join(self.build, name)
            with open(path, "w") as made:
                made.write("x")
            os.chmod(path, stat.S_IRUSR if name == "not_executable_test" else stat.S_IRWXU)

    def facts(self, path):
        found = self.headers[os.path.basename(path)]
        if found is None:
            raise program.NotAProgram(f"{path}: llvm-readobj cannot read it")
        return program.Facts(*found)

    def wrong(self, names):
        paths = [os.path.join(self.build, name) for name in names]
        with mock.patch.object(ports, "expected_executables", return_value=paths), \
                mock.patch.object(program, "facts", side_effect=self.facts):
            return ports.wrong_headers(self.build, "darwin", "x64")

    def test_each_executable_must_be_of_the_rows_format_and_machine(self):
        cases = [  # executable, words of its finding (None: it passes)
            ("right_test", None),
            ("other_machine_test", "macho aarch64"),
            ("other_format_test", "elf x86_64"),
            ("not_a_program_test", "cannot read it"),
            ("not_executable_test", "not executable"),
            ("absent_test", "missing"),
        ]
        for name, words in cases:
            with self.subTest(name):
                found = self.wrong(["vorpel", name])
                if words is None:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(len(found), 1, found)
                    self.assertIn(name, found[0])
                    self.assertIn(words, found[0])

    def test_every_test_source_has_its_executable(self):
        listed = ports.expected_executables("/b")
        folder = os.path.join(table.ROOT, "adapters", "mock", "tests")
        sources = [name for name in os.listdir(folder) if name.endswith("_test.cpp")]
        self.assertTrue(sources)
        for source in sources:
            self.assertIn(os.path.join("/b", "adapters", "mock", "tests", source[:-len(".cpp")]),
                          listed)
        self.assertIn(os.path.join("/b", "adapters", "mock", "vorpel"), listed)


class Unrunnable(unittest.TestCase):
    def built(self, rows):
        made = []

        def targets(run=None, **_):
            return [row for row in rows if row["suite"]["run"] == run]
        with mock.patch.object(table, "targets", side_effect=targets), \
                mock.patch.object(ports, "build_preset",
                                  side_effect=lambda preset: made.append(preset) or preset), \
                mock.patch.object(ports, "check_headers",
                                  side_effect=lambda *args: made.append(args[2:])), \
                mock.patch.object(ports.tools, "zig"), mock.patch.object(steps, "need"), \
                mock.patch.object(steps, "log"):
            ports.unrunnable()
        return made

    def test_the_rows_that_run_nowhere_here_and_only_those(self):
        rows = copy.deepcopy(table.load())
        wanted = [(row["suite"]["preset"], (row["npm"]["os"], row["npm"]["cpu"]))
                  for row in rows if row["suite"]["run"] == "none"]
        made = self.built(rows)
        self.assertEqual(list(zip(made[::2], made[1::2])), wanted)
        extra = dict(copy.deepcopy(rows[0]), target="freebsd-x86_64",
                     npm={"package": "p", "os": "freebsd", "cpu": "x64"},
                     suite={"run": "none", "preset": "freebsd-tests"})
        self.assertEqual(self.built(rows + [extra])[-2:], ["freebsd-tests", ("freebsd", "x64")])


if __name__ == "__main__":
    unittest.main()
