"""The entry points: every command of .ci/tool.py, the module that carries
it out and what it does. A command's function takes its arguments and
gives the exit code."""
import importlib

# The stages of `run`, in their order (their functions: stages.py).
STAGES = ("lint", "test", "package", "asan", "fuzz", "valgrind", "portable", "dist", "wine", "qemu", "ports",
          "hosted", "musl", "bench", "container")

# command: (module, function, what it does)
COMMANDS = {
    "hosted-matrix": ("hosted", "matrix_command", "the hosted suite jobs' matrix, one entry per target"),
    "hosted-pack": ("hosted", "pack_command", "every target's test programs packed for the hosted jobs: OUT"),
    "hosted-suite": ("hosted", "suite_command",
                     "a target's packed tests against its release archive's program: TARGET DIST PACKS"),
    "hosted-native-build": ("hosted", "native_build", "the README's test command with the platform's own compiler"),
    "check-workflows": ("checks.workflows", "main", "the hosted workflows checked: actionlint and this project's rules"),
    "run": ("stages", "main", "the CI stages of this machine, or the named ones: .ci/run [STAGE...]"),
    "install-tool": ("tools", "main", "installs a pinned tool (zig, actionlint, ...) once; prints its folder"),
    "test-suite": ("suites", "test_suite_command",
                   "a target's whole suite here, as its row says, against its own build or PROGRAM: TARGET [PROGRAM]"),
    "pack-tests": ("suites", "pack_tests_command", "a test build's programs, copied in its layout: BUILD OUT[.tar]"),
    "run-tests": ("suites", "run_tests_command",
                  "packed tests against a program, each run directly: TESTS PROGRAM [--emulate TARGET]"),
    "docs": ("docs", "main", "rewrite the docs' generated blocks from the table; --check: fail on stale docs"),
    "check-debian-package": ("checks.debian_package", "main",
                             "the installed tree, manual page, consumer and Debian package of a build [BUILD]"),
    "measure-libc": ("measure_libc", "main", "glibc against musl: size, system calls, start-up [PAIRS]"),
    "build-release": ("build_release", "main", "the release files into dist/: [--out DIR] [--build DIR] [TARGET...]"),
    "check-release": ("checks.release", "main", "the release files that a manifest lists, and SHA256SUMS: MANIFEST"),
    "check-release-tag": ("table", "release_tag_main", "fails unless TAG is v + the project's version: TAG"),
    "check-sums": ("manifest", "sums_main", "a folder of release files against its SHA256SUMS: FOLDER"),
    "check-archive": ("channels.archive", "main", "the release archives as a user takes them: MANIFEST [TARGET...]"),
    "check-reproduce": ("checks.reproduce", "main", "a second build from a copy elsewhere, the same bytes: MANIFEST"),
    "rehearse-container": ("container", "main", "the container jobs local-ci and release (or JOB...) in a pure "
                           "Debian 12, each stage on its cheapest part"),
    "check-installs": ("checks.installs", "main", "installs the release files of MANIFEST every way a user does, "
                       "asking no registry, and runs the suite against each: check-installs MANIFEST"),
}


def usage():
    width = max(len(name) for name in COMMANDS)
    return "usage: .ci/tool.py COMMAND [ARGUMENT...]\n\n" + "\n".join(
        f"  {name:<{width}}  {what}" for name, (_, _, what) in sorted(COMMANDS.items()))


def main(argv, **given):
    """Runs the command ARGV names with its arguments, and GIVEN (keywords
    of its function); gives its exit code."""
    if not argv or argv[0] not in COMMANDS:
        print(usage())
        return 2
    module, function, _ = COMMANDS[argv[0]]
    return getattr(importlib.import_module(f"vorpelci.{module}"), function)(argv[1:], **given)
