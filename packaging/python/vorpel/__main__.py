"""python -m vorpel ARGS...: runs the installed program with those arguments.

On POSIX the interpreter replaces itself with the program (exec), so the
process's id, signals, streams and exit code are the program's own. Windows
has no exec that keeps the process, so there it runs the program and exits
with its code.
"""
import os
import sys

try:
    # The C module that signal wraps: signal's enums would add a third to
    # the start.
    import _signal as signal
except ImportError:
    import signal

from vorpel import program_path

# Python starts with these ignored, and an exec keeps what is ignored; the
# program gets the defaults, as subprocess gives its children.
_SIGNALS_PYTHON_IGNORES = ("SIGPIPE", "SIGXFZ", "SIGXFSZ")


def _exec(arguments):
    for name in _SIGNALS_PYTHON_IGNORES:
        if hasattr(signal, name):
            signal.signal(getattr(signal, name), signal.SIG_DFL)
    os.execv(arguments[0], arguments)


def _run(arguments):
    import subprocess  # Windows only: its import costs as much as the rest of a start
    program = subprocess.Popen(arguments)
    while True:
        try:
            return program.wait()
        except KeyboardInterrupt:
            # The console sent the program the same Ctrl+C; its exit code
            # says what came of it.
            continue


def main():
    arguments = [program_path(), *sys.argv[1:]]
    if os.name == "nt":
        sys.exit(_run(arguments))
    _exec(arguments)


if __name__ == "__main__":
    main()
