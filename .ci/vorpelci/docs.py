"""The docs as the table of targets says them: the blocks generated from it, and the checks of
the prose around them, so that no doc goes stale when a row is added or changed."""
import glob
import json
import os
import re
import subprocess

from . import program, steps, table
from .table import ROOT

# The docs whose prose the checks read; of a workflow, its comments.
PROSE = ("README.md", "doc/*.md", "examples/README.md", "packaging/README.md",
         ".github/workflows/*.yml")

# The stage that runs a row's suite, by its suite.run (stages.py).
RUN_STAGE = {"native": "dist", "qemu": "qemu", "wine": "wine", "none": "ports"}


def run_here(row):
    """Where a row's programs run on this machine, in a few words."""
    run = row["suite"]["run"]
    if run == "qemu":
        return f"under qemu-user (`qemu-{program.MACHINES[row['suite']['machine']]['qemu']}`)"
    return {"native": "natively", "wine": "under Wine", "none": "no: built only"}[run]


def suite_text(row):
    """What the local CI runs of a row's suite, and in which stage."""
    run, stage = row["suite"]["run"], RUN_STAGE[row["suite"]["run"]]
    if run == "native":
        return ("the whole suite with its program under test, natively; the consumer's test; "
                "the wheel, the npm packages and the crates installed, the suite against what "
                "the wheel and the npm packages install, and the Rust example's cases against "
                f"the crates' (the `{stage}` stage)")
    if run == "qemu":
        return (f"the whole suite with its program under test, {run_here(row)} "
                f"(the `{stage}` stage)")
    if run == "wine":
        return ("the Windows unit tests and the black-box table against its program under Wine "
                f"(the `{stage}` stage)")
    return (f"built, not run: no machine here runs it; its test build "
            f"(preset `{row['suite']['preset']}`), every executable's header of its format "
            f"and machine (the `{stage}` stage)")


def built_with(row):
    """The toolchain that a row's needs name: the Debian package, or the pinned Zig."""
    return ", ".join("the pinned Zig toolchain" if need == "zig"
                     else f"`{need.partition('=')[2] or need}`" for need in row["needs"])


def block_files(rows):
    release_version = table.version()
    lines = ["| platform | archive | wheel platform tags | npm package (tarball) | crate |",
             "|---|---|---|---|---|"]
    for row in rows:
        tags = ".".join(sorted(row["wheel_tags"])).replace("{macos_minimum}", "M_m")
        package = row["npm"]["package"]
        platform = row["platform"]
        if row.get("macos_minimum"):
            platform += f", macOS {row['macos_minimum']} or later"
        lines.append(f"| {platform} | `{table.archive_name(row, release_version)}` | `{tags}` | "
                     f"`{package}` (`{table.npm_tarball_name(package, release_version)}`) | "
                     f"`{table.crate_file_name(row['crate']['name'], release_version)}` |")
    return lines


def block_npm_vendored(rows):
    """The package.json lines of a project that keeps the npm tarballs in vendor/vorpel/.
    It lists every platform package, or npm asks a registry for the missing one."""
    release_version = table.version()

    def vendored(package):
        return "file:vendor/vorpel/" + table.npm_tarball_name(package, release_version)
    fields = {
        "devDependencies": {"vorpel": vendored("vorpel")},
        "optionalDependencies": {row["npm"]["package"]: vendored(row["npm"]["package"])
                                 for row in rows},
    }
    return ["<!-- check-channels: npm-vendored package.json -->", "```json",
            *json.dumps(fields, indent=2).split("\n"), "```"]


def fenced_block(path, project, part):
    """The fenced block after a <!-- check-channels: PROJECT PART --> line."""
    marked = rf"^<!-- check-channels: {project} {part} -->\n```\w*\n(.*?)^```$"
    found = re.search(marked, read(path), re.M | re.S)
    if not found:
        raise steps.Failed(f"{path}: no block marked '{project} {part}'")
    return found.group(1)


def block_pnpm10_vendored(rows):
    """pnpm's workspace file as the doc gives it, with every os and cpu of the table.
    pnpm 10 and 11 fail on a lock file whose platforms they skipped."""
    base = fenced_block("doc/packaging.md", "pnpm-vendored", "pnpm-workspace.yaml")
    listed = {field: ", ".join(dict.fromkeys(row["npm"][field] for row in rows))
              for field in ("os", "cpu")}
    return ["<!-- check-channels: pnpm10-vendored pnpm-workspace.yaml -->", "```yaml",
            *base.rstrip("\n").split("\n"),
            "supportedArchitectures:", f"  os: [{listed['os']}]", f"  cpu: [{listed['cpu']}]",
            "```"]


def block_suites(rows):
    lines = ["| archive | its program's suite here | built twice, the same bytes |",
             "|---|---|---|"]
    lines += [f"| `{row['target']}` | {suite_text(row)} | {'yes' if row['reproduce'] else 'no'} |"
              for row in rows]
    return lines


def block_proves(rows):
    lines = ["| platform | status | run here | run on hosted CI | built with | how (stage) |",
             "|---|---|---|---|---|---|"]
    for row in rows:
        status = ("built and linked against its own headers; tests built, not run"
                  if row["suite"]["run"] == "none" else "built, all tests run")
        runner, emulator = table.suite_job(row, rows)
        under = f" under {emulator}" if emulator else ""
        hosted = f"not yet seen (`suite` on `{runner}`{under})"
        lines.append(f"| {row['platform']} | {status} | {run_here(row)} | {hosted} | "
                     f"{built_with(row)} | {suite_text(row)} |")
    return lines


def block_runs(rows):
    runs = [f"{row['platform']}: "
            + ("built only, never run" if row["suite"]["run"] == "none" else run_here(row))
            for row in rows]
    return ["Here the programs run as the table of targets says: " + "; ".join(runs) + "."]


def block_presets(rows):
    """Each target's presets, described as CMakePresets.json describes them."""
    with open(os.path.join(ROOT, "CMakePresets.json")) as presets:
        described = {preset["name"]: preset.get("displayName", "")
                     for preset in json.load(presets)["configurePresets"]}
    lines = ["| target | preset | what it builds | how |", "|---|---|---|---|"]
    for row in rows:
        lines.append(f"| `{row['target']}` | `{row['preset']}` | "
                     f"{described.get(row['preset'], '')} | "
                     f"`python3 .ci/tool.py build-release {row['target']}` |")
        test = row["suite"].get("preset")
        earlier = rows[:rows.index(row)]
        if test and test != row["preset"] and \
                not any(test == other["suite"].get("preset") for other in earlier):
            how = (".ci/run ports" if row["suite"]["run"] == "none"
                   else f"python3 .ci/tool.py test-suite {row['target']}")
            lines.append(f"| `{row['target']}` | `{test}` | {described.get(test, '')} | `{how}` |")
    return lines


def block_stages(rows):
    """The stages of the plan, each with its commands and where it starts early."""
    from . import stages
    lines = ["| stage | its `tool.py` commands | starts early, beside |", "|---|---|---|"]
    for stage in stages.PLAN:
        commands = "; ".join(f"`{line}`" for line in stage.commands)
        early = f"`{stage.early}`" if stage.early else ""
        lines.append(f"| `{stage.name}` | {commands} | {early} |")
    return lines


BLOCKS = {
    "README.md": {"runs": block_runs},
    ".ci/README.md": {"stages": block_stages},
    "doc/packaging.md": {"files": block_files, "npm-vendored": block_npm_vendored,
                         "pnpm10-vendored": block_pnpm10_vendored, "suites": block_suites},
    "doc/platforms.md": {"proves": block_proves, "presets": block_presets},
}


def markers(name):
    return f"<!-- begin {name}: .ci/tool.py docs -->", f"<!-- end {name} -->"


def rewrite_block(text, path, name, lines):
    begin, end = markers(name)
    pattern = re.compile(re.escape(begin) + r"\n.*?" + re.escape(end), re.S)
    if not pattern.search(text):
        raise steps.Failed(f"{path}: no {begin} ... {end}")
    return pattern.sub(lambda _: "\n".join([begin, *lines, end]), text)


def without_blocks(text):
    """TEXT with each generated block's lines blank, so that the prose checks pass over them
    and line numbers stay."""
    return re.sub(r"<!-- begin [\w-]+: .*?-->\n.*?<!-- end [\w-]+ -->",
                  lambda found: "\n" * found.group(0).count("\n"), text, flags=re.S)


COUNT = r"(?:one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve|[0-9]+)"
# A number before a thing that the table decides how many there are of ("the five platform
# packages"): such counts are written without the number.
COUNTED = re.compile(
    rf"\b{COUNT}\s+(?:(?:(?:release|supported|hosted)\s+)?"
    rf"(?:targets|archives|platforms|wheels|runners)"
    rf"|(?:npm\s+|platform\s+|npm\s+platform\s+)(?:packages|tarballs|crates)|tarballs|crates)\b",
    re.I)


def counts(text):
    """(line number, phrase) of each count of a thing the table decides."""
    return [(number, found.group(0))
            for number, line in enumerate(without_blocks(text).split("\n"), 1)
            for found in COUNTED.finditer(line)]


def workflow_comments(text):
    """A workflow's comments alone, the other lines blank; each run of comment lines is joined
    on its first line, since a sentence may wrap."""
    lines = text.split("\n")
    kept = [""] * len(lines)
    first = None
    for number, line in enumerate(lines):
        comment = re.match(r"\s*#\s?(.*)", line)
        if not comment:
            first = None
            continue
        if first is None:
            first = number
        kept[first] = f"{kept[first]} {comment.group(1)}".strip()
    return "\n".join(kept)


# How each suite.run reads in prose.
RUN_SPELLINGS = {"native": ["natively"], "qemu": ["qemu-user"], "wine": ["Wine"],
                 "none": ["built only", "not run"]}
# Kinds whose names are also common words: only mentions at most LIST_GAP characters apart are
# one list, so that a paragraph that says "natively" and, far on, "Wine" lists nothing.
LISTED = {"npm os", "npm cpus", "suite runs"}
LIST_GAP = 48


def name_kinds(rows):
    """{kind: {name: its spellings}} of each kind of name that the table gives its rows.
    Rows that share a name (a runner label) give it once."""
    kinds = {"npm packages": {}, "crates": {}, "platforms": {}, "release presets": {},
             "hosted runners": {}, "npm os": {}, "npm cpus": {}, "suite runs": {}}
    for row in rows:
        kinds["npm os"][row["npm"]["os"]] = [row["npm"]["os"]]
        kinds["npm cpus"][row["npm"]["cpu"]] = [row["npm"]["cpu"]]
        kinds["suite runs"][row["suite"]["run"]] = RUN_SPELLINGS[row["suite"]["run"]]
        kinds["npm packages"][row["npm"]["package"]] = [row["npm"]["package"]]
        kinds["crates"][row["crate"]["name"]] = [row["crate"]["name"]]
        # "macOS arm64" for "macOS arm64 (Apple silicon)".
        short = row["platform"].split(" (")[0]
        kinds["platforms"][row["platform"]] = list(dict.fromkeys([row["platform"], short]))
        kinds["release presets"][row["preset"]] = [row["preset"]]
        if row.get("runner"):
            kinds["hosted runners"][row["runner"]] = [row["runner"]]
    return kinds


def lists(line, kind, patterns):
    """The names of each list of KIND in LINE, in the order named.
    A list of a LISTED kind is a run of mentions close together; of any other, the whole line."""
    mentions = sorted((found.start(), found.end(), name) for name, spellings in patterns.items()
                      for pattern in spellings for found in pattern.finditer(line))
    runs = []
    for start, end, name in mentions:
        if runs and (kind not in LISTED or start - runs[-1][-1][1] <= LIST_GAP):
            runs[-1].append((start, end, name))
        else:
            runs.append([(start, end, name)])
    return [list(dict.fromkeys(name for _, _, name in run)) for run in runs]


def partial_lists(text, rows):
    """(line number, kind, named, unnamed) of each line or list that names two or more of a kind
    of the table's names but not all of them."""
    kinds = {kind: {name: [re.compile(rf"(?<![\w.@/-]){re.escape(spelling)}(?![\w-]|\.\w)")
                           for spelling in spellings]
                    for name, spellings in names.items()}
             for kind, names in name_kinds(rows).items()}
    found = []
    for number, line in enumerate(without_blocks(text).split("\n"), 1):
        for kind, names in kinds.items():
            found += [(number, kind, named, [name for name in names if name not in named])
                      for named in lists(line, kind, names) if 2 <= len(named) < len(names)]
    return found


def prose_paths():
    return sorted({os.path.relpath(path, ROOT) for pattern in PROSE
                   for path in glob.glob(os.path.join(ROOT, pattern))})


def read(path):
    with open(os.path.join(ROOT, path)) as doc:
        return doc.read()


def prose_problems(rows):
    """The counts and partial lists of the table's names in the docs and workflow comments."""
    problems = []
    for path in prose_paths():
        text = workflow_comments(read(path)) if path.endswith(".yml") else read(path)
        problems += [f"{path}:{number}: says a count of what the table decides ({phrase!r}): "
                     f"write it without the number, or generate it into a block"
                     for number, phrase in counts(text)]
        problems += [f"{path}:{number}: names the {kind} {', '.join(named)} "
                     f"but not {', '.join(unnamed)} of the table: name them all, or none"
                     for number, kind, named, unnamed in partial_lists(text, rows)]
    return problems


def preset_problems(rows):
    # Each target's presets are in the generated block; a hand-written row may name them too.
    presets = read("doc/platforms.md")
    unnamed = [name for row in rows for name in (row["preset"], row["suite"].get("preset"))
               if name and f"`{name}`" not in presets]
    return [f"doc/platforms.md does not name the presets {', '.join(unnamed)}"] if unnamed else []


# A release file's name as docs and examples give it: vorpel, then name parts, then a version.
FILE_NAME = re.compile(r"\bvorpel[\w.-]*?[-_]([0-9]+\.[0-9]+\.[0-9]+)(?![0-9])")


def documents():
    listed = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard"],
                            cwd=ROOT, check=True, capture_output=True, text=True).stdout.split("\n")
    return [path for path in listed if path.endswith(".md") or path.startswith("examples/")]


def stale_names(release_version):
    """"path:line: name" of each release file name in docs and examples of another version."""
    found = []
    for path in documents():
        full = os.path.join(ROOT, path)
        if not os.path.isfile(full):
            continue
        with open(full, errors="replace") as doc:
            for number, line in enumerate(doc, 1):
                found += [f"{path}:{number}: {match.group(0)} is not of version {release_version}"
                          for match in FILE_NAME.finditer(line)
                          if match.group(1) != release_version]
    return found


def write_blocks(rows, check):
    """Rewrites every block from the table; gives the docs that were out of date.
    With CHECK, writes nothing."""
    stale = []
    for path, blocks in BLOCKS.items():
        current = read(path)
        text = current
        for name, lines in blocks.items():
            text = rewrite_block(text, path, name, lines(rows))
        if text != current:
            stale.append(path)
            if not check:
                with open(os.path.join(ROOT, path), "w") as doc:
                    doc.write(text)
    return stale


def problems(check):
    rows = table.load()
    stale = write_blocks(rows, check)
    found = [f"{path}: out of date with .ci/targets.json (run .ci/tool.py docs)"
             for path in stale] if check else []
    return found + prose_problems(rows) + preset_problems(rows) + stale_names(table.version())


def check(write=False):
    """The docs against the table and the version; WRITE: their generated blocks rewritten
    first."""
    found = problems(check=not write)
    for problem in found:
        print(problem, flush=True)
    if found:
        raise steps.Failed(f"the docs disagree with the table or the version "
                           f"({len(found)} findings above)")
    steps.log("docs: the generated blocks, the prose and the file names agree with the table "
              "and the version")
