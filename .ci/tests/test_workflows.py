"""The workflow checks fail on bad workflows: an unknown runner label
(actionlint and .ci/check_workflows.py), a run: step that calls a script
that does not exist or holds logic of its own, and a target of the table
missing from the matrix. The repository's own workflows pass them.

    python3 -m unittest discover -s .ci/tests
"""
import contextlib
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import unittest.mock

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, ".ci"))
import check_workflows  # noqa: E402

# A small repository: two targets, two scripts, and a workflow in the
# shape of the real one, which each case spoils in one place.
TARGETS = {"targets": [{"target": "linux-x86_64", "runner": "ubuntu-24.04"},
                       {"target": "macos-arm64", "runner": "macos-15"}]}
SCRIPTS = ["hosted.py", "hosted-suite.sh"]
WORKFLOW = """\
name: CI
on: push
jobs:
  targets:
    runs-on: ubuntu-24.04
    outputs:
      matrix: ${{ steps.matrix.outputs.matrix }}
    steps:
      - uses: actions/checkout@v4
      - id: matrix
        run: python3 .ci/hosted.py matrix
  suite:
    needs: targets
    strategy:
      matrix: ${{ fromJSON(needs.targets.outputs.matrix) }}
    runs-on: ${{ matrix.runner }}
    steps:
      - uses: actions/checkout@v4
      - run: bash .ci/hosted-suite.sh "${{ matrix.target }}" dist packs
  native:
    strategy:
      matrix:
        target: [linux-x86_64, macos-arm64]
    runs-on: ubuntu-24.04
    steps:
      - run: bash .ci/hosted-suite.sh "${{ matrix.target }}" dist packs
"""

# (what is wrong, the text replaced, its replacement, words the finding holds)
SPOILED = [
    ("unknown static label", "  targets:\n    runs-on: ubuntu-24.04", "  targets:\n    runs-on: ubuntu-99.04",
     "'ubuntu-99.04' is not one of"),
    ("script that does not exist", "bash .ci/hosted-suite.sh", "bash .ci/no-such-suite.sh",
     ".ci/no-such-suite.sh does not exist"),
    ("script outside .ci", "bash .ci/hosted-suite.sh", "bash tools/hosted-suite.sh", "not a call of one script"),
    ("logic in the step", "python3 .ci/hosted.py matrix", "python3 .ci/hosted.py matrix | tee out",
     "not a call of one script"),
    ("a second command in the step", "run: python3 .ci/hosted.py matrix",
     "run: |\n          python3 .ci/hosted.py matrix\n          echo done", "'echo done': not a call of one script"),
    ("target missing from a static matrix", "target: [linux-x86_64, macos-arm64]", "target: [macos-arm64]",
     "target linux-x86_64 of .ci/targets.json is missing from its matrix"),
    ("static matrix target the table does not hold", "target: [linux-x86_64, macos-arm64]",
     "target: [linux-x86_64, macos-arm64, freebsd-x86_64]", "names freebsd-x86_64"),
    ("no matrix from the table at all", "python3 .ci/hosted.py matrix", "bash .ci/hosted-suite.sh",
     "no workflow makes its matrix"),
]


class Fixture:
    def __init__(self, workflow, targets=TARGETS):
        self.root = tempfile.mkdtemp(prefix="vorpel-workflows-")
        os.makedirs(os.path.join(self.root, ".github", "workflows"))
        os.makedirs(os.path.join(self.root, ".ci"))
        shutil.copy(os.path.join(ROOT, ".github", "actionlint.yaml"), os.path.join(self.root, ".github"))
        with open(os.path.join(self.root, ".ci", "targets.json"), "w") as table:
            json.dump(targets, table)
        for script in SCRIPTS:
            open(os.path.join(self.root, ".ci", script), "w").close()
        self.workflow = os.path.join(self.root, ".github", "workflows", "ci.yml")
        with open(self.workflow, "w") as out:
            out.write(workflow)

    def remove(self):
        shutil.rmtree(self.root)


def spoiled(old, new):
    assert old in WORKFLOW, old
    return WORKFLOW.replace(old, new, 1)


class CheckWorkflows(unittest.TestCase):
    def findings(self, workflow):
        fixture = Fixture(workflow)
        self.addCleanup(fixture.remove)
        return check_workflows.check(fixture.root)

    def test_the_repository_passes(self):
        self.assertEqual(check_workflows.check(ROOT), [])

    def test_the_fixture_passes(self):
        self.assertEqual(self.findings(WORKFLOW), [])

    def test_each_fault_is_found(self):
        for what, old, new, words in SPOILED:
            with self.subTest(what):
                findings = self.findings(spoiled(old, new))
                self.assertTrue(any(words in finding for finding in findings), findings)

    def test_a_target_without_a_runner_has_no_job(self):
        rows = [dict(row) for row in TARGETS["targets"]]
        del rows[1]["runner"]
        fixture = Fixture(WORKFLOW, {"targets": rows})
        self.addCleanup(fixture.remove)
        findings = check_workflows.check(fixture.root)
        self.assertTrue(any("target macos-arm64 of .ci/targets.json has no runner" in f for f in findings), findings)

    def test_the_command_fails_on_a_finding(self):
        fixture = Fixture(spoiled("bash .ci/hosted-suite.sh", "bash .ci/no-such-suite.sh"))
        self.addCleanup(fixture.remove)
        with contextlib.redirect_stdout(io.StringIO()), unittest.mock.patch.object(sys, "argv",
                                                                                   ["x", fixture.root]):
            self.assertEqual(check_workflows.main(), 1)


ACTIONLINT = os.environ.get("VORPEL_ACTIONLINT")


@unittest.skipUnless(ACTIONLINT, "VORPEL_ACTIONLINT names no unpacked actionlint package (.ci/workflows.sh sets it)")
class Actionlint(unittest.TestCase):
    def lint(self, *workflows):
        return subprocess.run(["node", os.path.join(ROOT, ".ci", "actionlint.cjs"), ACTIONLINT,
                               os.path.join(ROOT, ".github", "actionlint.yaml"), *workflows],
                              capture_output=True, text=True)

    def test_the_repository_passes(self):
        folder = os.path.join(ROOT, ".github", "workflows")
        done = self.lint(*[os.path.join(folder, name) for name in sorted(os.listdir(folder))])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_labels(self):
        # The configured label that this actionlint does not know by itself,
        # a label it knows, and one nobody has.
        for label, accepted in [("macos-15-intel", True), ("ubuntu-24.04-arm", True), ("macos-99", False)]:
            with self.subTest(label):
                fixture = Fixture(spoiled("  targets:\n    runs-on: ubuntu-24.04",
                                          f"  targets:\n    runs-on: {label}"))
                self.addCleanup(fixture.remove)
                done = self.lint(fixture.workflow)
                self.assertEqual(done.returncode == 0, accepted, done.stdout + done.stderr)
                if not accepted:
                    self.assertIn(f'label "{label}" is unknown', done.stdout)

    def test_a_broken_expression(self):
        fixture = Fixture(spoiled("${{ matrix.runner }}", "${{ matrix.runner"))
        self.addCleanup(fixture.remove)
        self.assertEqual(self.lint(fixture.workflow).returncode, 1)


if __name__ == "__main__":
    unittest.main()
