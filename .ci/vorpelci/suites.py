"""A target's whole suite on this machine, as its row's suite.run says (native, qemu, wine or
none), and the suite of a test build packed for another machine. A program under test is held
against the machine that is to run it before anything starts it."""
import os
import platform
import shlex
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
from contextlib import contextmanager

from . import program as programs
from . import steps, table, test_programs
from .table import ROOT

QEMU_RUN = os.path.join(ROOT, "cmake", "qemu-run.sh")
CTEST = ["--output-on-failure", "--no-tests=error", "--timeout", "300", "--parallel", "2"]


def build_dir(preset):
    return os.path.join(ROOT, "build", preset)


# --- what runs where ---------------------------------------------------------

def foreign(facts, system, machine):
    """Why a program of FACTS cannot run as a program of SYSTEM on MACHINE; None when it can."""
    if facts.system != system or facts.arch != machine:
        return (f"a {facts.system} {facts.arch} program, "
                f"and this suite runs {system} {machine} programs")
    return None


def refuse_foreign(target, path, system=None, machine=None):
    """The facts of program PATH; raises Failed, naming TARGET and both machines, unless it is
    a program of SYSTEM on MACHINE (by default this machine's own)."""
    here_system, here_machine = programs.this_machine()
    system, machine = system or here_system, machine or here_machine
    try:
        facts = programs.facts(path)
    except programs.NotAProgram as error:
        raise steps.Failed(f"{target}: the program under test {path} "
                           f"is not a program: {error}") from None
    reason = foreign(facts, system, machine)
    if reason:
        raise steps.Failed(f"{target}: the program under test {path} is {reason}: not run")
    return facts


# --- the suite of a target ---------------------------------------------------

def test_target(row, program=None):
    """Runs the row's whole suite here, against PROGRAM when given; raises Failed when it fails."""
    target, suite = row["target"], row["suite"]
    program = os.path.abspath(program) if program else None
    steps.log(f"== {target}: the whole suite ({suite['run']})"
              + (f" against {program}" if program else ""))
    if suite["run"] == "none":
        steps.log(f"no machine here runs a program of {target}: its suite is not run")
        return
    {"native": native_suite, "qemu": qemu_suite, "wine": wine_suite}[suite["run"]](row, program)


def configure(preset, build, *options):
    steps.run(["cmake", "--preset", preset, "-B", build, *options], quiet=True)


def native_suite(row, program):
    target, preset = row["target"], row["suite"]["preset"]
    if program:
        refuse_foreign(target, program)
    steps.need("cmake", "ninja=ninja-build", "g++", "/usr/include/gtest/gtest.h=libgtest-dev",
               *row.get("needs", ()))
    build = build_dir(preset)
    if not os.path.isfile(os.path.join(build, "CTestTestfile.cmake")):
        configure(preset, build)
    steps.without_progress(["cmake", "--build", build])
    if program:
        starts_the_program_named(target, build)
    steps.run(["ctest", "--test-dir", build, *CTEST], env={"VORPEL_TEST_BINARY": program})


def starts_the_program_named(target, build):
    """Raises Failed unless a missing VORPEL_TEST_BINARY fails the black-box tests, named."""
    missing = "/nonexistent/vorpel"
    test = os.path.join(build, *test_programs.TESTS.split("/"), "simple_modes_blackbox_test")
    done = steps.run([test], env={"VORPEL_TEST_BINARY": missing},
                     capture=True, check=False, quiet=True)
    if done.returncode == 0:
        raise steps.Failed(f"{target}: the black-box tests passed "
                           f"with VORPEL_TEST_BINARY={missing}")
    if f"failed in the child for {missing}" not in done.stdout:
        print(done.stdout[-6000:], end="", flush=True)
        raise steps.Failed(f"{target}: the black-box tests do not start VORPEL_TEST_BINARY")
    steps.log(f"{target}: the black-box tests start VORPEL_TEST_BINARY "
              "(a missing one fails them, named)")


def emulator(row):
    """The command put before each program of a qemu row's build."""
    suite = row["suite"]
    return [QEMU_RUN, programs.MACHINES[suite["machine"]]["qemu"], suite["sysroot"]]


def qemu_suite(row, program):
    target, suite = row["target"], row["suite"]
    machine = programs.MACHINES[suite["machine"]]["qemu"]
    if program:
        refuse_foreign(target, program, "linux", suite["machine"])
    steps.need("cmake", "ninja=ninja-build", f"qemu-{machine}-static=qemu-user-static",
               "unshare=util-linux", "/usr/src/googletest/CMakeLists.txt=googletest",
               *row.get("needs", ()))
    # The black-box tests start the target's programs from the target's programs: that needs
    # binfmt_misc, the machine's or a private one.
    entry = f"/proc/sys/fs/binfmt_misc/qemu-{machine}"
    if first_line(entry) == "enabled":
        steps.log(f"{target}: the {machine} programs that the tests start: "
                  "the machine's binfmt_misc entry")
    elif subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                         "mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
        steps.log(f"{target}: the {machine} programs that the tests start: "
                  "a private binfmt_misc per test")
    else:
        raise steps.Failed(f"{target}: no binfmt_misc entry for {machine} "
                           "and no private one possible (Linux < 6.7?); "
                           f"register qemu-{machine} (systemd-binfmt, or update-binfmts)")
    build = build_dir(suite["preset"])
    started = time.monotonic()
    configure(suite["preset"], build, f"-DVORPEL_QEMU_MACHINE={machine}",
              f"-DVORPEL_CROSS_SYSROOT={suite['sysroot']}")
    steps.without_progress(["cmake", "--build", build])
    steps.log(f"{target}: built in {int(time.monotonic() - started)} s; "
              f"the tests under qemu-{machine}-static")
    # The test preset's settings; a preset would ignore --test-dir.
    steps.run(["ctest", "--test-dir", build, *CTEST], env={"VORPEL_TEST_BINARY": program})


def first_line(path):
    try:
        with open(path) as text:
            return text.readline().strip()
    except OSError:
        return None


def wine_suite(row, program):
    target, preset = row["target"], row["suite"]["preset"]
    steps.need("cmake", "ninja=ninja-build", "wine", "/usr/lib/wine/wine64=wine64",
               "script=bsdutils", "setarch=util-linux",
               "/usr/src/googletest/CMakeLists.txt=googletest", "llvm-readobj=llvm",
               *row.get("needs", ()))
    # Wine runs Windows programs of this machine's architecture.
    machine = programs.this_machine()[1]
    facts = refuse_foreign(target, program, "windows", machine) if program else None
    build = build_dir(preset)
    configure(preset, build)
    if program:
        # vorpel.exe is the one given: only the tests and the helpers.
        names = [os.path.splitext(os.path.basename(name))[0]
                 for name in test_programs.windows(build)[1:]]
        steps.without_progress(["cmake", "--build", build, "--target", *names])
    else:
        steps.without_progress(["cmake", "--build", build])
        program = os.path.join(build, *test_programs.WINDOWS_PROGRAM.split("/"))
        facts = refuse_foreign(target, program, "windows", machine)
    steps.log(f"{target}: vorpel.exe under test: {program}")
    steps.log(f"{target}: the DLLs that it imports: {', '.join(facts.needed) or 'none'}")
    extra = facts.foreign_libraries()
    if extra:
        raise steps.Failed(f"{target}: {program} needs more than Windows gives: {', '.join(extra)}")
    with wine_session() as env:
        windows_tests(build, program, env, console=True)


# --- Wine --------------------------------------------------------------------

def wine_prefix():
    """WINEPREFIX, else this checkout's own prefix, which no other checkout's runs meet."""
    # In build/, whose tree walkers do not follow the prefix's Z: drive (a link to /).
    return os.environ.get("WINEPREFIX") or os.path.join(ROOT, "build", "wine")


def wine_environment(prefix):
    """The environment of every Wine command, in PREFIX, made once by wineboot."""
    # No debug output, no Mono or Gecko prompts; UTF-8, in which Unix arguments reach Wine.
    env = {"WINEPREFIX": prefix, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=",
           "LC_ALL": "C.UTF-8",
           "VORPEL_WINE": os.environ.get("VORPEL_WINE") or "/usr/lib/wine/wine64"}
    steps.log(f"Wine prefix {env['WINEPREFIX']}")
    # The server first, persistent: started by wineboot it would end when its last client does,
    # and a Wine process starting just then loses it ("recvmsg: Connection reset by peer").
    # Its output goes nowhere: the server keeps it open.
    subprocess.run(["wineserver", "-p"], env={**os.environ, **env}, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    done = subprocess.run([*fixed_addresses(), "wineboot", "--init"], env={**os.environ, **env},
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    if done.returncode != 0:
        raise steps.Failed(f"wineboot --init in {env['WINEPREFIX']}: exit code {done.returncode}")
    return env


def fixed_addresses():
    """The command prefix that runs a program, and its children, without address randomisation."""
    # Debian's Wine has no preloader: a Wine process whose randomly placed heap covers the fixed
    # page at 0x7ffe0000 dies at its start, about one in five thousand. Without randomisation the
    # heap starts right after the loader, far below that page. The black-box table does the same.
    return ["setarch", platform.machine(), "-R"]


@contextmanager
def prefix_of_our_own(prefix):
    """Holds PREFIX for this run alone; a second run waits, as ending a session ends the one
    Wine server of the prefix."""
    import fcntl  # POSIX: Wine runs nowhere else
    os.makedirs(prefix, exist_ok=True)
    with open(os.path.join(prefix, "vorpel-session.lock"), "w") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            steps.log(f"waiting for the Wine prefix {prefix}, which another run uses")
            fcntl.flock(lock, fcntl.LOCK_EX)
        yield


@contextmanager
def wine_session():
    """Gives the Wine environment, with one Wine server for all that runs inside, ended after."""
    prefix = wine_prefix()
    with prefix_of_our_own(prefix):
        env = wine_environment(prefix)
        quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL,
                 "stderr": subprocess.DEVNULL}
        try:
            yield env
        finally:
            subprocess.run(["wineserver", "-k"], env={**os.environ, **env}, **quiet)


def windows_tests(folder, program, env, console=False):
    """Runs FOLDER's Windows unit tests (and with CONSOLE, the console test), then the black-box
    table against PROGRAM, under Wine when ENV is Wine's; raises Failed unless all passed."""
    wine = [*fixed_addresses(), env["VORPEL_WINE"]] if env else []
    results = Results()
    for name in test_programs.windows_tests(folder):
        results.run(os.path.basename(name),
                    [*wine, os.path.join(folder, *name.split("/")), "--gtest_brief=1"], env)
    if console and env:
        results.add("platform_windows_test.exe (console input)",
                    console_test(folder, wine, env))
    python = sys.executable or shutil.which("python3") or "python"
    helpers = os.path.join(folder, *test_programs.WINDOWS.split("/"))
    results.run("black-box table",
                [*([*fixed_addresses()] if env else []), python, test_programs.BLACKBOX_TABLE,
                 "--vorpel", program, "--helpers", helpers],
                env)
    results.check(f"the Windows tests of {folder} against {program}")


def console_test(folder, wine, env):
    """Whether the console test passes, with a pseudo-terminal as its console."""
    test = os.path.join(folder, *test_programs.WINDOWS.split("/"), "platform_windows_test.exe")
    with tempfile.TemporaryDirectory() as work:
        log = os.path.join(work, "console_test.log")
        line = f"{shlex.join([*wine, test, '--gtest_filter=*Console*'])} >{shlex.quote(log)} 2>&1"
        done = steps.run(["script", "-qec", line, "/dev/null"], env=env, check=False, quiet=True)
        with open(log, errors="replace") as output:
            text = output.read()
    passed = done.returncode == 0 and any(row.startswith("[  PASSED  ] 1 test")
                                          for row in text.splitlines())
    if not passed:
        print(text, end="", flush=True)
    return passed


# --- test builds packed for another machine ---------------------------------

class Results:
    """Each test program's result, printed one line each."""

    def __init__(self):
        self.passed, self.failed = [], []

    def add(self, label, passed):
        (self.passed if passed else self.failed).append(label)
        print(f"{'ok  ' if passed else 'FAIL'}  {label}", flush=True)

    def run(self, label, command, env=None, cwd=ROOT):
        sys.stdout.flush()
        try:
            status = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL,
                                    env={**os.environ, **env} if env else None).returncode
        except OSError as error:
            print(f"{label}: {error}", flush=True)
            status = None
        self.add(label, status == 0)

    def check(self, what):
        """Raises Failed, naming WHAT, unless every test program passed and one at least ran."""
        print(f"{len(self.passed)} passed, {len(self.failed)} failed", flush=True)
        if self.failed:
            raise steps.Failed(f"{what}: failed: {', '.join(self.failed)}")
        if not self.passed:
            raise steps.Failed(f"{what}: no test program ran")


def pack_tests(build, out):
    """Copies BUILD's test programs into OUT in the build's layout, and gives OUT.

    OUT is a folder, or a tar when it ends in .tar (which keeps the modes that an artifact upload
    loses). Raises Failed, naming each, when a listed file is missing."""
    build = os.path.abspath(build)
    names = test_programs.files(build)
    missing = [name for name in names
               if not os.path.isfile(os.path.join(build, *name.split("/")))]
    if missing:
        raise steps.Failed(f"{build} lacks test programs: {', '.join(missing)}")
    if os.path.isdir(out):
        shutil.rmtree(out)
    elif os.path.exists(out):
        os.remove(out)
    if out.endswith(".tar"):
        os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
        with tarfile.open(out, "w") as archive:
            for name in names:
                archive.add(os.path.join(build, *name.split("/")), arcname=name)
    else:
        for name in names:
            into = os.path.join(out, *name.split("/"))
            os.makedirs(os.path.dirname(into), exist_ok=True)
            shutil.copy2(os.path.join(build, *name.split("/")), into)
    steps.log(f"packed {len(names)} files of {build} into {out}")
    return out


def run_tests(tests, program, emulate=None):
    """Runs packed TESTS against PROGRAM; with EMULATE, under that target's qemu emulator."""
    if emulate is None:
        return run_packed(tests, program)
    row = table.target(emulate)
    if row["suite"]["run"] != "qemu":
        raise steps.Failed(f"{emulate}'s suite does not run under qemu-user here")
    return run_packed(tests, program, emulator(row), row["target"])


def run_packed(tests, program, emulator=None, target=None):
    """Runs the test programs of TESTS (a pack_tests folder or tar, or a build) against PROGRAM.

    Each runs directly, with no CTest: a POSIX build's after EMULATOR (a command) when given, a
    Windows build's under Wine off Windows. Raises Failed unless every test program passed."""
    label = target or os.path.basename(os.path.normpath(tests))
    program = os.path.abspath(program)
    if not os.path.isfile(program):
        raise steps.Failed(f"{label}: no program {program}")
    if os.path.isfile(tests):
        with tempfile.TemporaryDirectory() as work:
            with tarfile.open(tests) as archive:
                archive.extractall(
                    work, **({"filter": "data"} if hasattr(tarfile, "data_filter") else {}))
            return run_packed(work, program, emulator, label)
    tests = os.path.abspath(tests)
    steps.log(f"{label}: the tests of {tests} against {program}")
    system, machine = programs.this_machine()
    if test_programs.is_windows_build(tests):
        native = system == "windows"
        if not native or header_readable(label):
            refuse_foreign(label, program, "windows", machine)
        if native:
            return windows_tests(tests, program, None)
        with wine_session() as env:
            return windows_tests(tests, program, env)
    if emulator is None and header_readable(label):
        refuse_foreign(label, program)
    results = Results()
    for name in test_programs.posix_tests():
        path = os.path.join(tests, *name.split("/"))
        if not os.path.isfile(path):
            results.add(f"{os.path.basename(name)} (missing)", False)
            continue
        results.run(os.path.basename(name), [*(emulator or []), path, "--gtest_brief=1"],
                    {"VORPEL_TEST_BINARY": program})
    results.check(f"{label}: the tests of {tests}")


def header_readable(label):
    """Whether llvm-readobj is here to read a program's header (a hosted runner may lack it)."""
    if shutil.which(os.environ.get("VORPEL_READOBJ", "llvm-readobj")):
        return True
    steps.log(f"{label}: no llvm-readobj here: "
              "the program's machine is not checked before it runs")
    return False
