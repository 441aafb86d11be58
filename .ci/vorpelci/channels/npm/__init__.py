"""The npm channel: a package around each archive's program (its os, cpu and path, no bin) and
the main package vorpel, which maps each os-cpu to its package, names no dependency and alone
declares the bin, a launcher; their checks, and their installs."""
import json
import os
import shutil
import tarfile
import tempfile

from ... import manifest as manifests, steps, table
from ..release_files import LICENSE, LICENSE_NAME, PACKAGE_README, PACKAGING, copy, ok, write
from .. import release_files
from .project import launcher_ends, package_json

NAME = "npm"
PER_TARGET, MAIN = ("npm-platform",), {"npm-main": "main npm package"}


# Building -----------------------------------------------------------------

def platform_key(os_name, cpu):
    """A platform as programPath() names it: process.platform-process.arch."""
    return f"{os_name}-{cpu}"


def platforms_map(rows):
    return {platform_key(row["npm"]["os"], row["npm"]["cpu"]): row["npm"]["package"]
            for row in rows}


def stage_platform(folder, version, row, program_path):
    npm = row["npm"]
    package_json(folder, {
        "name": npm["package"],
        "version": version,
        "description": f"The vorpel program for {row['platform']}",
        "license": LICENSE_NAME,
        "os": [npm["os"]],
        "cpu": [npm["cpu"]],
        # No bin: a bin that every platform package declared is the one link that npm before
        # 11.6.2 deletes with each package it skips. programPath() reads the program's path here.
        "program": f"bin/{row['program']}",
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
    package_json(folder, fields)
    for name in fields["files"]:
        if name != "platforms.json":
            copy(os.path.join(source, name), os.path.join(folder, name),
                 executable=name in fields["bin"].values())
    write(os.path.join(folder, "platforms.json"), json.dumps(platforms_map(rows), indent=2) + "\n")
    copy(PACKAGE_README, os.path.join(folder, "README.md"))
    copy(LICENSE, os.path.join(folder, "LICENSE"))


def npm_pack(folder, out):
    """npm pack of FOLDER into OUT, with fixed times and modes; gives the tarball's name."""
    steps.need("npm")
    with tempfile.TemporaryDirectory() as cache:
        written = steps.run(["npm", "pack", "--json", "--offline", "--ignore-scripts",
                             "--no-update-notifier", "--userconfig", os.devnull, "--cache", cache,
                             "--pack-destination", os.path.abspath(out), "."],
                            cwd=folder, capture=True)
    name = json.loads(written)[0]["filename"]
    if not os.path.isfile(os.path.join(out, name)):
        raise steps.Failed(f"npm pack did not write {name} into {out}")
    return name


def pack_platform(row, tree, out):
    """The npm package of one target around its staged tree's program, into OUT; gives its name."""
    with tempfile.TemporaryDirectory() as work:
        stage_platform(work, table.version(), row, release_files.tree_program(row, tree))
        return npm_pack(work, out)


def pack_main(rows, out):
    """The main package, naming the packages of ROWS (built or not), into OUT; gives its name."""
    with tempfile.TemporaryDirectory() as work:
        stage_main(work, table.version(), rows)
        return npm_pack(work, out)


def pack(rows, trees, out):
    """Each row's platform package, then the main package of every target's; gives the records."""
    records = [("npm-platform", row["target"], pack_platform(row, trees[row["target"]], out))
               for row in rows]
    return records + [("npm-main", None, pack_main(table.targets(), out))]


# Checking the files -------------------------------------------------------

def read_tarball(path, name, scripts=None):
    """The members of an npm tarball ({name: (member, bytes or None)}), its package.json, and what
    is wrong with its layout: entries outside package/, owners other than 0/0, install scripts
    other than SCRIPTS (the main package's one), any dependency."""
    found = []
    with tarfile.open(path) as tarball:
        members = {m.name: (m, tarball.extractfile(m).read() if m.isfile() else None)
                   for m in tarball}
    for member, _ in members.values():
        if not member.name.startswith("package/"):
            found.append(f"{name}: {member.name} is outside package/")
        if (member.uid, member.gid) != (0, 0):
            found.append(f"{name}: {member.name} is owned by {member.uid}/{member.gid}")
    manifest = members.get("package/package.json")
    fields = json.loads(manifest[1]) if manifest else {}
    if not fields:
        found.append(f"{name}: no package/package.json")
    if (fields.get("scripts") or None) != scripts:
        found.append(f"{name}: has scripts {fields.get('scripts')}, not {scripts}")
    for field in DEPENDENCIES:
        if fields.get(field):
            found.append(f"{name}: {field} {fields[field]}: pnpm and yarn resolve these on a "
                         "registry, where anyone may publish the name")
    return members, fields, found


DEPENDENCIES = ("dependencies", "optionalDependencies", "peerDependencies", "bundleDependencies",
                "bundledDependencies")
MAIN_SCRIPTS = {"postinstall": "node install.js"}
LAUNCHER = "package/bin/vorpel"


def platform_findings(path, name, program_bytes, facts, version):
    """What is wrong with one platform package, held against its archive's program and its
    header; and its package.json."""
    members, fields, found = read_tarball(path, name)
    if fields.get("version") != version:
        found.append(f"{name}: version {fields.get('version')}, not {version}")
    wanted = facts.npm
    if wanted is None or fields.get("os") != [wanted[0]] or fields.get("cpu") != [wanted[1]]:
        npms = f"[{wanted[0]}] and [{wanted[1]}]" if wanted else "map has no name for that machine"
        found.append(f"{name}: os {fields.get('os')} and cpu {fields.get('cpu')}, but its program "
                     f"is {facts.format} for {facts.arch}: npm's {npms}")
    if "bin" in fields or "directories" in fields:
        # npm before 11.6.2 deletes a bin that several packages share with each one it skips:
        # .bin/vorpel is the main package's alone.
        found.append(f"{name}: declares a bin ({fields.get('bin') or fields.get('directories')}); "
                     "the main package alone may")
    bin_path = "package/" + os.path.normpath(fields.get("program", "?"))
    member, data = members.get(bin_path, (None, None))
    if member is None:
        return found + [f"{name}: its program, {bin_path}, is not in it"], fields
    if data != program_bytes:
        found.append(f"{name}: {bin_path} is not its archive's program")
    if member.mode & 0o777 != 0o755:
        found.append(f"{name}: {bin_path} has mode {member.mode & 0o777:o}, not 755")
    return found, fields


def map_findings(name, pairs, platforms):
    """The main package's platforms.json pairs (os-cpu, package), in file order, against
    PLATFORMS, each (package, os-cpu): every os-cpu once on each side, naming its own package."""
    found, wanted = [], {}
    for package, key in platforms:
        if key in wanted:
            found.append(f"{name}: {wanted[key]} and {package} are both for {key}; programPath() "
                         "finds one alone")
        wanted.setdefault(key, package)
    mapped = {}
    for key, package in pairs:
        if key in mapped:
            found.append(f"{name}: platforms.json maps {key} twice, to {mapped[key]} and {package}")
        mapped.setdefault(key, package)
    for key, package in mapped.items():
        if key not in wanted:
            found.append(f"{name}: platforms.json maps {key}, for which there is no platform "
                         f"package, to {package}")
        elif wanted[key] != package:
            found.append(f"{name}: platforms.json maps {key} to {package}, not to {wanted[key]}, "
                         "that platform's")
    for key, package in wanted.items():
        if key not in mapped:
            found.append(f"{name}: platforms.json leaves out {key} ({package})")
    return found


def main_findings(path, name, platforms, version):
    """What is wrong with the main package against PLATFORMS, each (package name, os-cpu)."""
    members, fields, found = read_tarball(path, name, scripts=MAIN_SCRIPTS)
    if fields.get("name") != "vorpel" or fields.get("version") != version:
        found.append(f"{name}: is {fields.get('name')} {fields.get('version')}, not vorpel "
                     f"{version}")
    launcher_file = LAUNCHER[len("package/"):]
    if fields.get("bin") != {"vorpel": launcher_file}:
        found.append(f"{name}: bin {fields.get('bin')}, not vorpel: {launcher_file}, the launcher")
    launcher, text = members.get(LAUNCHER, (None, None))
    if launcher is None or not (text or b"").startswith(b"#!/usr/bin/env node\n"):
        found.append(f"{name}: {LAUNCHER} is not a node script")
    elif launcher.mode & 0o777 != 0o755:
        found.append(f"{name}: {LAUNCHER} has mode {launcher.mode & 0o777:o}, not 755")
    for script in MAIN_SCRIPTS.values():
        if "package/" + script.split()[-1] not in members:
            found.append(f"{name}: its install script {script.split()[-1]} is not in it")
    if "package/platforms.json" not in members:
        found.append(f"{name}: no platforms.json")
    else:
        pairs = json.loads(members["package/platforms.json"][1], object_pairs_hook=list)
        found += map_findings(name, pairs, platforms)
    for field in ("main", "types"):
        if field in fields and "package/" + os.path.normpath(fields[field]) not in members:
            found.append(f"{name}: its {field} {fields[field]} is not in it")
    return found


def check_files(manifest):
    """Every npm tarball of the manifest, held against the archives' programs; gives findings."""
    findings, platforms = [], []
    version = manifest["version"]
    for row, entry, data, facts in release_files.released_programs(manifest, "npm-platform",
                                                                   findings):
        name = entry["name"]
        found, fields = platform_findings(os.path.join(manifest["folder"], name), name, data,
                                          facts, version)
        findings += [f"{row['target']}: {finding}" for finding in found]
        key = platform_key(*facts.npm) if facts.npm else f"{facts.format}-{facts.arch}"
        if fields.get("name"):
            platforms.append((fields["name"], key))
        if not found:
            ok(f"{row['target']}: {name} holds its archive's program, for {key} as its header says")
    mains = [file["name"] for file in manifests.files(manifest, "npm-main")]
    if len(mains) != 1:
        return findings + [f"not one main npm package: {mains}"]
    found = main_findings(os.path.join(manifest["folder"], mains[0]), mains[0], platforms, version)
    findings += found
    if not found:
        ok(f"{mains[0]}: names no dependency, maps each of the {len(platforms)} platform packages' "
           "os-cpu to it alone, and alone declares the bin vorpel, a launcher, with its one "
           "install script")
    return findings


# Installing ---------------------------------------------------------------

def check_installs(installs):
    """This machine's npm, then the matrix of package managers, each even when the other failed."""
    from . import managers
    parts = {"this machine's npm": check_npm_installs, "package managers": managers.check_installs}
    steps.each(parts, lambda part: parts[part](installs), "npm installs by")


def check_npm_installs(installs):
    """The npm packages installed with this machine's npm and the documented lines into two
    projects, from the release's folder and, with install scripts off, from a vendored copy."""
    print(f"== npm, the release files from {installs.folder}", flush=True)
    project = new_project(os.path.join(installs.work, "npm-folder"))
    installs.run_documented("npm-folder", "run", cwd=project)
    installed(installs, project, {})
    installs.run(["npm", "install", "--no-audit"], cwd=project, what="a later npm install")
    ci_everywhere(installs, project, {})
    uninstall(installs, project, {})

    print("== npm, the release files kept in the project's vendor/vorpel/, with --ignore-scripts",
          flush=True)
    env = {"npm_config_ignore_scripts": "true"}
    project = new_project(os.path.join(installs.work, "npm-vendored"))
    for kind in ("npm-main", "npm-platform"):
        for tarball in (file["name"] for file in manifests.files(installs.manifest, kind)):
            copy(os.path.join(installs.folder, tarball),
                 os.path.join(project, "vendor", "vorpel", tarball))
    documented = json.loads(installs.documented("npm-vendored", "package.json"))
    with open(os.path.join(project, "package.json")) as whole:
        fields = {**json.load(whole), **documented}
    package_json(project, fields)
    print("package.json with the documented lines:", flush=True)
    with open(os.path.join(project, "package.json")) as whole:
        print("".join(f"  {line}" for line in whole), end="", flush=True)
    installs.run_documented("npm-vendored", "run", cwd=project, env=env)
    installed(installs, project, env)
    ci_everywhere(installs, project, env)
    installs.run(["npm", "ci", "--no-audit", "--silent"], cwd=project, env=env)
    modules(installs, project)
    uninstall(installs, project, env)


def new_project(folder):
    os.makedirs(folder)
    package_json(folder, {"name": "suite", "version": "1.0.0", "private": True})
    return folder


def installed(installs, project, env):
    """What an install gives here: .bin/vorpel is programPath()'s file, the program, where
    install scripts ran, else the launcher."""
    with open(os.path.join(project, "package-lock.json")) as lock:
        if '"resolved": "http' in lock.read():
            raise steps.Failed(f"{project}: npm resolved a package from a registry "
                               "(package-lock.json)")
    link = os.path.join(project, "node_modules", ".bin", "vorpel")
    exported = installs.run(["node", "-p", "require('vorpel').programPath()"], cwd=project,
                            capture=True).strip()
    installs.is_archive_program(exported, "programPath()")
    if scripts_run(env):
        installs.is_archive_program(link, "node_modules/.bin/vorpel")
        if not os.path.samefile(exported, link):
            raise steps.Failed(f"programPath() gave {exported}, not the file of .bin/vorpel, "
                               f"{os.path.realpath(link)}")
        print(f"  node_modules/.bin/vorpel is the archive's program ({os.readlink(link)}, the same "
              f"file as programPath()'s); programPath() gives {exported}")
    else:
        is_launcher(link, "with install scripts off")
        print(f"  node_modules/.bin/vorpel is the launcher ({os.readlink(link)}); programPath() "
              f"gives {exported}")
        said = installs.run([link, "--mode", "zandle", "--id", "npm"], cwd=project,
                            capture=True).strip()
        if said != "MOCK_ZANDLE_UP:npm":
            raise steps.Failed(f"the launcher, --mode zandle --id npm, printed {said!r}, not "
                               "MOCK_ZANDLE_UP:npm")
    elsewhere = installs.run(["node", "-e", NO_PACKAGE], cwd=project, capture=True,
                             what="programPath() on a platform with no package")
    wanted = f"no package for this platform (sunos-{installs.host[1]})"
    if wanted not in elsewhere:
        raise steps.Failed("programPath() on a platform with no package says "
                           f"{elsewhere.strip()!r}, which does not name it ({wanted})")
    print(f"  on sunos, programPath() throws: {elsewhere.strip()}", flush=True)
    if scripts_run(env):
        installs.suite(link)
    else:
        launcher_ends(link, project, installs.env)
    installs.suite(exported)
    print("== examples/node: node --test in the project", flush=True)
    example = os.path.join(project, "example")
    shutil.copytree(os.path.join(table.ROOT, "examples", "node"), example)
    installs.run(["node", "--test"], cwd=example, env=env)
    shutil.rmtree(example)


def scripts_run(env):
    return env.get("npm_config_ignore_scripts") != "true"


def is_launcher(link, when):
    with open(link, "rb") as start:
        if not start.read(64).startswith(b"#!/usr/bin/env node\n"):
            raise steps.Failed(f"node_modules/.bin/vorpel {when} is not the launcher")


NO_PACKAGE = """Object.defineProperty(process, "platform", { value: "sunos" });
try { require("vorpel").programPath(); }
catch (error) { console.log(error.message); process.exit(0); }
console.log("programPath() gave a path"); process.exit(1);"""


# The first npm whose --os and --cpu choose the platform's package.
NPM_CROSS_SINCE = (10, 1)


def npm_version():
    text = steps.run(["npm", "--version"], capture=True).strip()
    return tuple(int(part) for part in text.split("-")[0].split(".") if part.isdigit())


def ci_everywhere(installs, project, env):
    """npm ci from the lock file for each target (with an npm before NPM_CROSS_SINCE, this
    machine's alone): that target's package alone, its program the platform's."""
    rows = table.load()
    packages = [row["npm"]["package"] for row in rows]
    version = npm_version()
    if version < NPM_CROSS_SINCE:
        rows = [row for row in rows if (row["npm"]["os"], row["npm"]["cpu"]) == installs.host]
        print(f"  npm {'.'.join(map(str, version))} installs this machine's package whatever --os "
              "and --cpu say: npm ci for this machine alone", flush=True)
    modules_folder = os.path.join(project, "node_modules")
    for row in rows:
        npm = row["npm"]
        here = (npm["os"], npm["cpu"]) == installs.host
        platform = [] if here else ["--os", npm["os"], "--cpu", npm["cpu"]]
        installs.run(["npm", "ci", "--no-audit", *platform], cwd=project, env=env)
        present = [package for package in packages
                   if os.path.isdir(os.path.join(modules_folder, package))]
        if present != [npm["package"]]:
            raise steps.Failed(f"npm ci {' '.join(platform) or 'for this machine'} installed "
                               f"{present}, not {npm['package']} alone")
        program_path = os.path.join(modules_folder, npm["package"], "bin", row["program"])
        installs.fits(program_path, npm["os"], npm["cpu"])
        link = os.path.join(modules_folder, ".bin", "vorpel")
        if here and scripts_run(env):
            if not os.path.samefile(link, program_path):
                raise steps.Failed(f"node_modules/.bin/vorpel is not {npm['package']}'s program "
                                   "after npm ci")
        else:
            # Another platform's program does not replace the launcher.
            is_launcher(link, "after npm ci " + (" ".join(platform) or "with install scripts off"))
        if here:
            said = installs.run([link, "--mode", "zandle", "--id", "ci"], cwd=project,
                                capture=True).strip()
            if said != "MOCK_ZANDLE_UP:ci":
                raise steps.Failed("node_modules/.bin/vorpel --mode zandle --id ci printed "
                                   f"{said!r}, not MOCK_ZANDLE_UP:ci")
            print("  node_modules/.bin/vorpel --mode zandle --id ci: MOCK_ZANDLE_UP:ci", flush=True)


PATHS = """import { createRequire } from 'node:module';
import { programPath } from 'vorpel';
import vorpel from 'vorpel';
const required = createRequire(import.meta.url)('vorpel');
console.log(programPath());
console.log(required.programPath());
if (programPath !== required.programPath || vorpel !== required) {
  throw new Error('import and require gave different modules');
}
"""

# Each types entry of the installed package.json is a file of the package;
# the CommonJS one declares the function.
TYPES = """const path = require("node:path"), fs = require("node:fs");
const folder = path.dirname(require.resolve("vorpel/package.json"));
const manifest = require("vorpel/package.json");
const entries = [manifest.types,
                 ...Object.values(manifest.exports["."]).map((entry) => entry.types)];
for (const entry of entries) {
  if (!entry || !fs.existsSync(path.join(folder, entry))) throw new Error(`no types file ${entry}`);
  console.log(`types: ${entry}`);
}
const declared = fs.readFileSync(path.join(folder, manifest.types), "utf8");
if (!declared.includes("export function programPath(): string;")) {
  throw new Error(`${manifest.types} does not declare programPath(): string`);
}
"""


def modules(installs, project):
    """programPath() through import and require, and the type declarations."""
    print("== programPath() through require and import; the type declarations", flush=True)
    write(os.path.join(project, "paths.mjs"), PATHS)
    paths = installs.run(["node", "paths.mjs"], cwd=project, capture=True).split()
    package = installs.row["npm"]["package"].split("/")
    program_path = os.path.realpath(os.path.join(project, "node_modules", *package, "bin",
                                                 installs.row["program"]))
    print(f"  import {{ programPath }}: {paths[0]}\n  require('vorpel').programPath(): "
          f"{paths[-1]}", flush=True)
    if len(paths) != 2 or {os.path.realpath(path) for path in paths} != {program_path}:
        raise steps.Failed(f"programPath() through import and require gave {paths}, not "
                           f"{program_path}")
    installs.run(["node", "-e", TYPES], cwd=project, what="the main package's type declarations")


def uninstall(installs, project, env):
    packages = ["vorpel", *(row["npm"]["package"] for row in table.load())]
    installs.run(["npm", "uninstall", "--no-audit", *packages], cwd=project, env=env)
    installs.nothing_left(os.path.join(project, "node_modules"))
