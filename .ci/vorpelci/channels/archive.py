"""The release archives, vorpel-VERSION-TARGET.tar.gz or .zip, each the one folder of an install
tree: packed so that the same tree gives the same bytes wherever it sits, unpacked, and checked
as a user takes them."""
import filecmp
import os
import shutil
import subprocess
import tarfile
import tempfile
import zipfile

from .. import manifest as manifests
from .. import program as programs
from .. import steps, table
from ..table import ROOT
from . import release_files

NAME = "archive"
PER_TARGET, MAIN = ("archive",), {}

# What every install tree holds beside its program: from an archive, from cmake --install or from
# the Debian package.
TREE_FILES = ("share/man/man1/vorpel.1.gz", "share/doc/vorpel/LICENSE",
              "lib/cmake/vorpel/vorpelConfig.cmake", "lib/cmake/vorpel/vorpelConfigVersion.cmake",
              "lib/cmake/vorpel/vorpelTargets.cmake")
CONSUMER = os.path.join(ROOT, "adapters", "mock", "tests", "package", "consumer")
PROGRAMS = os.path.join(ROOT, "build", "dist-programs")


def folder_name(archive):
    """The one folder that an archive holds: its name without .tar.gz or .zip."""
    name = os.path.basename(archive)
    for suffix in (".tar.gz", ".zip"):
        if name.endswith(suffix):
            return name[:-len(suffix)]
    raise steps.Failed(f"{archive}: neither a .tar.gz nor a .zip")


def tree_paths(tree):
    """TREE and every path under it."""
    return [tree] + [os.path.join(top, name) for top, dirs, files in os.walk(tree)
                     for name in dirs + files]


def normalise_modes(tree):
    """chmod -R u=rwX,go=rX: the archive records the modes, which must not be the umask's."""
    for path in tree_paths(tree):
        if os.path.islink(path):
            continue
        mode = os.lstat(path).st_mode
        executable = os.path.isdir(path) or mode & 0o111
        os.chmod(path, 0o755 if executable else 0o644)


def pack_target(row, tree, out):
    """Packs the staged TREE, the folder vorpel-VERSION-TARGET, into OUT; gives the file's name."""
    epoch = release_files.source_date_epoch("archives")
    stage, name = os.path.split(os.path.abspath(tree))
    archive = os.path.join(os.path.abspath(out), table.archive_name(row))
    if os.path.basename(archive) != f"{name}.{row['archive']}":
        raise steps.Failed(f"{row['target']}: the tree {name} is not named as its archive "
                           f"{os.path.basename(archive)}")
    normalise_modes(tree)
    if os.path.exists(archive):
        os.remove(archive)  # zip would add to it
    env = {"LC_ALL": "C", "TZ": "UTC"}
    if row["archive"] == "zip":
        # Info-ZIP stores what it is given in that order, with each file's time and mode; -X
        # leaves out owners and extra time fields.
        entries = [os.path.relpath(path, stage) for path in tree_paths(tree)]
        for entry in entries:
            os.utime(os.path.join(stage, entry), (int(epoch), int(epoch)), follow_symlinks=False)
        steps.run(["zip", "-X", "-9", "-q", "-@", archive], cwd=stage, env=env,
                  input="".join(f"{entry}\n" for entry in sorted(entries)))
    else:
        env = {**os.environ, **env}
        with open(archive, "wb") as output:
            tar = subprocess.Popen(
                ["tar", "--sort=name", "--format=ustar", "--owner=0", "--group=0",
                 "--numeric-owner", f"--mtime=@{epoch}", "-C", stage, "-cf", "-", name],
                stdout=subprocess.PIPE, env=env)
            gzip = subprocess.Popen(["gzip", "-9n"], stdin=tar.stdout, stdout=output, env=env)
            tar.stdout.close()
            if gzip.wait() != 0 or tar.wait() != 0:
                raise steps.Failed(f"{row['target']}: tar or gzip failed packing {name}")
    return os.path.basename(archive)


def tar_owners(archive):
    """The uid/gid pairs of a tar.gz's entries."""
    with tarfile.open(archive) as tar:
        return sorted({f"{member.uid}/{member.gid}" for member in tar})


def unpack(archive, into):
    """Unpacks a release archive into INTO, emptied first; gives the one folder, named as the
    archive is, that it must hold. Fails on anything beside that folder before writing a file."""
    name = folder_name(archive)
    shutil.rmtree(into, ignore_errors=True)
    os.makedirs(into)
    if archive.endswith(".zip"):
        with zipfile.ZipFile(archive) as zipped:
            members = zipped.namelist()
            outside(archive, name, members)
            zipped.extractall(into)
        # zipfile keeps no modes; Windows needs none, but the stages here and the hosted jobs
        # start the program by its path.
        bin_folder = os.path.join(into, name, "bin")
        for program in os.listdir(bin_folder) if os.path.isdir(bin_folder) else []:
            path = os.path.join(bin_folder, program)
            os.chmod(path, os.stat(path).st_mode | 0o111)
    else:
        with tarfile.open(archive) as tar:
            outside(archive, name, [member.name for member in tar])
            # The data filter, where this Python has it, keeps members inside INTO.
            tar.extractall(into,
                           **({"filter": "data"} if hasattr(tarfile, "data_filter") else {}))
    if os.listdir(into) != [name] or not os.path.isdir(os.path.join(into, name)):
        raise steps.Failed(f"{archive} does not hold the one folder {name}/")
    return os.path.join(into, name)


def outside(archive, name, members):
    """Fails when a member lies outside the folder NAME."""
    split = [(member, member.replace("\\", "/").split("/")) for member in members]
    stray = [member for member, parts in split if parts[0] != name or ".." in parts]
    if stray:
        raise steps.Failed(f"{os.path.basename(archive)} does not hold the one folder {name}/: "
                           f"{', '.join(stray[:5])} lie outside it")


def release_program(row):
    """The program of dist/'s archive for ROW, the very one that ships, unpacked once into
    build/dist-programs/TARGET; None, saying why, when dist/ has no files of this commit or no
    archive for the row."""
    path = os.path.join(ROOT, "dist", manifests.NAME)
    current = manifests.commit()
    try:
        found = manifests.load(path)
    except (OSError, ValueError):
        found = None
    if found is None or found.get("commit") != current:
        steps.log(f"{row['target']}: no release files of commit {current} in dist/")
        return None
    archive = manifests.one(found, "archive", row["target"])
    if archive is None:
        steps.log(f"{row['target']}: no release archive in dist/")
        return None
    into = os.path.join(PROGRAMS, row["target"])
    program = os.path.join(into, folder_name(archive), "bin", row["program"])
    # The archive it was unpacked from, by SHA-256: a later build of a dirty tree has the same
    # commit and other bytes.
    marker = into + ".sha256"
    digest = manifests.files(found, "archive", row["target"])[0]["sha256"]
    if os.path.isfile(program) and os.path.isfile(marker):
        with open(marker) as kept:
            if kept.read().strip() == digest:
                return program
    unpack(archive, into)
    with open(marker, "w") as kept:
        kept.write(digest + "\n")
    return program


def install_tree_lacks(tree, program):
    """What an install tree lacks of what every one holds: TREE_FILES and an executable PROGRAM."""
    lacks = [name for name in TREE_FILES if not os.path.isfile(os.path.join(tree, name))]
    path = os.path.join(tree, "bin", program)
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        lacks.append(f"an executable bin/{program}")
    return lacks


def check_consumer(build, prefix, run_test):
    """find_package(vorpel) by the consumer project, built against the install tree PREFIX (None:
    the system's); with RUN_TEST its test run too."""
    against = prefix or "the system"
    configure = ["cmake", "-S", CONSUMER, "-B", build, "-G", "Ninja"]
    configure += [f"-DCMAKE_PREFIX_PATH={prefix}"] if prefix else []
    for command in (configure, ["cmake", "--build", build]):
        done = steps.run(command, quiet=True, check=False)
        if done.returncode != 0:
            raise steps.Failed("find_package(vorpel) by the consumer project failed against "
                               f"{against}:\n{done.stdout[-4000:]}")
    if not run_test:
        return
    # Quiet: its one-test summary would read in the log as the count of the whole run.
    done = steps.run(["ctest", "--test-dir", build, "--output-on-failure", "--no-tests=error"],
                     quiet=True, check=False)
    if done.returncode != 0:
        raise steps.Failed(f"the consumer test against {against} failed:\n{done.stdout[-4000:]}")
    steps.log(f"consumer test passed against {against}")


def row_machine(row):
    """The (format, arch) that the row's npm os and cpu name; None for a name that the maps lack."""
    npm = row["npm"]
    formats = [form for form, names in programs.SYSTEMS.items() if names["npm"] == npm["os"]]
    arches = [arch for arch, names in programs.MACHINES.items() if names["npm"] == npm["cpu"]]
    return (formats[0] if formats else None, arches[0] if arches else None)


def machine_mismatch(row, facts):
    """Why the program's header is not for the machine that the row names; None when it is."""
    form, arch = row_machine(row)
    if (facts.format, facts.arch) == (form, arch):
        return None
    system = programs.SYSTEMS[form]["system"] if form else "no known system"
    return (f"{row['target']}: its archive's program is for {facts.system} on {facts.arch}, but "
            f"the row's npm os/cpu {row['npm']['os']}/{row['npm']['cpu']} name {system} on "
            f"{arch or 'no known machine'}")


def check(manifest, row):
    """One target's archive as a user takes it; raises Failed at its first fault."""
    target = row["target"]
    archive = manifests.one(manifest, "archive", target)
    if archive is None:
        raise steps.Failed(f"{target}: {os.path.join(manifest['folder'], manifests.NAME)} lists "
                           "no archive")
    name = os.path.basename(archive)
    steps.log(f"== {name}")
    if archive.endswith(".tar.gz"):
        owners = tar_owners(archive)
        if owners != ["0/0"]:
            raise steps.Failed(f"{name}: entries owned by {', '.join(owners)}, not only 0/0")
    with tempfile.TemporaryDirectory() as work:
        tree = unpack(archive, os.path.join(work, target))
        folder = os.path.basename(tree)
        lacks = install_tree_lacks(tree, row["program"]) + [
            file for file in ("README.md", "LICENSE")
            if not os.path.isfile(os.path.join(tree, file))]
        if lacks:
            raise steps.Failed(f"{target}: {folder} lacks: {', '.join(lacks)}")
        if not filecmp.cmp(os.path.join(tree, "LICENSE"), release_files.LICENSE, shallow=False):
            raise steps.Failed(f"{target}: {folder}/LICENSE is not the project's")
        path = os.path.join(tree, "bin", row["program"])
        try:
            facts = programs.facts(path)
        except programs.NotAProgram as error:
            raise steps.Failed(f"{target}: {error}")
        foreign = facts.foreign_libraries()
        if foreign:
            raise steps.Failed(f"{target}: {folder}/bin/{row['program']} is not self-contained: "
                               f"it needs {', '.join(foreign)}")
        mismatch = machine_mismatch(row, facts)
        if mismatch:
            raise steps.Failed(mismatch)
        native = row["suite"]["run"] == "native"
        check_consumer(os.path.join(work, f"consumer-{target}"), tree, native)
        if not native:
            steps.log("find_package(vorpel) takes it; its consumer test runs only where programs "
                      f"of {target} run natively")


def pack(rows, trees, out):
    """Each row's archive of its staged tree; gives the manifest's records."""
    return [("archive", row["target"], pack_target(row, trees[row["target"]], out)) for row in rows]


def check_files(manifest, rows=None):
    """Every archive of the manifest (or of ROWS) as a user takes it; gives the findings."""
    steps.need("cmake", "ninja=ninja-build", "g++", "llvm-readobj=llvm")
    if rows is None:
        rows = [table.target(target) for target in release_files.targets(manifest)]
    findings = [steps.failure_of(lambda row=row: check(manifest, row)) for row in rows]
    findings = [found for found in findings if found]
    if not findings:
        release_files.ok(f"archives: {len(rows)} passed")
    return findings


def check_installs(installs):
    """The suite against the program of the archive, unpacked as a user unpacks it."""
    print(f"== the archive, unpacked: {installs.program}", flush=True)
    installs.suite(installs.program)
