"""What the channels share: files staged with fixed modes (the packers record them), and the
program of a release archive, which every package must hold byte for byte."""
import os
import shutil
import tarfile
import tempfile
import zipfile

from .. import manifest as manifests, program, steps, table

LICENSE_NAME = "MIT"
SUMMARY = "A small, exact stand-in for the processes an orchestrator manages, for test suites"
PACKAGING = os.path.join(table.ROOT, "packaging")
LICENSE = os.path.join(table.ROOT, "LICENSE")
PACKAGE_README = os.path.join(PACKAGING, "README.md")


def source_date_epoch(what):
    """SOURCE_DATE_EPOCH, the time stamp of WHAT (the packages' name); raises Failed when unset."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH", "")
    if not epoch.isdigit():
        raise steps.Failed(f"SOURCE_DATE_EPOCH, the {what}' time stamp, is not set")
    return epoch


def copy(source, destination, executable=False):
    os.makedirs(os.path.dirname(destination), exist_ok=True)
    shutil.copyfile(source, destination)
    os.chmod(destination, 0o755 if executable else 0o644)


def write(destination, text):
    os.makedirs(os.path.dirname(destination), exist_ok=True)
    with open(destination, "w") as output:
        output.write(text)
    os.chmod(destination, 0o644)


def tree_program(row, tree):
    """The program of a staged tree (the folder that the archive packs)."""
    return os.path.join(tree, "bin", row["program"])


def archive_program(path, name):
    """The bytes of FOLDER/bin/NAME of a release archive; None when it has not exactly one."""
    def found(names):
        return [n for n in names if n.count("/") == 2 and n.endswith(f"/bin/{name}")]
    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as archive:
            programs = found(archive.namelist())
            return archive.read(programs[0]) if len(programs) == 1 else None
    with tarfile.open(path) as archive:
        programs = found(archive.getnames())
        return archive.extractfile(programs[0]).read() if len(programs) == 1 else None


def header_facts(data):
    """program.facts of a program given as bytes."""
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "program")
        with open(path, "wb") as output:
            output.write(data)
        return program.facts(path)


def targets(manifest):
    return sorted({entry["target"] for entry in manifest["files"] if entry["target"]})


def released_programs(manifest, kind, findings):
    """(row, the package's manifest entry, the archive's program, its facts) for each target of
    the manifest; what is missing goes to FINDINGS."""
    found = []
    for target in targets(manifest):
        packages = manifests.files(manifest, kind, target)
        archives = manifests.files(manifest, "archive", target)
        if len(packages) != 1 or len(archives) != 1:
            findings.append(f"{target}: not one archive and one {kind}: "
                            f"{[f['name'] for f in archives]}, {[f['name'] for f in packages]}")
            continue
        row = table.target(target)
        read = program_of(os.path.join(manifest["folder"], archives[0]["name"]),
                          archives[0]["sha256"], row["program"])
        if read is None:
            findings.append(f"{archives[0]['name']}: not one FOLDER/bin/{row['program']}")
            continue
        found.append((row, packages[0], *read))
    return found


# (archive, its SHA-256, program name): (the program's bytes, its facts), or
# None; each channel's check reads the same archives.
READ = {}


def program_of(path, digest, name):
    key = (os.path.abspath(path), digest, name)
    if key not in READ:
        data = archive_program(path, name)
        READ[key] = None if data is None else (data, header_facts(data))
    return READ[key]


def ok(text):
    print(f"ok    {text}", flush=True)
