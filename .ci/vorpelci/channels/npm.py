"""The npm channel: a package around each archive's program (its os, cpu
and a bin entry for the program) and the main package vorpel, which lists
them all as optional dependencies at this version and maps each platform
(os-cpu) to its package in platforms.json; how they are checked, and how
they install."""
import json
import os
import tarfile
import tempfile

from .. import steps, table
from .release_files import LICENSE, LICENSE_NAME, PACKAGE_README, PACKAGING, copy, ok, write
from . import release_files


# Building -----------------------------------------------------------------

def package_json(folder, fields):
    write(os.path.join(folder, "package.json"), json.dumps(fields, indent=2) + "\n")


def platform_key(os_name, cpu):
    """A platform as programPath() names it: process.platform-process.arch."""
    return f"{os_name}-{cpu}"


def platforms_map(rows):
    return {platform_key(row["npm"]["os"], row["npm"]["cpu"]): row["npm"]["package"] for row in rows}


def stage_platform(folder, version, row, program_path):
    npm = row["npm"]
    package_json(folder, {
        "name": npm["package"],
        "version": version,
        "description": f"The vorpel program for {row['platform']}",
        "license": LICENSE_NAME,
        "os": [npm["os"]],
        "cpu": [npm["cpu"]],
        # npm links a dependency's bin too, so node_modules/.bin/vorpel is
        # the program itself, with no script run at install time.
        "bin": {"vorpel": f"bin/{row['program']}"},
        "preferUnplugged": True,
        "files": ["bin/", "README.md", "LICENSE"],
    })
    write(os.path.join(folder, "README.md"), f"# {npm['package']}\n\nThe vorpel program for "
          f"{row['platform']}; install the package `vorpel`, which depends on this one.\n")
    copy(LICENSE, os.path.join(folder, "LICENSE"))
    copy(program_path, os.path.join(folder, "bin", row["program"]), executable=True)


def stage_main(folder, version, rows):
    source = os.path.join(PACKAGING, "npm", "vorpel")
    with open(os.path.join(source, "package.json")) as template:
        fields = json.load(template)
    fields["version"] = version
    # Pinned to this version: each holds the program built with this one.
    fields["optionalDependencies"] = {row["npm"]["package"]: version for row in rows}
    package_json(folder, fields)
    for name in sorted(os.listdir(source)):
        if name != "package.json":
            copy(os.path.join(source, name), os.path.join(folder, name))
    write(os.path.join(folder, "platforms.json"), json.dumps(platforms_map(rows), indent=2) + "\n")
    copy(PACKAGE_README, os.path.join(folder, "README.md"))
    copy(LICENSE, os.path.join(folder, "LICENSE"))


def npm_pack(folder, out):
    """npm pack: sorted entries, fixed time stamps and modes of its own;
    gives the tarball's name."""
    steps.need("npm")
    with tempfile.TemporaryDirectory() as cache:
        written = steps.run(["npm", "pack", "--json", "--offline", "--ignore-scripts", "--no-update-notifier", "--userconfig", os.devnull,
                             "--cache", cache, "--pack-destination", os.path.abspath(out), "."],
                            cwd=folder, capture=True)
    name = json.loads(written)[0]["filename"]
    if not os.path.isfile(os.path.join(out, name)):
        raise steps.Failed(f"npm pack did not write {name} into {out}")
    return name


def pack_platform(row, tree, out):
    """The npm package of one target around its staged tree's program,
    into OUT; gives the tarball's name."""
    with tempfile.TemporaryDirectory() as work:
        stage_platform(work, table.version(), row, release_files.tree_program(row, tree))
        return npm_pack(work, out)


def pack_main(rows, out):
    """The main package, naming the packages of ROWS (every target's,
    whichever were built now), into OUT; gives the tarball's name."""
    with tempfile.TemporaryDirectory() as work:
        stage_main(work, table.version(), rows)
        return npm_pack(work, out)


# Checking the files -------------------------------------------------------

def read_tarball(path, name):
    """The members of an npm tarball ({name: (member, bytes or None)}), its
    package.json, and what is wrong with its layout: entries outside
    package/, owners other than 0/0, install scripts."""
    found = []
    with tarfile.open(path) as tarball:
        members = {m.name: (m, tarball.extractfile(m).read() if m.isfile() else None) for m in tarball}
    for member, _ in members.values():
        if not member.name.startswith("package/"):
            found.append(f"{name}: {member.name} is outside package/")
        if (member.uid, member.gid) != (0, 0):
            found.append(f"{name}: {member.name} is owned by {member.uid}/{member.gid}")
    fields = json.loads(members["package/package.json"][1]) if "package/package.json" in members else {}
    if not fields:
        found.append(f"{name}: no package/package.json")
    if fields.get("scripts"):
        found.append(f"{name}: has scripts {fields['scripts']}")
    return members, fields, found


def platform_findings(path, name, program_bytes, facts, version):
    """What is wrong with one platform package, held against its archive's
    program and that program's header; and its package.json."""
    members, fields, found = read_tarball(path, name)
    if fields.get("version") != version:
        found.append(f"{name}: version {fields.get('version')}, not {version}")
    wanted = facts.npm
    if wanted is None or fields.get("os") != [wanted[0]] or fields.get("cpu") != [wanted[1]]:
        found.append(f"{name}: os {fields.get('os')} and cpu {fields.get('cpu')}, but its program is "
                     f"{facts.format} for {facts.arch}: npm's " + (f"[{wanted[0]}] and [{wanted[1]}]" if wanted
                                                                  else "map has no name for that machine"))
    bin_path = "package/" + os.path.normpath((fields.get("bin") or {}).get("vorpel", "?"))
    member, data = members.get(bin_path, (None, None))
    if member is None:
        return found + [f"{name}: its bin vorpel, {bin_path}, is not in it"], fields
    if data != program_bytes:
        found.append(f"{name}: {bin_path} is not its archive's program")
    if member.mode & 0o777 != 0o755:
        found.append(f"{name}: {bin_path} has mode {member.mode & 0o777:o}, not 755")
    return found, fields


def map_findings(name, pairs, platforms):
    """The main package's platforms.json, as its (os-cpu, package) pairs in
    file order, against the platform packages, each (package, its os-cpu):
    every os-cpu once on each side, each naming the package of that os-cpu."""
    found, wanted = [], {}
    for package, key in platforms:
        if key in wanted:
            found.append(f"{name}: {wanted[key]} and {package} are both for {key}; programPath() finds one alone")
        wanted.setdefault(key, package)
    mapped = {}
    for key, package in pairs:
        if key in mapped:
            found.append(f"{name}: platforms.json maps {key} twice, to {mapped[key]} and {package}")
        mapped.setdefault(key, package)
    for key, package in mapped.items():
        if key not in wanted:
            found.append(f"{name}: platforms.json maps {key}, for which there is no platform package, to {package}")
        elif wanted[key] != package:
            found.append(f"{name}: platforms.json maps {key} to {package}, not to {wanted[key]}, that platform's")
    for key, package in wanted.items():
        if key not in mapped:
            found.append(f"{name}: platforms.json leaves out {key} ({package})")
    return found


def main_findings(path, name, platforms, version):
    """platforms: (package name, os-cpu) of each platform package."""
    members, fields, found = read_tarball(path, name)
    if fields.get("name") != "vorpel" or fields.get("version") != version:
        found.append(f"{name}: is {fields.get('name')} {fields.get('version')}, not vorpel {version}")
    wanted = {package: version for package, _ in platforms}
    if fields.get("optionalDependencies") != wanted:
        found.append(f"{name}: optionalDependencies {fields.get('optionalDependencies')}, not {wanted}")
    if "package/platforms.json" not in members:
        found.append(f"{name}: no platforms.json")
    else:
        found += map_findings(name, json.loads(members["package/platforms.json"][1], object_pairs_hook=list),
                              platforms)
    for field in ("main", "types"):
        if field in fields and "package/" + os.path.normpath(fields[field]) not in members:
            found.append(f"{name}: its {field} {fields[field]} is not in it")
    return found


def check_files(manifest):
    """Every npm tarball that the manifest lists: each platform package
    held against its archive's program and that program's header, the main
    package against the platform packages. Prints what passed; gives the
    findings."""
    findings, platforms = [], []
    version = manifest["version"]
    for row, entry, data, facts in release_files.released_programs(manifest, "npm-platform", findings):
        found, fields = platform_findings(os.path.join(manifest["folder"], entry["name"]), entry["name"], data,
                                          facts, version)
        findings += found
        if fields.get("name"):
            platforms.append((fields["name"], platform_key(*facts.npm) if facts.npm else f"{facts.format}-{facts.arch}"))
        if not found:
            ok(f"{row['target']}: {entry['name']} holds its archive's program, for {platform_key(*facts.npm)} "
               "as its header says")
    mains = [file["name"] for file in manifest["files"] if file["kind"] == "npm-main"]
    if len(mains) != 1:
        return findings + [f"not one main npm package: {mains}"]
    found = main_findings(os.path.join(manifest["folder"], mains[0]), mains[0], platforms, version)
    findings += found
    if not found:
        ok(f"{mains[0]}: lists the {len(platforms)} platform packages at {version}, and maps each one's "
           "os-cpu to it alone")
    return findings
