"""A measuring tool, not a CI stage: this machine's static program on glibc and on musl, side by
side: stripped size, system calls and start-up of --mode zandle, and the suite against each."""
import os
import re
import statistics
import subprocess
import time

from vorpelci import program, steps, tools
from vorpelci.table import ROOT

BUILD = os.path.join(ROOT, "build", "libc-compare")
# libc: (preset, extra configure options)
BUILDS = {"glibc": ("release", []), "musl": ("linux-musl", ["-DVORPEL_BUILD_TESTS=OFF"])}


def program_of(libc):
    return os.path.join(BUILD, libc, "adapters", "mock", "vorpel")


def build_all():
    steps.need("strace", "cmake", "ninja=ninja-build")
    tools.zig()
    for libc, (preset, options) in BUILDS.items():
        folder = os.path.join(BUILD, libc)
        steps.run(["cmake", "--preset", preset, "-B", folder, "-DVORPEL_REPRODUCIBLE=ON",
                   *options], quiet=True)
        steps.run(["cmake", "--build", folder, "--target", "vorpel"], quiet=True)
        foreign = program.facts(program_of(libc)).foreign_libraries()
        if foreign:
            raise steps.Failed(f"the {libc} program needs more than the system gives: "
                               f"{', '.join(foreign)}")


def system_calls(vorpel):
    """How many system calls one --mode zandle makes from execve to exit."""
    done = subprocess.run(["strace", "-f", vorpel, "--mode", "zandle"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    # strace's own lines (execve itself, the exit notice) are not calls made.
    return sum(1 for line in done.stderr.splitlines() if not line.startswith(("execve(", "+++")))


def start_once(vorpel):
    """Microseconds from start to end of one --mode zandle process."""
    begin = time.perf_counter_ns()
    subprocess.run([vorpel, "--mode", "zandle"], stdout=subprocess.DEVNULL, check=True)
    return (time.perf_counter_ns() - begin) / 1000


def start_up(pairs):
    """Prints the start-up times of both programs."""
    # Started in alternating pairs, so that a drift in the machine's speed hits both alike.
    glibc, musl = program_of("glibc"), program_of("musl")
    for vorpel in (glibc, musl):  # warm the page cache
        start_once(vorpel)
    times = {"glibc": [], "musl": []}
    ratios = []
    for _ in range(pairs):
        first, second = start_once(glibc), start_once(musl)
        times["glibc"].append(first)
        times["musl"].append(second)
        ratios.append(second / first)
    print(f"start-up of --mode zandle, {pairs} alternating pairs, "
          "microseconds (min / median / max):")
    for libc, values in times.items():
        print(f"  {libc:6} {min(values):8.0f} {statistics.median(values):8.0f} {max(values):8.0f}")
    print(f"  musl / glibc, median of the pair ratios: {statistics.median(ratios):.2f}", flush=True)


def suites():
    """Prints how build/ci's whole suite fares against each program, where that build is."""
    if not os.path.isfile(os.path.join(ROOT, "build", "ci", "CTestTestfile.cmake")):
        return
    print("the whole suite (build/ci) against each program:")
    for libc in BUILDS:
        done = subprocess.run(["ctest", "--preset", "ci"], cwd=ROOT,
                              env={**os.environ, "VORPEL_TEST_BINARY": program_of(libc)},
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        with open(os.path.join(BUILD, f"suite-{libc}.log"), "w") as log:
            log.write(done.stdout)
        summary = re.search(r"^[0-9]+% tests passed.*$", done.stdout, re.M)
        print(f"  {libc:6} "
              f"{summary.group(0) if summary else 'no summary (exit code %d)' % done.returncode}")
        failed = re.search(r"^The following tests FAILED:\n(.*?)(?=^Errors|\Z)", done.stdout,
                           re.M | re.S)
        if failed:
            print("".join(f"    {line}\n" for line in failed.group(0).splitlines()), end="")


def measure(pairs=500):
    """Builds both programs, then prints each figure side by side."""
    build_all()
    print(f"{'libc':<6} {'bytes':>10} {'syscalls':>10}")
    for libc in BUILDS:
        print(f"{libc:<6} {os.path.getsize(program_of(libc)):>10} "
              f"{system_calls(program_of(libc)):>10}")
    start_up(pairs)
    suites()
