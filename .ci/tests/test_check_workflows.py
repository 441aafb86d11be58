"""The workflow checks fail on bad workflows: an unknown runner label
(actionlint and the project's rules), a run: step that is not one command
of the layer or holds logic of its own, a failure let pass, and a target
of the table without a suite job. The repository's own workflows pass.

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

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from vorpelci import hosted, tools  # noqa: E402
from vorpelci.checks import workflows as check_workflows  # noqa: E402
from vorpelci.table import ROOT  # noqa: E402


def row(target, run, runner=None, os_="linux", cpu="x64", **suite):
    found = {"target": target, "platform": target, "archive": "tar.gz",
             "npm": {"package": f"@x/{target}", "os": os_, "cpu": cpu}, "suite": {"run": run, "preset": "p", **suite}}
    if runner:
        found["runner"] = runner
    return found


# A small repository: three targets (one without a runner, whose suite
# runs under qemu on the Linux runner), the layer's two entry points, and
# a workflow in the shape of the real one, which each case spoils in one place.
ROWS = [row("linux-x86_64", "native", "ubuntu-24.04"),
        row("linux-aarch64", "qemu", cpu="arm64", machine="aarch64", sysroot="/usr/aarch64-linux-gnu"),
        row("macos-arm64", "none", "macos-15", os_="darwin", cpu="arm64")]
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
        run: python3 .ci/tool.py hosted-matrix
  release-files:
    runs-on: ubuntu-24.04
    steps:
      - uses: actions/checkout@v4
      - run: bash .ci/run test dist
  suite:
    needs: targets
    strategy:
      matrix: ${{ fromJSON(needs.targets.outputs.matrix) }}
    runs-on: ${{ matrix.runner }}
    steps:
      - uses: actions/checkout@v4
      - run: ${{ matrix.python }} .ci/tool.py hosted-suite ${{ matrix.target }} dist packs
  native:
    strategy:
      matrix:
        target: [linux-x86_64, linux-aarch64, macos-arm64]
    runs-on: ubuntu-24.04
    steps:
      - run: python3 .ci/tool.py hosted-suite "${{ matrix.target }}" dist packs
"""

# (what is wrong, the text replaced, its replacement, words the finding holds)
SPOILED = [
    ("unknown static label", "  targets:\n    runs-on: ubuntu-24.04", "  targets:\n    runs-on: ubuntu-99.04",
     "'ubuntu-99.04' is not one of"),
    ("a command that tool.py does not have", "tool.py hosted-suite ${{", "tool.py no-such-suite ${{",
     "no-such-suite is not a command of .ci/tool.py"),
    ("tool.py with no command", "run: python3 .ci/tool.py hosted-matrix", "run: python3 .ci/tool.py",
     "no command is not a command"),
    ("a script outside .ci", "python3 .ci/tool.py hosted-suite \"", "python3 tools/tool.py hosted-suite \"",
     "not one command of .ci/tool.py or .ci/run"),
    ("a script of .ci that is not an entry point", "python3 .ci/tool.py hosted-suite \"", "bash .ci/suite.sh \"",
     "not one command of .ci/tool.py or .ci/run"),
    ("a stage that .ci/run does not have", "bash .ci/run test dist", "bash .ci/run test windows",
     "windows: not a stage of .ci/run"),
    ("logic in the step", "python3 .ci/tool.py hosted-matrix", "python3 .ci/tool.py hosted-matrix | tee out",
     "not one command"),
    ("a substitution in the step", "dist packs\n  native", "$(pwd)/dist packs\n  native", "not one command"),
    ("a second command in the step", "run: python3 .ci/tool.py hosted-matrix",
     "run: |\n          python3 .ci/tool.py hosted-matrix\n          python3 .ci/tool.py hosted-pack out",
     "2 commands in one step"),
    ("a failure let pass with || true", "bash .ci/run test dist", "bash .ci/run test dist || true",
     "`|| true` lets a failure pass"),
    ("a step's continue-on-error", "      - run: bash .ci/run test dist",
     "      - run: bash .ci/run test dist\n        continue-on-error: true",
     "job release-files: step 2: continue-on-error"),
    ("a job's continue-on-error", "  suite:\n    needs: targets", "  suite:\n    continue-on-error: true\n    needs: targets",
     "job suite: continue-on-error lets the job's failure pass"),
    ("target missing from a static matrix", "target: [linux-x86_64, linux-aarch64, macos-arm64]",
     "target: [linux-aarch64, macos-arm64]", "target linux-x86_64 of .ci/targets.json is missing from its matrix"),
    ("static matrix target the table does not hold", "target: [linux-x86_64, linux-aarch64, macos-arm64]",
     "target: [linux-x86_64, linux-aarch64, macos-arm64, freebsd-x86_64]", "names freebsd-x86_64"),
    ("no matrix from the table at all", "python3 .ci/tool.py hosted-matrix", "python3 .ci/tool.py hosted-pack out",
     "no workflow makes its matrix"),
    ("the suite job's matrix from another job", "needs.targets.outputs.matrix", "needs.release-files.outputs.matrix",
     "no job takes its matrix from the job that runs hosted-matrix"),
]

# (what is wrong with the table, rows, words the finding holds)
SPOILED_TABLES = [
    ("a hosted runner's label not listed", [row("linux-x86_64", "native", "ubuntu-24.04"),
                                             row("macos-arm64", "none", "macos-99", os_="darwin", cpu="arm64")],
     "job suite: runner label 'macos-99' is not one of"),
    ("a row that can run nowhere", [row("linux-x86_64", "native", "ubuntu-24.04"),
                                    row("macos-arm64", "none", os_="darwin", cpu="arm64")],
     "the hosted matrix cannot be made: macos-arm64: no runner"),
]


class Fixture:
    def __init__(self, workflow=WORKFLOW, rows=ROWS):
        self.root = tempfile.mkdtemp(prefix="vorpel-workflows-")
        os.makedirs(os.path.join(self.root, ".github", "workflows"))
        os.makedirs(os.path.join(self.root, ".ci"))
        shutil.copy(os.path.join(ROOT, ".github", "actionlint.yaml"), os.path.join(self.root, ".github"))
        with open(os.path.join(self.root, ".ci", "targets.json"), "w") as out:
            json.dump({"targets": rows}, out)
        for script in ("tool.py", "run", "suite.sh"):
            open(os.path.join(self.root, ".ci", script), "w").close()
        self.workflow = os.path.join(self.root, ".github", "workflows", "ci.yml")
        with open(self.workflow, "w") as out:
            out.write(workflow)

    def remove(self):
        shutil.rmtree(self.root)


def spoiled(old, new):
    assert old in WORKFLOW, old
    return WORKFLOW.replace(old, new, 1)


class Rules(unittest.TestCase):
    def findings(self, workflow=WORKFLOW, rows=ROWS):
        fixture = Fixture(workflow, rows)
        self.addCleanup(fixture.remove)
        return check_workflows.findings(fixture.root)

    def assertFound(self, words, findings):
        self.assertTrue(any(words in finding for finding in findings), findings)

    def test_the_repository_passes(self):
        self.assertEqual(check_workflows.findings(ROOT), [])

    def test_the_fixture_passes(self):
        self.assertEqual(self.findings(), [])

    def test_each_fault_in_a_workflow_is_found(self):
        for what, old, new, words in SPOILED:
            with self.subTest(what):
                self.assertFound(words, self.findings(spoiled(old, new)))

    def test_each_fault_in_the_table_is_found(self):
        for what, rows, words in SPOILED_TABLES:
            with self.subTest(what):
                self.assertFound(words, self.findings(rows=rows))

    def test_a_matrix_missing_a_row_is_found(self):
        made = hosted.matrix

        def without_the_last(rows=None):
            return {"include": made(rows)["include"][:-1]}
        with unittest.mock.patch.object(hosted, "matrix", without_the_last):
            self.assertFound("target macos-arm64 of .ci/targets.json has no entry in the hosted matrix",
                             self.findings())

    def test_the_command_fails_on_a_finding(self):
        fixture = Fixture(spoiled("bash .ci/run test dist", "bash .ci/run test windows"))
        self.addCleanup(fixture.remove)
        with contextlib.redirect_stdout(io.StringIO()) as out, \
                unittest.mock.patch.object(check_workflows, "actionlint", lambda root: []):
            self.assertEqual(check_workflows.main([fixture.root]), 1)
        self.assertIn("windows: not a stage", out.getvalue())


def installed_actionlint():
    _, version, _, marker = tools.PINS["actionlint"]
    folder = os.path.join(tools.HOME, "actionlint", version)
    return folder if os.path.exists(os.path.join(folder, marker)) and shutil.which("node") else None


@unittest.skipUnless(installed_actionlint(), "the pinned actionlint is not installed (check-workflows installs it)")
class Actionlint(unittest.TestCase):
    def lint(self, *workflows):
        return subprocess.run(["node", os.path.join(ROOT, ".ci", "actionlint.cjs"), installed_actionlint(),
                               os.path.join(ROOT, ".github", "actionlint.yaml"), *workflows],
                              capture_output=True, text=True)

    def test_the_repository_passes(self):
        self.assertEqual(check_workflows.actionlint(ROOT), [])

    def test_labels(self):
        # The configured label that this actionlint does not know by itself,
        # a label it knows, and one nobody has.
        for label, accepted in [("macos-15-intel", True), ("ubuntu-24.04-arm", True), ("macos-99", False)]:
            with self.subTest(label):
                fixture = Fixture(spoiled("  targets:\n    runs-on: ubuntu-24.04", f"  targets:\n    runs-on: {label}"))
                self.addCleanup(fixture.remove)
                done = self.lint(fixture.workflow)
                self.assertEqual(done.returncode == 0, accepted, done.stdout + done.stderr)
                if not accepted:
                    self.assertIn(f'label "{label}" is unknown', done.stdout)

    def test_a_broken_expression(self):
        fixture = Fixture(spoiled("${{ matrix.runner }}", "${{ matrix.runner"))
        self.addCleanup(fixture.remove)
        self.assertEqual(self.lint(fixture.workflow).returncode, 1)

    def test_check_fails_on_what_actionlint_alone_finds(self):
        fixture = Fixture(spoiled("  native:\n", "  native:\n    needs: no-such-job\n"))
        self.addCleanup(fixture.remove)
        self.assertEqual(check_workflows.findings(fixture.root), [])
        with contextlib.redirect_stdout(io.StringIO()):
            with self.assertRaisesRegex(check_workflows.steps.Failed, "no-such-job"):
                check_workflows.check(fixture.root)


if __name__ == "__main__":
    unittest.main()
