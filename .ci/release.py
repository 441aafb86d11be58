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
    release.py docs [--check]              the docs' tables of targets, from the table
    release.py names --check               every release file name in docs and examples has the version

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


# The docs' tables; each sits between a begin and an end marker line and is
# rewritten whole.
DOC_TABLES = {
    "doc/packaging.md": ("files", "npm-vendored", "suites"),
}
SUITE_TEXT = {
    "native": "the whole suite with its program under test, natively; the consumer's test; the wheel and the "
              "npm packages installed, and the suite against what each installs",
    "qemu": "the whole suite with its program under test, under `qemu-aarch64-static` (the `aarch64` stage)",
    "wine": "the Windows unit tests and the black-box table against its program under Wine (the `windows` stage)",
    "none": "built, not run: no machine here runs it",
}


def doc_table_files():
    release_version = version()
    lines = ["| platform | archive | wheel platform tags | npm package (tarball) |", "|---|---|---|---|"]
    for row in load_targets():
        tags = ".".join(sorted(row["wheel_tags"])).replace("{macos_minimum}", "M_m")
        package = row["npm"]["package"]
        lines.append(f"| {row['platform']} | `{archive_name(row, release_version)}` | `{tags}` | "
                     f"`{package}` (`{npm_tarball_name(package, release_version)}`) |")
    return lines


def doc_table_npm_vendored():
    """The package.json lines of a project that keeps the npm tarballs in
    vendor/vorpel/: every platform package, or npm asks a registry for it."""
    release_version = version()
    folder = "file:vendor/vorpel/"
    fields = {
        "devDependencies": {"vorpel": folder + npm_tarball_name("vorpel", release_version)},
        "optionalDependencies": {row["npm"]["package"]: folder + npm_tarball_name(row["npm"]["package"], release_version)
                                 for row in load_targets()},
    }
    return ["<!-- check-channels: npm-vendored package.json -->", "```json", *json.dumps(fields, indent=2).split("\n"), "```"]


def doc_table_suites():
    lines = ["| archive | its program's suite here | built twice, the same bytes |", "|---|---|---|"]
    for row in load_targets():
        lines.append(f"| `{row['target']}` | {SUITE_TEXT[row['suite']]} | {'yes' if row['reproduce'] else 'no'} |")
    return lines


def rewrite_doc(text, path, name, lines):
    begin, end = f"<!-- begin {name}: .ci/release.py docs -->", f"<!-- end {name} -->"
    pattern = re.compile(re.escape(begin) + r"\n.*?" + re.escape(end), re.S)
    if not pattern.search(text):
        raise ValueError(f"{path}: no {begin} ... {end}")
    return pattern.sub(lambda _: "\n".join([begin, *lines, end]), text)


def docs(check):
    stale = []
    for path, names in DOC_TABLES.items():
        with open(os.path.join(ROOT, path)) as doc:
            current = doc.read()
        text = current
        for name in names:
            text = rewrite_doc(text, path, name, globals()[f"doc_table_{name.replace('-', '_')}"]())
        if text != current:
            if check:
                stale.append(path)
            else:
                with open(os.path.join(ROOT, path), "w") as doc:
                    doc.write(text)
    if stale:
        print(f"out of date with .ci/targets.json: {', '.join(stale)} (run .ci/release.py docs)", file=sys.stderr)
    # The table of presets is written by hand: it must name every target's.
    with open(os.path.join(ROOT, "doc", "platforms.md")) as doc:
        presets = doc.read()
    unnamed = [row["preset"] for row in load_targets() if f"`{row['preset']}`" not in presets]
    if unnamed:
        print(f"doc/platforms.md does not name the presets {', '.join(unnamed)}", file=sys.stderr)
    return 1 if stale or unnamed else 0


# A release file's name as docs and examples give it: vorpel, then name
# parts, then a version.
FILE_NAME = re.compile(r"\bvorpel[\w.-]*?[-_]([0-9]+\.[0-9]+\.[0-9]+)(?![0-9])")


def documents():
    listed = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard"], cwd=ROOT,
                            check=True, capture_output=True, text=True).stdout.split("\n")
    return [path for path in listed if path.endswith(".md") or path.startswith("examples/")]


def stale_names():
    """(path, line number, name) of each release file name with another version."""
    release_version = version()
    found = []
    for path in documents():
        full = os.path.join(ROOT, path)
        if not os.path.isfile(full):
            continue
        with open(full, errors="replace") as doc:
            for number, line in enumerate(doc, 1):
                found += [(path, number, match.group(0)) for match in FILE_NAME.finditer(line)
                          if match.group(1) != release_version]
    return found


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
    doc = commands.add_parser("docs")
    doc.add_argument("--check", action="store_true")
    commands.add_parser("names").add_argument("--check", action="store_true", required=True)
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
    elif args.command == "docs":
        return docs(args.check)
    elif args.command == "names":
        stale = stale_names()
        for path, number, name in stale:
            print(f"{path}:{number}: {name} is not of version {version()}", file=sys.stderr)
        return 1 if stale else 0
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
