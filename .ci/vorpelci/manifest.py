"""The manifest that the release build writes beside the release files
(dist/manifest.json) and every later step reads: each file with its kind,
target, size and SHA-256, each wheel's tags, the version, the commit and
SOURCE_DATE_EPOCH; and SHA256SUMS, its sums for people's tools."""
import hashlib
import json
import os
import subprocess

from . import table

KINDS = ("archive", "wheel", "npm-platform", "npm-main")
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
    """records: (kind, target or None, file name) of each file in OUT.
    Writes manifest.json and SHA256SUMS; gives the manifest."""
    manifest = {"version": table.version(), "commit": commit, "source_date_epoch": int(source_date_epoch),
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
            if (kind is None or file["kind"] == kind) and (target is None or file["target"] == target)]


def one(manifest, kind, target):
    """The one file of a kind for a target, as a path; None when none is listed."""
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
    """The commit that release files are built from; -dirty when the work
    tree has changes."""
    done = subprocess.run(["git", "describe", "--always", "--dirty"], cwd=table.ROOT, capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else "unknown"
