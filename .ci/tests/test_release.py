"""The release layer's pure parts: program_path() in each install layout,
the file names that docs give, and what a program's header admits."""
import importlib.util
import os
import pathlib
import shutil
import sys
import tempfile
import unittest
from importlib.metadata import PackagePath
from unittest import mock

CI = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, CI)
import check_release  # noqa: E402
import release  # noqa: E402


PACKAGE_MODULE = os.path.join(release.ROOT, "packaging", "python", "vorpel", "__init__.py")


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
        layouts = [  # site folder, RECORD's name of the script
            ("POSIX venv", "lib/python3.11/site-packages", "../../../bin/vorpel"),
            ("Windows venv", "Lib/site-packages", "../../Scripts/vorpel.exe"),
            ("a quoted path", "lib/python3.11/site-packages", '"../../../bin/vorpel"'),
        ]
        for label, site, script in layouts:
            with self.subTest(label), tempfile.TemporaryDirectory() as root:
                site_folder = os.path.join(root, site)
                program = os.path.normpath(os.path.join(site_folder, script.strip('"')))
                os.makedirs(os.path.dirname(program))
                pathlib.Path(program).touch()
                os.makedirs(os.path.join(site_folder, "vorpel"))
                os.makedirs(os.path.join(site_folder, "vorpel-0.dist-info"))
                module_path = os.path.join(site_folder, "vorpel", "__init__.py")
                shutil.copyfile(PACKAGE_MODULE, module_path)
                with open(os.path.join(site_folder, "vorpel-0.dist-info", "RECORD"), "w") as record:
                    record.write(f"vorpel/__init__.py,sha256=x,1\n{script},sha256=y,2\nvorpel-0.dist-info/RECORD,,\n")
                self.assertEqual(load_package_module(module_path).program_path(), program)

    def test_a_missing_program_is_an_error_not_a_path(self):
        module = load_package_module()
        with tempfile.TemporaryDirectory() as site, mock.patch(
                "importlib.metadata.distribution",
                return_value=FakeDistribution(site, ["../../../bin/vorpel", "../../../bin/vorpel-other"])):
            with self.assertRaises(FileNotFoundError):
                module.program_path()


class FileNames(unittest.TestCase):
    def test_names_with_a_version(self):
        cases = [  # line, the versions it names
            ("tar -xzf vorpel-0.1.0-linux-x86_64.tar.gz", ["0.1.0"]),
            ("npm install ./vorpel-0.1.0.tgz ./vorpel-linux-x64-0.2.0.tgz", ["0.1.0", "0.2.0"]),
            ("vorpel-0.1.0-py3-none-win_amd64.whl and vorpel_0.3.1_amd64.deb", ["0.1.0", "0.3.1"]),
            ("find_package(vorpel 0.1 REQUIRED), vorpel-VERSION-TARGET.tar.gz", []),
            ("vorpel-0.1.10.tgz", ["0.1.10"]),
        ]
        for line, versions in cases:
            with self.subTest(line):
                self.assertEqual([m.group(1) for m in release.FILE_NAME.finditer(line)], versions)


class HeaderFit(unittest.TestCase):
    def test_platform_tags_fit_only_their_own_program(self):
        elf_x86, elf_arm = ("elf", "x86_64", None), ("elf", "aarch64", None)
        macho_arm = ("macho", "aarch64", (11, 7))
        cases = [
            ("manylinux_2_17_x86_64", elf_x86, True),
            ("musllinux_1_1_x86_64", elf_x86, True),
            ("manylinux_2_17_aarch64", elf_x86, False),
            ("manylinux_2_17_aarch64", elf_arm, True),
            ("win_amd64", ("pe", "x86_64", None), True),
            ("win_amd64", ("pe", "aarch64", None), False),
            ("win_amd64", elf_x86, False),
            ("macosx_11_0_arm64", macho_arm, True),
            ("macosx_11_7_arm64", macho_arm, False),
            ("macosx_10_13_x86_64", ("macho", "x86_64", (10, 13)), True),
            ("macosx_11_0_x86_64", macho_arm, False),
        ]
        for tag, facts, fits in cases:
            with self.subTest(tag=tag, facts=facts):
                self.assertEqual(check_release.platform_tag_fits(tag, facts), fits)


class Table(unittest.TestCase):
    def test_every_row_names_a_preset_that_exists(self):
        import json
        with open(os.path.join(release.ROOT, "CMakePresets.json")) as presets:
            names = {preset["name"] for preset in json.load(presets)["configurePresets"]}
        for row in release.load_targets():
            with self.subTest(row["target"]):
                self.assertIn(row["preset"], names)
                self.assertIn(row["archive"], ("tar.gz", "zip"))


if __name__ == "__main__":
    unittest.main()
