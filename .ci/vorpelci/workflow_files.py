"""The hosted workflows of .github/workflows/ as data, for the rules that check them and the
rehearsals that run them."""
import os
import re

MAKES_MATRIX = re.compile(r"\.ci/tool\.py\s+hosted-matrix\b")
CHECKOUT = re.compile(r"^actions/checkout@")
TAKES_OUTPUT = re.compile(r"^\$\{\{\s*fromJSON\(\s*needs\.([\w-]+)\.outputs\.[\w-]+\s*\)\s*\}\}$")


def load_workflows(root):
    import yaml  # Debian's python3-yaml: only the Debian machine checks the workflows
    folder = os.path.join(root, ".github", "workflows")
    workflows = {}
    for name in sorted(os.listdir(folder)):
        if name.endswith((".yml", ".yaml")):
            with open(os.path.join(folder, name)) as workflow:
                path = os.path.join(".github", "workflows", name)
                workflows[path] = yaml.safe_load(workflow) or {}
    return workflows


def jobs(workflow):
    return (workflow.get("jobs") or {}).items()


def steps_of(job):
    return [step for step in job.get("steps") or [] if isinstance(step, dict)]


def matrix_makers(workflow):
    """The jobs that run hosted-matrix."""
    return {name for name, job in jobs(workflow)
            if any(MAKES_MATRIX.search(str(step.get("run", ""))) for step in steps_of(job))}


def takes_hosted_matrix(workflow, job):
    matrix = (job.get("strategy") or {}).get("matrix")
    taken = TAKES_OUTPUT.match(matrix.strip()) if isinstance(matrix, str) else None
    return bool(taken) and taken.group(1) in matrix_makers(workflow)


def checkout_index(job):
    """The index of the job's actions/checkout step, or None."""
    for index, step in enumerate(steps_of(job)):
        if CHECKOUT.match(str(step.get("uses", ""))):
            return index
    return None
