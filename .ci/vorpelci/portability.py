"""The paths that other targets take, tested on this machine, as one stage
of parts that each run even when an earlier one failed:

  suite  preset portable: the whole test suite with the portable UTF-8
         validator (no SSE2), the nanosleep wait (no clock_nanosleep) and
         the test support's forms for systems without pipe2, close_range,
         sigtimedwait or <pty.h>;
  fuzz   preset fuzz-portable: fuzz_utf8, whose reference decoder is
         independent of every validator path, replays its corpus and fuzzes
         briefly (the fuzz stage does the same with every path of the
         default build checked on each input);
  paths  the UTF-8 tests (the sweeps and guard pages among them) once more
         with each path forced at build time (VORPEL_UTF8_PATH=avx2, then
         sse2), which takes it without asking the processor; one build
         directory (VORPEL_UTF8_FORCED_BUILD, default build/utf8-forced), so
         that the second build recompiles only what the choice changes.

Which calls macOS and musl have is proven by building against their own
headers and libraries (the ports and musl stages)."""
import os

from . import reliability, steps
from .table import ROOT

UTF8_TESTS = ("utf8_test", "utf8_paths_test", "utf8_sweep_test")
FORCED_PATHS = ("avx2", "sse2")


def suite():
    steps.run(["cmake", "--workflow", "--preset", "portable"])


def fuzz():
    reliability.fuzz(preset="fuzz-portable", targets=["fuzz_utf8"])


def has_avx2():
    try:
        with open("/proc/cpuinfo") as cpus:
            return "avx2" in cpus.read().split()
    except OSError:
        return False


def paths():
    folder = os.path.join(ROOT, os.environ.get("VORPEL_UTF8_FORCED_BUILD") or os.path.join("build", "utf8-forced"))
    chosen = list(FORCED_PATHS)
    # A forced AVX2 build runs only where the processor has AVX2.
    if not has_avx2():
        steps.log("skipped VORPEL_UTF8_PATH=avx2: this processor has no AVX2")
        chosen.remove("avx2")
    failed = []
    for path in chosen:
        steps.run(["cmake", "--preset", "ci", "-B", folder, f"-DVORPEL_UTF8_PATH={path}"], quiet=True)
        steps.without_progress(["cmake", "--build", folder, "--target", *UTF8_TESTS])
        for test in UTF8_TESTS:
            done = steps.run([os.path.join(folder, "adapters", "mock", "tests", test), "--gtest_brief=1"], check=False)
            print(f"{'ok  ' if done.returncode == 0 else 'FAIL'}  {test}, VORPEL_UTF8_PATH={path}", flush=True)
            if done.returncode != 0:
                failed.append(f"{test} with VORPEL_UTF8_PATH={path}")
    if failed:
        raise steps.Failed(f"the forced UTF-8 paths: {', '.join(failed)} failed")


PARTS = {"suite": suite, "fuzz": fuzz, "paths": paths}


def stage():
    steps.each(PARTS, lambda name: PARTS[name](), "portability part")
