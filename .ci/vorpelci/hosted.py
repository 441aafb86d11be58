"""The hosted runners' jobs (the matrix, the test packs, each target's suite against its archive's
program, the native build), on any runner's Python 3.9 alone, and their rehearsal here. A row
runs on the runner that it names, else under its emulator on the Linux x86-64 runner."""
import json
import os
import platform
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

from . import manifest, program, steps, table
from .table import ROOT

# The name of Python 3 on a runner's own system, where it is not python3.
PYTHON = {"windows": "python"}
PACKS = os.path.join(ROOT, "build", "hosted-packs")
# The compilers of the native build on Linux: Debian 12's GCC, which Ubuntu 24.04 has too.
LINUX_CXX, LINUX_CC = "g++-12", "gcc-12"


def system_of(row):
    """The system that the row's program runs on: linux, windows or macos."""
    for facts in program.SYSTEMS.values():
        if facts["npm"] == row["npm"]["os"]:
            return facts["system"]
    raise table.TableError(f"{row['target']}: npm os {row['npm']['os']!r} "
                           "is none of program.SYSTEMS")


def entry(row, rows):
    """The row's matrix entry: where its suite job runs, and under what."""
    runner, emulator = table.suite_job(row, rows)
    system = "linux" if emulator else system_of(row)
    return {"target": row["target"], "platform": row["platform"], "runner": runner,
            "emulator": emulator, "python": PYTHON.get(system, "python3")}


def matrix(rows=None):
    rows = table.load() if rows is None else rows
    return {"include": [entry(row, rows) for row in rows]}


def print_matrix():
    """Prints the matrix; with GITHUB_OUTPUT set, writes it there as matrix=..."""
    text = json.dumps(matrix())
    print(text)
    if os.environ.get("GITHUB_OUTPUT"):
        with open(os.environ["GITHUB_OUTPUT"], "a") as output:
            output.write(f"matrix={text}\n")


def pack(out, rows=None):
    """Packs OUT/TARGET.tar for every row: the test programs of its suite preset's build."""
    from . import suites
    rows = table.load() if rows is None else rows
    by_name = {row["target"]: row for row in rows}
    os.makedirs(out, exist_ok=True)

    def one(target):
        preset = by_name[target]["suite"]["preset"]
        build = suites.build_dir(preset)
        if not os.path.isdir(build):
            raise steps.Failed(f"{target}: no build of its suite preset {preset} "
                               f"({os.path.relpath(build, ROOT)}): "
                               "the stage that builds it has not run")
        suites.pack_tests(build, os.path.join(out, target + ".tar"))
    steps.each(list(by_name), one, "packing the tests of")


def suite(target, dist, packs, emulator, work=None):
    """Runs TARGET's tests packed in PACKS against its archive's program from DIST.

    The archive is unpacked into WORK (build/hosted/TARGET by default). EMULATOR is "" for none,
    else the row's suite.run: qemu here, while the Windows tests take Wine by themselves."""
    from . import suites
    from .channels import archive
    row = table.target(target)
    manifest.check_sums(dist)
    path = manifest.one(manifest.load(os.path.join(dist, manifest.NAME)), "archive", target)
    if not path:
        raise steps.Failed(f"{target}: {dist}/{manifest.NAME} lists no archive")
    work = work or os.path.join(ROOT, "build", "hosted", target)
    tree = archive.unpack(path, os.path.join(work, "archive"))
    under_test = os.path.join(tree, "bin", row["program"])
    steps.log(f"{target}: the program under test is {under_test}, "
              f"from {os.path.basename(path)}" + (f", under {emulator}" if emulator else ""))
    suites.run_packed(os.path.join(packs, target + ".tar"), under_test,
                      suites.emulator(row) if emulator == "qemu" else None, target)


def run_suite_job(target, dist, packs):
    """Runs TARGET's suite job as its matrix entry says, installing its emulator first."""
    wanted = [one for one in matrix()["include"] if one["target"] == target]
    if not wanted:
        raise steps.Failed(f"no target {target} in the matrix")
    if wanted[0]["emulator"]:
        install_emulator(table.target(target))
    suite(target, os.path.abspath(dist), os.path.abspath(packs), wanted[0]["emulator"])


def apt_install(needs):
    """Installs what NEEDS (as steps.need takes them) lacks from apt, through sudo unless root."""
    steps.install(steps.missing(needs), sudo=hasattr(os, "geteuid") and os.geteuid() != 0)


def install_emulator(row):
    """Installs the row's emulator: qemu-user with the row's sysroot, or Wine."""
    suite_of = row["suite"]
    if suite_of["run"] == "qemu":
        qemu = program.MACHINES[suite_of["machine"]]["qemu"]
        apt_install([f"qemu-{qemu}-static=qemu-user-static", *row["needs"]])
    elif suite_of["run"] == "wine":
        apt_install(["wineboot=wine", "/usr/lib/wine/wine64=wine64"])


def native_build():
    """Installs the build's needs (Homebrew's on macOS), then runs the README's test command."""
    if platform.system() == "Darwin":
        formulas = ["cmake", "ninja", "googletest"]
        missing = [name for name in formulas
                   if steps.run(["brew", "list", "--formula", name],
                                capture=True, check=False).returncode]
        if missing:
            steps.run(["brew", "install", *missing])
        compiler, env = "c++", None
    else:
        # The GCC that CI runs here, not the runner's newer default, whose -Werror warnings no
        # run here has seen.
        apt_install(["cmake", "ninja=ninja-build", LINUX_CXX, LINUX_CC,
                     "/usr/include/gtest/gtest.h=libgtest-dev"])
        compiler, env = LINUX_CXX, {"CXX": LINUX_CXX, "CC": LINUX_CC}
    steps.log("compiler: " + steps.run([compiler, "--version"], capture=True).splitlines()[0])
    steps.run(["cmake", "--workflow", "--preset", "test"], env=env)


def here(row):
    """The emulator that runs the row's suite here ("" natively), or None if nothing here does."""
    run = row["suite"]["run"]
    return "" if run == "native" else run if run in table.EMULATORS else None


# The commands a macOS runner has that a job or its tests could reach for, each with the GNU-only
# options that macOS's own lacks. A rehearsal puts these alone on the PATH; GNU's sha256sum,
# timeout, nproc and stdbuf are not among them.
POSIX_UTILITIES = ("sh", "env", "uname", "cat", "sleep", "true", "false", "echo", "printf", "head",
                   "tail", "kill", "mkdir", "rmdir", "rm", "cp", "mv", "ls", "chmod", "ln",
                   "mkfifo", "wc", "tr", "cut", "sort", "uniq", "grep", "awk", "od", "dd", "touch",
                   "test", "expr", "basename", "dirname", "pwd", "id", "tee", "cmp", "diff",
                   "nohup", "ps", "mktemp", "gzip")
MACOS_TOOLS = {
    **{name: () for name in POSIX_UTILITIES},
    "bash": (), "git": (), "shasum": (), "cmake": (), "ctest": (), "unzip": (),
    "sed": ("-i", "--in-place"),
    "readlink": ("-f", "-e", "-m", "--canonicalize", "--canonicalize-existing",
                 "--canonicalize-missing"),
    "tar": ("--sort", "--mtime", "--owner", "--group", "--transform", "--xform", "--wildcards"),
    "stat": ("-c", "--format", "--printf"),
    "date": ("-d", "--date"),
    "find": ("-printf", "-regextype"),
    "xargs": ("-r", "--no-run-if-empty"),
}
SHIM = """#!/bin/sh
for argument; do
  case $argument in
    {patterns}) echo "{name}: $argument is GNU-only: macOS's {name} lacks it" >&2; exit 2 ;;
  esac
done
exec {real} "$@"
"""


def macos_tools(folder):
    """Fills FOLDER with shims of MACOS_TOOLS found here (and python3), and gives FOLDER."""
    os.makedirs(folder, exist_ok=True)
    tools = {**MACOS_TOOLS, "python3": ()}
    for name, refused in tools.items():
        real = sys.executable if name == "python3" else shutil.which(name)
        if real is None:
            continue
        path = os.path.join(folder, name)
        patterns = "|".join(f"{option}|{option}=*" if option.startswith("--") else option
                            for option in refused)
        with open(path, "w") as shim:
            shim.write(SHIM.format(patterns=patterns, name=name, real=shlex.quote(real)) if refused
                       else f"#!/bin/sh\nexec {shlex.quote(real)} \"$@\"\n")
        os.chmod(path, 0o755)
    return folder


# macOS's /bin/sh and /bin/bash are bash 3.2: a build of it for Debian 12 x86-64 beside the
# checkout (../shared/tools/README.md), or where VORPEL_MACOS_SHELL names it, taken only with
# the SHA-256 pinned here.
MACOS_SHELL = (os.environ.get("VORPEL_MACOS_SHELL") or
               os.path.join(os.path.dirname(ROOT), "shared", "tools", "bash-3.2.48"))
MACOS_SHELL_SHA256 = "fc724ee296fa2f8d249209576cad74dcc7d64cb60c58c6d3fc54ea46add28713"
MACOS_SHELL_VERSION = "3.2."
# The command line that a runner gives a run: step's script, by its shell: (GitHub's defaults for
# Linux and macOS).
STEP_SHELLS = {None: ["bash", "-e"],
               "bash": ["bash", "--noprofile", "--norc", "-eo", "pipefail"],
               "sh": ["sh", "-e"]}
# Run first in the namespace: the macOS shell bound over both paths, each path checked to run it.
BIND_SHELL = """set -e
for path in /bin/sh /bin/bash; do
  {mount} --bind "$1" "$path"
  [ "$path" -ef "$1" ] || {{ echo "$path is not $1 in the rehearsal's namespace" >&2; exit 125; }}
  case $("$path" -c 'echo "$BASH_VERSION"') in
    "$2"*) ;;
    *) echo "$path does not run bash $2 in the rehearsal's namespace" >&2; exit 125 ;;
  esac
done
shift 2
exec "$@"
"""


def macos_shell(path=None):
    """MACOS_SHELL (or PATH), checked against its sum; raises Failed naming what is lacking."""
    path = path or MACOS_SHELL
    if not os.path.isfile(path):
        raise steps.Failed(f"the macOS rehearsal needs bash 3.2, macOS's /bin/sh, at {path} "
                           "(../shared/tools/ beside the checkout, or VORPEL_MACOS_SHELL): "
                           "it is not there")
    if manifest.sha256(path) != MACOS_SHELL_SHA256:
        raise steps.Failed(f"{path}: its SHA-256 is not the pinned {MACOS_SHELL_SHA256}")
    if not hasattr(os, "geteuid") or os.geteuid() != 0 or not shutil.which("unshare"):
        raise steps.Failed("the macOS rehearsal binds bash 3.2 over /bin/sh "
                           "in a mount namespace of its own: "
                           "it needs root and unshare (util-linux)")
    private_namespace()
    return path


PRIVATE_NAMESPACE = ["unshare", "--mount", "--propagation", "private", "true"]


def private_namespace():
    """Raises Failed unless a private mount namespace can be made here (in a chroot it cannot)."""
    done = subprocess.run(PRIVATE_NAMESPACE, capture_output=True, text=True)
    if done.returncode != 0:
        raise steps.Failed("the macOS rehearsal binds bash 3.2 over /bin/sh "
                           "in a mount namespace of its own, "
                           f"which cannot be made here: {done.stderr.strip()}")


def on_a_hosted_runner_without_macos_shell():
    """Whether this is a hosted runner without the bash 3.2 build (elsewhere its lack fails)."""
    return os.environ.get("GITHUB_ACTIONS") == "true" and not os.path.isfile(MACOS_SHELL)


def in_macos_namespace(command, shell, version=MACOS_SHELL_VERSION):
    """COMMAND, run in a mount namespace of its own where SHELL is /bin/sh and /bin/bash."""
    bind = BIND_SHELL.format(mount=shlex.quote(shutil.which("mount") or "mount"))
    return [shutil.which("unshare"), "--mount", "--propagation", "private", "--",
            "/bin/sh", "-c", bind, "sh", shell, version, *command]


def suite_job(root=ROOT):
    """The job that takes the hosted matrix, from its workflow."""
    from . import workflow_files as workflows
    found = [job for workflow in workflows.load_workflows(root).values()
             for _, job in workflows.jobs(workflow)
             if workflows.takes_hosted_matrix(workflow, job)]
    if len(found) != 1:
        raise steps.Failed(f"{len(found)} jobs take the hosted matrix, not one suite job")
    return found[0]


def job_run_steps(job, one):
    """(script, the runner's command line for it) of each run: step of JOB, for matrix entry ONE."""
    from . import workflow_files as workflows
    found = []
    for step in workflows.steps_of(job):
        if "run" not in step:
            continue
        script = re.sub(r"\$\{\{\s*matrix\.([\w-]+)\s*\}\}", lambda key: str(one[key.group(1)]),
                        step["run"])
        if "${{" in script:
            raise steps.Failed(f"the suite job's step {step['run']!r}: "
                               "an expression that the rehearsal cannot give")
        shell = step.get("shell", ((job.get("defaults") or {}).get("run") or {}).get("shell"))
        if shell not in STEP_SHELLS:
            raise steps.Failed(f"the suite job's step {step['run']!r}: "
                               f"shell {shell!r} is none the rehearsal knows")
        found.append((script, STEP_SHELLS[shell]))
    return found


def make_workspace(folder, job, artifacts):
    """Fills FOLDER as JOB's uses: steps would, from ARTIFACTS (name: folder); gives FOLDER."""
    from . import workflow_files as workflows
    for step in workflows.steps_of(job):
        action, given = str(step.get("uses", "")), step.get("with") or {}
        if action.startswith("actions/checkout@"):
            listed = steps.run(["git", "ls-files", "-z"], capture=True).split("\0")
            for name in filter(None, listed):
                source, copy = os.path.join(ROOT, name), os.path.join(folder, name)
                if os.path.lexists(source):
                    os.makedirs(os.path.dirname(copy), exist_ok=True)
                    shutil.copy2(source, copy, follow_symlinks=False)
        elif action.startswith("actions/download-artifact@") and given.get("name") in artifacts:
            os.symlink(artifacts[given["name"]],
                       os.path.join(folder, given.get("path") or given["name"]))
        elif action:
            raise steps.Failed(f"the suite job's step uses {action}, "
                               "which the rehearsal cannot stand in for")
    return folder


def rehearse_on_macos(one, dist, packs, shell=None):
    """Runs matrix entry ONE's suite job as a macOS runner meets it (shells, commands, TMPDIR)."""
    shell = macos_shell(shell)
    target = one["target"]
    job = suite_job()
    with tempfile.TemporaryDirectory(prefix="vorpel-macos-") as folder:
        # macOS's TMPDIR leads through a link (/var is /private/var) and ends in a slash.
        os.makedirs(os.path.join(folder, "private", "T"))
        os.symlink(os.path.join(folder, "private"), os.path.join(folder, "var"))
        env = {**os.environ, "PATH": macos_tools(os.path.join(folder, "tools")),
               "TMPDIR": os.path.join(folder, "var", "T") + "/"}
        env.pop("GITHUB_OUTPUT", None)
        workspace = make_workspace(os.path.join(folder, "workspace"), job,
                                   {"release-files": dist, "test-packs": packs})
        for number, (script, command) in enumerate(job_run_steps(job, one), 1):
            path = os.path.join(folder, f"step-{number}.sh")
            with open(path, "w") as text:
                text.write(script)
            steps.log(f"{target}: the suite job's step {script.strip()!r} "
                      f"under {' '.join(command)}, with bash 3.2 as /bin/sh and /bin/bash "
                      "and a macOS runner's commands alone on the PATH")
            done = subprocess.run(in_macos_namespace([*command, path], shell),
                                  cwd=workspace, env=env)
            if done.returncode != 0:
                raise steps.Failed(f"{target}: its suite job's step {script.strip()!r} "
                                   "fails with macOS's shell and commands "
                                   f"(exit code {done.returncode})")


def rehearse():
    """The stage hosted: the packs, then each suite job that runs here, against dist/."""
    # A pack that cannot be made fails the stage, and leaves out only its own target's suite.
    rows = table.load()
    by_name = {row["target"]: row for row in rows}
    shutil.rmtree(PACKS, ignore_errors=True)
    failures = [steps.failure_of(lambda: pack(PACKS, rows))]
    runs = {}
    for one in matrix(rows)["include"]:
        emulator = here(by_name[one["target"]])
        if emulator is None:
            steps.log(f"{one['target']}: not run here: nothing here runs its programs "
                      f"(its job runs on {one['runner']})")
        elif os.path.isfile(os.path.join(PACKS, one["target"] + ".tar")):
            runs[one["target"]] = emulator
    failures.append(steps.failure_of(lambda: steps.each(
        list(runs), lambda target: suite(target, os.path.join(ROOT, "dist"), PACKS, runs[target]),
        "the hosted suite of")))
    # The macOS jobs run the same code as the native one, which runs here.
    natives = [one for one in matrix(rows)["include"] if runs.get(one["target"]) == ""]
    if on_a_hosted_runner_without_macos_shell():
        steps.log("the macOS rehearsal: not run: no bash 3.2 build beside this hosted checkout, "
                  "and this workflow's macOS jobs run on macOS itself")
    elif not natives:
        failures.append("the macOS rehearsal: no suite job whose program runs natively here")
    else:
        failures.append(steps.failure_of(
            lambda: rehearse_on_macos(natives[0], os.path.join(ROOT, "dist"), PACKS)))
    failures = [failure for failure in failures if failure]
    if failures:
        raise steps.Failed("; ".join(failures))
