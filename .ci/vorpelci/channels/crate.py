"""The crate channel: a crate around each archive's program and the main crate vorpel, which
depends on each under its platform's cfg; their checks, and their installs from a directory
source that replaces crates.io, with Debian 12's cargo and a current one."""
import json
import os
import re
import shutil
import subprocess
import tarfile
import tempfile

from .. import manifest as manifests, steps, table
from .release_files import LICENSE, PACKAGING, PACKAGE_README, copy, ok, write
from . import release_files

NAME = "crate"
PER_TARGET, MAIN = ("crate-platform",), {"crate-main": "main crate"}

TEMPLATES = os.path.join(PACKAGING, "crate")
# Rust's target_arch where it is not llvm-readobj's Arch; its target_os is the system's name.
RUST_ARCH = {"i386": "x86", "powerpc64le": "powerpc64"}
# The cargos that users have: Debian 12's own (rustc 1.63, the oldest the crates promise), and
# rustup's current stable where this machine has it (a fresh Debian 12 has Debian's alone).
DEBIAN_CARGO = ("Debian 12's cargo", "/usr/bin/cargo")
RUSTUP_CARGO = ("rustup's stable cargo", os.path.expanduser("~/.cargo/bin/cargo"))
# Triples of no row: a build for them gets no platform crate.
NO_CRATE_TRIPLES = ("riscv64gc-unknown-linux-gnu", "i686-pc-windows-msvc")


def cfg(row):
    crate = row["crate"]
    return f'all(target_os = "{crate["target_os"]}", target_arch = "{crate["target_arch"]}")'


def header_cfg(facts):
    """(target_os, target_arch) of the system and machine that a program's header names."""
    return facts.system, RUST_ARCH.get(facts.arch, facts.arch)


def library_name(name):
    return name.replace("-", "_")


# Building -----------------------------------------------------------------

def fill(template, values):
    with open(os.path.join(TEMPLATES, template)) as text:
        filled = text.read()
    for key, value in values.items():
        filled = filled.replace(f"@{key}@", value)
    return filled


def stage_platform(folder, version, row, program_path):
    name = row["crate"]["name"]
    values = {"NAME": name, "VERSION": version, "PLATFORM": row["platform"],
              "PROGRAM": row["program"]}
    write(os.path.join(folder, "Cargo.toml"), fill("platform/Cargo.toml", values))
    write(os.path.join(folder, "src", "lib.rs"), fill("platform/src/lib.rs", values))
    write(os.path.join(folder, "README.md"), f"# {name}\n\nThe vorpel program for "
          f"{row['platform']}; depend on the crate `vorpel`, which depends on this one there.\n")
    copy(LICENSE, os.path.join(folder, "LICENSE"))
    copy(program_path, os.path.join(folder, "bin", row["program"]), executable=True)


def platforms_rs(rows):
    """The main crate's src/platforms.rs: program_path() under each crate's cfg, None elsewhere."""
    lines = ["//! Which platform crate holds this platform's program, by its cfg; written",
             "//! by the release build from the table of targets.", "use std::path::PathBuf;", "",
             "/// The platforms that the release's crates serve.",
             "pub const PLATFORMS: &[&str] = &["]
    lines += [f'    "{row["platform"]} ({row["crate"]["name"]})",' for row in rows]
    lines.append("];")
    for row in rows:
        lines += ["", f"#[cfg({cfg(row)})]", "pub fn program_path() -> Option<PathBuf> {",
                  f"    Some({library_name(row['crate']['name'])}::program_path())", "}"]
    lines += ["", f"#[cfg(not(any({', '.join(cfg(row) for row in rows)})))]",
              "pub fn program_path() -> Option<PathBuf> {", "    None", "}"]
    return "\n".join(lines) + "\n"


def stage_main(folder, version, rows):
    dependencies = "\n\n".join(f"[target.'cfg({cfg(row)})'.dependencies]\n"
                               f"{row['crate']['name']} = \"={version}\"" for row in rows)
    write(os.path.join(folder, "Cargo.toml"),
          fill("vorpel/Cargo.toml", {"VERSION": version, "DEPENDENCIES": dependencies}))
    copy(os.path.join(TEMPLATES, "vorpel", "src", "lib.rs"), os.path.join(folder, "src", "lib.rs"))
    write(os.path.join(folder, "src", "platforms.rs"), platforms_rs(rows))
    copy(PACKAGE_README, os.path.join(folder, "README.md"))
    copy(LICENSE, os.path.join(folder, "LICENSE"))


def cargo_package(folder, work, out, config=None):
    """cargo package of FOLDER, without a build (the checks build the crates) and with nothing of
    this machine's cargo configuration, into OUT; gives the .crate's name."""
    steps.need("cargo")
    home = os.path.join(work, "cargo-home")
    os.makedirs(home, exist_ok=True)
    steps.run(["cargo", *(["--config", config] if config else []), "package", "--quiet",
               "--offline", "--no-verify", "--manifest-path", os.path.join(folder, "Cargo.toml"),
               "--target-dir", os.path.join(work, "target")],
              env={"CARGO_HOME": home, "CARGO_TARGET_DIR": None, "RUSTFLAGS": None}, quiet=True)
    packaged = os.path.join(work, "target", "package")
    written = [name for name in os.listdir(packaged) if name.endswith(".crate")]
    if len(written) != 1:
        raise steps.Failed(f"cargo package wrote {written} into {packaged}, not one crate")
    shutil.copy(os.path.join(packaged, written[0]), out)
    return written[0]


def pack_platform(row, tree, out):
    """The crate of one target around its staged tree's program, into OUT; gives its name."""
    with tempfile.TemporaryDirectory() as work:
        folder = os.path.join(work, row["crate"]["name"])
        stage_platform(folder, table.version(), row, release_files.tree_program(row, tree))
        return cargo_package(folder, work, out)


def stub_source(folder, version, rows):
    """A directory source of empty crates of the platform crates' names, for cargo package to
    resolve the main crate with whichever were built now; gives its configuration file."""
    for row in rows:
        name = row["crate"]["name"]
        write(os.path.join(folder, name, "Cargo.toml"),
              f'[package]\nname = "{name}"\nversion = "{version}"\nedition = "2021"\n')
        write(os.path.join(folder, name, "src", "lib.rs"), "")
        write(os.path.join(folder, name, ".cargo-checksum.json"), '{"files":{},"package":null}\n')
    config = os.path.join(folder, "config.toml")
    write(config, '[source.crates-io]\nreplace-with = "stubs"\n\n'
          f'[source.stubs]\ndirectory = {json.dumps(folder)}\n')
    return config


def pack_main(rows, out):
    """The main crate, naming the crates of ROWS (built now or not), into OUT; gives its name."""
    version = table.version()
    with tempfile.TemporaryDirectory() as work:
        folder = os.path.join(work, "vorpel")
        stage_main(folder, version, rows)
        stubs = stub_source(os.path.join(work, "stubs"), version, rows)
        return cargo_package(folder, work, out, stubs)


def pack(rows, trees, out):
    """Each row's platform crate, then the main crate of every target's; gives the records."""
    records = [("crate-platform", row["target"], pack_platform(row, trees[row["target"]], out))
               for row in rows]
    return records + [("crate-main", None, pack_main(table.targets(), out))]


# Checking the files -------------------------------------------------------

def read_crate(path, name, version):
    """The members of a .crate ({path inside its folder: (member, bytes or None)}) and what is
    wrong with its layout: entries outside NAME-VERSION/, owners other than 0/0."""
    found, members = [], {}
    top, label = f"{name}-{version}/", os.path.basename(path)
    with tarfile.open(path) as crate:
        for member in crate:
            if not member.name.startswith(top):
                found.append(f"{label}: {member.name} is outside {top}")
                continue
            data = crate.extractfile(member).read() if member.isfile() else None
            members[member.name[len(top):]] = (member, data)
            if (member.uid, member.gid) != (0, 0):
                found.append(f"{label}: {member.name} is owned by {member.uid}/{member.gid}")
    return members, found


def unpacked_metadata(path, work):
    """cargo metadata of a .crate, unpacked into WORK: its one package."""
    with tarfile.open(path) as crate:
        crate.extractall(work)
    folders = os.listdir(work)
    if len(folders) != 1:
        raise steps.Failed(f"{path}: not one folder but {folders}")
    text = steps.run(["cargo", "metadata", "--offline", "--no-deps", "--format-version", "1",
                      "--manifest-path", os.path.join(work, folders[0], "Cargo.toml")],
                     capture=True,
                     env={"CARGO_HOME": os.path.join(os.path.dirname(work), "cargo-home")})
    return json.loads(text)["packages"][0]


def package_findings(label, package, name, version):
    """What is wrong with a crate's cargo metadata, PACKAGE, for the crate NAME."""
    found = []
    if (package["name"], package["version"]) != (name, version):
        found.append(f"{label}: is {package['name']} {package['version']}, not {name} {version}")
    licence, edition = package.get("license"), package.get("edition")
    if licence != release_files.LICENSE_NAME or edition != "2021":
        found.append(f"{label}: license {licence}, edition {edition}; wanted "
                     f"{release_files.LICENSE_NAME}, 2021")
    if package.get("rust_version") != "1.63":
        found.append(f"{label}: rust-version {package.get('rust_version')}, not 1.63, Debian 12's "
                     "rustc")
    targets = package["targets"]
    libraries = [target for target in targets if "lib" in target["kind"]]
    # Debian 12's cargo names the library target as the package is named; later ones, as rustc
    # does.
    if ([library_name(target["name"]) for target in targets] != [library_name(name)]
            or len(libraries) != 1):
        found.append(f"{label}: its targets are {[(t['name'], t['kind']) for t in targets]}, not "
                     f"the one library {library_name(name)}")
    return found


def platform_findings(path, row, program_bytes, facts, version, work):
    """What is wrong with one platform crate, held against its archive's program and its header;
    and the header facts of the program that it holds."""
    name, label = row["crate"]["name"], os.path.basename(path)
    members, found = read_crate(path, name, version)
    member, data = members.get(f"bin/{row['program']}", (None, None))
    if member is None:
        return found + [f"{label}: no bin/{row['program']}"], facts
    if data != program_bytes:
        found.append(f"{label}: bin/{row['program']} is not its archive's program")
        # The main crate's cfg for it must fit what it holds.
        facts = release_files.header_facts(data)
    if member.mode & 0o777 != 0o755:
        found.append(f"{label}: bin/{row['program']} has mode {member.mode & 0o777:o}, not 755: "
                     "cargo would unpack a program that cannot run")
    target_os, target_arch = header_cfg(facts)
    if (target_os, target_arch) != (row["crate"]["target_os"], row["crate"]["target_arch"]):
        found.append(f"{label}: its program is {facts.format} for {facts.arch}, which is target_os "
                     f"{target_os} and target_arch {target_arch}, not its row's {cfg(row)}")
    package = unpacked_metadata(path, os.path.join(work, name))
    found += package_findings(label, package, name, version)
    if package["dependencies"]:
        found.append(f"{label}: depends on {[d['name'] for d in package['dependencies']]}")
    return found, facts


CFG = re.compile(r'^cfg\(all\(target_os = "(\w+)", target_arch = "(\w+)"\)\)$')


def main_findings(path, version, platforms, work):
    """What is wrong with the main crate against PLATFORMS: (name, (target_os, target_arch))."""
    label = os.path.basename(path)
    members, found = read_crate(path, "vorpel", version)
    for source in ("src/lib.rs", "src/platforms.rs"):
        if source not in members:
            found.append(f"{label}: no {source}")
    package = unpacked_metadata(path, os.path.join(work, "vorpel"))
    found += package_findings(label, package, "vorpel", version)
    wanted = dict(platforms)
    seen = {}
    for dependency in package["dependencies"]:
        depended, target = dependency["name"], dependency.get("target") or ""
        parsed = CFG.match(target)
        if depended not in wanted:
            found.append(f"{label}: depends on {depended}, which is no platform crate of the "
                         "release")
        elif (dependency["req"] != f"={version}" or dependency["kind"] is not None
              or dependency["optional"]):
            found.append(f"{label}: depends on {depended} as {dependency['req']} "
                         f"({dependency['kind']}, optional {dependency['optional']}), not "
                         f"={version}, a plain dependency")
        elif not parsed or parsed.groups() != wanted[depended]:
            found.append(f"{label}: depends on {depended} under {target or 'every target'}, but "
                         f"its program is for target_os {wanted[depended][0]}, target_arch "
                         f"{wanted[depended][1]}")
        if parsed:
            pair = parsed.groups()
            if pair in seen:
                found.append(f"{label}: {seen[pair]} and {depended} are both under {target}")
            seen.setdefault(pair, depended)
    missing = sorted(set(wanted) - {dependency["name"] for dependency in package["dependencies"]})
    if missing:
        found.append(f"{label}: does not depend on {', '.join(missing)}")
    return found


def check_files(manifest):
    """Every crate of the manifest, held against the archives' programs; gives the findings."""
    findings, platforms = [], []
    version = manifest["version"]
    with tempfile.TemporaryDirectory() as work:
        released = release_files.released_programs(manifest, "crate-platform", findings)
        for row, entry, data, facts in released:
            found, held = platform_findings(os.path.join(manifest["folder"], entry["name"]), row,
                                            data, facts, version, work)
            findings += [f"{row['target']}: {finding}" for finding in found]
            platforms.append((row["crate"]["name"], header_cfg(held)))
            if not found:
                ok(f"{row['target']}: {entry['name']} holds its archive's program with mode 755, "
                   f"for {cfg(row)} as its header says, and its metadata is right")
        mains = [file["name"] for file in manifests.files(manifest, "crate-main")]
        if len(mains) != 1:
            return findings + [f"not one main crate: {mains}"]
        found = main_findings(os.path.join(manifest["folder"], mains[0]), version, platforms, work)
    findings += found
    if not found:
        ok(f"{mains[0]}: depends on each of the {len(platforms)} platform crates at ={version}, "
           "under the cfg of its program's header, and on nothing else")
    return findings


# Installing ---------------------------------------------------------------

def cargo_version(cargo):
    text = subprocess.run([cargo, "--version"], capture_output=True, text=True).stdout
    found = re.match(r"cargo ([0-9]+)\.([0-9]+)", text)
    if not found:
        raise steps.Failed(f"{cargo} --version gave {text!r}")
    return int(found.group(1)), int(found.group(2))


def cargo_env(cargo, home):
    """A cargo with its own rustc, a home of its own and no configuration of this machine's."""
    tools = os.path.dirname(cargo)
    return {"CARGO_HOME": home, "RUSTC": os.path.join(tools, "rustc"),
            "RUSTDOC": os.path.join(tools, "rustdoc"),
            "PATH": tools + os.pathsep + os.environ.get("PATH", ""), "CARGO_TERM_COLOR": "never"}


def recording_home(home, url, version):
    """A cargo home whose crates.io is the recorder: sparse from cargo 1.68 on, git before."""
    index = f"sparse+{url}index/" if version >= (1, 68) else f"{url}git/index"
    write(os.path.join(home, "config.toml"), f'[source.crates-io]\nreplace-with = "recorder"\n\n'
          f'[source.recorder]\nregistry = "{index}"\n\n[net]\nretry = 0\n')


# A suite's own program that prints what the crate gives.
PATHS_EXAMPLE = """fn main() {
    println!("{}", vorpel::program_path().expect("program_path()").display());
    let command = vorpel::command().expect("command()");
    println!("{}", std::path::Path::new(command.get_program()).display());
}
"""


def check_installs(installs):
    """The crates installed as documented, with Debian 12's cargo and rustup's where it is here."""
    steps.need(f"{DEBIAN_CARGO[1]}=cargo")
    cargos = [DEBIAN_CARGO]
    if os.path.exists(RUSTUP_CARGO[1]):
        cargos.append(RUSTUP_CARGO)
    else:
        print(f"== no {RUSTUP_CARGO[0]} here ({RUSTUP_CARGO[1]}): the crates with Debian's alone",
              flush=True)
    for label, cargo in cargos:
        version = cargo_version(cargo)
        print(f"== crates with {label}, {cargo} ({'.'.join(map(str, version))})", flush=True)
        work = os.path.join(installs.work, f"crate-{version[0]}.{version[1]}")
        home = os.path.join(work, "cargo-home")
        recording_home(home, installs.registry.url, version)
        env = cargo_env(cargo, home)
        registry_reached(installs, cargo, os.path.join(work, "registry"), env)
        project = documented_project(installs, os.path.join(work, "suite"))
        decoy = os.path.join(work, "decoy")
        write(os.path.join(decoy, "vorpel"), "#!/bin/sh\necho 'the vorpel on PATH' >&2\nexit 99\n")
        os.chmod(os.path.join(decoy, "vorpel"), 0o755)
        decoyed = {**env, "PATH": decoy + os.pathsep + env["PATH"]}
        installs.run_documented("crate-vendored", "run", cwd=project, env=decoyed)
        installs.run([cargo, "test", "--offline", "--quiet"], cwd=project, env=decoyed)
        locked_sums(installs, project)
        no_fallback(installs, cargo, project, env)
        program_paths(installs, cargo, project, env)
        chosen_by_cfg(installs, cargo, project, env)
        no_platform(installs, project, env, work)
        unpacked_by_cargo(installs, cargo, work, env)


def small_project(folder, name, dependencies):
    """A library project NAME in FOLDER whose Cargo.toml ends with the lines DEPENDENCIES."""
    write(os.path.join(folder, "Cargo.toml"),
          f'[package]\nname = "{name}"\nversion = "0.1.0"\nedition = "2021"\n\n{dependencies}')
    write(os.path.join(folder, "src", "lib.rs"), "")


def registry_reached(installs, cargo, project, env):
    """A project that depends on vorpel with no source of its own asks the recorder, and fails."""
    small_project(project, "reach", installs.documented("crate-vendored", "Cargo.toml"))
    installs.run([cargo, "generate-lockfile"], cwd=project, env=env, expect_failure=True,
                 what="cargo generate-lockfile with crates.io at the recording registry")
    asked = installs.registry.requests()
    if not asked:
        raise steps.Failed(f"{cargo}: a project that depends on vorpel asked the recording "
                           "registry nothing; the check would not see a request")
    print(f"  cargo without the documented lines asked the registry: {', '.join(asked[:3])}",
          flush=True)


def documented_project(installs, project):
    """examples/rust copied as a fresh project (no lock file, no build), whose Cargo.toml has the
    documented lines, with the documented .cargo/config.toml."""
    example = os.path.join(table.ROOT, "examples", "rust")
    shutil.copytree(example, project, ignore=shutil.ignore_patterns("target", "Cargo.lock", "path"))
    with open(os.path.join(project, "Cargo.toml")) as manifest:
        if installs.documented("crate-vendored", "Cargo.toml") not in manifest.read():
            raise steps.Failed("examples/rust/Cargo.toml lacks the documented crate-vendored "
                               "Cargo.toml lines")
    write(os.path.join(project, ".cargo", "config.toml"),
          installs.documented("crate-vendored", "config.toml"))
    write(os.path.join(project, "examples", "paths.rs"), PATHS_EXAMPLE)
    return project


def locked_sums(installs, project):
    """Cargo.lock records each crate of the release with its SHA-256 in SHA256SUMS."""
    with open(os.path.join(project, "Cargo.lock")) as lock:
        locked = dict(re.findall(r'^name = "([^"]+)"\nversion = "[^"]+"\nsource = "[^"]+"\n'
                                 r'checksum = "([0-9a-f]+)"', lock.read(), re.M))
    wanted = {}
    for kind in ("crate-platform", "crate-main"):
        for file in manifests.files(installs.manifest, kind):
            wanted[file["name"][:-len(f"-{installs.version}.crate")]] = file["sha256"]
    if locked != wanted:
        raise steps.Failed(f"Cargo.lock records {locked}, not the SHA-256 of each crate of the "
                           f"release {wanted}")
    print(f"  Cargo.lock: each of the {len(wanted)} crates with its SHA-256 in SHA256SUMS",
          flush=True)


def no_fallback(installs, cargo, project, env):
    """A crate that the folder lacks stops cargo, named, and is asked of no registry."""
    other = os.path.join(project, "with-another-crate")
    small_project(other, "other", '[dependencies]\nnot-in-the-folder = "1"\n')
    what = "cargo generate-lockfile of a crate that the folder lacks"
    said = installs.run([cargo, "generate-lockfile"], cwd=other, env=env, expect_failure=True,
                        what=what)
    installs.registry.expect_none(what)
    if "not-in-the-folder" not in said:
        raise steps.Failed("a crate that the folder lacks stopped cargo without its name: "
                           f"{said.strip()[-400:]}")
    print("  a crate that the folder lacks: cargo stops, naming it, and asks no registry",
          flush=True)


def program_paths(installs, cargo, project, env):
    """program_path() and command() give the archive's program, executable, in vendor/."""
    given = installs.run([cargo, "run", "--offline", "--quiet", "--example", "paths"], cwd=project,
                         env=env, capture=True).splitlines()
    crate = f"{installs.row['crate']['name']}-{installs.version}"
    wanted = os.path.join(os.path.realpath(project), "vendor", "vorpel", crate, "bin",
                          installs.row["program"])
    print(f"  vorpel::program_path(): {given[0] if given else None}\n  vorpel::command(): "
          f"{given[1] if len(given) > 1 else None}", flush=True)
    if given != [wanted, wanted]:
        raise steps.Failed(f"vorpel::program_path() and command() gave {given}, not {wanted} twice")
    if not os.access(wanted, os.X_OK):
        raise steps.Failed(f"{wanted}, unpacked from its crate, is not executable")
    installs.is_archive_program(wanted, "vorpel::program_path()")
    installs.fits(wanted, *installs.host)


def tree_crates(installs, cargo, project, env, triple):
    """The platform crates that cargo tree --target TRIPLE names, printed."""
    listed = installs.run([cargo, "tree", "--offline", "--target", triple, "--prefix", "none",
                           "--edges", "normal,dev"], cwd=project, env=env, capture=True)
    taken = sorted({line.split()[0] for line in listed.splitlines()
                    if line.startswith("vorpel-") and not line.startswith("vorpel-example")})
    print(f"  --target {triple}: {', '.join(taken) or 'no platform crate'}", flush=True)
    return taken


def os_and_arch(said):
    """(target_os, target_arch) of rustc --print cfg's output."""
    return tuple(re.search(f'^{key}="(\\w+)"$', said, re.M).group(1)
                 for key in ("target_os", "target_arch"))


def chosen_by_cfg(installs, cargo, project, env):
    """cargo tree --target: each row's triples take its crate alone, a triple of no row none."""
    findings = []
    for row in table.load():
        name = row["crate"]["name"]
        for triple in row["crate"]["triples"]:
            taken = tree_crates(installs, cargo, project, env, triple)
            if taken != [name]:
                findings.append(f"{triple} ({row['target']}) takes {taken}, not {name} alone")
            pair = os_and_arch(installs.run([env["RUSTC"], "--print", "cfg", "--target", triple],
                                            cwd=project, capture=True))
            if pair != (row["crate"]["target_os"], row["crate"]["target_arch"]):
                findings.append(f"{triple}: rustc says target_os {pair[0]}, target_arch {pair[1]}, "
                                f"not its row's {cfg(row)}")
    for triple in NO_CRATE_TRIPLES:
        taken = tree_crates(installs, cargo, project, env, triple)
        if taken:
            findings.append(f"{triple}, of no row, takes {taken}")
    if findings:
        raise steps.Failed("; ".join(findings))


NO_PLATFORM_MAIN = """fn main() {
    match vorpel::program_path() {
        Ok(path) => println!("a path: {}", path.display()),
        Err(error) => println!("{}", error),
    }
    match vorpel::command() {
        Ok(command) => println!("a command: {:?}", command.get_program()),
        Err(error) => println!("{}", error),
    }
}
"""


def no_platform(installs, project, env, work):
    """The vendored main crate's src/lib.rs with a src/platforms.rs of the table without this
    machine's row: program_path() and command() are errors that name the platform."""
    crate = os.path.join(project, "vendor", "vorpel", f"vorpel-{installs.version}")
    folder = os.path.join(work, "no-platform")
    shutil.copytree(os.path.join(crate, "src"), folder)
    rows = [row for row in table.load() if row["target"] != installs.row["target"]]
    write(os.path.join(folder, "platforms.rs"), platforms_rs(rows))
    write(os.path.join(folder, "main.rs"), NO_PLATFORM_MAIN)
    rustc = env["RUSTC"]
    installs.run([rustc, "--edition", "2021", "--crate-type", "rlib", "--crate-name", "vorpel",
                  "lib.rs"], cwd=folder, env=env)
    installs.run([rustc, "--edition", "2021", "--extern", "vorpel=libvorpel.rlib", "main.rs"],
                 cwd=folder, env=env)
    said = installs.run([os.path.join(folder, "main")], cwd=folder, capture=True).splitlines()
    host = subprocess.run([rustc, "--print", "cfg"], capture_output=True, text=True).stdout
    platform = " ".join(os_and_arch(host))
    wanted = f"vorpel: no program for this platform ({platform})"
    for line in said:
        print(f"  where no crate is for {platform}: {line}", flush=True)
    if len(said) != 2 or not all(line.startswith(wanted) for line in said):
        raise steps.Failed(f"with no crate for {platform}, program_path() and command() gave "
                           f"{said}, not errors that begin {wanted!r}")


def index_path(name):
    """A crate's file in a registry's index, as cargo lays it out."""
    name = name.lower()
    if len(name) <= 2:
        return os.path.join(str(len(name)), name)
    if len(name) == 3:
        return os.path.join("3", name[0], name)
    return os.path.join(name[:2], name[2:4], name)


def local_registry(folder, manifest, work):
    """The release's crates as a local registry (files and index); gives its configuration file."""
    os.makedirs(folder)
    crates = manifests.files(manifest, "crate-platform") + manifests.files(manifest, "crate-main")
    for file in crates:
        path = os.path.join(manifest["folder"], file["name"])
        shutil.copy(path, folder)
        package = unpacked_metadata(path, os.path.join(work, file["name"]))
        deps = [{"name": d["name"], "req": d["req"], "features": d["features"],
                 "optional": d["optional"], "default_features": d["uses_default_features"],
                 "target": d.get("target"), "kind": d["kind"] or "normal"}
                for d in package["dependencies"]]
        write(os.path.join(folder, "index", index_path(package["name"])),
              json.dumps({"name": package["name"], "vers": package["version"], "deps": deps,
                          "cksum": file["sha256"], "features": {}, "yanked": False}) + "\n")
    config = os.path.join(work, "local-registry.toml")
    write(config, f'[source.crates-io]\nreplace-with = "vorpel-local"\n\n[source.vorpel-local]\n'
          f'local-registry = {json.dumps(folder)}\n')
    return config


def unpacked_by_cargo(installs, cargo, work, env):
    """From a local registry, which cargo unpacks itself, program_path() is the program."""
    folder = os.path.join(work, "local-registry")
    config = local_registry(folder, installs.manifest, os.path.join(work, "local-registry-work"))
    project = os.path.join(work, "from-registry")
    small_project(project, "from-registry", installs.documented("crate-vendored", "Cargo.toml"))
    write(os.path.join(project, "examples", "paths.rs"), PATHS_EXAMPLE)
    given = installs.run([cargo, "--config", config, "run", "--quiet", "--example", "paths"],
                         cwd=project, env=env, capture=True).splitlines()
    unpacked = os.path.join(env["CARGO_HOME"], "registry", "src")
    print(f"  unpacked by cargo from a local registry: {given[0] if given else None}", flush=True)
    if len(given) != 2 or given[0] != given[1] or not given[0].startswith(unpacked + os.sep):
        raise steps.Failed(f"from a local registry, program_path() and command() gave {given}, "
                           f"not one file under {unpacked}")
    if not os.access(given[0], os.X_OK):
        raise steps.Failed(f"{given[0]}, which cargo unpacked from its crate, is not executable")
    installs.is_archive_program(given[0], "vorpel::program_path() from a local registry")
