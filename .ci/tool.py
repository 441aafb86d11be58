#!/usr/bin/env python3
"""The release and CI layer's one command line: each command, the function
that carries it out and its arguments. `.ci/tool.py` lists the commands."""
import argparse
import os
import sys

CI = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, CI)
sys.path.append(os.path.join(os.path.dirname(CI), "bench"))
import measure_libc  # noqa: E402
from vorpelci import build_release, container, docs, hosted, stages, steps, suites, table, tools  # noqa: E402
from vorpelci import manifest as manifests  # noqa: E402
from vorpelci.channels import archive  # noqa: E402
from vorpelci.checks import debian_package, installs, release, reproduce  # noqa: E402
from vorpelci import workflow_rules as workflows  # noqa: E402
from vorpelci.table import TableError  # noqa: E402


def build_release_files(out, build, targets):
    rows = [table.target(name) for name in targets] or table.targets()
    build_release.build(rows, out and os.path.abspath(out), build and os.path.abspath(build))


def check_release(manifest):
    steps.need("llvm-readobj=llvm")  # the channels' checks read the programs' headers
    release.check(manifest)


def check_archive(manifest, targets):
    archive.check_all(manifest, [table.target(name) for name in targets] or None)


def write_docs(check):
    if check:
        return docs.check()
    found = docs.problems(check=False)
    for problem in found:
        print(problem)
    if found:
        raise steps.Failed(f"the docs disagree with the table or the version ({len(found)} findings above)")


def read_manifest(path):
    """A manifest argument, read; one that cannot be read is a wrong argument."""
    try:
        return manifests.load(path)
    except (OSError, ValueError) as error:
        raise argparse.ArgumentTypeError(f"no manifest: {error}") from None


MANIFEST = ("manifest", {"type": read_manifest, "metavar": "MANIFEST"})
TARGETS = ("targets", {"nargs": "*", "metavar": "TARGET"})

# command: (function, what it does, its arguments as argparse takes them:
# (name, keywords), the name being the function's parameter)
COMMANDS = {
    "hosted-matrix": (hosted.print_matrix, "the hosted suite jobs' matrix, one entry per target", []),
    "hosted-pack": (lambda out: hosted.pack(os.path.abspath(out)),
                    "every target's test programs packed for the hosted jobs", [("out", {"metavar": "OUT"})]),
    "hosted-suite": (hosted.run_suite_job, "a target's packed tests against its release archive's program",
                     [("target", {"metavar": "TARGET"}), ("dist", {"metavar": "DIST"}),
                      ("packs", {"metavar": "PACKS"})]),
    "hosted-native-build": (hosted.native_build, "the README's test command with the platform's own compiler",
                            []),
    "check-workflows": (lambda root: workflows.check(os.path.abspath(root) if root else table.ROOT),
                        "the hosted workflows checked: actionlint and this project's rules",
                        [("root", {"nargs": "?", "metavar": "ROOT"})]),
    "run": (stages.run, "the CI stages of this machine, or the named ones: .ci/run [STAGE...]",
            [("names", {"nargs": "*", "metavar": "STAGE"})]),
    "install-tool": (lambda name: print(tools.folder(name)),
                     "installs a pinned tool (zig, actionlint, ...) once; prints its folder",
                     [("name", {"choices": sorted(tools.PINS), "metavar": "NAME"})]),
    "test-suite": (lambda target, program: suites.test_target(table.target(target), program),
                   "a target's whole suite here, as its row says, against its own build or PROGRAM",
                   [("target", {"metavar": "TARGET"}), ("program", {"nargs": "?", "metavar": "PROGRAM"})]),
    "pack-tests": (suites.pack_tests, "a test build's programs, copied in its layout: BUILD OUT[.tar]",
                   [("build", {"metavar": "BUILD"}), ("out", {"metavar": "OUT"})]),
    "run-tests": (suites.run_tests, "packed tests against a program, each run directly",
                  [("tests", {"metavar": "TESTS"}), ("program", {"metavar": "PROGRAM"}),
                   ("--emulate", {"metavar": "TARGET", "help": "under the emulator of TARGET's qemu row"})]),
    "docs": (write_docs, "rewrite the docs' generated blocks from the table; --check: fail on stale docs",
             [("--check", {"action": "store_true"})]),
    "check-debian-package": (debian_package.stage,
                             "the installed tree, manual page, consumer and Debian package of a build",
                             [("build", {"nargs": "?", "metavar": "BUILD", "help": "default build/ci"})]),
    "measure-libc": (measure_libc.measure, "glibc against musl: size, system calls, start-up",
                     [("pairs", {"nargs": "?", "type": int, "default": 500, "metavar": "PAIRS"})]),
    "build-release": (build_release_files, "the release files into dist/",
                      [("--out", {"help": "the release files' folder (default $VORPEL_DIST_OUT or dist)"}),
                       ("--build", {"help": "the build folder (default $VORPEL_DIST_BUILD or build/dist)"}),
                       TARGETS]),
    "check-release": (check_release, "the release files that a manifest lists, and SHA256SUMS", [MANIFEST]),
    "check-release-tag": (table.check_release_tag, "fails unless TAG is v + the project's version",
                          [("tag", {"metavar": "TAG"})]),
    "check-sums": (lambda folder: manifests.check_sums(os.path.abspath(folder)),
                   "a folder of release files against its SHA256SUMS", [("folder", {"metavar": "FOLDER"})]),
    "check-archive": (check_archive, "the release archives as a user takes them", [MANIFEST, TARGETS]),
    "check-reproduce": (reproduce.check,
                        "a second build from a copy elsewhere, the same bytes", [MANIFEST]),
    "rehearse-container": (lambda jobs: container.rehearse(jobs or container.JOBS),
                           "the container jobs local-ci and release (or JOB...) in a pure Debian 12, "
                           "each stage on its cheapest part", [("jobs", {"nargs": "*", "metavar": "JOB"})]),
    "check-installs": (installs.check,
                       "installs the release files of MANIFEST every way a user does, asking no registry, "
                       "and runs the suite against each", [MANIFEST]),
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


def main(argv, **given):
    """tool.py COMMAND [ARGUMENT...]; gives the exit code. The one place where
    a failure that no step runner took (Failed, or a table that cannot be
    right) becomes one FAILED line and exit code 1. GIVEN goes to the
    command's function: the tests give `run` a stand-in plan of stages."""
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
    return code if function is stages.run else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
