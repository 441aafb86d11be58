"""The stages asan, fuzz and valgrind, building into $VORPEL_BUILD_ROOT/<preset> when it is set.
VORPEL_FUZZ_SECONDS (default 30 a target), VORPEL_FUZZ_PARALLEL (the processors),
VORPEL_FUZZ_PRESET (fuzz) and VORPEL_FUZZ_TARGETS (all, space-separated) steer fuzz."""
import os
import re
import shutil
import subprocess
import time

from . import steps
from .table import ROOT

FUZZ_TARGETS = ("fuzz_utf8", "fuzz_heartbeat", "fuzz_quote", "fuzz_line_buffer")
FUZZ_RSS_LIMIT_MB = 2048
VALGRIND_ERROR = 87
# The sanitizer and libFuzzer runtimes come apart from the compiler.
NEEDS = ("cmake", "ninja=ninja-build", "clang++=clang", "valgrind",
         "/usr/include/gtest/gtest.h=libgtest-dev", "deb:libclang-rt-14-dev")


def binary_dir(preset):
    return os.path.join(os.environ.get("VORPEL_BUILD_ROOT") or os.path.join(ROOT, "build"),
                        preset)


def configure_and_build(preset, targets=()):
    """Configures PRESET into its binary directory, builds it (or TARGETS), gives the directory."""
    folder = binary_dir(preset)
    steps.run(["cmake", "--preset", preset, "-B", folder], quiet=True)
    steps.without_progress(["cmake", "--build", folder,
                            *(["--target", *targets] if targets else [])])
    return folder


def asan():
    steps.need(*NEEDS)
    if not os.environ.get("VORPEL_BUILD_ROOT"):
        steps.run(["cmake", "--workflow", "--preset", "asan"])
        return
    # The workflow's steps in another directory: its test preset would log into build/asan.
    folder = configure_and_build("asan")
    steps.run(["ctest", "--test-dir", folder, "--output-on-failure", "--no-tests=error",
               "--timeout", "300", "-j", "2"],
              env={"ASAN_OPTIONS": "exitcode=86:abort_on_error=0:detect_leaks=1",
                   "UBSAN_OPTIONS": "exitcode=86:print_stacktrace=1:halt_on_error=1"})


def tail(path, lines):
    with open(path, errors="replace") as text:
        print("".join(text.readlines()[-lines:]), end="", flush=True)


def fuzz_summary(log):
    """(runs, seconds) from libFuzzer's closing line, or ('?', '?')."""
    with open(log, errors="replace") as text:
        found = re.findall(r"^Done ([0-9]+) runs in ([0-9]+) second", text.read(), re.M)
    return found[-1] if found else ("?", "?")


def fuzz_executions(log):
    """The executions so far that LOG's last status line gives, or None."""
    try:
        with open(log, errors="replace") as text:
            found = re.findall(r"^#([0-9]+)", text.read(), re.M)
    except OSError:
        return None
    return found[-1] if found else None


class FuzzRun:
    """One fuzzing run of a target, into a scratch corpus beside the committed one."""

    def __init__(self, folder, work, target, label, seconds, utf8_path=None):
        self.binary = os.path.join(folder, "fuzz", target)
        self.work, self.target, self.label, self.seconds = work, target, label, seconds
        self.log = os.path.join(work, f"{label}.log")
        self.env = {**os.environ,
                    **({"VORPEL_FUZZ_UTF8_PATH": utf8_path} if utf8_path else {})}

    def start(self):
        corpus = os.path.join(self.work, "corpus", self.target)
        os.makedirs(corpus, exist_ok=True)
        self.started = time.monotonic()
        with open(self.log, "w") as output:
            self.process = subprocess.Popen(
                [self.binary, f"-max_total_time={self.seconds}",
                 f"-rss_limit_mb={FUZZ_RSS_LIMIT_MB}",
                 f"-artifact_prefix={os.path.join(self.work, 'artifacts', self.label)}-",
                 corpus, os.path.join(ROOT, "fuzz", "corpus", self.target)],
                cwd=ROOT, env=self.env, stdout=output, stderr=subprocess.STDOUT)

    def report(self):
        """The run's line, and whether it passed."""
        if self.process.returncode == 0:
            runs, seconds = fuzz_summary(self.log)
            return f"{self.label:<18} {runs:>12} executions in {seconds:>4} s  ok", True
        steps.log(f"== {self.label}: fuzzing FAILED "
                  f"(reproducer in {os.path.join(self.work, 'artifacts')}/)")
        tail(self.log, 60)
        return f"{self.label:<18} fuzzing FAILED, see {self.log}", False


def run_side_by_side(runs, parallel, beat=25):
    """Runs RUNS, PARALLEL at most at once, logging each one's executions every BEAT seconds."""
    # A libFuzzer run keeps one processor busy: with no more runs than processors, each gets its
    # whole time.
    waiting, running = list(runs), []
    last_beat = time.monotonic()
    while waiting or running:
        while waiting and len(running) < parallel:
            run = waiting.pop(0)
            run.start()
            running.append(run)
        time.sleep(0.2)
        running = [run for run in running if run.process.poll() is None]
        if time.monotonic() - last_beat >= beat:
            last_beat = time.monotonic()
            for run in running:
                executions = fuzz_executions(run.log)
                steps.log(f"  {run.label}: running for {int(time.monotonic() - run.started)} s" +
                          (f", {executions} executions" if executions else ""))


def utf8_paths(binary):
    """The UTF-8 paths that fuzz_utf8 BINARY lists for this build and processor."""
    done = subprocess.run([binary, "-runs=0"],
                          env={**os.environ, "VORPEL_FUZZ_UTF8_PATH": "list"},
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return done.stdout.split()


def fuzz(preset=None, targets=None, seconds=None):
    """Replays each target's corpus, then fuzzes every target whose replay passed."""
    steps.need(*NEEDS)
    preset = preset or os.environ.get("VORPEL_FUZZ_PRESET") or "fuzz"
    targets = list(targets or os.environ.get("VORPEL_FUZZ_TARGETS", "").split() or FUZZ_TARGETS)
    seconds = int(seconds or os.environ.get("VORPEL_FUZZ_SECONDS") or 30)
    parallel = int(os.environ.get("VORPEL_FUZZ_PARALLEL") or os.cpu_count() or 1)
    folder = configure_and_build(preset, targets)
    work = os.path.join(folder, "fuzz-work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "artifacts"))
    report, failed, runs = [], [], []
    for target in targets:
        binary = os.path.join(folder, "fuzz", target)
        corpus = os.path.join(ROOT, "fuzz", "corpus", target)
        replay_log = os.path.join(work, f"{target}.replay.log")
        # Given files, libFuzzer runs each once and stops (fuzz_utf8 with every path).
        with open(replay_log, "w") as output:
            replayed = subprocess.run(
                [binary, f"-rss_limit_mb={FUZZ_RSS_LIMIT_MB}",
                 f"-artifact_prefix={os.path.join(work, 'artifacts', target)}-",
                 *sorted(os.path.join(corpus, name) for name in os.listdir(corpus))],
                cwd=ROOT, stdout=output, stderr=subprocess.STDOUT)
        if replayed.returncode != 0:
            steps.log(f"== {target}: corpus replay FAILED")
            tail(replay_log, 40)
            report.append(f"{target:<18} replay FAILED")
            failed.append(f"{target} (corpus replay)")
            continue
        if target == "fuzz_utf8":
            # One run per UTF-8 path, so that each path's scan gets the executions and the
            # coverage feedback of a run of its own.
            paths = utf8_paths(binary)
            if not paths:
                report.append(f"{target:<18} FAILED: lists no UTF-8 path")
                failed.append(f"{target} (lists no UTF-8 path)")
                continue
            share = -(-seconds // len(paths))
            runs += [FuzzRun(folder, work, target, f"{target}-{path}", share, path)
                     for path in paths]
        else:
            runs.append(FuzzRun(folder, work, target, target, seconds))
    run_side_by_side(runs, parallel)
    for run in runs:
        line, passed = run.report()
        report.append(line)
        if not passed:
            failed.append(run.label)
    print("\n".join(report), flush=True)
    if failed:
        raise steps.Failed(f"fuzzing of {preset}: {', '.join(failed)}")


# label, expected exit code, the line expected first on standard output, the arguments; then: text
# for standard input, lines after which standard output is closed (the harness modes end there
# with 101), text that standard error must hold. {work} is the case's folder.
VALGRIND_CASES = [
    ("zandle", 0, "MOCK_ZANDLE_UP:z1", ["--mode", "zandle", "--id", "z1"], None, None, None),
    ("echo", 0, "mock echo brief (6 history bytes)", ["--mode", "echo"], "hello\n", None, None),
    ("session", 0, "VORPEL_READY:a1", ["--id", "a1", "--session-id", "s1", "--orvel", "/bin/true"],
     None, None, None),
    # A failed start reads as a success under valgrind, so the failing call is an orchestrator
    # that exits with 1.
    ("session-call-fails", 1, "", ["--id", "a1", "--orvel", "/bin/false"], None, None,
     "vorpel: api bind failed: Ok(ExitStatus(ExitStatus(1)))"),
    ("dummy", 101, "DUMMY_HARNESS_READY:d1",
     ["--mode", "dummy", "--id", "d1", "--orvel", "/bin/true", "--heartbeat-ms", "0",
      "--marker-file", "{work}/marker"], None, 5, None),
    ("hold-unbound", 101, "DUMMY_HARNESS_READY:h1",
     ["--mode", "hold-unbound", "--id", "h1", "--heartbeat-ms", "0"],
     None, 5, "failed printing to stdout"),
]


def valgrind_case(vorpel, work, case):
    """Runs one case under memcheck; raises Failed saying what differed."""
    label, expected_code, expected_first, arguments, stdin, head, stderr_holds = case
    vlog, err = os.path.join(work, f"{label}.valgrind"), os.path.join(work, f"{label}.err")
    command = ["valgrind", "--quiet", f"--error-exitcode={VALGRIND_ERROR}", "--leak-check=full",
               f"--log-file={vlog}", vorpel,
               *(argument.format(work=work) for argument in arguments)]
    with open(err, "w") as error:
        process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=error)
        process.stdin.write((stdin or "").encode())
        process.stdin.close()
        if head:
            lines = [process.stdout.readline() for _ in range(head)]
            process.stdout.close()
        else:
            lines = process.stdout.read().splitlines(True)
        code = process.wait()
    first = lines[0].decode(errors="replace").rstrip("\n") if lines else ""
    with open(err, errors="replace") as error:
        stderr = error.read()
    with open(vlog, errors="replace") as log:
        memcheck = log.read()
    if code == expected_code and first == expected_first and not memcheck and \
            (not stderr_holds or stderr_holds in stderr):
        print(f"{label:<28} exit {code:>3}  clean", flush=True)
        return
    print(f'{label:<28} exit {code:>3} (expected {expected_code}), '
          f'first line "{first}" (expected "{expected_first}"), '
          f'stderr expected to hold "{stderr_holds or ""}"')
    print("".join(f"  valgrind: {line}\n" for line in memcheck.splitlines()), end="")
    print("".join(f"  stderr: {line}\n" for line in stderr.splitlines()), end="", flush=True)
    problems = ([f"exit code {code}, not {expected_code}"] if code != expected_code else []) + \
        ([f"first line {first!r}, not {expected_first!r}"] if first != expected_first else []) + \
        (["memcheck reported errors or leaks"] if memcheck else []) + \
        ([f"standard error lacks {stderr_holds!r}"]
         if stderr_holds and stderr_holds not in stderr else [])
    raise steps.Failed(f"valgrind case {label}: {'; '.join(problems)}")


def valgrind():
    steps.need(*NEEDS)
    folder = configure_and_build("debug", ["vorpel"])
    vorpel = os.path.join(folder, "adapters", "mock", "vorpel")
    work = os.path.join(folder, "valgrind-work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    cases = {case[0]: case for case in VALGRIND_CASES}
    steps.each(cases, lambda label: valgrind_case(vorpel, work, cases[label]), "valgrind case")
