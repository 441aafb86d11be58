"""The table of targets (.ci/targets.json, checked as it is read), the version and the
release files' names. Nothing here runs a program."""
import json
import os
import re

from . import program

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TABLE = os.path.join(ROOT, ".ci", "targets.json")

# How a row's suite runs here; "none": no machine here runs its programs.
SUITE_RUNS = ("native", "qemu", "wine", "none")


class TableError(ValueError):
    """A row that cannot be right; the text names the target and the field."""


def load(path=TABLE):
    with open(path) as table:
        rows = json.load(table)["targets"]
    problems = [problem for row in rows for problem in row_problems(row)]
    problems += duplicates(rows)
    if problems:
        raise TableError(f"{path}: " + "; ".join(problems))
    return rows


def row_problems(row):
    name = row.get("target", "?")
    found = []
    suite = row.get("suite", {})
    if suite.get("run") not in SUITE_RUNS:
        found.append(f"{name}: suite.run {suite.get('run')!r} is not one of {SUITE_RUNS}")
    if suite.get("run") == "qemu" and suite.get("machine") not in program.MACHINES:
        found.append(f"{name}: suite.machine {suite.get('machine')!r} is not one of "
                     f"{sorted(program.MACHINES)}")
    if suite.get("run") in ("native", "qemu", "wine") and not suite.get("preset"):
        found.append(f"{name}: a suite that runs here needs suite.preset, "
                     f"the preset of its test build")
    if suite.get("run") == "qemu" and not suite.get("sysroot"):
        found.append(f"{name}: a suite under qemu-user needs suite.sysroot, "
                     f"the root of the target's libraries")
    if any("{macos_minimum}" in tag for tag in row.get("wheel_tags", ())) and \
            not re.fullmatch(r"[0-9]+\.[0-9]+", str(row.get("macos_minimum", ""))):
        found.append(f"{name}: wheel tags with {{macos_minimum}} need macos_minimum, "
                     f"the oldest macOS it promises (M.m)")
    crate = row.get("crate")
    crate_keys = ("name", "target_os", "target_arch", "triples")
    if crate is not None and not all(crate.get(key) for key in crate_keys):
        found.append(f"{name}: crate needs name, target_os, target_arch (Rust's cfg) "
                     f"and triples (rustc's)")
    if row.get("archive") not in ("tar.gz", "zip"):
        found.append(f"{name}: archive {row.get('archive')!r} is neither tar.gz nor zip")
    return found


def duplicates(rows):
    """A problem for each row whose name, npm os-cpu pair, crate or crate cfg an earlier row has.
    A map keyed by it would leave one of them out."""
    found = []
    for key, label in ((lambda row: row["target"], "target"),
                       (lambda row: (row["npm"]["os"], row["npm"]["cpu"]), "npm os-cpu"),
                       (lambda row: row.get("crate", {}).get("name"), "crate"),
                       (lambda row: (row.get("crate", {}).get("target_os"),
                                     row.get("crate", {}).get("target_arch")), "crate cfg")):
        seen = {}
        for row in rows:
            value = key(row)
            if value in (None, (None, None)):
                continue
            if value in seen:
                found.append(f"{row['target']}: the same {label} {value!r} as {seen[value]}")
            seen.setdefault(value, row["target"])
    return found


def targets(run=None, reproduce=None):
    return [row for row in load()
            if (run is None or row["suite"]["run"] == run)
            and (reproduce is None or row["reproduce"] == reproduce)]


def target(name):
    for row in load():
        if row["target"] == name:
            return row
    raise TableError(f"no target {name} in {TABLE}")


def names(rows=None):
    return [row["target"] for row in (load() if rows is None else rows)]


def version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as cmake:
        found = re.search(r"^project\(vorpel VERSION ([0-9.]+) ", cmake.read(), re.M)
    if not found:
        raise TableError("no project version in CMakeLists.txt")
    return found.group(1)


def check_release_tag(tag):
    """Raises TableError unless TAG is v + the version: no release publishes under another's tag."""
    wanted = "v" + version()
    if tag != wanted:
        raise TableError(f"the tag {tag!r} is not {wanted}, v + the project's version "
                         f"(CMakeLists.txt)")
    print(f"check-release-tag: {wanted} is v + the project's version", flush=True)


def archive_name(row, release_version=None):
    return f"vorpel-{release_version or version()}-{row['target']}.{row['archive']}"


def npm_tarball_name(package, release_version=None):
    """The file name that npm pack gives PACKAGE: scope and name joined by a dash."""
    return f"{package.lstrip('@').replace('/', '-')}-{release_version or version()}.tgz"


def crate_file_name(name, release_version=None):
    """The file name that cargo package gives crate NAME."""
    return f"{name}-{release_version or version()}.crate"


# The suite runs that an emulator on a Linux x86-64 runner carries out.
EMULATORS = ("qemu", "wine")


def linux_runner(rows):
    """The runner of the rows whose suites run natively here (Linux x86-64)."""
    runners = sorted({row["runner"] for row in rows
                      if row["suite"]["run"] == "native" and row.get("runner")})
    if len(runners) != 1:
        raise TableError("the rows whose suite runs natively name " +
                               (f"the runners {', '.join(runners)}" if runners else "no runner") +
                               ": the emulated rows have no one Linux x86-64 runner")
    return runners[0]


def suite_job(row, rows):
    """(runner, emulator) of the row's hosted suite job: the runner that it names, else its
    emulator on the Linux x86-64 runner; the emulator is "" on a runner of its own."""
    run = row["suite"]["run"]
    if row.get("runner"):
        return row["runner"], ""
    if run in EMULATORS:
        return linux_runner(rows), run
    raise TableError(f"{row['target']}: no runner, and its suite (run {run!r}) "
                     "has no emulator on a Linux runner: it would have no suite job")
