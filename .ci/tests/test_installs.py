"""What every install check runs its commands through: a command that asks the registry fails,
whether it is the check's own or a documented line."""
import contextlib
import io
import os
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from vorpelci import steps, table  # noqa: E402
from vorpelci.channels import registry  # noqa: E402
from vorpelci.checks import installs  # noqa: E402

# A program that asks npm's registry for vorpel, as a name resolved on a registry would.
ASKS = """import os, urllib.request
try:
    urllib.request.urlopen(os.environ["npm_config_registry"] + "vorpel")
except OSError:
    pass
"""


class RegistryAsked(unittest.TestCase):
    def setUp(self):
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        self.work = work.name
        recorder = registry.Recorder().__enter__()
        self.addCleanup(recorder.__exit__)
        manifest = {"folder": self.work, "version": table.version(), "files": []}
        self.installs = installs.Installs(manifest, self.work, recorder,
                                          table.target("linux-x86_64"), "/nowhere")
        quiet = contextlib.redirect_stdout(io.StringIO())
        quiet.__enter__()
        self.addCleanup(quiet.__exit__, None, None, None)

    def test_a_command_that_asks_the_registry_fails_naming_it(self):
        cases = [  # the command's program, and whether it asks
            ("pass", False),
            (ASKS, True),
        ]
        for program, asks in cases:
            with self.subTest(asks=asks):
                command = [sys.executable, "-c", program]
                if asks:
                    with self.assertRaisesRegex(steps.Failed, r"the probe asked the registry \(1 "):
                        self.installs.run(command, cwd=self.work, what="the probe")
                else:
                    self.installs.run(command, cwd=self.work, what="the probe")

    def test_a_documented_line_that_asks_the_registry_fails_naming_it(self):
        line = f"{sys.executable} -c \"$(printf '%s' \"$PROGRAM\")\""
        with mock.patch.object(installs, "documented", lambda project, part: line), \
                self.assertRaisesRegex(steps.Failed, "the documented line .* asked the registry"):
            self.installs.run_documented("npm-folder", "run", cwd=self.work,
                                         env={"PROGRAM": ASKS})


if __name__ == "__main__":
    unittest.main()
