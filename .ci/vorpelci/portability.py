"""The stage portable: the code paths that other targets take, tested on this machine, in parts
that each run even when an earlier one failed."""
import os

from . import reliability, steps
from .table import ROOT

UTF8_TESTS = ("utf8_test", "utf8_paths_test", "utf8_sweep_test")
FORCED_PATHS = ("avx2", "sse2")


def suite():
    """The whole suite with the portable UTF-8 validator, wait and test support."""
    steps.run(["cmake", "--workflow", "--preset", "portable"])


def fuzz():
    """fuzz_utf8 of the portable build replays its corpus and fuzzes briefly."""
    reliability.fuzz(preset="fuzz-portable", targets=["fuzz_utf8"])


def has_avx2():
    try:
        with open("/proc/cpuinfo") as cpus:
            return "avx2" in cpus.read().split()
    except OSError:
        return False


def paths():
    """The UTF-8 tests once more with each path forced at build time, not asked of the processor."""
    # One build folder, so that the second build recompiles only what the choice changes.
    folder = os.path.join(ROOT, os.environ.get("VORPEL_UTF8_FORCED_BUILD")
                          or os.path.join("build", "utf8-forced"))
    chosen = list(FORCED_PATHS)
    if not has_avx2():
        steps.log("skipped VORPEL_UTF8_PATH=avx2: this processor has no AVX2")
        chosen.remove("avx2")
    failed = []
    for path in chosen:
        steps.run(["cmake", "--preset", "ci", "-B", folder, f"-DVORPEL_UTF8_PATH={path}"],
                  quiet=True)
        steps.without_progress(["cmake", "--build", folder, "--target", *UTF8_TESTS])
        for test in UTF8_TESTS:
            done = steps.run([os.path.join(folder, "adapters", "mock", "tests", test),
                              "--gtest_brief=1"], check=False)
            print(f"{'ok  ' if done.returncode == 0 else 'FAIL'}  {test}, "
                  f"VORPEL_UTF8_PATH={path}", flush=True)
            if done.returncode != 0:
                failed.append(f"{test} with VORPEL_UTF8_PATH={path}")
    if failed:
        raise steps.Failed(f"the forced UTF-8 paths: {', '.join(failed)} failed")


PARTS = {"suite": suite, "fuzz": fuzz, "paths": paths}


def stage():
    steps.each(PARTS, lambda name: PARTS[name](), "portability part")
