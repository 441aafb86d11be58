"""The container rehearsal's reading of the workflows and the environment
of its steps (the rehearsal itself is the container stage)."""
import os
import sys
import unittest
import unittest.mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from vorpelci import container, stages  # noqa: E402
from vorpelci.checks import workflows  # noqa: E402


class Jobs(unittest.TestCase):
    def test_each_container_job_runs_its_run_steps_after_the_checkout(self):
        jobs = container.container_jobs()
        self.assertIn("local-ci", jobs)
        for name, job in jobs.items():
            with self.subTest(name):
                commands = [command for _, command in container.job_steps(job)]
                self.assertEqual(commands[0], workflows.SAFE_DIRECTORY)
                self.assertTrue(any(command.startswith("bash .ci/run") for command in commands), commands)

    def test_steps_before_the_checkout_and_uses_steps_are_left_out(self):
        job = {"steps": [{"run": "echo before"}, {"uses": "actions/checkout@0123 # v7"},
                         {"run": "echo one", "name": "first"}, {"uses": "actions/upload-artifact@4567"},
                         {"run": "echo two"}]}
        self.assertEqual(container.job_steps(job), [("first", "echo one"), ("echo two", "echo two")])


class Environment(unittest.TestCase):
    def test_the_runners_variables_and_the_machines_network_settings_alone(self):
        outside = {"NODE_EXTRA_CA_CERTS": "/etc/ssl/certs/ca-certificates.crt", "https_proxy": "http://proxy:3128",
                   "VORPEL_TOOLS_HOME": "/opt/elsewhere", "PATH": "/root/.pyenv/shims:/usr/bin"}
        with unittest.mock.patch.dict(os.environ, outside, clear=True):
            env = container.environment()
        self.assertEqual(env["NODE_EXTRA_CA_CERTS"], outside["NODE_EXTRA_CA_CERTS"])
        self.assertEqual(env["https_proxy"], outside["https_proxy"])
        self.assertNotIn("VORPEL_TOOLS_HOME", env)
        self.assertNotIn("pyenv", env["PATH"])
        self.assertEqual((env["GITHUB_WORKSPACE"], env[stages.CHEAPEST], env["CI"]),
                         (container.WORKSPACE, "1", "true"))


if __name__ == "__main__":
    unittest.main()
