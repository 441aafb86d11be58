"""The container rehearsal's reading of the workflows, the environment of its steps and of every
command in a root, its table of a job's stages, and each rehearsal's own roots."""
import contextlib
import io
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import unittest.mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from vorpelci import container, stages, steps  # noqa: E402
from vorpelci import workflow_rules as workflows  # noqa: E402


class Jobs(unittest.TestCase):
    def test_each_container_job_runs_its_run_steps_after_the_checkout(self):
        jobs = container.container_jobs()
        self.assertIn("local-ci", jobs)
        for name, job in jobs.items():
            with self.subTest(name):
                commands = [command for _, command in container.job_steps(job)]
                self.assertEqual(commands[0], workflows.SAFE_DIRECTORY)
                self.assertTrue(any(command.startswith("bash .ci/run") for command in commands),
                                commands)

    def test_steps_before_the_checkout_and_uses_steps_are_left_out(self):
        job = {"steps": [{"run": "echo before"}, {"uses": "actions/checkout@0123 # v7"},
                         {"run": "echo one", "name": "first"},
                         {"uses": "actions/upload-artifact@4567"}, {"run": "echo two"}]}
        self.assertEqual(container.job_steps(job),
                         [("first", "echo one"), ("echo two", "echo two")])


class Environment(unittest.TestCase):
    def test_the_runners_variables_and_the_machines_network_settings_alone(self):
        outside = {"NODE_EXTRA_CA_CERTS": "/etc/ssl/certs/ca-certificates.crt",
                   "https_proxy": "http://proxy:3128", "VORPEL_TOOLS_HOME": "/opt/elsewhere",
                   "PATH": "/root/.pyenv/shims:/usr/bin"}
        with unittest.mock.patch.dict(os.environ, outside, clear=True):
            env = container.environment()
        self.assertEqual(env["NODE_EXTRA_CA_CERTS"], outside["NODE_EXTRA_CA_CERTS"])
        self.assertEqual(env["https_proxy"], outside["https_proxy"])
        self.assertNotIn("VORPEL_TOOLS_HOME", env)
        self.assertNotIn("pyenv", env["PATH"])
        self.assertEqual((env["GITHUB_WORKSPACE"], env[stages.CHEAPEST], env["CI"]),
                         (container.WORKSPACE, "1", "true"))

    def test_a_command_in_a_root_gets_the_roots_environment_not_this_machines(self):
        # A stand-in chroot runs the command here, with the environment it is given.
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        chroot = os.path.join(work, "chroot")
        with open(chroot, "w") as script:
            script.write('#!/bin/sh\nshift\nexec "$@"\n')
        os.chmod(chroot, 0o755)
        real_run = subprocess.run

        def run(command, **options):
            return real_run([chroot if command[0] == "chroot" else command[0], *command[1:]],
                            **options)
        outside = {**os.environ, "TMPDIR": os.path.join(work, "not-in-the-root"),
                   "https_proxy": "http://proxy:3128"}
        # What update-ca-certificates does first, and a look at what it was given.
        seen = shlex.quote(os.path.join(work, "seen"))
        command = ["sh", "-c",
                   'made=$(mktemp "${TMPDIR:-/tmp}/ca-certificates.tmp.XXXXXX") && rm "$made" && '
                   f'echo "$https_proxy" >{seen}']
        with unittest.mock.patch.dict(os.environ, outside, clear=True), \
                unittest.mock.patch.object(container.subprocess, "run", run):
            container.in_root("/nonexistent-root", command)
        with open(os.path.join(work, "seen")) as seen:
            self.assertEqual(seen.read(), "http://proxy:3128\n")
        with unittest.mock.patch.object(container.subprocess, "run", run), \
                contextlib.redirect_stdout(io.StringIO()), \
                self.assertRaises(steps.Failed) as failure:
            container.in_root("/nonexistent-root", ["sh", "-c", "exit 3"])
        self.assertIn("chroot /nonexistent-root sh -c exit 3: exit code 3", str(failure.exception))


# A job's log as .ci/run writes it: the not-rehearsed stages pass in 0 s.
JOB_LOG = """[local-ci] step 'bash .ci/run'
[03:00:00] == stage: lint
[03:00:05] lint: shellcheck
[03:00:12] == stage: lint passed in 12 s
[03:00:12] == stage: test
[03:00:40] == stage: test FAILED: cmake --workflow --preset test: exit code 1 in 28 s
[03:00:40] == stage: wine
[03:00:40] wine: not rehearsed: its emulator needs a user namespace of its own, which a chroot \
cannot make
[03:00:40] == stage: wine passed in 0 s
[03:00:40] == stage: qemu
[03:00:40] == stage: qemu not run: no emulator in a chroot in 0 s
[03:00:40] == stage: container
[03:00:40] container: this is the rehearsal: it is not run again inside it
[03:00:40] == stage: container passed in 0 s
[03:00:40] == stage: ports
[03:00:41] ports: the zig build of ... (the tool's output says it did not run a test)

stage            duration   result
lint                 12 s   passed
test                 28 s   FAILED: cmake --workflow --preset test: exit code 1
wine                  0 s   passed
qemu                  0 s   not run: no emulator in a chroot
container             0 s   passed
total                40 s   FAILED
[local-ci] step 'echo after'
after
"""


class StageTable(unittest.TestCase):
    def test_a_stage_that_did_not_run_reads_not_run(self):
        asked = ["lint", "test", "wine", "qemu", "container", "ports", "musl"]
        results = {name: (seconds, result)
                   for name, seconds, result in container.stage_results(JOB_LOG, asked)}
        self.assertEqual(list(results), asked)
        cases = [("lint", 12, "passed"),
                 ("test", 28, "FAILED: cmake --workflow --preset test: exit code 1"),
                 ("wine", None, "not run: not rehearsed: its emulator needs a user namespace of "
                                "its own, which a chroot cannot make"),
                 ("qemu", None, "not run: no emulator in a chroot"),
                 ("container", None,
                  "not run: this is the rehearsal: it is not run again inside it"),
                 ("ports", None, "FAILED: started and never ended"), ("musl", None, "not run")]
        for name, seconds, result in cases:
            with self.subTest(name):
                self.assertEqual(results[name], (seconds, result))

    def test_the_printed_log_has_the_rehearsals_table_in_place_of_the_jobs(self):
        printed = container.without_stage_tables(JOB_LOG) + container.stage_table(
            "local-ci", container.stage_results(JOB_LOG, ["lint", "wine"]))
        self.assertNotIn("0 s   passed", printed)
        self.assertNotIn("total", printed)
        self.assertIn("[local-ci] step 'echo after'\nafter\n", printed)
        self.assertEqual(printed.splitlines()[-2:],
                         ["lint                 12 s   passed",
                          "wine                    -   not run: not rehearsed: its emulator needs "
                          "a user namespace of its own, which a chroot cannot make"])

    def test_the_stages_are_those_that_the_jobs_steps_ask_for(self):
        jobs = container.container_jobs()
        self.assertEqual(container.stages_of(jobs["local-ci"]), list(stages.STAGES))
        self.assertEqual(container.stages_of(jobs["release"]), ["dist", "wine", "qemu"])
        job = {"steps": [{"uses": "actions/checkout@0123"},
                         {"run": "bash .ci/run test dist && echo done"},
                         {"run": "sh .ci/run dist ports"}]}
        self.assertEqual(container.stages_of(job), ["test", "dist", "ports"])


# A rehearsal-like user of a container root: in its own folder it makes
# the root of a job, says it is in, waits for the other as ROLE says, checks
# that its root is whole, then removes it as the rehearsal does.
ROOT_USER = r"""
import os, sys, time
layer, name, other, signals, role = sys.argv[1:]
sys.path.insert(0, layer)
from vorpelci import container
with container.own_folder() as (run, lock):
    root = os.path.join(run, "local-ci")
    os.makedirs(os.path.join(root, "etc"), exist_ok=True)
    open(os.path.join(root, "etc", "debian_version"), "w").close()
    with open(os.path.join(signals, name + "-in"), "w") as said:
        said.write(run)
    deadline = time.monotonic() + 120
    while (role == "waits-for-the-other-to-end"
           and not os.path.exists(os.path.join(signals, other + "-out"))):
        if time.monotonic() > deadline:
            sys.exit(f"{name}: the other rehearsal never ended")
        time.sleep(0.05)
    if not os.path.exists(os.path.join(root, "etc", "debian_version")):
        sys.exit(f"{name}: its root was removed by another")
    container.remove_root(root)
open(os.path.join(signals, name + "-out"), "w").close()
"""


class OwnRoots(unittest.TestCase):
    """Two rehearsals side by side, a stand-in umount that logs what it is asked to take down,
    and the folder of one that has ended."""

    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)
        self.home = os.path.join(self.work, "home")
        self.ended = os.path.join(self.home, "runs", "run-1-ended")
        os.makedirs(os.path.join(self.ended, "local-ci", "etc"))
        open(os.path.join(self.ended, "lock"), "w").close()
        bin_folder = os.path.join(self.work, "bin")
        os.makedirs(bin_folder)
        with open(os.path.join(bin_folder, "umount"), "w") as umount:
            umount.write('#!/bin/sh\nfor target; do :; done\necho "$target" >>"$UMOUNTED"\n'
                         'exit 32\n')
        os.chmod(os.path.join(bin_folder, "umount"), 0o755)
        self.env = {**os.environ, "PATH": bin_folder + os.pathsep + os.environ["PATH"],
                    "VORPEL_CONTAINER_HOME": self.home}

    def said(self, file):
        path = os.path.join(self.work, file)
        if not os.path.exists(path):
            return ""
        with open(path) as said:
            return said.read()

    def test_two_rehearsals_remove_their_own_roots_and_an_ended_ones_alone(self):
        layer = os.path.dirname(os.path.dirname(os.path.abspath(container.__file__)))
        processes = {}
        for name, other, role in (("a", "b", "waits-for-the-other-to-end"), ("b", "a", "plain")):
            with open(os.path.join(self.work, name + ".log"), "w") as log:
                processes[name] = subprocess.Popen(
                    [sys.executable, "-c", ROOT_USER, layer, name, other, self.work, role],
                    env={**self.env, "UMOUNTED": os.path.join(self.work, name + ".umounted")},
                    stdout=log, stderr=subprocess.STDOUT)
            deadline = time.monotonic() + 120
            while name == "a" and not self.said("a-in"):
                self.assertIsNone(processes["a"].poll(), self.said("a.log"))
                self.assertLess(time.monotonic(), deadline, "rehearsal a never made its root")
                time.sleep(0.05)
        codes = {name: process.wait(timeout=300) for name, process in processes.items()}
        self.assertEqual(codes, {"a": 0, "b": 0},
                         {name: self.said(name + ".log") for name in processes})
        runs = {name: self.said(name + "-in") for name in processes}
        self.assertNotEqual(runs["a"], runs["b"])
        self.assertFalse(os.path.exists(self.ended), "the ended rehearsal's folder is left")
        for name, run in runs.items():
            with self.subTest(name):
                self.assertEqual(os.path.dirname(run), os.path.join(self.home, "runs"))
                touched = [os.path.realpath(target)
                           for target in self.said(name + ".umounted").split()]
                mine = [os.path.realpath(folder) for folder in (run, self.ended)]
                self.assertTrue(touched, "nothing was taken down")
                self.assertTrue(all(any(target == folder or target.startswith(folder + os.sep)
                                        for folder in mine)
                                    for target in touched), touched)


if __name__ == "__main__":
    unittest.main()
