"""The release files of a manifest installed each way a user installs them, with the suite
against each install. npm's registry and pip's index are a recorder on loopback (registry.py):
any request fails, for a name that a public registry resolved would install others' code."""
import os
import re
import shlex
import subprocess
import tempfile

from .. import manifest as manifests, program, steps, table
from ..channels import CHANNELS, archive, pip, registry

DOCS = ("README.md", "doc/packaging.md")


def doc_blocks(path):
    """{(project, part): text} of the marked blocks of one doc."""
    with open(os.path.join(table.ROOT, path)) as doc:
        text = doc.read()
    # A block in a list item is indented: the marker's indent is taken off.
    pattern = re.compile(r"^( *)<!-- check-channels: (\S+) (\S+) -->\n\1```[a-z]*\n(.*?)^\1```$",
                         re.M | re.S)
    return {(project, part): re.sub(f"^{indent}", "", block, flags=re.M)
            for indent, project, part, block in pattern.findall(text)}


def documented(project, part, docs=DOCS):
    """A marked block's text, the same in each doc that holds it: the check runs what either
    tells a reader. Raises Failed when none holds it or they differ."""
    found = {path: doc_blocks(path).get((project, part)) for path in docs}
    texts = {text for text in found.values() if text is not None}
    if not texts:
        raise steps.Failed(f"no block marked '{project} {part}' in {' or '.join(docs)}")
    if len(texts) > 1:
        raise steps.Failed(f"the block '{project} {part}' differs between {' and '.join(docs)}")
    return texts.pop()


def run_suite(row, program_path):
    """The target's whole suite against one program."""
    from .. import suites
    suites.test_target(row, program_path)


class Installs:
    """What the channels' install checks share: the work folder, the release files, the
    recorder, every command's environment and the archive's program of the target here."""

    def __init__(self, manifest, work, recorder, row, program_path):
        self.manifest, self.work, self.registry = manifest, work, recorder
        self.folder, self.version = manifest["folder"], manifest["version"]
        self.row, self.program = row, program_path
        # Nothing of this machine's configuration: the lines meet npm and pip as a fresh
        # machine has them, pointed at the recorder. VORPEL would name another program to the
        # examples.
        self.env = {name: value for name, value in os.environ.items()
                    if not name.startswith(("PIP_", "npm_config_", "NPM_CONFIG_"))
                    and name != "VORPEL"}
        npmrc = os.path.join(work, "npmrc")
        open(npmrc, "w").close()
        self.env.update(pip.pip_env(PIP_INDEX_URL=f"{recorder.url}simple/"))
        # npm's daily question whether a newer npm exists names npm alone; CI services turn it
        # off, as the docs say.
        self.env.update(npm_config_userconfig=os.devnull, npm_config_globalconfig=npmrc,
                        npm_config_registry=recorder.url,
                        npm_config_cache=os.path.join(work, "npm-cache"),
                        npm_config_update_notifier="false")
        self.host = program.npm_platform_here()

    documented = staticmethod(documented)

    def run(self, command, cwd, env=None, capture=False, what=None, expect_failure=False):
        """Runs COMMAND (a list), its output indented under it; no request may reach the registry.
        expect_failure: it must fail, and the caller looks at its requests."""
        print(f"$ {' '.join(shlex.quote(str(part)) for part in command)}", flush=True)
        errors = None if capture and not expect_failure else subprocess.STDOUT
        done = subprocess.run([str(part) for part in command], cwd=cwd,
                              env={**self.env, **(env or {})}, stdout=subprocess.PIPE,
                              stderr=errors, text=True)
        what = what or " ".join(map(str, command))
        if not capture:
            indent(done.stdout)
        if expect_failure:
            if done.returncode == 0:
                indent(done.stdout)
                raise steps.Failed(f"{what}: exit code 0, where it must fail")
            return done.stdout
        if done.returncode != 0:
            if capture:
                indent(done.stdout)
            raise steps.Failed(f"{what}: exit code {done.returncode}")
        self.registry.expect_none(what)
        return done.stdout

    def run_documented(self, project, part, cwd, env=None):
        """A documented block's lines, one by one as a reader pastes them."""
        for line in documented(project, part).splitlines():
            if not line.strip():
                continue
            command = line.replace("DIR", shlex.quote(self.folder)).replace("VERSION", self.version)
            print(f"$ {line}", flush=True)
            done = subprocess.run(["bash", "-euo", "pipefail", "-c", command], cwd=cwd,
                                  env={**self.env, **(env or {})}, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
            indent(done.stdout)
            if done.returncode != 0:
                raise steps.Failed(f"the documented line {line!r} failed "
                                   f"(exit code {done.returncode})")
            self.registry.expect_none(f"the documented line {line!r}")

    def is_archive_program(self, path, what):
        with open(path, "rb") as installed, open(self.program, "rb") as archived:
            if installed.read() != archived.read():
                raise steps.Failed(f"{self.row['target']}: {what}, {path}, is not the "
                                   "archive's program")

    def fits(self, path, os_name, cpu):
        """The program's header is that npm os and cpu's."""
        facts = program.facts(path)
        print(f"  {path}: {facts.format} {facts.arch}", flush=True)
        if facts.npm != (os_name, cpu):
            raise steps.Failed(f"{path} is a program for {facts.npm}, not for {os_name} {cpu}")

    def suite(self, program_path):
        run_suite(self.row, program_path)

    def nothing_left(self, folder):
        nothing_left(folder)


def indent(text):
    for line in (text or "").splitlines():
        if line.strip():
            print(f"  {line}")


def nothing_left(folder):
    """Raises Failed when anything of vorpel's is left under FOLDER."""
    left = []
    for parent, folders, files in os.walk(folder):
        for name in files + folders:
            path = os.path.join(parent, name)
            # npm leaves the scope's folder, empty.
            folder_itself = os.path.isdir(path) and not os.path.islink(path)
            if "vorpel" in name.lower() and (not folder_itself or os.listdir(path)):
                left.append(path)
    if left:
        raise steps.Failed("uninstalling left behind: " + ", ".join(sorted(left)))
    print(f"  nothing of vorpel left in {folder}", flush=True)


def check(manifest, checks=None):
    """Each channel's install check (or CHECKS, {name: function of Installs}), for each target
    whose program runs natively here and whose archive the manifest lists."""
    checks = checks or {channel.NAME: channel.check_installs for channel in CHANNELS}
    steps.need("/usr/lib/python3/dist-packages/pytest/__init__.py=python3-pytest",
               "deb:python3-venv", "npm", "node=nodejs", "cargo", "llvm-readobj=llvm")
    rows = [row for row in table.targets(run="native")
            if manifests.one(manifest, "archive", row["target"])]
    if not rows:
        steps.log("no archive of a target that runs here: nothing is installed")
    for row in rows:
        with tempfile.TemporaryDirectory() as work, registry.Recorder() as recorder:
            tree = archive.unpack(manifests.one(manifest, "archive", row["target"]),
                                  os.path.join(work, "archive"))
            installs = Installs(manifest, work, recorder, row,
                                os.path.join(tree, "bin", row["program"]))
            steps.log(f"{row['target']}: registry and index {recorder.url}, recording every "
                      "request")
            steps.each(checks, lambda name: checks[name](installs),
                       f"{row['target']} install channel")
    steps.log("check-installs: every install gave the archive's program, with no request to a "
              "registry")
