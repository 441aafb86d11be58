"""The vorpel program that this package installed.

    import vorpel, subprocess
    subprocess.run([vorpel.program_path(), "--mode", "zandle"])

The package puts the native program itself on the environment's PATH
(the scripts folder), so a plain "vorpel" starts it with no interpreter
in between; program_path() is for suites that start it by path.
"""
import importlib.metadata
import os

__version__ = importlib.metadata.version("vorpel")
# The script's name on each kind of system, and the folders pip puts
# scripts in: bin/ on POSIX, Scripts\ on Windows.
_PROGRAMS = ("vorpel", "vorpel.exe")
_SCRIPT_FOLDERS = ("bin", "Scripts")


def program_path():
    """The absolute path of the installed program, wherever pip put the scripts."""
    for file in importlib.metadata.distribution("vorpel").files or ():
        if file.name in _PROGRAMS and file.parent.name in _SCRIPT_FOLDERS:
            path = os.path.abspath(file.locate())
            if os.path.isfile(path):
                return path
    raise FileNotFoundError("vorpel: the program that this package installs is missing")
