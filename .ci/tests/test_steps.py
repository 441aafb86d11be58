"""Installs: the probes as apt must be given them, a refusal in apt's own words, and installs
that meet each other or another program's apt, which wait. Stand-in dpkg-query and apt-get
programs on PATH take the real ones' place, but for one test of dpkg's real lock."""
import contextlib
import fcntl
import io
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from vorpelci import steps  # noqa: E402

SHARED_APT_LOCK = steps.APT_LOCK


def fake_programs(programs):
    """A patch of PATH that puts a folder of PROGRAMS first (shell scripts unless they name
    their interpreter)."""
    folder = tempfile.mkdtemp()
    for name, body in programs.items():
        path = os.path.join(folder, name)
        with open(path, "w") as script:
            script.write(body if body.startswith("#!") else "#!/bin/sh\n" + body)
        os.chmod(path, stat.S_IRWXU)
    return mock.patch.dict(os.environ, {"PATH": folder + os.pathsep + os.environ["PATH"]})


# Installed: python3-yaml alone; every other package is unknown to it.
DPKG_QUERY = """case "$3" in
  python3-yaml) printf 'install ok installed' ;;
  half-gone) printf 'deinstall ok config-files' ;;
  *) echo "dpkg-query: no packages found matching $3" >&2; exit 1 ;;
esac
"""


class FailureOf(unittest.TestCase):
    def test_only_a_failed_step_gives_its_line(self):
        def fails():
            raise steps.Failed("the fault, named")
        self.assertEqual(steps.failure_of(fails), "the fault, named")
        self.assertEqual(steps.failure_of(lambda: None), "")
        for other in (steps.NotRun("not here"), LookupError("a fault of the check itself")):
            with self.subTest(type(other).__name__), self.assertRaises(type(other)):
                steps.failure_of(lambda: (_ for _ in ()).throw(other))


class Missing(unittest.TestCase):
    def test_probes_give_the_debian_packages_to_install(self):
        cases = [  # needs, what is missing (the packages that apt gets)
            (["deb:python3-yaml"], []),
            (["deb:libclang-rt-14-dev"], ["libclang-rt-14-dev"]),
            (["deb:libfoo1=libfoo-dev"], ["libfoo-dev"]),
            (["deb:half-gone"], ["half-gone"]),
            (["sh", "no-such-command-here=some-package", "no-such-tool"],
             ["some-package", "no-such-tool"]),
            (["/", "/no/such/file=file-package"], ["file-package"]),
            (["deb:absent", "also-absent=absent"], ["absent"]),
        ]
        with fake_programs({"dpkg-query": DPKG_QUERY}):
            for needs, absent in cases:
                with self.subTest(needs):
                    self.assertEqual(steps.missing(needs), absent)

    def test_no_probe_reaches_apt_as_it_is_written(self):
        with fake_programs({"dpkg-query": DPKG_QUERY}):
            absent = steps.missing(["deb:python3-yaml", "deb:libclang-rt-14-dev", "/no/such=pkg",
                                    "nothing=tool"])
        self.assertFalse([name for name in absent if ":" in name or "=" in name or "/" in name],
                         absent)


# apt-get that refreshes its lists, and knows no package called nosuch.
APT_GET = """echo "apt-get $*" >>"$APT_CALLS"
case "$*" in
  *update*) exit 0 ;;
  *nosuch*) echo "Reading package lists..."
    echo "E: Unable to locate package nosuch" >&2; exit 100 ;;
  *) echo "Setting up $4 ..."; exit 0 ;;
esac
"""


def private_apt(test):
    """A folder of TEST's own for steps.install's lock and its empty package lists."""
    folder = tempfile.mkdtemp()
    test.addCleanup(shutil.rmtree, folder)
    os.mkdir(os.path.join(folder, "lists"))
    for name, value in (("APT_LOCK", os.path.join(folder, "apt.lock")),
                        ("APT_LISTS", os.path.join(folder, "lists"))):
        patch = mock.patch.object(steps, name, value)
        patch.start()
        test.addCleanup(patch.stop)
    return folder


class Install(unittest.TestCase):
    def install(self, packages):
        calls = os.path.join(private_apt(self), "calls")
        open(calls, "w").close()
        shown = io.StringIO()
        with fake_programs({"apt-get": APT_GET}), \
                mock.patch.dict(os.environ, {"APT_CALLS": calls}), \
                contextlib.redirect_stdout(shown):
            try:
                steps.install(packages)
                failure = None
            except steps.Failed as error:
                failure = error
        with open(calls) as called:
            return failure, shown.getvalue(), called.read()

    def test_a_package_that_apt_cannot_install_fails_with_apts_output(self):
        failure, shown, calls = self.install(["nosuch"])
        self.assertIsNotNone(failure,
                             "steps.install gave no Failed for a package apt could not install")
        self.assertIn("nosuch", str(failure))
        self.assertIn("exit code 100", str(failure))
        self.assertIn("E: Unable to locate package nosuch", shown)
        self.assertIn("install -y -qq --no-upgrade nosuch", calls)

    def test_an_installed_package_is_logged_and_nothing_fails(self):
        failure, shown, calls = self.install(["some-tool"])
        self.assertIsNone(failure)
        self.assertIn("installed some-tool", shown)
        waiting = "apt-get -o DPkg::Lock::Timeout=[0-9]+"
        self.assertRegex(calls, f"^{waiting} update -qq\n"
                                f"{waiting} install -y -qq --no-upgrade some-tool\n$")

    def test_nothing_missing_runs_no_apt(self):
        failure, _, calls = self.install([])
        self.assertIsNone(failure)
        self.assertEqual(calls, "")


# apt-get that holds its lock for a while and refuses at once to run beside another (as apt
# does without a time-out), in words that no wait of apt's would take for a lock.
STRICT_APT_GET = f"""#!{sys.executable}
import fcntl, os, sys, time
with open(os.environ["APT_CALLS"], "a") as calls:
    calls.write(" ".join(sys.argv[1:]) + "\\n")
lock = open(os.environ["APT_STAND_IN_LOCK"], "a")
try:
    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
except BlockingIOError:
    print("E: the stand-in apt-get runs already", file=sys.stderr)
    sys.exit(100)
time.sleep(1.5)
"""

# apt-get whose update, as apt's does, refuses at once in apt's words when another program
# holds the package lists' lock.
LISTS_APT_GET = f"""#!{sys.executable}
import fcntl, os, sys
with open(os.environ["APT_CALLS"], "a") as calls:
    calls.write(" ".join(sys.argv[1:]) + "\\n")
if "update" in sys.argv:
    lock = open(os.environ["APT_STAND_IN_LOCK"], "a")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        print("E: Could not get lock /var/lib/apt/lists/lock. It is held by process 1 (apt-get)",
              file=sys.stderr)
        print("E: Unable to lock directory /var/lib/apt/lists/", file=sys.stderr)
        sys.exit(100)
"""

# An install in a process of its own: .ci, steps.install's lock and lists, the package.
CHILD_INSTALL = """
import sys
sys.path.insert(0, sys.argv[1])
from vorpelci import steps
steps.APT_LOCK, steps.APT_LISTS = sys.argv[2], sys.argv[3]
steps.install([sys.argv[4]])
"""


def later(test, seconds, function):
    """FUNCTION called after SECONDS, or at the end of TEST if that is sooner."""
    timer = threading.Timer(seconds, function)
    timer.daemon = True
    timer.start()
    test.addCleanup(timer.cancel)


class InstallsSideBySide(unittest.TestCase):
    def stand_in(self, apt_get):
        folder = private_apt(self)
        calls = os.path.join(folder, "calls")
        environment = {"APT_CALLS": calls,
                       "APT_STAND_IN_LOCK": os.path.join(folder, "stand-in.lock")}
        for patch in (fake_programs({"apt-get": apt_get}), mock.patch.dict(os.environ, environment),
                      contextlib.redirect_stdout(io.StringIO())):
            patch.__enter__()
            self.addCleanup(patch.__exit__, None, None, None)
        return calls, environment["APT_STAND_IN_LOCK"]

    def test_two_installs_at_once_both_succeed(self):
        for kinds in (("thread", "thread"), ("thread", "process")):
            with self.subTest(" and ".join(kinds)):
                calls, _ = self.stand_in(STRICT_APT_GET)
                started, failures, children = threading.Barrier(kinds.count("thread")), [], []

                def in_a_thread(package):
                    started.wait()
                    try:
                        steps.install([package])
                    except steps.Failed as failure:
                        failures.append(str(failure))
                threads = []
                for number, kind in enumerate(kinds):
                    package = f"package-{number}"
                    if kind == "process":
                        ci = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
                        children.append(subprocess.Popen(
                            [sys.executable, "-c", CHILD_INSTALL, ci, steps.APT_LOCK,
                             steps.APT_LISTS, package],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
                    else:
                        threads.append(threading.Thread(target=in_a_thread, args=(package,)))
                        threads[-1].start()
                for thread in threads:
                    thread.join()
                for child in children:
                    output = child.communicate(timeout=120)[0]
                    if child.returncode != 0:
                        failures.append(output)
                self.assertEqual(failures, [])
                with open(calls) as called:
                    self.assertEqual(len(called.read().splitlines()), 4,
                                     "two updates and two installs")

    def test_an_install_waits_for_the_lists_that_another_program_holds(self):
        # seconds the other program holds the lists, seconds an install waits, whether it succeeds
        cases = [
            (3, 300, True),
            (None, 2, False),
        ]
        for held, waits, succeeds in cases:
            with self.subTest(held=held, waits=waits):
                calls, lock = self.stand_in(LISTS_APT_GET)
                other = open(lock, "a")
                self.addCleanup(other.close)
                fcntl.flock(other, fcntl.LOCK_EX)
                released = []

                def release():
                    released.append(time.monotonic())
                    fcntl.flock(other, fcntl.LOCK_UN)
                if held:
                    later(self, held, release)
                with mock.patch.object(steps, "APT_WAIT", waits):
                    try:
                        steps.install(["some-tool"])
                        failure = None
                    except steps.Failed as error:
                        failure = str(error)
                ended = time.monotonic()
                if succeeds:
                    self.assertIsNone(failure)
                    self.assertLess(released[0], ended)
                else:
                    self.assertEqual(failure, "apt-get could not install some-tool (exit code 100)")
                with open(calls) as called:
                    self.assertEqual(called.read().count(" update "), 2,
                                     "the first update failed and was tried again")


FRONTEND = "/var/lib/dpkg/lock-frontend"


class DpkgLock(unittest.TestCase):
    """The real apt-get installs an installed package while the test holds dpkg's frontend lock
    as apt does (fcntl) for 20 s, and the machine's install lock, so that other installs wait."""

    def test_an_install_waits_for_a_program_that_holds_dpkgs_lock(self):
        if not hasattr(os, "geteuid") or os.geteuid() != 0 or not shutil.which("apt-get") or \
                not os.path.exists(FRONTEND):
            self.skipTest("needs root and Debian's apt")
        private_apt(self)
        shared = os.open(SHARED_APT_LOCK, os.O_RDONLY | os.O_CREAT, 0o666)
        self.addCleanup(os.close, shared)
        fcntl.flock(shared, fcntl.LOCK_EX)
        frontend = os.open(FRONTEND, os.O_RDWR)
        released = []

        def release():
            if not released:
                released.append(time.monotonic())
                os.close(frontend)
        self.addCleanup(release)
        fcntl.lockf(frontend, fcntl.LOCK_EX)
        later(self, 20, release)
        shown = io.StringIO()
        with mock.patch.object(steps, "lists_fresh", lambda: True), \
                contextlib.redirect_stdout(shown):
            try:
                steps.install(["dpkg"])
            except steps.Failed as failure:
                self.fail(f"{failure}; apt said:\n{shown.getvalue()}")
        self.assertTrue(released and released[0] < time.monotonic(), shown.getvalue())
        self.assertIn("installed dpkg", shown.getvalue())


if __name__ == "__main__":
    unittest.main()
