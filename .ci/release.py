#!/usr/bin/env python3
"""The release layer's data: the table of targets (.ci/targets.json), the
version (CMake's project version) and the manifest that .ci/dist.sh writes
beside the release files (dist/manifest.json). The shell scripts ask it
instead of keeping lists of their own.

    release.py version
    release.py targets [--suite KIND] [--reproduce] [--json]
    release.py field TARGET KEY            KEY may be dotted: npm.package
    release.py needs TARGET...             what building them takes, one a line
    release.py manifest write OUT COMMIT   records from standard input: KIND TARGET FILE
    release.py manifest get MANIFEST KEY   version, commit or source_date_epoch
    release.py manifest files MANIFEST [--kind KIND] [--target TARGET]
    release.py manifest sum MANIFEST FILE  the SHA-256 that it lists for FILE

A row's fields: target, platform (for people), preset, archive (tar.gz or
zip), program (its file name), npm (package, os, cpu), wheel_tags (where
{macos_minimum} is the lowest macOS version that the program declares),
suite (how its whole suite runs here: native, qemu, wine or none),
runner (the hosted CI runner label of its own machine), reproduce (whether the second build of the dist check builds it again) and
needs (what building it takes: COMMAND, or PATH-OR-COMMAND=DEBIAN-PACKAGE,
or zig for the pinned cross toolchain).
"""
import argparse
import hashlib
import json
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLE = os.path.join(ROOT, ".ci", "targets.json")
SUITES = ("native", "qemu", "wine", "none")
KINDS = ("archive", "wheel", "npm-platform", "npm-main")


def load_targets():
    with open(TABLE) as table:
        rows = json.load(table)["targets"]
    for row in rows:
        # The old scripts read the suite's run alone.
        if isinstance(row["suite"], dict):
            row["suite"] = row["suite"]["run"]
        if row["suite"] not in SUITES:
            raise ValueError(f"{TABLE}: {row['target']}: suite {row['suite']!r} is not one of {SUITES}")
    return rows


def target_row(name):
    for row in load_targets():
        if row["target"] == name:
            return row
    raise KeyError(f"no target {name} in {TABLE}")


def version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as cmake:
        found = re.search(r"^project\(vorpel VERSION ([0-9.]+) ", cmake.read(), re.M)
    if not found:
        raise ValueError("no project version in CMakeLists.txt")
    return found.group(1)


def archive_name(row, release_version):
    return f"vorpel-{release_version}-{row['target']}.{row['archive']}"


def npm_tarball_name(package, release_version):
    """The file name that npm pack gives a package: scope and name joined by a dash."""
    return f"{package.lstrip('@').replace('/', '-')}-{release_version}.tgz"


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as data:
        for block in iter(lambda: data.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


# What the program's own header says, read by llvm-readobj; the checks hold
# the packages against these facts, never against the table.
def program_facts(path):
    """(format, arch, macos_minimum): format elf, pe or macho; arch x86_64 or
    aarch64; macos_minimum (major, minor) for Mach-O programs, else None."""
    headers = readobj(path, "--file-headers")
    form = re.search(r"^Format: (\S+)", headers, re.M).group(1).lower()
    arch = re.search(r"^Arch: (\S+)", headers, re.M).group(1)
    kind = "elf" if form.startswith("elf") else "pe" if form.startswith("coff") else \
        "macho" if form.startswith("mach-o") else form
    minimum = None
    if kind == "macho":
        found = re.search(r"(?:Minos|Version): ([0-9]+)\.([0-9]+)", readobj(path, "--macho-version-min"))
        minimum = (int(found.group(1)), int(found.group(2)))
    return kind, arch, minimum


# What a program's header means in npm's names.
NPM_OS = {"elf": "linux", "pe": "win32", "macho": "darwin"}
NPM_CPU = {"x86_64": "x64", "aarch64": "arm64"}


def glibc_tags(arch):
    """The platform tags that pip gives a current glibc Linux, best first."""
    return [f"manylinux_2_{minor}_{arch}" for minor in range(36, 16, -1)] + [f"manylinux2014_{arch}", f"linux_{arch}"]


def musl_tags(arch):
    return [f"musllinux_1_{minor}_{arch}" for minor in range(2, -1, -1)] + [f"linux_{arch}"]


def readobj(path, option):
    tool = os.environ.get("VORPEL_READOBJ", "llvm-readobj")
    return subprocess.run([tool, option, path], check=True, capture_output=True, text=True).stdout


def macos_tag_version(minimum):
    """macOS tags from 11 on have minor version 0."""
    major, minor = minimum
    return f"{major}_{0 if major >= 11 else minor}"


def wheel_tags(row, program):
    minimum = program_facts(program)[2] if any("{macos_minimum}" in t for t in row["wheel_tags"]) else None
    return [tag.replace("{macos_minimum}", macos_tag_version(minimum)) if minimum else tag
            for tag in row["wheel_tags"]]


def write_manifest(out, commit, records):
    files = []
    for kind, target, name in records:
        if kind not in KINDS:
            raise ValueError(f"unknown kind {kind} for {name}")
        path = os.path.join(out, name)
        entry = {"name": name, "kind": kind, "target": None if target == "-" else target,
                 "size": os.path.getsize(path), "sha256": sha256(path)}
        if kind == "wheel":
            tags = name[:-len(".whl")].split("-")[4]
            entry["tags"] = tags.split(".")
        files.append(entry)
    manifest = {"version": version(), "commit": commit,
                "source_date_epoch": int(os.environ["SOURCE_DATE_EPOCH"]), "files": files}
    with open(os.path.join(out, "manifest.json"), "w") as output:
        json.dump(manifest, output, indent=2)
        output.write("\n")


def load_manifest(path):
    with open(path) as manifest:
        return json.load(manifest)


def manifest_files(manifest, kind=None, target=None):
    return [entry for entry in manifest["files"]
            if (kind is None or entry["kind"] == kind) and (target is None or entry["target"] == target)]


def field(row, key):
    value = row
    for part in key.split("."):
        value = value[part]
    return value


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("version")
    listing = commands.add_parser("targets")
    listing.add_argument("--suite", choices=SUITES)
    listing.add_argument("--reproduce", action="store_true")
    listing.add_argument("--json", action="store_true")
    one = commands.add_parser("field")
    one.add_argument("target")
    one.add_argument("key")
    needs = commands.add_parser("needs")
    needs.add_argument("targets", nargs="+")
    manifest = commands.add_parser("manifest")
    manifest.add_argument("action", choices=("write", "get", "files", "sum"))
    manifest.add_argument("path", help="write: the output folder; else the manifest")
    manifest.add_argument("key", nargs="?", help="write: the commit; get: the key; sum: the file")
    manifest.add_argument("--kind", choices=KINDS)
    manifest.add_argument("--target")
    args = parser.parse_args()

    if args.command == "version":
        print(version())
    elif args.command == "targets":
        rows = [row for row in load_targets()
                if (args.suite is None or row["suite"] == args.suite) and (not args.reproduce or row["reproduce"])]
        print(json.dumps(rows) if args.json else "\n".join(row["target"] for row in rows))
    elif args.command == "field":
        value = field(target_row(args.target), args.key)
        print(json.dumps(value) if isinstance(value, (dict, list, bool)) else value)
    elif args.command == "needs":
        print("\n".join(dict.fromkeys(need for name in args.targets for need in target_row(name)["needs"])))
    elif args.action == "write":
        records = [line.split() for line in sys.stdin if line.strip()]
        write_manifest(args.path, args.key, records)
    elif args.action == "get":
        print(load_manifest(args.path)[args.key])
    elif args.action == "sum":
        print(next((entry["sha256"] for entry in load_manifest(args.path)["files"] if entry["name"] == args.key),
                   "not listed"))
    else:
        for entry in manifest_files(load_manifest(args.path), args.kind, args.target):
            print(entry["name"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
