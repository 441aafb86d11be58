#!/usr/bin/env python3
"""The release and CI layer's one entry point; `.ci/tool.py` lists its
commands (vorpelci/commands.py)."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vorpelci import commands, steps  # noqa: E402
from vorpelci.table import TableError  # noqa: E402


def main(argv, **given):
    """tool.py COMMAND [ARGUMENT...]; gives the exit code. The one place where
    a failure that no step runner took (Failed, or a table that cannot be
    right) becomes one FAILED line and exit code 1. GIVEN goes to the
    command's function: the tests give `run` a stand-in plan of stages."""
    try:
        return commands.main(argv, **given)
    except (steps.Failed, TableError) as failure:
        steps.log(f"{argv[0]}: FAILED: {failure}")
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
