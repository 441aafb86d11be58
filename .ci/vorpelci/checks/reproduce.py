"""The second build: the reproduce targets' release files built again from a copy of the sources
elsewhere, with the first build's SOURCE_DATE_EPOCH, and held against the first build's sums;
where two differ, diffoscope's report or, without it, our listings show how."""
import difflib
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile

from .. import manifest as manifests
from .. import steps, table
from ..table import ROOT

# Without its recommends, some 400 packages of tools for formats that the release lacks.
DIFFOSCOPE = "diffoscope=diffoscope-minimal"
# diffoscope's report cut there: a program built otherwise differs in most of its bytes.
REPORT_SIZE = 200_000


def copy_sources(into):
    """Copies into INTO the work tree's files that git does not ignore, uncommitted changes too."""
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            cwd=ROOT, check=True,
                            capture_output=True).stdout.decode("utf-8", "surrogateescape")
    for name in dict.fromkeys(filter(None, listed.split("\0"))):
        source, target = os.path.join(ROOT, name), os.path.join(into, name)
        if not os.path.lexists(source):  # deleted, still listed
            continue
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if os.path.islink(source):
            os.symlink(os.readlink(source), target)
        else:
            shutil.copy2(source, target)


def differences(first, second, targets):
    """(name, the first build's SHA-256 or None, the second's or None) of each file that differs.

    The second build's files, and those that the first lists for TARGETS (and the main npm
    package) that the second lacks."""
    wanted = {file["name"]: file["sha256"] for file in first["files"]}
    got = {file["name"]: file["sha256"] for file in second["files"]}
    expected = [file["name"] for file in first["files"]
                if file["target"] in targets or file["kind"] == "npm-main"]
    return ([(name, wanted.get(name), digest) for name, digest in got.items()
             if wanted.get(name) != digest]
            + [(name, wanted[name], None) for name in expected if name not in got])


def listing(path):
    """An archive's entries, one line each: mode, owner, size, time, name."""
    if path.endswith((".zip", ".whl")):
        with zipfile.ZipFile(path) as zipped:
            return [f"{info.external_attr >> 16:o} {info.file_size:>9} {info.date_time} "
                    f"{info.filename}" for info in zipped.infolist()]
    with tarfile.open(path) as tar:
        return [f"{member.mode:o} {member.uid}/{member.gid} {member.size:>9} {member.mtime} "
                f"{member.name}" for member in tar]


def extract(path, into):
    if path.endswith((".zip", ".whl")):
        with zipfile.ZipFile(path) as zipped:
            zipped.extractall(into)
    else:
        with tarfile.open(path) as tar:
            tar.extractall(into,
                           **({"filter": "data"} if hasattr(tarfile, "data_filter") else {}))


def tree_files(top):
    return {os.path.relpath(os.path.join(folder, name), top)
            for folder, _, names in os.walk(top) for name in names}


def first_difference(one, other):
    """The offset of the first byte where two files differ, or None."""
    with open(one, "rb") as first, open(other, "rb") as second:
        offset = 0
        while True:
            a, b = first.read(65536), second.read(65536)
            if a != b:
                return offset + next((i for i, (x, y) in enumerate(zip(a, b)) if x != y),
                                     min(len(a), len(b)))
            if not a:
                return None
            offset += len(a)


def differing_files(first, second):
    """A line for each file of two trees that differs (at which byte) or lies in one alone."""
    one, other = tree_files(first), tree_files(second)
    return ([f"differ: {name}, first at byte {offset}" for name in sorted(one & other)
             for offset in [first_difference(os.path.join(first, name),
                                             os.path.join(second, name))]
             if offset is not None]
            + [f"only in the first: {name}" for name in sorted(one - other)]
            + [f"only in the second: {name}" for name in sorted(other - one)])


def is_archive(path):
    return zipfile.is_zipfile(path) or tarfile.is_tarfile(path)


def explain(one, other, work):
    """Prints how two files of one name differ: diffoscope's report, else our own."""
    if shutil.which("apt-get"):
        steps.need(DIFFOSCOPE, recommends=False)
    if shutil.which("diffoscope"):
        done = subprocess.run(["diffoscope", "--no-progress", "--text", "-",
                               "--max-text-report-size", str(REPORT_SIZE), one, other],
                              capture_output=True, text=True)
        print(done.stdout, end="", flush=True)
        if done.returncode in (0, 1):
            return
        print(f"diffoscope: exit code {done.returncode}: {done.stderr.strip()[-600:]}", flush=True)
    if not (is_archive(one) and is_archive(other)):
        offset = first_difference(one, other)
        print("the same bytes" if offset is None else f"differ: first at byte {offset}",
              flush=True)
        return
    lines = list(difflib.unified_diff(listing(one), listing(other), "first", "second",
                                      lineterm=""))
    print("\n".join(lines) if lines else "the same listings", flush=True)
    first, second = os.path.join(work, "first"), os.path.join(work, "second")
    for folder in (first, second):
        shutil.rmtree(folder, ignore_errors=True)
    extract(one, first)
    extract(other, second)
    print("\n".join(differing_files(first, second)) or "the same files", flush=True)


def check(manifest):
    """Raises Failed unless a second build gives the bytes that MANIFEST lists."""
    rows = table.targets(reproduce=True)
    targets = [row["target"] for row in rows]
    with tempfile.TemporaryDirectory() as work:
        copy = os.path.join(work, "elsewhere", "second-copy")
        copy_sources(copy)
        out = os.path.join(work, "elsewhere", "out")
        steps.log(f"== a second build of {' '.join(targets)} from a copy in {copy}")
        log = os.path.join(work, "second-build.log")
        epoch = str(manifest["source_date_epoch"])
        with open(log, "w") as output:
            status = subprocess.run(
                [sys.executable, os.path.join(copy, ".ci", "tool.py"), "build-release",
                 "--out", out, "--build", os.path.join(work, "elsewhere", "build"), *targets],
                cwd=copy, stdout=output, stderr=subprocess.STDOUT,
                env={**os.environ, "SOURCE_DATE_EPOCH": epoch}).returncode
        if status != 0:
            with open(log) as output:
                print(output.read(), end="", flush=True)
            raise steps.Failed(f"the second build failed (exit code {status}, above)")
        second = manifests.load(os.path.join(out, manifests.NAME))
        different = differences(manifest, second, targets)
        for file in second["files"]:
            if file["name"] not in {name for name, _, _ in different}:
                print(f"same bytes: {file['name']}")
        for name, wanted, got in different:
            if got is None:
                print(f"NOT BUILT AGAIN: {name}, which the first build has")
                continue
            print(f"OTHER BYTES: {name} (the first build's: {wanted or 'not listed'})", flush=True)
            if wanted and os.path.isfile(os.path.join(manifest["folder"], name)):
                explain(os.path.join(manifest["folder"], name), os.path.join(out, name),
                        os.path.join(work, "difference"))
    if different:
        raise steps.Failed(f"a second build of {' '.join(targets)} gave other bytes: "
                           f"{', '.join(name for name, _, _ in different)}")
    steps.log(f"reproduce: {len(second['files'])} files, the same bytes")
