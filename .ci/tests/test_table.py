"""The table of targets: what every row must hold, and the rows that it refuses because they
would silently drop a target from a map."""
import copy
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from vorpelci import table  # noqa: E402


def with_rows(rows):
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, "targets.json")
    with open(path, "w") as out:
        json.dump({"targets": rows}, out)
    return path


class Rows(unittest.TestCase):
    def test_every_row_names_presets_that_exist(self):
        with open(os.path.join(table.ROOT, "CMakePresets.json")) as presets:
            names = {preset["name"] for preset in json.load(presets)["configurePresets"]}
        for row in table.load():
            with self.subTest(row["target"]):
                self.assertIn(row["preset"], names)
                if row["suite"].get("preset"):
                    self.assertIn(row["suite"]["preset"], names)

    def test_refuses_rows_that_would_be_lost_or_cannot_run(self):
        rows = table.load()
        twin = copy.deepcopy(rows[0])
        twin["target"] = "linux-x86_64-again"
        unknown_machine = copy.deepcopy(rows[0])
        unknown_machine["suite"] = {"run": "qemu", "machine": "vax", "preset": "ci"}
        cases = [  # extra row, words the refusal must name
            (twin, ["linux-x86_64-again", "npm os-cpu", "linux-x86_64"]),
            (copy.deepcopy(rows[0]), ["the same target"]),
            (dict(unknown_machine, target="odd",
                  npm={"package": "@vorpel/odd", "os": "linux", "cpu": "odd"}),
             ["odd", "suite.machine", "vax"]),
            (dict(rows[0], target="no-run", suite={"run": "sometimes"},
                  npm={"package": "x", "os": "x", "cpu": "x"}),
             ["no-run", "suite.run"]),
            (dict(rows[0], target="no-promise", wheel_tags=["macosx_{macos_minimum}_arm64"],
                  npm={"package": "y", "os": "y", "cpu": "y"}), ["no-promise", "macos_minimum"]),
            (dict(rows[0], target="no-root",
                  suite={"run": "qemu", "machine": "aarch64", "preset": "aarch64"},
                  npm={"package": "y", "os": "y", "cpu": "y"}), ["no-root", "suite.sysroot"]),
            (dict(rows[0], target="no-build", suite={"run": "native"},
                  npm={"package": "z", "os": "z", "cpu": "z"}),
             ["no-build", "suite.preset"]),
        ]
        for extra, words in cases:
            with self.subTest(words[0]):
                with self.assertRaises(table.TableError) as refused:
                    table.load(with_rows(rows + [extra]))
                for word in words:
                    self.assertIn(word, str(refused.exception))


if __name__ == "__main__":
    unittest.main()
