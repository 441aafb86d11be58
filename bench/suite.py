#!/usr/bin/env python3
"""Runs every vorpel benchmark beside its floor or peer and prints one
Markdown table: each figure, the floor or peer measured in the same run,
their ratio and the target. Started by run.sh, which builds what it needs.

Exit code 1 only when a figure could not be produced; a missed target is
reported in the table, never in the exit code.
"""

import argparse
import contextlib
import json
import os
import platform
import re
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB


@dataclass(frozen=True)
class Plan:
    """How much of everything one run measures."""
    name: str
    process_rounds: int       # interleaved hyperfine rounds for start-up and session
    start_pairs: int          # paired starts of each build and its floor
    process_runs: int         # runs per command and round
    stream_rounds: int        # the same for the echo inputs
    stream_runs: int
    warmup: int               # hyperfine warm-up runs per command and round
    big_input: int            # bytes of the large echo input
    small_input: int          # bytes of the small echo input (memory figure)
    memory_runs: int          # /usr/bin/time runs per command (median taken)
    harness_ticks_bytes: int  # harness output read before its reader leaves
    rate_rounds: int          # interleaved tick-rate rounds
    rate_seconds: float       # seconds each tick-rate round reads
    interval_ticks: int       # tick intervals measured at 10 ms
    micro_repetitions: int    # Google Benchmark repetitions (median taken)
    micro_min_time: float     # seconds per repetition


FULL = Plan("full", process_rounds=25, start_pairs=4000, process_runs=10, stream_rounds=10, stream_runs=20, warmup=3,
            big_input=GIB, small_input=MIB, memory_runs=3, harness_ticks_bytes=4 * MIB,
            rate_rounds=15, rate_seconds=0.5, interval_ticks=500,
            micro_repetitions=15, micro_min_time=0.2)
QUICK = Plan("quick", process_rounds=2, start_pairs=200, process_runs=10, stream_rounds=1, stream_runs=3, warmup=1,
             big_input=32 * MIB, small_input=MIB, memory_runs=1, harness_ticks_bytes=256 * KIB,
             rate_rounds=5, rate_seconds=0.1, interval_ticks=30,
             micro_repetitions=3, micro_min_time=0.01)

TICK_PERIOD_MS = 10
STARTUP_LIMIT = 1.02       # the main (glibc) build against the static glibc C floor
STARTUP_MUSL_LIMIT = 1.10  # the static musl build against the static musl C floor
TICK_MEAN_LIMIT_MS = 10.2
MEMORY_LIMIT = 2 * MIB
MEMORY_GROWTH_LIMIT = 64 * KIB
BUSY_LOOPS = 2
SCAN_PATHS = ["portable", "sse2", "avx2"]  # the UTF-8 scan paths, slowest first
MIXED_VALIDATION_TARGET = 8e9  # bytes per second


class FigureError(Exception):
    """A figure could not be produced."""


def log(message):
    print(f"[bench] {message}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------- formats

def size_text(size):
    for unit, label in ((GIB, "GiB"), (MIB, "MiB"), (KIB, "KiB")):
        if size >= unit and size % unit == 0:
            return f"{size // unit} {label}"
    return f"{size} B"


def milliseconds(seconds):
    return f"{seconds * 1e3:.3f} ms"


def rate_text(value, unit):
    return f"{value / 1e9:.2f} G{unit}" if value >= 1e9 else f"{value / 1e6:.2f} M{unit}"


def kib_text(size):
    return f"{size / KIB:.0f} KiB"


# ------------------------------------------------------------ measurement

def run_checked(argv, **kwargs):
    result = subprocess.run(argv, capture_output=True, **kwargs)
    if result.returncode != 0:
        raise FigureError(f"{shlex.join(argv)} exited with {result.returncode}: "
                          f"{result.stderr.decode(errors='replace').strip()}")
    return result


def expect_output(argv, expected):
    """Runs a command once and insists on its exact standard output, so that
    a figure never times a program that does not do the job."""
    out = run_checked(argv, stdin=subprocess.DEVNULL).stdout
    if out != expected:
        raise FigureError(f"{shlex.join(argv)} printed {out!r}, expected {expected!r}")


def hyperfine_medians(commands, rounds, runs, warmup, scratch):
    """Median wall time in seconds of each named command. The commands run in
    `rounds` hyperfine calls whose order flips every round, and the medians
    are taken over the runs of all rounds together."""
    times = {name: [] for name in commands}
    names = list(commands)
    for round_index in range(rounds):
        order = names if round_index % 2 == 0 else names[::-1]
        export = scratch / f"hyperfine-{round_index}.json"
        argv = ["hyperfine", "-N", "--style", "none", "--warmup", str(warmup), "--runs", str(runs),
                "--export-json", str(export)]
        for name in order:
            argv += ["-n", name, shlex.join(commands[name])]
        run_checked(argv, stdin=subprocess.DEVNULL)
        for result in json.loads(export.read_text())["results"]:
            if result.get("exit_codes") and any(code != 0 for code in result["exit_codes"]):
                raise FigureError(f"{result['command']} failed under hyperfine")
            times[result["command"]].extend(result["times"])
    return {name: statistics.median(values) for name, values in times.items()}


def peak_rss(argv, scratch, runs, stdin_path=None, read_bytes=None):
    """Median of the peak resident set size in bytes that /usr/bin/time -v
    reports over `runs` runs. With `read_bytes`, standard output is a pipe
    that is closed after that many bytes, which ends a harness."""
    report = scratch / "time-v.txt"
    peaks = []
    for _ in range(runs):
        stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
        try:
            child = subprocess.Popen(["/usr/bin/time", "-v", "-o", str(report)] + argv, stdin=stdin,
                                     stdout=subprocess.PIPE if read_bytes else subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
            got = 0
            while read_bytes and got < read_bytes:
                chunk = child.stdout.read1(read_bytes - got)
                if not chunk:
                    break
                got += len(chunk)
            if read_bytes:
                child.stdout.close()
            child.wait()
        finally:
            if stdin_path:
                stdin.close()
        # A harness ends by its failed write once its reader has gone; any
        # other command must succeed.
        finished = got == read_bytes if read_bytes else child.returncode == 0
        if not finished:
            raise FigureError(f"{shlex.join(argv)} did not run to its end under /usr/bin/time")
        match = re.search(r"Maximum resident set size \(kbytes\): (\d+)", report.read_text())
        if not match:
            raise FigureError(f"no peak memory for {shlex.join(argv)}")
        peaks.append(int(match.group(1)) * KIB)
    return statistics.median(peaks)


def system_calls(argv, scratch):
    """The system calls of one run, from its execve to its exit_group, as
    `strace -f` lists them."""
    trace = scratch / "strace.txt"
    run_checked(["strace", "-f", "-qq", "-o", str(trace)] + argv, stdin=subprocess.DEVNULL)
    lines = trace.read_text().splitlines()
    calls = [line for line in lines if not re.search(r"^(\d+ +)?(\+\+\+|---)", line)]
    if not calls:
        raise FigureError(f"strace saw no call of {shlex.join(argv)}")
    return len(calls)


def settle_in_cache(path):
    """Puts a file's pages into the page cache as a read from disk puts
    them: written out, dropped, then read sequentially once."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        if hasattr(os, "posix_fadvise"):  # not every system has it
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        while os.read(fd, MIB):
            pass
    finally:
        os.close(fd)


def paired_ratio(start_pairs, pairs, a, b):
    """The median of the start-up ratios A/B over `pairs` alternating pairs."""
    out = run_checked([start_pairs, str(pairs)] + a + ["--"] + b, stdin=subprocess.DEVNULL).stdout.decode()
    match = re.search(r"median of \d+ pair ratios ([0-9.]+)", out)
    if not match:
        raise FigureError(f"start_pairs printed {out!r}")
    return float(match.group(1))


def tick_rates(commands, plan, tools):
    """Median tick lines per second of each command, rounds interleaved."""
    rates = {name: [] for name in commands}
    for round_index in range(plan.rate_rounds):
        order = list(commands) if round_index % 2 == 0 else list(commands)[::-1]
        for name in order:
            out = run_checked([str(tools / "tick_meter"), "rate", str(plan.rate_seconds), "--"]
                              + commands[name]).stdout
            rates[name].append(float(out))
    return {name: statistics.median(values) for name, values in rates.items()}


def tick_interval(argv, ticks, tools):
    out = run_checked([str(tools / "tick_meter"), "interval", str(ticks), "--"] + argv).stdout.split()
    return float(out[0]) / 1e3, float(out[1]) / 1e3


@contextlib.contextmanager
def busy_loops(count):
    """Shell loops that keep `count` CPUs busy while the block runs."""
    loops = [subprocess.Popen(["sh", "-c", "while :; do :; done"], stdin=subprocess.DEVNULL)
             for _ in range(count)]
    try:
        yield
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()


def micro_benchmarks(plan, tools, scratch):
    """Median bytes per second of each in-process benchmark."""
    export = scratch / "utf8_bench.json"
    run_checked([str(tools / "utf8_bench"), f"--benchmark_out={export}", "--benchmark_out_format=json",
                 f"--benchmark_repetitions={plan.micro_repetitions}",
                 f"--benchmark_min_time={plan.micro_min_time}",
                 "--benchmark_enable_random_interleaving=true",
                 "--benchmark_report_aggregates_only=true"])
    rates = {}
    for entry in json.loads(export.read_text())["benchmarks"]:
        if entry.get("aggregate_name") == "median":
            rates[entry["run_name"]] = entry["bytes_per_second"]
    return rates


# ------------------------------------------------------------------ table

@dataclass
class Row:
    figure: str
    value: str
    peer: str
    peer_value: str
    ratio: str
    target: str
    met: bool | None  # None: no target
    before: str = ""  # the earlier build's figure and ratio, when one is measured


class Table:
    def __init__(self):
        self.rows = []
        self.missing = []

    def add(self, figure, value, peer, peer_value, ratio, target="—", met=None, before=""):
        self.rows.append(Row(figure, value, peer, peer_value, ratio, target, met, before))

    def fail(self, figure, error):
        log(f"could not produce {figure}: {error}")
        self.missing.append(figure)
        self.add(figure, "not produced", "", "", "", "", False)

    def markdown(self, indicative, before_label=None):
        """The table; `indicative` puts verdicts in parentheses, for runs too
        short to judge a target by. With `before_label`, a last column holds
        the earlier build's figures, measured in the same rounds."""
        header = "| Figure | vorpel | Floor or peer | Its value | Ratio | Target | Met |"
        rule = "|---|---:|---|---:|---:|---|---|"
        if before_label:
            header += f" {before_label} |"
            rule += "---:|"
        lines = [header, rule]
        for r in self.rows:
            met = "" if r.met is None else ("yes" if r.met else "**no**")
            if met and indicative and r.value != "not produced":
                met = f"({met})"
            line = f"| {r.figure} | {r.value} | {r.peer} | {r.peer_value} | {r.ratio} | {r.target} | {met} |"
            lines.append(line + (f" {r.before} |" if before_label else ""))
        return "\n".join(lines)


def before_text(value, ratio):
    """The earlier build's cell: its figure and its ratio to the same peer."""
    return f"{value}, {ratio}" if value != "—" else ratio


def ratio_text(ratio, digits=2):
    return f"{ratio:.{digits}f}×"


# What a failed measurement raises; anything else is a fault of the suite.
MEASUREMENT_ERRORS = (FigureError, OSError, ValueError, KeyError, IndexError, subprocess.SubprocessError)


@contextlib.contextmanager
def producing(table, figure):
    """Runs one group of figures; a failure is recorded in the table and the
    suite goes on with the next group."""
    log(f"measuring {figure}")
    try:
        yield
    except MEASUREMENT_ERRORS as error:
        table.fail(figure, error)


# ----------------------------------------------------------------- figures

@dataclass(frozen=True)
class MuslBuild:
    """The static musl build of vorpel and the C floor built with musl."""
    vorpel: Path
    floor: Path


@dataclass(frozen=True)
class Before:
    """An earlier build of vorpel (and its static musl build), measured in
    the same rounds as the current one, so that one run gives before and
    after for each figure."""
    vorpel: Path
    musl_vorpel: Path | None


class Suite:
    def __init__(self, plan, vorpel, tools, floors, scratch, musl=None, before=None):
        self.plan = plan
        self.musl = musl
        self.before = before
        self.vorpel = str(vorpel)
        self.tools = tools
        self.floors = floors
        self.scratch = scratch
        self.table = Table()

    def tool(self, name):
        return str(self.tools / name)

    def timed_copy(self, program):
        """A stripped copy of the program in the scratch folder, which is
        what the start-up figures time. Stripped, as the release archives
        and the Debian package ship the program: its symbol tables alone
        made it start 0.7 % slower. How the file's pages came into the page
        cache changes how many page faults a start takes (the same program
        made 23 faults just after it was written and 28 once read back from
        disk, and 27 as a `cp` of it), so each copy is written to disk,
        dropped from the cache and read back once, as a program is that was
        not written just now."""
        copies = self.scratch / "programs"
        copies.mkdir(exist_ok=True)
        copy = copies / f"{len(list(copies.iterdir()))}-{Path(program).name}"
        run_checked(["strip", "-o", str(copy), str(program)])
        settle_in_cache(copy)
        return str(copy)

    def startup(self):
        """Start-up of the main build (the release archive's build, static
        with glibc) and, where Zig built them, of the static musl build and
        its own C floor, all in the
        same interleaved rounds, so that each build meets the floor built
        with its own C library under the same load."""
        zandle_line = b"MOCK_ZANDLE_UP:mock-zandle\n"
        commands = {
            "zandle": [self.timed_copy(self.vorpel), "--mode", "zandle"],
            "true": ["/bin/true"],
            "static-c": [self.timed_copy(self.tool("print_line"))],
            "shell": [str(self.floors / "print_line.sh")],
        }
        if self.musl:
            commands["zandle-musl"] = [self.timed_copy(self.musl.vorpel), "--mode", "zandle"]
            commands["static-c-musl"] = [self.timed_copy(self.musl.floor)]
        if self.before:
            commands["zandle-before"] = [self.timed_copy(self.before.vorpel), "--mode", "zandle"]
            if self.musl and self.before.musl_vorpel:
                commands["zandle-musl-before"] = [self.timed_copy(self.before.musl_vorpel), "--mode", "zandle"]
        for name, argv in commands.items():
            if name != "true":
                expect_output(argv, zandle_line)
        t = hyperfine_medians(commands, self.plan.process_rounds, self.plan.process_runs,
                              self.plan.warmup, self.scratch)

        def before(build, peer):
            if build not in t:
                return ""
            return before_text(milliseconds(t[build]), ratio_text(t[build] / t[peer]))

        figure = "Start-up, `--mode zandle` (median wall time)"
        z = t["zandle"]
        self.table.add(figure, milliseconds(z), "`/bin/true`", milliseconds(t["true"]),
                       ratio_text(z / t["true"]), "≤ 1.00×", z / t["true"] <= 1.0,
                       before("zandle-before", "true"))
        self.table.add(figure, milliseconds(z), "static C, one `write`", milliseconds(t["static-c"]),
                       ratio_text(z / t["static-c"]), before=before("zandle-before", "static-c"))
        self.table.add(figure, milliseconds(z), "POSIX shell stub", milliseconds(t["shell"]),
                       ratio_text(z / t["shell"]), before=before("zandle-before", "shell"))
        if self.musl:
            m, floor = t["zandle-musl"], t["static-c-musl"]
            self.table.add("Start-up, `--mode zandle`, static musl build (median wall time)", milliseconds(m),
                           "static musl C, one `write`", milliseconds(floor), ratio_text(m / floor),
                           before=before("zandle-musl-before", "static-c-musl"))
        # The targets are judged on paired starts, which a drifting load
        # cannot tilt towards one side as it can a round of one program.
        pairs = [("", "zandle", "static-c", "static C, one `write`", STARTUP_LIMIT)]
        if self.musl:
            pairs.append((", static musl build", "zandle-musl", "static-c-musl", "static musl C, one `write`",
                          STARTUP_MUSL_LIMIT))
        for label, build, floor, peer, limit in pairs:
            # Three decimals, so that the verdict can be read off the ratio.
            ratio = paired_ratio(self.tool("start_pairs"), self.plan.start_pairs, commands[build], commands[floor])
            earlier = ""
            if f"{build}-before" in commands:
                earlier = ratio_text(paired_ratio(self.tool("start_pairs"), self.plan.start_pairs,
                                                  commands[f"{build}-before"], commands[floor]), 3)
            self.table.add(f"Start-up, `--mode zandle`{label}, {self.plan.start_pairs} paired starts "
                           "(median of the pair ratios)", "—", peer, "—", ratio_text(ratio, 3),
                           f"≤ {limit:.2f}×", ratio <= limit, earlier)

    def startup_calls(self):
        """System calls from exec to exit of `--mode zandle` and of the floor
        with the same C library; BENCHMARKS.md explains each one beyond it."""
        before = self.before or Before(None, None)
        pairs = [("", self.vorpel, before.vorpel, "static C, one `write`", [self.tool("print_line")])]
        if self.musl:
            pairs.append((", static musl build", self.musl.vorpel, before.musl_vorpel,
                          "static musl C, one `write`", [str(self.musl.floor)]))
        for label, program, earlier, peer, floor_argv in pairs:
            calls = system_calls([str(program), "--mode", "zandle"], self.scratch)
            floor = system_calls(floor_argv, self.scratch)
            earlier_text = ""
            if earlier:
                earlier_calls = system_calls([str(earlier), "--mode", "zandle"], self.scratch)
                earlier_text = before_text(str(earlier_calls), ratio_text(earlier_calls / floor))
            self.table.add(f"System calls, `--mode zandle`{label}, exec to exit", str(calls), peer, str(floor),
                           ratio_text(calls / floor), before=earlier_text)

    def session(self):
        ready = b"VORPEL_READY:x\n"
        commands = {
            "session": [self.vorpel, "--orvel", "/bin/true", "--id", "x"],
            "spawn-floor": [self.tool("spawn_twice"), "/bin/true"],
            "shell": [str(self.floors / "spawn_twice.sh")],
        }
        if self.before:
            commands["session-before"] = [str(self.before.vorpel), "--orvel", "/bin/true", "--id", "x"]
        for argv in commands.values():
            expect_output(argv, ready)
        t = hyperfine_medians(commands, self.plan.process_rounds, self.plan.process_runs,
                              self.plan.warmup, self.scratch)
        figure = "Session, `--orvel /bin/true --id x` (median wall time)"
        s = t["session"]
        for peer_name, peer, target in (("spawn-floor", "static C, two `posix_spawn`", 1.15),
                                        ("shell", "POSIX shell stub", None)):
            earlier = ""
            if "session-before" in t:
                earlier = before_text(milliseconds(t["session-before"]),
                                      ratio_text(t["session-before"] / t[peer_name]))
            ratio = s / t[peer_name]
            self.table.add(figure, milliseconds(s), peer, milliseconds(t[peer_name]), ratio_text(ratio),
                           f"≤ {target:.2f}×" if target else "—", ratio <= target if target else None, earlier)

    def echo(self, patterns, big_file):
        """Echo against cat on the same bytes: the history text through a pipe
        and from a file, and ASCII text through a pipe, which shows what the
        validation of other scripts costs; then the history text through a
        pipe again with two busy loops running, where CPU time decides."""
        size = self.plan.big_input
        count_line = f"mock echo brief ({size} history bytes)\n".encode()
        feed = self.tool("feed")
        echo = [self.vorpel, "--mode", "echo"]

        def pipe(kind):
            return [feed, "pipe", str(size), str(patterns[kind]), "--"]

        from_file = [feed, "file", str(big_file), "--"]
        commands = {
            "echo-pipe": pipe("history") + echo,
            "cat-pipe": pipe("history") + ["cat"],
            "echo-pipe-ascii": pipe("ascii") + echo,
            "cat-pipe-ascii": pipe("ascii") + ["cat"],
            "echo-file": from_file + echo,
            "cat-file": from_file + ["cat"],
        }
        if self.before:
            echo_before = [str(self.before.vorpel), "--mode", "echo"]
            commands.update({
                "echo-pipe-before": pipe("history") + echo_before,
                "echo-pipe-ascii-before": pipe("ascii") + echo_before,
                "echo-file-before": from_file + echo_before,
            })
        for name in [name for name in commands if name.startswith("echo-")]:
            expect_output(commands[name], count_line)
        t = hyperfine_medians(commands, self.plan.stream_rounds, self.plan.stream_runs,
                              self.plan.warmup, self.scratch)
        self.echo_rows(t, size, (("echo-pipe", "cat-pipe", "history text through a pipe", 0.90),
                                 ("echo-pipe-ascii", "cat-pipe-ascii", "ASCII text through a pipe", 0.95),
                                 ("echo-file", "cat-file", "history text from a file", 0.60)))
        busy = {name: commands[name] for name in ("echo-pipe", "cat-pipe", "echo-pipe-before") if name in commands}
        with busy_loops(BUSY_LOOPS):
            t = hyperfine_medians(busy, max(1, self.plan.stream_rounds // 2), self.plan.stream_runs,
                                  self.plan.warmup, self.scratch)
        self.echo_rows(t, size, (("echo-pipe", "cat-pipe",
                                  f"history text through a pipe, {BUSY_LOOPS} busy loops running", 0.80),))

    def echo_rows(self, times, size, rows):
        for echo_name, cat_name, what, target in rows:
            vorpel_rate = size / times[echo_name]
            cat_rate = size / times[cat_name]
            ratio = vorpel_rate / cat_rate
            earlier = ""
            if f"{echo_name}-before" in times:
                earlier_rate = size / times[f"{echo_name}-before"]
                earlier = before_text(rate_text(earlier_rate, "B/s"), ratio_text(earlier_rate / cat_rate))
            self.table.add(f"Echo, {size_text(size)} of {what} (median throughput)",
                           rate_text(vorpel_rate, "B/s"), "`cat >/dev/null`, same way in",
                           rate_text(cat_rate, "B/s"), ratio_text(ratio), f"≥ {target:.2f}×", ratio >= target,
                           earlier)

    def memory(self, small_file, big_file):
        runs = self.plan.memory_runs
        stub = self.tool("static_true")
        ticks = self.plan.harness_ticks_bytes
        peer_line = peak_rss([self.tool("print_line")], self.scratch, runs)
        peer_spawn = peak_rss([self.tool("spawn_twice"), stub], self.scratch, runs)
        peer_tick = peak_rss([self.tool("tick_floor"), "0"], self.scratch, runs, read_bytes=ticks)
        peer_cat_small = peak_rss(["cat"], self.scratch, runs, stdin_path=small_file)
        peer_cat = peak_rss(["cat"], self.scratch, runs, stdin_path=big_file)

        def cases(vorpel):
            return [
                ("`--mode zandle`", [vorpel, "--mode", "zandle"], {}, "static C, one `write`", peer_line),
                ("session, static `--orvel` stub", [vorpel, "--orvel", stub, "--id", "x"], {},
                 "static C, two `posix_spawn`", peer_spawn),
                ("`--mode dummy`, period 0", [vorpel, "--mode", "dummy", "--orvel", stub, "--id", "x",
                                              "--heartbeat-ms", "0"], {"read_bytes": ticks},
                 "C `write` + `sched_yield` loop", peer_tick),
                ("`--mode hold-unbound`, period 0", [vorpel, "--mode", "hold-unbound", "--id", "x",
                                                     "--heartbeat-ms", "0"], {"read_bytes": ticks},
                 "C `write` + `sched_yield` loop", peer_tick),
                (f"`--mode echo`, {size_text(self.plan.small_input)} file", [vorpel, "--mode", "echo"],
                 {"stdin_path": small_file}, "`cat`, same input", peer_cat_small),
                (f"`--mode echo`, {size_text(self.plan.big_input)} file", [vorpel, "--mode", "echo"],
                 {"stdin_path": big_file}, "`cat`, same input", peer_cat),
            ]

        def peaks_of(vorpel):
            return [peak_rss(argv, self.scratch, runs, **options) for _, argv, options, _, _ in cases(vorpel)]

        peaks = peaks_of(self.vorpel)
        earlier = peaks_of(str(self.before.vorpel)) if self.before else None
        for index, (label, _, _, peer, peer_peak) in enumerate(cases(self.vorpel)):
            peak = peaks[index]
            earlier_text = ""
            if earlier:
                earlier_text = before_text(kib_text(earlier[index]), ratio_text(earlier[index] / peer_peak))
            self.table.add(f"Peak resident memory, {label}", kib_text(peak), peer, kib_text(peer_peak),
                           ratio_text(peak / peer_peak), "< 2 MiB", peak < MEMORY_LIMIT, earlier_text)
        small, big = peaks[4], peaks[5]
        earlier_text = f"{(earlier[5] - earlier[4]) / KIB:+.0f} KiB" if earlier else ""
        self.table.add(f"Peak memory growth, echo on {size_text(self.plan.big_input)} against "
                       f"{size_text(self.plan.small_input)}", f"{(big - small) / KIB:+.0f} KiB",
                       f"echo on {size_text(self.plan.small_input)}", kib_text(small), ratio_text(big / small),
                       "≤ +64 KiB", big - small <= MEMORY_GROWTH_LIMIT, earlier_text)

    def ticks(self):
        def harness(vorpel):
            return [vorpel, "--mode", "hold-unbound", "--id", "x", "--heartbeat-ms", "0"]

        commands = {"vorpel": harness(self.vorpel), "floor": [self.tool("tick_floor"), "0"]}
        if self.before:
            commands["before"] = harness(str(self.before.vorpel))
        rates = tick_rates(commands, self.plan, self.tools)
        ratio = rates["vorpel"] / rates["floor"]
        earlier = ""
        if self.before:
            earlier = before_text(rate_text(rates["before"], "lines/s"), ratio_text(rates["before"] / rates["floor"]))
        self.table.add("Tick lines per second, period 0, into a pipe (median)",
                       rate_text(rates["vorpel"], "lines/s"), "C `write` + `sched_yield` loop",
                       rate_text(rates["floor"], "lines/s"), ratio_text(ratio), "≥ 0.90×", ratio >= 0.9, earlier)

    def intervals(self):
        n = self.plan.interval_ticks

        def harness(vorpel):
            return [vorpel, "--mode", "hold-unbound", "--id", "x", "--heartbeat-ms", str(TICK_PERIOD_MS)]

        vorpel = tick_interval(harness(self.vorpel), n, self.tools)
        floor = tick_interval([self.tool("tick_floor"), str(TICK_PERIOD_MS)], n, self.tools)
        earlier = tick_interval(harness(str(self.before.vorpel)), n, self.tools) if self.before else None
        peer = "C `write` + 10 ms `nanosleep` loop"
        for index, (what, target) in enumerate(((f"mean of {n}", f"< {TICK_MEAN_LIMIT_MS} ms"),
                                                (f"worst of {n}", "—"))):
            earlier_text = ""
            if earlier:
                earlier_text = before_text(milliseconds(earlier[index]), ratio_text(earlier[index] / floor[index]))
            met = vorpel[0] * 1e3 < TICK_MEAN_LIMIT_MS if index == 0 else None
            self.table.add(f"Tick interval at {TICK_PERIOD_MS} ms, {what}", milliseconds(vorpel[index]), peer,
                           milliseconds(floor[index]), ratio_text(vorpel[index] / floor[index]), target, met,
                           earlier_text)

    def utf8(self):
        rates = micro_benchmarks(self.plan, self.tools, self.scratch)
        floor = rates["memchr_floor/ascii"]
        floor_name = "`memchr`, same buffer"
        mixed_target = f"≥ {MIXED_VALIDATION_TARGET / 1e9:.0f} GB/s"
        rows = [
            ("`is_valid`, ASCII", "is_valid/ascii", "≥ 0.50× floor", lambda r: r / floor >= 0.5),
            ("`is_valid`, mixed 2- to 4-byte text", "is_valid/mixed", "≥ 1 GB/s", lambda r: r >= 1e9),
            ("`is_valid`, history text (echo's input)", "is_valid/history", "—", None),
            ("`StreamValidator` (echo's path), ASCII in 4093-byte pieces", "stream_validator/ascii", "—", None),
            ("`StreamValidator` (echo's path), mixed in 4093-byte pieces", "stream_validator/mixed", "—", None),
            ("`StreamValidator` (echo's path), mixed 2- to 4-byte text in 64 KiB pieces (a pipe's reads)",
             "stream_validator/mixed_pipe_reads", mixed_target, lambda r: r >= MIXED_VALIDATION_TARGET),
            ("`StreamValidator` (echo's path), history in 4093-byte pieces", "stream_validator/history", "—", None),
        ]
        # Each scan path on its own, in the order the build lists them
        # (portable first, the one echo takes last), so that one run shows
        # what each path gains.
        for name in sorted({key.split("/")[1] for key in rates if key.startswith("scan/")},
                           key=lambda path: SCAN_PATHS.index(path) if path in SCAN_PATHS else len(SCAN_PATHS)):
            for kind, label in (("ascii", "ASCII"), ("mixed", "mixed 2- to 4-byte text"), ("history", "history text")):
                rows.append((f"scan, {name} path, {label}", f"scan/{name}/{kind}", "—", None))
        for label, key, target, check in rows:
            rate = rates[key]
            self.table.add(f"UTF-8 validation in-process, {label} (median)", rate_text(rate, "B/s"), floor_name,
                           rate_text(floor, "B/s"), ratio_text(rate / floor), target,
                           check(rate) if check else None)
        memcpy = rates["memcpy_floor/ascii"]
        self.table.add("Memory floor, `memcpy` of the same buffer (median)", rate_text(memcpy, "B/s"), floor_name,
                       rate_text(floor, "B/s"), ratio_text(memcpy / floor))

    def run(self):
        small_file = self.scratch / "small.txt"
        big_file = self.scratch / "big.txt"
        patterns = {kind: self.scratch / f"pattern-{kind}.txt" for kind in ("history", "ascii")}
        with producing(self.table, "inputs"):
            inputs = [(patterns["history"], "history", MIB), (patterns["ascii"], "ascii", MIB),
                      (small_file, "history", self.plan.small_input), (big_file, "history", self.plan.big_input)]
            for path, kind, size in inputs:
                run_checked([self.tool("make_corpus"), kind, str(size), str(path)])
        with producing(self.table, "start-up"):
            self.startup()
        with producing(self.table, "start-up system calls"):
            self.startup_calls()
        with producing(self.table, "session"):
            self.session()
        with producing(self.table, "echo throughput"):
            self.echo(patterns, big_file)
        with producing(self.table, "peak memory"):
            self.memory(small_file, big_file)
        with producing(self.table, "tick rate"):
            self.ticks()
        with producing(self.table, "tick interval"):
            self.intervals()
        with producing(self.table, "UTF-8 validation"):
            self.utf8()


# ------------------------------------------------------------------ report

def machine_lines(build_dir):
    cpu = "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    compiler = "unknown"
    try:
        cache = Path(build_dir, "CMakeCache.txt").read_text()
        match = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.*)$", cache, re.M)
        if match:
            version = subprocess.run([match.group(1), "--version"], capture_output=True, text=True)
            compiler = version.stdout.splitlines()[0]
    except (OSError, IndexError):
        pass
    return [f"- CPU: {cpu}, {os.cpu_count()} logical CPUs",
            f"- Kernel: {platform.system()} {platform.release()}",
            f"- Compiler of the measured build: {compiler}",
            "- Load average at start and end: {} / {}"]


def load_average():
    return " ".join(f"{v:.2f}" for v in os.getloadavg())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="few runs, small inputs (CI)")
    parser.add_argument("--vorpel", required=True, type=Path)
    parser.add_argument("--tools", required=True, type=Path, help="build folder of the bench project")
    parser.add_argument("--build", required=True, type=Path, help="build folder of the main project")
    parser.add_argument("--musl-vorpel", type=Path, help="the static musl build of vorpel")
    parser.add_argument("--musl-floor", type=Path, help="the start-up floor built with musl")
    parser.add_argument("--musl-skipped", help="why there are no musl figures")
    parser.add_argument("--before", type=Path, help="an earlier vorpel, measured in the same rounds")
    parser.add_argument("--before-musl", type=Path, help="the static musl build of that earlier vorpel")
    parser.add_argument("--before-label", default="Before", help="the heading of the earlier build's column")
    args = parser.parse_args()
    if args.before_musl and not args.before:
        parser.error("--before-musl needs --before")
    musl = None
    if args.musl_vorpel and args.musl_floor:
        musl = MuslBuild(args.musl_vorpel.resolve(), args.musl_floor.resolve())
    before = None
    if args.before:
        before = Before(args.before.resolve(), args.before_musl.resolve() if args.before_musl else None)
    plan = QUICK if args.quick else FULL
    floors = Path(__file__).resolve().parent / "floors"

    # Inputs live under /tmp and go whatever happens, a termination included.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    scratch = Path(tempfile.mkdtemp(prefix="vorpel-bench-", dir="/tmp"))
    load_at_start = load_average()
    started = time.monotonic()
    try:
        suite = Suite(plan, args.vorpel.resolve(), args.tools.resolve(), floors, scratch, musl, before)
        suite.run()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    machine = machine_lines(args.build)
    machine[-1] = machine[-1].format(load_at_start, load_average())
    print(f"vorpel benchmarks, {plan.name} run ({time.monotonic() - started:.0f} s)\n")
    print("\n".join(machine) + "\n")
    print(suite.table.markdown(indicative=args.quick, before_label=args.before_label if before else None))
    if before:
        print(f"\n{args.before_label}: {before.vorpel}" + (f" and {before.musl_vorpel}" if before.musl_vorpel else "")
              + ", measured in the same rounds; each cell is its figure and its ratio to the same floor or peer."
              " In-process validation has no such cell: the SSE2 scan rows are the earlier build's path.")
    if args.quick:
        print("\nQuick run: few runs and small inputs; the figures are indicative and no target is asserted.")
    if args.musl_skipped:
        print(f"\nNo static musl rows: {args.musl_skipped}.")
    if suite.table.missing:
        print(f"\nNot produced: {', '.join(suite.table.missing)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
