"""What a step needs installed: the probes as apt must be given them, and an
install that apt refuses, which must fail loudly with apt's own words. Fake
dpkg-query and apt-get programs on PATH stand in for the real ones."""
import contextlib
import io
import os
import stat
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from vorpelci import steps  # noqa: E402


def fake_programs(programs):
    """A folder with the given shell scripts as programs, put first on PATH."""
    folder = tempfile.mkdtemp()
    for name, body in programs.items():
        path = os.path.join(folder, name)
        with open(path, "w") as script:
            script.write("#!/bin/sh\n" + body)
        os.chmod(path, stat.S_IRWXU)
    return mock.patch.dict(os.environ, {"PATH": folder + os.pathsep + os.environ["PATH"]})


# Installed: python3-yaml alone; every other package is unknown to it.
DPKG_QUERY = """case "$3" in
  python3-yaml) printf 'install ok installed' ;;
  half-gone) printf 'deinstall ok config-files' ;;
  *) echo "dpkg-query: no packages found matching $3" >&2; exit 1 ;;
esac
"""


class Missing(unittest.TestCase):
    def test_probes_give_the_debian_packages_to_install(self):
        cases = [  # needs, what is missing (the packages that apt gets)
            (["deb:python3-yaml"], []),
            (["deb:libclang-rt-14-dev"], ["libclang-rt-14-dev"]),
            (["deb:libfoo1=libfoo-dev"], ["libfoo-dev"]),
            (["deb:half-gone"], ["half-gone"]),
            (["sh", "no-such-command-here=some-package", "no-such-tool"], ["some-package", "no-such-tool"]),
            (["/", "/no/such/file=file-package"], ["file-package"]),
            (["deb:absent", "also-absent=absent"], ["absent"]),
        ]
        with fake_programs({"dpkg-query": DPKG_QUERY}):
            for needs, absent in cases:
                with self.subTest(needs):
                    self.assertEqual(steps.missing(needs), absent)

    def test_no_probe_reaches_apt_as_it_is_written(self):
        with fake_programs({"dpkg-query": DPKG_QUERY}):
            absent = steps.missing(["deb:python3-yaml", "deb:libclang-rt-14-dev", "/no/such=pkg", "nothing=tool"])
        self.assertFalse([name for name in absent if ":" in name or "=" in name or "/" in name], absent)


# apt-get that refreshes its lists, and knows no package called nosuch.
APT_GET = """echo "apt-get $*" >>"$APT_CALLS"
case "$*" in
  *update*) exit 0 ;;
  *nosuch*) echo "Reading package lists..."; echo "E: Unable to locate package nosuch" >&2; exit 100 ;;
  *) echo "Setting up $4 ..."; exit 0 ;;
esac
"""


class Install(unittest.TestCase):
    def install(self, packages):
        calls = os.path.join(tempfile.mkdtemp(), "calls")
        open(calls, "w").close()
        shown = io.StringIO()
        with fake_programs({"apt-get": APT_GET}), mock.patch.dict(os.environ, {"APT_CALLS": calls}), \
                contextlib.redirect_stdout(shown):
            try:
                steps.install(packages)
                failure = None
            except steps.Failed as error:
                failure = error
        with open(calls) as called:
            return failure, shown.getvalue(), called.read()

    def test_a_package_that_apt_cannot_install_fails_with_apts_output(self):
        failure, shown, calls = self.install(["nosuch"])
        self.assertIsNotNone(failure, "steps.install gave no Failed for a package apt could not install")
        self.assertIn("nosuch", str(failure))
        self.assertIn("exit code 100", str(failure))
        self.assertIn("E: Unable to locate package nosuch", shown)
        self.assertIn("apt-get install -y -qq nosuch", calls)

    def test_an_installed_package_is_logged_and_nothing_fails(self):
        failure, shown, calls = self.install(["some-tool"])
        self.assertIsNone(failure)
        self.assertIn("installed some-tool", shown)
        self.assertIn("apt-get install -y -qq some-tool", calls)

    def test_nothing_missing_runs_no_apt(self):
        failure, _, calls = self.install([])
        self.assertIsNone(failure)
        self.assertEqual(calls, "")


if __name__ == "__main__":
    unittest.main()
