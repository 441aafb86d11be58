"""What the channel modules share: package files staged with fixed modes
(the packers write the modes into the packages), and the program that a
release archive holds, which every package must hold byte for byte."""
import os
import shutil
import tarfile
import tempfile
import zipfile

from .. import manifest as manifests, program, table

LICENSE_NAME = "MIT"
SUMMARY = "A small, exact stand-in for the processes an orchestrator manages, for test suites"
PACKAGING = os.path.join(table.ROOT, "packaging")
LICENSE = os.path.join(table.ROOT, "LICENSE")
PACKAGE_README = os.path.join(PACKAGING, "README.md")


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
    """The bytes of FOLDER/bin/NAME of a release archive, the one folder;
    None when it has not exactly one."""
    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as archive:
            found = [n for n in archive.namelist() if n.count("/") == 2 and n.endswith(f"/bin/{name}")]
            return archive.read(found[0]) if len(found) == 1 else None
    with tarfile.open(path) as archive:
        found = [m for m in archive.getmembers() if m.name.count("/") == 2 and m.name.endswith(f"/bin/{name}")]
        return archive.extractfile(found[0]).read() if len(found) == 1 else None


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
    """(row, the package's manifest entry, the archive's program, its facts)
    for each target of the manifest; what is missing goes to findings."""
    found = []
    for target in targets(manifest):
        packages, archives = manifests.files(manifest, kind, target), manifests.files(manifest, "archive", target)
        if len(packages) != 1 or len(archives) != 1:
            findings.append(f"{target}: not one archive and one {kind}: "
                            f"{[f['name'] for f in archives]}, {[f['name'] for f in packages]}")
            continue
        row = table.target(target)
        data = archive_program(os.path.join(manifest["folder"], archives[0]["name"]), row["program"])
        if data is None:
            findings.append(f"{archives[0]['name']}: not one FOLDER/bin/{row['program']}")
            continue
        found.append((row, packages[0], data, header_facts(data)))
    return found


def ok(text):
    print(f"ok    {text}", flush=True)
