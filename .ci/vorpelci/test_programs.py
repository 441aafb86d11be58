"""The executables of each kind of test build, listed once as paths relative to the build
(with /): what packing copies, what the ports stage reads the headers of, what a packed suite
runs."""
import os

from .table import ROOT

# A POSIX build: the tests find the helpers and the program beside themselves in this layout,
# so the files run wherever they are copied together.
PROGRAM = "adapters/mock/vorpel"
TESTS = "adapters/mock/tests"
HELPERS = (f"{TESTS}/support/vorpel_recorder", f"{TESTS}/support/vorpel_launcher")

# A Windows build: the unit tests that its list (written when it is configured) names, and the
# black-box table's helpers; the table itself is a file of the sources.
WINDOWS = f"{TESTS}/windows"
WINDOWS_PROGRAM = "adapters/mock/vorpel.exe"
WINDOWS_LIST = f"{WINDOWS}/unit_tests.txt"
WINDOWS_HELPERS = (f"{WINDOWS}/vorpel_win_launch.exe", f"{WINDOWS}/vorpel_win_recorder.exe")
BLACKBOX_TABLE = os.path.join(ROOT, "adapters", "mock", "tests", "windows", "blackbox.py")


def posix_tests(root=ROOT):
    """One test executable per *_test.cpp of the sources, in name order."""
    sources = os.path.join(root, *TESTS.split("/"))
    return [f"{TESTS}/{name[:-len('.cpp')]}" for name in sorted(os.listdir(sources))
            if name.endswith("_test.cpp")]


def posix(root=ROOT):
    return [PROGRAM, *HELPERS, *posix_tests(root)]


def is_windows_build(build):
    return os.path.isfile(os.path.join(build, *WINDOWS_LIST.split("/")))


def windows_tests(build):
    """The unit tests that the Windows build's list names (its lines end in CRLF or LF)."""
    with open(os.path.join(build, *WINDOWS_LIST.split("/")), newline="") as listed:
        return [f"{WINDOWS}/{line.strip()}" for line in listed if line.strip()]


def windows(build):
    return [WINDOWS_LIST, *windows_tests(build), *WINDOWS_HELPERS]


def files(build):
    """Every file of the build that a pack of its tests holds."""
    return windows(build) if is_windows_build(build) else posix()


def executables(build):
    """The absolute paths of the build's executables, present or not."""
    return [os.path.join(build, *name.split("/")) for name in files(build) if name != WINDOWS_LIST]
