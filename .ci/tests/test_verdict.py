"""The verdict of a run as a user reads it: tool.py run on a plan of stand-in stages, its exit
code and its final table, each case in a process of its own."""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

CI = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, CI)
from vorpelci.stages import CHEAPEST  # noqa: E402

# Argument 1: the .ci folder; the rest: tool.py's command line. The plan's stages stand in for
# this machine's.
STAND_INS = """
import sys
sys.path.insert(0, sys.argv[1])
import tool
from vorpelci import stages, steps


def passes():
    steps.log("the stand-in passes")


def fails():
    raise steps.Failed("the stand-in check found a fault")


def killed():
    steps.run(["sh", "-c", "kill -TERM $$"])


def raises():
    raise RuntimeError("a fault of the check itself")


def findings():
    raise steps.Failed("2 findings:\\n  first finding\\n  second finding")


def gathered():
    def part(name):
        if name == "two":
            raise steps.Failed("part two found a fault")
        if name == "three":
            raise LookupError("part three broke")
        steps.log(f"part {name} passes")
    steps.each(["one", "two", "three", "four"], part, "stand-in part")


def skipped():
    raise steps.NotRun("nothing here runs it")


def parts_not_run(ran):
    def part(name):
        if name not in ran:
            raise steps.NotRun("nothing here runs it")
    return lambda: steps.each(["one", "two"], part, "stand-in part")


def made():
    steps.log("the stand-in makes its files")


STANDING_IN = {"passes": passes, "fails": fails, "killed": killed, "raises": raises,
               "findings": findings, "gathered": gathered, "skipped": skipped,
               "partly": parts_not_run(["one"]), "none": parts_not_run([]), "made": made}
for name, function in STANDING_IN.items():
    tool.COMMANDS[name] = (function, "a stand-in", [])
PLAN = [stages.Stage(name, (name,)) for name in STANDING_IN if name != "made"] + [
    stages.Stage("unmade", ("fails", "passes")),
    stages.Stage("checked", ("made", "fails", "raises", "passes")),
    stages.Stage("typo", ("made", "no-such-command")),
    stages.Stage("beside", ("made", "check-release-tag v0-not-the-version &", "passes")),
]
sys.exit(tool.main(sys.argv[2:], plan=PLAN))
"""

FOUND = "FAILED: the stand-in check found a fault"
ROW = re.compile(r"^(\S+) +\d+ s   (.*)$")


def run(script, *arguments):
    done = subprocess.run([sys.executable, "-c", script, CI, *arguments], capture_output=True,
                          text=True, timeout=120)
    return done.returncode, done.stdout, done.stderr


def final_table(output):
    """The (stage, result) rows of the table that ends OUTPUT, the total's last; or None."""
    lines = output.splitlines()
    heads = [number for number, line in enumerate(lines)
             if re.match(r"^stage +duration   result$", line)]
    if not heads:
        return None
    return [ROW.match(line).groups() for line in lines[heads[-1] + 1:] if ROW.match(line)]


class Verdict(unittest.TestCase):
    def test_the_exit_code_and_the_table_of_a_run(self):
        cases = [  # stages asked, exit code, the table's rows (the total last)
            (["passes"], 0, [("passes", "passed"), ("total", "passed")]),
            (["fails", "passes"], 1, [("fails", FOUND), ("passes", "passed"), ("total", "FAILED")]),
            (["passes", "fails"], 1, [("passes", "passed"), ("fails", FOUND), ("total", "FAILED")]),
            (["killed", "passes"], 1,
             [("killed", "FAILED: sh -c kill -TERM $$: killed by SIGTERM"), ("passes", "passed"),
              ("total", "FAILED")]),
            (["raises", "passes"], 1,
             [("raises", "FAILED: RuntimeError: a fault of the check itself"), ("passes", "passed"),
              ("total", "FAILED")]),
            (["passes", "gathered"], 1,
             [("passes", "passed"), ("gathered", "FAILED: stand-in part failed: two, three"),
              ("total", "FAILED")]),
            (["skipped", "passes"], 0,
             [("skipped", "not run: nothing here runs it"), ("passes", "passed"),
              ("total", "passed, not run: skipped")]),
            (["partly", "none"], 0,
             [("partly", "passed"), ("none", "not run: stand-in part one, two: none ran"),
              ("total", "passed, not run: none")]),
            (["findings", "passes"], 1,
             [("findings", "FAILED: 2 findings:; first finding; second finding"),
              ("passes", "passed"), ("total", "FAILED")]),
            (["skipped", "fails"], 1,
             [("skipped", "not run: nothing here runs it"), ("fails", FOUND), ("total", "FAILED")]),
            # A stage of several commands: the first makes what the others take.
            (["unmade"], 1, [("unmade", FOUND), ("total", "FAILED")]),
            (["checked"], 1, [("checked", "FAILED: checked command failed: fails, raises"),
                              ("total", "FAILED")]),
            (["typo"], 1, [("typo", "FAILED: typo command failed: no-such-command"),
                           ("total", "FAILED")]),
            (["beside"], 1,
             [("beside", "FAILED: beside command failed: check-release-tag v0-not-the-version"),
              ("total", "FAILED")]),
        ]
        for asked, code, rows in cases:
            with self.subTest(" then ".join(asked)):
                status, output, errors = run(STAND_INS, "run", *asked)
                self.assertEqual(final_table(output), rows, output + errors)
                self.assertEqual(status, code, output + errors)
                self.assertNotIn("Traceback", errors)

    def test_a_failure_of_several_lines_ends_its_stage_in_one_line(self):
        _, output, _ = run(STAND_INS, "run", "findings")
        self.assertRegex(output, r"(?m)^\[[0-9:]+\] == stage: findings FAILED: 2 findings:; "
                                 r"first finding; second finding in \d+ s$")

    def test_each_part_of_a_gathered_stage_runs_and_each_failure_names_its_part(self):
        _, output, errors = run(STAND_INS, "run", "gathered")
        for line in ["part one passes", "FAIL  stand-in part two: part two found a fault",
                     "FAIL  stand-in part three: LookupError: part three broke",
                     "part four passes"]:
            self.assertIn(line, output, errors)

    def test_the_commands_after_a_stages_first_run_only_when_it_passed_and_each_runs(self):
        _, output, errors = run(STAND_INS, "run", "unmade", "checked", "typo", "beside")
        unmade, checked = output.split("== stage: checked", 1)
        self.assertNotIn("the stand-in passes", unmade, errors)
        for line in ["the stand-in makes its files",
                     "FAIL  checked command fails: the stand-in check found a fault",
                     "FAIL  checked command raises: RuntimeError", "the stand-in passes",
                     "FAIL  typo command no-such-command: no-such-command: not a command line",
                     "check-release-tag v0-not-the-version: started in the background"]:
            self.assertIn(line, checked, errors)

    def test_an_unknown_stage_runs_nothing(self):
        status, output, _ = run(STAND_INS, "run", "passes", "no-such-stage")
        self.assertEqual(status, 2)
        self.assertIn("unknown stage no-such-stage", output)
        self.assertNotIn("the stand-in passes", output)
        self.assertIsNone(final_table(output))


class Plan(unittest.TestCase):
    def test_every_command_line_of_the_plan_and_of_the_rehearsal_is_one_of_tool_py(self):
        import tool
        from vorpelci import container, hosted, stages
        from unittest import mock
        lines = [(stage.name, line) for plan in (stages.PLAN, container.cheapest_plan(stages.PLAN))
                 for stage in plan for line in stage.commands]
        with mock.patch.object(tool.manifests, "load", lambda path: {}):
            for stage, line in lines:
                with self.subTest(stage=stage, line=line):
                    tool.parser().parse_args(line.removesuffix(" &").split())
        hosted_row = dict((stage.name, stage.commands) for stage in stages.PLAN)["hosted"]
        self.assertIs(tool.COMMANDS[hosted_row[0]][0], hosted.rehearse)

    def test_a_stage_starts_early_at_its_early_stage_when_that_is_asked_before_it(self):
        from vorpelci.stages import Stage, early_starts
        plan = [Stage("a", ("a",)), Stage("b", ("b",)), Stage("c", ("c",), early="a"),
                Stage("d", ("d",), early="a")]
        cases = [  # asked, {stage: the stages started early at its start}
            (["a", "b", "c", "d"], {"a": ["c", "d"]}),
            (["b", "c", "d"], {}),
            (["c", "a", "d"], {"a": ["d"]}),
            (["a", "b"], {}),
        ]
        for asked, wanted in cases:
            with self.subTest(asked):
                found = {at: [stage.name for stage in started]
                         for at, started in early_starts(asked, plan).items()}
                self.assertEqual(found, wanted)


class Rehearsal(unittest.TestCase):
    def test_the_stages_that_the_container_rehearsal_leaves_out_say_not_run(self):
        done = subprocess.run([sys.executable, os.path.join(CI, "tool.py"), "run", "wine", "qemu",
                               "container"], env={**os.environ, CHEAPEST: "1"},
                              capture_output=True, text=True, timeout=120)
        rows = final_table(done.stdout)
        self.assertEqual([(stage, result.split(":")[0]) for stage, result in rows],
                         [("wine", "not run"), ("qemu", "not run"), ("container", "not run"),
                          ("total", "passed, not run")], done.stdout + done.stderr)
        self.assertEqual(done.returncode, 0)


# Argument 1: the .ci folder; 2: a table of targets to read in place of .ci/targets.json, or -
# for that one; the rest: tool.py's command line.
WITH_TABLE = """
import sys
sys.path.insert(0, sys.argv[1])
import tool
from vorpelci import table
if sys.argv[2] != "-":
    table.load.__defaults__ = (sys.argv[2],)
sys.exit(tool.main(sys.argv[3:]))
"""


class FrontDoor(unittest.TestCase):
    """A failure that reaches the front door is one FAILED line and exit code 1, no traceback."""

    def broken_table(self):
        with open(os.path.join(CI, "targets.json")) as real:
            rows = json.load(real)
        rows["targets"][0]["archive"] = "rar"
        path = os.path.join(tempfile.mkdtemp(), "targets.json")
        self.addCleanup(os.remove, path)
        with open(path, "w") as broken:
            json.dump(rows, broken)
        return path, rows["targets"][0]["target"]

    def test_a_table_error_is_one_failed_line(self):
        path, first = self.broken_table()
        cases = [  # the table, the command line, what its FAILED line says
            (path, ["docs", "--check"],
             f"docs: FAILED: {path}: {first}: archive 'rar' is neither tar.gz nor zip"),
            ("-", ["run-tests", "tests", "vorpel", "--emulate", "no-such-target"],
             "run-tests: FAILED: no target no-such-target in"),
            ("-", ["run-tests", "tests", "vorpel", "--emulate", "linux-x86_64"],
             "run-tests: FAILED: linux-x86_64's suite does not run under qemu-user here"),
            ("-", ["check-release-tag", "v0"], "check-release-tag: FAILED: the tag 'v0' is not v"),
        ]
        for table, command, line in cases:
            with self.subTest(command[0]):
                status, output, errors = run(WITH_TABLE, table, *command)
                self.assertEqual(errors, "")
                self.assertEqual(status, 1, output)
                self.assertIn(line, output.splitlines()[-1])

    def test_a_wrong_argument_is_a_usage_error_that_runs_nothing(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(os.rmdir, folder)
        missing = os.path.join(folder, "manifest.json")
        cases = [  # the command line, what the error says
            (["check-archive", missing], "argument MANIFEST: no manifest: "),
            (["measure-libc", "many"], "argument PAIRS: invalid int value"),
            (["install-tool", "no-such-tool"], "argument NAME: invalid choice"),
            (["hosted-suite", "linux-x86_64"], "the following arguments are required: DIST, PACKS"),
            (["no-such-command"], "invalid choice: 'no-such-command'"),
        ]
        for command, error in cases:
            with self.subTest(" ".join(command)):
                status, output, errors = run(WITH_TABLE, "-", *command)
                self.assertEqual(status, 2, output + errors)
                self.assertIn(error, errors)
                self.assertNotIn("Traceback", errors)
                self.assertEqual(output, "")


if __name__ == "__main__":
    unittest.main()
