"""The pip channel: the wheel around each archive's program (a script, so that pip puts the
program itself on PATH, and the module vorpel), its checks and its installs; and the platform
tags that pip gives each kind of system, from here alone."""
import concurrent.futures
import email.parser
import functools
import json
import os
import signal
import subprocess
import tempfile
import zipfile

from .. import manifest as manifests, program, steps, table
from .release_files import (LICENSE, LICENSE_NAME, PACKAGE_README, PACKAGING, SUMMARY, copy, ok,
                            write)
from . import release_files
from .processes import TIMEOUT, children_of, start_harness, stop

# Debian's python3 has python3-wheel and python3-venv; the python3 on PATH may be another's.
PYTHON = os.environ.get("VORPEL_WHEEL_PYTHON", "/usr/bin/python3")
GENERATOR = "vorpel .ci/tool.py build-release"
NAME = "pip"
PER_TARGET, MAIN = ("wheel",), {}

# pip's platform tags ------------------------------------------------------

# The versions that a current system of each kind reports to pip.
CURRENT = {"glibc": (2, 36), "musl": (1, 2), "macos": (14, 0)}
# glibc versions that have tags of their own names as well.
LEGACY_MANYLINUX = {(2, 17): "manylinux2014", (2, 12): "manylinux2010", (2, 5): "manylinux1"}


def platform_tags(system, machine, libc=None, version=None):
    """The platform tags that pip gives a system, best first; [] where pip has no name for the
    machine there. SYSTEM: linux (LIBC glibc or musl), windows or macos; MACHINE: a key of
    program.MACHINES; VERSION: the glibc, musl or macOS version, by default a current one."""
    arch = program.MACHINES.get(machine, {}).get("pip", {}).get(system)
    if arch is None:
        return []
    if system == "windows":
        # 32-bit x86 Windows is pip's plain win32.
        return ["win32" if arch == "x86" else f"win_{arch}"]
    if system == "macos":
        return list(mac_platforms(tuple(version or CURRENT["macos"]), arch))
    major, minor = version or CURRENT[libc]
    if libc == "musl":
        return [f"musllinux_{major}_{m}_{arch}" for m in range(minor, -1, -1)] + [f"linux_{arch}"]
    # The oldest glibc with tags: 2.5 on x86, 2.17 elsewhere.
    oldest = 5 if arch in ("x86_64", "i686") else 17
    tags = []
    for m in range(minor, oldest - 1, -1):
        tags.append(f"manylinux_{major}_{m}_{arch}")
        if (major, m) in LEGACY_MANYLINUX:
            tags.append(f"{LEGACY_MANYLINUX[(major, m)]}_{arch}")
    return tags + [f"linux_{arch}"]


# The macOS tags are the packaging library's (Debian's python3-packaging, which pip vendors): its
# rules for which releases and formats run where.
MAC_PLATFORMS = """import sys
from packaging.tags import mac_platforms
print(*mac_platforms((int(sys.argv[1]), int(sys.argv[2])), sys.argv[3]))
"""


@functools.lru_cache(maxsize=None)
def mac_platforms(version, arch):
    steps.need("/usr/lib/python3/dist-packages/packaging=python3-packaging")
    said = steps.run([PYTHON, "-c", MAC_PLATFORMS, *map(str, version), arch], capture=True)
    return tuple(said.split())


def macos_tag_version(minimum):
    """A macOS minimum as tags spell it: from 11 on the minor version is 0."""
    major, minor = minimum
    return f"{major}_{0 if major >= 11 else minor}"


def macos_too_new(tag, facts):
    """The release that a macOS tag names, when the program's minimum macOS is later; else None."""
    parts = tag.split("_")
    if (not tag.startswith("macosx_") or len(parts) < 4 or not (parts[1] + parts[2]).isdigit()
            or facts.macos_minimum is None):
        return None
    named = (int(parts[1]), int(parts[2]))
    return named if tuple(facts.macos_minimum) > named else None


def promise_findings(row, facts):
    """A Mach-O program that needs a later macOS than its row (and so the docs) promises."""
    promised = row.get("macos_minimum")
    if not promised or facts.macos_minimum is None:
        return []
    wanted = tuple(int(part) for part in promised.split("."))
    if tuple(facts.macos_minimum) <= wanted:
        return []
    needs = ".".join(map(str, facts.macos_minimum))
    return [f"{row['target']}: its program needs macOS {needs}, later than the {promised} that "
            "its row (macos_minimum) and the docs promise"]


def systems():
    """(label, tags, the (format, machine) of the programs that run there or None) of each system
    that pip has tags for on the machines of program.MACHINES, and of a glibc too old."""
    found = []
    for machine in program.MACHINES:
        for form, facts in program.SYSTEMS.items():
            system = facts["system"]
            for libc in (("glibc", "musl") if system == "linux" else (None,)):
                tags = platform_tags(system, machine, libc)
                if tags:
                    label = " ".join(part for part in (libc, system, machine) if part)
                    found.append((label, tags, (form, machine)))
    old = (2, 16)
    found.append((f"glibc {old[0]}.{old[1]} linux x86_64",
                  platform_tags("linux", "x86_64", "glibc", old), None))
    return found


def tag_fits(tag, facts):
    """Whether a platform tag names the system and machine (and minimum macOS) of a header."""
    system = facts.system
    if system == "macos":
        arch = facts.pip_arch
        return (bool(arch and facts.macos_minimum) and not macos_too_new(tag, facts)
                and tag == f"macosx_{macos_tag_version(facts.macos_minimum)}_{arch}")
    libcs = ("glibc", "musl") if system == "linux" else (None,)
    return any(tag in platform_tags(system, facts.arch, libc) for libc in libcs)


def wheel_tags(row, program_path):
    """The row's wheel tags, {macos_minimum} read from the program's header."""
    tags = row["wheel_tags"]
    if not any("{macos_minimum}" in tag for tag in tags):
        return list(tags)
    minimum = program.facts(program_path).macos_minimum
    if minimum is None:
        raise steps.Failed(f"{row['target']}: {program_path} declares no minimum macOS for its "
                           "wheel tags")
    return [tag.replace("{macos_minimum}", macos_tag_version(minimum)) for tag in tags]


# Building -----------------------------------------------------------------

def metadata(version):
    with open(PACKAGE_README) as readme:
        description = readme.read()
    return (f"Metadata-Version: 2.1\nName: vorpel\nVersion: {version}\nSummary: {SUMMARY}\n"
            f"License: {LICENSE_NAME}\nRequires-Python: >=3.8\n"
            "Description-Content-Type: text/markdown\n\n" + description)


def stage(folder, version, program_path, tags):
    name = os.path.basename(program_path)
    info = os.path.join(folder, f"vorpel-{version}.dist-info")
    copy(program_path, os.path.join(folder, f"vorpel-{version}.data", "scripts", name),
         executable=True)
    modules = os.path.join(PACKAGING, "python", "vorpel")
    for module in sorted(os.listdir(modules)):
        if module.endswith(".py"):
            copy(os.path.join(modules, module), os.path.join(folder, "vorpel", module))
    copy(LICENSE, os.path.join(info, "LICENSE"))
    write(os.path.join(info, "METADATA"), metadata(version))
    write(os.path.join(info, "WHEEL"), f"Wheel-Version: 1.0\nGenerator: {GENERATOR}\n"
          "Root-Is-Purelib: false\n" + "".join(f"Tag: py3-none-{tag}\n" for tag in tags))


def pack_target(row, tree, out):
    """The wheel of one target around its staged tree's program, into OUT; gives its file name."""
    release_files.source_date_epoch("wheels")
    version = table.version()
    program_path = release_files.tree_program(row, tree)
    with tempfile.TemporaryDirectory() as work:
        folder = os.path.join(work, f"vorpel-{version}")
        stage(folder, version, program_path, wheel_tags(row, program_path))
        before = set(os.listdir(out))
        steps.run([PYTHON, "-m", "wheel", "pack", "--dest-dir", out, folder], quiet=True)
    written = [name for name in set(os.listdir(out)) - before if name.endswith(".whl")]
    if len(written) != 1:
        raise steps.Failed(f"{row['target']}: wheel pack wrote {written}, not one wheel")
    return written[0]


def pack(rows, trees, out):
    """Each row's wheel; gives the manifest's records."""
    return [("wheel", row["target"], pack_target(row, trees[row["target"]], out)) for row in rows]


# Checking the files -------------------------------------------------------

def wheel_findings(path, name, program_bytes, facts, version):
    """What is wrong with one wheel, held against its archive's program and its header facts."""
    found = []
    with zipfile.ZipFile(path) as wheel:
        names = wheel.namelist()
        scripts = [n for n in names if n.startswith(f"vorpel-{version}.data/scripts/")]
        if len(scripts) != 1:
            return [f"{name}: not one script but {scripts}"]
        script = scripts[0]
        if wheel.read(script) != program_bytes:
            found.append(f"{name}: {script} is not its archive's program")
        info = f"vorpel-{version}.dist-info"
        # The modes come from the staging, so a build's umask would show here; RECORD's alone
        # wheel pack writes, with a mode of its own.
        for member in wheel.infolist():
            mode = member.external_attr >> 16 & 0o777
            fixed = {script: 0o755, f"{info}/RECORD": 0o664}.get(member.filename, 0o644)
            if mode != fixed:
                found.append(f"{name}: {member.filename} has mode {mode:o}, not {fixed:o}")
        fields = email.parser.Parser().parsestr(wheel.read(f"{info}/WHEEL").decode())
        tags = name[:-len(".whl")].split("-")[2:5]
        interpreters, abis, platforms = (part.split(".") for part in tags)
        wanted = sorted(f"{i}-{a}-{p}" for i in interpreters for a in abis for p in platforms)
        if fields.get("Wheel-Version") != "1.0" or fields.get("Root-Is-Purelib") != "false":
            found.append(f"{name}: WHEEL has Wheel-Version {fields.get('Wheel-Version')} and "
                         f"Root-Is-Purelib {fields.get('Root-Is-Purelib')}, not 1.0 and false")
        if sorted(fields.get_all("Tag") or []) != wanted:
            found.append(f"{name}: WHEEL's tags {fields.get_all('Tag')} are not the file name's "
                         f"{wanted}")
        for tag in platforms:
            named = macos_too_new(tag, facts)
            if named:
                minimum = ".".join(map(str, facts.macos_minimum))
                found.append(f"{name}: its program needs macOS {minimum}, later than "
                             f"{named[0]}.{named[1]}, which its tag {tag} names: pip would install "
                             "it where it cannot run")
            elif not tag_fits(tag, facts):
                macos = f", macOS {facts.macos_minimum}" if facts.macos_minimum else ""
                found.append(f"{name}: platform tag {tag} does not fit its program "
                             f"({facts.format}, {facts.arch}{macos})")
        meta = email.parser.Parser().parsestr(wheel.read(f"{info}/METADATA").decode())
        if meta.get("Name") != "vorpel" or meta.get("Version") != version:
            found.append(f"{name}: METADATA names {meta.get('Name')} {meta.get('Version')}, not "
                         f"vorpel {version}")
        found += record_findings(path, wheel, name, f"{info}/RECORD")
    return found


# Reads every member as pip's installer would: WheelFile refuses one that RECORD lacks or whose
# bytes are not RECORD's hash. (Without setuptools, which wheel's logging would import: 0.5 s a
# wheel.)
READ_WHEEL = """import sys
sys.modules["setuptools"] = None
from wheel.wheelfile import WheelError, WheelFile
try:
    with WheelFile(sys.argv[1]) as wheel:
        for member in wheel.namelist():
            wheel.read(member)
except WheelError as error:
    sys.exit(f"WheelError {error}")
"""


def record_findings(path, wheel, name, record):
    """RECORD's hashes, by WheelFile; its sizes and the names it lists beyond the wheel's, which
    WheelFile leaves."""
    steps.need("/usr/lib/python3/dist-packages/wheel=python3-wheel")
    done = subprocess.run([PYTHON, "-c", READ_WHEEL, path], capture_output=True, text=True)
    said = done.stderr.strip() or f"exit code {done.returncode}"
    found = [f"{name}: {said}"] if done.returncode else []
    lines = wheel.read(record).decode().splitlines()
    listed = {line.rsplit(",", 2)[0]: line.rsplit(",", 1)[1] for line in lines}
    for member in wheel.infolist():
        path, want = member.filename, "" if member.filename == record else str(member.file_size)
        if listed.get(path, want) != want:
            found.append(f"{name}: RECORD has size {listed[path]} for {path}, not {want}")
    extra = sorted(set(listed) - set(wheel.namelist()))
    if extra:
        found.append(f"{name}: RECORD lists {extra}, which the wheel lacks")
    return found


def check_files(manifest, choice=True):
    """Every wheel of the manifest against its archive's program and its header; then (with
    CHOICE) which wheel pip takes on each kind of system. Prints what passed; gives the findings."""
    findings, wheels = [], []
    for row, entry, data, facts in release_files.released_programs(manifest, "wheel", findings):
        name, target = entry["name"], row["target"]
        found = wheel_findings(os.path.join(manifest["folder"], name), name, data, facts,
                               manifest["version"])
        found += promise_findings(row, facts)
        findings += [finding if finding.startswith(target + ":") else f"{target}: {finding}"
                     for finding in found]
        wheels.append((name, facts))
        if not found:
            ok(f"{target}: {name} holds its archive's program ({facts.format} {facts.arch}), and "
               "its WHEEL, RECORD, METADATA and tags fit it")
    if choice:
        with tempfile.TemporaryDirectory() as work:
            python = venv(os.path.join(work, "venv"))
            findings += choice_findings(python, manifest["folder"], wheels, work)
    return findings


def pip_env(**extra):
    """pip's environment as a check runs it: no configuration, no index unless EXTRA gives one."""
    return {"PIP_CONFIG_FILE": os.devnull, "PIP_DISABLE_PIP_VERSION_CHECK": "1", **extra}


def venv(folder, system_site_packages=False):
    """A fresh venv of Debian's python3; gives its python."""
    steps.need("deb:python3-venv")
    options = ["--system-site-packages"] if system_site_packages else []
    steps.run([PYTHON, "-m", "venv", *options, folder])
    return os.path.join(folder, "bin", "python")


def picked(python, tags, source, work, env):
    """The wheel file that pip --dry-run takes given those platform tags ("none" when no wheel
    fits); SOURCE: pip's arguments that name where vorpel comes from. Raises Failed on any other
    failure of pip."""
    os.makedirs(work, exist_ok=True)
    report = os.path.join(work, "report.json")
    if os.path.exists(report):
        os.remove(report)
    done = subprocess.run([python, "-m", "pip", "install", "--dry-run", "--quiet",
                           "--only-binary=:all:", "--target", os.path.join(work, "pip-target"),
                           "--report", report, *[f"--platform={tag}" for tag in tags], *source],
                          env={**os.environ, **env}, capture_output=True, text=True, cwd=work)
    if done.returncode != 0:
        if "No matching distribution found for vorpel" in done.stderr:
            return "none"
        raise steps.Failed(f"pip install --dry-run --platform={tags[0]} ...: exit code "
                           f"{done.returncode}: " + done.stderr.strip()[-600:])
    with open(report) as result:
        installs = json.load(result)["install"]
    return installs[0]["download_info"]["url"].rsplit("/", 1)[1] if installs else "none"


def choice_findings(python, folder, wheels, work):
    """That pip takes, on each kind of system, the one of WHEELS ((file name, facts) each) whose
    program runs there, and none where none does; the systems asked side by side."""
    asked = systems()

    def one(numbered):
        number, (_, tags, _) = numbered
        return picked(python, tags, ["--no-index", "--find-links", folder, "vorpel"],
                      os.path.join(work, f"system-{number}"), pip_env())
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        taken = list(pool.map(one, enumerate(asked)))
    found = []
    for (label, _, runs), took in zip(asked, taken):
        wanted = [name for name, facts in wheels if runs and (facts.format, facts.arch) == runs]
        wanted = wanted[0] if wanted else "none"
        if took == wanted:
            ok(f"pip on {label} takes {took}")
        else:
            found.append(f"pip on {label} takes {took}, not {wanted}")
    return found


# Installing ---------------------------------------------------------------

def check_installs(installs):
    """The wheel installed as documented into a venv, from the folder and a vendored copy."""
    work, row = installs.work, installs.row
    folder = os.path.join(work, "venv")
    python = venv(folder, system_site_packages=True)
    scripts = os.path.dirname(python)
    installed = os.path.join(scripts, row["program"])
    env = {"PATH": scripts + os.pathsep + installs.env.get("PATH", ""), "VIRTUAL_ENV": folder}

    print(f"== pip, the release files from {installs.folder}", flush=True)
    installs.run_documented("pip-folder", "run", cwd=work, env=env)
    installs.is_archive_program(installed, "the venv's bin/vorpel")
    installs.fits(installed, *installs.host)
    path = installs.run([python, "-c", "import vorpel; print(vorpel.program_path())"], cwd=work,
                        capture=True).strip()
    if path != installed:
        raise steps.Failed(f"{row['target']}: vorpel.program_path() gave {path}, not {installed}")
    print(f"  vorpel.program_path(): {path}", flush=True)
    installs.suite(installed)
    print("== examples/python: pytest with the venv's python", flush=True)
    installs.run([python, "-m", "pytest", "-q", "-p", "no:cacheprovider"],
                 cwd=os.path.join(table.ROOT, "examples", "python"))
    print("== examples/rust/path: cargo test, vorpel from PATH (the venv's)", flush=True)
    target_dir = os.path.join(table.ROOT, "build", "examples-rust")
    installs.run(["cargo", "test", "--offline", "--quiet", "--manifest-path",
                  "examples/rust/path/Cargo.toml"], cwd=table.ROOT,
                 env={**env, "CARGO_TARGET_DIR": target_dir})

    print("== pip, the wheels kept in the project's vendor/vorpel/", flush=True)
    project = os.path.join(work, "pip-vendored")
    vendor = os.path.join(project, "vendor", "vorpel")
    os.makedirs(vendor)
    for wheel in manifests.files(installs.manifest, "wheel"):
        copy(os.path.join(installs.folder, wheel["name"]), os.path.join(vendor, wheel["name"]))
    write(os.path.join(project, "requirements-vorpel.txt"),
          installs.documented("pip-vendored", "requirements-vorpel.txt"))
    installs.run([python, "-m", "pip", "uninstall", "--yes", "--quiet", "vorpel"], cwd=work)
    installs.run_documented("pip-vendored", "run", cwd=project, env=env)
    installs.is_archive_program(installed, "the venv's bin/vorpel from vendor/vorpel/")
    vendored_choice(installs, python, project, env)

    print("== python -m vorpel, from the venv", flush=True)
    failures = python_m(python, installed, work)
    installs.registry.expect_none("python -m vorpel")
    if failures:
        raise steps.Failed("python -m vorpel: " + "; ".join(failures))

    print("== pip uninstall", flush=True)
    installs.run([python, "-m", "pip", "uninstall", "--yes", "vorpel"], cwd=work)
    installs.nothing_left(folder)


def vendored_choice(installs, python, project, env):
    """pip, given each target's tags (from its header), takes its wheel by vendor/'s file."""
    findings = []
    released = release_files.released_programs(installs.manifest, "wheel", findings)
    for row, entry, _, facts in released:
        tags = platform_tags(facts.system, facts.arch, "glibc" if facts.system == "linux" else None)
        if not tags:
            findings.append(f"{row['target']}: pip has no platform tags for {facts.system} "
                            f"{facts.arch}")
            continue
        took = picked(python, tags, ["-r", os.path.join(project, "requirements-vorpel.txt")],
                      project, {**installs.env, **env})
        installs.registry.expect_none(f"pip --dry-run for {row['target']}")
        print(f"  {row['target']} (pip's tags {tags[0]} and on): {took}", flush=True)
        if took != entry["name"]:
            findings.append(f"pip took {took} for {row['target']}, not {entry['name']}")
    if findings:
        raise steps.Failed("; ".join(findings))


# python -m vorpel: what it prints and exits with, given arguments and input.
PYTHON_M_CASES = [
    (["--mode", "zandle", "--id", "z1"], b"", 0, "MOCK_ZANDLE_UP:z1\n", ""),
    ([], b"", 2, "", "vorpel: --id required\n"),
    (["--mode", "dummy"], b"", 2, "", "vorpel --mode dummy: --id required\n"),
    (["--id", "a1", "--orvel", "false"], b"", 1, "",
     "vorpel: api bind failed: Ok(ExitStatus(ExitStatus(1)))\n"),
    (["--mode", "echo"], b"hello\n", 0, "mock echo brief (6 history bytes)\n", ""),
]


def python_m(python, program_path, work):
    """python -m vorpel's exit codes and lines, and the harness through it as one process, the
    program itself; gives the failures."""
    failures = []
    for args, stdin, code, out, err in PYTHON_M_CASES:
        result = subprocess.run([python, "-m", "vorpel", *args], input=stdin, capture_output=True,
                                timeout=TIMEOUT)
        got = (result.returncode, result.stdout.decode(), result.stderr.decode())
        shown = " ".join(["python -m vorpel", *args])
        shown += f" <<< {stdin.decode().strip()}" if stdin else ""
        print(f"$ {shown}\n  exit {got[0]}, stdout {got[1]!r}, stderr {got[2]!r}", flush=True)
        if got != (code, out, err):
            failures.append(f"{shown}: exit {got[0]}, {got[1]!r}, {got[2]!r}; wanted exit {code}, "
                            f"{out!r}, {err!r}")
    return failures + harness(python, program_path, work)


def harness(python, program_path, work):
    """The harness through python -m vorpel: one process, the program itself, ended by one
    signal, whose bind call inherits the signals of a direct start. Gives the failures."""
    failures = []
    # The bind call's stand-in records the ignored signals it inherited.
    orvel = os.path.join(work, "orvel-sigign")
    with open(orvel, "w") as script:
        script.write('#!/bin/sh\ngrep "^SigIgn" /proc/$$/status >"$0.$PPID"\n')
    os.chmod(orvel, 0o755)
    args = ["--mode", "dummy", "--id", "d1", "--heartbeat-ms", "50", "--orvel", orvel]
    print(f"$ {program_path} {' '.join(args[:-2])} --orvel ORVEL   "
          "(directly, for the signals its bind call inherits)")
    direct = start_harness([program_path, *args])
    inherited_direct = read_file(f"{orvel}.{direct.pid}")
    stop(direct, signal.SIGKILL)
    for sig in (signal.SIGTERM, signal.SIGKILL):
        print(f"$ python -m vorpel {' '.join(args[:-2])} --orvel ORVEL, then {sig.name}",
              flush=True)
        process = start_harness([python, "-m", "vorpel", *args])
        pid = process.pid
        exe = os.path.realpath(f"/proc/{pid}/exe")
        children = children_of(pid)
        inherited = read_file(f"{orvel}.{pid}")
        code = stop(process, sig)
        ended = (f"{len(children)} child processes, killed by {signal.Signals(-code).name}"
                 if code < 0 else f"exit {code}")
        print(f"  pid {pid}: {exe}, {ended}", flush=True)
        said = "python -m vorpel --mode dummy:"
        if exe != os.path.realpath(program_path):
            failures.append(f"{said} process {pid} is {exe}, not the program")
        if children:
            failures.append(f"{said} process {pid} has children {children}")
        if code != -sig:
            failures.append(f"{said} {sig.name} ended it with {code}, not the signal")
        if inherited is None:
            failures.append(f"{said} process {pid} made no bind call itself")
        elif inherited != inherited_direct:
            failures.append(f"{said} its bind call inherited {inherited.strip()}, a direct start's "
                            f"{inherited_direct.strip()}")
    return failures


def read_file(path):
    """The file's text, None when there is no such file."""
    try:
        with open(path) as data:
            return data.read()
    except FileNotFoundError:
        return None
