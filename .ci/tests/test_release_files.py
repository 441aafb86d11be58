"""The checks of a folder of release files against its manifest: sizes and sums, one file of each
kind per target, SHA256SUMS as complete as the manifest, a user's check of the sums, and what the
second build compares."""
import contextlib
import io
import os
import shutil
import sys
import tarfile
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from vorpelci import channels, manifest, steps
from vorpelci.checks import release as check_release  # noqa: E402
from vorpelci.checks import reproduce as check_reproduce  # noqa: E402

SUM_A, SUM_B, SUM_C = "a" * 64, "b" * 64, "c" * 64


def entry(name, kind, target, digest=SUM_A):
    return {"name": name, "kind": kind, "target": target, "size": 1, "sha256": digest}


def complete(targets=("linux-x86_64", "linux-aarch64")):
    """The files of a whole release of TARGETS, as a manifest lists them."""
    files = []
    for target in targets:
        files += [entry(f"vorpel-1-{target}.tar.gz", "archive", target),
                  entry(f"vorpel-1-py3-none-{target}.whl", "wheel", target),
                  entry(f"vorpel-{target}-1.tgz", "npm-platform", target),
                  entry(f"vorpel-{target}-1.crate", "crate-platform", target)]
    return {"folder": "/nowhere", "files": files + [entry("vorpel-1.tgz", "npm-main", None),
                                                    entry("vorpel-1.crate", "crate-main", None)]}


class FakeChannel:
    """A channel of the real one's kinds whose own checks find what it is given."""

    def __init__(self, real, findings=()):
        self.NAME, self.PER_TARGET, self.MAIN = real.NAME, real.PER_TARGET, real.MAIN
        self.findings = list(findings)

    def check_files(self, manifest):
        return self.findings


def fakes(**findings):
    return tuple(FakeChannel(real, findings.get(real.NAME, ())) for real in channels.CHANNELS)


class Counts(unittest.TestCase):
    def test_one_file_of_each_kind_per_target_and_one_main_package(self):
        whole = complete()
        second_wheel = entry("vorpel-1-py3-none-other_x86_64.whl", "wheel", "linux-x86_64")
        def without(kind, target=None):
            return [f for f in whole["files"]
                    if f["kind"] != kind or (target and f["target"] != target)]
        cases = [  # the manifest's files, words of each finding
            (whole["files"], []),
            (whole["files"] + [second_wheel],
             [["linux-x86_64", "not one wheel but 2", second_wheel["name"]]]),
            (without("npm-platform", "linux-aarch64"),
             [["linux-aarch64", "not one npm-platform but 0"]]),
            (without("npm-main"), [["not one main npm package but 0"]]),
            (whole["files"] + [entry("vorpel-1-other.tgz", "npm-main", None)],
             [["not one main npm package but 2"]]),
            (without("crate-platform", "linux-x86_64"),
             [["linux-x86_64", "not one crate-platform but 0"]]),
            (without("crate-main"), [["not one main crate but 0"]]),
        ]
        for files, wanted in cases:
            with self.subTest(names=[f["name"] for f in files]):
                found = check_release.count_findings({"folder": "/nowhere", "files": files})
                self.assertEqual(len(found), len(wanted), found)
                for finding, words in zip(found, wanted):
                    for word in words:
                        self.assertIn(word, finding)


class SumsAgainstTheManifest(unittest.TestCase):
    def test_every_file_with_its_sum_and_only_those(self):
        listed = complete(("linux-x86_64",))
        whole = {file["name"]: file["sha256"] for file in listed["files"]}
        archives_only = {name: digest for name, digest in whole.items() if name.endswith(".tar.gz")}
        cases = [  # SHA256SUMS as read, words of each finding
            (whole, []),
            (dict(whole, **{"vorpel-1.tgz": SUM_B}), [[f"has {SUM_B} for vorpel-1.tgz", SUM_A]]),
            ({name: d for name, d in whole.items() if name != "vorpel-1.tgz"},
             [["lacks vorpel-1.tgz"]]),
            (dict(whole, **{"vorpel-1-old.tar.gz": SUM_C}),
             [["lists vorpel-1-old.tar.gz", "manifest does not"]]),
            (archives_only, [["lacks vorpel-1-py3-none-linux-x86_64.whl"],
                             ["lacks vorpel-linux-x86_64-1.tgz"],
                             ["lacks vorpel-linux-x86_64-1.crate"], ["lacks vorpel-1.tgz"],
                             ["lacks vorpel-1.crate"]]),
        ]
        for sums, wanted in cases:
            with self.subTest(sums=sorted(sums)):
                found = check_release.sums_findings(listed, sums)
                self.assertEqual(len(found), len(wanted), found)
                for finding, words in zip(found, wanted):
                    for word in words:
                        self.assertIn(word, finding)


def release_folder(work):
    """A folder of one target's release files with the manifest and SHA256SUMS that the build
    writes."""
    records = []
    for name, kind, target in (
            ("vorpel-1-linux-x86_64.tar.gz", "archive", "linux-x86_64"),
            ("vorpel-1-py3-none-manylinux_2_17_x86_64.whl", "wheel", "linux-x86_64"),
            ("vorpel-linux-x64-1.tgz", "npm-platform", "linux-x86_64"),
            ("vorpel-linux-x86_64-1.crate", "crate-platform", "linux-x86_64"),
            ("vorpel-1.tgz", "npm-main", None), ("vorpel-1.crate", "crate-main", None)):
        with open(os.path.join(work, name), "w") as output:
            output.write(f"the bytes of {name}\n")
        records.append((kind, target, name))
    return manifest.write(work, "abc123", 1700000000, records)


def spoil(folder, listed, how):
    archive = os.path.join(folder, "vorpel-1-linux-x86_64.tar.gz")
    sums = os.path.join(folder, manifest.SUMS)
    if how == "other bytes, one size":
        with open(archive, "w") as output:
            output.write("the bytes of vorpel-1-linux-x86_64.tar.gY\n")
    elif how == "longer":
        with open(archive, "a") as output:
            output.write("more\n")
    elif how == "missing":
        os.remove(archive)
    elif how == "sums of other bytes":
        with open(sums) as lines:
            text = lines.read()
        with open(sums, "w") as output:
            output.write(text.replace(manifest.sha256(archive), SUM_A))
    elif how == "sums of the archive alone":
        with open(sums) as lines:
            kept = [line for line in lines if ".tar.gz" in line]
        with open(sums, "w") as output:
            output.writelines(kept)
    elif how == "sums without the archive's line":
        with open(sums) as lines:
            kept = [line for line in lines if ".tar.gz" not in line]
        with open(sums, "w") as output:
            output.writelines(kept)
    elif how == "no sums":
        os.remove(sums)
    elif how == "the manifest's size":
        listed["files"][0]["size"] += 1


class Folder(unittest.TestCase):
    """A real folder of files: the manifest's sizes and sums, SHA256SUMS read
    as people's tools write it, and checked as a user checks a download."""

    def setUp(self):
        # What sha256sum prints of a spoilt folder is not the test's output.
        for patch in (mock.patch.object(steps, "log", lambda text: None),
                      mock.patch("sys.stdout", io.StringIO()),
                      mock.patch.object(check_release, "CHANNELS", fakes())):
            patch.start()
            self.addCleanup(patch.stop)

    def test_each_spoilt_folder_fails_with_what_is_wrong(self):
        archive = "vorpel-1-linux-x86_64.tar.gz"
        whole_folder = "-c SHA256SUMS: exit code 1"
        cases = [  # how the folder is spoilt, words of check()'s failure, and of check_sums's
            # with its own reading alone and with the user's tool alone (None: it passes)
            (None, None, None, None),
            ("other bytes, one size", f"{archive}: size or SHA-256 is not the manifest's",
             f"{archive}: its SHA-256 is not the one SHA256SUMS lists", whole_folder),
            ("longer", f"{archive}: size or SHA-256 is not the manifest's",
             f"{archive}: its SHA-256 is not the one SHA256SUMS lists", whole_folder),
            ("missing", f"{archive}: missing", f"{archive}: missing", f"{archive}: missing"),
            ("sums of other bytes", f"SHA256SUMS has {SUM_A} for {archive}",
             f"{archive}: its SHA-256 is not the one SHA256SUMS lists", whole_folder),
            ("sums of the archive alone", "SHA256SUMS lacks vorpel-1.tgz", None, None),
            # The whole folder passes: what SHA256SUMS does not list, sha256sum -c does not check.
            ("sums without the archive's line", f"SHA256SUMS lacks {archive}", None,
             f"one download, {archive} with SHA256SUMS beside it: sha256sum -c --ignore-missing "
             "did not check it: SHA256SUMS has no line for it"),
            ("no sums", "no SHA256SUMS beside the manifest", "has no SHA256SUMS",
             "has no SHA256SUMS"),
            ("the manifest's size", f"{archive}: size or SHA-256 is not the manifest's", None,
             None),
        ]
        for how, failure, reading_failure, tool_failure in cases:
            with self.subTest(how), tempfile.TemporaryDirectory() as work:
                listed = release_folder(work)
                spoil(work, listed, how)
                if failure is None:
                    check_release.check(listed)
                    manifest.check_sums(work)
                    continue
                with self.assertRaises(steps.Failed) as raised:
                    check_release.check(listed)
                self.assertIn(failure, str(raised.exception))
                # Each half of check_sums alone: its own reading, and the user's tool.
                def listed_sum(path):
                    sums = manifest.read_sums(os.path.join(work, manifest.SUMS))
                    return sums.get(os.path.basename(path))
                halves = [(mock.patch.object(manifest, "user_check", lambda folder: None),
                           reading_failure),
                          (mock.patch.object(manifest, "sha256", listed_sum), tool_failure)]
                for half, half_failure in halves:
                    with half:
                        if half_failure is None:
                            manifest.check_sums(work)
                            continue
                        with self.assertRaises(steps.Failed) as raised:
                            manifest.check_sums(work)
                        self.assertIn(half_failure, str(raised.exception))

    def test_one_download_without_its_line_fails_whatever_the_tool_says(self):
        tools = [  # sha256sum, and one that passes what it did not check, as older ones do with
            # --ignore-missing
            ["sha256sum"],
            ["sh", "-c", 'sha256sum "$@"; exit 0', "sha256sum"],
        ]
        for tool in tools:
            with self.subTest(tool), tempfile.TemporaryDirectory() as work, \
                    mock.patch.object(manifest, "sum_tool", return_value=tool):
                spoil(work, release_folder(work), "sums without the archive's line")
                with self.assertRaisesRegex(steps.Failed,
                                            "one download, vorpel-1-linux-x86_64.tar.gz .*"
                                            "SHA256SUMS has no line for it"):
                    manifest.check_sums(work)

    def test_the_channels_findings_are_the_checks_findings(self):
        with tempfile.TemporaryDirectory() as work:
            listed = release_folder(work)
            with mock.patch.object(check_release, "CHANNELS",
                                   fakes(npm=["vorpel-1.tgz: has scripts"])):
                with self.assertRaisesRegex(steps.Failed, "vorpel-1.tgz: has scripts"):
                    check_release.check(listed)

    def test_sums_that_only_the_users_tool_refuses_fail_the_check(self):
        # Three spaces before a name: this layer's reading takes the name, sha256sum a name that
        # begins with a space.
        with tempfile.TemporaryDirectory() as work:
            listed = release_folder(work)
            sums = os.path.join(work, manifest.SUMS)
            with open(sums) as lines:
                text = lines.read()
            with open(sums, "w") as output:
                output.write(text.replace("  ", "   "))
            self.assertEqual(check_release.sums_findings(listed, manifest.read_sums(sums)), [])
            with self.assertRaisesRegex(steps.Failed, "SHA256SUMS"):
                check_release.check(listed)

    def test_the_users_tool_is_the_one_here(self):
        cases = [  # the commands present, the tool taken
            ({"sha256sum", "shasum"}, ["sha256sum"]),
            ({"shasum"}, ["shasum", "-a", "256"]),
            (set(), None),
        ]
        for present, tool in cases:
            with self.subTest(present=sorted(present)):
                with mock.patch.object(manifest.shutil, "which",
                                       lambda name: f"/bin/{name}" if name in present else None):
                    self.assertEqual(manifest.sum_tool(), tool)


class SecondBuild(unittest.TestCase):
    def test_differences_from_the_first_build(self):
        first = complete(("linux-x86_64", "linux-aarch64"))
        rebuilt = [dict(f) for f in first["files"] if f["target"] in ("linux-x86_64", None)]
        other = [dict(f, sha256=SUM_B) if f["kind"] == "wheel" else f for f in rebuilt]
        cases = [  # the second build's files, the differences (name, first's, second's)
            (rebuilt, []),
            (other, [("vorpel-1-py3-none-linux-x86_64.whl", SUM_A, SUM_B)]),
            ([f for f in rebuilt if f["kind"] != "npm-main"], [("vorpel-1.tgz", SUM_A, None)]),
            ([f for f in rebuilt if f["kind"] != "archive"],
             [("vorpel-1-linux-x86_64.tar.gz", SUM_A, None)]),
            (rebuilt + [entry("vorpel-1-new.zip", "archive", "linux-x86_64", SUM_C)],
             [("vorpel-1-new.zip", None, SUM_C)]),
        ]
        for files, wanted in cases:
            with self.subTest(names=[f["name"] for f in files]):
                found = check_reproduce.differences(first, {"files": files}, ["linux-x86_64"])
                self.assertEqual(found, wanted)

    def test_the_files_of_two_unpacked_archives_that_differ(self):
        # Unpacked files keep the archive's times: one size and time, other bytes.
        with tempfile.TemporaryDirectory() as work:
            trees = [os.path.join(work, "first"), os.path.join(work, "second")]
            held = ({"bin/vorpel": "abc", "README.md": "r", "old": "o"},
                    {"bin/vorpel": "abd", "README.md": "r", "share/new": "n"})
            for tree, files in zip(trees, held):
                for name, text in files.items():
                    os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
                    with open(os.path.join(tree, name), "w") as output:
                        output.write(text)
                    os.utime(os.path.join(tree, name), (1700000000, 1700000000))
            self.assertEqual(check_reproduce.differing_files(*trees),
                             ["differ: bin/vorpel, first at byte 2", "only in the first: old",
                              "only in the second: share/new"])


# Two builds whose program differs in one byte, as a plain file and inside an archive.
ONE_BYTE = (b"\x00\x01\x02\x03", b"\x00\x01\x07\x03")


def one_byte_apart(work):
    """(label, the first build's file, the second's) of each kind."""
    for number, data in enumerate(ONE_BYTE):
        plain = os.path.join(work, f"vorpel-{number}")
        with open(plain, "wb") as out:
            out.write(data)
        member = tarfile.TarInfo("bin/vorpel")
        member.size, member.mtime = len(data), 1700000000
        with tarfile.open(os.path.join(work, f"vorpel-{number}.tar.gz"), "w:gz") as tar:
            tar.addfile(member, io.BytesIO(data))
    return [("plain", os.path.join(work, "vorpel-0"), os.path.join(work, "vorpel-1")),
            ("archive", os.path.join(work, "vorpel-0.tar.gz"),
             os.path.join(work, "vorpel-1.tar.gz"))]


class Explained(unittest.TestCase):
    def explained(self, which=shutil.which):
        with tempfile.TemporaryDirectory() as work, \
                mock.patch.object(check_reproduce.shutil, "which", which):
            for label, one, other in one_byte_apart(work):
                with contextlib.redirect_stdout(io.StringIO()) as out:
                    check_reproduce.explain(one, other, os.path.join(work, "difference"))
                yield label, out.getvalue()

    @unittest.skipUnless(shutil.which("diffoscope"), "no diffoscope (the lint stage installs it)")
    def test_diffoscope_shows_the_byte(self):
        for label, report in self.explained():
            with self.subTest(label):
                # xxd's dump where it is installed, else diffoscope's own hexlify.
                self.assertRegex(report, r"(?m)^[│ ]*-(?:00000000: )?0001 ?0203")
                self.assertRegex(report, r"(?m)^[│ ]*\+(?:00000000: )?0001 ?0703")
                if label == "archive":
                    self.assertIn("bin/vorpel", report)

    def test_without_diffoscope_the_first_byte_is_named(self):
        wanted = {"plain": "differ: first at byte 2",
                  "archive": "differ: bin/vorpel, first at byte 2"}
        for label, report in self.explained(lambda name: None):
            with self.subTest(label):
                self.assertIn(wanted[label], report)
                self.assertNotIn("0001 0703", report)


if __name__ == "__main__":
    unittest.main()
