"""The workflow checks fail on a spoiled fixture and on a spoiled copy of the repository's own
workflows, which pass as they are; and the runners' traps rehearsed: a container job's checkout
that another user owns, and a Windows job's checkout made with core.autocrlf=true."""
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
from vorpelci import hosted, table, tools  # noqa: E402
from vorpelci import workflow_rules as check_workflows  # noqa: E402
from vorpelci.table import ROOT  # noqa: E402
import tool  # noqa: E402


def row(target, run, runner=None, os_="linux", cpu="x64", **suite):
    found = {"target": target, "platform": target, "archive": "tar.gz",
             "npm": {"package": f"@x/{target}", "os": os_, "cpu": cpu},
             "suite": {"run": run, "preset": "p", **suite}}
    if runner:
        found["runner"] = runner
    return found


# A small repository: three targets (one without a runner, whose suite runs under qemu on the
# Linux runner), the layer's two entry points, and a workflow in the shape of the real one,
# which each case spoils in one place.
ROWS = [row("linux-x86_64", "native", "ubuntu-24.04"),
        row("linux-aarch64", "qemu", cpu="arm64", machine="aarch64",
            sysroot="/usr/aarch64-linux-gnu"),
        row("macos-arm64", "none", "macos-15", os_="darwin", cpu="arm64")]
WORKFLOW = """\
name: CI
on:
  push:
    branches: [main]
  pull_request:
concurrency:
  group: ${{ github.workflow }}-${{ github.ref }}
  cancel-in-progress: true
jobs:
  targets:
    runs-on: ubuntu-24.04
    outputs:
      matrix: ${{ steps.matrix.outputs.matrix }}
    steps:
      - uses: actions/checkout@3d3c42e5aac5ba805825da76410c181273ba90b1 # v7.0.1
      - id: matrix
        run: python3 .ci/tool.py hosted-matrix
  release-files:
    runs-on: ubuntu-24.04
    container:
      image: debian:12
    steps:
      - uses: actions/checkout@3d3c42e5aac5ba805825da76410c181273ba90b1 # v7.0.1
      - run: git config --global --add safe.directory "$GITHUB_WORKSPACE"
      - run: bash .ci/run test dist
  suite:
    needs: targets
    strategy:
      matrix: ${{ fromJSON(needs.targets.outputs.matrix) }}
    runs-on: ${{ matrix.runner }}
    steps:
      - uses: actions/checkout@3d3c42e5aac5ba805825da76410c181273ba90b1 # v7.0.1
      - run: ${{ matrix.python }} .ci/tool.py hosted-suite ${{ matrix.target }} dist packs
        env:
          VORPEL_TEST_NO_SKIPS: "${{ runner.os == 'Windows' && '1' || '' }}"
  native:
    strategy:
      matrix:
        target: [linux-x86_64, linux-aarch64, macos-arm64]
    runs-on: ubuntu-24.04
    steps:
      - run: python3 .ci/tool.py hosted-suite "${{ matrix.target }}" dist packs
  native-build:
    strategy:
      matrix:
        runner: [macos-15]
    runs-on: ${{ matrix.runner }}
    steps:
      - run: python3 .ci/tool.py hosted-native-build
"""

# (what is wrong, the text replaced, its replacement, words the finding holds)
SPOILED = [
    ("a runs-on from an expression that no matrix gives",
     "runs-on: ${{ matrix.runner }}\n    steps:\n"
     "      - run: python3 .ci/tool.py hosted-native-build",
     "runs-on: ${{ needs.targets.outputs.runner }}\n    steps:\n"
     "      - run: python3 .ci/tool.py hosted-native-build",
     "job native-build: runs-on '${{ needs.targets.outputs.runner }}' "
     "cannot be resolved to labels"),
    ("a command that tool.py does not have", "tool.py hosted-suite ${{",
     "tool.py no-such-suite ${{", "no-such-suite is not a command of .ci/tool.py"),
    ("tool.py with no command", "run: python3 .ci/tool.py hosted-matrix",
     "run: python3 .ci/tool.py", "no command is not a command"),
    ("a script outside .ci", "python3 .ci/tool.py hosted-suite \"",
     "python3 tools/tool.py hosted-suite \"", "not one command of .ci/tool.py or .ci/run"),
    ("a script of .ci that is not an entry point", "python3 .ci/tool.py hosted-suite \"",
     "bash .ci/suite.sh \"", "not one command of .ci/tool.py or .ci/run"),
    ("a stage that .ci/run does not have", "bash .ci/run test dist", "bash .ci/run test windows",
     "windows: not a stage of .ci/run"),
    ("logic in the step", "python3 .ci/tool.py hosted-matrix",
     "python3 .ci/tool.py hosted-matrix | tee out", "not one command"),
    ("a substitution in the step", "dist packs\n  native", "$(pwd)/dist packs\n  native",
     "not one command"),
    ("a second command in the step", "run: python3 .ci/tool.py hosted-matrix",
     "run: |\n          python3 .ci/tool.py hosted-matrix\n"
     "          python3 .ci/tool.py hosted-pack out",
     "2 commands in one step"),
    ("a failure let pass with || true", "bash .ci/run test dist", "bash .ci/run test dist || true",
     "`|| true` lets a failure pass"),
    ("a step's continue-on-error", "      - run: bash .ci/run test dist",
     "      - run: bash .ci/run test dist\n        continue-on-error: true",
     "job release-files: step 3: continue-on-error"),
    ("a job's continue-on-error", "  suite:\n    needs: targets",
     "  suite:\n    continue-on-error: true\n    needs: targets",
     "job suite: continue-on-error lets the job's failure pass"),
    ("a container job that does not trust its checkout",
     '      - run: git config --global --add safe.directory "$GITHUB_WORKSPACE"\n', "",
     "job release-files: a container job whose step after the checkout is not"),
    ("a container job that trusts its checkout too late",
     '      - run: git config --global --add safe.directory "$GITHUB_WORKSPACE"\n'
     '      - run: bash .ci/run test dist\n',
     '      - run: bash .ci/run test dist\n'
     '      - run: git config --global --add safe.directory "$GITHUB_WORKSPACE"\n',
     "job release-files: a container job whose step after the checkout is not"),
    ("the trusting command with logic added",
     'safe.directory "$GITHUB_WORKSPACE"', 'safe.directory "$GITHUB_WORKSPACE" || true',
     "`|| true` lets a failure pass"),
    ("an action pinned by its tag", "checkout@3d3c42e5aac5ba805825da76410c181273ba90b1 # v7.0.1",
     "checkout@v7", "uses actions/checkout@v7: not pinned by a full commit hash"),
    ("an action pinned by a short hash",
     "checkout@3d3c42e5aac5ba805825da76410c181273ba90b1 # v7.0.1",
     "checkout@3d3c42e # v7.0.1", "not pinned by a full commit hash"),
    ("a pinned action without its version",
     "checkout@3d3c42e5aac5ba805825da76410c181273ba90b1 # v7.0.1",
     "checkout@3d3c42e5aac5ba805825da76410c181273ba90b1", "no `# vN...` comment"),
    ("target missing from a static matrix", "target: [linux-x86_64, linux-aarch64, macos-arm64]",
     "target: [linux-aarch64, macos-arm64]",
     "target linux-x86_64 of .ci/targets.json is missing from its matrix"),
    ("static matrix target the table does not hold",
     "target: [linux-x86_64, linux-aarch64, macos-arm64]",
     "target: [linux-x86_64, linux-aarch64, macos-arm64, freebsd-x86_64]", "names freebsd-x86_64"),
    ("no matrix from the table at all", "python3 .ci/tool.py hosted-matrix",
     "python3 .ci/tool.py hosted-pack out", "no workflow makes its matrix"),
    ("the suite job's matrix from another job", "needs.targets.outputs.matrix",
     "needs.release-files.outputs.matrix",
     "no job takes its matrix from the job that runs hosted-matrix"),
]

# (what is wrong with the table, rows, words the finding holds)
SPOILED_TABLES = [
    ("a hosted runner's label not listed",
     [row("linux-x86_64", "native", "ubuntu-24.04"),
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
        shutil.copy(os.path.join(ROOT, ".github", "actionlint.yaml"),
                    os.path.join(self.root, ".github"))
        with open(os.path.join(self.root, ".ci", "targets.json"), "w") as out:
            json.dump({"targets": rows}, out)
        for script in ("tool.py", "run", "suite.sh"):
            open(os.path.join(self.root, ".ci", script), "w").close()
        self.workflow = os.path.join(self.root, ".github", "workflows", "ci.yml")
        with open(self.workflow, "w") as out:
            out.write(workflow)

    def remove(self):
        shutil.rmtree(self.root)


def fixture_rehearsal():
    """The fixture's one container job as the rehearsal's jobs."""
    return unittest.mock.patch.object(check_workflows.container, "JOBS", ("release-files",))


def spoiled(old, new):
    assert old in WORKFLOW, old
    return WORKFLOW.replace(old, new, 1)


class Rules(unittest.TestCase):
    def findings(self, workflow=WORKFLOW, rows=ROWS):
        fixture = Fixture(workflow, rows)
        self.addCleanup(fixture.remove)
        with fixture_rehearsal():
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
            self.assertFound("target macos-arm64 of .ci/targets.json has no entry "
                             "in the hosted matrix", self.findings())

    def test_the_command_fails_on_a_finding(self):
        fixture = Fixture(spoiled("bash .ci/run test dist", "bash .ci/run test windows"))
        self.addCleanup(fixture.remove)
        with contextlib.redirect_stdout(io.StringIO()) as out, fixture_rehearsal(), \
                unittest.mock.patch.object(check_workflows, "actionlint", lambda root: []):
            self.assertEqual(tool.main(["check-workflows", fixture.root]), 1)
        self.assertIn("windows: not a stage", out.getvalue())


STAGES_THEN_PACK = ("      - run: bash .ci/run test dist wine qemu ports\n"
                    "      - run: python3 .ci/tool.py hosted-pack hosted-packs\n")
# Faults written into a copy of the repository's own workflows: (what is wrong, the workflow,
# the text replaced, its replacement, words the finding holds; None for a change that is no
# fault).
REPOSITORY_FAULTS = [
    ("the native build without the Intel macOS runner", "ci.yml",
     "runner: [macos-15, macos-15-intel,", "runner: [macos-15,",
     "job native: runner macos-15-intel of .ci/targets.json (macos-x86_64) is missing"),
    ("the native build on a runner the table lacks", "ci.yml", "runner: [macos-15, macos-15-intel,",
     "runner: [macos-15, macos-15-intel, windows-2025,",
     "job native: runs on windows-2025, which the native build is not for"),
    ("no native build at all", "ci.yml", ".ci/tool.py hosted-native-build",
     ".ci/tool.py hosted-matrix",
     "no job runs .ci/tool.py hosted-native-build: macos-15, macos-15-intel, ubuntu-24.04-arm"),
    ("release-files without its ports stage", "ci.yml", "bash .ci/run test dist wine qemu ports",
     "bash .ci/run test dist wine qemu",
     "job release-files: hosted-pack packs the test build of macos-arm64 "
     "(preset macos-arm64), which no step before it makes: the stage ports builds it"),
    ("the packs made before the stages that build them", "ci.yml", STAGES_THEN_PACK,
     "".join(reversed(STAGES_THEN_PACK.splitlines(keepends=True))),
     "hosted-pack packs the test build of linux-x86_64 (preset ci), which no step before it makes"),
    ("the release without check-sums", "release.yml",
     "      - run: python3 .ci/tool.py check-sums dist\n", "",
     "job release: attaches dist/ to the release with no `check-sums dist` step before it"),
    ("the sums of another folder checked", "release.yml", "check-sums dist", "check-sums build",
     "attaches dist/ to the release with no `check-sums dist`"),
    ("the release without the tag check", "release.yml", 'check-release-tag "$GITHUB_REF_NAME"',
     "hosted-matrix", "release.yml: runs on tags, and no job of it starts with `check-release-tag"),
    ("the tag written into the script", "release.yml", 'check-release-tag "$GITHUB_REF_NAME"',
     "check-release-tag ${{ github.ref_name }}", "no job of it starts with `check-release-tag"),
    ("the tag checked after another command", "release.yml",
     '      - run: python3 .ci/tool.py check-release-tag',
     "      - run: python3 .ci/tool.py hosted-matrix\n"
     "      - run: python3 .ci/tool.py check-release-tag",
     "no job of it starts with `check-release-tag"),
    ("the release that does not wait for the tag check", "release.yml", "    needs: tag\n", "",
     "job release: runs on a tag without waiting for the job that checks it (tag)"),
    ("CI without a concurrency group", "ci.yml",
     "concurrency:\n  group: ${{ github.workflow }}-${{ github.ref }}\n"
     "  cancel-in-progress: true\n", "",
     "ci.yml: no concurrency group of the workflow and its ref"),
    ("the release without a concurrency group", "release.yml",
     "concurrency:\n  group: ${{ github.workflow }}-${{ github.ref }}\n"
     "  cancel-in-progress: false\n", "",
     "release.yml: no concurrency group of the workflow and its ref"),
    ("a group of the workflow alone", "ci.yml", "group: ${{ github.workflow }}-${{ github.ref }}",
     "group: ${{ github.workflow }}", "ci.yml: no concurrency group of the workflow and its ref"),
    ("CI that lets an outdated run go on", "ci.yml", "cancel-in-progress: true",
     "cancel-in-progress: false",
     "ci.yml: its concurrency group does not cancel the run in progress"),
    ("a release that a second run cancels", "release.yml", "cancel-in-progress: false",
     "cancel-in-progress: true", "release.yml: cancel-in-progress in a workflow that runs on tags"),
    ("CI on every pushed ref, tags too", "ci.yml", "  push:\n    branches: [main]\n", "  push:\n",
     "ci.yml: its push trigger names neither branches nor tags"),
    ("the suite job that lets a Windows skip pass", "ci.yml",
     "        env:\n          VORPEL_TEST_NO_SKIPS:", "        env:\n          OTHER:",
     "job suite: its hosted-suite step does not set VORPEL_TEST_NO_SKIPS"),
    ("a workflow of pull requests alone", "ci.yml", "  push:\n    branches: [main]\n", "", None),
    ("a container job renamed away from the rehearsal", "release.yml", "\n  release:\n",
     "\n  publish:\n", "job publish: a container job that the container rehearsal does not run"),
]

# The container rehearsal's jobs (container.JOBS) spoiled: (what is wrong, the jobs rehearsed,
# words the finding holds).
REHEARSAL_FAULTS = [
    ("the rehearsal without the release job", ("local-ci",),
     "release.yml: job release: a container job that the container rehearsal does not run"),
    ("a rehearsed job the workflows lack", ("local-ci", "release", "nightly"),
     "the container rehearsal's job nightly (container.JOBS) is no container job"),
    ("the stages of a job left out run by no rehearsed one", ("release",),
     "job release-files: its stages test ports are run by no rehearsed container job"),
]


class RepositoryCopy:
    """The repository's workflows and table in a folder of their own."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vorpel-workflows-")
        shutil.copytree(os.path.join(ROOT, ".github"), os.path.join(self.root, ".github"))
        os.makedirs(os.path.join(self.root, ".ci"))
        shutil.copy(os.path.join(ROOT, ".ci", "targets.json"), os.path.join(self.root, ".ci"))
        for script in ("tool.py", "run"):
            open(os.path.join(self.root, ".ci", script), "w").close()

    def spoil(self, name, old, new):
        path = os.path.join(self.root, ".github", "workflows", name)
        with open(path) as workflow:
            text = workflow.read()
        assert old in text, f"{name}: {old!r}"
        with open(path, "w") as workflow:
            workflow.write(text.replace(old, new, 1))

    def remove(self):
        shutil.rmtree(self.root)


class RepositoryRules(unittest.TestCase):
    def copy(self):
        copy = RepositoryCopy()
        self.addCleanup(copy.remove)
        return copy

    def assertFound(self, words, findings):
        self.assertTrue(any(words in finding for finding in findings), findings)

    def test_the_copy_passes(self):
        self.assertEqual(check_workflows.findings(self.copy().root), [])

    def test_each_step_taken_out_is_found(self):
        for what, name, old, new, words in REPOSITORY_FAULTS:
            with self.subTest(what):
                copy = self.copy()
                copy.spoil(name, old, new)
                if words is None:
                    self.assertEqual(check_workflows.findings(copy.root), [])
                else:
                    self.assertFound(words, check_workflows.findings(copy.root))

    def test_each_container_job_is_rehearsed(self):
        for what, rehearsed, words in REHEARSAL_FAULTS:
            with self.subTest(what):
                self.assertFound(words, check_workflows.findings(self.copy().root,
                                                                 rehearsed=rehearsed))


class ReleaseTag(unittest.TestCase):
    def check(self, tag):
        with contextlib.redirect_stdout(io.StringIO()) as out:
            code = tool.main(["check-release-tag", tag])
        return code, out.getvalue()

    def test_v_and_the_version_passes(self):
        self.assertEqual(self.check("v" + table.version())[0], 0)

    def test_any_other_tag_fails(self):
        version = table.version()
        major, rest = version.split(".", 1)
        for tag in [f"v{int(major) + 1}.{rest}", version, f"v{version}-rc1", f"V{version}",
                    f"v{version}.0", ""]:
            with self.subTest(tag):
                code, out = self.check(tag)
                self.assertEqual(code, 1, out)
                self.assertIn(f"is not v{version}, v + the project's version", out)


def installed_actionlint():
    _, version, _, marker = tools.PINS["actionlint"]
    folder = os.path.join(tools.HOME, "actionlint", version)
    return folder if os.path.exists(os.path.join(folder, marker)) and shutil.which("node") else None


@unittest.skipUnless(installed_actionlint(),
                     "the pinned actionlint is not installed (check-workflows installs it)")
class Actionlint(unittest.TestCase):
    def lint(self, *workflows):
        return subprocess.run(["node", os.path.join(ROOT, ".ci", "actionlint.cjs"),
                               installed_actionlint(),
                               os.path.join(ROOT, ".github", "actionlint.yaml"), *workflows],
                              capture_output=True, text=True)

    def test_the_repository_passes(self):
        self.assertEqual(check_workflows.actionlint(ROOT), [])

    def test_labels(self):
        # Where a job names its runner and where its static matrix does (the project's rules
        # check only the matrix made at run time): the configured label that this actionlint
        # does not know by itself and labels it knows pass; labels nobody has fail, each with
        # its line.
        runs_on, matrix = "  targets:\n    runs-on: ubuntu-24.04", "runner: [macos-15]"
        for labels, accepted in [(("macos-15-intel", "ubuntu-24.04-arm", "macos-15"), True),
                                 (("no-such-runner-label", "macos-99", "ubuntu-99.04"), False)]:
            with self.subTest(labels=labels):
                fixture = Fixture(WORKFLOW.replace(
                    runs_on, f"  targets:\n    runs-on: {labels[0]}").replace(
                    matrix,
                    f"runner: [{labels[1]}]\n        include:\n          - runner: {labels[2]}"))
                self.addCleanup(fixture.remove)
                done = self.lint(fixture.workflow)
                self.assertEqual(done.returncode == 0, accepted, done.stdout + done.stderr)
                if not accepted:
                    found = [line for line in done.stdout.splitlines() if "[runner-label]" in line]
                    self.assertEqual(len(found), len(labels), done.stdout)
                    for line, label in zip(found, labels):
                        self.assertIn(f'label "{label}" is unknown', line)

    def test_a_broken_expression(self):
        fixture = Fixture(spoiled("${{ matrix.runner }}", "${{ matrix.runner"))
        self.addCleanup(fixture.remove)
        self.assertEqual(self.lint(fixture.workflow).returncode, 1)

    def test_check_fails_on_what_actionlint_alone_finds(self):
        fixture = Fixture(spoiled("  native:\n", "  native:\n    needs: no-such-job\n"))
        self.addCleanup(fixture.remove)
        rehearsal = fixture_rehearsal()
        rehearsal.start()
        self.addCleanup(rehearsal.stop)
        self.assertEqual(check_workflows.findings(fixture.root), [])
        with contextlib.redirect_stdout(io.StringIO()):
            with self.assertRaisesRegex(check_workflows.steps.Failed, "no-such-job"):
                check_workflows.check(fixture.root)


def isolated_git(home, **more):
    """An environment whose git reads no configuration but HOME's own file, never the user's."""
    env = {key: value for key, value in os.environ.items() if not key.startswith("GIT_")}
    env.update(HOME=home, GIT_CONFIG_GLOBAL=os.path.join(home, ".gitconfig"),
               GIT_CONFIG_NOSYSTEM="1", **more)
    return env


def clone(source, into, home, *options):
    """Clones SOURCE's HEAD into INTO, sharing no file with it, which another user may own."""
    # Through upload-pack, which reads safe.directory from the global configuration only (not
    # -c): in a container job SOURCE, the checkout, belongs to another user.
    config = os.path.join(home, ".gitconfig")
    with open(config, "w") as trust:
        trust.write("[safe]\n\tdirectory = *\n")
    try:
        done = subprocess.run(["git", *options, "clone", "-q", "--no-local", source, into],
                              env=isolated_git(home), capture_output=True, text=True)
    finally:
        os.remove(config)
    if done.returncode != 0:
        raise AssertionError(f"git clone {source}: exit code {done.returncode}: "
                             f"{done.stderr.strip()}")


def container_trust_steps(root):
    """(workflow, job, its step's command after the checkout) of each container job of ROOT."""
    found = []
    for path, workflow in check_workflows.load_workflows(root).items():
        for name, job in check_workflows.jobs(workflow):
            if "container" in job:
                index = check_workflows.checkout_index(job)
                after = (check_workflows.steps_of(job)[index + 1:index + 2]
                         if index is not None else [])
                found.append((path, name, str(after[0].get("run", "")) if after else ""))
    return found


# What a container job's steps ask git first: the dates of the release files, and the list of
# files that lint checks.
CONTAINER_GIT = [["git", "log", "-1", "--format=%ct"], ["git", "ls-files"]]


@unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0,
                     "the container rehearsal gives a clone to another user (chown), "
                     "which only root can")
class ContainerCheckout(unittest.TestCase):
    """As in a container job: the steps run as root, the checkout belongs to the runner's user
    (uid 1001), and the global configuration is empty until the job's own step writes it."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vorpel-container-")
        self.addCleanup(shutil.rmtree, self.folder)
        self.home = os.path.join(self.folder, "home")
        self.workspace = os.path.join(self.folder, "workspace")
        os.mkdir(self.home)
        clone(ROOT, self.workspace, self.home)
        subprocess.run(["chown", "-R", "1001:1001", self.workspace], check=True)
        self.env = isolated_git(self.home, GITHUB_WORKSPACE=self.workspace)

    def git(self, command):
        return subprocess.run(command, cwd=self.workspace, env=self.env, capture_output=True,
                              text=True)

    def test_git_refuses_the_checkout_until_the_jobs_step_trusts_it(self):
        for command in CONTAINER_GIT:
            with self.subTest(" ".join(command)):
                refused = self.git(command)
                self.assertEqual(refused.returncode, 128, refused.stdout + refused.stderr)
                self.assertIn("dubious ownership", refused.stderr)
        steps = container_trust_steps(ROOT)
        self.assertTrue(steps, "the workflows have no container job")
        for path, job, command in steps:
            with self.subTest(f"{path} {job}"):
                # Only a git command is run here: the step after the checkout could be any of
                # the job's (a whole stage).
                self.assertTrue(command.startswith("git "),
                                f"{path}: job {job}: its step after the checkout, {command!r}, "
                                f"is no git command that trusts it")
                # A container job's run: steps run under sh -e.
                subprocess.run(["sh", "-e", "-c", command], cwd=self.workspace, env=self.env,
                               check=True)
                for git in CONTAINER_GIT:
                    done = self.git(git)
                    self.assertEqual(done.returncode, 0,
                                     f"{path}: job {job}: after its step {command!r}, "
                                     f"{' '.join(git)}: {done.stderr}")
                    self.assertTrue(done.stdout.strip())
                os.remove(os.path.join(self.home, ".gitconfig"))


# The files that a Windows job reads: its scripts and what the checks compare byte for byte.
WINDOWS_READS = (".ci/", "packaging/", ".github/", "adapters/mock/tests/windows/blackbox.py")


def crlf_findings(source):
    """What is wrong with a checkout of SOURCE's HEAD made as Git for Windows does
    (core.autocrlf=true): a file that a Windows job reads with a CR, or hosted-matrix failing."""
    folder = tempfile.mkdtemp(prefix="vorpel-crlf-")
    try:
        home, checkout = os.path.join(folder, "home"), os.path.join(folder, "checkout")
        os.mkdir(home)
        clone(source, checkout, home, "-c", "core.autocrlf=true")
        listed = subprocess.run(["git", "ls-files", "-z", "--", *WINDOWS_READS], cwd=checkout,
                                check=True, env=isolated_git(home), capture_output=True,
                                text=True).stdout.split("\0")
        found = []
        for name in filter(None, listed):
            with open(os.path.join(checkout, name), "rb") as read:
                if b"\r\n" in read.read():
                    found.append(f"{name}: checked out with CRLF")
        if not any(name.startswith(".ci/") for name in listed):
            found.append("the checkout has no .ci/")
        matrix = subprocess.run(
            [sys.executable, os.path.join(checkout, ".ci", "tool.py"), "hosted-matrix"],
            cwd=checkout, env={k: v for k, v in os.environ.items() if k != "GITHUB_OUTPUT"},
            capture_output=True, text=True)
        if matrix.returncode != 0 or "include" not in matrix.stdout:
            found.append(f"hosted-matrix failed there (exit code {matrix.returncode}): "
                         f"{matrix.stderr.strip()}")
        return found
    finally:
        shutil.rmtree(folder)


class WindowsCheckout(unittest.TestCase):
    def test_a_crlf_checkout_keeps_what_the_job_reads_at_lf(self):
        self.assertEqual(crlf_findings(ROOT), [])


if __name__ == "__main__":
    unittest.main()
