"""The stages that take the Zig cross toolchain (tools.zig) to systems whose
headers and C library this machine does not have:

  unrunnable  the test build (suite.preset) of every target whose suite
              runs nowhere here (suite.run none): the program, its library
              and every test executable compiled against that system's own
              headers, warnings as errors, each executable's header of the
              target's format and machine. They cannot run here, so nothing
              is claimed about how they behave.
  musl        preset linux-musl: the static program of this machine built
              against musl, and the whole suite run natively.

A fresh machine pays zig's build of libc++ once per target (cached in
~/.cache/zig, or $ZIG_GLOBAL_CACHE_DIR). Builds go to build/<preset>, or to
$VORPEL_PORTS_BUILD/<preset>."""
import glob
import importlib.util
import os
import time

from . import program, steps, table, tools
from .table import ROOT

NEEDS = ("cmake", "ninja=ninja-build", "llvm-readobj=llvm", "/usr/src/googletest/CMakeLists.txt=googletest")


def build_folder(preset):
    return os.path.join(os.environ.get("VORPEL_PORTS_BUILD") or os.path.join(ROOT, "build"), preset)


def build_preset(preset):
    """Configures and builds one preset; warnings and errors are shown,
    progress lines are not. Gives the build folder."""
    folder, started = build_folder(preset), time.monotonic()
    steps.log(f"== {preset}: configure and build in {os.path.relpath(folder, ROOT)}")
    steps.run(["cmake", "--preset", preset, "-B", folder], quiet=True)
    steps.without_progress(["cmake", "--build", folder])
    steps.log(f"== {preset}: built in {int(time.monotonic() - started)} s")
    return folder


def expected_executables(build):
    """The executables every test build must link: the program, the helper
    programs and one test executable per *_test.cpp."""
    if importlib.util.find_spec(f"{__package__}.test_programs") is not None:
        from . import test_programs
        return test_programs.executables(build)
    # To be removed once the suites' module test_programs, which lists them
    # once, is merged.
    tests = sorted(glob.glob(os.path.join(ROOT, "adapters", "mock", "tests", "*_test.cpp")))
    return [os.path.join(build, "adapters", "mock", "vorpel"),
            os.path.join(build, "adapters", "mock", "tests", "support", "vorpel_recorder"),
            os.path.join(build, "adapters", "mock", "tests", "support", "vorpel_launcher"),
            *(os.path.join(build, "adapters", "mock", "tests", os.path.basename(source)[:-len(".cpp")])
              for source in tests)]


def wrong_headers(build, npm_os, npm_cpu):
    """Each expected executable that is missing, not executable, or whose
    header is not of npm's OS and CPU, with what it is instead."""
    found = []
    for path in expected_executables(build):
        shown = os.path.relpath(path, build)
        if not os.path.isfile(path) or not os.access(path, os.X_OK):
            found.append(f"{shown} (missing, or not executable)")
            continue
        try:
            facts = program.facts(path)
        except program.NotAProgram as error:
            found.append(f"{shown} ({error})")
            continue
        if facts.npm != (npm_os, npm_cpu):
            found.append(f"{shown} ({facts.format} {facts.arch})")
    return found


def check_headers(target, build, npm_os, npm_cpu):
    wrong = wrong_headers(build, npm_os, npm_cpu)
    if wrong:
        raise steps.Failed(f"{target}: not a {npm_os}-{npm_cpu} executable: {', '.join(wrong)}")
    steps.log(f"== {target}: {len(expected_executables(build))} executables, each a {npm_os}-{npm_cpu} one")


def unrunnable():
    steps.need(*NEEDS)
    tools.zig()

    def one(row):
        build = build_preset(row["suite"]["preset"])
        check_headers(row["target"], build, row["npm"]["os"], row["npm"]["cpu"])
    rows = {row["target"]: row for row in table.targets(run="none")}
    steps.each(rows, lambda name: one(rows[name]), "test build of")
    steps.log(f"== the programs of {', '.join(rows)} cannot run here: none of them was started")


def musl():
    steps.need(*NEEDS)
    tools.zig()
    build = build_preset("linux-musl")
    npm_os, npm_cpu = program.npm_platform_here()
    check_headers("linux-musl", build, npm_os, npm_cpu)
    vorpel = os.path.join(build, "adapters", "mock", "vorpel")
    foreign = program.facts(vorpel).foreign_libraries()
    if foreign:
        raise steps.Failed(f"linux-musl: vorpel is not self-contained and static: it needs {', '.join(foreign)}")
    started = time.monotonic()
    steps.log("== linux-musl: the whole suite, natively")
    # The test preset's settings; a preset would ignore --test-dir.
    steps.run(["ctest", "--test-dir", build, "--output-on-failure", "--no-tests=error", "--timeout", "300",
               "--parallel", "2"])
    steps.log(f"== linux-musl: tests ran in {int(time.monotonic() - started)} s")
