"""A pytest suite that drives vorpel in place of an orchestrator's processes.

The program is $VORPEL (an absolute path) when set, else the one the vorpel
wheel installed. A recording script plays the orchestrator: vorpel's calls
back into it land in a log, one JSON list of arguments a line.
"""

import json
import os
import queue
import subprocess
import sys
import threading

import pytest

# Generous, so that a loaded machine never fails a test; only a vorpel that
# hangs comes near it.
TIMEOUT_S = 10

# The interpreter's path goes into a #! line, which has no quoting: it must
# hold no space.
RECORDER = """#!{python}
import json, os, sys
with open(os.environ["RECORDER_LOG"], "a") as log:
    log.write(json.dumps(sys.argv[1:]) + "\\n")
sys.exit(int(os.environ.get("RECORDER_EXIT", "0")))
"""


@pytest.fixture(scope="session")
def vorpel():
    if os.environ.get("VORPEL"):
        return os.environ["VORPEL"]
    import vorpel as installed

    return installed.program_path()


class Recorder:
    """A stand-in orchestrator in a temporary folder: it records each call
    and exits with the code it is given through the environment, which
    vorpel's children inherit."""

    def __init__(self, folder):
        self.path = folder / "orvel"
        self.path.write_text(RECORDER.format(python=sys.executable))
        self.path.chmod(0o755)
        self.log = folder / "calls.log"

    def env(self, exit_code=0):
        return dict(os.environ, RECORDER_LOG=str(self.log), RECORDER_EXIT=str(exit_code))

    def calls(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()]


@pytest.fixture
def recorder(tmp_path):
    return Recorder(tmp_path)


def bind_call(instance, session="vorpel-1", *extra):
    return ["api", "--adapter", "mock", "bind", instance, "--set-session-id", session, *extra]


def test_session_binds_reports_idle_then_is_ready(vorpel, recorder):
    result = subprocess.run(
        [vorpel, "--id", "a1", "--session-id", "s1", "--orvel", recorder.path, "--type", "worker"],
        env=recorder.env(), capture_output=True, text=True, timeout=TIMEOUT_S,
    )
    assert (result.returncode, result.stdout, result.stderr) == (0, "VORPEL_READY:a1\n", "")
    assert recorder.calls() == [
        bind_call("a1", "s1", "--type", "worker"),
        ["api", "--adapter", "mock", "state", "idle", "a1", "--session-id", "s1"],
    ]


class LineReader:
    """Reads a pipe line by line in a thread, so that each read can give up
    after TIMEOUT_S instead of hanging the suite."""

    def __init__(self, stream):
        self._lines = queue.Queue()
        self._thread = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        self._thread.start()

    def _pump(self, stream):
        for line in stream:
            self._lines.put(line)
        self._lines.put(None)

    def next(self):
        try:
            line = self._lines.get(timeout=TIMEOUT_S)
        except queue.Empty:
            pytest.fail(f"no line from vorpel within {TIMEOUT_S} s")
        if line is None:
            pytest.fail("vorpel closed its standard output")
        return line

    def join(self):
        self._thread.join(TIMEOUT_S)


def test_harness_ticks_until_it_is_stopped(vorpel, recorder):
    harness = subprocess.Popen(
        [vorpel, "--mode", "dummy", "--id", "h1", "--orvel", recorder.path, "--heartbeat-ms", "10"],
        env=recorder.env(), stdout=subprocess.PIPE, text=True,
    )
    lines = LineReader(harness.stdout)
    try:
        assert lines.next() == "DUMMY_HARNESS_READY:h1\n"
        for tick in range(3):
            assert lines.next() == f"DUMMY_HARNESS_TICK:h1:{tick}\n"
    finally:
        # A harness never ends by itself: stop it, and leave nothing behind.
        harness.kill()
        harness.wait(timeout=TIMEOUT_S)
        lines.join()
        harness.stdout.close()
    # The bind comes between the ready line and the first tick.
    assert recorder.calls() == [bind_call("h1")]


@pytest.mark.parametrize(
    "given, count",
    [(b"", 0), (b"hello\n", 6), ("gr\u00fc\u00dfe\n".encode(), 8)],
    ids=["empty", "ascii", "counts-bytes-not-characters"],
)
def test_echo_counts_the_bytes_of_its_input(vorpel, given, count):
    result = subprocess.run([vorpel, "--mode", "echo"], input=given, capture_output=True, timeout=TIMEOUT_S)
    assert (result.returncode, result.stdout) == (0, f"mock echo brief ({count} history bytes)\n".encode())


def test_failed_bind_is_reported_and_ends_with_code_1(vorpel, recorder):
    result = subprocess.run(
        [vorpel, "--id", "a1", "--orvel", recorder.path],
        env=recorder.env(exit_code=3), capture_output=True, text=True, timeout=TIMEOUT_S,
    )
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == "vorpel: api bind failed: Ok(ExitStatus(ExitStatus(3)))\n"
    # No state idle after a failed bind.
    assert recorder.calls() == [bind_call("a1")]
