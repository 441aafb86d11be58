"""The release files of the table's targets: each built afresh, installed as a tree with README.md
and LICENSE, checked to need no library the system lacks and packed by each channel; then the
manifest and SHA256SUMS (manifest.py) and NOTES, all stamped SOURCE_DATE_EPOCH."""
import contextlib
import os
import shutil
import subprocess
import threading
import time

from . import manifest as manifests
from . import program, steps, table, tools
from .channels import CHANNELS
from .table import ROOT

NEEDS = ("cmake", "ninja=ninja-build", "python3", "llvm-readobj=llvm", "npm", "cargo", "zip",
         "/usr/lib/python3/dist-packages/wheel=python3-wheel")


def last_commit_time():
    done = subprocess.run(["git", "log", "-1", "--format=%ct"], cwd=ROOT, capture_output=True,
                          text=True)
    return done.stdout.strip() if done.returncode == 0 else ""


@contextlib.contextmanager
def environment(values):
    """os.environ with VALUES inside the block, as it was after it."""
    before = {key: os.environ.get(key) for key in values}
    os.environ.update(values)
    try:
        yield
    finally:
        for key, value in before.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value


def install_needs(rows):
    steps.need(*NEEDS)
    for need in dict.fromkeys(need for row in rows for need in row["needs"]):
        if need == "zig":
            tools.zig()
        else:
            steps.need(need)


def tree_of(row, build):
    return os.path.join(build, "stage", folder_of(row))


def folder_of(row):
    return f"vorpel-{table.version()}-{row['target']}"


def build_target(row, build, log):
    """Builds and installs one target into its tree, the build's warnings and errors into LOG;
    gives None, or what failed."""
    folder, tree = os.path.join(build, row["target"]), tree_of(row, build)
    started = time.monotonic()
    shutil.rmtree(folder, ignore_errors=True)
    shutil.rmtree(tree, ignore_errors=True)
    configure = ["cmake", "--preset", row["preset"], "-B", folder, "--no-warn-unused-cli"]
    with open(log, "w") as output:
        for command, keep in ((configure, False), (["cmake", "--build", folder], True),
                              (["cmake", "--install", folder, "--prefix", tree], False)):
            output.flush()
            process = subprocess.Popen(command, cwd=ROOT, text=True, stdout=subprocess.PIPE,
                                       stderr=output)
            for line in process.stdout:
                # Without ninja's "[3/40] ..." progress lines.
                if keep and not (line.startswith("[") and "/" in line.split("]")[0]):
                    output.write(line)
            if process.wait() != 0:
                return f"{' '.join(command)}: exit code {process.returncode}"
        output.write(f"built in {int(time.monotonic() - started)} s\n")
    return None


def build_all(rows, build):
    """Builds the targets side by side, showing each one's log after all have ended."""
    # Much of each build is a configure step, a link or zig's one-time build of libc++, which
    # leave a processor idle.
    logs = os.path.join(build, "logs")
    os.makedirs(logs, exist_ok=True)
    started = time.monotonic()
    results = {}

    def one(row):
        try:
            results[row["target"]] = build_target(row, build,
                                                  os.path.join(logs, f"{row['target']}.log"))
        except OSError as error:
            results[row["target"]] = str(error)
    builders = [threading.Thread(target=one, args=(row,)) for row in rows]
    for builder in builders:
        builder.start()
    for builder in builders:
        builder.join()
    for row in rows:
        with open(os.path.join(logs, f"{row['target']}.log")) as log:
            lines = log.read().splitlines(keepends=True)
        failure = results.get(row["target"])
        summary = f"FAILED: {failure}" if failure else lines[-1].strip() if lines else ""
        print(f"== {row['target']}: {summary}")
        print("".join(lines if failure else lines[:-1]), end="", flush=True)
    failed = [row["target"] for row in rows if results.get(row["target"])]
    if failed:
        raise steps.Failed(f"the build of {' '.join(failed)} failed (above)")
    print(f"== the {len(rows)} targets built side by side in {int(time.monotonic() - started)}s",
          flush=True)


def self_contained(row, tree):
    path = os.path.join(tree, "bin", row["program"])
    try:
        foreign = program.facts(path).foreign_libraries()
    except program.NotAProgram as error:
        raise steps.Failed(f"{row['target']}: {error}")
    if foreign:
        raise steps.Failed(f"{row['target']}: {path} needs more than the system gives: "
                           f"{', '.join(foreign)}")


NOTES = ("vorpel {version} release files, from commit {commit}, time stamps "
         "SOURCE_DATE_EPOCH={epoch}.\n"
         "Check a download with\n"
         "    sha256sum -c --ignore-missing SHA256SUMS\n"
         "manifest.json lists every file with its kind, target, size and SHA-256. "
         "How each one is checked,\n"
         "and which suites run against each program: doc/packaging.md in the sources.\n")


def resolve(path, variable, default):
    return os.path.join(ROOT, path or os.environ.get(variable) or default)


def build(rows, out=None, build=None):
    """Builds the release files of ROWS into OUT; gives the manifest."""
    out = resolve(out, "VORPEL_DIST_OUT", "dist")
    build = resolve(build, "VORPEL_DIST_BUILD", os.path.join("build", "dist"))
    # By default the last commit's, so that the same sources give the same bytes wherever they
    # and the build sit.
    epoch = os.environ.get("SOURCE_DATE_EPOCH") or last_commit_time()
    if not epoch:
        raise steps.Failed("no SOURCE_DATE_EPOCH and no commit to take it from")
    # In os.environ, as the channels' packers read SOURCE_DATE_EPOCH from there.
    with environment({"SOURCE_DATE_EPOCH": epoch, "LC_ALL": "C", "TZ": "UTC"}):
        install_needs(rows)
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        build_all(rows, build)
        trees = {row["target"]: tree_of(row, build) for row in rows}
        for row in rows:
            for name in ("README.md", "LICENSE"):
                shutil.copy(os.path.join(ROOT, name), trees[row["target"]])
            self_contained(row, trees[row["target"]])
        started = time.monotonic()
        records = [record for channel in CHANNELS for record in channel.pack(rows, trees, out)]
        print(f"== packed in {int(time.monotonic() - started)}s", flush=True)
        commit = manifests.commit()
        written = manifests.write(out, commit, epoch, records)
    for file in written["files"]:
        print(f"== {os.path.join(out, file['name'])}: {file['size']} bytes")
    with open(os.path.join(out, "NOTES"), "w") as notes:
        notes.write(NOTES.format(version=written["version"], commit=commit, epoch=epoch))
    return written
