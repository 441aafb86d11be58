"""The pip and npm channels' parts that need no release: pip's platform tags, the wheel and npm
checks on small packages, the recording registry, what an uninstall may leave, the documented
blocks, the package managers' shims and the main package's install script."""
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request
import zipfile
from unittest import mock

CI = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, CI)
from vorpelci import program, steps, table  # noqa: E402
from vorpelci.checks import installs as check_installs  # noqa: E402
from vorpelci.channels import npm, pip, registry  # noqa: E402
from vorpelci.channels.npm import managers  # noqa: E402


class PipTags(unittest.TestCase):
    def test_tags_of_each_system_and_machine(self):
        cases = [  # system, machine, libc, version, the tags' first and last, some that must be
            # among them, some not
            ("linux", "x86_64", "glibc", None, "manylinux_2_36_x86_64", "linux_x86_64",
             ["manylinux_2_17_x86_64", "manylinux2014_x86_64", "manylinux2010_x86_64",
              "manylinux1_x86_64"],
             ["musllinux_1_1_x86_64", "manylinux_2_17_aarch64"]),
            ("linux", "aarch64", "glibc", None, "manylinux_2_36_aarch64", "linux_aarch64",
             ["manylinux_2_17_aarch64", "manylinux2014_aarch64"],
             ["manylinux_2_16_aarch64", "manylinux2010_aarch64"]),
            ("linux", "x86_64", "glibc", (2, 16), "manylinux_2_16_x86_64", "linux_x86_64",
             ["manylinux1_x86_64"], ["manylinux_2_17_x86_64", "manylinux2014_x86_64"]),
            ("linux", "x86_64", "musl", None, "musllinux_1_2_x86_64", "linux_x86_64",
             ["musllinux_1_1_x86_64"], ["manylinux_2_17_x86_64"]),
            ("linux", "i386", "glibc", None, "manylinux_2_36_i686", "linux_i686", [],
             ["manylinux_2_17_x86_64"]),
            ("linux", "powerpc64le", "glibc", None, "manylinux_2_36_ppc64le", "linux_ppc64le", [],
             []),
            ("windows", "x86_64", None, None, "win_amd64", "win_amd64", [], []),
            ("windows", "aarch64", None, None, "win_arm64", "win_arm64", [], []),
            ("windows", "i386", None, None, "win32", "win32", [], ["win_amd64"]),
            ("macos", "aarch64", None, None, "macosx_14_0_arm64", "macosx_10_4_universal2",
             ["macosx_11_0_arm64", "macosx_11_0_universal2"],
             ["macosx_10_16_arm64", "macosx_11_0_x86_64"]),
            ("macos", "x86_64", None, None, "macosx_14_0_x86_64", "macosx_10_4_universal",
             ["macosx_11_0_x86_64", "macosx_10_13_x86_64"], ["macosx_11_0_arm64"]),
            ("macos", "x86_64", None, (10, 13), "macosx_10_13_x86_64", "macosx_10_4_universal", [],
             ["macosx_10_14_x86_64", "macosx_11_0_x86_64"]),
        ]
        for system, machine, libc, version, first, last, among, absent in cases:
            with self.subTest(system=system, machine=machine, libc=libc, version=version):
                tags = pip.platform_tags(system, machine, libc, version)
                self.assertEqual((tags[0], tags[-1]), (first, last))
                self.assertEqual(len(tags), len(set(tags)), "a tag twice")
                for tag in among:
                    self.assertIn(tag, tags)
                for tag in absent:
                    self.assertNotIn(tag, tags)

    def test_no_tags_where_pip_has_no_name_for_the_machine(self):
        for system, machine in (("windows", "riscv64"), ("macos", "s390x"), ("linux", "mips"),
                                ("windows", "i686")):
            with self.subTest(system=system, machine=machine):
                libc = "glibc" if system == "linux" else None
                self.assertEqual(pip.platform_tags(system, machine, libc), [])

    def test_tags_are_pips_own_rules(self):
        """Held against the tag rules of Debian's packaging library, which pip vendors, for every
        machine of the map."""
        try:
            from packaging import _manylinux, _musllinux
        except ImportError:
            self.skipTest("no packaging library")
        for machine, names in program.MACHINES.items():
            arch = names["pip"].get("linux")
            with self.subTest(machine=machine, system="linux"), \
                    mock.patch.object(_manylinux, "_get_glibc_version", return_value=(2, 36)), \
                    mock.patch.object(_manylinux, "_have_compatible_abi", return_value=True), \
                    mock.patch.object(_musllinux, "_get_musl_version",
                                      return_value=_musllinux._MuslVersion(1, 2)):
                glibc = list(_manylinux.platform_tags(f"linux_{arch}", arch)) + [f"linux_{arch}"]
                musl = list(_musllinux.platform_tags(arch)) + [f"linux_{arch}"]
                self.assertEqual(pip.platform_tags("linux", machine, "glibc"), glibc)
                self.assertEqual(pip.platform_tags("linux", machine, "musl"), musl)

    def test_every_machine_and_system_of_the_map_is_a_system_to_ask_pip_about(self):
        labels = {label: runs for label, _, runs in pip.systems()}
        self.assertEqual(labels["glibc linux x86_64"], ("elf", "x86_64"))
        self.assertEqual(labels["musl linux aarch64"], ("elf", "aarch64"))
        self.assertEqual(labels["windows i386"], ("pe", "i386"))
        self.assertEqual(labels["macos aarch64"], ("macho", "aarch64"))
        self.assertIsNone(labels["glibc 2.16 linux x86_64"])
        self.assertNotIn("windows riscv64", labels)


class HeaderFit(unittest.TestCase):
    def test_platform_tags_fit_only_their_own_program(self):
        elf_x86, elf_arm = program.Facts("elf", "x86_64"), program.Facts("elf", "aarch64")
        macho_arm = program.Facts("macho", "aarch64", (11, 7))
        cases = [
            ("manylinux_2_17_x86_64", elf_x86, True),
            ("manylinux2014_x86_64", elf_x86, True),
            ("musllinux_1_1_x86_64", elf_x86, True),
            ("manylinux_2_17_aarch64", elf_x86, False),
            ("manylinux_2_17_aarch64", elf_arm, True),
            ("manylinux_2_17_i686", program.Facts("elf", "i386"), True),
            ("manylinux_2_17_x86_64", program.Facts("elf", "i386"), False),
            ("win_amd64", program.Facts("pe", "x86_64"), True),
            ("win_amd64", program.Facts("pe", "aarch64"), False),
            ("win32", program.Facts("pe", "i386"), True),
            ("win_amd64", elf_x86, False),
            ("macosx_11_0_arm64", program.Facts("macho", "aarch64", (11, 0)), True),
            # pip names every 11.x 11_0: a program for 11.7 would install on 11.0 to 11.6.
            ("macosx_11_0_arm64", macho_arm, False),
            ("macosx_11_7_arm64", macho_arm, False),
            ("macosx_10_13_x86_64", program.Facts("macho", "x86_64", (10, 13)), True),
            ("macosx_11_0_x86_64", program.Facts("macho", "aarch64", (11, 0)), False),
            # No minimum macOS in its header.
            ("macosx_11_0_arm64", program.Facts("macho", "aarch64"), False),
            ("manylinux_2_17_riscv64", program.Facts("elf", "riscv64"), True),
            ("linux_mips", program.Facts("elf", "mips"), False),  # a machine the map lacks
        ]
        for tag, facts, fits in cases:
            with self.subTest(tag=tag, facts=facts):
                self.assertEqual(pip.tag_fits(tag, facts), fits)

    def test_macos_minimum_in_the_row_tags_comes_from_the_header(self):
        row = {"target": "macos-arm64", "wheel_tags": ["macosx_{macos_minimum}_arm64"]}
        cases = [((11, 7), ["macosx_11_0_arm64"]), ((10, 13), ["macosx_10_13_arm64"])]
        for minimum, tags in cases:
            with self.subTest(minimum=minimum), \
                    mock.patch.object(program, "facts",
                                      return_value=program.Facts("macho", "aarch64", minimum)):
                self.assertEqual(pip.wheel_tags(row, "/x/vorpel"), tags)
        with mock.patch.object(program, "facts", return_value=program.Facts("macho", "aarch64")), \
                self.assertRaises(steps.Failed):
            pip.wheel_tags(row, "/x/vorpel")


STAND_IN = b"a stand-in program"


def stand_in_tree(work):
    """WORK/tree, a staged tree whose bin/vorpel is STAND_IN; gives its path."""
    tree = os.path.join(work, "tree")
    os.makedirs(os.path.join(tree, "bin"))
    with open(os.path.join(tree, "bin", "vorpel"), "wb") as out:
        out.write(STAND_IN)
    return tree


needs_wheel = unittest.skipUnless(
    os.path.isfile(pip.PYTHON) and os.system(f"{pip.PYTHON} -c 'import wheel' 2>/dev/null") == 0,
    "no python3-wheel")


@needs_wheel
class WheelFiles(unittest.TestCase):
    """A wheel as the pip channel packs it, changed as a fault would change it, held against its
    archive's program."""
    PROGRAM = STAND_IN

    def packed(self, work, staged_mode, change):
        """The wheel of a stand-in program, its files staged with STAGED_MODE where the channel asks
        for 0644; CHANGE rewrites its members, a list of (ZipInfo, bytes)."""
        tree = stand_in_tree(work)
        chmod = os.chmod
        staged = {0o644: staged_mode}
        with mock.patch.dict(os.environ, {"SOURCE_DATE_EPOCH": "1700000000"}), \
                mock.patch.object(os, "chmod",
                                  lambda path, mode: chmod(path, staged.get(mode, mode))):
            name = pip.pack_target(table.target("linux-x86_64"), tree, work)
            path = os.path.join(work, name)
        if change:
            with zipfile.ZipFile(path) as wheel:
                members = change([(info, wheel.read(info)) for info in wheel.infolist()])
            with zipfile.ZipFile(path, "w") as wheel:
                for info, data in members:
                    wheel.writestr(info, data)
        return path

    def test_each_fault_of_a_wheel_is_a_finding(self):
        version = table.version()
        script, info = f"vorpel-{version}.data/scripts/vorpel", f"vorpel-{version}.dist-info"

        def with_mode(path, mode):
            def change(members):
                for member, _ in members:
                    if member.filename == path:
                        member.external_attr = mode << 16
                return members
            return change

        def with_last_byte_flipped(path):
            return lambda members: [(m, d[:-1] + bytes([d[-1] ^ 1]) if m.filename == path else d)
                                    for m, d in members]

        def with_record(edit):
            record = f"{info}/RECORD"
            return lambda members: [(m, edit(d.decode()).encode() if m.filename == record else d)
                                    for m, d in members]

        module = "vorpel/__init__.py"
        line_of_module = re.escape(module) + ","
        helper = zipfile.ZipInfo(f"vorpel-{version}.data/scripts/vorpel-helper")
        helper.external_attr = 0o755 << 16
        staged = ["vorpel/__init__.py", "vorpel/__main__.py", f"{info}/LICENSE", f"{info}/METADATA",
                  f"{info}/WHEEL"]
        cases = [  # label, the mode of staged files, the change to its members, the archive's
            # program, words of each finding
            ("as built", 0o644, None, self.PROGRAM, []),
            ("two scripts", 0o644, lambda members: members + [(helper, self.PROGRAM)], self.PROGRAM,
             [["not one script but", script, "vorpel-helper"]]),
            ("the archive's program of the same size, other bytes", 0o644, None,
             b"a stand-in progrbm", [[script, "is not its archive's program"]]),
            ("the script not executable", 0o644, with_mode(script, 0o644), self.PROGRAM,
             [[script, "mode 644, not 755"]]),
            ("files staged 0664", 0o664, None, self.PROGRAM,
             [[path, "mode 664, not 644"] for path in staged]),
            ("RECORD of another mode", 0o644, with_mode(f"{info}/RECORD", 0o666), self.PROGRAM,
             [[f"{info}/RECORD", "mode 666, not 664"]]),
            # A member changed after packing, of the same size: RECORD's hash is wrong.
            ("a member other than RECORD says", 0o644, with_last_byte_flipped(module), self.PROGRAM,
             [["WheelError Hash mismatch for file", module]]),
            ("a member that RECORD lacks", 0o644,
             with_record(lambda text: re.sub(f"(?m)^{line_of_module}.*\\n", "", text)),
             self.PROGRAM, [["WheelError No hash found for file", module]]),
            ("RECORD with another size", 0o644,
             with_record(lambda text: re.sub(f"(?m)^({line_of_module}[^,]*),\\d+", "\\g<1>,1",
                                             text)),
             self.PROGRAM, [["RECORD has size 1 for", module]]),
            ("RECORD naming a file the wheel lacks", 0o644,
             with_record(lambda text: text + "vorpel/gone.py,,\n"),
             self.PROGRAM, [["RECORD lists ['vorpel/gone.py'], which the wheel lacks"]]),
        ]
        for label, staged_mode, change, archive_program, wanted in cases:
            with self.subTest(label), tempfile.TemporaryDirectory() as work:
                path = self.packed(work, staged_mode, change)
                facts = program.Facts("elf", "x86_64")
                found = pip.wheel_findings(path, os.path.basename(path), archive_program, facts,
                                           version)
                self.assertEqual(len(found), len(wanted), found)
                for finding, words in zip(found, wanted):
                    for word in words:
                        self.assertIn(word, finding)


@needs_wheel
class MacosMinimum(unittest.TestCase):
    """A macOS wheel whose program needs a later macOS than its tag names fails the check: pip,
    naming every 11.x 11_0, would install it there."""

    def test_a_program_later_than_its_tag_is_a_finding(self):
        row = {"target": "macos-arm64", "program": "vorpel",
               "wheel_tags": ["macosx_{macos_minimum}_arm64"]}
        cases = [  # the header's minimum macOS, whether the check finds it too late for the tag
            ((11, 0), False),
            ((11, 7), True),
            ((12, 1), True),
        ]
        for minimum, too_late in cases:
            facts = program.Facts("macho", "aarch64", minimum)
            with self.subTest(minimum=minimum), tempfile.TemporaryDirectory() as work, \
                    mock.patch.object(program, "facts", return_value=facts), \
                    mock.patch.dict(os.environ, {"SOURCE_DATE_EPOCH": "1700000000"}):
                name = pip.pack_target(row, stand_in_tree(work), work)
                found = pip.wheel_findings(os.path.join(work, name), name, STAND_IN, facts,
                                           pip.table.version())
                later = [f for f in found if "needs macOS" in f]
                self.assertEqual(bool(later), too_late, found)
                self.assertEqual(found, later, "nothing else is wrong with the wheel")

    def test_pip_on_a_mac_refuses_a_tag_of_another_name(self):
        """pip given the macOS tags of an arm64 Mac takes the wheel of pip's name for the machine,
        and no other: not aarch64, nor a release before arm64 Macs."""
        facts = program.Facts("macho", "aarch64", (11, 0))
        cases = [("macosx_{macos_minimum}_arm64", True), ("macosx_{macos_minimum}_aarch64", False),
                 ("macosx_10_16_arm64", False)]
        with tempfile.TemporaryDirectory() as work, \
                mock.patch.object(program, "facts", return_value=facts), \
                mock.patch.dict(os.environ, {"SOURCE_DATE_EPOCH": "1700000000"}):
            python = pip.venv(os.path.join(work, "venv"))
            tree = stand_in_tree(work)
            for number, (tag, taken) in enumerate(cases):
                with self.subTest(tag):
                    folder = os.path.join(work, f"wheels-{number}")
                    os.mkdir(folder)
                    row = {"target": "macos-arm64", "program": "vorpel", "wheel_tags": [tag]}
                    name = pip.pack_target(row, tree, folder)
                    took = pip.picked(python, pip.platform_tags("macos", "aarch64"),
                                      ["--no-index", "--find-links", folder, "vorpel"],
                                      os.path.join(work, f"pip-{number}"), pip.pip_env())
                    self.assertEqual(took, name if taken else "none")

    def test_a_program_later_than_its_rows_promise_is_a_finding(self):
        cases = [  # the row's macos_minimum, the header's, whether it breaks the promise
            ("11.0", (11, 0), False),
            ("11.0", (11, 7), True),
            ("12.0", (11, 0), False),
            (None, (13, 0), False),
        ]
        for promised, minimum, broken in cases:
            with self.subTest(promised=promised, minimum=minimum):
                row = {"target": "macos-arm64", **({"macos_minimum": promised} if promised else {})}
                found = pip.promise_findings(row, program.Facts("macho", "aarch64", minimum))
                self.assertEqual(bool(found), broken, found)
                if broken:
                    self.assertIn("macos-arm64", found[0])
                    self.assertIn(promised, found[0])


def edit_package(folder, change):
    with open(os.path.join(folder, "package.json")) as fields:
        edited = json.load(fields)
    change(edited)
    npm.package_json(folder, edited)


@unittest.skipUnless(shutil.which("npm"), "no npm")
class NpmPackageFields(unittest.TestCase):
    """The fields that decide what each manager makes of the packages: the main package alone has
    the bin and its one install script and names no dependency; a platform package has neither."""

    def packed(self, work, stage, change):
        folder = os.path.join(work, "staged")
        stage(folder)
        edit_package(folder, change)
        return os.path.join(work, npm.npm_pack(folder, work))

    def test_the_main_package(self):
        rows = table.load()
        platforms = [(row["npm"]["package"], npm.platform_key(row["npm"]["os"], row["npm"]["cpu"]))
                     for row in rows]
        cases = [  # label, the change to package.json, what a finding must say (None: no finding)
            ("as built", lambda fields: None, None),
            ("platform packages by registry version",
             lambda fields: fields.update(
                 optionalDependencies={package: "0.1.0" for package, _ in platforms}),
             "optionalDependencies"),
            ("a second install script",
             lambda fields: fields["scripts"].update(preinstall="node install.js"), "has scripts"),
            ("no bin", lambda fields: fields.pop("bin"), "bin None"),
            ("the bin is not the launcher",
             lambda fields: fields.update(bin={"vorpel": "index.js"}), "bin {"),
        ]
        for label, change, finding in cases:
            with self.subTest(label), tempfile.TemporaryDirectory() as work:
                tarball = self.packed(work, lambda folder: npm.stage_main(folder, "0.1.0", rows),
                                      change)
                found = npm.main_findings(tarball, "vorpel-0.1.0.tgz", platforms, "0.1.0")
                if finding is None:
                    self.assertEqual(found, [])
                else:
                    self.assertTrue(found and all(finding in f for f in found), found)

    def test_a_platform_package(self):
        row = table.target("linux-x86_64")
        facts = program.Facts("elf", "x86_64")
        packed = b"a stand-in program"
        cases = [  # label, the change to package.json, the archive's program, what a finding says
            # (None: none)
            ("as built", lambda fields: None, packed, None),
            ("today's bin back", lambda fields: fields.update(bin={"vorpel": "bin/vorpel"}), packed,
             "declares a bin"),
            ("an install script",
             lambda fields: fields.update(scripts={"postinstall": "node x.js"}), packed,
             "has scripts"),
            ("a dependency", lambda fields: fields.update(dependencies={"left-pad": "1.3.0"}),
             packed, "dependencies"),
            ("the archive's program of the same size, other bytes", lambda fields: None,
             b"a stand-in progrbm", "package/bin/vorpel is not its archive's program"),
        ]
        for label, change, archive_program, finding in cases:
            with self.subTest(label), tempfile.TemporaryDirectory() as work:
                program_path = os.path.join(work, "vorpel")
                with open(program_path, "wb") as out:
                    out.write(packed)
                tarball = self.packed(
                    work, lambda folder: npm.stage_platform(folder, "0.1.0", row, program_path),
                    change)
                found, _ = npm.platform_findings(tarball, "p.tgz", archive_program, facts, "0.1.0")
                if finding is None:
                    self.assertEqual(found, [])
                else:
                    self.assertTrue(found and all(finding in f for f in found), found)


class FakeNpmCi:
    """Stands in for the install check's commands on a linux x64 machine: npm ci installs into
    node_modules the packages of the platforms that INSTALLED gives for the --os and --cpu it was
    given (this machine's without them), as npm links .bin/vorpel: the program itself where the
    install script runs, else the launcher."""
    host = ("linux", "x64")

    def __init__(self, installed, scripts_run):
        self.installed, self.scripts_run = installed, scripts_run
        self.rows = {(row["npm"]["os"], row["npm"]["cpu"]): row for row in table.load()}
        self.asked = []

    def run(self, command, cwd, env=None, capture=False, what=None):
        if command[0] != "npm":  # .bin/vorpel --mode zandle --id ci
            return "MOCK_ZANDLE_UP:ci\n"
        named = (command[command.index("--os") + 1], command[command.index("--cpu") + 1]) \
            if "--os" in command else self.host
        self.asked.append(named)
        modules = os.path.join(cwd, "node_modules")
        shutil.rmtree(modules, ignore_errors=True)
        os.makedirs(os.path.join(modules, ".bin"))
        for platform in self.installed(named):
            row = self.rows[platform]
            os.makedirs(os.path.join(modules, row["npm"]["package"], "bin"))
            open(os.path.join(modules, row["npm"]["package"], "bin", row["program"]), "w").close()
        host_program = os.path.join(modules, self.rows[self.host]["npm"]["package"], "bin",
                                    "vorpel")
        if self.scripts_run and named == self.host and os.path.exists(host_program):
            os.symlink(host_program, os.path.join(modules, ".bin", "vorpel"))
        else:
            with open(os.path.join(modules, ".bin", "vorpel"), "w") as launcher:
                launcher.write("#!/usr/bin/env node\n")

    def fits(self, path, os_name, cpu):
        pass


class NpmCiEverywhere(unittest.TestCase):
    def test_npm_ci_for_each_platform_installs_that_platforms_package_alone(self):
        rows = table.load()
        every = [(row["npm"]["os"], row["npm"]["cpu"]) for row in rows]
        host = FakeNpmCi.host
        scripts_off = {"npm_config_ignore_scripts": "true"}
        cases = [  # label, npm's version, what its npm ci installs for the platform named, the
            # environment, the platforms it is asked for, the failure's words (None: it passes)
            ("as npm does", (10, 9, 4), lambda named: [named], {}, every, None),
            ("as npm does, scripts off", (10, 9, 4), lambda named: [named], scripts_off, every,
             None),
            ("this machine's package too", (10, 9, 4), lambda named: sorted({named, host}), {},
             every[:2],
             "--os linux --cpu arm64 installed ['@vorpel/linux-x64', '@vorpel/linux-arm64'], "
             "not @vorpel/linux-arm64 alone"),
            ("every platform's", (10, 9, 4), lambda named: every, {}, every[:1],
             "npm ci for this machine installed ['@vorpel/linux-x64', '@vorpel/linux-arm64', "),
            ("this machine's alone", (10, 9, 4), lambda named: [host], {}, every[:2],
             "installed ['@vorpel/linux-x64'], not @vorpel/linux-arm64 alone"),
            ("this machine's alone, from an npm whose --os and --cpu choose nothing", (10, 0, 0),
             lambda named: [host], {}, [host], None),
        ]
        self.assertEqual(every[:2], [host, ("linux", "arm64")],
                         "the cases name the table's first rows")
        for label, version, installed, env, asked, failure in cases:
            fake = FakeNpmCi(installed, not env)
            with self.subTest(label), tempfile.TemporaryDirectory() as project, \
                    mock.patch.object(npm, "npm_version", return_value=version), \
                    mock.patch("sys.stdout", io.StringIO()):
                if failure is None:
                    npm.ci_everywhere(fake, project, env)
                else:
                    with self.assertRaises(steps.Failed) as raised:
                        npm.ci_everywhere(fake, project, env)
                    self.assertIn(failure, str(raised.exception))
                self.assertEqual(fake.asked, asked)


class NpmMap(unittest.TestCase):
    PLATFORMS = [("@vorpel/linux-x64", "linux-x64"), ("@vorpel/win32-x64", "win32-x64")]

    def test_each_os_cpu_once_naming_its_own_package(self):
        linux, win32 = ("linux-x64", "@vorpel/linux-x64"), ("win32-x64", "@vorpel/win32-x64")
        cases = [  # platforms.json's pairs, the platform packages, what a finding must say
            # (None: none)
            ([linux, win32], self.PLATFORMS, None),
            ([linux, ("linux-x64", "@vorpel/win32-x64")], self.PLATFORMS, "maps linux-x64 twice"),
            ([("linux-x64", "@vorpel/win32-x64"), ("win32-x64", "@vorpel/linux-x64")],
             self.PLATFORMS, "maps linux-x64 to @vorpel/win32-x64, not to @vorpel/linux-x64"),
            ([linux], self.PLATFORMS, "leaves out win32-x64"),
            ([linux, win32, ("sunos-x64", "@vorpel/sunos")], self.PLATFORMS,
             "maps sunos-x64, for which there is no platform package"),
            # Two rows of one os-cpu: a map keyed by os-cpu keeps one of them.
            ([linux], [("@vorpel/linux-x64", "linux-x64"), ("@vorpel/linux-x64-musl", "linux-x64")],
             "@vorpel/linux-x64 and @vorpel/linux-x64-musl are both for linux-x64"),
        ]
        for pairs, platforms, says in cases:
            with self.subTest(pairs=pairs, platforms=platforms):
                found = npm.map_findings("vorpel-0.1.0.tgz", pairs, platforms)
                if says is None:
                    self.assertEqual(found, [])
                else:
                    self.assertTrue(any(says in line for line in found), found)

    def test_the_map_written_is_read_back_with_every_pair(self):
        rows = [{"npm": {"os": "linux", "cpu": "x64", "package": "@vorpel/linux-x64"}},
                {"npm": {"os": "darwin", "cpu": "arm64", "package": "@vorpel/darwin-arm64"}}]
        with tempfile.TemporaryDirectory() as folder:
            npm.stage_main(folder, "0.1.0", rows)
            with open(os.path.join(folder, "platforms.json")) as written:
                pairs = json.load(written, object_pairs_hook=list)
        platforms = [("@vorpel/linux-x64", "linux-x64"), ("@vorpel/darwin-arm64", "darwin-arm64")]
        self.assertEqual(npm.map_findings("main", pairs, platforms), [])


class RecordingRegistry(unittest.TestCase):
    def test_records_every_request_once(self):
        with registry.Recorder() as recorder:
            self.assertEqual(recorder.requests(), [])
            for path in ("/vorpel", "/simple/vorpel/"):
                with self.assertRaises(urllib.error.HTTPError) as answer:
                    urllib.request.urlopen(recorder.url.rstrip("/") + path, timeout=10)
                self.assertEqual(answer.exception.code, 404)
            self.assertEqual(recorder.requests(), ["GET /vorpel", "GET /simple/vorpel/"])
            self.assertEqual(recorder.requests(), [])
            recorder.expect_none("nothing since")
            audit = urllib.request.Request(recorder.url + "-/npm/v1/security/audits/quick",
                                           method="POST", data=b"{}")
            with self.assertRaises(urllib.error.HTTPError):
                urllib.request.urlopen(audit, timeout=10)
            with self.assertRaisesRegex(steps.Failed, "an audit asked the registry"):
                recorder.expect_none("an audit")
            recorder.expect_none("nothing since the audit")


class NothingLeft(unittest.TestCase):
    def test_only_empty_folders_of_vorpel_may_stay(self):
        cases = [  # what the folder holds after uninstalling, whether that passes
            ({"folders": ["@vorpel"]}, True),
            ({"folders": [".bin", "other"], "files": ["other/index.js"]}, True),
            ({"folders": ["@vorpel/linux-x64"]}, False),
            ({"folders": ["@vorpel"], "files": ["@vorpel/README.md"]}, False),
            ({"folders": [".bin"], "files": [".bin/VORPEL.cmd"]}, False),
            # A link into a removed package.
            ({"folders": [".bin"], "links": [".bin/vorpel"]}, False),
        ]
        for held, passes in cases:
            with self.subTest(held), tempfile.TemporaryDirectory() as folder:
                for name in held.get("folders", []):
                    os.makedirs(os.path.join(folder, name))
                for name in held.get("files", []):
                    open(os.path.join(folder, name), "w").close()
                for name in held.get("links", []):
                    os.symlink("../@vorpel/linux-x64/bin/vorpel", os.path.join(folder, name))
                if passes:
                    check_installs.nothing_left(folder)
                else:
                    with self.assertRaisesRegex(steps.Failed, "left behind"):
                        check_installs.nothing_left(folder)


class DocumentedBlocks(unittest.TestCase):
    README = ("Install:\n\n- pip:\n\n  <!-- check-channels: pip-folder run -->\n  ```sh\n"
              "  pip install --no-index --find-links DIR vorpel\n  ```\n")
    PAGE = ("<!-- check-channels: pip-folder run -->\n"
            "```sh\npip install --no-index --find-links DIR vorpel\n```\n\n"
            "<!-- check-channels: npm-folder run -->\n"
            "```sh\nnpm install --no-audit DIR/vorpel-VERSION.tgz\n```\n")

    def docs(self, folder, page):
        paths = (os.path.join(folder, "README.md"), os.path.join(folder, "packaging.md"))
        for path, text in zip(paths, (self.README, page)):
            with open(path, "w") as doc:
                doc.write(text)
        return paths

    def test_blocks_as_a_reader_pastes_them(self):
        with tempfile.TemporaryDirectory() as folder:
            paths = self.docs(folder, self.PAGE)
            # The README's block sits in a list item, indented.
            self.assertEqual(check_installs.documented("pip-folder", "run", paths),
                             "pip install --no-index --find-links DIR vorpel\n")
            self.assertEqual(check_installs.documented("npm-folder", "run", paths),
                             "npm install --no-audit DIR/vorpel-VERSION.tgz\n")

    def test_a_block_that_differs_between_the_docs_or_is_missing_fails(self):
        with tempfile.TemporaryDirectory() as folder:
            paths = self.docs(folder, self.PAGE.replace("--no-index ", ""))
            for project, says in (("pip-folder", "differs"), ("pip-vendored", "no block")):
                with self.subTest(project), self.assertRaisesRegex(steps.Failed, says):
                    check_installs.documented(project, "run", paths)


class ManagerShims(unittest.TestCase):
    """Each row's command: a shim written whole before the rows start, and the one that its name
    finds on the row's PATH."""

    def test_shim_is_renamed_into_place_and_runs_the_pinned_program(self):
        with tempfile.TemporaryDirectory() as work:
            pinned = os.path.join(work, "pinned")
            os.makedirs(pinned)
            with open(os.path.join(pinned, "tool"), "w") as tool:
                tool.write('#!/bin/sh\necho "pinned $*"\n')
            os.chmod(os.path.join(pinned, "tool"), 0o755)
            manager = managers.Manager("npm 0", "npm", "npm-0", ["FOLDER/tool"], None, False, "npm")
            with mock.patch.object(managers.tools, "folder", return_value=pinned):
                shim = managers.write_shim(os.path.join(work, "shims"), manager)
            self.assertEqual(shim, os.path.join(work, "shims", "npm"))
            self.assertEqual(os.listdir(os.path.join(work, "shims")), ["npm"])
            self.assertEqual(os.stat(shim).st_mode & 0o777, 0o755)
            done = subprocess.run([shim, "--version"], capture_output=True, text=True, check=True)
            self.assertEqual(done.stdout, "pinned --version\n")

    def test_a_shim_that_its_name_does_not_find_fails_the_row(self):
        with tempfile.TemporaryDirectory() as work:
            own, other = os.path.join(work, "own"), os.path.join(work, "other")
            for folder in (own, other):
                os.makedirs(folder)
                with open(os.path.join(folder, "pnpm"), "w") as shim:
                    shim.write("#!/bin/sh\n")
                os.chmod(os.path.join(folder, "pnpm"), 0o755)
            shim, path = os.path.join(own, "pnpm"), os.pathsep.join([own, other])
            managers.own_command("pnpm 0", shim, path)
            os.chmod(shim, 0o644)  # not runnable: the name finds the later one
            with self.assertRaisesRegex(steps.Failed,
                                        f"pnpm on its PATH is {other}/pnpm, not its shim"):
                managers.own_command("pnpm 0", shim, path)
            os.remove(shim)
            with self.assertRaisesRegex(steps.Failed, "not its shim"):
                managers.own_command("pnpm 0", shim, path)

    def test_a_rows_failure_names_the_case_or_the_setup_that_failed(self):
        def fails():
            raise steps.Failed("the fault")

        def broken():
            raise LookupError("a fault of the check")

        cases = [  # what the row does, its cases as recorded, its failure
            ("passes in its case", lambda run: run.case("one", lambda: None), [("one", "pass", 0)],
             None),
            ("fails in its case", lambda run: run.case("one", fails), [("one", "FAIL", 0)],
             "the fault"),
            ("fails before any case", lambda run: fails(), [("(setup)", "FAIL", "-")], "the fault"),
            ("breaks in its case", lambda run: run.case("one", broken),
             [("one", "FAIL", 0), ("(error)", "FAIL", "-")], "LookupError: a fault of the check"),
        ]
        for what, does, recorded, failure in cases:
            with self.subTest(what):
                class Run(managers.Run):
                    def __init__(self, installs, manager, recorder, cases, shims):
                        self.cases, self.installs = cases, mock.Mock(registry=mock.Mock(seen=[]))

                    def all(self):
                        does(self)
                results = {}
                with mock.patch.object(managers, "Run", Run), \
                        mock.patch.object(managers.registry, "Recorder", mock.MagicMock()):
                    managers.run_one(None, mock.Mock(label="pnpm 0"), {}, results)
                self.assertEqual(results["pnpm 0"][1:], (failure, recorded))


@unittest.skipUnless(shutil.which("node"), "needs node")
class InstallScript(unittest.TestCase):
    """install.js in a small node_modules: it points the manager's own link .bin/vorpel at the
    program, and never touches the bin file, which deno and pnpm's shims run as JavaScript."""

    def tree(self, work, link):
        modules = os.path.join(work, "node_modules")
        main = os.path.join(modules, "vorpel")
        os.makedirs(os.path.join(main, "bin"))
        source = os.path.join(table.ROOT, "packaging", "npm", "vorpel")
        for name in ("install.js", "index.js", "bin/vorpel"):
            shutil.copy(os.path.join(source, name), os.path.join(main, name))
        key = subprocess.run(["node", "-p", "process.platform + '-' + process.arch"],
                             capture_output=True, text=True, check=True).stdout.strip()
        with open(os.path.join(main, "platforms.json"), "w") as platforms:
            json.dump({key: "@vorpel/here"}, platforms)
        platform = os.path.join(modules, "@vorpel", "here")
        os.makedirs(os.path.join(platform, "bin"))
        with open(os.path.join(platform, "package.json"), "w") as fields:
            json.dump({"name": "@vorpel/here", "version": "0.0.0", "program": "bin/vorpel"}, fields)
        with open(os.path.join(platform, "bin", "vorpel"), "wb") as program:
            program.write(b"\x7fELF the program")
        os.makedirs(os.path.join(modules, ".bin"))
        bin_link = os.path.join(modules, ".bin", "vorpel")
        if link == "link":
            os.symlink("../vorpel/bin/vorpel", bin_link)
        elif link == "shim":
            with open(bin_link, "w") as shim:
                shim.write('#!/bin/sh\nexec node "$basedir/../vorpel/bin/vorpel" "$@"\n')
        return main, bin_link, os.path.join(platform, "bin", "vorpel")

    def test_only_the_managers_link_is_pointed_at_the_program(self):
        cases = [  # what .bin/vorpel is, whether it ends at the program, what the script says
            ("link", True, ""),
            ("shim", False,
             "vorpel: the launcher stays: node_modules/.bin/vorpel is not a link to it\n"),
            ("none", False,
             "vorpel: the launcher stays: no node_modules/.bin/vorpel beside this package\n"),
        ]
        for link, pointed, said in cases:
            with self.subTest(link=link), tempfile.TemporaryDirectory() as work:
                main, bin_link, program_path = self.tree(work, link)
                done = subprocess.run(["node", "install.js"], cwd=main, capture_output=True,
                                      text=True)
                self.assertEqual((done.returncode, done.stdout), (0, said))
                with open(os.path.join(main, "bin", "vorpel"), "rb") as launcher:
                    self.assertTrue(launcher.read().startswith(b"#!/usr/bin/env node\n"),
                                    "the bin file was replaced")
                ends_at_program = (os.path.exists(bin_link)
                                   and os.path.samefile(bin_link, program_path))
                self.assertEqual(ends_at_program, pointed)
                if pointed:
                    self.assertEqual(os.readlink(bin_link),
                                     os.path.join("..", "@vorpel", "here", "bin", "vorpel"))
                self.assertEqual(sorted(os.listdir(os.path.dirname(bin_link))),
                                 [] if link == "none" else ["vorpel"])


if __name__ == "__main__":
    unittest.main()
