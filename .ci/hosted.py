#!/usr/bin/env python3
"""The hosted-CI matrix: one entry per row of .ci/targets.json, with the
runner that the row names for its own machine; a row without one is an
error, so a new row of the table brings its job with it.

    hosted.py matrix        prints {"include": [...]}; with GITHUB_OUTPUT
                            set, also writes it there as matrix=...
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import release  # noqa: E402


def matrix(rows):
    missing = [row["target"] for row in rows if not row.get("runner")]
    if missing:
        raise ValueError(f".ci/targets.json: no runner for {', '.join(missing)}")
    return {"include": [{"target": row["target"], "platform": row["platform"], "runner": row["runner"]}
                        for row in rows]}


def main():
    if sys.argv[1:] != ["matrix"]:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        entries = matrix(release.load_targets())
    except ValueError as error:
        print(f"hosted.py: {error}", file=sys.stderr)
        return 1
    text = json.dumps(entries)
    print(text)
    if os.environ.get("GITHUB_OUTPUT"):
        with open(os.environ["GITHUB_OUTPUT"], "a") as output:
            output.write(f"matrix={text}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
