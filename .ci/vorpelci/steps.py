"""How the layer runs things: time-stamped lines, commands, what a step
needs installed, and the one step runner with its one table.

One error convention: a step that cannot go on raises Failed with a line
that names what failed (a command that fails raises it too); only the step
runner catches it, so that every step runs and the table says which failed."""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from .table import ROOT


class Failed(Exception):
    """A step failed; the text says what, naming the target and the fact."""


def log(text):
    print(f"[{time.strftime('%H:%M:%S', time.gmtime())}] {text}", flush=True)


def run(command, cwd=ROOT, env=None, capture=False, check=True, input=None, quiet=False):
    """Runs a command (a list), from the root of the sources by default.
    With capture, gives its standard output (standard error is shown); with
    quiet, its output is kept and shown only when it fails. Raises Failed on
    a non-zero exit code when check is set; else gives the CompletedProcess."""
    full_env = None if env is None else {**os.environ, **{k: v for k, v in env.items() if v is not None}}
    if env is not None:
        for key in [k for k, v in env.items() if v is None]:
            full_env.pop(key, None)
    sys.stdout.flush()
    done = subprocess.run([str(part) for part in command], cwd=cwd, env=full_env, input=input, text=True,
                          stdout=subprocess.PIPE if capture or quiet else None,
                          stderr=subprocess.STDOUT if quiet else None)
    if check and done.returncode != 0:
        if quiet:
            print(done.stdout[-6000:], end="", flush=True)
        raise Failed(f"{' '.join(str(part) for part in command)}: exit code {done.returncode}")
    return done.stdout if capture and check else done


def without_progress(command, cwd=ROOT, env=None):
    """A build command whose progress lines ([n/m] ...) are left out, and
    whose warnings and errors are shown."""
    full_env = None if env is None else {**os.environ, **env}
    sys.stdout.flush()
    process = subprocess.Popen([str(part) for part in command], cwd=cwd, env=full_env, text=True,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    for line in process.stdout:
        if not (line.startswith("[") and "/" in line.split("]")[0]):
            print(line, end="", flush=True)
    if process.wait() != 0:
        raise Failed(f"{' '.join(str(part) for part in command)}: exit code {process.returncode}")


# What a step needs: PROBE or PROBE=PACKAGE. PROBE is a command, an absolute
# path, or deb:NAME for a Debian package as installed; PACKAGE is the Debian
# package that brings it (by default the probe's own name).
def missing(needs):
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
    done = subprocess.run(["dpkg-query", "-W", "-f=${Status}", name], capture_output=True, text=True)
    return done.returncode == 0 and done.stdout.endswith(" installed")


def need(*needs):
    install(missing(needs))


def install(packages):
    """Installs Debian packages with apt, printing one line with the time;
    the package lists are fetched when none is younger than an hour. On
    failure apt's output is shown and Failed raised."""
    if not packages:
        return
    started = time.monotonic()
    lists = "/var/lib/apt/lists"
    fresh = any(name.endswith("_Packages") or "_Packages." in name
                for name in (os.listdir(lists) if os.path.isdir(lists) else [])
                if time.time() - os.path.getmtime(os.path.join(lists, name)) < 3600)
    env = {**os.environ, "DEBIAN_FRONTEND": "noninteractive"}
    with tempfile.TemporaryFile("w+") as output:
        status = 0
        if not fresh:
            status = subprocess.run(["apt-get", "update", "-qq"], stdout=output, stderr=output, env=env).returncode
        if status == 0:
            status = subprocess.run(["apt-get", "install", "-y", "-qq", *packages], stdout=output, stderr=output,
                                    env=env).returncode
        seconds = int(time.monotonic() - started)
        if status != 0:
            output.seek(0)
            log(f"installing {' '.join(packages)} FAILED after {seconds} s (exit code {status}):")
            print("".join(output.readlines()[-40:]), end="", flush=True)
            raise Failed(f"apt-get could not install {' '.join(packages)} (exit code {status})")
    log(f"installed {' '.join(packages)} in {seconds} s")


class Heartbeat:
    """While a step runs, a line every so many seconds, so that a quiet step
    is not taken for a hung one."""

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


def run_steps(label, known, asked=(), heartbeat=None):
    """Runs the asked steps (by default all) of KNOWN, a list of (name,
    function), each even when an earlier one failed, with a time-stamped
    line before and after, then one table of durations and results. Gives
    0, 1 when a step failed, 2 for an unknown step."""
    table = dict(known)
    asked = list(asked) or [name for name, _ in known]
    unknown = [name for name in asked if name not in table]
    if unknown:
        log(f"{label}: unknown step {' '.join(unknown)} (steps: {' '.join(table)})")
        return 2
    rows, failed, started = [], False, time.monotonic()
    for name in asked:
        log(f"== {label}: {name}")
        begun = time.monotonic()
        result = "passed"
        try:
            with Heartbeat(name, heartbeat):
                table[name]()
        except Failed as failure:
            result = f"FAILED: {failure}"
        except (OSError, ValueError, KeyError, subprocess.SubprocessError) as error:
            result = f"FAILED: {type(error).__name__}: {error}"
        seconds = int(time.monotonic() - begun)
        failed = failed or result != "passed"
        log(f"== {label}: {name} {result} in {seconds} s")
        rows.append((name, seconds, result))
    print(f"\n{label:<16} {'duration':>8}   result")
    for name, seconds, result in rows:
        print(f"{name:<16} {seconds:>6} s   {result}")
    print(f"{'total':<16} {int(time.monotonic() - started):>6} s   {'FAILED' if failed else 'passed'}", flush=True)
    return 1 if failed else 0


def each(items, check, what):
    """Runs check(item) for every item even when one fails; raises one
    Failed naming every item that failed."""
    failed = []
    for item in items:
        try:
            check(item)
        except Failed as failure:
            log(f"FAIL  {what} {item}: {failure}")
            failed.append(str(item))
    if failed:
        raise Failed(f"{what} failed: {', '.join(failed)}")
