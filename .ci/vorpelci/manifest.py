"""The release build's manifest.json, which every later step reads, and SHA256SUMS, its sums
for people's tools, with the check of a folder against them, here and as a user does."""
import hashlib
import json
import os
import shutil
import subprocess
import tempfile

from . import steps, table

KINDS = ("archive", "wheel", "npm-platform", "npm-main", "crate-platform", "crate-main")
NAME = "manifest.json"
SUMS = "SHA256SUMS"


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as data:
        for block in iter(lambda: data.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def entry(out, kind, target, name):
    if kind not in KINDS:
        raise ValueError(f"unknown kind {kind} for {name}")
    path = os.path.join(out, name)
    found = {"name": name, "kind": kind, "target": target,
             "size": os.path.getsize(path), "sha256": sha256(path)}
    if kind == "wheel":
        found["tags"] = name[:-len(".whl")].split("-")[4].split(".")
    return found


def write(out, commit, source_date_epoch, records):
    """Writes manifest.json and SHA256SUMS of RECORDS, (kind, target or None, file name) in OUT.
    Gives the manifest."""
    manifest = {"version": table.version(), "commit": commit,
                "source_date_epoch": int(source_date_epoch),
                "files": [entry(out, kind, target, name) for kind, target, name in records]}
    with open(os.path.join(out, NAME), "w") as output:
        json.dump(manifest, output, indent=2)
        output.write("\n")
    with open(os.path.join(out, SUMS), "w", newline="\n") as sums:
        sums.writelines(f"{file['sha256']}  {file['name']}\n" for file in manifest["files"])
    return load(os.path.join(out, NAME))


def load(path):
    with open(path) as manifest:
        found = json.load(manifest)
    found["folder"] = os.path.dirname(os.path.abspath(path))
    return found


def files(manifest, kind=None, target=None):
    return [file for file in manifest["files"]
            if (kind is None or file["kind"] == kind)
            and (target is None or file["target"] == target)]


def one(manifest, kind, target):
    """The path of the one file of KIND for TARGET; None when none is listed."""
    listed = files(manifest, kind, target)
    return os.path.join(manifest["folder"], listed[0]["name"]) if listed else None


def read_sums(path):
    """SHA256SUMS as {name: sum}."""
    sums = {}
    with open(path) as lines:
        for line in lines:
            if line.strip():
                digest, name = line.rstrip("\r\n").split(None, 1)
                sums[name.lstrip("*")] = digest
    return sums


def commit():
    """The commit that release files are built from; -dirty when the work tree has changes."""
    done = subprocess.run(["git", "describe", "--always", "--dirty"], cwd=table.ROOT,
                          capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else "unknown"


def sum_tool():
    """sha256sum, or macOS's shasum -a 256, which takes the same lines and options; or None."""
    if shutil.which("sha256sum"):
        return ["sha256sum"]
    if shutil.which("shasum"):
        return ["shasum", "-a", "256"]
    return None


def user_check(folder):
    """Checks FOLDER as a user does: all of it with sha256sum -c, then each archive downloaded
    alone beside SHA256SUMS, which must check it by its own line: --ignore-missing passes over a
    file that has none, and older tools then pass with no word."""
    tool = sum_tool()
    if tool is None:
        raise steps.Failed("neither sha256sum nor shasum is here to check SHA256SUMS "
                           "as a user does")
    sums = os.path.join(folder, SUMS)
    steps.log(f"== {' '.join(tool)} -c {SUMS} in {folder}")
    steps.run(tool + ["-c", SUMS], cwd=folder, quiet=True)
    archives = sorted(name for name in os.listdir(folder) if name.endswith((".tar.gz", ".zip")))
    if not archives:
        raise steps.Failed(f"{folder} holds no archive to check as one download")
    for archive in archives:
        with tempfile.TemporaryDirectory() as download:
            shutil.copy(sums, download)
            shutil.copy(os.path.join(folder, archive), download)
            done = steps.run(tool + ["-c", "--ignore-missing", SUMS], cwd=download,
                             check=False, quiet=True)
        if done.returncode != 0 or f"{archive}: OK" not in done.stdout.splitlines():
            print(done.stdout[-2000:], end="", flush=True)
            lacks = "" if archive in read_sums(sums) else f": {SUMS} has no line for it"
            raise steps.Failed(f"one download, {archive} with {SUMS} beside it: "
                               f"{' '.join(tool)} -c --ignore-missing did not check it{lacks}")
    steps.log(f"one download: each of the {len(archives)} archives with {SUMS} alone beside it")


def check_sums(folder):
    """Checks that FOLDER holds every file of its SHA256SUMS with that sum, then as a user does.
    The sums are read here first, so that the check holds on any system."""
    sums = os.path.join(folder, SUMS)
    if not os.path.isfile(sums):
        raise steps.Failed(f"{folder} has no {SUMS}")
    listed = read_sums(sums)
    found = [f"{name}: missing" for name in listed
             if not os.path.isfile(os.path.join(folder, name))]
    found += [f"{name}: its SHA-256 is not the one {SUMS} lists" for name, digest in listed.items()
              if os.path.isfile(os.path.join(folder, name))
              and sha256(os.path.join(folder, name)) != digest]
    if not listed:
        found.append(f"{SUMS} lists no file")
    if found:
        raise steps.Failed(f"{sums}: " + "; ".join(found))
    steps.log(f"{SUMS}: {len(listed)} files with its sums")
    user_check(folder)
