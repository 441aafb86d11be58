"""The stages that build with the Zig cross toolchain against systems whose headers and C library
this machine lacks: the test builds of the targets that run nowhere here, and the musl build.
Builds go to $VORPEL_PORTS_BUILD/<preset> when it is set, else build/<preset>."""
import os
import time

from . import program, steps, table, test_programs, tools
from .table import ROOT

NEEDS = ("cmake", "ninja=ninja-build", "llvm-readobj=llvm",
         "/usr/src/googletest/CMakeLists.txt=googletest")


def build_folder(preset):
    return os.path.join(os.environ.get("VORPEL_PORTS_BUILD") or os.path.join(ROOT, "build"),
                        preset)


def build_preset(preset):
    """Configures and builds PRESET, showing no progress lines; gives the build folder."""
    folder, started = build_folder(preset), time.monotonic()
    steps.log(f"== {preset}: configure and build in {os.path.relpath(folder, ROOT)}")
    steps.run(["cmake", "--preset", preset, "-B", folder], quiet=True)
    steps.without_progress(["cmake", "--build", folder])
    steps.log(f"== {preset}: built in {int(time.monotonic() - started)} s")
    return folder


def expected_executables(build):
    """The executables that every test build must link."""
    return test_programs.executables(build)


def wrong_headers(build, npm_os, npm_cpu):
    """Each expected executable that is missing or not one of npm's OS and CPU, with why."""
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
        raise steps.Failed(f"{target}: not a {npm_os}-{npm_cpu} executable: "
                           f"{', '.join(wrong)}")
    steps.log(f"== {target}: {len(expected_executables(build))} executables, "
              f"each a {npm_os}-{npm_cpu} one")


def unrunnable():
    """Builds and checks the test build of every target whose programs run nowhere here."""
    # They cannot run, so nothing is claimed about how they behave.
    steps.need(*NEEDS)
    tools.zig()

    def one(row):
        build = build_preset(row["suite"]["preset"])
        check_headers(row["target"], build, row["npm"]["os"], row["npm"]["cpu"])
    rows = {row["target"]: row for row in table.targets(run="none")}
    steps.each(rows, lambda name: one(rows[name]), "test build of")
    steps.log(f"== the programs of {', '.join(rows)} cannot run here: "
              "none of them was started")


def musl():
    """This machine's static program built against musl, and its whole suite run natively."""
    steps.need(*NEEDS)
    tools.zig()
    build = build_preset("linux-musl")
    npm_os, npm_cpu = program.npm_platform_here()
    check_headers("linux-musl", build, npm_os, npm_cpu)
    vorpel = os.path.join(build, "adapters", "mock", "vorpel")
    foreign = program.facts(vorpel).foreign_libraries()
    if foreign:
        raise steps.Failed("linux-musl: vorpel is not self-contained and static: "
                           f"it needs {', '.join(foreign)}")
    started = time.monotonic()
    steps.log("== linux-musl: the whole suite, natively")
    # The test preset's settings; a preset would ignore --test-dir.
    steps.run(["ctest", "--test-dir", build, "--output-on-failure", "--no-tests=error",
               "--timeout", "300", "--parallel", "2"])
    steps.log(f"== linux-musl: tests ran in {int(time.monotonic() - started)} s")
