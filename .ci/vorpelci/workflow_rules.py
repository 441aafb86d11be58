"""The hosted-CI workflows (.github/workflows/*.yml) checked against this repository: the
pinned actionlint with the runner labels of .github/actionlint.yaml, then this project's
rules, each finding one line."""
import functools
import os
import re
import shlex
import subprocess
import sys

from . import container, hosted, stages, steps, table, tools
from .workflow_files import (checkout_index, jobs, load_workflows, matrix_makers, steps_of,
                             takes_hosted_matrix)
from .table import ROOT

EXPRESSION = re.compile(r"\$\{\{.*?\}\}")
MATRIX_VALUE = re.compile(r"^\$\{\{\s*matrix\.([A-Za-z_][\w-]*)\s*\}\}$")
# The matrix's own name for Python, where the runner's system calls it otherwise.
PYTHON_VALUE = re.compile(r"\$\{\{\s*matrix\.python\s*\}\}")
TOOL_CALL = re.compile(r"^(?:[A-Za-z_]\w*=\S*\s+)*(?:python3?|PYTHON)\s+\.ci/tool\.py"
                       r"(?:\s+(?P<command>\S+))?(?P<rest>.*)$")
RUN_CALL = re.compile(r"^(?:[A-Za-z_]\w*=\S*\s+)*(?:bash\s+)?\.ci/run(?P<stages>(?:\s+.*)?)$")
SHELL_LOGIC = re.compile(r"[|;&<>`]|\$\(")
PASSES_FAILURE = re.compile(r"\|\|\s*(?:true|:)(?:\s|$)")
# The container jobs' git command that trusts the checkout: the one run: step that is not a
# command of the layer, since it runs before anything of the checkout may be read.
SAFE_DIRECTORY = 'git config --global --add safe.directory "$GITHUB_WORKSPACE"'
USES = re.compile(r"^\s*(?:-\s+)?uses:\s*(?P<action>\S+)(?P<comment>.*)$")
PINNED = re.compile(r"^[\w.-]+/[\w./-]+@[0-9a-f]{40}$")
VERSION_COMMENT = re.compile(r"^\s+#\s*v\d+(?:\.\d+)*\s*$")
RUNS_NATIVE_BUILD = re.compile(r"\.ci/tool\.py\s+hosted-native-build\b")
# The stages that leave the test build of a row's suite preset, by its suite.run.
BUILDS_SUITE = {"native": ("test", "dist"), "qemu": ("qemu",), "wine": ("wine",),
                "none": ("ports",)}
RELEASE_ACTIONS = re.compile(r"^softprops/action-gh-release@")
TAG_CHECK = "check-release-tag"
# Its argument: the tag's name from the runner's environment, never an expression written
# into the script.
REF_NAME = "$GITHUB_REF_NAME"
# Container jobs that the rehearsal leaves out, and why; a rehearsed job must run their stages.
NOT_REHEARSED = {
    "release-files": "it packs the emulated stages' test builds, which a chroot cannot make"}
# Set on the Windows runner, it fails a skipped Windows test: every one can run there.
NO_SKIPS = "VORPEL_TEST_NO_SKIPS"
CONCURRENCY_GROUP = re.compile(r"^\$\{\{\s*github\.workflow\s*\}\}\S*\$\{\{\s*github\.ref\s*\}\}$")


def accepted_labels(root):
    import yaml
    with open(os.path.join(root, ".github", "actionlint.yaml")) as config:
        return set(yaml.safe_load(config)["self-hosted-runner"]["labels"])


def job_labels(workflow, job, entries):
    """The labels a job may run on; None for one that cannot be known here."""
    runs_on = job.get("runs-on")
    found = []
    for label in runs_on if isinstance(runs_on, list) else [runs_on]:
        key = MATRIX_VALUE.match(str(label))
        if not key:
            if EXPRESSION.search(str(label)):
                return None
            found.append(label)
            continue
        matrix = (job.get("strategy") or {}).get("matrix")
        if isinstance(matrix, dict):
            values = list(matrix.get(key.group(1)) or []) + [
                one.get(key.group(1)) for one in matrix.get("include") or []]
        elif takes_hosted_matrix(workflow, job) and entries is not None:
            values = [one.get(key.group(1)) for one in entries]
        else:
            return None
        found.extend(value for value in values if value is not None)
    return found


def check_labels(path, workflow, labels, entries):
    """Every runs-on resolves to labels, and the hosted matrix's are ones LABELS lists.
    actionlint checks runs-on's own labels and a static matrix's, not a matrix made at run time."""
    for name, job in jobs(workflow):
        found = job_labels(workflow, job, entries)
        if found is None:
            yield (f"{path}: job {name}: runs-on {job.get('runs-on')!r} cannot be resolved "
                   f"to labels")
            continue
        if not takes_hosted_matrix(workflow, job):
            continue
        for label in found:
            if label not in labels:
                yield (f"{path}: job {name}: runner label {label!r} is not one of "
                       f".github/actionlint.yaml")


def command_lines(script):
    """The commands of a run: text, continuations joined, without comments and blank lines."""
    for line in re.sub(r"\\\n", " ", script).splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            yield line


def call_problem(line, root):
    """What is wrong with one command of a run: step, or None."""
    if line == SAFE_DIRECTORY:
        return None
    plain = EXPRESSION.sub("X", PYTHON_VALUE.sub("PYTHON", line))
    if PASSES_FAILURE.search(plain):
        return "`|| true` lets a failure pass"
    tool, run = TOOL_CALL.match(plain), RUN_CALL.match(plain)
    if SHELL_LOGIC.search(plain) or not (tool or run):
        return "not one command of .ci/tool.py or .ci/run"
    script = ".ci/tool.py" if tool else ".ci/run"
    if not os.path.isfile(os.path.join(root, script)):
        return f"{script} does not exist"
    if tool and tool.group("command") not in front_door_commands():
        return f"{tool.group('command') or 'no command'} is not a command of .ci/tool.py"
    asked = run.group("stages").split() if run else []
    unknown = [stage for stage in asked if stage not in stages.STAGES]
    if unknown:
        return (f"{' '.join(unknown)}: not a stage of .ci/run "
                f"(stages: {' '.join(stages.STAGES)})")
    return None


@functools.lru_cache(maxsize=None)
def front_door_commands():
    """The commands that .ci/tool.py lists, read from its output: it stands above every module."""
    listing = subprocess.run([sys.executable, os.path.join(ROOT, ".ci", "tool.py")],
                             capture_output=True, text=True).stdout
    return {line.split()[0] for line in listing.splitlines()
            if line.startswith("  ") and line.strip()}


def check_run_steps(path, workflow, root):
    """Every run: step is one plain command of the layer, which the local CI runs too."""
    for job_name, job in jobs(workflow):
        for step in steps_of(job):
            if "run" not in step:
                continue
            lines = list(command_lines(str(step["run"])))
            where = f"{path}: job {job_name}: run: {' / '.join(lines)!r}"
            if len(lines) != 1:
                yield f"{where}: {len(lines)} commands in one step, not one"
            for line in lines:
                problem = call_problem(line, root)
                if problem:
                    yield f"{path}: job {job_name}: run: {line!r}: {problem}"


def check_pins(path, text):
    """Every uses: but a local action's is pinned by commit (a tag can be moved), its version in a
    comment. Read from TEXT, since the YAML parser drops comments."""
    for number, line in enumerate(text.splitlines(), 1):
        used = USES.match(line)
        if not used or used.group("action").startswith("./"):
            continue
        action = used.group("action").strip("'\"")
        if not PINNED.match(action):
            yield (f"{path}:{number}: uses {action}: not pinned by a full commit hash "
                   f"(owner/name@<40 hex digits>)")
        elif not VERSION_COMMENT.match(used.group("comment")):
            yield (f"{path}:{number}: uses {action}: no `# vN...` comment that names the version "
                   f"of its commit")


def check_failures_pass(path, workflow):
    for name, job in jobs(workflow):
        if "continue-on-error" in job:
            yield f"{path}: job {name}: continue-on-error lets the job's failure pass"
        for index, step in enumerate(steps_of(job), 1):
            if "continue-on-error" in step:
                yield (f"{path}: job {name}: step {step.get('name') or index}: "
                       f"continue-on-error lets its failure pass")


def check_container_checkouts(path, workflow):
    """Every container job trusts its checkout in the step right after it.
    Its steps run as root in a checkout that the runner's user owns, which git refuses, and
    actions/checkout marks it safe only in a configuration of its own that it throws away."""
    for name, job in jobs(workflow):
        if "container" not in job:
            continue
        found, index = steps_of(job), checkout_index(job)
        if index is None:
            continue
        after = found[index + 1] if index + 1 < len(found) else {}
        if list(command_lines(str(after.get("run", "")))) != [SAFE_DIRECTORY]:
            yield (f"{path}: job {name}: a container job whose step after the checkout is not "
                   f"`{SAFE_DIRECTORY}`: its steps run as root in a checkout that another user "
                   f"owns, and git refuses it")


def static_targets(job):
    """The targets that a job's static matrix lists; None for a job without."""
    matrix = (job.get("strategy") or {}).get("matrix")
    if not isinstance(matrix, dict):
        return None
    listed = list(matrix.get("target") or []) + [
        one["target"] for one in matrix.get("include") or []
        if isinstance(one, dict) and "target" in one]
    return listed if "target" in matrix or listed else None


def check_targets(workflows, rows, entries):
    """Every target has a suite job from the hosted matrix; a static matrix names the table's."""
    targets = table.names(rows)
    if not any(matrix_makers(workflow) for workflow in workflows.values()):
        yield ("no workflow makes its matrix with .ci/tool.py hosted-matrix: "
               "the targets have no hosted jobs")
    elif not any(takes_hosted_matrix(workflow, job)
                 for workflow in workflows.values() for _, job in jobs(workflow)):
        yield ("no job takes its matrix from the job that runs hosted-matrix: "
               "the targets have no suite jobs")
    if entries is not None:
        made = [one.get("target") for one in entries]
        for target in targets:
            if target not in made:
                yield (f"target {target} of .ci/targets.json has no entry in the hosted matrix, "
                       f"so no suite job")
    for path, workflow in workflows.items():
        for name, job in jobs(workflow):
            listed = static_targets(job)
            if listed is None:
                continue
            for target in targets:
                if target not in listed:
                    yield (f"{path}: job {name}: target {target} of .ci/targets.json is missing "
                           f"from its matrix")
            for target in listed:
                if target not in targets:
                    yield (f"{path}: job {name}: its matrix names {target}, which "
                           f".ci/targets.json does not hold")


def step_calls(step):
    """(command, arguments) of each command of the layer in a run: step.
    .ci/run is ("run", the stages it runs), every stage where it names none."""
    for line in command_lines(str(step.get("run", ""))):
        plain = EXPRESSION.sub("X", PYTHON_VALUE.sub("PYTHON", line))
        tool, run = TOOL_CALL.match(plain), RUN_CALL.match(plain)
        if tool and tool.group("command"):
            command, rest = tool.group("command"), tool.group("rest")
        elif run:
            command, rest = "run", run.group("stages")
        else:
            continue
        try:
            arguments = shlex.split(rest)
        except ValueError:
            arguments = rest.split()
        yield command, (arguments or list(stages.STAGES)) if command == "run" else arguments


def job_calls(job):
    return [call for step in steps_of(job) for call in step_calls(step)]


def stages_run(job):
    return {stage for command, arguments in job_calls(job) if command == "run"
            for stage in arguments}


def native_build_runners(rows):
    """The runners that the native build is for: the table's, but Windows's (a cross build) and
    the one of the natively run rows, where the local CI's test stage is that build."""
    linux = table.linux_runner(rows)
    return sorted({row["runner"] for row in rows if row.get("runner")
                   and row["runner"] != linux and hosted.system_of(row) != "windows"})


def check_native_runners(workflows, rows):
    """hosted-native-build runs on every runner that it is for, and on no other."""
    wanted = native_build_runners(rows)
    builders = [(path, workflow, name, job)
                for path, workflow in workflows.items() for name, job in jobs(workflow)
                if any(RUNS_NATIVE_BUILD.search(str(step.get("run", "")))
                       for step in steps_of(job))]
    if wanted and not builders:
        yield (f"no job runs .ci/tool.py hosted-native-build: {', '.join(wanted)} "
               f"of .ci/targets.json have no native build")
    for path, workflow, name, job in builders:
        found = job_labels(workflow, job, None) or []
        for runner in wanted:
            if runner not in found:
                targets = ", ".join(row["target"] for row in rows if row.get("runner") == runner)
                yield (f"{path}: job {name}: runner {runner} of .ci/targets.json ({targets}) "
                       f"is missing from its matrix")
        for label in found:
            if label not in wanted:
                yield (f"{path}: job {name}: runs on {label}, which the native build is not for "
                       f"(its runners, from .ci/targets.json: {', '.join(wanted)})")


def check_packed_builds(path, workflow, rows):
    """Each row's suite build, which hosted-pack packs, is made by a step before it in its job."""
    for name, job in jobs(workflow):
        built = set()
        for command, arguments in job_calls(job):
            if command == "run":
                built.update(arguments)
            elif command == "hosted-pack":
                for row in rows:
                    stages = BUILDS_SUITE[row["suite"]["run"]]
                    if not built.intersection(stages):
                        yield (f"{path}: job {name}: hosted-pack packs the test build of "
                               f"{row['target']} (preset {row['suite']['preset']}), which no step "
                               f"before it makes: the stage {' or '.join(stages)} builds it")


def folder_of(path):
    return os.path.normpath(path).split(os.sep)[0]


def check_release_sums(path, workflow):
    """Each folder whose files a step attaches to a release has a check-sums step before it."""
    for name, job in jobs(workflow):
        checked = set()
        for step in steps_of(job):
            checked.update(folder_of(folder) for command, arguments in step_calls(step)
                           if command == "check-sums" for folder in arguments)
            if not RELEASE_ACTIONS.match(str(step.get("uses", ""))):
                continue
            attached = str((step.get("with") or {}).get("files") or "")
            files = [line.strip() for line in attached.splitlines()]
            for folder in sorted({folder_of(line) for line in files if line}) or ["(no files)"]:
                if folder not in checked:
                    yield (f"{path}: job {name}: attaches {folder}/ to the release with no "
                           f"`check-sums {folder}` step before it")


def triggers(workflow):
    """The workflow's `on:` as a dict (YAML 1.1 reads the key `on` as true)."""
    found = workflow.get("on", workflow.get(True))
    if isinstance(found, str):
        return {found: None}
    if isinstance(found, list):
        return {name: None for name in found}
    return found if isinstance(found, dict) else {}


def runs_on_tags(workflow):
    push = triggers(workflow).get("push")
    return isinstance(push, dict) and bool(push.get("tags") or push.get("tags-ignore"))


def needs_of(job):
    needs = job.get("needs") or []
    return [needs] if isinstance(needs, str) else list(needs)


def check_release_tag(path, workflow):
    """A workflow of tags has a job that starts with the tag check, and every other waits for it."""
    if not runs_on_tags(workflow):
        return
    found = dict(jobs(workflow))
    checkers = {name for name, job in found.items()
                if job_calls(job)[:1] == [(TAG_CHECK, [REF_NAME])]}
    if not checkers:
        yield (f"{path}: runs on tags, and no job of it starts with `{TAG_CHECK} \"{REF_NAME}\"`: "
               f"a tag other than v + the version would publish this version under it")
        return

    def waits(name, seen=()):
        return name in checkers or any(waits(need, (*seen, name))
                                       for need in needs_of(found.get(name) or {})
                                       if need not in seen)
    for name in found:
        if not waits(name):
            yield (f"{path}: job {name}: runs on a tag without waiting for the job that checks it "
                   f"({', '.join(sorted(checkers))}): its needs must lead there")


def check_concurrency(path, workflow):
    """One concurrency group per workflow and ref, which cancels a run in progress but of tags.
    A release is never cut off halfway; a push trigger names its branches or tags, so that a tag
    never starts the branches' workflow too."""
    found = triggers(workflow)
    push = found.get("push") or {}
    if "push" in found and not any(key in push for key in
                                   ("branches", "branches-ignore", "tags", "tags-ignore")):
        yield (f"{path}: its push trigger names neither branches nor tags: a pushed tag runs it "
               f"too, beside the workflow of the tags")
    found = workflow.get("concurrency")
    group = found.get("group") if isinstance(found, dict) else found
    if not isinstance(group, str) or not CONCURRENCY_GROUP.match(group.strip()):
        yield (f"{path}: no concurrency group of the workflow and its ref "
               "(`group: ${{ github.workflow }}-${{ github.ref }}`): "
               "two runs of one ref would run side by side")
        return
    cancels = isinstance(found, dict) and found.get("cancel-in-progress") is True
    if runs_on_tags(workflow) and cancels:
        yield (f"{path}: cancel-in-progress in a workflow that runs on tags: "
               f"a release could be cut off halfway")
    elif not runs_on_tags(workflow) and not cancels:
        yield (f"{path}: its concurrency group does not cancel the run in progress: "
               f"an outdated run goes on beside the new one")


def check_no_skips(path, workflow):
    """The suite jobs set NO_SKIPS, under which a skipped Windows test fails."""
    for name, job in jobs(workflow):
        if not takes_hosted_matrix(workflow, job):
            continue
        for step in steps_of(job):
            if any(command == "hosted-suite" for command, _ in step_calls(step)) and \
                    NO_SKIPS not in (step.get("env") or {}):
                yield (f"{path}: job {name}: its hosted-suite step does not set {NO_SKIPS}: "
                       f"a Windows test that skips would pass there")


def check_rehearsed(workflows, rehearsed):
    """Every container job is rehearsed, or NOT_REHEARSED says why not and a rehearsed job runs
    its stages."""
    found = {name: (path, job) for path, workflow in workflows.items()
             for name, job in jobs(workflow) if "container" in job}
    for name in rehearsed:
        if name not in found:
            yield (f"the container rehearsal's job {name} (container.JOBS) is no container job "
                   f"of the workflows")
    covered = {stage for name in rehearsed if name in found for stage in stages_run(found[name][1])}
    for name, (path, job) in found.items():
        if name in rehearsed:
            continue
        if name not in NOT_REHEARSED:
            yield (f"{path}: job {name}: a container job that the container rehearsal does not run "
                   f"(container.JOBS: {', '.join(rehearsed)})")
            continue
        missing = [stage for stage in stages.STAGES if stage in stages_run(job) - covered]
        if missing:
            yield (f"{path}: job {name}: its stages {' '.join(missing)} are run by no rehearsed "
                   f"container job, and the rehearsal leaves the job out: {NOT_REHEARSED[name]}")


def findings(root=ROOT, rehearsed=None):
    """This project's findings on the workflows and table of ROOT.
    REHEARSED: the container jobs that the rehearsal runs (container.JOBS by default)."""
    workflows = load_workflows(root)
    labels = accepted_labels(root)
    found = []
    rows = entries = None
    try:
        rows = table.load(os.path.join(root, ".ci", "targets.json"))
        entries = hosted.matrix(rows)["include"]
    except table.TableError as error:
        found.append(f"the hosted matrix cannot be made: {error}")
    if rows is not None:
        found.extend(check_targets(workflows, rows, entries))
        try:
            found.extend(check_native_runners(workflows, rows))
        except table.TableError as error:
            found.append(f"the native build's runners cannot be known: {error}")
    found.extend(check_rehearsed(workflows, container.JOBS if rehearsed is None else rehearsed))
    for path, workflow in workflows.items():
        if rows is not None:
            found.extend(check_packed_builds(path, workflow, rows))
        found.extend(check_release_sums(path, workflow))
        found.extend(check_release_tag(path, workflow))
        found.extend(check_concurrency(path, workflow))
        found.extend(check_no_skips(path, workflow))
        found.extend(check_labels(path, workflow, labels, entries))
        found.extend(check_run_steps(path, workflow, root))
        found.extend(check_failures_pass(path, workflow))
        found.extend(check_container_checkouts(path, workflow))
        with open(os.path.join(root, path)) as text:
            found.extend(check_pins(path, text.read()))
    return found


def workflow_files(root):
    folder = os.path.join(root, ".github", "workflows")
    return [os.path.join(folder, name) for name in sorted(os.listdir(folder))
            if name.endswith((".yml", ".yaml"))]


def actionlint(root=ROOT, files=None):
    """actionlint's findings on the workflows of ROOT (or FILES), one line each."""
    steps.need("node=nodejs")
    done = steps.run(["node", os.path.join(ROOT, ".ci", "actionlint.cjs"),
                      tools.folder("actionlint"), os.path.join(root, ".github", "actionlint.yaml"),
                      *(files or workflow_files(root))], capture=True, check=False)
    if done.returncode not in (0, 1):
        raise steps.Failed(f"actionlint could not run (exit code {done.returncode})")
    return [line for line in done.stdout.splitlines()
            if line and not line.startswith("actionlint: ")]


def check(root=ROOT):
    """Runs actionlint, then this project's rules; raises Failed naming every finding."""
    found = actionlint(root) + findings(root)
    for finding in found:
        print(finding, flush=True)
    steps.log(f"check-workflows: {len(workflow_files(root))} workflow(s), {len(found)} finding(s)")
    if found:
        raise steps.Failed(f"the workflows: {'; '.join(found)}")
