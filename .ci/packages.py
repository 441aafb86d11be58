#!/usr/bin/env python3
"""Builds the Python wheels and npm packages around the release archives' programs.

    packages.py --version V --out DIR --stage DIR TARGET...

For each TARGET the program is taken from STAGE/vorpel-V-TARGET/bin/ (the
tree that .ci/dist.sh packs into the archive), so that every package holds
the archive's program byte for byte. Writes into OUT:

- vorpel-V-py3-none-TAG.whl for each target: the program is a script file
  (vorpel-V.data/scripts/), so that pip puts the native program itself on
  the environment's PATH, and the module vorpel finds it for suites that
  start it by path;
- vorpel-PLATFORM-V.tgz for each target (npm package @vorpel/PLATFORM,
  with os, cpu and a bin entry for its program) and vorpel-V.tgz, the main
  package, which lists them all as optional dependencies.

Python's standard library only. Every time stamp is SOURCE_DATE_EPOCH (from
the environment), entries are sorted with fixed modes and no owner, so the
same programs give the same bytes on any machine with the same zlib.
Prints the names of the files written, one a line.
"""
import argparse
import base64
import gzip
import hashlib
import io
import json
import os
import stat
import struct
import tarfile
import time
import zipfile

SUMMARY = "A small, exact stand-in for the processes an orchestrator manages, for test suites"
LICENSE_NAME = "MIT"
NPM_SCOPE = "@vorpel"

# target: (npm platform, os, cpu, program name)
TARGETS = {
    "linux-x86_64": ("linux-x64", "linux", "x64", "vorpel"),
    "linux-aarch64": ("linux-arm64", "linux", "arm64", "vorpel"),
    "windows-x86_64": ("win32-x64", "win32", "x64", "vorpel.exe"),
    "macos-arm64": ("darwin-arm64", "darwin", "arm64", "vorpel"),
    "macos-x86_64": ("darwin-x64", "darwin", "x64", "vorpel"),
}

MODULE_PY = '''\
"""The vorpel program that this package installed.

    import vorpel, subprocess
    subprocess.run([vorpel.program_path(), "--mode", "zandle"])

The package puts the native program itself on the environment's PATH
(the scripts folder), so a plain "vorpel" starts it with no interpreter
in between; program_path() is for suites that start it by path.
"""
import importlib.metadata
import os

__version__ = "@VERSION@"
_PROGRAM = "@PROGRAM@"


def program_path():
    """The absolute path of the installed program, wherever pip put the scripts."""
    for file in importlib.metadata.distribution("vorpel").files or ():
        if file.name == _PROGRAM and file.parent.name in ("bin", "Scripts"):
            path = os.path.abspath(file.locate())
            if os.path.isfile(path):
                return path
    raise FileNotFoundError("vorpel: the program " + _PROGRAM + " that this package installs is missing")
'''

INDEX_JS = '''\
'use strict';
// The vorpel program of the platform package that npm installed beside
// this one. node_modules/.bin/vorpel is that program itself; programPath()
// is for suites that start it by path, or where no bin link is made.
const path = require('path');

const packages = @PACKAGES@;

function programPath() {
  const platform = `${process.platform}-${process.arch}`;
  const entry = packages[platform];
  if (!entry) {
    throw new Error(`vorpel: no package for this platform (${platform}); ` +
      `there are packages for ${Object.keys(packages).join(', ')}`);
  }
  let folder;
  try {
    folder = path.dirname(require.resolve(`${entry.name}/package.json`));
  } catch (error) {
    throw new Error(`vorpel: ${entry.name}, the package for this platform (${platform}), ` +
      'is not installed; it is an optional dependency of vorpel, so an install that omits ' +
      'optional dependencies leaves it out');
  }
  return path.join(folder, 'bin', entry.program);
}

module.exports = { programPath };
'''


def read(path):
    with open(path, "rb") as source:
        return source.read()


def macos_minimum(program):
    """The lowest macOS version the Mach-O program declares, as (major, minor)."""
    (magic, _cpu, _sub, _type, count) = struct.unpack_from("<5I", program, 0)
    if magic != 0xFEEDFACF:
        raise ValueError("not a thin little-endian 64-bit Mach-O program")
    offset = 32
    for _ in range(count):
        command, size = struct.unpack_from("<2I", program, offset)
        if command == 0x32:  # LC_BUILD_VERSION: platform, minos
            version = struct.unpack_from("<I", program, offset + 12)[0]
            return version >> 16, (version >> 8) & 0xFF
        if command == 0x24:  # LC_VERSION_MIN_MACOSX: version
            version = struct.unpack_from("<I", program, offset + 8)[0]
            return version >> 16, (version >> 8) & 0xFF
        offset += size
    raise ValueError("the Mach-O program declares no minimum macOS version")


def wheel_platforms(target, program):
    """The platform tags for which pip takes this target's wheel.

    The Linux programs are static, so the wheel serves glibc and musl
    distributions alike; macOS tags from 11 on have minor version 0."""
    if target.startswith("linux-"):
        arch = target.split("-", 1)[1]
        return [f"manylinux_2_17_{arch}", f"manylinux2014_{arch}", f"musllinux_1_1_{arch}"]
    if target == "windows-x86_64":
        return ["win_amd64"]
    major, minor = macos_minimum(program)
    if major >= 11:
        minor = 0
    arch = target.split("-", 1)[1]
    return [f"macosx_{major}_{minor}_{arch}"]


def record_hash(data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "sha256=" + digest.decode()


def zip_entry(path, executable, date_time):
    info = zipfile.ZipInfo(path, date_time)
    info.create_system = 3  # Unix, so that pip reads the mode below
    info.external_attr = (stat.S_IFREG | (0o755 if executable else 0o644)) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def metadata(version, readme):
    return (f"Metadata-Version: 2.1\nName: vorpel\nVersion: {version}\nSummary: {SUMMARY}\n"
            f"License: {LICENSE_NAME}\nRequires-Python: >=3.8\n"
            "Description-Content-Type: text/markdown\n\n").encode() + readme


def build_wheel(out, version, target, program_file, readme, license_text, date_time):
    program = read(program_file)
    name = TARGETS[target][3]
    platforms = wheel_platforms(target, program)
    info = f"vorpel-{version}.dist-info"
    tags = "".join(f"Tag: py3-none-{platform}\n" for platform in platforms)
    module = MODULE_PY.replace("@VERSION@", version).replace("@PROGRAM@", name)
    files = [  # (path, bytes, executable); dist-info last, RECORD at the very end
        (f"vorpel-{version}.data/scripts/{name}", program, True),
        ("vorpel/__init__.py", module.encode(), False),
        (f"{info}/LICENSE", license_text, False),
        (f"{info}/METADATA", metadata(version, readme), False),
        (f"{info}/WHEEL", ("Wheel-Version: 1.0\nGenerator: vorpel .ci/packages.py\n"
                           "Root-Is-Purelib: false\n" + tags).encode(), False),
    ]
    record = "".join(f"{path},{record_hash(data)},{len(data)}\n" for path, data, _ in files)
    record += f"{info}/RECORD,,\n"
    files.append((f"{info}/RECORD", record.encode(), False))
    wheel = f"vorpel-{version}-py3-none-{'.'.join(platforms)}.whl"
    with zipfile.ZipFile(os.path.join(out, wheel), "w") as archive:
        for path, data, executable in files:
            archive.writestr(zip_entry(path, executable, date_time), data, compresslevel=9)
    return wheel


def write_npm_tarball(path, files, mtime):
    """files: (path below package/, bytes, executable), written in sorted order."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, data, executable in sorted(files):
            entry = tarfile.TarInfo("package/" + name)
            entry.size = len(data)
            entry.mtime = mtime
            entry.mode = 0o755 if executable else 0o644
            entry.uid = entry.gid = 0
            entry.uname = entry.gname = ""
            tar.addfile(entry, io.BytesIO(data))
    with open(path, "wb") as output:
        with gzip.GzipFile(filename="", mode="wb", fileobj=output, mtime=mtime, compresslevel=9) as packed:
            packed.write(buffer.getvalue())


def package_json(fields):
    return (json.dumps(fields, indent=2) + "\n").encode()


def build_platform_package(out, version, target, program_file, license_text, mtime):
    platform, os_name, cpu, program = TARGETS[target]
    manifest = {
        "name": f"{NPM_SCOPE}/{platform}",
        "version": version,
        "description": f"The vorpel program for {platform}",
        "license": LICENSE_NAME,
        "os": [os_name],
        "cpu": [cpu],
        # npm links a dependency's bin too, so node_modules/.bin/vorpel is
        # the program itself, with no script run at install time.
        "bin": {"vorpel": f"bin/{program}"},
        "preferUnplugged": True,
    }
    readme = (f"# {NPM_SCOPE}/{platform}\n\nThe vorpel program for {platform}; "
              "install the package `vorpel`, which depends on this one.\n").encode()
    tarball = f"vorpel-{platform}-{version}.tgz"
    write_npm_tarball(os.path.join(out, tarball), [
        ("package.json", package_json(manifest), False),
        ("README.md", readme, False),
        ("LICENSE", license_text, False),
        (f"bin/{program}", read(program_file), True),
    ], mtime)
    return tarball


def build_main_package(out, version, readme, license_text, mtime):
    packages = {f"{os_name}-{cpu}": {"name": f"{NPM_SCOPE}/{platform}", "program": program}
                for platform, os_name, cpu, program in TARGETS.values()}
    manifest = {
        "name": "vorpel",
        "version": version,
        "description": SUMMARY,
        "license": LICENSE_NAME,
        "main": "index.js",
        # Pinned to this version: each holds the program built with this one.
        "optionalDependencies": {entry["name"]: version for entry in packages.values()},
    }
    index = INDEX_JS.replace("@PACKAGES@", json.dumps(packages, indent=2).replace('"', "'"))
    tarball = f"vorpel-{version}.tgz"
    write_npm_tarball(os.path.join(out, tarball), [
        ("package.json", package_json(manifest), False),
        ("README.md", readme, False),
        ("LICENSE", license_text, False),
        ("index.js", index.encode(), False),
    ], mtime)
    return tarball


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--version", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--stage", required=True)
    parser.add_argument("--source", default=".", help="the folder with README.md and LICENSE")
    parser.add_argument("targets", nargs="+", choices=sorted(TARGETS))
    args = parser.parse_args()
    epoch = int(os.environ["SOURCE_DATE_EPOCH"])
    date_time = time.gmtime(max(epoch, 315532800))[:6]  # zip times start in 1980
    readme = read(os.path.join(args.source, "README.md"))
    license_text = read(os.path.join(args.source, "LICENSE"))
    written = []
    for target in args.targets:
        program = os.path.join(args.stage, f"vorpel-{args.version}-{target}", "bin", TARGETS[target][3])
        written.append(build_wheel(args.out, args.version, target, program, readme, license_text, date_time))
        written.append(build_platform_package(args.out, args.version, target, program, license_text, epoch))
    written.append(build_main_package(args.out, args.version, readme, license_text, epoch))
    print("\n".join(written))


if __name__ == "__main__":
    main()
