"""The npm packages installed through every package manager and version that users have, one row
of MANAGERS each, run from its pinned tarball and pointed at a recording registry of its own;
the rows run side by side, each one's output printed when it ends."""
import collections
import copy
import io
import json
import os
import shutil
import sys
import threading

from ... import steps, table, tools
from .. import registry
from ..release_files import write
from .project import launcher_ends, package_json

# How each family of managers is configured and run. config: the files that point it at the
# registry and turn its update check and telemetry off, as the docs tell a project to; add: a
# registry install that must ask the registry (the proof that it is pointed at the recorder);
# frozen: the reinstall from the lock file; no_scripts: that with install scripts off; cross: how
# it installs another platform's package (None: it cannot); links: .bin/vorpel is a link, which
# the script points at the program; scripts: the environment in which it runs a dependency's
# install script; pnp: Plug'n'Play; fields: the docs give the project's package.json more fields
# (<docs>-vendored package.json); path: the command that prints programPath(); node: node is on
# its PATH (no: a PATH without it).
NODE_PATH = ("node", "-p", "require('vorpel').programPath()")
Family = collections.namedtuple("Family", "command lock config add frozen no_scripts cross links "
                                "scripts pnp fields path node",
                                defaults=(False, False, NODE_PATH, True))
NPMRC = {".npmrc": "registry={url}\nupdate-notifier=false\naudit=false\nfund=false\n"}
YARNRC_YML = ('npmRegistryServer: "{url}"\nunsafeHttpWhitelist: ["127.0.0.1"]\n'
              "enableTelemetry: false\n")

FAMILIES = {
    "npm": Family("npm", "package-lock.json", NPMRC, ["npm", "install", "vorpel@VERSION"],
                  ["npm", "ci"], ["npm", "ci", "--ignore-scripts"], "flags", links=True,
                  scripts={}),
    # pnpm reads its registry from the project's .npmrc (not from npm_config_registry); its
    # update check is off under CI.
    "pnpm": Family("pnpm", "pnpm-lock.yaml", {".npmrc": "registry={url}\nupdate-notifier=false\n"},
                   ["pnpm", "add", "vorpel@VERSION"], ["pnpm", "install", "--frozen-lockfile"],
                   ["pnpm", "install", "--frozen-lockfile", "--ignore-scripts"], "workspace",
                   links=False, scripts={}),
    "yarn1": Family("yarn", "yarn.lock",
                    {".yarnrc": 'registry "{url}"\ndisable-self-update-check true\n'},
                    ["yarn", "add", "vorpel@VERSION"], ["yarn", "install", "--frozen-lockfile"],
                    ["yarn", "install", "--frozen-lockfile", "--ignore-scripts"], None, links=True,
                    scripts={}),
    "yarn4": Family("yarn", "yarn.lock", {".yarnrc.yml": YARNRC_YML + "nodeLinker: node-modules\n"},
                    ["yarn", "add", "vorpel@VERSION"], ["yarn", "install", "--immutable"],
                    ["yarn", "install", "--immutable", "--mode=skip-build"], "yarnrc", links=True,
                    # yarn 4 runs no dependency's script unless told to.
                    scripts={"YARN_ENABLE_SCRIPTS": "true"}),
    # bun links .bin/vorpel and runs a dependency's script only where trustedDependencies names
    # it, with itself as node; here with no node on its PATH. It takes every platform's package:
    # no cross-install.
    "bun": Family("bun", "bun.lock", {"bunfig.toml": '[install]\nregistry = "{url}"\n'},
                  ["bun", "add", "vorpel@VERSION"], ["bun", "install", "--frozen-lockfile"],
                  ["bun", "install", "--frozen-lockfile", "--ignore-scripts"], None, links=True,
                  scripts={}, fields=True, path=("bun", "-p", "require('vorpel').programPath()"),
                  node=False),
    # deno runs what npm installed (deno install takes no tarball): its row's npm is the "npm 11"
    # row's; deno asks the registry of .npmrc.
    "deno": Family("deno", "package-lock.json", NPMRC, ["deno", "add", "npm:vorpel@VERSION"],
                   ["npm", "ci"], ["npm", "ci", "--ignore-scripts"], None, links=True, scripts={},
                   fields=True, path=("deno", "eval", "import { programPath } from 'vorpel'; "
                                      "console.log(programPath());")),
    # Plug'n'Play: no node_modules; yarn runs the bin and resolves the packages, the platform
    # package unpacked (preferUnplugged).
    "yarn4-pnp": Family("yarn", "yarn.lock", {".yarnrc.yml": YARNRC_YML},
                        ["yarn", "add", "vorpel@VERSION"], ["yarn", "install", "--immutable"],
                        ["yarn", "install", "--immutable", "--mode=skip-build"], None, links=False,
                        scripts={}, pnp=True),
}

# Each manager: its label, its family, its pin, the program that runs it (FOLDER: the pin's
# folder), the pinned Node it runs on (None: this machine's), whether it installs another
# platform's package alone (npm before 10.1 installs this machine's whatever --os and --cpu
# say), the docs' blocks that it runs (<docs>-vendored PART), the row whose command is on its
# PATH too (installer); script: a case with the main package's install script allowed, where
# the docs turn it off.
Manager = collections.namedtuple("Manager", "label family pin run node cross docs installer script",
                                 defaults=(None, False))

NPM_CLI, YARN_CLI = ["node", "FOLDER/bin/npm-cli.js"], ["node", "FOLDER/bin/yarn.js"]
MANAGERS = [
    Manager("npm 9.2", "npm", "npm-9.2", NPM_CLI, None, False, "npm"),
    Manager("npm 10.8", "npm", "npm-10.8", NPM_CLI, None, True, "npm"),
    Manager("npm 10.9", "npm", "npm-10.9", NPM_CLI, "node-22", True, "npm"),
    Manager("npm 11", "npm", "npm-11", NPM_CLI, None, True, "npm"),
    # pnpm 10 and 11 stop on a fresh machine's reinstall from the lock file when it skips a file:
    # tarball of another platform (ENOTDIR), so their projects take every platform's package,
    # and there is no cross-install.
    Manager("pnpm 10", "pnpm", "pnpm-10", ["node", "FOLDER/bin/pnpm.cjs"], None, False, "pnpm10"),
    # pnpm 11's shim runs the bin file with node: the case with the script allowed shows that the
    # script leaves that file the launcher.
    Manager("pnpm 11", "pnpm", "pnpm-11", ["node", "FOLDER/bin/pnpm.mjs"], "node-22", False,
            "pnpm10", script=True),
    Manager("pnpm 12", "pnpm", "pnpm-12", ["FOLDER/pnpm"], None, True, "pnpm"),
    Manager("yarn 1", "yarn1", "yarn-1", YARN_CLI, None, False, "yarn1"),
    Manager("yarn 4", "yarn4", "yarn-4", YARN_CLI, None, True, "yarn4"),
    Manager("yarn 4 PnP", "yarn4-pnp", "yarn-4", YARN_CLI, None, False, "yarn4"),
    Manager("bun 1.4", "bun", "bun-1.4", ["FOLDER/bin/bun"], None, False, "bun"),
    Manager("deno 2.9", "deno", "deno-2.9", ["FOLDER/deno"], None, False, "deno",
            installer="npm 11"),
]


def check_installs(installs):
    """Every row of MANAGERS, side by side; fails naming each that failed."""
    # Installed, and their shims written, before the threads start: a child that another thread
    # forks holds a file open for writing until it execs, and the kernel runs no such file
    # (ETXTBSY).
    shims = {}
    for manager in MANAGERS:
        tools.folder(manager.pin)
        if manager.node:
            tools.folder(manager.node)
        shims[manager.label] = write_shim(os.path.join(installs.work, "shims", slug(manager)),
                                          manager)
    if not all(FAMILIES[manager.family].node for manager in MANAGERS):
        shims["(no node)"] = without_node(os.path.join(installs.work, "shims", "no-node"),
                                          installs.env["PATH"])
    results = {}
    threads = [threading.Thread(target=run_one, args=(installs, manager, shims, results))
               for manager in MANAGERS]
    with captured():
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    failed = []
    for manager in MANAGERS:
        output, failure, _ = results[manager.label]
        package, version = tools.PINS[manager.pin][:2]
        print(f"== {manager.label} ({package}@{version})", flush=True)
        print(output, end="", flush=True)
        if failure:
            steps.log(f"FAIL  {manager.label}: {failure}")
            failed.append(manager.label)
    print("== the package managers: manager, case, result, registry requests")
    for manager in MANAGERS:
        for case, result, requests in results[manager.label][2]:
            print(f"  {manager.label:10} {case:42} {result:5} {requests}")
    if failed:
        raise steps.Failed(f"the package managers failed: {', '.join(failed)}")


def slug(manager):
    return manager.label.replace(" ", "-")


def write_shim(folder, manager):
    """FOLDER/COMMAND, which runs the manager's pinned program, renamed into place whole so
    that no process holds it open for writing; gives its path."""
    command = [part.replace("FOLDER", tools.folder(manager.pin)) for part in manager.run]
    shim = os.path.join(folder, FAMILIES[manager.family].command)
    staged = shim + ".new"
    write(staged, "#!/bin/sh\nexec " + " ".join(f"'{part}'" for part in command) + ' "$@"\n')
    os.chmod(staged, 0o755)
    os.replace(staged, shim)
    return shim


def own_command(label, shim, path):
    """Fails unless its name on PATH finds the shim, so that the docs' lines run the row's tool."""
    found = shutil.which(os.path.basename(shim), path=path)
    if found != shim:
        raise steps.Failed(f"{label}: {os.path.basename(shim)} on its PATH is {found}, not its "
                           f"shim {shim}")


def without_node(folder, path):
    """A folder for PATH with no node: links to PATH's programs but node's own and its managers'."""
    os.makedirs(folder)
    for directory in path.split(os.pathsep):
        for name in sorted(os.listdir(directory)) if os.path.isdir(directory) else ():
            target = os.path.join(directory, name)
            link = os.path.join(folder, name)
            if name not in NODE_ITSELF and not os.path.lexists(link) and os.access(target, os.X_OK):
                os.symlink(target, link)
    return folder


NODE_ITSELF = ("node", "nodejs", "npm", "npx", "corepack", "pnpm", "yarn", "yarnpkg")


def run_one(installs, manager, shims, results):
    cases = []
    out = io.StringIO()
    OUTPUT.stream = out

    def run():
        with registry.Recorder() as recorder:
            Run(installs, manager, recorder, cases, shims).all()

    try:
        failure = steps.failure_of(run) or None
        if failure and (not cases or cases[-1][1] != "FAIL"):
            cases.append(("(setup)", "FAIL", "-"))
    except Exception as error:  # a fault of this check itself, shown as the manager's failure
        failure = f"{type(error).__name__}: {error}"
        cases.append(("(error)", "FAIL", "-"))
    finally:
        OUTPUT.stream = None
    results[manager.label] = (out.getvalue(), failure, cases)


class Run:
    """One manager's cases, in a work folder of its own."""

    def __init__(self, installs, manager, recorder, cases, shims):
        self.manager, self.family, self.cases = manager, FAMILIES[manager.family], cases
        self.work = os.path.join(installs.work, "managers", slug(manager))
        os.makedirs(self.work)
        # The shared Installs, with this manager's registry and PATH: its command's name runs the
        # pinned one, on the pinned Node if it asks.
        self.installs = copy.copy(installs)
        self.installs.registry = recorder
        self.url = recorder.url
        self.shim = shims[manager.label]
        path = [os.path.dirname(self.shim)]
        if manager.installer:
            path.append(os.path.dirname(shims[manager.installer]))
        if manager.node:
            path.append(os.path.join(tools.folder(manager.node), "bin"))
        path.append(installs.env["PATH"] if self.family.node else shims["(no node)"])
        # A home of its own: no cache or configuration of another run; CI as CI services set it,
        # which also turns update checks off.
        home = os.path.join(self.work, "home")
        os.makedirs(home)
        self.installs.env = {**installs.env, "PATH": os.pathsep.join(path),
                             "HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                             "XDG_CACHE_HOME": os.path.join(home, ".cache"),
                             "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
                             "YARN_CACHE_FOLDER": os.path.join(home, "yarn-cache"),
                             "COREPACK_ENABLE_STRICT": "0"}
        # Only the project's configuration turns the update checks off.
        for name in ("npm_config_registry", "npm_config_update_notifier", "CI"):
            self.installs.env.pop(name, None)

    def case(self, name, check):
        before, result = len(self.installs.registry.seen), "FAIL"
        try:
            check()
            result = "pass"
        finally:
            self.cases.append((name, result, len(self.installs.registry.seen) - before))

    def tool(self, command):
        """COMMAND with the manager's command by its shim's path, so that PATH offers no other."""
        return [self.shim if part == self.family.command and index == 0 else part
                for index, part in enumerate(command)]

    def all(self):
        version = self.installs.version
        own_command(self.manager.label, self.shim, self.installs.env["PATH"])
        said = self.installs.run([self.shim, "--version"], cwd=self.work, capture=True).strip()
        # deno's first line: "deno 2.9.6 (stable, ...)", then its parts'.
        said = said.splitlines()[0].split()[1] if said.startswith("deno ") else said
        wanted = tools.PINS[self.manager.pin][1]
        if said != wanted:
            raise steps.Failed(f"{self.manager.label}: {self.family.command} --version says "
                               f"{said}, not {wanted}")
        self.case("asks the recorder (the proof of its zero)", self.asks_the_recorder)
        project = self.vendored_project("vendored")
        self.case("documented install, scripts run", lambda: self.documented(project))
        self.case("lock-file reinstall, scripts run", lambda: self.frozen(project, scripts=True))
        self.case("lock-file reinstall, scripts not run",
                  lambda: self.frozen(project, scripts=False))
        if self.manager.script:
            self.case("lock-file reinstall, vorpel's script allowed",
                      lambda: self.script_allowed(project))
        for row in table.load():
            npm = row["npm"]
            if (npm["os"], npm["cpu"]) != self.installs.host and self.manager.cross:
                self.case(f"cross-install {npm['os']}-{npm['cpu']}",
                          lambda row=row: self.cross(project, row))
        print(f"  {self.manager.label}: every case passed, with version {version}", flush=True)

    def configure(self, project):
        for name, text in self.family.config.items():
            write(os.path.join(project, name), text.format(url=self.url))

    def asks_the_recorder(self):
        """A registry install: it must fail on the recorder's 404 and leave a request there, or
        the zeros that follow prove nothing."""
        project = os.path.join(self.work, "probe")
        os.makedirs(project)
        package_json(project, {"name": "probe", "version": "1.0.0", "private": True})
        self.configure(project)
        command = self.tool([part.replace("VERSION", self.installs.version)
                             for part in self.family.add])
        print(f"$ {' '.join(command)}   (must ask the recorder)", flush=True)
        self.installs.run(command, cwd=project, capture=True, expect_failure=True)
        asked = self.installs.registry.requests()
        print(f"  requests to the registry: {asked}", flush=True)
        if not any("vorpel" in request for request in asked):
            raise steps.Failed(f"{self.manager.label}: {' '.join(command)} asked the recorder "
                               "nothing; it is not pointed at it, so its zeros prove nothing")

    def vendored_project(self, name):
        project = os.path.join(self.work, name)
        os.makedirs(project)
        os.makedirs(os.path.join(project, "vendor", "vorpel"))
        for file in self.installs.manifest["files"]:
            if file["kind"] in ("npm-main", "npm-platform"):
                shutil.copyfile(os.path.join(self.installs.folder, file["name"]),
                                os.path.join(project, "vendor", "vorpel", file["name"]))
        fields = {"name": "suite", "version": "1.0.0", "private": True,
                  **json.loads(self.installs.documented("npm-vendored", "package.json"))}
        if self.family.fields:
            fields.update(json.loads(self.installs.documented(f"{self.manager.docs}-vendored",
                                                              "package.json")))
        package_json(project, fields)
        self.configure(project)
        if self.manager.family == "pnpm":
            write(os.path.join(project, "pnpm-workspace.yaml"), self.workspace())
        return project

    def documented(self, project):
        self.installs.run_documented(f"{self.manager.docs}-vendored", "run", cwd=project)
        self.lock_names_no_registry(project)
        self.bin_works(project, scripts=not self.family.scripts)

    def frozen(self, project, scripts):
        shutil.rmtree(os.path.join(project, ".yarn" if self.family.pnp else "node_modules"))
        self.installs.run(self.tool(self.family.frozen if scripts else self.family.no_scripts),
                          cwd=project, env=self.family.scripts if scripts else None)
        self.lock_names_no_registry(project)
        self.bin_works(project, scripts=scripts)

    def script_allowed(self, project):
        """pnpm with the install script allowed: the script leaves pnpm's shim, and the file that
        the shim runs with node, the launcher."""
        denied = "allowBuilds:\n  vorpel: false\nignoredBuiltDependencies:\n  - vorpel\n"
        if denied not in self.workspace():
            raise steps.Failed(f"{self.manager.label}: the docs' pnpm-workspace.yaml does not "
                               f"begin {denied!r}")
        # pnpm allows a file: dependency's build by its full name alone.
        tarball = f"vorpel@file:vendor/vorpel/vorpel-{self.installs.version}.tgz"
        allowed = f'allowBuilds:\n  "{tarball}": true\n'
        write(os.path.join(project, "pnpm-workspace.yaml"),
              self.workspace().replace(denied, allowed))
        shutil.rmtree(os.path.join(project, "node_modules"))
        said = self.installs.run(self.tool(self.family.frozen), cwd=project, capture=True)
        print("".join(f"  {line}\n" for line in said.splitlines() if line.strip()), end="",
              flush=True)
        # pnpm shows the script's command where it printed a line, else a count.
        if "postinstall$ node install.js" not in said and "built: vorpel@file:" not in said:
            raise steps.Failed(f"{self.manager.label}: with vorpel's build allowed, pnpm ran no "
                               "install script of vorpel's")
        self.bin_works(project, scripts=True)
        write(os.path.join(project, "pnpm-workspace.yaml"), self.workspace())

    def lock_names_no_registry(self, project):
        with open(os.path.join(project, self.family.lock)) as lock:
            text = lock.read()
        if "http://" in text or "https://" in text:
            raise steps.Failed(f"{self.manager.label}: {self.family.lock} names a registry's file")

    def bin_works(self, project, scripts):
        """.bin/vorpel runs the program, and is it where the manager links it and scripts ran;
        programPath() is the archive's program, in the release's platform package."""
        if self.family.pnp:
            return self.yarn_runs_it(project)
        installs, host = self.installs, self.installs.host
        link = os.path.join(project, "node_modules", ".bin", "vorpel")
        if not os.path.isfile(link):
            raise steps.Failed(f"{self.manager.label}: the install made no "
                               "node_modules/.bin/vorpel")
        exported = installs.run(self.tool(self.family.path), cwd=project, capture=True).strip()
        installs.is_archive_program(exported, "programPath()")
        package = os.path.join(project, "node_modules", *self.package_of(host).split("/"))
        if not os.path.realpath(exported).startswith(os.path.realpath(package) + os.sep):
            raise steps.Failed(f"{self.manager.label}: programPath() gave {exported}, not a file "
                               f"of {package}, the release's package")
        with open(link, "rb") as start:
            head = start.read(64)
        native = not head.startswith(b"#!")
        what = ("the program itself" if native else
                "the launcher" if head.startswith(b"#!/usr/bin/env node") else
                f"a script of {self.manager.label}'s")
        print(f"  node_modules/.bin/vorpel is {what}; programPath() gives {exported}", flush=True)
        if scripts and self.family.links and not native:
            raise steps.Failed(f"{self.manager.label}: with install scripts run, "
                               f"node_modules/.bin/vorpel is {what}, not the program itself")
        if native:
            installs.is_archive_program(link, "node_modules/.bin/vorpel")
        if not scripts and native:
            raise steps.Failed(f"{self.manager.label}: with install scripts off, "
                               "node_modules/.bin/vorpel is the program: the launcher was expected")
        # Without node, the launcher runs on the runtime that starts it.
        runtime = [] if native or self.family.node else [self.family.command]
        start = self.tool([*runtime, link])
        self.says_up(start, project, " ".join([*runtime, "node_modules/.bin/vorpel"]))
        if not native:
            launcher_ends(start, project, installs.env)
        if self.family.command == "deno":
            self.deno_runs_it(project)

    def says_up(self, command, project, what):
        said = self.installs.run([*command, "--mode", "zandle", "--id", "ci"], cwd=project,
                                 capture=True).strip()
        if said != "MOCK_ZANDLE_UP:ci":
            raise steps.Failed(f"{self.manager.label}: {what} --mode zandle --id ci printed "
                               f"{said!r}")
        print(f"  {what} --mode zandle --id ci: MOCK_ZANDLE_UP:ci", flush=True)

    def deno_runs_it(self, project):
        """deno's task of the docs' package.json runs .bin/vorpel, and deno runs the package's
        bin, as JavaScript: that file is the launcher."""
        for command in (["deno", "task", "vorpel"], ["deno", "run", "-A", "npm:vorpel"]):
            self.says_up(self.tool(command), project, " ".join(command))

    def yarn_runs_it(self, project):
        """Plug'n'Play: yarn vorpel runs; programPath() is the archive's program, unpacked."""
        installs = self.installs
        exported = installs.run(self.tool(["yarn", "node", *NODE_PATH[1:]]), cwd=project,
                                capture=True).strip()
        installs.is_archive_program(exported, "programPath()")
        unplugged = os.path.join(os.path.realpath(project), ".yarn", "unplugged")
        if not os.path.realpath(exported).startswith(unplugged + os.sep):
            raise steps.Failed(f"{self.manager.label}: programPath() gave {exported}, not a file "
                               "unpacked in .yarn/unplugged")
        said = installs.run(self.tool(["yarn", "vorpel", "--mode", "zandle", "--id", "ci"]),
                            cwd=project, capture=True).strip()
        if said != "MOCK_ZANDLE_UP:ci":
            raise steps.Failed(f"{self.manager.label}: yarn vorpel --mode zandle --id ci printed "
                               f"{said!r}")
        print(f"  yarn vorpel runs the launcher: MOCK_ZANDLE_UP:ci; programPath() gives {exported}",
              flush=True)

    def workspace(self):
        """The pnpm-workspace.yaml that the docs give this pnpm's project."""
        return self.installs.documented(f"{self.manager.docs}-vendored", "pnpm-workspace.yaml")

    def package_of(self, key):
        return next(row["npm"]["package"] for row in table.load()
                    if (row["npm"]["os"], row["npm"]["cpu"]) == key)

    def cross(self, project, row):
        """The lock file's install for another platform: its package alone, with its program."""
        npm = row["npm"]
        command = self.tool(self.family.frozen)
        if self.family.cross == "flags":
            command += ["--os", npm["os"], "--cpu", npm["cpu"]]
        elif self.family.cross == "workspace":
            write(os.path.join(project, "pnpm-workspace.yaml"), self.workspace()
                  + f"supportedArchitectures:\n  os: [{npm['os']}]\n  cpu: [{npm['cpu']}]\n")
        elif self.family.cross == "yarnrc":
            self.configure(project)
            with open(os.path.join(project, ".yarnrc.yml"), "a") as rc:
                rc.write(f"supportedArchitectures:\n  os: [{npm['os']}]\n  cpu: [{npm['cpu']}]\n")
        shutil.rmtree(os.path.join(project, "node_modules"))
        self.installs.run(command, cwd=project)
        modules = os.path.join(project, "node_modules")
        packages = [r["npm"]["package"] for r in table.load()]
        present = [p for p in packages if os.path.isdir(os.path.join(modules, *p.split("/")))]
        if present != [npm["package"]]:
            raise steps.Failed(f"{self.manager.label}: the install for {npm['os']}-{npm['cpu']} "
                               f"gave {present}, not {npm['package']} alone")
        self.installs.fits(os.path.join(modules, *npm["package"].split("/"), "bin", row["program"]),
                           npm["os"], npm["cpu"])
        if self.family.cross == "workspace":
            write(os.path.join(project, "pnpm-workspace.yaml"), self.workspace())
        self.configure(project)


class Output(threading.local):
    stream = None


OUTPUT = Output()


class Dispatch(io.TextIOBase):
    """sys.stdout while the managers run: each thread's prints go to its own buffer."""

    def __init__(self, real):
        self.real = real

    def write(self, text):
        return (OUTPUT.stream or self.real).write(text)

    def flush(self):
        (OUTPUT.stream or self.real).flush()


class captured:
    def __enter__(self):
        self.real = sys.stdout
        sys.stdout = Dispatch(self.real)

    def __exit__(self, *_):
        sys.stdout = self.real
