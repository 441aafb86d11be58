"""The files that users install: program_path() in each install layout,
python -m vorpel on Windows, and the npm package as node and TypeScript
resolve it, laid out as the release build lays it out."""
import csv
import importlib.util
import io
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import types
import unittest
from importlib.metadata import PackagePath
from unittest import mock

CI = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, CI)
from vorpelci import steps, table, tools  # noqa: E402
from vorpelci.channels import npm  # noqa: E402

PACKAGE_MODULE = os.path.join(table.ROOT, "packaging", "python", "vorpel", "__init__.py")
MAIN_MODULE = os.path.join(table.ROOT, "packaging", "python", "vorpel", "__main__.py")
NPM_SOURCE = os.path.join(table.ROOT, "packaging", "npm", "vorpel")


def load_package_module(path=PACKAGE_MODULE):
    spec = importlib.util.spec_from_file_location("vorpel_under_test", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class FakeDistribution:
    """The files of an installed distribution, relative to a site folder."""

    def __init__(self, site, names):
        self.site = pathlib.Path(site)
        self.files = []
        for name in names:
            file = PackagePath(name)
            file.dist = self
            self.files.append(file)

    def locate_file(self, path):
        return self.site / path


class ProgramPath(unittest.TestCase):
    def test_finds_the_script_in_each_layout(self):
        layouts = [  # RECORD's names, as pip writes them on each system
            ("POSIX venv", "lib/python3.11/site-packages", "../../../bin/vorpel"),
            ("Windows venv", "Lib/site-packages", "../../Scripts/vorpel.exe"),
            ("--user on POSIX", ".local/lib/python3.11/site-packages", "../../../bin/vorpel"),
        ]
        module = load_package_module()
        for label, site, script in layouts:
            with self.subTest(label), tempfile.TemporaryDirectory() as root:
                site_folder = os.path.join(root, site)
                program = os.path.normpath(os.path.join(site_folder, script))
                os.makedirs(os.path.dirname(program))
                pathlib.Path(program).touch()
                names = ["vorpel/__init__.py", script, "vorpel-0.dist-info/RECORD"]
                with mock.patch("importlib.metadata.distribution",
                                return_value=FakeDistribution(site_folder, names)):
                    self.assertEqual(module.program_path(), program)

    def test_reads_the_record_beside_the_package_in_each_layout(self):
        layouts = [  # site folder, RECORD's name of the script, CSV-quoted where it must be
            ("POSIX venv", "lib/python3.11/site-packages", "../../../bin/vorpel"),
            ("Windows venv", "Lib/site-packages", "../../Scripts/vorpel.exe"),
            ("a quoted path", "lib/python3.11/site-packages", '"../../../bin/vorpel"'),
            # Scripts outside the environment, in a folder whose name has a comma and a quote.
            ("a path with a comma", "env/lib/python3.11/site-packages",
             '"../../../../tools,1/bin/vorpel"'),
            ("a path with a quote", "env/lib/python3.11/site-packages",
             '"../../../../say ""hi"", 1/bin/vorpel"'),
        ]
        for label, site, script in layouts:
            with self.subTest(label), tempfile.TemporaryDirectory() as root:
                site_folder = os.path.join(root, site)
                program = os.path.normpath(os.path.join(site_folder, next(csv.reader([script]))[0]))
                os.makedirs(os.path.dirname(program))
                pathlib.Path(program).touch()
                os.makedirs(os.path.join(site_folder, "vorpel"))
                os.makedirs(os.path.join(site_folder, "vorpel-0.dist-info"))
                module_path = os.path.join(site_folder, "vorpel", "__init__.py")
                shutil.copyfile(PACKAGE_MODULE, module_path)
                with open(os.path.join(site_folder, "vorpel-0.dist-info", "RECORD"), "w") as record:
                    record.write(f"vorpel/__init__.py,sha256=x,1\n{script},sha256=y,2\n"
                                 "vorpel-0.dist-info/RECORD,,\n")
                self.assertEqual(load_package_module(module_path).program_path(), program)

    def test_a_missing_program_is_an_error_not_a_path(self):
        # The site folder sits deep enough that its RECORD's names stay in
        # the temporary folder: from /tmp/x, ../../../bin/vorpel is
        # /bin/vorpel, which an installed Debian package provides.
        module = load_package_module()
        with tempfile.TemporaryDirectory() as root, mock.patch(
                "importlib.metadata.distribution",
                return_value=FakeDistribution(
                    os.path.join(root, "lib", "python3.11", "site-packages"),
                    ["../../../bin/vorpel", "../../../bin/vorpel-other"])):
            with self.assertRaises(FileNotFoundError):
                module.program_path()


# A child that stands in for the program: it writes the arguments it was
# given beside itself and, once the file that the test names is there,
# exits with the code that the test asks for.
STAND_IN_PROGRAM = f"""#!{sys.executable}
import json, os, sys, time
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "arguments.json"), "w") as out:
    json.dump(sys.argv[1:], out)
while not os.path.exists(os.environ["VORPEL_TEST_GO"]):
    time.sleep(0.01)
sys.exit(int(os.environ["VORPEL_TEST_EXIT_CODE"]))
"""


class Interrupted:
    """subprocess for the module: its child's first waits end in the
    KeyboardInterrupt that a Ctrl+C gives Python (the console sends the
    program the same Ctrl+C), while the child runs on; then the child may
    end (GO is made) and the wait is the real one."""

    def __init__(self, interrupts, go):
        self.interrupts, self.go = interrupts, go

    def Popen(self, arguments):
        child = subprocess.Popen(arguments)
        real_wait = child.wait

        def wait():
            if self.interrupts:
                self.interrupts -= 1
                raise KeyboardInterrupt
            pathlib.Path(self.go).touch()
            return real_wait()
        child.wait = wait
        return child


class PythonModuleOnWindows(unittest.TestCase):
    """python -m vorpel where os.name is "nt": no exec there, so it runs the
    program as a child and must exit with the child's code, also when
    Ctrl+C reached it while it waited (the program decides what comes of
    it). A Ctrl+C under Wine would need a Windows Python, which no stage
    has: the interrupt comes as Python raises it."""

    def test_exits_with_the_programs_code_and_passes_its_arguments_unchanged(self):
        cases = [  # exit code, arguments after python -m vorpel, Ctrl+Cs while it waits
            (0, [], 0),
            (1, ["--mode", "zandle"], 0),
            (3, ["", "a b", "--", "-m", "vorpel"], 0),
            (255, ["\u00fcn\u00efc\u00f6de", '"quoted"', "back\\slash", "*"], 0),
            (5, ["--mode", "dummy", "--id", "d1"], 2),
        ]
        with tempfile.TemporaryDirectory() as folder:
            program = os.path.join(folder, "vorpel.exe")
            with open(program, "w") as script:
                script.write(STAND_IN_PROGRAM)
            os.chmod(program, 0o755)
            # The platform as the module sees it: Windows, where an exec
            # would be the wrong branch.
            windows = types.SimpleNamespace(
                name="nt", execv=mock.Mock(side_effect=AssertionError("exec on Windows")))
            package = types.SimpleNamespace(program_path=lambda: program)
            for code, arguments, interrupts in cases:
                go = os.path.join(folder, "go")
                child = Interrupted(interrupts, go)
                with self.subTest(code=code, arguments=arguments, interrupts=interrupts), \
                        mock.patch.dict(sys.modules, {"vorpel": package, "subprocess": child}), \
                        mock.patch.dict(os.environ, VORPEL_TEST_EXIT_CODE=str(code),
                                        VORPEL_TEST_GO=go), \
                        mock.patch.object(sys, "argv", [MAIN_MODULE, *arguments]):
                    for name in ("arguments.json", "go"):
                        pathlib.Path(folder, name).unlink(missing_ok=True)
                    main = load_package_module(MAIN_MODULE)
                    main.os = windows
                    try:
                        with self.assertRaises(SystemExit) as exit:
                            main.main()
                    except KeyboardInterrupt:
                        self.fail("python -m vorpel ended by the Ctrl+C while its program ran")
                    finally:
                        pathlib.Path(go).touch()  # the child ends, whatever the module did
                    self.assertEqual(exit.exception.code, code)
                    with open(os.path.join(folder, "arguments.json")) as given:
                        self.assertEqual(json.load(given), arguments)
                    windows.execv.assert_not_called()
                    self.assertEqual(child.interrupts, 0, "the Ctrl+Cs were not all raised")


def npm_layout(root, rows, installed=None):
    """node_modules in ROOT as npm installs the release's packages: the main
    package with the files its package.json lists and platforms.json for
    ROWS, and the platform packages of INSTALLED (default: ROWS), each with
    its package.json (os, cpu, bin) and its program. Gives each installed
    row's package folder, keyed by target."""
    rows = list(rows)
    version = table.version()
    main = os.path.join(root, "node_modules", "vorpel")
    with open(os.path.join(NPM_SOURCE, "package.json")) as template:
        fields = json.load(template)
    fields["version"] = version
    os.makedirs(main)
    with open(os.path.join(main, "package.json"), "w") as out:
        json.dump(fields, out, indent=2)
    for name in fields["files"]:
        if name != "platforms.json":
            os.makedirs(os.path.dirname(os.path.join(main, name)), exist_ok=True)
            shutil.copyfile(os.path.join(NPM_SOURCE, name), os.path.join(main, name))
    with open(os.path.join(main, "platforms.json"), "w") as out:
        json.dump({f"{row['npm']['os']}-{row['npm']['cpu']}": row["npm"]["package"]
                   for row in rows}, out)
    folders = {}
    for row in rows if installed is None else installed:
        npm = row["npm"]
        folder = os.path.join(root, "node_modules", *npm["package"].split("/"))
        os.makedirs(os.path.join(folder, "bin"))
        with open(os.path.join(folder, "package.json"), "w") as out:
            json.dump({"name": npm["package"], "version": version, "os": [npm["os"]],
                       "cpu": [npm["cpu"]], "program": f"bin/{row['program']}",
                       "files": ["bin/", "README.md", "LICENSE"]}, out)
        program = os.path.join(folder, "bin", row["program"])
        pathlib.Path(program).touch()
        os.chmod(program, 0o755)
        folders[row["target"]] = folder
    return folders


# programPath() from both entries, on a platform that the arguments name.
NODE_PROBE = """
const [platform, arch] = process.argv.slice(1);  // node -e: no script name
Object.defineProperty(process, 'platform', { value: platform });
Object.defineProperty(process, 'arch', { value: arch });
const answer = (entry) => {
  try { return { path: entry.programPath() }; } catch (error) { return { error: error.message }; }
};
const required = answer(require('vorpel'));
import('vorpel').then((imported) => {
  console.log(JSON.stringify({ require: required, import: answer(imported) }));
});
"""


def program_path_from_node(root, platform, arch):
    done = subprocess.run(["node", "-e", NODE_PROBE, platform, arch], cwd=root,
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"node on {platform}-{arch}: {done.stderr}")
    return json.loads(done.stdout)


@unittest.skipUnless(shutil.which("node"), "no node")
class NpmProgramPath(unittest.TestCase):
    def test_each_platform_gets_its_own_packages_program(self):
        for row in table.load():
            npm = row["npm"]
            with self.subTest(row["target"]), tempfile.TemporaryDirectory() as root:
                root = os.path.realpath(root)
                folder = npm_layout(root, table.load(), installed=[row])[row["target"]]
                with open(os.path.join(folder, "package.json")) as manifest:
                    bin_entry = json.load(manifest)["program"]
                self.assertEqual(bin_entry, f"bin/{row['program']}")
                expected = os.path.join(folder, "bin", row["program"])
                for entry, answer in program_path_from_node(root, npm["os"], npm["cpu"]).items():
                    self.assertEqual(answer, {"path": expected},
                                     f"{entry}: {npm['package']}'s bin is {bin_entry}")
                    self.assertTrue(os.path.isfile(answer["path"]), entry)

    def test_a_platform_without_its_package_is_an_error_that_names_it(self):
        rows = table.load()
        row = rows[0]
        cases = [  # platform, arch, what the message must name
            ("a platform of no package", "aix", "ppc64",
             "no package for this platform (aix-ppc64)"),
            ("its package not installed", row["npm"]["os"], row["npm"]["cpu"],
             f"{row['npm']['package']}, the package for this platform"),
        ]
        for label, platform, arch, named in cases:
            with self.subTest(label), tempfile.TemporaryDirectory() as root:
                npm_layout(root, rows, installed=[])
                for entry, answer in program_path_from_node(root, platform, arch).items():
                    self.assertIn(named, answer.get("error", ""), f"{entry}: {answer}")


# The program as the launcher starts it, in the dummy harness's mode: it
# records beside itself the signal that ended it, and ends when nobody
# reads its ticks.
STAND_IN_HARNESS = f"""#!{sys.executable}
import os, signal, sys, time
if "--id" not in sys.argv:
    sys.stderr.write("vorpel --mode dummy: --id required\\n")
    sys.exit(2)
def record(number, frame):
    folder = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(folder, "signal-received"), "w") as out:
        out.write(signal.Signals(number).name)
    signal.signal(number, signal.SIG_DFL)
    os.kill(os.getpid(), number)
for name in ("SIGTERM", "SIGINT", "SIGHUP"):
    signal.signal(getattr(signal, name), record)
print("DUMMY_HARNESS_READY:d1", flush=True)
for tick in range(10 ** 9):
    try:
        print(f"DUMMY_HARNESS_TICK:d1:{{tick}}", flush=True)
    except BrokenPipeError:
        os._exit(101)
    time.sleep(0.05)
"""


@unittest.skipUnless(shutil.which("node"), "no node")
class NpmLauncherEnds(unittest.TestCase):
    """The install check's look at the launcher, on the launcher as packed
    and on launchers that a fault made, each starting a stand-in program."""

    def test_the_launcher_passes_sigterm_on_and_dies_by_it(self):
        launcher = os.path.join(NPM_SOURCE, "bin", "vorpel")
        with open(launcher) as packed:
            text = packed.read()
        changes = [  # label, what the launcher becomes, the check's failure (None: passes), what
            # the program got
            ("as packed", text, None, "SIGTERM"),
            ("no signal passed on", text.replace("process.on(signal, forward);", "void signal;"),
             "ran on: it did not pass SIGTERM on", None),
            ("SIGTERM passed on as SIGKILL",
             text.replace("child.kill(signal)", "child.kill('SIGKILL')"),
             f"ended with {-signal.SIGKILL}, not by SIGTERM", None),
            ("an exit code for the program's signal",
             text.replace("process.kill(process.pid, signal);", "process.exit(1);"),
             "ended with 1, not by SIGTERM", "SIGTERM"),
        ]
        platform, arch = subprocess.run(["node", "-p", "process.platform + ' ' + process.arch"],
                                        capture_output=True, text=True, check=True).stdout.split()
        rows = table.load()
        here = [row for row in rows if (row["npm"]["os"], row["npm"]["cpu"]) == (platform, arch)]
        if not here:
            self.skipTest(f"no package for {platform}-{arch}")
        for label, changed, failure, received in changes:
            if failure:
                self.assertNotEqual(changed, text,
                                    f"{label}: the launcher lacks the line that it changes")
            with self.subTest(label), tempfile.TemporaryDirectory() as root, \
                    mock.patch("sys.stdout", io.StringIO()):
                folder = npm_layout(root, rows, installed=here)[here[0]["target"]]
                program = os.path.join(folder, "bin", here[0]["program"])
                link = os.path.join(root, "node_modules", "vorpel", "bin", "vorpel")
                for path, content in ((program, STAND_IN_HARNESS), (link, changed)):
                    with open(path, "w") as out:
                        out.write(content)
                    os.chmod(path, 0o755)
                if failure is None:
                    npm.launcher_ends(link, root, dict(os.environ))
                else:
                    with self.assertRaises(steps.Failed) as raised:
                        npm.launcher_ends(link, root, dict(os.environ))
                    self.assertIn(failure, str(raised.exception))
                recorded = os.path.join(folder, "bin", "signal-received")
                got = pathlib.Path(recorded).read_text() if os.path.exists(recorded) else None
                self.assertEqual(got, received, "the signal that the program got")


# A consumer of the package: the function and the type of its answer,
# through the named export and the default one.
CONSUMER = ('import vorpel, { programPath } from "vorpel";\n\n'
            'export const program: string = programPath();\n'
            'export const same: string = vorpel.programPath();\n')


@unittest.skipUnless(shutil.which("node"), "no node")
class NpmDeclarations(unittest.TestCase):
    """The declarations as TypeScript resolves them for each kind of
    consumer, checked too (skipLibCheck off): a declaration file that
    resolves nothing under node16 or nodenext passes a look at its text."""

    @classmethod
    def setUpClass(cls):
        cls.tsc = os.path.join(tools.folder("typescript"), "bin", "tsc")

    def test_es_module_and_commonjs_consumers_type_check(self):
        cases = [  # label, the consumer's package type, module, moduleResolution
            ("ES module, node16", "module", "node16", "node16"),
            ("ES module, nodenext", "module", "nodenext", "nodenext"),
            ("CommonJS, node16", "commonjs", "node16", "node16"),
            ("CommonJS, nodenext", "commonjs", "nodenext", "nodenext"),
            ("CommonJS, node10", "commonjs", "commonjs", "node10"),
            ("a bundler's", "module", "esnext", "bundler"),
        ]
        with tempfile.TemporaryDirectory() as root:
            npm_layout(root, table.load())
            for label, kind, module, resolution in cases:
                with self.subTest(label):
                    folder = label.replace(", ", "-").replace(" ", "-").replace("'", "")
                    consumer = os.path.join(root, folder)
                    os.makedirs(consumer)
                    with open(os.path.join(consumer, "package.json"), "w") as out:
                        json.dump({"name": "consumer", "private": True, "type": kind}, out)
                    with open(os.path.join(consumer, "tsconfig.json"), "w") as out:
                        json.dump({"compilerOptions": {"module": module,
                                                       "moduleResolution": resolution,
                                                       "strict": True, "noEmit": True,
                                                       "skipLibCheck": False,
                                                       "esModuleInterop": True, "types": []},
                                   "files": ["index.ts"]}, out)
                    with open(os.path.join(consumer, "index.ts"), "w") as out:
                        out.write(CONSUMER)
                    done = subprocess.run(["node", self.tsc, "-p", consumer], capture_output=True,
                                          text=True)
                    self.assertEqual(done.returncode, 0,
                                     f"tsc for a consumer {label}:\n{done.stdout}{done.stderr}")


@unittest.skipUnless(shutil.which("node") and shutil.which("npm"), "no node or npm")
class NpmTypesAsResolved(unittest.TestCase):
    def test_the_main_package_has_no_problem_in_any_resolution(self):
        """@arethetypeswrong/cli on the main package as the release packs
        it: node10, node16 from CommonJS and from ESM, and bundlers each
        find declarations that match what runs."""
        attw = tools.locked("attw")
        with tempfile.TemporaryDirectory() as out:
            tarball = npm.pack_main(table.load(), out)
            done = subprocess.run(["node", attw, "--format", "ascii", os.path.join(out, tarball)],
                                  capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, f"attw:\n{done.stdout}{done.stderr}")


if __name__ == "__main__":
    unittest.main()
