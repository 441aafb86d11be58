#!/usr/bin/env python3
"""Black-box table for the Windows build of vorpel, run natively on Windows
or under Wine on Linux.

Every case starts vorpel.exe (mostly through vorpel_win_launch.exe, which
gives it an exact command line, environment and standard handles) and
compares the exit code, standard output, standard error, the calls that the
stand-in orchestrator vorpel_win_recorder.exe recorded and the marker file.
Where a text is the system's own (an error message), the case compares the
frame and the kind, not the words.

    blackbox.py --vorpel build/windows-tests/adapters/mock/vorpel.exe \
                --helpers build/windows-tests/adapters/mock/tests/windows [-k SUBSTRING]

--vorpel may be left out when VORPEL_TEST_BINARY names the vorpel.exe to
test, as for the other black-box tests.

On Windows (Python for Windows, from Git Bash or any shell) the programs
run as they are, with Windows paths, and the console cases use a new real
console. Elsewhere every Windows program runs under Wine, with paths on
Wine's Z: drive and a pseudo-terminal as the console; WINEPREFIX and
WINEDEBUG come from the environment (.ci/vorpelci/suites.py sets them) and
VORPEL_WINE names the Wine loader (default: wine64, else wine). Two things
only Windows does right are checked strictly there and left as notes under
Wine: cmd.exe expanding no % a second time inside a command script, and a
console showing a character outside the BMP.
"""
import argparse
import ctypes
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import traceback

# The one place that tells the two apart: True on a real Windows, False
# under Wine on Linux.
NATIVE = os.name == "nt"

STANDARD_EXIT = {"ok": 0, "call_failed": 1, "usage": 2, "fatal": 101}
ENDED_BY_LAUNCHER = 200  # vorpel_win_launch --stdout-lines ended the child
CASE_TIMEOUT = 60
LAUNCHER_LIMIT = 45  # vorpel_win_launch ends a child that runs longer


def windows_path(path):
    """The absolute path as a Windows program takes it: as it is natively;
    under Wine on its Z: drive, which is the Unix root."""
    if NATIVE:
        return os.path.abspath(path)
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def temporary_root():
    root = tempfile.mkdtemp(prefix="vorpel-win-")
    # Windows may name the temporary directory in 8.3 short form (hosted
    # runners do); in the long form a path that a program reports back
    # compares equal to ours whichever form the system hands it.
    return os.path.realpath(root) if NATIVE else root


def c_runtime_command_line(elements):
    """The C runtime's quoting, Python's own implementation of it."""
    return subprocess.list2cmdline(elements)


class Failure(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failure(message)


def expect_equal(actual, expected, what):
    if actual != expected:
        raise Failure(f"{what}:\n  expected {expected!r}\n  actual   {actual!r}")


class Result:
    def __init__(self, code, out, err, records, command=(), seconds=0.0, launcher=""):
        self.code, self.out, self.err, self.records = code, out, err, records
        self.command, self.seconds, self.launcher = command, seconds, launcher

    def __repr__(self):
        return f"exit {self.code}, stdout {self.out!r}, stderr {self.err!r}, {len(self.records)} call(s)"


def describe_run(run):
    """What a failed case shows of its last run: the command line, how it
    ended and after how long, both streams, the launcher's own lines and
    the calls recorded."""
    lines = [f"command: {shlex.join(run['command'])}",
             f"ended:   {run['ended']} after {run['seconds']:.2f} s"]
    process = run.get("process")
    if process is not None:
        # A direct start's end: its exit code and what it wrote to stderr.
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        run["code"], run["stderr"] = process.returncode, process.stderr.read() if process.stderr and not process.stderr.closed else None
        lines.append(f"exit:    {run['code']}")
    for label in ["stdout", "stderr"]:
        if run.get(label) is not None:
            lines.append(f"{label}:  {run[label]!r}")
    if run.get("launcher") is not None:
        lines.append("launcher: " + ("\n          ".join(run["launcher"].splitlines()) or "(nothing)"))
    for record in run.get("records", []):
        lines.append(f"call:    {record['argv']!r}")
    return "\n      ".join(lines)


class PipeReader:
    """Reads a child's pipe in a thread of its own, so that a case can wait
    for output with a time limit: select() waits on sockets only on
    Windows, and a thread works the same on both."""

    def __init__(self, pipe):
        self._pipe = pipe
        self._changed = threading.Condition()
        self._lines = []  # whole lines not yet taken, each with the time it arrived
        self._partial = b""
        self._ended = False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                chunk = self._pipe.read(65536)  # what the pipe holds, up to that much
            except (OSError, ValueError):  # closed under us: the end as well
                chunk = b""
            arrived = time.monotonic()
            with self._changed:
                *whole, self._partial = (self._partial + chunk).split(b"\n")
                self._lines += [(line + b"\n", arrived) for line in whole]
                self._ended = not chunk
                self._changed.notify_all()
            if not chunk:
                return

    def timed_line(self, seconds):
        """The next whole line and when it arrived; None when none came
        within `seconds`."""
        with self._changed:
            self._changed.wait_for(lambda: self._lines or self._ended, seconds)
            return self._lines.pop(0) if self._lines else None

    @property
    def ended(self):
        with self._changed:
            return self._ended and not self._lines

    def line(self, seconds):
        arrival = self.timed_line(seconds)
        return arrival and arrival[0]

    def anything_within(self, seconds):
        """True when any byte, or the end, came within `seconds`: what
        select() calls readable."""
        with self._changed:
            return bool(self._changed.wait_for(lambda: self._lines or self._partial or self._ended, seconds))

    def until_end(self, seconds):
        """Everything not yet taken, once the pipe has ended."""
        with self._changed:
            expect(self._changed.wait_for(lambda: self._ended, seconds), f"the pipe ended within {seconds} s")
            return b"".join(line for line, _ in self._lines) + self._partial


class Table:
    def __init__(self, vorpel, helpers, prefix):
        # What runs a Windows program: nothing natively, the Wine loader elsewhere.
        self.prefix = list(prefix)
        self.root = temporary_root()
        # The program under test is copied, so that a program planted in
        # its own directory can be tested without touching the build.
        self.own_dir = self.mkdir("bin")
        self.vorpel = os.path.join(self.own_dir, "vorpel.exe")
        shutil.copy(vorpel, self.vorpel)
        # Absolute, because some cases run with the table's own directory
        # as the current one.
        self.launch = os.path.abspath(os.path.join(helpers, "vorpel_win_launch.exe"))
        self.recorder = os.path.join(self.mkdir("orvel"), "orvel.exe")
        shutil.copy(os.path.join(helpers, "vorpel_win_recorder.exe"), self.recorder)
        self.log = os.path.join(self.root, "calls.log")
        self.cwd = self.mkdir("cwd")
        self.empty_dir = self.mkdir("empty")
        self.report = os.path.join(self.root, "launch-report.txt")
        self.notes = []
        # Every start of the current case, for the failure report.
        self.runs = []

    def mkdir(self, name):
        path = os.path.join(self.root, name)
        os.makedirs(path, exist_ok=True)
        return path

    def records(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def launcher_command(self, args=None, cmdline=None, env=None, options=(), app=None):
        app = app or self.vorpel
        if cmdline is None:
            cmdline = c_runtime_command_line([windows_path(app)] + list(args or []))
        environment = {
            "VORPEL_RECORDER_LOG": windows_path(self.log),
            "PATH": windows_path(self.empty_dir),
        }
        environment.update(env or {})
        command = self.prefix + [self.launch, "--report", windows_path(self.report), "--cwd", windows_path(self.cwd)]
        for name, value in environment.items():
            command += ["--unset", name] if value is None else ["--set", f"{name}={value}"]
        command += list(options)
        command += [windows_path(app), cmdline]
        return command

    def host_environment(self):
        env = dict(os.environ)
        env.pop("ORVEL_BIN", None)
        env.setdefault("LC_ALL", "C.UTF-8")
        return env

    def run(self, args=None, cmdline=None, env=None, options=(), stdin=b"", app=None):
        """One run through the launcher; the recorder's log starts empty."""
        for old in [self.log, self.report]:
            if os.path.exists(old):
                os.remove(old)
        command = self.launcher_command(args, cmdline, env, options, app)
        run = {"command": command, "ended": "did not end", "seconds": 0.0, "launcher": ""}
        self.runs.append(run)
        started = time.monotonic()
        try:
            done = subprocess.run(command, input=stdin, capture_output=True, timeout=CASE_TIMEOUT,
                                  env=self.host_environment())
        except subprocess.TimeoutExpired as timeout:
            run.update(ended=f"no end within {CASE_TIMEOUT} s", stdout=timeout.stdout, stderr=timeout.stderr)
            raise
        finally:
            run["seconds"] = time.monotonic() - started
            if os.path.exists(self.report):
                with open(self.report, encoding="utf-8", errors="replace") as f:
                    run["launcher"] = f.read()
        records = self.records()
        run.update(ended=f"exit {done.returncode}", stdout=done.stdout, stderr=done.stderr, records=records)
        return Result(done.returncode, done.stdout, done.stderr, records, command, run["seconds"], run["launcher"])

    def start_direct(self, args, stdin=subprocess.DEVNULL):
        """vorpel.exe started by the table itself, with pipes of its own
        (Unix pipes under Wine), for kill and pipe cases."""
        command = self.prefix + [self.vorpel] + args
        run = {"command": command, "ended": "started directly, read by the case", "seconds": 0.0}
        self.runs.append(run)
        run["process"] = subprocess.Popen(command, stdin=stdin, stdout=subprocess.PIPE, bufsize=0,
                                          stderr=subprocess.PIPE, env=self.host_environment())
        return run["process"]

    def note(self, text):
        self.notes.append(text)


def argv_of(record):
    return record["argv"][1:]


def bind_list(adapter, id_, session, type_=None):
    extra = ["--type", type_] if type_ is not None else []
    return ["api", "--adapter", adapter, "bind", id_, "--set-session-id", session] + extra


def idle_list(adapter, id_, session):
    return ["api", "--adapter", adapter, "state", "idle", id_, "--session-id", session]


FIXED = 'Err(Error {{ kind: {}, message: "{}" }})'
OS_FRAME = re.compile(r'^Err\(Os \{ code: (-?\d+), kind: (\w+), message: "(.*)" \}\)$')
FATAL_FRAME = re.compile(rb"^vorpel: fatal error in thread 'main' at [^\n]+:\d+:\n(.*)\n$", re.S)
PRINT_FAILURE = re.compile(rb"^failed printing to stdout: (.+) \(os error (\d+)\)$")

CASES = []


def case(name):
    def register(function):
        CASES.append((name, function))
        return function
    return register


# --- Entry and simple modes -----------------------------------------------

@case("no arguments: session mode, usage line, exit 2")
def _(t):
    r = t.run([])
    expect_equal((r.code, r.out, r.err), (2, b"", b"vorpel: --id required\n"), "result")


@case("zandle: default id, given id with spaces and accents, empty id")
def _(t):
    for args, line in [(["--mode", "zandle"], "MOCK_ZANDLE_UP:mock-zandle\n"),
                       (["--mode", "zandle", "--id", "a b \u00e9\u65e5\U0001F600"],
                        "MOCK_ZANDLE_UP:a b \u00e9\u65e5\U0001F600\n"),
                       (["--mode", "zandle", "--id", ""], "MOCK_ZANDLE_UP:\n"),
                       (["--mode", "zandle", "--id"], "MOCK_ZANDLE_UP:mock-zandle\n"),
                       (["--mode", "echo", "--mode", "zandle"], "mock echo brief (0 history bytes)\n")]:
        r = t.run(args)
        expect_equal((r.code, r.out, r.err), (0, line.encode(), b""), f"zandle {args}")


@case("mode names are exact: Dummy, ECHO, ' echo' run the session mode")
def _(t):
    for value in ["Dummy", "ECHO", " echo", ""]:
        r = t.run(["--mode", value])
        expect_equal((r.code, r.err), (2, b"vorpel: --id required\n"), f"--mode {value!r}")


@case("command line split by the C runtime rules")
def _(t):
    exe = '"' + windows_path(t.vorpel) + '"'
    for tail, id_ in [(r'--id "a""b"', 'a"b'),
                      (r'--id a\\\"b', 'a\\"b'),
                      (r'--id "x y\\"', "x y\\"),
                      (r'--id a\\b', "a\\\\b"),
                      ('\t--id\t "tab\tin" ', "tab\tin"),
                      ('--id "line\nfeed"', "line\nfeed")]:
        r = t.run(cmdline=f"{exe} --mode zandle {tail}")
        expect_equal((r.code, r.out), (0, f"MOCK_ZANDLE_UP:{id_}\n".encode()), f"command line {tail!r}")


@case("an unpaired surrogate in an argument or the program name: fatal, exit 101")
def _(t):
    exe = windows_path(t.vorpel)
    for cmdline in [f'"{exe}" --mode zandle --id a<U+D800>b',
                    f'"{exe}" --mode zandle --id <U+DC00>',
                    f'"{exe}<U+D800>" --mode zandle']:
        r = t.run(cmdline=cmdline)
        expect_equal((r.code, r.out), (101, b""), f"command line {cmdline!r}")
        expect(FATAL_FRAME.match(r.err), f"fatal report frame: {r.err!r}")
    r = t.run(cmdline=f'"{exe}" --mode zandle --id \U0001F600')
    expect_equal(r.out, "MOCK_ZANDLE_UP:\U0001F600\n".encode(), "a paired surrogate is fine")


@case("lines: long ids arrive whole, an id with a newline, LF only")
def _(t):
    long_id = "i" * 3000
    r = t.run(["--mode", "zandle", "--id", long_id])
    expect_equal(r.out, f"MOCK_ZANDLE_UP:{long_id}\n".encode(), "3000-byte id")
    r = t.run(["--mode", "zandle", "--id", "a\nb"])
    expect_equal(r.out, b"MOCK_ZANDLE_UP:a\nb\n", "id with a newline")


@case("echo: pipe contents counted in bytes, invalid UTF-8 counts 0")
def _(t):
    for data, count in [(b"hello\n", 6), (b"", 0), ("\u00e9".encode(), 2), (b"ok\xff", 0),
                        (b"ok\xe6\x97", 0), (b"\r\n\r\n", 4), (b"\xef\xbb\xbfbom", 6),
                        (b"x" * 1000000, 1000000)]:
        r = t.run(["--mode", "echo", "--id", "ignored"], stdin=data)
        expect_equal((r.code, r.out, r.err),
                     (0, f"mock echo brief ({count} history bytes)\n".encode(), b""), f"echo {data[:20]!r}")


@case("echo: no standard input, or an invalid handle, is empty input")
def _(t):
    for mode in ["none", "invalid"]:
        r = t.run(["--mode", "echo"], options=["--stdin", mode])
        expect_equal((r.code, r.out), (0, b"mock echo brief (0 history bytes)\n"), f"--stdin {mode}")


@case("echo: input in chunks with pauses is counted after the writer closes")
def _(t):
    p = t.start_direct(["--mode", "echo"], stdin=subprocess.PIPE)
    reader = PipeReader(p.stdout)
    try:
        for chunk in [b"abc", b"defg\n", "\u00e9".encode()]:
            p.stdin.write(chunk)
            p.stdin.flush()
            time.sleep(0.3)
            expect(not reader.anything_within(0), "echo printed before its input ended")
        p.stdin.close()
        out = reader.until_end(CASE_TIMEOUT)
        expect_equal((p.wait(CASE_TIMEOUT), out), (0, b"mock echo brief (10 history bytes)\n"), "chunked echo")
    finally:
        p.kill()


# --- Console streams --------------------------------------------------------

@case("standard output or error not attached: lost silently, same exit code")
def _(t):
    for stream in ["--stdout", "--stderr"]:
        for mode in ["none", "invalid"]:
            r = t.run(["--mode", "zandle"], options=[stream, mode])
            expect_equal((r.code, r.err if stream == "--stdout" else r.out),
                         (0, b"" if stream == "--stdout" else b"MOCK_ZANDLE_UP:mock-zandle\n"),
                         f"zandle {stream} {mode}")
            r = t.run([], options=[stream, mode])
            expect_equal(r.code, 2, f"usage exit with {stream} {mode}")
    r = t.run(["--id", "a1", "--orvel", windows_path(t.recorder)], options=["--stdout", "none"])
    expect_equal((r.code, len(r.records)), (0, 2), "session without stdout still calls twice")
    expect_equal([c["stdout"] for c in r.records], ["none", "none"], "the child inherits the missing stdout")


@case("a Windows pipe whose reader closes: failed print, exit 101")
def _(t):
    r = t.run(["--mode", "hold-unbound", "--id", "h", "--heartbeat-ms", "50"], options=["--stdout-close", "1"])
    expect_equal((r.code, r.out), (101, b"DUMMY_HARNESS_READY:h\n"), "result")
    report = FATAL_FRAME.match(r.err)
    expect(report, f"fatal report frame: {r.err!r}")
    failure = PRINT_FAILURE.match(report.group(1))
    expect(failure, f"print failure message: {report.group(1)!r}")
    expect(int(failure.group(2)) in (232, 109), f"a broken-pipe code: {failure.group(2)}")
    t.note(f"closed Windows pipe: os error {failure.group(2).decode()} ({failure.group(1).decode()})")


@case("a pipe of the table's own whose reader closes: failed print, exit 101" if NATIVE else
      "a Unix pipe whose reader closes (Wine's own mapping): failed print, exit 101")
def _(t):
    p = t.start_direct(["--mode", "hold-unbound", "--id", "h", "--heartbeat-ms", "50"])
    try:
        expect_equal(p.stdout.readline(), b"DUMMY_HARNESS_READY:h\n", "ready line")
        p.stdout.close()
        code = p.wait(CASE_TIMEOUT)
        err = p.stderr.read()
    finally:
        p.kill()
    expect_equal(code, 101, "exit code")
    report = FATAL_FRAME.match(err)
    expect(report and PRINT_FAILURE.match(report.group(1)), f"fatal report: {err!r}")
    t.note(f"closed {'pipe of the table' if NATIVE else 'Unix pipe under Wine'}: {report.group(1).decode()}")


ESCAPE_SEQUENCE = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")


def in_pseudo_terminal(t, command):
    """Runs a shell command with a pseudo-terminal as its console, in the
    table's current directory; a run that does not end is a failure."""
    run = {"command": ["script", "-qec", command, "/dev/null"], "ended": "did not end", "seconds": 0.0}
    t.runs.append(run)
    started = time.monotonic()
    try:
        done = subprocess.run(run["command"], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=CASE_TIMEOUT, env=t.host_environment(), cwd=t.cwd)
    except subprocess.TimeoutExpired as timeout:
        raise Failure(f"no end within {CASE_TIMEOUT} s: {command}\n  console {timeout.stdout!r}")
    finally:
        run["seconds"] = time.monotonic() - started
    run.update(ended=f"exit {done.returncode}", stdout=done.stdout, stderr=done.stderr)
    return done.returncode, ESCAPE_SEQUENCE.sub(b"", done.stdout)


# Run natively by a Python of its own in a new console, which it shares with
# the command that it runs: the command's standard handles are that console
# (its standard output a file when one is named), and afterwards the rows
# that the console shows are read back from its screen buffer.
CONSOLE_HOST = r'''
import ctypes
import json
import subprocess
import sys
import traceback
from ctypes import wintypes

STD_OUTPUT_HANDLE = 0xFFFFFFF5  # (DWORD)-11


class ScreenBufferInfo(ctypes.Structure):
    _fields_ = [("size", wintypes.COORD), ("cursor", wintypes.COORD), ("attributes", wintypes.WORD),
                ("window", wintypes.SMALL_RECT), ("largest", wintypes.COORD)]


def screen_rows():
    """The rows down to the cursor's. The console host of Windows 10 and
    later gives a character of two cells once, with all its UTF-16 units,
    so one outside the BMP comes back as it was written."""
    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    kernel32.GetStdHandle.argtypes = [wintypes.DWORD]
    kernel32.GetStdHandle.restype = wintypes.HANDLE
    kernel32.GetConsoleScreenBufferInfo.argtypes = [wintypes.HANDLE, ctypes.POINTER(ScreenBufferInfo)]
    kernel32.ReadConsoleOutputCharacterW.argtypes = [wintypes.HANDLE, wintypes.LPWSTR, wintypes.DWORD,
                                                     wintypes.COORD, ctypes.POINTER(wintypes.DWORD)]
    screen = kernel32.GetStdHandle(STD_OUTPUT_HANDLE)
    info = ScreenBufferInfo()
    if not kernel32.GetConsoleScreenBufferInfo(screen, ctypes.byref(info)):
        raise ctypes.WinError(ctypes.get_last_error())
    rows = []
    for y in range(info.cursor.Y + 1):
        cells = ctypes.create_unicode_buffer(info.size.X)
        read = wintypes.DWORD()
        if not kernel32.ReadConsoleOutputCharacterW(screen, cells, info.size.X, wintypes.COORD(0, y),
                                                    ctypes.byref(read)):
            raise ctypes.WinError(ctypes.get_last_error())
        rows.append(cells[:read.value].rstrip(" "))
    return rows


def main():
    command, stdout_path, result_path = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3]
    try:
        if stdout_path:
            with open(stdout_path, "wb") as stdout:
                code = subprocess.call(command, stdout=stdout)
        else:
            code = subprocess.call(command)
        result = {"code": code, "rows": screen_rows()}
    except Exception:
        result = {"error": traceback.format_exc()}
    with open(result_path, "w", encoding="utf-8") as f:
        json.dump(result, f)


main()
'''


def in_new_console(t, command, stdout_path=None):
    """Natively: the command in a new real console; a run that does not end
    is a failure. The screen comes back as UTF-8, like a pseudo-terminal's."""
    host = os.path.join(t.root, "console_host.py")
    result_path = os.path.join(t.root, "console-result.json")
    with open(host, "w", encoding="utf-8") as f:
        f.write(CONSOLE_HOST)
    if os.path.exists(result_path):
        os.remove(result_path)
    run = {"command": [sys.executable, host, json.dumps(command), stdout_path or "", result_path],
           "ended": "did not end", "seconds": 0.0}
    t.runs.append(run)
    started = time.monotonic()
    try:
        # No standard handles given: the host's are the new console's.
        subprocess.run(run["command"], creationflags=subprocess.CREATE_NEW_CONSOLE, timeout=CASE_TIMEOUT,
                       env=t.host_environment(), cwd=t.cwd)
    except subprocess.TimeoutExpired:
        raise Failure(f"no end within {CASE_TIMEOUT} s: {command}")
    finally:
        run["seconds"] = time.monotonic() - started
    expect(os.path.exists(result_path), "the console host wrote no result")
    with open(result_path, encoding="utf-8") as f:
        result = json.load(f)
    expect("error" not in result, f"the console host failed:\n{result.get('error')}")
    screen = "\n".join(result["rows"]).encode("utf-8", "surrogatepass")
    run.update(ended=f"exit {result['code']}", stdout=screen)
    return result["code"], screen


def in_console(t, command, stdout_path=None):
    """Runs a command with a console as its standard handles (its standard
    output a file when one is named), in the table's current directory:
    natively a new real console, under Wine a pseudo-terminal. Gives the
    exit code and what the console showed."""
    if NATIVE:
        return in_new_console(t, command, stdout_path)
    shell_command = shlex.join(command)
    if stdout_path:
        shell_command += f" > {shlex.quote(stdout_path)}"
    return in_pseudo_terminal(t, shell_command)


@case("console output: the characters are written to the console as UTF-16")
def _(t):
    id_ = "\u00e9\u65e5 x \U0001F600"
    code, screen = in_console(t, t.prefix + [t.vorpel, "--mode", "zandle", "--id", id_])
    expect_equal(code, 0, "exit code")
    shown = f"MOCK_ZANDLE_UP:{id_}".encode()
    # Only Wine may show the character outside the BMP as two U+FFFD.
    wine_shown = shown.replace("\U0001F600".encode(), "\ufffd\ufffd".encode())
    expect(shown in screen or (not NATIVE and wine_shown in screen), f"console shows {screen!r}")
    if shown not in screen:
        t.note("Wine's terminal console shows a character outside the BMP as two U+FFFD")


@case("console input: typed lines counted as UTF-8; Ctrl+Z after text dropped, alone the end")
def _(t):
    out = os.path.join(t.cwd, "echo-out.txt")
    for keys, count in [("hi\x1a\u00e9\r\x1a", 6), ("\x1a", 0), ("a\x1ab\x1a\x1a", 2),
                        ("\U0001F600\r\x1a", 6)]:
        typed = "".join(f"<U+{ord(c):04X}>" if c == "\x1a" else c for c in keys)
        command = t.prefix + [t.launch, "--type", typed, windows_path(t.vorpel), "vorpel.exe --mode echo"]
        if os.path.exists(out):
            os.remove(out)
        code, screen = in_console(t, command, out)
        with open(out, "rb") as f:
            expect_equal((code, f.read()), (0, f"mock echo brief ({count} history bytes)\n".encode()),
                         f"typed {keys!r} (console {screen!r})")


# --- Orchestrator calls ------------------------------------------------------

@case("session: bind then state idle, arguments unchanged, ready line")
def _(t):
    orvel = windows_path(t.recorder)
    r = t.run(["--id", "a1", "--session-id", "s1", "--orvel", orvel])
    expect_equal((r.code, r.out, r.err), (0, b"VORPEL_READY:a1\n", b""), "result")
    expect_equal([argv_of(c) for c in r.records], [bind_list("mock", "a1", "s1"), idle_list("mock", "a1", "s1")],
                 "calls")
    expect_equal(r.records[0]["image"].lower(), orvel.lower(), "the program given is the one run")
    expect_equal([(c["stdin"], c["stdout"], c["stderr"]) for c in r.records], [("pipe", "pipe", "pipe")] * 2,
                 "the child inherits the standard handles")


@case("session: spaces, quotes, backslashes and empty strings reach the child unchanged")
def _(t):
    id_, session, adapter, type_ = 'a "b" c\\', "s 1\\\\", "", ""
    r = t.run(["--id", id_, "--session-id", session, "--mock-adapter", adapter, "--type", type_,
               "--orvel", windows_path(t.recorder)])
    expect_equal(r.code, 0, "exit code")
    expect_equal([argv_of(c) for c in r.records],
                 [bind_list(adapter, id_, session, type_), idle_list(adapter, id_, session)], "calls")
    r = t.run(["--id", "--session-id", "s1", "--orvel", windows_path(t.recorder), "--type"])
    expect_equal([argv_of(c) for c in r.records],
                 [bind_list("mock", "--session-id", "s1"), idle_list("mock", "--session-id", "s1")],
                 "values that look like options, --type last")


@case("session: failed calls and the full 32-bit exit code")
def _(t):
    orvel = windows_path(t.recorder)
    for codes, line, calls in [
            ("3", "vorpel: api bind failed: Ok(ExitStatus(ExitStatus(3)))\n", 1),
            ("0,3221225477", "vorpel: api state idle failed: Ok(ExitStatus(ExitStatus(3221225477)))\n", 2),
            ("4294967295", "vorpel: api bind failed: Ok(ExitStatus(ExitStatus(4294967295)))\n", 1)]:
        r = t.run(["--id", "a1", "--orvel", orvel], env={"VORPEL_RECORDER_EXIT": codes})
        expect_equal((r.code, r.out, r.err, len(r.records)), (1, b"", line.encode(), calls), f"exit codes {codes}")


@case("session: the child's output comes before the ready line")
def _(t):
    r = t.run(["--id", "a1", "--orvel", windows_path(t.recorder)],
              env={"VORPEL_RECORDER_STDOUT": "child-out\n", "VORPEL_RECORDER_STDERR": "child-err\n"})
    expect_equal((r.code, r.out, r.err), (0, b"child-out\nchild-out\nVORPEL_READY:a1\n", b"child-err\nchild-err\n"),
                 "result")


@case("program choice: --orvel, ORVEL_BIN, empty values, unpaired surrogate")
def _(t):
    orvel = windows_path(t.recorder)
    path_dir = os.path.dirname(t.recorder)
    no_file_name = FIXED.format("InvalidInput", "program path has no file name")
    for label, args, env, expected in [
            ("ORVEL_BIN", [], {"ORVEL_BIN": orvel}, None),
            ("--orvel wins", ["--orvel", orvel], {"ORVEL_BIN": "C:\\no\\such.exe"}, None),
            ("empty --orvel", ["--orvel", ""], {"ORVEL_BIN": orvel}, no_file_name),
            ("empty ORVEL_BIN", [], {"ORVEL_BIN": ""}, no_file_name),
            ("--orvel ends with a backslash", ["--orvel", windows_path(path_dir) + "\\"], {}, no_file_name),
            ("ORVEL_BIN not text: orvel on PATH", [], {"ORVEL_BIN": "C:\\x<U+D800>",
                                                        "PATH": windows_path(path_dir)}, None),
            ("--orvel last: ORVEL_BIN", ["--orvel"], {"ORVEL_BIN": orvel}, None)]:
        r = t.run(["--id", "a1"] + args, env=env)
        if expected is None:
            expect_equal((r.code, len(r.records)), (0, 2), label)
        else:
            expect_equal((r.code, r.err, r.records), (1, f"vorpel: api bind failed: {expected}\n".encode(), []),
                         label)


@case("missing programs: not found on PATH, missing path (system text: frame and kind)")
def _(t):
    r = t.run(["--id", "a1"])
    expect_equal((r.code, r.err),
                 (1, f"vorpel: api bind failed: {FIXED.format('NotFound', 'program not found')}\n".encode()),
                 "bare name found nowhere")
    for path, codes in [(os.path.join(t.empty_dir, "orvel.exe"), ("2",)),
                        (os.path.join(t.empty_dir, "no-dir", "orvel.exe"), ("3", "2"))]:
        r = t.run(["--id", "a1", "--orvel", windows_path(path)])
        expect_equal(r.code, 1, "exit code")
        line = r.err.decode()
        expect(line.startswith("vorpel: api bind failed: ") and line.endswith("\n"), f"line: {line!r}")
        frame = OS_FRAME.match(line[len("vorpel: api bind failed: "):-1])
        expect(frame and frame.group(1) in codes and frame.group(2) == "NotFound", f"frame: {line!r}")
        expect(frame.group(3) and "\\r" not in frame.group(3)[-4:], f"message trimmed: {line!r}")


@case("bare name: PATH with PATHEXT, never the current or the program's own directory")
def _(t):
    search_dir = t.mkdir("search")
    genuine = os.path.join(search_dir, "orvel.exe")
    shutil.copy(t.recorder, genuine)
    for planted in [os.path.join(t.cwd, "orvel.exe"), os.path.join(t.own_dir, "orvel.exe")]:
        shutil.copy(t.recorder, planted)
    try:
        path = ";".join(["", ".", "relative", windows_path(t.empty_dir), f'"{windows_path(search_dir)}"'])
        r = t.run(["--id", "a1"], env={"PATH": path})
        expect_equal((r.code, len(r.records)), (0, 2), "found on PATH")
        expect_equal(r.records[0]["image"].lower(), windows_path(genuine).lower(), "the program on PATH ran")
        r = t.run(["--id", "a1", "--orvel", "orvel.exe"], env={"PATH": windows_path(search_dir)})
        expect_equal((r.code, len(r.records)), (0, 2), "a name with its extension")
        r = t.run(["--id", "a1"], env={"PATH": windows_path(t.empty_dir)})
        expect_equal((r.code, r.records), (1, []), "planted copies are not run")
        r = t.run(["--id", "a1"], env={"PATH": None})
        expect_equal((r.code, r.records), (1, []), "no PATH at all")
    finally:
        for planted in [os.path.join(t.cwd, "orvel.exe"), os.path.join(t.own_dir, "orvel.exe")]:
            os.remove(planted)


def write_script(directory, name, recorder):
    """A command script that hands its arguments to the recorder."""
    path = os.path.join(directory, name)
    with open(path, "w", newline="\r\n") as f:
        f.write(f'@"{windows_path(recorder)}" %*\n@exit /b %errorlevel%\n')
    return path


@case("command scripts: found by PATHEXT, any letter case, exit code passed on")
def _(t):
    script_dir = t.mkdir("scripts")
    write_script(script_dir, "orvel.cmd", t.recorder)
    r = t.run(["--id", "a1"], env={"PATH": windows_path(script_dir), "PATHEXT": ".EXE;.CMD"})
    expect_equal((r.code, [argv_of(c) for c in r.records]),
                 (0, [bind_list("mock", "a1", "vorpel-1"), idle_list("mock", "a1", "vorpel-1")]), "via PATH")
    upper = write_script(script_dir, "UPPER.BAT", t.recorder)
    r = t.run(["--id", "a1", "--orvel", windows_path(upper)], env={"VORPEL_RECORDER_EXIT": "5"})
    expect_equal((r.code, r.err), (1, b"vorpel: api bind failed: Ok(ExitStatus(ExitStatus(5)))\n"), "exit code 5")


# Wine's cmd.exe expands %name% (and %%) once more in the text that %*
# brings into a script, which Windows' cmd.exe never does; no quoting on the
# way in can stop that, so under Wine values with a percent sign are only
# checked to arrive as one argument in their place. Natively every value
# must arrive unchanged.
def wine_expands_again(value):
    return not NATIVE and "%" in value


def same_but_one(got, want, index):
    return len(got) == len(want) and got[:index] == want[:index] and got[index + 1:] == want[index + 1:]


@case("command scripts: arguments cannot inject commands and arrive unchanged")
def _(t):
    script = write_script(t.mkdir("scripts"), "orvel.bat", t.recorder)
    pwned = os.path.join(t.cwd, "pwned.txt")
    hostile = ["& echo pwned>pwned.txt &", '"& echo pwned>pwned.txt & "', 'a"b" & echo pwned>pwned.txt & "c',
               "a|b", "<in", ">out", "^x", "(x)", "!PATH!", "a,b;c=d", "a b", "", "back\\", 'q"uo"te', "\\\"",
               "\u00e9", "%PATH%", "100%PATH%x", "%", "%%", "%cd%x", '"%PATH%" & echo pwned>pwned.txt']
    mismatches = []
    for value in hostile:
        r = t.run(["--id", value, "--session-id", "s", "--orvel", windows_path(script)])
        expect(not os.path.exists(pwned), f"{value!r} ran an injected command")
        calls = [argv_of(c) for c in r.records]
        expected = [bind_list("mock", value, "s"), idle_list("mock", value, "s")]
        if (r.code, calls) == (0, expected):
            continue
        if wine_expands_again(value) and r.code == 0 and len(calls) == 2 and same_but_one(
                calls[0], expected[0], 4) and same_but_one(calls[1], expected[1], 5):
            t.note(f"Wine's cmd.exe expanded {value!r} again inside the script: {calls[0][4]!r}")
            continue
        mismatches.append(f"{value!r}: exit {r.code}, calls {calls}, stderr {r.err!r}")
    expect(not mismatches, "\n      ".join(mismatches))


@case("command scripts: line breaks in arguments and bad script paths are refused")
def _(t):
    script = write_script(t.mkdir("scripts"), "orvel.cmd", t.recorder)
    invalid = FIXED.format("InvalidInput", "batch file arguments are invalid")
    bad_path = FIXED.format("InvalidInput", "Windows file names may not contain `\\\"` or end with `\\\\`")
    for label, orvel, id_, expected in [
            ("line feed", script, "a\nb", invalid),
            ("carriage return", script, "a\rb", invalid),
            ("trailing dot", script + ".", "a\nb", invalid),
            ("quote in the path", windows_path(t.root) + '\\x"y\\orvel.bat', "a", bad_path)]:
        orvel_path = orvel if '"' in orvel else windows_path(orvel)
        r = t.run(["--id", id_, "--orvel", orvel_path])
        expect_equal((r.code, r.err, r.records), (1, f"vorpel: api bind failed: {expected}\n".encode(), []), label)


# --- Harness --------------------------------------------------------------------

@case("hold-unbound: ready line, ticks without gaps, no call")
def _(t):
    r = t.run(["--mode", "hold-unbound", "--id", "h:1", "--heartbeat-ms", "0", "--orvel", windows_path(t.recorder)],
              options=["--stdout-lines", "5"])
    lines = ["DUMMY_HARNESS_READY:h:1\n"] + [f"DUMMY_HARNESS_TICK:h:1:{n}\n" for n in range(4)]
    expect_equal((r.code, r.out, r.records), (ENDED_BY_LAUNCHER, "".join(lines).encode(), []), "result")
    r = t.run(["--mode", "hold-unbound", "--id", "", "--heartbeat-ms", "+0"], options=["--stdout-lines", "2"])
    expect_equal(r.out, b"DUMMY_HARNESS_READY:\nDUMMY_HARNESS_TICK::0\n", "empty id")


@case("dummy: bind call with type, then ticks; bind failure; missing id")
def _(t):
    orvel = windows_path(t.recorder)
    r = t.run(["--mode", "dummy", "--id", "d 1", "--type", "worker", "--heartbeat-ms", "1", "--orvel", orvel],
              options=["--stdout-lines", "3"])
    expect_equal((r.code, r.out), (ENDED_BY_LAUNCHER, b"DUMMY_HARNESS_READY:d 1\nDUMMY_HARNESS_TICK:d 1:0\n"
                                   b"DUMMY_HARNESS_TICK:d 1:1\n"), "ticks after the bind")
    expect_equal([argv_of(c) for c in r.records], [bind_list("mock", "d 1", "vorpel-1", "worker")], "one bind")
    r = t.run(["--mode", "dummy", "--id", "d1", "--orvel", orvel], env={"VORPEL_RECORDER_EXIT": "7"})
    expect_equal((r.code, r.out, r.err), (1, b"DUMMY_HARNESS_READY:d1\n",
                                          b"vorpel --mode dummy: api bind failed: Ok(ExitStatus(ExitStatus(7)))\n"),
                 "bind failure")
    marker = os.path.join(t.cwd, "never.txt")
    for mode in ["dummy", "hold-unbound"]:
        r = t.run(["--mode", mode, "--marker-file", windows_path(marker), "--id"])
        expect_equal((r.code, r.out, r.err), (2, b"", b"vorpel --mode dummy: --id required\n"), f"{mode} no id")
        expect(not os.path.exists(marker), "no marker file without an id")


@case("marker file: template, current directory, truncation, unwritable path")
def _(t):
    marker = os.path.join(t.cwd, "marker.txt")
    with open(marker, "w") as f:
        f.write("an old and much longer content\n" * 10)
    r = t.run(["--mode", "hold-unbound", "--id", "m", "--marker-file", "marker.txt", "--resume-marker"],
              options=["--stdout-lines", "1"])
    with open(marker, "rb") as f:
        content = f.read()
    expect_equal(content, f"template=resume\ncwd={windows_path(t.cwd)}\n".encode(), "resume marker, relative path")
    r = t.run(["--mode", "hold-unbound", "--id", "--resume-marker", "--marker-file", windows_path(marker)],
              options=["--stdout-lines", "1"])
    with open(marker, "rb") as f:
        expect_equal(f.read().split(b"\n")[0], b"template=resume", "--resume-marker as the id")
    r = t.run(["--mode", "hold-unbound", "--id", "m", "--marker-file", windows_path(marker)],
              options=["--stdout-lines", "1"])
    with open(marker, "rb") as f:
        expect_equal(f.read(), f"template=self\ncwd={windows_path(t.cwd)}\n".encode(), "self marker")
    r = t.run(["--mode", "hold-unbound", "--id", "m", "--heartbeat-ms", "0",
               "--marker-file", windows_path(os.path.join(t.cwd, "no-dir", "m.txt"))], options=["--stdout-lines", "2"])
    expect_equal((r.code, r.out, r.err), (ENDED_BY_LAUNCHER, b"DUMMY_HARNESS_READY:m\nDUMMY_HARNESS_TICK:m:0\n", b""),
                 "unwritable marker is ignored")


def tick_times(t, period, count):
    p = t.start_direct(["--mode", "hold-unbound", "--id", "p", "--heartbeat-ms", period])
    reader = PipeReader(p.stdout)
    try:
        times = []
        for _ in range(count):
            arrival = reader.timed_line(10)
            expect(arrival, "a tick line before its output ended" if reader.ended else "a tick line within 10 s")
            times.append(arrival[1])
        return times
    finally:
        p.kill()
        p.wait()


@case("heartbeat: 300 ms between ticks; an unusable value means 500 ms")
def _(t):
    for period, at_least in [("300", 0.25), ("+300", 0.25), ("3e2", 0.45)]:
        times = tick_times(t, period, 4)
        gaps = [b - a for a, b in zip(times[1:], times[2:])]
        expect(min(gaps) >= at_least, f"--heartbeat-ms {period}: gaps {gaps}")


@case("heartbeat 18446744073709551615: tick 0, then waits")
def _(t):
    p = t.start_direct(["--mode", "hold-unbound", "--id", "w", "--heartbeat-ms", "18446744073709551615"])
    reader = PipeReader(p.stdout)
    try:
        expect_equal(reader.line(CASE_TIMEOUT), b"DUMMY_HARNESS_READY:w\n", "ready")
        expect_equal(reader.line(CASE_TIMEOUT), b"DUMMY_HARNESS_TICK:w:0\n", "tick 0")
        expect(not reader.anything_within(1.5) and p.poll() is None, "nothing more, still running")
    finally:
        p.kill()
        p.wait()


ADDR_NO_RANDOMIZE = 0x0040000


def fixed_address_layout():
    """Debian's Wine has no preloader, so nothing keeps the heap of a Wine
    process off the fixed page that Windows programs expect at 0x7ffe0000:
    the loader sits at 0x7d000000 and the kernel puts the heap at a random
    place up to 1 GiB above it. About one start in five thousand the heap
    covers that page, and the process dies before it runs ("failed to map
    the shared user data", hidden by WINEDEBUG=-all): the launcher then
    exits 1, or fails to start vorpel.exe (error 1359, exit 125), or vorpel
    fails to start the recorder. Without randomisation, inherited by every
    process we start, the heap begins right after the loader."""
    libc = ctypes.CDLL(None, use_errno=True)
    current = libc.personality(0xFFFFFFFF)
    if current == -1 or libc.personality(current | ADDR_NO_RANDOMIZE) == -1:
        raise OSError(ctypes.get_errno(), "personality(ADDR_NO_RANDOMIZE)")


def start_system_processes(table):
    """Wine starts its system processes (services.exe and the others) with
    the first program that a server runs, and they keep that program's
    Unix standard error for as long as they run, which with a server kept
    running is longer than the table: were that program a case's, the
    case's captured stderr would not end before its time-out. A first start
    with /dev/null gives them /dev/null."""
    subprocess.run(table.prefix + [table.launch], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=CASE_TIMEOUT, env=table.host_environment())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    under_test = os.environ.get("VORPEL_TEST_BINARY") or None
    parser.add_argument("--vorpel", default=under_test, required=under_test is None,
                        help="the vorpel.exe under test (default: VORPEL_TEST_BINARY)")
    parser.add_argument("--helpers", required=True)
    parser.add_argument("-k", dest="filter", default="")
    options = parser.parse_args()
    if NATIVE:
        # Python writes a pipe in the system's code page; the cases' texts
        # go out whole in UTF-8 instead.
        sys.stdout.reconfigure(encoding="utf-8", errors="backslashreplace")
        table = Table(options.vorpel, options.helpers, [])
    else:
        fixed_address_layout()
        wine = os.environ.get("VORPEL_WINE") or shutil.which("wine64") or (
            "/usr/lib/wine/wine64" if os.path.exists("/usr/lib/wine/wine64") else "wine")
        table = Table(options.vorpel, options.helpers, [wine])
        start_system_processes(table)
    failed = 0
    ran = 0
    slowest = (0.0, "", "")  # the longest single start: seconds, case, command
    for name, function in CASES:
        if options.filter not in name:
            continue
        ran += 1
        table.runs = []
        started = time.monotonic()
        outcome = None
        try:
            function(table)
        except Failure as failure:
            outcome = f"FAIL  {name} ({time.monotonic() - started:.1f} s)\n      {failure}"
        except Exception:  # a broken case or helper: report it like a failure
            outcome = f"ERROR {name} ({time.monotonic() - started:.1f} s)\n{traceback.format_exc()}"
        for run in table.runs:
            slowest = max(slowest, (run["seconds"], name, shlex.join(run["command"][-2:])))
        if outcome is None:
            print(f"PASS  {name} ({time.monotonic() - started:.1f} s)", flush=True)
            continue
        failed += 1
        print(outcome, flush=True)
        if table.runs:
            print(f"      last of {len(table.runs)} start(s) in this case:\n      {describe_run(table.runs[-1])}",
                  flush=True)
    if slowest[1]:
        print(f"slowest start: {slowest[0]:.2f} s (limits: launcher {LAUNCHER_LIMIT} s, table {CASE_TIMEOUT} s), "
              f"in \"{slowest[1]}\": {slowest[2]}")
    for note in table.notes:
        print(f"note: {note}")
    shutil.rmtree(table.root, ignore_errors=True)
    print(f"{ran - failed} of {ran} cases passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
