#!/usr/bin/env python3
"""The release and CI layer's one entry point; `.ci/tool.py` lists its
commands (vorpelci/commands.py)."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vorpelci import commands  # noqa: E402

if __name__ == "__main__":
    sys.exit(commands.main(sys.argv[1:]))
