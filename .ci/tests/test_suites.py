"""A target's suite and packed test builds: a program of another machine is refused before anything
starts it; a packed suite fails when one test program fails or none ran; a pack holds every listed
program in the build's layout, or fails naming the missing one."""
import contextlib
import io
import os
import shlex
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from vorpelci import program, steps, suites, table, test_programs  # noqa: E402


def quietly(test):
    """Keeps the lines that the suite prints out of the tests' output."""
    quiet = contextlib.redirect_stdout(io.StringIO())
    quiet.__enter__()
    test.addCleanup(quiet.__exit__, None, None, None)


def row_of(run):
    return next(row for row in table.load() if row["suite"]["run"] == run)


class Recorder:
    """Stands in for every command that a suite would run."""

    def __init__(self):
        self.commands = []

    def run(self, command, **options):
        self.commands.append((list(command), options.get("env")))
        # The black-box test that is to start a missing program fails, naming it.
        return subprocess.CompletedProcess(command, 1,
                                           "failed in the child for /nonexistent/vorpel\n")

    def build(self, command, **options):
        self.commands.append((list(command), options.get("env")))


class ForeignPrograms(unittest.TestCase):
    """The program under test, as its header says, on a Linux x86-64 machine."""

    def setUp(self):
        quietly(self)

    CASES = [
        # (what, suite run, facts of the program, refused, machine named in the refusal)
        ("an aarch64 ELF natively on x86-64", "native", program.Facts("elf", "aarch64"), True,
         "linux aarch64"),
        ("a PE natively on Linux", "native", program.Facts("pe", "x86_64"), True, "windows x86_64"),
        ("a Mach-O natively on Linux", "native", program.Facts("macho", "x86_64"), True,
         "macos x86_64"),
        ("this machine's own", "native", program.Facts("elf", "x86_64"), False, None),
        ("an x86-64 ELF under qemu for aarch64", "qemu", program.Facts("elf", "x86_64"), True,
         "linux x86_64"),
        ("an aarch64 ELF under qemu for aarch64", "qemu", program.Facts("elf", "aarch64"), False,
         None),
        ("an ELF under Wine", "wine", program.Facts("elf", "x86_64"), True, "linux x86_64"),
        ("an aarch64 PE under Wine on x86-64", "wine", program.Facts("pe", "aarch64"), True,
         "windows aarch64"),
        ("an x86-64 PE under Wine", "wine", program.Facts("pe", "x86_64", needed=["KERNEL32.dll"]),
         False, None),
    ]

    def suite(self, run, facts, recorder=None):
        recorder = recorder or Recorder()
        windows_list = [test_programs.WINDOWS_LIST, "main_test.exe"]
        with mock.patch.object(suites.programs, "this_machine", return_value=("linux", "x86_64")), \
                mock.patch.object(suites.programs, "facts", return_value=facts), \
                mock.patch.object(suites, "first_line", return_value="enabled"), \
                mock.patch.object(suites, "wine_session", mock.MagicMock()), \
                mock.patch.object(suites, "windows_tests"), \
                mock.patch.object(test_programs, "windows", return_value=windows_list), \
                mock.patch.object(steps, "need"), \
                mock.patch.object(steps, "run", recorder.run), \
                mock.patch.object(steps, "without_progress", recorder.build):
            suites.test_target(row_of(run), "/somewhere/vorpel")
        return recorder.commands

    def test_a_program_of_another_machine_fails_its_suite_before_anything_runs(self):
        for what, run, facts, refused, named in self.CASES:
            with self.subTest(what):
                if not refused:
                    commands = self.suite(run, facts)
                    self.assertTrue(commands, "the suite ran nothing")
                    continue
                recorder = Recorder()
                with mock.patch.object(suites.subprocess, "run") as started, \
                        self.assertRaises(steps.Failed) as failure:
                    self.suite(run, facts, recorder)
                started.assert_not_called()
                self.assertEqual(recorder.commands, [])
                message = str(failure.exception)
                self.assertIn(row_of(run)["target"], message)
                self.assertIn(named, message)
                self.assertIn("/somewhere/vorpel", message)

    def test_the_program_accepted_is_the_one_the_tests_start(self):
        commands = self.suite("native", program.Facts("elf", "x86_64"))
        ctest = [env for command, env in commands if command[0] == "ctest"]
        self.assertEqual(ctest, [{"VORPEL_TEST_BINARY": "/somewhere/vorpel"}])
        proof = [env for command, env in commands
                 if command[0].endswith("simple_modes_blackbox_test")]
        self.assertEqual(proof, [{"VORPEL_TEST_BINARY": "/nonexistent/vorpel"}])

    def test_this_machine_in_the_headers_names_and_npms(self):
        for system, machine, expected, npm in [
                ("Linux", "x86_64", ("linux", "x86_64"), ("linux", "x64")),
                ("Windows", "AMD64", ("windows", "x86_64"), ("win32", "x64")),
                ("Darwin", "arm64", ("macos", "aarch64"), ("darwin", "arm64")),
                ("Linux", "aarch64", ("linux", "aarch64"), ("linux", "arm64"))]:
            with self.subTest(f"{system} {machine}"), \
                    mock.patch.object(program.platform, "system", return_value=system), \
                    mock.patch.object(program.platform, "machine", return_value=machine):
                self.assertEqual(program.this_machine(), expected)
                self.assertEqual(program.npm_platform_here(), npm)


class RegisteredTests(unittest.TestCase):
    """CTest as a suite runs it, on a build whose tests are stood in for."""

    def setUp(self):
        quietly(self)

    def test_a_build_that_registers_no_test_fails_its_suite(self):
        # CTest's summary stays out of the log, where it would read as the whole run's.
        real_run = steps.run

        def quiet_run(*command, **options):
            return real_run(*command, **options, quiet=True)
        cases = [  # suite run, the build's CTestTestfile.cmake, whether the suite fails
            ("native", f'add_test(one "{sys.executable}" "-c" "")\n', False),
            ("native", "", True),
            ("qemu", "", True),
            ("native", f'add_test(one "{sys.executable}" "-c" "raise SystemExit(1)")\n', True),
        ]
        for run, tests, fails in cases:
            with self.subTest(run=run, tests=tests), tempfile.TemporaryDirectory() as build, \
                    mock.patch.object(suites, "build_dir", return_value=build), \
                    mock.patch.object(suites, "configure"), \
                    mock.patch.object(suites, "first_line", return_value="enabled"), \
                    mock.patch.object(steps, "need"), \
                    mock.patch.object(steps, "without_progress"), \
                    mock.patch.object(steps, "run", quiet_run):
                write(os.path.join(build, "CTestTestfile.cmake"), tests, 0o644)
                if fails:
                    self.assertRaisesRegex(steps.Failed, "^ctest --test-dir", suites.test_target,
                                           row_of(run))
                else:
                    suites.test_target(row_of(run))


def write(path, text, mode=0o755):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", newline="") as out:
        out.write(text)
    os.chmod(path, mode)


class Packs(unittest.TestCase):
    def setUp(self):
        quietly(self)
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)
        self.build = os.path.join(self.work, "build")

    def posix_build(self, failing=(), wanted_program=None):
        """Every listed file; each test checks that it was given the program."""
        for name in test_programs.posix():
            check = (f'[ "$VORPEL_TEST_BINARY" = "{wanted_program}" ] || exit 3\n'
                     if wanted_program else "")
            status = 1 if os.path.basename(name) in failing else 0
            write(os.path.join(self.build, *name.split("/")), f"#!/bin/sh\n{check}exit {status}\n")

    def packed(self, out):
        if out.endswith(".tar"):
            with tarfile.open(out) as archive:
                return {member.name: member.mode for member in archive.getmembers()
                        if member.isfile()}
        found = {}
        for folder, _, names in os.walk(out):
            for name in names:
                path = os.path.join(folder, name)
                found[os.path.relpath(path, out).replace(os.sep, "/")] = \
                    stat.S_IMODE(os.stat(path).st_mode)
        return found

    def test_a_pack_holds_every_listed_program_in_the_builds_layout(self):
        self.posix_build()
        write(os.path.join(self.build, "CMakeCache.txt"), "not packed\n", 0o644)
        for out in ("tests", "tests.tar"):
            with self.subTest(out):
                packed = self.packed(suites.pack_tests(self.build, os.path.join(self.work, out)))
                self.assertEqual(sorted(packed), sorted(test_programs.posix()))
                self.assertTrue(all(mode & 0o111 for mode in packed.values()), packed)

    def test_a_windows_pack_holds_what_its_list_names_and_the_helpers(self):
        listed = ["main_test.exe", "platform_windows_test.exe"]
        write(os.path.join(self.build, *test_programs.WINDOWS_LIST.split("/")),
              "\r\n".join(listed) + "\r\n", 0o644)
        for name in [*listed, "vorpel_win_launch.exe", "vorpel_win_recorder.exe"]:
            write(os.path.join(self.build, *test_programs.WINDOWS.split("/"), name), "MZ")
        packed = self.packed(suites.pack_tests(self.build, os.path.join(self.work, "tests")))
        self.assertEqual(sorted(packed),
                         sorted([test_programs.WINDOWS_LIST, *test_programs.WINDOWS_HELPERS,
                                 *(f"{test_programs.WINDOWS}/{name}" for name in listed)]))

    def test_a_missing_program_fails_the_pack_naming_it(self):
        self.posix_build()
        for name in (test_programs.HELPERS[0], test_programs.posix_tests()[-1]):
            with self.subTest(name):
                path = os.path.join(self.build, *name.split("/"))
                os.rename(path, path + ".away")
                with self.assertRaises(steps.Failed) as failure:
                    suites.pack_tests(self.build, os.path.join(self.work, "tests"))
                self.assertIn(name, str(failure.exception))
                os.rename(path + ".away", path)

    def test_a_packed_suite_fails_unless_every_test_program_passed(self):
        true = shutil.which("true")
        first = test_programs.posix_tests()[0]
        last = os.path.basename(test_programs.posix_tests()[-1])
        cases = [("all pass", (), None, None),
                 ("one fails", (last,), None, last),
                 ("one is missing", (), first, os.path.basename(first))]
        for what, failing, removed, named in cases:
            with self.subTest(what):
                shutil.rmtree(self.build, ignore_errors=True)
                self.posix_build(failing, wanted_program=true)
                if removed:
                    os.remove(os.path.join(self.build, *removed.split("/")))
                tar = (suites.pack_tests(self.build, os.path.join(self.work, "tests.tar"))
                       if not removed else self.build)
                if named is None:
                    suites.run_packed(tar, true)
                    continue
                with self.assertRaises(steps.Failed) as failure:
                    suites.run_packed(tar, true)
                self.assertIn(named, str(failure.exception))

    def test_a_packed_suite_that_ran_nothing_fails(self):
        self.posix_build()
        with mock.patch.object(test_programs, "posix_tests", return_value=[]), \
                self.assertRaises(steps.Failed) as failure:
            suites.run_packed(self.build, shutil.which("true"))
        self.assertIn("no test program ran", str(failure.exception))


# A .ci/run-like user of the Wine prefix: in a Wine session of checkout CHECKOUT it says it is in,
# waits for the other run as ROLE says, then checks that the Wine server of its session is still
# there.
WINE_USER = r"""
import os, sys, time
layer, name, other, checkout, signals, role = sys.argv[1:]
sys.path.insert(0, layer)
from vorpelci import suites
suites.ROOT = checkout
suites.fixed_addresses = lambda: []


def seen(file, text=None):
    path = os.path.join(signals, file)
    if not os.path.exists(path):
        return False
    with open(path) as found:
        return text is None or text in found.read()


def wait_for(*conditions):
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        for what, condition in conditions:
            if condition():
                return what
        time.sleep(0.05)
    sys.exit(f"{name}: the other run never showed up")


with suites.wine_session() as env:
    open(os.path.join(signals, name + "-in"), "w").close()
    if role == "waits-for-the-other-to-end":
        waits = ("waits", lambda: seen(other + ".log", "waiting for the Wine prefix"))
        if wait_for(("ended", lambda: seen(other + "-out")), waits) == "waits":
            sys.exit(f"{name}: the other run waits for this one's prefix")
    elif role == "alone-in-the-prefix":
        waits = ("waits", lambda: seen(other + ".log", "waiting for the Wine prefix"))
        if wait_for(("in", lambda: seen(other + "-in")), waits) == "in":
            sys.exit(f"{name}: the other run is in the prefix too")
    if not os.path.exists(os.path.join(env["WINEPREFIX"], "server")):
        sys.exit(f"{name}: the Wine server of its session was ended by another")
open(os.path.join(signals, name + "-out"), "w").close()
"""


class WinePrefix(unittest.TestCase):
    """Two runs side by side, through stand-ins for wineboot and wineserver that keep the prefix's
    one server as a file and log what they end."""

    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)
        bin_folder = os.path.join(self.work, "bin")
        self.ended = os.path.join(self.work, "ended")
        write(os.path.join(bin_folder, "wineboot"), '#!/bin/sh\nmkdir -p "$WINEPREFIX"\n')
        write(os.path.join(bin_folder, "wineserver"), f"""#!/bin/sh
case "$1" in
  -p) [ -e "$WINEPREFIX/server" ] || : >"$WINEPREFIX/server" ;;
  -k) rm -f "$WINEPREFIX/server"; echo "$WINEPREFIX" >>{shlex.quote(self.ended)} ;;
esac
""")
        self.env = {**os.environ, "PATH": bin_folder + os.pathsep + os.environ["PATH"]}
        self.env.pop("WINEPREFIX", None)

    def side_by_side(self, checkouts, roles):
        """Runs a and b, b once a is in its session; gives their exit codes and logs."""
        layer = os.path.dirname(os.path.dirname(os.path.abspath(suites.__file__)))
        processes = {}
        for name, other, checkout, role in zip("ab", "ba", checkouts, roles):
            with open(os.path.join(self.work, name + ".log"), "w") as log:
                processes[name] = subprocess.Popen(
                    [sys.executable, "-c", WINE_USER, layer, name, other, checkout, self.work,
                     role],
                    env=self.env, stdout=log, stderr=subprocess.STDOUT)
            deadline = time.monotonic() + 120
            while name == "a" and not os.path.exists(os.path.join(self.work, "a-in")):
                self.assertIsNone(processes["a"].poll(), self.log("a"))
                self.assertLess(time.monotonic(), deadline, "run a never entered its session")
                time.sleep(0.05)
        codes = {name: process.wait(timeout=300) for name, process in processes.items()}
        return codes, {name: self.log(name) for name in processes}

    def log(self, name):
        with open(os.path.join(self.work, name + ".log")) as log:
            return log.read()

    def ended_prefixes(self):
        with open(self.ended) as ended:
            return ended.read().split()

    def test_two_checkouts_each_end_their_own_wine_and_no_other(self):
        checkouts = [os.path.join(self.work, name) for name in ("one", "two")]
        codes, logs = self.side_by_side(checkouts, ["waits-for-the-other-to-end", "plain"])
        self.assertEqual(codes, {"a": 0, "b": 0}, logs)
        prefixes = [os.path.join(checkout, "build", "wine") for checkout in checkouts]
        self.assertEqual(sorted(self.ended_prefixes()), sorted(prefixes))

    def test_two_runs_of_one_checkout_take_turns(self):
        checkout = os.path.join(self.work, "one")
        codes, logs = self.side_by_side([checkout, checkout], ["alone-in-the-prefix", "plain"])
        self.assertEqual(codes, {"a": 0, "b": 0}, logs)
        self.assertIn("waiting for the Wine prefix", logs["b"])
        self.assertEqual(self.ended_prefixes(), [os.path.join(checkout, "build", "wine")] * 2)

    def test_a_prefix_that_the_user_names_is_the_one_used(self):
        with mock.patch.dict(os.environ, {"WINEPREFIX": "/home/someone/.wine"}):
            self.assertEqual(suites.wine_prefix(), "/home/someone/.wine")


if __name__ == "__main__":
    unittest.main()
