"""The vorpel program that this package installed.

    import vorpel, subprocess
    subprocess.run([vorpel.program_path(), "--mode", "zandle"])

The package puts the native program itself on the environment's PATH
(the scripts folder), so a plain "vorpel" starts it with no interpreter
in between; program_path() is for suites that start it by path, and
python -m vorpel runs it too.
"""
import os

# The script's name on each kind of system, and the folders pip puts
# scripts in: bin/ on POSIX, Scripts\ on Windows.
_PROGRAMS = ("vorpel", "vorpel.exe")
_SCRIPT_FOLDERS = ("bin", "Scripts")
_HERE = os.path.dirname(os.path.abspath(__file__))


def __getattr__(name):
    # Asked for when read: importlib.metadata would add to every start of
    # python -m vorpel what Python's own start costs, twice over.
    if name == "__version__":
        import importlib.metadata
        return importlib.metadata.version("vorpel")
    raise AttributeError(f"module 'vorpel' has no attribute {name!r}")


def program_path():
    """The absolute path of the installed program, wherever pip put the scripts."""
    for path in _installed_files():
        if (os.path.basename(path) in _PROGRAMS and os.path.basename(os.path.dirname(path)) in _SCRIPT_FOLDERS
                and os.path.isfile(path)):
            return path
    raise FileNotFoundError("vorpel: the program that this package installs is missing")


def _installed_files():
    """The absolute paths in the installed distribution's file list: the
    RECORD of the one vorpel dist-info beside this package, read directly
    because that is quick, else what importlib.metadata finds."""
    site = os.path.dirname(_HERE)
    infos = [name for name in os.listdir(site) if name.startswith("vorpel-") and name.endswith(".dist-info")]
    record = os.path.join(site, infos[0], "RECORD") if len(infos) == 1 else None
    if record and os.path.isfile(record):
        with open(record, encoding="utf-8") as rows:
            return [os.path.abspath(os.path.join(site, _record_path(row))) for row in rows if row.strip()]
    import importlib.metadata
    return [os.path.abspath(file.locate()) for file in importlib.metadata.distribution("vorpel").files or ()]


def _record_path(row):
    """The path of a RECORD row (path,hash,size; CSV, so a path with a
    comma or a quote is quoted), without the csv module, whose import
    costs what the rest of python -m vorpel does."""
    path = row.rstrip("\r\n").rsplit(",", 2)[0]
    return path[1:-1].replace('""', '"') if path.startswith('"') else path
