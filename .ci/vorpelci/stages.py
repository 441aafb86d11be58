"""The CI stages of a fresh Debian 12 machine, in their order: this table
alone decides what runs where. Every stage runs even when an earlier one
failed; each starts with a time-stamped line, prints a line at least every
30 s, and one table of stages, durations and results ends the run, whose
exit code is 1 when any stage failed."""
import json
import os
import subprocess
import sys

from . import program, steps, table, tools
from .table import ROOT

# The stages of `run`, in their order (their functions: stages()).
STAGES = ("lint", "test", "package", "asan", "fuzz", "valgrind", "portable", "dist", "wine", "qemu", "ports",
          "hosted", "musl", "bench", "container")


def test():
    """The README's test command."""
    steps.need("cmake", "ninja=ninja-build", "g++", "clang++=clang", "/usr/include/gtest/gtest.h=libgtest-dev",
               "/usr/include/benchmark/benchmark.h=libbenchmark-dev", "/usr/lib/x86_64-linux-gnu/libc.a=libc6-dev",
               "/usr/lib/gcc/x86_64-linux-gnu/12/libstdc++.a=libstdc++-12-dev")
    steps.run(["cmake", "--workflow", "--preset", "test"])


def dist():
    """The release files, before the emulated stages, which test the
    archives' own programs. The second build runs while the files are
    checked and installed, which leave the processors idle much of the time."""
    from . import build_release, suites
    from .checks import installs as check_installs
    from .checks import release as check_release
    from .channels import archive
    manifest = build_release.build(table.targets())
    second = Background()
    second.start("second build", [sys.executable, ".ci/tool.py", "check-reproduce", os.path.join(manifest["folder"], "manifest.json")],
                 os.path.join(ROOT, "build", "reproduce.log"), show=True)
    checks = {"release files": lambda: check_release.check(manifest),
              "archives": lambda: archive.check_all(manifest),
              **{f"suite of {row['target']}":
                 (lambda row=row: suites.test_target(row, archive.release_program(row)))
                 for row in table.targets(run="native")},
              "installs": lambda: check_installs.check(manifest),
              "second build": second.wait}
    steps.each(checks, lambda name: checks[name](), "dist check")


def emulated(run):
    """The suites of the rows that run here under an emulator, each against
    its archive's program; without release files of this commit (the dist
    stage failed, or did not run), against the suite's own build."""
    from . import suites
    from .channels import archive

    def one(row):
        program = archive.release_program(row)
        steps.log(f"{row['target']}: the program under test is " +
                  (f"{program}, from the release archive" if program else "the suite's own build"))
        suites.test_target(row, program)
    rows = {row["target"]: row for row in table.targets(run=run)}
    steps.each(rows, lambda target: one(rows[target]), "suite of")


class Background:
    """A command started early, beside the steps that leave processors
    idle, that a later step waits for; its output goes to a log. With show,
    waiting shows the log and fails when the command failed; without, a
    failure only costs time (the musl build: its stage builds again)."""

    def __init__(self):
        self.process = None

    def start(self, label, command, log, show=False):
        os.makedirs(os.path.dirname(log), exist_ok=True)
        self.label, self.log, self.show = label, log, show
        with open(log, "w") as output:
            self.process = subprocess.Popen(command, cwd=ROOT, stdout=output, stderr=subprocess.STDOUT)
        steps.log(f"the {label} started in the background ({os.path.relpath(log, ROOT)})")

    def wait(self):
        if self.process is None:
            return
        status, self.process = self.process.wait(), None
        if self.show:
            with open(self.log) as output:
                print(output.read(), end="", flush=True)
            if status != 0:
                raise steps.Failed(f"the {self.label} failed ({steps.ended(status)})")
        else:
            steps.log(f"the background {self.label} " +
                      ("has ended" if status == 0 else f"failed ({self.log}); the stage builds again"))


# Set, each stage runs its cheapest part (cheapest()).
CHEAPEST = "VORPEL_CI_CHEAPEST"


def cheapest_asan():
    """The sanitizers' runtimes linked and started by one test."""
    from . import reliability
    steps.need(*reliability.NEEDS)
    folder = reliability.configure_and_build("asan", ["vorpel", "outcome_text_test"])
    steps.run([os.path.join(folder, "adapters", "mock", "tests", "outcome_text_test"), "--gtest_brief=1"],
              env={"ASAN_OPTIONS": "exitcode=86:detect_leaks=1", "UBSAN_OPTIONS": "exitcode=86:halt_on_error=1"})


def cheapest_dist():
    """Every target's release files built (each toolchain installed and
    started), checked, and installed by pip and npm; the package managers'
    matrix and the second build start no further tool."""
    from . import build_release
    from .channels import archive
    from .checks import installs as check_installs
    from .checks import release as check_release
    manifest = build_release.build(table.targets())
    check_release.check(manifest)
    archive.check_all(manifest, table.targets(run="native"))
    check_installs.check(manifest, channels=("pip", "npm"))


def zig_program(preset):
    """The program alone of a preset that the Zig toolchain builds; gives its path."""
    from . import ports
    steps.need(*ports.NEEDS)
    tools.zig()
    folder = ports.build_folder(preset)
    steps.run(["cmake", "--preset", preset, "-B", folder], quiet=True)
    steps.without_progress(["cmake", "--build", folder, "--target", "vorpel"])
    return os.path.join(folder, "adapters", "mock", "vorpel")


def cheapest_ports():
    """The Zig toolchain's build of one program for a system whose suite
    runs nowhere here, and its header read."""
    for row in table.targets(run="none")[:1]:
        facts = program.facts(zig_program(row["suite"]["preset"]))
        if facts.npm != (row["npm"]["os"], row["npm"]["cpu"]):
            raise steps.Failed(f"{row['target']}: its vorpel is {facts.format} {facts.arch}")


def cheapest_musl():
    steps.run([zig_program("linux-musl"), "--mode", "zandle", "--id", "z1"])


def hosted_matrix():
    from . import hosted
    print(json.dumps(hosted.matrix()), flush=True)


def not_in_a_chroot():
    raise steps.NotRun("not rehearsed: its emulator needs a user namespace of its own, which a chroot cannot make")


def in_the_rehearsal():
    raise steps.NotRun("this is the rehearsal: it is not run again inside it")


def cheapest():
    """What the rehearsed container jobs run in a pure Debian 12
    (container.py), with CHEAPEST set: each stage's cheapest part, which
    installs what the whole stage needs the way the stage does, and starts
    every tool that it uses. A stage not named runs whole."""
    from . import reliability
    return {"asan": cheapest_asan,
            "fuzz": lambda: reliability.fuzz(targets=["fuzz_quote"], seconds=1),
            "portable": lambda: reliability.fuzz(preset="fuzz-portable", targets=["fuzz_utf8"], seconds=1),
            "dist": cheapest_dist, "wine": not_in_a_chroot, "qemu": not_in_a_chroot,
            "ports": cheapest_ports,
            "hosted": hosted_matrix,
            "musl": cheapest_musl,
            "container": in_the_rehearsal}


def stages(asked):
    from . import hosted, portability, ports, reliability
    from .checks import lint as check_lint
    from .checks import debian_package as check_debian_package
    musl_build = Background()

    def wine():
        if "musl" in asked:
            steps.need("/usr/src/googletest/CMakeLists.txt=googletest")
            tools.zig()
            musl_build.start("musl build", ["sh", "-c", "cmake --preset linux-musl -B build/linux-musl >/dev/null"
                                            " && cmake --build build/linux-musl"],
                             os.path.join(ROOT, "build", "musl-prebuild.log"))
        emulated("wine")

    def musl():
        musl_build.wait()
        ports.musl()

    # The rehearsal runs beside the other stages from the start: most of
    # its time is debootstrap's and dpkg's, which leave processors idle.
    rehearsal = Background()
    if "container" in asked and not os.environ.get(CHEAPEST):
        rehearsal.start("container rehearsal", [sys.executable, ".ci/tool.py", "rehearse-container"],
                        os.path.join(ROOT, "build", "container.log"), show=True)

    run = {"lint": check_lint.stage, "test": test, "package": check_debian_package.stage,
           "asan": reliability.asan, "fuzz": reliability.fuzz, "valgrind": reliability.valgrind,
           "portable": portability.stage, "dist": dist, "wine": wine, "qemu": lambda: emulated("qemu"),
           "ports": ports.unrunnable, "hosted": hosted.rehearse, "musl": musl,
           "bench": lambda: steps.run(["bash", "bench/run.sh", "--quick", "build/ci"]),
           "container": rehearsal.wait}
    if os.environ.get(CHEAPEST):
        run.update(cheapest())
    return [(name, run[name]) for name in STAGES]


def run(names=(), plan=None):
    """The stages of this machine, all or the NAMES, in their order; gives
    the exit code. PLAN, a list of (stage, function), stands in for them
    (the tests of the run's verdict)."""
    os.makedirs(os.path.join(ROOT, "build"), exist_ok=True)
    known = list(STAGES) if plan is None else [name for name, _ in plan]
    asked = list(names) or known
    unknown = [name for name in asked if name not in known]
    if unknown:
        steps.log(f"stage: unknown stage {' '.join(unknown)} (stages: {' '.join(known)})")
        return 2
    return steps.run_steps("stage", stages(asked) if plan is None else plan, asked, heartbeat=30)
