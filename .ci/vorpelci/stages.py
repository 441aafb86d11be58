"""The CI stages of a fresh Debian 12 machine, in their order, and the commands each runs: this
table alone decides what runs where. Every stage runs even when an earlier one failed, and one
table of stages, durations and results ends the run."""
import os
import shlex
import subprocess
import sys
from typing import NamedTuple, Optional, Tuple

from . import steps
from .table import ROOT

# Set, the rehearsal's cheapest parts stand in for the stages that it names (container.py).
CHEAPEST = "VORPEL_CI_CHEAPEST"
MANIFEST = "dist/manifest.json"


class Stage(NamedTuple):
    """A stage: tool.py command lines, run in order. The first makes what the others take:
    they run only when it passed, each even when another failed; one ending in " &" runs in
    the background beside them. EARLY: the stage at whose start, when it is asked first, the
    first command starts in the background, beside stages that leave processors idle."""
    name: str
    commands: Tuple[str, ...]
    early: Optional[str] = None


PLAN = (
    Stage("lint", ("lint",)),
    Stage("test", ("test",)),
    Stage("package", ("check-debian-package",)),
    Stage("asan", ("asan",)),
    Stage("fuzz", ("fuzz",)),
    Stage("valgrind", ("valgrind",)),
    Stage("portable", ("portable",)),
    # The second build runs while the files are checked and installed, which leave the
    # processors idle much of the time.
    Stage("dist", ("build-release", f"check-reproduce {MANIFEST} &", f"check-release {MANIFEST}",
                   f"check-installs {MANIFEST}")),
    Stage("wine", ("test-suites wine",)),
    Stage("qemu", ("test-suites qemu",)),
    Stage("ports", ("build-ports",)),
    Stage("hosted", ("rehearse-hosted",)),
    # Wine's stage leaves processors idle while its server and consoles wait.
    Stage("musl", ("build-musl", "test-musl"), early="wine"),
    Stage("bench", ("bench",)),
    # Most of the rehearsal's time is debootstrap's and dpkg's.
    Stage("container", ("rehearse-container",), early="lint"),
)
STAGES = tuple(stage.name for stage in PLAN)


class Background:
    """A tool.py command started in the background, its output into a log that waiting shows."""

    def __init__(self, line, log):
        os.makedirs(os.path.dirname(log), exist_ok=True)
        self.line, self.log = line, log
        with open(log, "w") as output:
            self.process = subprocess.Popen([sys.executable, ".ci/tool.py", *shlex.split(line)],
                                            cwd=ROOT, stdout=output, stderr=subprocess.STDOUT)
        steps.log(f"{line}: started in the background ({os.path.relpath(log, ROOT)})")

    def wait(self):
        status = self.process.wait()
        with open(self.log) as output:
            print(output.read(), end="", flush=True)
        if status != 0:
            raise steps.Failed(f"{self.line}: {steps.ended(status)}")


def log_of(line):
    return os.path.join(ROOT, "build", "stages", line.split()[0] + ".log")


def run_stage(stage, command, started):
    """The stage's commands, by COMMAND (a function of a command line); STARTED: its first
    command, when it was started early."""
    first, *rest = stage.commands
    if started:
        started.wait()
    else:
        command(first)
    background = [Background(line[:-2], log_of(line)) for line in rest if line.endswith(" &")]
    parts = {line: (lambda line=line: command(line)) for line in rest if not line.endswith(" &")}
    parts.update({job.line: job.wait for job in background})
    if parts:
        steps.each(parts, lambda line: parts[line](), f"{stage.name} command")


def early_starts(asked, plan):
    """{stage: [stages started early at its start]}: a stage starts early at its EARLY stage
    when that is asked before it, else in its own turn."""
    starts = {}
    for stage in plan:
        if stage.name in asked and stage.early in asked[:asked.index(stage.name)]:
            starts.setdefault(stage.early, []).append(stage)
    return starts


def run(names, command, plan=PLAN):
    """The stages of PLAN, all or the NAMES, in their order, each command line run by COMMAND;
    gives the exit code."""
    os.makedirs(os.path.join(ROOT, "build"), exist_ok=True)
    known = [stage.name for stage in plan]
    asked = list(names) or known
    unknown = [name for name in asked if name not in known]
    if unknown:
        steps.log(f"stage: unknown stage {' '.join(unknown)} (stages: {' '.join(known)})")
        return 2
    starts, started = early_starts(asked, plan), {}

    def one(stage):
        def step():
            for early in starts.get(stage.name, []):
                started[early.name] = Background(early.commands[0], log_of(early.commands[0]))
            run_stage(stage, command, started.pop(stage.name, None))
        return stage.name, step
    return steps.run_steps("stage", [one(stage) for stage in plan], asked, heartbeat=30)
