"""The pinned tools' folders, which every run on the machine shares: two installs of one tool
at once both end with the whole folder that was put in place first."""
import contextlib
import io
import os
import shlex
import shutil
import sys
import tarfile
import tempfile
import threading
import time
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from vorpelci import manifest, steps, tools  # noqa: E402

FILES = {"bin/tool": "#!/bin/sh\n", "lib/one.js": "one\n", "lib/two.js": "two\n",
         "package.json": "{}\n"}


class ConcurrentInstalls(unittest.TestCase):
    """A stand-in npm lets the first install through once the second has reached it (past its
    look for the folder), and the second once the first has returned."""

    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)
        self.signals = os.path.join(self.work, "signals")
        os.makedirs(self.signals)
        tarball = os.path.join(self.work, "tool-1.0.0.tgz")
        with tarfile.open(tarball, "w:gz") as archive:
            for name, text in FILES.items():
                member = tarfile.TarInfo(f"package/{name}")
                member.size, member.mode = len(text), 0o755
                archive.addfile(member, io.BytesIO(text.encode()))
        bin_folder = os.path.join(self.work, "bin")
        os.makedirs(bin_folder)
        signals = shlex.quote(self.signals)
        with open(os.path.join(bin_folder, "npm"), "w") as npm:
            npm.write(f"""#!/bin/sh
wait_for() {{
  tries=0
  until [ -e {signals}/"$1" ]; do
    tries=$((tries + 1)); [ "$tries" -lt 2400 ] || exit 9; sleep 0.05
  done
}}
if mkdir {signals}/first 2>/dev/null; then
  wait_for second
else
  : >{signals}/second; wait_for release
fi
case "$1" in
  pack) cp {shlex.quote(tarball)} . && echo tool-1.0.0.tgz ;;
  ci) mkdir -p node_modules/tool &&
      for f in {' '.join(FILES)}; do echo "$f" >"node_modules/tool/$(basename "$f")"; done ;;
esac
""")
        os.chmod(os.path.join(bin_folder, "npm"), 0o755)
        self.home = os.path.join(self.work, "tools")
        pin = ("tool", "1.0.0", manifest.sha256(tarball), "bin/tool")
        patches = [mock.patch.dict(os.environ,
                                   {"PATH": bin_folder + os.pathsep + os.environ["PATH"]}),
                   mock.patch.object(tools, "HOME", self.home),
                   mock.patch.dict(tools.PINS, {"tool": pin}),
                   mock.patch.dict(tools.LOCKED,
                                   {"tool": ("attw", "1.0.0", "node_modules/tool/tool")}),
                   mock.patch.object(steps, "need"), contextlib.redirect_stdout(io.StringIO())]
        for patch in patches:
            patch.__enter__()
            self.addCleanup(patch.__exit__, None, None, None)

    def test_both_installs_end_with_the_whole_folder_that_came_first(self):
        locked_files = [f"node_modules/tool/{os.path.basename(name)}" for name in FILES]
        for how, install, files in [("npm pack", tools.folder, FILES),
                                    ("npm ci", tools.locked, locked_files)]:
            with self.subTest(how):
                shutil.rmtree(self.home, ignore_errors=True)
                shutil.rmtree(self.signals)
                os.makedirs(self.signals)
                results = {}

                def one(name):
                    try:
                        results[name] = install("tool")
                    except steps.Failed as failure:
                        results[name] = failure
                first, second = (threading.Thread(target=one, args=(name,))
                                 for name in ("first", "second"))
                first.start()
                # The second starts once the first is in npm, and reaches npm before the first ends.
                for _ in range(2400):
                    if os.path.exists(os.path.join(self.signals, "first")) or not first.is_alive():
                        break
                    time.sleep(0.05)
                second.start()
                first.join(timeout=150)
                into = os.path.join(self.home, "tool", "1.0.0")
                # What the first install gave, as a run that starts the tool holds it.
                self.assertNotIsInstance(results.get("first"), steps.Failed, results)
                seen = os.stat(into).st_ino
                self.assertTrue(all(os.path.isfile(os.path.join(into, name)) for name in files),
                                os.listdir(into))
                open(os.path.join(self.signals, "release"), "w").close()
                second.join(timeout=150)
                self.assertEqual(set(results), {"first", "second"})
                self.assertEqual(results["first"], results["second"])
                self.assertEqual(os.stat(into).st_ino, seen,
                                 "the second install replaced the folder in use")
                self.assertTrue(all(os.path.isfile(os.path.join(into, name)) for name in files),
                                os.listdir(into))
                self.assertEqual(os.listdir(os.path.dirname(into)), ["1.0.0"],
                                 "a staging folder was left")

    def test_a_folder_that_an_install_broke_off_is_replaced_whole(self):
        into = os.path.join(self.home, "tool", "1.0.0")
        os.makedirs(os.path.join(into, "lib"))
        open(os.path.join(self.signals, "second"), "w").close()
        self.assertEqual(tools.folder("tool"), into)
        self.assertTrue(all(os.path.isfile(os.path.join(into, name)) for name in FILES),
                        os.listdir(into))
        self.assertEqual(os.listdir(os.path.dirname(into)), ["1.0.0"])


if __name__ == "__main__":
    unittest.main()
