#!/usr/bin/env python3
"""Checks the hosted-CI workflows (.github/workflows/*.yml) against this
repository, printing one line per finding; exit code 1 when there is one.

- Every runner label of a job is one that .github/actionlint.yaml lists:
  runs-on's own labels, a static matrix's values, and, for a matrix made
  by .ci/hosted.py, the runners of the rows of .ci/targets.json.
- Every line of a run: step calls a script of .ci/ that exists, as
  `[NAME=VALUE ...] [sudo] [bash|python3|node] .ci/SCRIPT [ARGUMENTS]`, with
  no pipes, lists, redirections or command substitutions: what a step
  does lives in the script, which the local CI calls too.
- The workflows name every target of .ci/targets.json: some workflow
  makes its matrix with .ci/hosted.py, from the table, whose every row
  names its runner; a static matrix of targets names every target of the
  table and nothing else.

    check_workflows.py [ROOT]      (default: this repository)
"""
import json
import os
import re
import sys

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
EXPRESSION = re.compile(r"\$\{\{.*?\}\}")
MATRIX_VALUE = re.compile(r"^\$\{\{\s*matrix\.([A-Za-z_][\w-]*)\s*\}\}$")
SCRIPT_CALL = re.compile(r"^(?:[A-Za-z_][A-Za-z0-9_]*=\S*\s+)*(?:sudo\s+)?(?:(?:bash|python3|node)\s+)?"
                         r"\.ci/(?P<script>[\w.-]+(?:/[\w.-]+)*)(?:\s+.*)?$")
SHELL_LOGIC = re.compile(r"[|;&<>`]|\$\(")


def accepted_labels(root):
    with open(os.path.join(root, ".github", "actionlint.yaml")) as config:
        return set(yaml.safe_load(config)["self-hosted-runner"]["labels"])


def table_rows(root):
    with open(os.path.join(root, ".ci", "targets.json")) as table:
        return json.load(table)["targets"]


def load_workflows(root):
    folder = os.path.join(root, ".github", "workflows")
    workflows = {}
    for name in sorted(os.listdir(folder)):
        if name.endswith((".yml", ".yaml")):
            with open(os.path.join(folder, name)) as workflow:
                workflows[os.path.join(".github", "workflows", name)] = yaml.safe_load(workflow) or {}
    return workflows


def steps(workflow):
    for job_name, job in (workflow.get("jobs") or {}).items():
        for step in job.get("steps") or []:
            yield job_name, step


def makes_hosted_matrix(workflow):
    return any(".ci/hosted.py" in str(step.get("run", "")) for _, step in steps(workflow))


def job_labels(workflow, job, rows):
    """The labels a job may run on; None for one that cannot be known here."""
    runs_on = job.get("runs-on")
    labels = runs_on if isinstance(runs_on, list) else [runs_on]
    found = []
    for label in labels:
        key = MATRIX_VALUE.match(str(label))
        if not key:
            found.append(label)
            continue
        matrix = (job.get("strategy") or {}).get("matrix")
        if isinstance(matrix, dict):
            values = list(matrix.get(key.group(1)) or []) + [entry.get(key.group(1)) for entry in
                                                             matrix.get("include") or []]
        elif key.group(1) == "runner" and makes_hosted_matrix(workflow):
            values = [row.get("runner") for row in rows]
        else:
            return None
        found.extend(value for value in values if value is not None)
    return found


def check_labels(path, workflow, labels, rows):
    for name, job in (workflow.get("jobs") or {}).items():
        found = job_labels(workflow, job, rows)
        if found is None:
            yield f"{path}: job {name}: runs-on {job.get('runs-on')!r} cannot be resolved to labels"
            continue
        for label in found:
            if label not in labels:
                yield f"{path}: job {name}: runner label {label!r} is not one of .github/actionlint.yaml"


def command_lines(script):
    """The run: text's commands: backslash continuations joined, comments and blank lines left out."""
    for line in re.sub(r"\\\n", " ", script).splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            yield line


def check_run_steps(path, workflow, root):
    for job, step in steps(workflow):
        for line in command_lines(str(step.get("run", ""))):
            plain = EXPRESSION.sub("X", line)
            call = SCRIPT_CALL.match(plain)
            where = f"{path}: job {job}: run: {line!r}"
            if not call or SHELL_LOGIC.search(plain):
                yield f"{where}: not a call of one script of .ci/"
            elif not os.path.isfile(os.path.join(root, ".ci", call.group("script"))):
                yield f"{where}: .ci/{call.group('script')} does not exist"


def static_targets(job):
    """The targets that a job's static matrix lists; None for a job without."""
    matrix = (job.get("strategy") or {}).get("matrix")
    if not isinstance(matrix, dict):
        return None
    listed = list(matrix.get("target") or []) + [entry["target"] for entry in matrix.get("include") or []
                                                  if isinstance(entry, dict) and "target" in entry]
    return listed if "target" in matrix or listed else None


def check_targets(workflows, rows):
    targets = [row["target"] for row in rows]
    if not any(makes_hosted_matrix(workflow) for workflow in workflows.values()):
        yield "no workflow makes its matrix with .ci/hosted.py: the targets have no hosted jobs"
    for row in rows:
        if not row.get("runner"):
            yield f"target {row['target']} of .ci/targets.json has no runner, so no job in the matrix"
    for path, workflow in workflows.items():
        for name, job in (workflow.get("jobs") or {}).items():
            listed = static_targets(job)
            if listed is None:
                continue
            for target in targets:
                if target not in listed:
                    yield f"{path}: job {name}: target {target} of .ci/targets.json is missing from its matrix"
            for target in listed:
                if target not in targets:
                    yield f"{path}: job {name}: its matrix names {target}, which .ci/targets.json does not hold"


def check(root):
    workflows = load_workflows(root)
    labels = accepted_labels(root)
    rows = table_rows(root)
    findings = list(check_targets(workflows, rows))
    for path, workflow in workflows.items():
        findings.extend(check_labels(path, workflow, labels, rows))
        findings.extend(check_run_steps(path, workflow, root))
    return findings


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(HERE)
    findings = check(root)
    for finding in findings:
        print(finding)
    print(f"check_workflows: {len(load_workflows(root))} workflow(s), {len(findings)} finding(s)")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
