"""The files that users install: program_path() in each install layout."""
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
from vorpelci import table  # noqa: E402

PACKAGE_MODULE = os.path.join(table.ROOT, "packaging", "python", "vorpel", "__init__.py")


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



if __name__ == "__main__":
    unittest.main()
