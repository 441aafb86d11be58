#!/usr/bin/env python3
"""Builds the Python wheels and npm packages around the release archives' programs.

    packages.py --out DIR --stage DIR TARGET...

For each TARGET the program is taken from STAGE/vorpel-V-TARGET/bin/ (the
tree that .ci/dist.sh packs into the archive), so that every package holds
the archive's program byte for byte. Each package is staged as a folder
from the files under packaging/ and what the table of targets says, then
packed by the format's own tool: wheel pack for the wheels, npm pack for
the npm packages. Writes into OUT:

- a wheel for each target, vorpel-V-py3-none-TAGS.whl: the program is a
  script (vorpel-V.data/scripts/), so that pip puts the native program
  itself on the environment's PATH, and the module vorpel finds it for
  suites that start it by path;
- an npm package for each target (os, cpu and a bin entry for its
  program) and the main package, which lists them all as optional
  dependencies at this version.

Prints one line per file written: KIND TARGET FILE (TARGET - for the main
npm package), the records that .ci/release.py manifest write takes.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys

import release

PACKAGING = os.path.join(release.ROOT, "packaging")
SUMMARY = "A small, exact stand-in for the processes an orchestrator manages, for test suites"
LICENSE_NAME = "MIT"


def copy(source, destination, executable=False):
    """Copies with a fixed mode, which the packers write into the packages."""
    os.makedirs(os.path.dirname(destination), exist_ok=True)
    shutil.copyfile(source, destination)
    os.chmod(destination, 0o755 if executable else 0o644)


def write(destination, text):
    os.makedirs(os.path.dirname(destination), exist_ok=True)
    with open(destination, "w") as output:
        output.write(text)
    os.chmod(destination, 0o644)


def package_readme():
    return os.path.join(PACKAGING, "README.md")


def metadata(version):
    with open(package_readme()) as readme:
        description = readme.read()
    return (f"Metadata-Version: 2.1\nName: vorpel\nVersion: {version}\nSummary: {SUMMARY}\n"
            f"License: {LICENSE_NAME}\nRequires-Python: >=3.8\n"
            "Description-Content-Type: text/markdown\n\n" + description)


def stage_wheel(folder, version, program, tags):
    name = os.path.basename(program)
    info = os.path.join(folder, f"vorpel-{version}.dist-info")
    copy(program, os.path.join(folder, f"vorpel-{version}.data", "scripts", name), executable=True)
    for module in sorted(os.listdir(os.path.join(PACKAGING, "python", "vorpel"))):
        if module.endswith(".py"):
            copy(os.path.join(PACKAGING, "python", "vorpel", module), os.path.join(folder, "vorpel", module))
    copy(os.path.join(release.ROOT, "LICENSE"), os.path.join(info, "LICENSE"))
    write(os.path.join(info, "METADATA"), metadata(version))
    write(os.path.join(info, "WHEEL"), "Wheel-Version: 1.0\nGenerator: vorpel .ci/packages.py\n"
          "Root-Is-Purelib: false\n" + "".join(f"Tag: py3-none-{tag}\n" for tag in tags))


def pack_wheel(folder, out):
    """wheel pack: names the wheel from WHEEL's tags, writes RECORD and the
    zip, sorted, with SOURCE_DATE_EPOCH as every time stamp."""
    # Debian's python3-wheel: the one on PATH may be another Python's.
    python = os.environ.get("VORPEL_WHEEL_PYTHON", "/usr/bin/python3")
    before = set(os.listdir(out))
    subprocess.run([python, "-m", "wheel", "pack", "--dest-dir", out, folder],
                   check=True, stdout=subprocess.DEVNULL)
    (written,) = [name for name in set(os.listdir(out)) - before if name.endswith(".whl")]
    return written


def package_json(folder, fields):
    write(os.path.join(folder, "package.json"), json.dumps(fields, indent=2) + "\n")


def stage_platform_package(folder, version, row, program):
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
    copy(os.path.join(release.ROOT, "LICENSE"), os.path.join(folder, "LICENSE"))
    copy(program, os.path.join(folder, "bin", row["program"]), executable=True)


def stage_main_package(folder, version, rows):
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
    write(os.path.join(folder, "platforms.json"), json.dumps(
        {f"{row['npm']['os']}-{row['npm']['cpu']}": row["npm"]["package"] for row in rows}, indent=2) + "\n")
    copy(package_readme(), os.path.join(folder, "README.md"))
    copy(os.path.join(release.ROOT, "LICENSE"), os.path.join(folder, "LICENSE"))


def pack_npm(folder, out, cache):
    """npm pack: sorted entries, fixed time stamps and modes of its own."""
    result = subprocess.run(["npm", "pack", "--json", "--offline", "--ignore-scripts", "--userconfig", os.devnull,
                             "--cache", cache, "--pack-destination", os.path.abspath(out), "."],
                            cwd=folder, check=True, capture_output=True, text=True)
    return json.loads(result.stdout)[0]["filename"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--stage", required=True)
    parser.add_argument("targets", nargs="+")
    args = parser.parse_args()
    if not os.environ.get("SOURCE_DATE_EPOCH", "").isdigit():
        sys.exit("packages.py: SOURCE_DATE_EPOCH, the wheels' time stamp, is not set")
    version = release.version()
    every = release.load_targets()
    rows = [release.target_row(target) for target in args.targets]
    packages = os.path.join(args.stage, "packages")
    shutil.rmtree(packages, ignore_errors=True)
    cache = os.path.abspath(os.path.join(packages, "npm-cache"))
    records = []
    for row in rows:
        program = os.path.join(args.stage, f"vorpel-{version}-{row['target']}", "bin", row["program"])
        wheel = os.path.join(packages, "wheel", row["target"], f"vorpel-{version}")
        tags = release.wheel_tags(row, program)
        stage_wheel(wheel, version, program, tags)
        records.append(("wheel", row["target"], pack_wheel(wheel, args.out)))
        npm = os.path.join(packages, "npm", row["target"])
        stage_platform_package(npm, version, row, program)
        records.append(("npm-platform", row["target"], pack_npm(npm, args.out, cache)))
    # The main package names every target's, whichever were built now.
    main_package = os.path.join(packages, "npm", "main")
    stage_main_package(main_package, version, every)
    records.append(("npm-main", "-", pack_npm(main_package, args.out, cache)))
    for record in records:
        if not os.path.isfile(os.path.join(args.out, record[2])):
            sys.exit(f"packages.py: {record[2]} was not written")
        print(" ".join(record))


if __name__ == "__main__":
    main()
