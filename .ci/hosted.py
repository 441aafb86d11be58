#!/usr/bin/env python3
"""The hosted-CI matrix: one entry per row of .ci/targets.json, with the
runner that the workflow names for it. The workflow gives its runners as
JSON in VORPEL_RUNNERS ({"TARGET": "LABEL", ...}); a target without one,
or a runner for a target that the table does not hold, is an error, so a
new row of the table cannot go without its job.

    hosted.py matrix        prints {"include": [...]}; with GITHUB_OUTPUT
                            set, also writes it there as matrix=...
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import release  # noqa: E402


def matrix(runners):
    targets = [row["target"] for row in release.load_targets()]
    missing = [target for target in targets if target not in runners]
    unknown = [target for target in runners if target not in targets]
    if missing or unknown:
        raise ValueError(f"VORPEL_RUNNERS: no runner for {missing or 'none'}; "
                         f"not a target of .ci/targets.json: {unknown or 'none'}")
    return {"include": [{"target": row["target"], "platform": row["platform"], "runner": runners[row["target"]]}
                        for row in release.load_targets()]}


def main():
    if sys.argv[1:] != ["matrix"]:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        entries = matrix(json.loads(os.environ.get("VORPEL_RUNNERS", "{}")))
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
