"""The hosted jobs: the matrix holds every row of the table, each on its own runner or under its
emulator on the Linux runner; a suite job passes only when the release files match their sums and
every packed test ran and passed against the release archive's own program."""
import io
import os
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import unittest
import unittest.mock

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from vorpelci import hosted, manifest, steps, suites, table, test_programs  # noqa: E402


def row(target, run, runner=None, npm_os="linux"):
    found = {"target": target, "platform": f"the {target} platform", "npm": {"os": npm_os},
             "suite": {"run": run}}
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
                entry = entries[target]
                self.assertEqual((entry["runner"], entry["emulator"], entry["python"]),
                                 (runner, emulator, python))

    def test_a_row_that_can_run_nowhere_stops_the_matrix(self):
        cases = [  # what, rows, words of the error
            ("no runner and no emulator",
             [row("linux-x86_64", "native", "ubuntu-24.04"), row("macos-arm64", "none")],
             "macos-arm64: no runner"),
            ("no Linux runner for the emulated row",
             [row("linux-riscv64", "qemu"), row("linux-x86_64", "native")],
             "name no runner"),
            ("two Linux runners for it",
             [row("linux-x86_64", "native", "ubuntu-24.04"),
              row("linux-x86_64-v3", "native", "ubuntu-22.04"), row("linux-riscv64", "qemu")],
             "ubuntu-22.04, ubuntu-24.04"),
        ]
        for what, rows, words in cases:
            with self.subTest(what):
                with self.assertRaisesRegex(table.TableError, words):
                    hosted.matrix(rows)


class Rehearsal(unittest.TestCase):
    def rehearse(self, rows, failing_pack="linux-riscv64"):
        """hosted.rehearse() over ROWS with stand-ins; gives (the suites run with their emulators,
        the macOS rehearsals' targets, the failure)."""
        packs = tempfile.mkdtemp(prefix="vorpel-packs-")
        self.addCleanup(shutil.rmtree, packs, True)
        ran, macos = {}, []

        def pack(out, rows):
            os.makedirs(out)
            for one in rows:
                if one["target"] != failing_pack:
                    open(os.path.join(out, one["target"] + ".tar"), "w").close()
            raise steps.Failed(f"packing the tests of failed: {failing_pack}")

        def suite(target, dist, packs, emulator):
            ran[target] = emulator
            if target == "windows-x86_64":
                raise steps.Failed("a test failed")
        with unittest.mock.patch.object(table, "load", lambda: rows), \
                unittest.mock.patch.object(hosted, "PACKS", packs), \
                unittest.mock.patch.object(hosted, "pack", pack), \
                unittest.mock.patch.object(hosted, "suite", suite), \
                unittest.mock.patch.object(hosted, "rehearse_on_macos",
                                           lambda one, *_: macos.append(one["target"])), \
                unittest.mock.patch.dict(os.environ, {"GITHUB_ACTIONS": ""}), \
                unittest.mock.patch("sys.stdout", io.StringIO()):
            with self.assertRaises(steps.Failed) as failed:
                hosted.rehearse()
        return ran, macos, str(failed.exception)

    def test_runs_each_entry_that_runs_here_with_its_emulator(self):
        rows = [row("linux-x86_64", "native", "ubuntu-24.04"),
                row("linux-aarch64", "qemu", "ubuntu-24.04-arm"),
                row("linux-riscv64", "qemu"),
                row("windows-x86_64", "wine", "windows-2025", npm_os="win32"),
                row("macos-arm64", "none", "macos-15", npm_os="darwin")]
        ran, macos, failure = self.rehearse(rows)
        self.assertRegex(failure, "packing the tests of failed: linux-riscv64"
                                  ".*the hosted suite of failed: windows-x86_64")
        self.assertEqual(ran, {"linux-x86_64": "", "linux-aarch64": "qemu",
                               "windows-x86_64": "wine"})
        # The macOS jobs' rehearsal: the native job once more, as a macOS runner meets it.
        self.assertEqual(macos, ["linux-x86_64"])

    def test_the_stage_fails_when_no_native_job_is_there_to_rehearse_macos_with(self):
        rows = [row("linux-x86_64", "native", "ubuntu-24.04"),
                row("macos-arm64", "none", "macos-15", npm_os="darwin")]
        _, macos, failure = self.rehearse(rows, failing_pack="linux-x86_64")
        self.assertEqual(macos, [])
        self.assertIn("the macOS rehearsal: no suite job whose program runs natively here", failure)


class MacosShell(unittest.TestCase):
    """The macOS rehearsal's shell: bash 3.2 pinned by its sum, bound over /bin/sh and /bin/bash in
    a namespace of its own, and the suite job's steps read from its workflow as a runner runs
    them."""

    def test_a_shell_that_is_missing_or_not_the_pinned_one_fails_naming_it(self):
        folder = tempfile.mkdtemp(prefix="vorpel-macos-shell-")
        self.addCleanup(shutil.rmtree, folder)
        other = os.path.join(folder, "bash")
        shutil.copy(shutil.which("bash"), other)
        for what, path, words in [
                ("missing", os.path.join(folder, "none"), "needs bash 3.2.*it is not there"),
                ("another build", other, "its SHA-256 is not the pinned")]:
            with self.subTest(what), self.assertRaisesRegex(steps.Failed, words):
                hosted.macos_shell(path)

    def test_only_a_hosted_runner_without_the_build_leaves_the_rehearsal_out(self):
        folder = tempfile.mkdtemp(prefix="vorpel-macos-shell-")
        self.addCleanup(shutil.rmtree, folder)
        present = os.path.join(folder, "bash")
        open(present, "w").close()
        absent = os.path.join(folder, "none")
        for runner, path, left_out in [("true", absent, True), ("true", present, False),
                                       ("", absent, False), ("", present, False)]:
            with self.subTest(runner=runner, path=path), \
                    unittest.mock.patch.dict(os.environ, {"GITHUB_ACTIONS": runner}), \
                    unittest.mock.patch.object(hosted, "MACOS_SHELL", path):
                self.assertEqual(hosted.on_a_hosted_runner_without_macos_shell(), left_out)

    @unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0 and shutil.which("unshare"),
                         "a mount namespace needs root")
    def test_an_absolute_path_meets_the_bound_shell_and_nothing_outside_changes(self):
        # A copy of this machine's bash stands in for bash 3.2: a file of its own, which dash is
        # not.
        folder = tempfile.mkdtemp(prefix="vorpel-macos-shell-")
        self.addCleanup(shutil.rmtree, folder)
        bash = os.path.join(folder, "bash")
        shutil.copy(shutil.which("bash"), bash)
        version = subprocess.run([bash, "-c", 'echo "${BASH_VERSION%%.*}."'], capture_output=True,
                                 text=True).stdout.strip()
        probe = ["/bin/sh", "-c",
                 'for path in /bin/sh /bin/bash; do [ "$path" -ef "$1" ] && echo "$path"; done; '
                 'echo "$BASH_VERSION"', "sh", bash]
        if subprocess.run(hosted.PRIVATE_NAMESPACE, capture_output=True).returncode != 0:
            # A chroot (the container rehearsal's) has no mount at its /: the rehearsal must say
            # so.
            with self.assertRaisesRegex(steps.Failed, "a mount namespace of its own"):
                hosted.private_namespace()
            return
        done = subprocess.run(hosted.in_macos_namespace(probe, bash, version),
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(done.stdout, f"^/bin/sh\n/bin/bash\n{version}")
        wrong = subprocess.run(hosted.in_macos_namespace(["true"], bash, "3.2."),
                               capture_output=True, text=True)
        self.assertEqual(wrong.returncode, 125)
        self.assertIn("/bin/sh does not run bash 3.2.", wrong.stderr)
        for path in ("/bin/sh", "/bin/bash"):
            self.assertFalse(os.path.samefile(path, bash),
                             f"{path} is still bound after the namespace ended")

    def test_the_suite_jobs_steps_as_a_runner_runs_them(self):
        one = hosted.matrix()["include"][0]
        self.assertEqual(hosted.job_run_steps(hosted.suite_job(), one),
                         [(f"{one['python']} .ci/tool.py hosted-suite {one['target']} dist "
                           "hosted-packs",
                           ["bash", "--noprofile", "--norc", "-eo", "pipefail"])])
        cases = [  # what, the step, words of the failure
            ("an expression the rehearsal cannot give",
             {"run": "python3 .ci/tool.py ${{ secrets.KEY }}"}, "an expression"),
            ("a shell it does not know", {"run": "python3 .ci/tool.py", "shell": "pwsh"},
             "shell 'pwsh'"),
        ]
        for what, step, words in cases:
            with self.subTest(what), self.assertRaisesRegex(steps.Failed, words):
                hosted.job_run_steps({"steps": [step]}, one)
        self.assertEqual(hosted.job_run_steps({"steps": [{"run": "true"}]}, one),
                         [("true", ["bash", "-e"])])

    def test_the_workspace_holds_the_checkout_and_each_artifact_at_its_path(self):
        folder = tempfile.mkdtemp(prefix="vorpel-workspace-")
        self.addCleanup(shutil.rmtree, folder)
        artifacts = {"release-files": os.path.join(folder, "made-dist"),
                     "test-packs": os.path.join(folder, "packs")}
        download = "actions/download-artifact@" + "0" * 40
        job = {"steps": [{"uses": "actions/checkout@" + "0" * 40},
                         {"uses": download, "with": {"name": "release-files", "path": "dist"}},
                         {"uses": download,
                          "with": {"name": "test-packs", "path": "hosted-packs"}}]}
        workspace = os.path.join(folder, "workspace")
        with unittest.mock.patch("sys.stdout", io.StringIO()):
            hosted.make_workspace(workspace, job, artifacts)
        self.assertTrue(os.path.isfile(os.path.join(workspace, ".ci", "tool.py")))
        self.assertFalse(os.path.exists(os.path.join(workspace, "build")))
        self.assertEqual(os.readlink(os.path.join(workspace, "dist")), artifacts["release-files"])
        self.assertEqual(os.readlink(os.path.join(workspace, "hosted-packs")),
                         artifacts["test-packs"])
        with self.assertRaisesRegex(steps.Failed, "uses actions/cache@v4"):
            hosted.make_workspace(os.path.join(folder, "other"),
                                  {"steps": [{"uses": "actions/cache@v4"}]}, artifacts)


def executable(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


ROW = table.target("linux-x86_64")


class Release:
    """A folder of release files holding one archive, whose program is a real one of this machine,
    and a pack made from a stand-in test build whose every test program passes only when it is
    given the archive's program, as unpacked into WORK, and that program runs."""

    def __init__(self, failing=(), without=()):
        self.root = tempfile.mkdtemp(prefix="vorpel-hosted-")
        self.dist, self.packs, self.work = (os.path.join(self.root, name)
                                            for name in ("dist", "packs", "work"))
        name = table.archive_name(ROW)
        folder = name[:-len(".tar.gz")]
        tree = os.path.join(self.root, "tree", folder)
        os.makedirs(os.path.join(tree, "bin"))
        shutil.copy(shutil.which("true"), os.path.join(tree, "bin", ROW["program"]))
        os.makedirs(self.dist)
        self.archive = os.path.join(self.dist, name)
        with tarfile.open(self.archive, "w:gz") as out:
            out.add(tree, arcname=folder)
        manifest.write(self.dist, "commit", 0, [("archive", ROW["target"], name)])
        wanted = os.path.join(self.work, "archive", folder, "bin", ROW["program"])
        build = os.path.join(self.root, "build")
        for listed in test_programs.posix():
            test = os.path.basename(listed)
            status = ("exit 1" if test in failing else
                      '[ "$VORPEL_TEST_BINARY" = "%s" ] && "$VORPEL_TEST_BINARY"' % wanted)
            executable(os.path.join(build, *listed.split("/")), f"#!/bin/sh\n{status}\n")
        with unittest.mock.patch("sys.stdout", io.StringIO()):
            suites.pack_tests(build, os.path.join(self.packs, ROW["target"] + ".tar"))
        if without:
            self.drop_from_pack(without)

    def drop_from_pack(self, names):
        pack = os.path.join(self.packs, ROW["target"] + ".tar")
        with tarfile.open(pack) as old:
            kept = [(member, old.extractfile(member).read()) for member in old.getmembers()
                    if member.isfile() and os.path.basename(member.name) not in names]
        with tarfile.open(pack, "w") as new:
            for member, data in kept:
                new.addfile(member, io.BytesIO(data))

    def remove(self):
        shutil.rmtree(self.root)


class Packs(unittest.TestCase):
    def test_each_target_is_packed_from_the_build_of_its_suite_preset(self):
        rows = [dict(row(target, "native"), suite={"run": "native", "preset": preset})
                for target, preset in (("one", "preset-one"), ("two", "preset-two"),
                                       ("three", "no-build"))]
        builds = tempfile.mkdtemp(prefix="vorpel-builds-")
        self.addCleanup(shutil.rmtree, builds)
        for preset in ("preset-one", "preset-two"):
            for listed in test_programs.posix():
                executable(os.path.join(builds, preset, *listed.split("/")),
                           f"#!/bin/sh\n# {preset}\n")
        out = os.path.join(builds, "packs")
        with unittest.mock.patch.object(suites, "build_dir",
                                        lambda preset: os.path.join(builds, preset)), \
                unittest.mock.patch("sys.stdout", io.StringIO()):
            with self.assertRaisesRegex(steps.Failed, "packing the tests of failed: three$"):
                hosted.pack(out, rows)
        self.assertEqual(sorted(os.listdir(out)), ["one.tar", "two.tar"])
        for target, preset in (("one", "preset-one"), ("two", "preset-two")):
            with self.subTest(target), tarfile.open(os.path.join(out, target + ".tar")) as pack:
                self.assertEqual(sorted(member.name for member in pack.getmembers()
                                        if member.isfile()),
                                 sorted(test_programs.posix()))
                self.assertIn(preset, pack.extractfile(test_programs.PROGRAM).read().decode())


class SuiteJob(unittest.TestCase):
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
        tests = [os.path.basename(name) for name in test_programs.posix_tests()]
        cases = [  # what, the release, what spoils it after it is made, words of the failure
            ("an archive that is not as its sum says", Release(), spoil_archive,
             "SHA-256 is not the one"),
            ("an archive that is not there", Release(), lose_archive, "missing"),
            ("a test that fails", Release(failing=[tests[-1]]), None, f"failed: {tests[-1]}$"),
            ("a pack without its test programs", Release(without=tests), None,
             f"{tests[0]} \\(missing\\)"),
        ]
        for what, release, spoil, words in cases:
            with self.subTest(what):
                if spoil:
                    spoil(release)
                with self.assertRaisesRegex(steps.Failed, words):
                    self.suite(release)


class NativeBuild(unittest.TestCase):
    """The native job builds with the compiler that CI trusts on Linux (Debian 12's GCC, not the
    runner's default) and with the platform's own on macOS, then runs the README's test command."""

    def commands(self, system):
        ran, installed = [], []

        def run(command, env=None, capture=False, check=True, **_):
            ran.append((command, env))
            if not check:
                return unittest.mock.Mock(returncode=0)
            return f"{command[0]} (a compiler) 1.0\n" if capture else None
        with unittest.mock.patch.object(hosted.platform, "system", lambda: system), \
                unittest.mock.patch.object(hosted.steps, "run", run), \
                unittest.mock.patch.object(hosted, "apt_install", installed.extend), \
                unittest.mock.patch("sys.stdout", io.StringIO()):
            hosted.native_build()
        return ran, installed

    def test_the_compiler_of_each_system(self):
        # system, compiler asked for its version, the build's CXX and CC, what apt installs
        cases = [
            ("Linux", "g++-12", {"CXX": "g++-12", "CC": "gcc-12"}, ["g++-12", "gcc-12"]),
            ("Darwin", "c++", None, []),
        ]
        for system, compiler, env, packages in cases:
            with self.subTest(system):
                ran, installed = self.commands(system)
                self.assertIn(([compiler, "--version"], None), ran)
                self.assertEqual(ran[-1], (["cmake", "--workflow", "--preset", "test"], env))
                for package in packages:
                    self.assertIn(package, installed)
                self.assertNotIn("g++", installed)


class MacosTools(unittest.TestCase):
    """The PATH of the macOS rehearsal: a macOS runner's commands alone, each refusing the GNU-only
    options that macOS's own lacks."""

    def test_gnu_only_tools_and_options_are_refused(self):
        folder = tempfile.mkdtemp(prefix="vorpel-macos-tools-")
        self.addCleanup(shutil.rmtree, folder)
        hosted.macos_tools(folder)
        text = os.path.join(folder, "text")
        with open(text, "w") as out:
            out.write("a\n")
        cases = [  # command, whether macOS runs it
            (["sed", "-i", "s/a/b/", text], False),
            (["sed", "-i.bak", "s/a/b/", text], True),
            (["readlink", "-f", text], False),
            (["tar", "--sort=name", "-cf", os.path.join(folder, "t.tar"), text], False),
            (["tar", "-cf", os.path.join(folder, "t.tar"), text], True),
            (["stat", "-c", "%s", text], False),
            (["sha256sum", text], False),
            (["shasum", "-a", "256", text], True),
            (["python3", "-c", "pass"], True),
        ]
        for command, runs in cases:
            with self.subTest(" ".join(command[:2])):
                try:
                    done = subprocess.run(command, env={"PATH": folder}, capture_output=True,
                                          text=True)
                    status = done.returncode
                except FileNotFoundError:
                    status = None
                self.assertEqual(status == 0, runs, f"{command}: exit code {status}")


if __name__ == "__main__":
    unittest.main()
