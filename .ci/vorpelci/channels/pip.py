"""The pip channel: the wheel around each archive's program, how it is
checked, and how it installs.

A wheel holds the program as a script (vorpel-V.data/scripts/), so that pip
puts the native program itself on the environment's PATH, and the module
vorpel (packaging/python/) that finds it for suites that start it by path.
The platform tags that pip gives each kind of system come from here alone
(platform_tags), with the machine's name from program.MACHINES."""
import base64
import email.parser
import hashlib
import json
import os
import subprocess
import tempfile
import zipfile

from .. import manifest as manifests, program, steps, table
from .release_files import LICENSE, LICENSE_NAME, PACKAGE_README, PACKAGING, SUMMARY, copy, ok, write
from . import release_files

# Debian's python3 has python3-wheel and python3-venv; the python3 on PATH
# may be another Python's.
PYTHON = os.environ.get("VORPEL_WHEEL_PYTHON", "/usr/bin/python3")
GENERATOR = "vorpel .ci/packages.py"

# pip's platform tags ------------------------------------------------------

# The versions that a current system of each kind reports to pip.
CURRENT = {"glibc": (2, 36), "musl": (1, 2), "macos": (14, 0)}
# glibc versions that have tags of their own names as well.
LEGACY_MANYLINUX = {(2, 17): "manylinux2014", (2, 12): "manylinux2010", (2, 5): "manylinux1"}


def platform_tags(system, machine, libc=None, version=None):
    """The platform tags that pip gives a system, best first. system: linux
    (libc glibc or musl), windows or macos; machine: a key of
    program.MACHINES (llvm-readobj's Arch); version: the glibc, musl or
    macOS version, by default a current one. [] where pip has no name for
    that machine on that system."""
    arch = program.MACHINES.get(machine, {}).get("pip", {}).get(system)
    if arch is None:
        return []
    if system == "windows":
        # 32-bit x86 Windows is pip's plain win32.
        return ["win32" if arch == "x86" else f"win_{arch}"]
    if system == "macos":
        return macos_tags(version or CURRENT["macos"], arch)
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


def macos_formats(version, arch):
    """The binary formats that a macOS version's tags name for a machine."""
    if arch == "x86_64":
        return [] if version < (10, 4) else [arch, "intel", "fat64", "fat32", "universal2", "universal"]
    return [arch, "universal2"]


def macos_tags(version, arch):
    tags = []
    versions = [(major, 0) for major in range(version[0], 10, -1)] if version >= (11, 0) else \
        [(10, minor) for minor in range(version[1], -1, -1)]
    for major, minor in versions:
        tags += [f"macosx_{major}_{minor}_{form}" for form in macos_formats((major, minor), arch)]
    if version >= (11, 0):
        # From 11 on, x86-64 runs the earlier releases' programs, and
        # universal2 programs may name a 10.x version for their x86-64 part.
        for minor in range(16, 3, -1):
            forms = macos_formats((10, minor), arch) if arch == "x86_64" else ["universal2"]
            tags += [f"macosx_10_{minor}_{form}" for form in forms]
    return tags


def macos_tag_version(minimum):
    """A macOS minimum as tags spell it: from 11 on the minor version is 0."""
    major, minor = minimum
    return f"{major}_{0 if major >= 11 else minor}"


def systems():
    """Every kind of system that pip has tags for, by the machines of
    program.MACHINES, and a glibc older than the oldest that the wheels
    take: (label, tags, the (format, machine) of the programs that run there
    or None)."""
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
    found.append((f"glibc {old[0]}.{old[1]} linux x86_64", platform_tags("linux", "x86_64", "glibc", old), None))
    return found


def tag_fits(tag, facts):
    """Whether a wheel's platform tag names the system and machine that a
    program's header names (a Mach-O program's: its minimum macOS)."""
    system = facts.system
    if system == "macos":
        arch = facts.pip_arch
        return bool(arch and facts.macos_minimum) and tag == f"macosx_{macos_tag_version(facts.macos_minimum)}_{arch}"
    libcs = ("glibc", "musl") if system == "linux" else (None,)
    return any(tag in platform_tags(system, facts.arch, libc) for libc in libcs)


def wheel_tags(row, program_path):
    """The row's wheel tags, {macos_minimum} read from the program's header."""
    tags = row["wheel_tags"]
    if not any("{macos_minimum}" in tag for tag in tags):
        return list(tags)
    minimum = program.facts(program_path).macos_minimum
    if minimum is None:
        raise steps.Failed(f"{row['target']}: {program_path} declares no minimum macOS for its wheel tags")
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
    copy(program_path, os.path.join(folder, f"vorpel-{version}.data", "scripts", name), executable=True)
    modules = os.path.join(PACKAGING, "python", "vorpel")
    for module in sorted(os.listdir(modules)):
        if module.endswith(".py"):
            copy(os.path.join(modules, module), os.path.join(folder, "vorpel", module))
    copy(LICENSE, os.path.join(info, "LICENSE"))
    write(os.path.join(info, "METADATA"), metadata(version))
    write(os.path.join(info, "WHEEL"), f"Wheel-Version: 1.0\nGenerator: {GENERATOR}\n"
          "Root-Is-Purelib: false\n" + "".join(f"Tag: py3-none-{tag}\n" for tag in tags))


def pack(row, tree, out):
    """The wheel of one target around its staged tree's program, into OUT;
    gives its file name. wheel pack names it from WHEEL's tags, writes
    RECORD and the zip, sorted, with SOURCE_DATE_EPOCH as every time."""
    if not os.environ.get("SOURCE_DATE_EPOCH", "").isdigit():
        raise steps.Failed("SOURCE_DATE_EPOCH, the wheels' time stamp, is not set")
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


# Checking the files -------------------------------------------------------

def record_hash(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def wheel_findings(path, name, program_bytes, facts, version):
    """What is wrong with one wheel, held against its archive's program and
    that program's header facts."""
    found = []
    with zipfile.ZipFile(path) as wheel:
        names = wheel.namelist()
        scripts = [n for n in names if n.startswith(f"vorpel-{version}.data/scripts/")]
        if len(scripts) != 1:
            return [f"{name}: not one script but {scripts}"]
        script = scripts[0]
        if wheel.read(script) != program_bytes:
            found.append(f"{name}: {script} is not its archive's program")
        mode = wheel.getinfo(script).external_attr >> 16 & 0o777
        if mode != 0o755:
            found.append(f"{name}: {script} has mode {mode:o}, not 755")
        info = f"vorpel-{version}.dist-info"
        fields = email.parser.Parser().parsestr(wheel.read(f"{info}/WHEEL").decode())
        file_tags = name[:-len(".whl")].split("-")[2:]
        wanted = sorted(f"{i}-{a}-{p}" for i in file_tags[0].split(".") for a in file_tags[1].split(".")
                        for p in file_tags[2].split("."))
        if fields.get("Wheel-Version") != "1.0" or fields.get("Root-Is-Purelib") != "false":
            found.append(f"{name}: WHEEL has Wheel-Version {fields.get('Wheel-Version')} and "
                         f"Root-Is-Purelib {fields.get('Root-Is-Purelib')}, not 1.0 and false")
        if sorted(fields.get_all("Tag") or []) != wanted:
            found.append(f"{name}: WHEEL's tags {fields.get_all('Tag')} are not the file name's {wanted}")
        for tag in file_tags[2].split("."):
            if not tag_fits(tag, facts):
                found.append(f"{name}: platform tag {tag} does not fit its program ({facts.format}, {facts.arch}"
                             + (f", macOS {facts.macos_minimum}" if facts.macos_minimum else "") + ")")
        meta = email.parser.Parser().parsestr(wheel.read(f"{info}/METADATA").decode())
        if meta.get("Name") != "vorpel" or meta.get("Version") != version:
            found.append(f"{name}: METADATA names {meta.get('Name')} {meta.get('Version')}, not vorpel {version}")
        found += record_findings(wheel, name, f"{info}/RECORD")
    return found


def record_findings(wheel, name, record):
    found, listed = [], {}
    for line in wheel.read(record).decode().splitlines():
        path, digest, size = line.rsplit(",", 2)
        listed[path] = (digest, size)
    for path in wheel.namelist():
        data = wheel.read(path)
        want = ("", "") if path == record else (record_hash(data), str(len(data)))
        if listed.get(path) != want:
            found.append(f"{name}: RECORD has {listed.get(path)} for {path}, not {want}")
    extra = sorted(set(listed) - set(wheel.namelist()))
    if extra:
        found.append(f"{name}: RECORD lists {extra}, which the wheel lacks")
    return found


def check_files(manifest, choice=True):
    """Every wheel that the manifest lists, held against its archive's
    program and that program's header; then (with choice) which wheel pip
    takes from the folder on each kind of system. Prints what passed;
    gives the findings."""
    findings = []
    version = manifest["version"]
    wheels = []
    for row, entry, data, facts in release_files.released_programs(manifest, "wheel", findings):
        found = wheel_findings(os.path.join(manifest["folder"], entry["name"]), entry["name"], data, facts, version)
        findings += found
        wheels.append((entry["name"], facts))
        if not found:
            ok(f"{row['target']}: {entry['name']} holds its archive's program ({facts.format} {facts.arch}), "
               "and its WHEEL, RECORD, METADATA and tags fit it")
    if choice:
        with tempfile.TemporaryDirectory() as work:
            python = venv(os.path.join(work, "venv"))
            findings += choice_findings(python, manifest["folder"], wheels, work)
    return findings


# pip as a check runs it: no configuration, no index unless one is given.
def pip_env(**extra):
    return {"PIP_CONFIG_FILE": os.devnull, "PIP_DISABLE_PIP_VERSION_CHECK": "1", **extra}


def venv(folder, system_site_packages=False):
    """A fresh venv of Debian's python3; gives its python."""
    steps.need("deb:python3-venv")
    steps.run([PYTHON, "-m", "venv", *(["--system-site-packages"] if system_site_packages else []), folder])
    return os.path.join(folder, "bin", "python")


def picked(python, tags, source, work, env):
    """The wheel file that pip --dry-run takes given those platform tags,
    or none; source: pip's arguments that name where vorpel comes from."""
    report = os.path.join(work, "report.json")
    if os.path.exists(report):
        os.remove(report)
    done = subprocess.run([python, "-m", "pip", "install", "--dry-run", "--quiet", "--only-binary=:all:",
                           "--target", os.path.join(work, "pip-target"), "--report", report,
                           *[f"--platform={tag}" for tag in tags], *source],
                          env={**os.environ, **env}, capture_output=True, text=True, cwd=work)
    if done.returncode != 0 or not os.path.exists(report):
        return "none"
    with open(report) as result:
        installs = json.load(result)["install"]
    return installs[0]["download_info"]["url"].rsplit("/", 1)[1] if installs else "none"


def choice_findings(python, folder, wheels, work):
    """wheels: (file name, facts). pip takes, for each kind of system, the
    wheel whose program runs there, and none where none does."""
    found = []
    for label, tags, runs in systems():
        wanted = [name for name, facts in wheels if runs and (facts.format, facts.arch) == runs]
        wanted = wanted[0] if wanted else "none"
        took = picked(python, tags, ["--no-index", "--find-links", folder, "vorpel"], work, pip_env())
        if took == wanted:
            ok(f"pip on {label} takes {took}")
        else:
            found.append(f"pip on {label} takes {took}, not {wanted}")
    return found
