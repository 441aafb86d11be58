#!/usr/bin/env python3
"""The release and CI layer's one command line: each command, its function and its arguments."""
import argparse
import os
import shlex
import sys

CI = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, CI)
sys.path.append(os.path.join(os.path.dirname(CI), "bench"))
import measure_libc  # noqa: E402
from vorpelci import build_release, container, docs, hosted, portability, ports  # noqa: E402
from vorpelci import reliability, stages, steps, suites, table, tools  # noqa: E402
from vorpelci import manifest as manifests  # noqa: E402
from vorpelci.channels import archive  # noqa: E402
from vorpelci.checks import debian_package, installs, release, reproduce  # noqa: E402
from vorpelci.checks import lint as check_lint  # noqa: E402
from vorpelci import workflow_rules as workflows  # noqa: E402
from vorpelci.table import TableError  # noqa: E402


def build_release_files(out, build, targets):
    rows = [table.target(name) for name in targets] or table.targets()
    build_release.build(rows, out and os.path.abspath(out), build and os.path.abspath(build))


def check_release(manifest):
    steps.need("llvm-readobj=llvm")  # the channels' checks read the programs' headers
    release.check(manifest)


def check_archive(manifest, targets):
    findings = archive.check_files(manifest, [table.target(name) for name in targets] or None)
    if findings:
        raise steps.Failed("; ".join(findings))


def readme_test():
    steps.need("cmake", "ninja=ninja-build", "g++", "clang++=clang",
               "/usr/include/gtest/gtest.h=libgtest-dev",
               "/usr/include/benchmark/benchmark.h=libbenchmark-dev",
               "/usr/lib/x86_64-linux-gnu/libc.a=libc6-dev",
               "/usr/lib/gcc/x86_64-linux-gnu/12/libstdc++.a=libstdc++-12-dev")
    steps.run(["cmake", "--workflow", "--preset", "test"])


def test_suites(run):
    """Each suite of the rows that run as RUN, against its archive's program where dist/ has
    this commit's files, else against the suite's own build."""
    def one(row):
        program = archive.release_program(row)
        steps.log(f"{row['target']}: the program under test is " +
                  (f"{program}, from the release archive" if program else "the suite's own build"))
        suites.test_target(row, program)
    rows = {row["target"]: row for row in table.targets(run=run)}
    steps.each(rows, lambda target: one(rows[target]), "suite of")


def build_musl():
    steps.need(*ports.NEEDS)
    tools.zig()
    ports.build_preset("linux-musl")


def read_manifest(path):
    """A manifest argument, read; one that cannot be read is a wrong argument."""
    try:
        return manifests.load(path)
    except (OSError, ValueError) as error:
        raise argparse.ArgumentTypeError(f"no manifest: {error}") from None


def run_stages(names, plan=stages.PLAN):
    if os.environ.get(stages.CHEAPEST):
        plan = container.cheapest_plan(plan)
    return stages.run(names, run_line, plan)


MANIFEST = ("manifest", {"type": read_manifest, "metavar": "MANIFEST"})
TARGETS = ("targets", {"nargs": "*", "metavar": "TARGET"})
NONE = []

# command: (function, what it does, its arguments as argparse takes them:
# (name, keywords), the name being the function's parameter)
COMMANDS = {
    "run": (run_stages, "the CI stages, or the named ones: .ci/run [STAGE...]",
            [("names", {"nargs": "*", "metavar": "STAGE"})]),
    # The stages' commands, in the stages' order.
    "lint": (check_lint.stage, "shellcheck, pyflakes, Python 3.9, docs, layer tests, workflows",
             NONE),
    "test": (readme_test, "the README's test command", NONE),
    "check-debian-package": (debian_package.stage,
                             "a build's installed tree, manual page, consumer and Debian package",
                             [("build", {"nargs": "?", "metavar": "BUILD",
                                         "help": "default build/ci"})]),
    "asan": (reliability.asan, "the suite under AddressSanitizer and UBSan", NONE),
    "fuzz": (reliability.fuzz, "the fuzzers, each for its time", NONE),
    "valgrind": (reliability.valgrind, "the program's modes under valgrind", NONE),
    "portable": (portability.stage, "the paths that other targets take, tested here", NONE),
    "build-release": (build_release_files, "the release files into dist/",
                      [("--out", {"help": "the release files' folder (default $VORPEL_DIST_OUT or "
                                  "dist)"}),
                       ("--build", {"help": "the build folder (default $VORPEL_DIST_BUILD or "
                                    "build/dist)"}),
                       TARGETS]),
    "check-reproduce": (reproduce.check, "a second build from a copy elsewhere, the same bytes",
                        [MANIFEST]),
    "check-release": (check_release, "a manifest's files, SHA256SUMS, each channel's checks",
                      [MANIFEST]),
    "check-installs": (installs.check, "every install a user makes, asking no registry, and the "
                       "suite against each", [MANIFEST]),
    "test-suites": (test_suites, "the suites of the rows that run as RUN, on their archives",
                    [("run", {"choices": ("native", "wine", "qemu"), "metavar": "RUN"})]),
    "build-ports": (ports.unrunnable, "the test builds of the targets that run nowhere here",
                    NONE),
    "rehearse-hosted": (hosted.rehearse, "the hosted suite jobs, run here where they can be",
                        NONE),
    "build-musl": (build_musl, "the musl build of the program and its suite", NONE),
    "test-musl": (ports.musl, "the musl build's suite, natively", NONE),
    "bench": (lambda: steps.run(["bash", "bench/run.sh", "--quick", "build/ci"]),
              "the benchmarks, briefly, against build/ci", NONE),
    "rehearse-container": (lambda jobs: container.rehearse(jobs or container.JOBS),
                           "the container jobs (or JOB...) in a pure Debian 12",
                           [("jobs", {"nargs": "*", "metavar": "JOB"})]),
    "cheapest": (container.cheapest, "a stage's cheapest part, as the container rehearsal runs it",
                 [("stage", {"choices": sorted(container.CHEAPEST), "metavar": "STAGE"})]),
    # The hosted jobs' commands.
    "hosted-matrix": (hosted.print_matrix, "the hosted suite jobs' matrix, one entry per target",
                      NONE),
    "hosted-pack": (lambda out: hosted.pack(os.path.abspath(out)),
                    "every target's test programs packed for the hosted jobs",
                    [("out", {"metavar": "OUT"})]),
    "hosted-suite": (hosted.run_suite_job,
                     "a target's packed tests against its release archive's program",
                     [("target", {"metavar": "TARGET"}), ("dist", {"metavar": "DIST"}),
                      ("packs", {"metavar": "PACKS"})]),
    "hosted-native-build": (hosted.native_build,
                            "the README's test command with the platform's own compiler", NONE),
    "check-workflows": (lambda root: workflows.check(os.path.abspath(root or table.ROOT)),
                        "the hosted workflows: actionlint and this project's rules",
                        [("root", {"nargs": "?", "metavar": "ROOT"})]),
    "check-release-tag": (table.check_release_tag, "fails unless TAG is v + the version",
                          [("tag", {"metavar": "TAG"})]),
    "check-sums": (lambda folder: manifests.check_sums(os.path.abspath(folder)),
                   "a folder of release files against its SHA256SUMS",
                   [("folder", {"metavar": "FOLDER"})]),
    "check-archive": (check_archive, "the release archives (of TARGET...) as a user takes them",
                      [MANIFEST, TARGETS]),
    # Commands for people.
    "install-tool": (lambda name: print(tools.folder(name)),
                     "installs a pinned tool (zig, actionlint, ...) once; prints its folder",
                     [("name", {"choices": sorted(tools.PINS), "metavar": "NAME"})]),
    "test-suite": (lambda target, program: suites.test_target(table.target(target), program),
                   "a target's whole suite here, as its row says, on its build or PROGRAM",
                   [("target", {"metavar": "TARGET"}),
                    ("program", {"nargs": "?", "metavar": "PROGRAM"})]),
    "pack-tests": (suites.pack_tests,
                   "a test build's programs, copied in its layout: BUILD OUT[.tar]",
                   [("build", {"metavar": "BUILD"}), ("out", {"metavar": "OUT"})]),
    "run-tests": (suites.run_tests, "packed tests against a program, each run directly",
                  [("tests", {"metavar": "TESTS"}), ("program", {"metavar": "PROGRAM"}),
                   ("--emulate", {"metavar": "TARGET",
                                  "help": "under the emulator of TARGET's qemu row"})]),
    "docs": (lambda check: docs.check(write=not check),
             "rewrite the docs' generated blocks from the table; --check: fail on stale docs",
             [("--check", {"action": "store_true"})]),
    "measure-libc": (measure_libc.measure, "glibc against musl: size, system calls, start-up",
                     [("pairs", {"nargs": "?", "type": int, "default": 500,
                                 "metavar": "PAIRS"})]),
}


def parser():
    commands = argparse.ArgumentParser(prog=".ci/tool.py", description=__doc__.split("\n")[0])
    chosen = commands.add_subparsers(dest="command", metavar="COMMAND")
    for name, (_, what, arguments) in COMMANDS.items():
        one = chosen.add_parser(name, help=what, description=what)
        for argument, keywords in arguments:
            one.add_argument(argument, **keywords)
    return commands


def usage():
    width = max(len(name) for name in COMMANDS)
    return "usage: .ci/tool.py COMMAND [ARGUMENT...] (COMMAND -h: its arguments)\n\n" + "\n".join(
        f"  {name:<{width}}  {what}" for name, (_, what, _) in sorted(COMMANDS.items()))


def run_line(line):
    """One command line of a stage, run in this process: its failure is the stage's."""
    try:
        arguments = vars(parser().parse_args(shlex.split(line)))
    except SystemExit:
        raise steps.Failed(f"{line}: not a command line of tool.py (above)") from None
    return COMMANDS[arguments.pop("command")][0](**arguments)


def main(argv, **given):
    """tool.py COMMAND [ARGUMENT...]; gives the exit code. The one place where a failure that
    no step runner took (Failed, or a table that cannot be right) becomes one FAILED line and
    exit code 1. GIVEN goes to the command's function (the tests' stand-in plans)."""
    if not argv:
        print(usage())
        return 2
    arguments = vars(parser().parse_args(argv))
    function = COMMANDS[arguments.pop("command")][0]
    try:
        code = function(**arguments, **given)
    except (steps.Failed, TableError) as failure:
        steps.log(f"{argv[0]}: FAILED: {failure}")
        return 1
    # Only the step runner gives a code of its own: its table says what failed.
    return code if function is run_stages else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
