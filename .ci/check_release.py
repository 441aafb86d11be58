#!/usr/bin/env python3
"""Checks every release file that a manifest lists, of every target, whether
or not its program runs here.

    check_release.py MANIFEST [--no-pip]

- each file's size and SHA-256 are the manifest's;
- each target has one archive, one wheel and one npm package, and there is
  one main npm package;
- every wheel and npm package holds its archive's program byte for byte,
  with mode 0755;
- each npm package's os and cpu, and each wheel's platform tags, agree with
  what the program's own header says (llvm-readobj: ELF, PE or Mach-O, and
  the machine), not with the table that produced both;
- WHEEL follows the wheel format (Root-Is-Purelib: false, its Tag lines the
  tags of the file's name), RECORD lists every other file with its hash and
  size, METADATA names this version;
- npm tarballs hold only package/..., owned by 0/0, at this version, with no
  install scripts; the main package lists every platform package at exactly
  this version, and maps each platform's os-cpu to its package;
- pip, given the tags that it gives each kind of system, takes that
  system's wheel from the folder, and none where no program runs (unless
  --no-pip).

Prints what it checked; exits 1 with every finding on standard error.
"""
import argparse
import base64
import email.parser
import hashlib
import json
import os
import subprocess
import sys
import tarfile
import tempfile
import zipfile

import release

# What a program's header means for wheel tags; release.py has npm's names.
WHEEL_ARCH = {("elf", "x86_64"): "x86_64", ("elf", "aarch64"): "aarch64",
              ("pe", "x86_64"): "amd64", ("pe", "aarch64"): "arm64",
              ("macho", "x86_64"): "x86_64", ("macho", "aarch64"): "arm64"}

findings = []


def finding(text):
    findings.append(text)
    print(f"FAIL  {text}")


def ok(text):
    print(f"ok    {text}")


def record_hash(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def archive_program(path, name):
    """The program of a release archive: FOLDER/bin/NAME, the one folder."""
    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as archive:
            found = [n for n in archive.namelist() if n.count("/") == 2 and n.endswith(f"/bin/{name}")]
            return archive.read(found[0]) if len(found) == 1 else None
    with tarfile.open(path) as archive:
        found = [m for m in archive.getmembers() if m.name.count("/") == 2 and m.name.endswith(f"/bin/{name}")]
        return archive.extractfile(found[0]).read() if len(found) == 1 else None


def header_facts(program, work):
    path = os.path.join(work, "program")
    with open(path, "wb") as output:
        output.write(program)
    return release.program_facts(path)


def platform_tag_fits(tag, facts):
    """Whether a wheel platform tag names the system that the header names."""
    kind, arch, minimum = facts
    wanted = WHEEL_ARCH.get((kind, arch))
    if not wanted:
        return False
    if kind == "elf":
        return tag.startswith(("manylinux", "musllinux", "linux_")) and tag.endswith("_" + wanted)
    if kind == "pe":
        return tag == "win_" + wanted
    return tag == f"macosx_{release.macos_tag_version(minimum)}_{wanted}"


def check_wheel(path, entry, program, facts, version):
    name = entry["name"]
    with zipfile.ZipFile(path) as wheel:
        names = wheel.namelist()
        scripts = [n for n in names if n.startswith(f"vorpel-{version}.data/scripts/")]
        if len(scripts) != 1:
            return finding(f"{name}: not one script but {scripts}")
        script = scripts[0]
        if wheel.read(script) != program:
            finding(f"{name}: {script} is not its archive's program")
        mode = wheel.getinfo(script).external_attr >> 16 & 0o777
        if mode != 0o755:
            finding(f"{name}: {script} has mode {mode:o}, not 755")
        info = f"vorpel-{version}.dist-info"
        fields = email.parser.Parser().parsestr(wheel.read(f"{info}/WHEEL").decode())
        file_tags = name[:-len(".whl")].split("-")[2:]
        wanted = sorted(f"{i}-{a}-{p}" for i in file_tags[0].split(".") for a in file_tags[1].split(".")
                        for p in file_tags[2].split("."))
        if fields.get("Wheel-Version") != "1.0" or fields.get("Root-Is-Purelib") != "false":
            finding(f"{name}: WHEEL has Wheel-Version {fields.get('Wheel-Version')} and "
                    f"Root-Is-Purelib {fields.get('Root-Is-Purelib')}, not 1.0 and false")
        if sorted(fields.get_all("Tag") or []) != wanted:
            finding(f"{name}: WHEEL's tags {fields.get_all('Tag')} are not the file name's {wanted}")
        for tag in file_tags[2].split("."):
            if not platform_tag_fits(tag, facts):
                finding(f"{name}: platform tag {tag} does not fit its program ({facts[0]}, {facts[1]})")
        meta = email.parser.Parser().parsestr(wheel.read(f"{info}/METADATA").decode())
        if meta.get("Name") != "vorpel" or meta.get("Version") != version:
            finding(f"{name}: METADATA names {meta.get('Name')} {meta.get('Version')}")
        check_record(wheel, name, f"{info}/RECORD")


def check_record(wheel, name, record):
    listed = {}
    for line in wheel.read(record).decode().splitlines():
        path, digest, size = line.rsplit(",", 2)
        listed[path] = (digest, size)
    for path in wheel.namelist():
        data = wheel.read(path)
        want = ("", "") if path == record else (record_hash(data), str(len(data)))
        if listed.get(path) != want:
            finding(f"{name}: RECORD has {listed.get(path)} for {path}, not {want}")
    extra = sorted(set(listed) - set(wheel.namelist()))
    if extra:
        finding(f"{name}: RECORD lists {extra}, which the wheel lacks")


def read_npm(path, name):
    """The members and package.json of an npm tarball, with its layout checked."""
    with tarfile.open(path) as tarball:
        members = {m.name: (m, tarball.extractfile(m).read() if m.isfile() else None) for m in tarball}
    for member, _ in members.values():
        if not member.name.startswith("package/"):
            finding(f"{name}: {member.name} is outside package/")
        if (member.uid, member.gid) != (0, 0):
            finding(f"{name}: {member.name} is owned by {member.uid}/{member.gid}")
    manifest = json.loads(members["package/package.json"][1]) if "package/package.json" in members else {}
    if manifest.get("scripts"):
        finding(f"{name}: has scripts {manifest['scripts']}")
    return members, manifest


def check_platform_package(path, entry, program, facts, version):
    name = entry["name"]
    members, manifest = read_npm(path, name)
    if manifest.get("version") != version:
        finding(f"{name}: version {manifest.get('version')}, not {version}")
    wanted_os, wanted_cpu = release.NPM_OS.get(facts[0]), release.NPM_CPU.get(facts[1])
    if manifest.get("os") != [wanted_os] or manifest.get("cpu") != [wanted_cpu]:
        finding(f"{name}: os {manifest.get('os')} and cpu {manifest.get('cpu')}, but its program "
                f"is {facts[0]} for {facts[1]}: [{wanted_os}] and [{wanted_cpu}]")
    bin_path = "package/" + os.path.normpath((manifest.get("bin") or {}).get("vorpel", "?"))
    member, data = members.get(bin_path, (None, None))
    if member is None:
        return finding(f"{name}: its bin vorpel, {bin_path}, is not in it")
    if data != program:
        finding(f"{name}: {bin_path} is not its archive's program")
    if member.mode & 0o777 != 0o755:
        finding(f"{name}: {bin_path} has mode {member.mode & 0o777:o}, not 755")
    return manifest


def check_main_package(path, entry, platforms, version):
    name = entry["name"]
    members, manifest = read_npm(path, name)
    if manifest.get("name") != "vorpel" or manifest.get("version") != version:
        finding(f"{name}: is {manifest.get('name')} {manifest.get('version')}, not vorpel {version}")
    wanted = {package["name"]: version for package in platforms}
    if manifest.get("optionalDependencies") != wanted:
        finding(f"{name}: optionalDependencies {manifest.get('optionalDependencies')}, not {wanted}")
    mapped = json.loads(members.get("package/platforms.json", (None, b"{}"))[1])
    wanted_map = {f"{p['os'][0]}-{p['cpu'][0]}": p["name"] for p in platforms}
    if mapped != wanted_map:
        finding(f"{name}: platforms.json maps {mapped}, not {wanted_map}")
    for field in ("main", "types"):
        if field in manifest and "package/" + os.path.normpath(manifest[field]) not in members:
            finding(f"{name}: its {field} {manifest[field]} is not in it")


def pip_systems():
    """Kinds of system, each with the tags that pip gives it, best first,
    and the (format, machine) of the program that runs there."""
    glibc, musl = release.glibc_tags, release.musl_tags
    return [
        ("glibc Linux x86-64", glibc("x86_64"), ("elf", "x86_64")),
        ("musl Linux x86-64", musl("x86_64"), ("elf", "x86_64")),
        ("glibc Linux aarch64", glibc("aarch64"), ("elf", "aarch64")),
        ("musl Linux aarch64", musl("aarch64"), ("elf", "aarch64")),
        ("glibc Linux i686", glibc("i686"), ("elf", "i386")),
        ("glibc 2.16 Linux x86-64", ["manylinux_2_16_x86_64", "linux_x86_64"], None),
        ("Windows x86-64", ["win_amd64"], ("pe", "x86_64")),
        ("Windows arm64", ["win_arm64"], ("pe", "aarch64")),
        ("Windows x86", ["win32"], ("pe", "i386")),
        ("macOS 14 arm64", "macos 14 arm64", ("macho", "aarch64")),
        ("macOS 14 x86-64", "macos 14 x86_64", ("macho", "x86_64")),
    ]


def check_pip_choice(folder, wheels, work):
    """wheels: (file name, facts). pip must take, for each kind of system,
    the wheel whose program runs there, and none where none does."""
    venv = os.path.join(work, "venv")
    subprocess.run(["/usr/bin/python3", "-m", "venv", venv], check=True)
    python = os.path.join(venv, "bin", "python")
    env = dict(os.environ, PIP_CONFIG_FILE=os.devnull, PIP_DISABLE_PIP_VERSION_CHECK="1")
    for system, tags, runs in pip_systems():
        if isinstance(tags, str):  # macOS: the tags of pip's own rules
            _, major, arch = tags.split()
            tags = subprocess.run([python, "-c", "import sys; from pip._vendor.packaging.tags import "
                                   "mac_platforms; print('\\n'.join(mac_platforms((int(sys.argv[1]), 0), "
                                   "sys.argv[2])))", major, arch], check=True, capture_output=True,
                                  text=True).stdout.split()
        wanted = [name for name, facts in wheels if runs and facts[:2] == runs]
        wanted = wanted[0] if wanted else "none"
        report = os.path.join(work, "report.json")
        args = [python, "-m", "pip", "install", "--dry-run", "--quiet", "--no-index", "--find-links", folder,
                "--only-binary=:all:", "--target", os.path.join(work, "target"), "--report", report]
        for tag in tags:
            args += ["--platform", tag]
        picked = "none"
        if subprocess.run(args + ["vorpel"], env=env, capture_output=True).returncode == 0:
            with open(report) as result:
                picked = json.load(result)["install"][0]["download_info"]["url"].rsplit("/", 1)[1]
        (ok if picked == wanted else finding)(f"pip on {system} takes {picked}" +
                                              ("" if picked == wanted else f", not {wanted}"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("manifest")
    parser.add_argument("--no-pip", action="store_true", help="leave out the check of pip's choice")
    args = parser.parse_args()
    folder = os.path.dirname(os.path.abspath(args.manifest))
    manifest = release.load_manifest(args.manifest)
    version = manifest["version"]
    for entry in manifest["files"]:
        path = os.path.join(folder, entry["name"])
        if not os.path.isfile(path):
            finding(f"{entry['name']}: missing")
        elif os.path.getsize(path) != entry["size"] or release.sha256(path) != entry["sha256"]:
            finding(f"{entry['name']}: size or SHA-256 is not the manifest's")
    ok(f"{len(manifest['files'])} files with the manifest's sizes and SHA-256 sums")
    if findings:
        return 1
    mains = release.manifest_files(manifest, "npm-main")
    if len(mains) != 1:
        finding(f"not one main npm package: {[m['name'] for m in mains]}")
    targets = sorted({entry["target"] for entry in manifest["files"] if entry["target"]})
    platforms, wheels = [], []
    with tempfile.TemporaryDirectory() as work:
        for target in targets:
            kinds = {kind: release.manifest_files(manifest, kind, target) for kind in ("archive", "wheel", "npm-platform")}
            if any(len(files) != 1 for files in kinds.values()):
                finding(f"{target}: not one archive, wheel and npm package: {kinds}")
                continue
            archive, wheel, npm = (kinds[kind][0] for kind in ("archive", "wheel", "npm-platform"))
            program_name = release.target_row(target)["program"]
            program = archive_program(os.path.join(folder, archive["name"]), program_name)
            if program is None:
                finding(f"{archive['name']}: no one FOLDER/bin/{program_name}")
                continue
            facts = header_facts(program, work)
            before = len(findings)
            check_wheel(os.path.join(folder, wheel["name"]), wheel, program, facts, version)
            package = check_platform_package(os.path.join(folder, npm["name"]), npm, program, facts, version)
            if package:
                platforms.append(package)
            wheels.append((wheel["name"], facts))
            if len(findings) == before:
                ok(f"{target}: {facts[0]} {facts[1]}; {wheel['name']} and {npm['name']} hold its program and fit it")
        if mains:
            before = len(findings)
            check_main_package(os.path.join(folder, mains[0]["name"]), mains[0], platforms, version)
            if len(findings) == before:
                ok(f"{mains[0]['name']}: lists the {len(platforms)} platform packages at {version}")
        if not args.no_pip:
            check_pip_choice(folder, wheels, work)
    if findings:
        print(f"check_release: {len(findings)} findings:", *findings, sep="\n  ", file=sys.stderr)
        return 1
    print("check_release: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
