"""How the layer runs things: time-stamped lines, commands, installs and the one step runner.
A step that cannot go on raises Failed, and only the runner catches it: every step runs, and
its table says which failed."""
import contextlib
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

from .table import ROOT


class Failed(Exception):
    """A step failed; the text names the target and the fact."""


class NotRun(Exception):
    """A step that does not run here by design; the text says why. Its row says "not run"."""


def ended(returncode):
    """How a process ended: its exit code, or the signal of a negative return code."""
    if returncode >= 0:
        return f"exit code {returncode}"
    try:
        return f"killed by {signal.Signals(-returncode).name}"
    except ValueError:
        return f"killed by signal {-returncode}"


def log(text):
    print(f"[{time.strftime('%H:%M:%S', time.gmtime())}] {text}", flush=True)


def run(command, cwd=ROOT, env=None, capture=False, check=True, input=None, quiet=False):
    """Runs COMMAND; with capture, gives its standard output; with quiet, shows it on failure only.
    An ENV value of None unsets it. Raises Failed on a non-zero exit code when check is set;
    else gives the CompletedProcess."""
    full_env = None
    if env is not None:
        full_env = {**os.environ, **{k: v for k, v in env.items() if v is not None}}
        for key in [k for k, v in env.items() if v is None]:
            full_env.pop(key, None)
    sys.stdout.flush()
    done = subprocess.run([str(part) for part in command], cwd=cwd, env=full_env, input=input,
                          text=True, stdout=subprocess.PIPE if capture or quiet else None,
                          stderr=subprocess.STDOUT if quiet else None)
    if check and done.returncode != 0:
        if quiet:
            print(done.stdout[-6000:], end="", flush=True)
        raise Failed(f"{' '.join(str(part) for part in command)}: {ended(done.returncode)}")
    return done.stdout if capture and check else done


def without_progress(command, cwd=ROOT, env=None):
    """Runs a build command, showing its warnings and errors but not its [n/m] progress lines."""
    full_env = None if env is None else {**os.environ, **env}
    sys.stdout.flush()
    process = subprocess.Popen([str(part) for part in command], cwd=cwd, env=full_env,
                               text=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    for line in process.stdout:
        if not (line.startswith("[") and "/" in line.split("]")[0]):
            print(line, end="", flush=True)
    if process.wait() != 0:
        raise Failed(f"{' '.join(str(part) for part in command)}: {ended(process.returncode)}")


def missing(needs):
    """The Debian packages that NEEDS lack, each need PROBE or PROBE=PACKAGE.
    PROBE is a command, an absolute path or deb:NAME; PACKAGE defaults to the probe's name."""
    absent = []
    for need in needs:
        probe, _, package = need.partition("=")
        if probe.startswith("deb:"):
            package = package or probe[len("deb:"):]
            present = debian_package_installed(probe[len("deb:"):])
        elif probe.startswith("/"):
            present = os.path.exists(probe)
        else:
            present = shutil.which(probe) is not None
        if not present:
            absent.append(package or probe)
    return list(dict.fromkeys(absent))


def debian_package_installed(name):
    if not shutil.which("dpkg-query"):
        return False
    done = subprocess.run(["dpkg-query", "-W", "-f=${Status}", name],
                          capture_output=True, text=True)
    return done.returncode == 0 and done.stdout.endswith(" installed")


def need(*needs, recommends=True):
    install(missing(needs), recommends=recommends)


# Held across apt-get update and install: a stage's threads, the background container
# rehearsal and other runs on the machine share dpkg, which refuses a second user at once.
APT_LOCK = "/tmp/vorpel-apt.lock"
APT_LISTS = "/var/lib/apt/lists"
# How long an install waits for another program's apt (a fresh machine runs its own at boot).
# apt waits for dpkg's lock itself (DPkg::Lock::Timeout) but not for these two, which update
# and the downloads take, so a run that met one held is tried again.
APT_WAIT = 300
UNWAITED_LOCKS = ("/var/lib/apt/lists/lock", "/var/cache/apt/archives/lock")


def install(packages, sudo=False, recommends=True):
    """Installs Debian packages with apt under APT_LOCK, updating lists older than an hour.
    On failure, shows apt's output and raises Failed."""
    if not packages:
        return
    started = time.monotonic()
    with apt_locked(f"installing {' '.join(packages)}"):
        output, deadline = [], time.monotonic() + APT_WAIT
        status = 0 if lists_fresh() else apt_get(["update", "-qq"], output, deadline, sudo)
        if status == 0:
            options = [] if recommends else ["--no-install-recommends"]
            status = apt_get(["install", "-y", "-qq", "--no-upgrade", *packages, *options],
                             output, deadline, sudo)
    seconds = int(time.monotonic() - started)
    if status != 0:
        log(f"installing {' '.join(packages)} FAILED after {seconds} s ({ended(status)}):")
        print("".join(output)[-6000:], end="", flush=True)
        raise Failed(f"apt-get could not install {' '.join(packages)} ({ended(status)})")
    log(f"installed {' '.join(packages)} in {seconds} s")


@contextlib.contextmanager
def apt_locked(what):
    """APT_LOCK held for WHAT, a change to the installed packages; says so when it waits."""
    import fcntl  # here alone: hosted runners without it never install
    lock = os.open(APT_LOCK, os.O_RDONLY | os.O_CREAT, 0o666)
    try:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            log(f"{what}: waiting for another install ({APT_LOCK})")
            fcntl.flock(lock, fcntl.LOCK_EX)
        yield
    finally:
        os.close(lock)


def lists_fresh():
    return any(name.endswith("_Packages") or "_Packages." in name
               for name in (os.listdir(APT_LISTS) if os.path.isdir(APT_LISTS) else [])
               if time.time() - os.path.getmtime(os.path.join(APT_LISTS, name)) < 3600)


def apt_get(arguments, output, deadline, sudo):
    """Runs apt-get ARGUMENTS, adding its output to OUTPUT; gives its return code.
    Tries again until DEADLINE while it fails on a lock that apt does not wait for."""
    as_root = ["sudo", "env", "DEBIAN_FRONTEND=noninteractive"] if sudo else []
    while True:
        wait = max(1, round(deadline - time.monotonic()))
        done = subprocess.run(
            [*as_root, "apt-get", "-o", f"DPkg::Lock::Timeout={wait}", *arguments],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})
        output.append(done.stdout)
        left = deadline - time.monotonic()
        locked = any(lock in done.stdout for lock in UNWAITED_LOCKS)
        if done.returncode == 0 or not locked or left <= 0:
            return done.returncode
        time.sleep(min(5, left))


class Heartbeat:
    """A line every SECONDS while a step runs, so that a quiet step is not taken for a hung one."""

    def __init__(self, label, seconds):
        self.label, self.seconds = label, seconds
        self.started = time.monotonic()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.beat, daemon=True)

    def beat(self):
        while not self.stop.wait(self.seconds):
            log(f"  {self.label}: running for {int(time.monotonic() - self.started)} s")

    def __enter__(self):
        if self.seconds:
            self.thread.start()
        return self

    def __exit__(self, *_):
        self.stop.set()


PASSED, FAILED, NOT_RUN = "passed", "FAILED", "not run"


def verdict(step):
    """Runs STEP; gives (PASSED, ""), (NOT_RUN, why) or (FAILED, what failed).
    Any other exception fails it too, named by its type, so that a fault of a check fails."""
    try:
        step()
    except NotRun as reason:
        return NOT_RUN, str(reason)
    except Failed as failure:
        return FAILED, str(failure)
    except Exception as error:
        return FAILED, f"{type(error).__name__}: {error}"
    return PASSED, ""


def run_steps(label, known, asked=(), heartbeat=None):
    """Runs the ASKED steps (all by default) of KNOWN, (name, function) pairs, then prints a table.
    Gives 0 when none failed, 1 when any failed, 2 for an unknown step."""
    table = dict(known)
    asked = list(asked) or [name for name, _ in known]
    unknown = [name for name in asked if name not in table]
    if unknown:
        log(f"{label}: unknown step {' '.join(unknown)} (steps: {' '.join(table)})")
        return 2
    rows, started = [], time.monotonic()
    for name in asked:
        log(f"== {label}: {name}")
        begun = time.monotonic()
        with Heartbeat(name, heartbeat):
            outcome, why = verdict(table[name])
        seconds = int(time.monotonic() - begun)
        # One line each, so that the end line and the table row can be read back.
        result = f"{outcome}: {one_line(why)}" if why else outcome
        log(f"== {label}: {name} {result} in {seconds} s")
        rows.append((name, seconds, outcome, result))
    failed = [name for name, _, outcome, _ in rows if outcome == FAILED]
    not_run = [name for name, _, outcome, _ in rows if outcome == NOT_RUN]
    total = FAILED if failed else PASSED + (f", {NOT_RUN}: {' '.join(not_run)}" if not_run else "")
    print(f"\n{label:<16} {'duration':>8}   result")
    for name, seconds, _, result in rows:
        print(f"{name:<16} {seconds:>6} s   {result}")
    print(f"{'total':<16} {int(time.monotonic() - started):>6} s   {total}", flush=True)
    return 1 if failed else 0


def one_line(text):
    return "; ".join(part.strip() for part in str(text).splitlines() if part.strip())


def failure_of(step):
    """Runs STEP; gives the line of the Failed that it raised, or ""."""
    try:
        step()
    except Failed as failure:
        return str(failure)
    return ""


def each(names, check, what):
    """Runs CHECK on every name; raises one Failed naming each that failed.
    A part's NotRun fails nothing; when no part ran, raises NotRun."""
    failed, not_run, ran = [], [], 0
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"{what}: parts are named by a string, not {name!r}")
        outcome, why = verdict(lambda: check(name))
        if outcome == FAILED:
            log(f"FAIL  {what} {name}: {why}")
            failed.append(name)
        elif outcome == NOT_RUN:
            log(f"NOT RUN  {what} {name}: {why}")
            not_run.append(name)
        else:
            ran += 1
    if failed:
        raise Failed(f"{what} failed: {', '.join(failed)}")
    if not_run and not ran:
        raise NotRun(f"{what} {', '.join(not_run)}: none ran")
