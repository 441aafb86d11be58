"""The archive channel: the same bytes from the same tree wherever it sits, unpacking into the one
folder only, what an install tree must hold, the program's machine against its row, and which
program a stage is given."""
import io
import json
import os
import shutil
import stat
import sys
import tarfile
import tempfile
import time
import unittest
import zipfile
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from vorpelci import program, steps, table  # noqa: E402
from vorpelci.channels import archive, release_files  # noqa: E402

PT = {"PT_LOAD": "0x1", "PT_DYNAMIC": "0x2", "PT_INTERP": "0x3", "PT_PHDR": "0x6"}


def readobj(form, arch, program_headers=("PT_LOAD",), needed=()):
    """llvm-readobj's text (--file-headers --needed-libs --program-headers), cut to what is
    read."""
    headers = "".join(f"  ProgramHeader {{\n    Type: {kind} ({PT[kind]})\n  }}\n"
                      for kind in program_headers)
    libraries = "".join(f"  {name}\n" for name in needed)
    return (f"\nFile: vorpel\nFormat: {form}\nArch: {arch}\nAddressSize: 64bit\n"
            f"LoadName: <Not found>\nProgramHeaders [\n{headers}]\n"
            f"NeededLibraries [\n{libraries}]\n")


READOBJ_X86_64 = readobj("elf64-x86-64", "x86_64")
READOBJ_AARCH64 = readobj("elf64-littleaarch64", "aarch64")
# What a dynamically linked program's header says, as g++ links one.
READOBJ_DYNAMIC = readobj("elf64-littleaarch64", "aarch64",
                          ("PT_PHDR", "PT_INTERP", "PT_LOAD", "PT_DYNAMIC"),
                          ("libc.so.6", "libstdc++.so.6"))


def quiet():
    return mock.patch.object(steps, "log", lambda text: None)


def make_tree(parent, name, program="vorpel", executable=True, leave_out=()):
    """An install tree as cmake --install writes it, with README.md and LICENSE."""
    tree = os.path.join(parent, name)
    for file in archive.TREE_FILES + (f"bin/{program}", "README.md", "LICENSE"):
        if file in leave_out:
            continue
        path = os.path.join(tree, file)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as output:
            output.write(f"{file}\n")
        os.chmod(path, 0o600)
    if executable and f"bin/{program}" not in leave_out:
        os.chmod(os.path.join(tree, "bin", program), 0o700)
    return tree


def row_of(target):
    return table.target(target)


class Pack(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)
        self.env = mock.patch.dict(os.environ, {"SOURCE_DATE_EPOCH": "1700000000"})
        self.env.start()
        self.addCleanup(self.env.stop)

    def packed_twice(self, row):
        """The archive of one tree, packed from two places of other depth."""
        name = f"vorpel-{table.version()}-{row['target']}"
        found = []
        for place in ("a", os.path.join("b", "deeper", "still")):
            place = os.path.join(row["target"], place)
            stage = os.path.join(self.work, place)
            tree = make_tree(stage, name, row["program"])
            # Owned by another user, and of another time, than the archive says.
            for top, dirs, files in os.walk(tree):
                for entry in [top] + [os.path.join(top, file) for file in files]:
                    os.utime(entry, (1600000000, 1600000000))
                    if os.geteuid() == 0:
                        os.chown(entry, 1000, 1000)
            out = os.path.join(self.work, place + "-out")
            os.makedirs(out)
            with quiet():
                found.append(os.path.join(out, archive.pack_target(row, tree, out)))
        return found

    def test_the_same_tree_gives_the_same_bytes_with_fixed_modes_times_and_owners(self):
        for target in ("linux-x86_64", "windows-x86_64"):
            with self.subTest(target):
                row = row_of(target)
                first, second = self.packed_twice(row)
                self.assertEqual(os.path.basename(first), table.archive_name(row))
                with open(first, "rb") as one, open(second, "rb") as other:
                    self.assertEqual(one.read(), other.read())
                if row["archive"] == "zip":
                    with zipfile.ZipFile(first) as zipped:
                        entries = {info.filename.rstrip("/"):
                                   (info.external_attr >> 16 & 0o777, info.date_time)
                                   for info in zipped.infolist()}
                        # No owners nor extra time fields.
                        self.assertEqual({info.extra for info in zipped.infolist()}, {b""})
                    names = list(entries)
                    # zip keeps local time, which is UTC while it packs.
                    self.assertEqual({entry[1] for entry in entries.values()},
                                     {time.gmtime(1700000000)[:6]})
                else:
                    with tarfile.open(first) as tar:
                        members = tar.getmembers()
                    entries = {member.name: (member.mode, member.mtime) for member in members}
                    names = [member.name for member in members]
                    self.assertEqual({(m.uid, m.gid, m.mtime) for m in members},
                                     {(0, 0, 1700000000)})
                self.assertEqual(names, sorted(names))
                folder = archive.folder_name(first)
                self.assertEqual(entries[f"{folder}/bin/{row['program']}"][0], 0o755)
                self.assertEqual(entries[f"{folder}/README.md"][0], 0o644)
                self.assertEqual(entries[f"{folder}/share/man/man1"][0], 0o755)

    def test_without_a_time_stamp_it_packs_nothing(self):
        del os.environ["SOURCE_DATE_EPOCH"]
        tree = make_tree(self.work, f"vorpel-{table.version()}-linux-x86_64")
        with self.assertRaisesRegex(steps.Failed, "SOURCE_DATE_EPOCH"):
            archive.pack_target(row_of("linux-x86_64"), tree, self.work)


def tar_gz(path, members, owner=None):
    """MEMBERS: (name, data or None for a folder, mode); OWNER: (uid, the end of the names of the
    members that it owns, as uid/uid; "" for all), or None for 0/0."""
    with tarfile.open(path, "w:gz") as tar:
        for name, data, mode in members:
            info = tarfile.TarInfo(name)
            info.mode = mode
            if owner and name.endswith(owner[1]):
                info.uid = info.gid = owner[0]
            if data is None:
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            else:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))


def zip_file(path, members):
    with zipfile.ZipFile(path, "w") as zipped:
        for name, data, mode in members:
            info = zipfile.ZipInfo(name + ("/" if data is None else ""))
            info.external_attr = mode << 16
            zipped.writestr(info, data or b"")


class Unpack(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)

    def test_one_folder_with_the_programs_mode_and_nothing_else(self):
        good = [("vorpel-1-t", None, 0o755), ("vorpel-1-t/bin", None, 0o755),
                ("vorpel-1-t/bin/vorpel", b"program", 0o644), ("vorpel-1-t/README.md", b"r", 0o644)]
        cases = [  # archive name, members, the error, or None for the one folder
            ("vorpel-1-t.zip", good, None),
            ("vorpel-1-t.tar.gz",
             good[:2] + [("vorpel-1-t/bin/vorpel", b"program", 0o755)] + good[3:], None),
            ("vorpel-1-t.tar.gz", good + [("stray.txt", b"x", 0o644)], "stray.txt lie outside"),
            ("vorpel-1-t.zip", good + [("other/README.md", b"x", 0o644)],
             "other/README.md lie outside"),
            ("vorpel-1-t.tar.gz", good + [("vorpel-1-t/../../escaped", b"x", 0o644)],
             "escaped lie outside"),
            ("vorpel-1-t.tar.gz", [("vorpel-2-t/bin/vorpel", b"p", 0o755)],
             "the one folder vorpel-1-t/"),
            ("vorpel-1-t.tar.gz", [("vorpel-1-t", b"a file", 0o644)], "the one folder vorpel-1-t/"),
        ]
        for name, members, error in cases:
            with self.subTest(name=name, members=[member[0] for member in members]):
                path = os.path.join(self.work, name)
                (zip_file if name.endswith(".zip") else tar_gz)(path, members)
                into = os.path.join(self.work, "into", "x")
                if error:
                    with self.assertRaisesRegex(steps.Failed, error):
                        archive.unpack(path, into)
                    self.assertFalse(os.path.exists(os.path.join(self.work, "escaped")))
                    self.assertFalse(os.path.exists(os.path.join(into, "stray.txt")))
                    continue
                tree = archive.unpack(path, into)
                self.assertEqual(tree, os.path.join(into, "vorpel-1-t"))
                self.assertTrue(os.access(os.path.join(tree, "bin", "vorpel"), os.X_OK))
                self.assertEqual(sorted(os.listdir(tree)), ["README.md", "bin"])

    def test_what_was_there_before_is_gone(self):
        into = os.path.join(self.work, "into")
        os.makedirs(os.path.join(into, "old-folder"))
        path = os.path.join(self.work, "vorpel-1-t.tar.gz")
        tar_gz(path, [("vorpel-1-t/bin/vorpel", b"p", 0o755)])
        archive.unpack(path, into)
        self.assertEqual(os.listdir(into), ["vorpel-1-t"])


class ArchiveProgram(unittest.TestCase):
    def test_the_program_is_folder_bin_name_of_the_one_folder(self):
        program_entry = ("vorpel-1-t/bin/vorpel", b"program", 0o755)
        cases = [  # members, the bytes taken (None: none)
            ([("vorpel-1-t", None, 0o755), program_entry, ("vorpel-1-t/README.md", b"r", 0o644)],
             b"program"),
            ([("vorpel-1-t/lib/bin/vorpel", b"deeper", 0o755)], None),
            ([("vorpel-1-t/lib/bin/vorpel", b"deeper", 0o755), program_entry], b"program"),
            ([("bin/vorpel", b"no folder", 0o755)], None),
            ([program_entry, ("vorpel-2-t/bin/vorpel", b"another", 0o755)], None),
            ([("vorpel-1-t/bin/vorpel-helper", b"helper", 0o755)], None),
        ]
        with tempfile.TemporaryDirectory() as work:
            for members, taken in cases:
                for suffix, make in ((".tar.gz", tar_gz), (".zip", zip_file)):
                    with self.subTest(suffix, members=[member[0] for member in members]):
                        path = os.path.join(work, "vorpel-1-t" + suffix)
                        make(path, members)
                        self.assertEqual(release_files.archive_program(path, "vorpel"), taken)


class InstallTree(unittest.TestCase):
    def test_lacks(self):
        cases = [  # files left out, chmod of the program, what it lacks
            ((), True, []),
            (("share/man/man1/vorpel.1.gz",), True, ["share/man/man1/vorpel.1.gz"]),
            (("lib/cmake/vorpel/vorpelTargets.cmake", "share/doc/vorpel/LICENSE"), True,
             ["share/doc/vorpel/LICENSE", "lib/cmake/vorpel/vorpelTargets.cmake"]),
            ((), False, ["an executable bin/vorpel"]),
            (("bin/vorpel",), True, ["an executable bin/vorpel"]),
        ]
        for leave_out, executable, lacks in cases:
            with self.subTest(leave_out=leave_out, executable=executable):
                with tempfile.TemporaryDirectory() as work:
                    tree = make_tree(work, "tree", executable=executable, leave_out=leave_out)
                    self.assertEqual(archive.install_tree_lacks(tree, "vorpel"), lacks)


class Header(unittest.TestCase):
    def test_what_a_program_needs_beyond_what_its_system_gives(self):
        macho = "Mach-O arm64"
        cases = [  # what, llvm-readobj's text, what it needs beyond its system
            ("a static ELF", READOBJ_X86_64, []),
            ("a static-pie ELF", readobj("elf64-x86-64", "x86_64", ("PT_LOAD", "PT_DYNAMIC")), []),
            ("a dynamic ELF", READOBJ_DYNAMIC,
             ["libc.so.6", "libstdc++.so.6", "a program interpreter"]),
            ("an ELF with an interpreter alone",
             readobj("elf64-x86-64", "x86_64", ("PT_INTERP", "PT_LOAD")),
             ["a program interpreter"]),
            ("a PE of Windows' DLLs", readobj("COFF-x86-64", "x86_64", (), (
                "KERNEL32.dll", "msvcrt.dll", "api-ms-win-crt-runtime-l1-1-0.dll", "WS2_32.dll")),
             []),
            ("a PE of MinGW's C++ runtime", readobj("COFF-x86-64", "x86_64", (), (
                "KERNEL32.dll", "libstdc++-6.dll", "msvcrt.dll")), ["libstdc++-6.dll"]),
            ("a PE of MinGW's threads",
             readobj("COFF-ARM64", "aarch64", (), ("libwinpthread-1.dll",)),
             ["libwinpthread-1.dll"]),
            ("a PE of MinGW's unwinder",
             readobj("COFF-x86-64", "x86_64", (), ("libgcc_s_seh-1.dll",)),
             ["libgcc_s_seh-1.dll"]),
            ("a Mach-O of libSystem",
             readobj(macho, "aarch64", (), ("/usr/lib/libSystem.B.dylib",)), []),
            ("a Mach-O of libc++", readobj(macho, "aarch64", (), ("/usr/lib/libc++.1.dylib",
                                                                  "/usr/lib/libSystem.B.dylib")),
             ["/usr/lib/libc++.1.dylib"]),
        ]
        for what, text, foreign in cases:
            with self.subTest(what):
                self.assertEqual(program.parse(text, "Minos: 11.0").foreign_libraries(), foreign)


class Machine(unittest.TestCase):
    def test_the_program_is_for_the_rows_system_and_machine(self):
        x86_64, aarch64 = program.parse(READOBJ_X86_64), program.parse(READOBJ_AARCH64)
        pe_x86_64 = program.Facts("pe", "x86_64")
        macho_arm = program.Facts("macho", "aarch64", (11, 0))
        unknown_cpu = dict(row_of("linux-aarch64"), npm={"os": "linux", "cpu": "mips"})
        cases = [  # row, facts, the mismatch's words, or None when it fits
            (row_of("linux-aarch64"), aarch64, None),
            (row_of("linux-x86_64"), x86_64, None),
            (row_of("windows-x86_64"), pe_x86_64, None),
            (row_of("macos-arm64"), macho_arm, None),
            (row_of("linux-aarch64"), x86_64,
             ["linux-aarch64", "linux on x86_64", "linux on aarch64", "linux/arm64"]),
            (row_of("windows-x86_64"), x86_64,
             ["windows-x86_64", "linux on x86_64", "windows on x86_64"]),
            (row_of("macos-x86_64"), macho_arm,
             ["macos-x86_64", "macos on aarch64", "macos on x86_64"]),
            (unknown_cpu, aarch64, ["linux/mips", "no known machine"]),
        ]
        for row, facts, words in cases:
            with self.subTest(row=row["target"], npm=row["npm"], facts=facts):
                found = archive.machine_mismatch(row, facts)
                if words is None:
                    self.assertIsNone(found)
                else:
                    for word in words:
                        self.assertIn(word, found)


class Check(unittest.TestCase):
    """One archive's check, with the program's header and the consumer project stood in for: the
    fixture's program is no real one."""

    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)
        for patch in (mock.patch.dict(os.environ, {"SOURCE_DATE_EPOCH": "1700000000"}), quiet()):
            patch.start()
            self.addCleanup(patch.stop)

    def manifest_of(self, row, leave_out=(), license_text=None, owner=None):
        """A manifest of ROW's archive of a staged tree; OWNER as tar_gz takes it."""
        stage, out = os.path.join(self.work, "stage"), os.path.join(self.work, "out")
        shutil.rmtree(self.work)
        os.makedirs(out)
        tree = make_tree(stage, f"vorpel-{table.version()}-{row['target']}", row["program"],
                         leave_out=leave_out)
        if "LICENSE" not in leave_out:
            with open(os.path.join(table.ROOT, "LICENSE")) as project:
                text = project.read() if license_text is None else license_text
            with open(os.path.join(tree, "LICENSE"), "w") as output:
                output.write(text)
        name = archive.pack_target(row, tree, out)
        if owner:
            with tarfile.open(os.path.join(out, name)) as packed:
                members = [(m.name, None if m.isdir() else packed.extractfile(m).read(), m.mode)
                           for m in packed]
            tar_gz(os.path.join(out, name), members, owner)
        return {"folder": out,
                "files": [{"name": name, "kind": "archive", "target": row["target"]}]}

    def test_each_fault_of_an_archive_fails_naming_it(self):
        aarch64, x86_64 = program.parse(READOBJ_AARCH64), program.parse(READOBJ_X86_64)
        dynamic = program.parse(READOBJ_DYNAMIC)
        mingw = program.parse(readobj("COFF-x86-64", "x86_64", (),
                                      ("KERNEL32.dll", "libstdc++-6.dll", "libwinpthread-1.dll")))
        arm = row_of("linux-aarch64")
        cases = [  # row, how the archive is made, the program's facts, the failure, or None
            (arm, {}, aarch64, None),
            (row_of("windows-x86_64"), {}, program.Facts("pe", "x86_64", needed=["KERNEL32.dll"]),
             None),
            (arm, {}, x86_64, "linux-aarch64: its archive's program is for linux on x86_64"),
            (arm, {"license_text": "Some other licence\n"}, aarch64,
             "LICENSE is not the project's"),
            (arm, {"leave_out": ("README.md",)}, aarch64, "lacks: README.md"),
            (arm, {"leave_out": ("share/man/man1/vorpel.1.gz",)}, aarch64,
             "lacks: share/man/man1/vorpel.1.gz"),
            (arm, {}, dynamic,
             r"not self-contained: it needs libc.so.6, libstdc\+\+.so.6, a program interpreter$"),
            (row_of("windows-x86_64"), {}, mingw,
             r"not self-contained: it needs libstdc\+\+-6.dll, libwinpthread-1.dll$"),
            (arm, {"owner": (1000, "")}, aarch64, "owned by 1000/1000, not only 0/0"),
            (arm, {"owner": (1000, "/bin/vorpel")}, aarch64,
             "owned by 0/0, 1000/1000, not only 0/0"),
        ]
        for row, making, facts, failure in cases:
            with self.subTest(row=row["target"], making=making, facts=facts):
                manifest = self.manifest_of(row, **making)
                consumers = []
                with mock.patch.object(archive.programs, "facts", lambda path: facts), \
                        mock.patch.object(archive, "check_consumer",
                                          lambda *args: consumers.append(args)):
                    if failure is None:
                        archive.check(manifest, row)
                        self.assertEqual(
                            [(os.path.basename(tree), run) for _, tree, run in consumers],
                            [(f"vorpel-{table.version()}-{row['target']}", False)])
                    else:
                        with self.assertRaisesRegex(steps.Failed, failure):
                            archive.check(manifest, row)

    def test_the_consumer_test_runs_only_where_the_program_runs(self):
        for target, runs in (("linux-x86_64", True), ("macos-arm64", False)):
            with self.subTest(target):
                row = row_of(target)
                manifest = self.manifest_of(row)
                consumers = []
                facts = program.Facts(*archive.row_machine(row))
                with mock.patch.object(archive.programs, "facts", lambda path: facts), \
                        mock.patch.object(archive, "check_consumer",
                                          lambda *args: consumers.append(args)):
                    archive.check(manifest, row)
                self.assertEqual([run for _, _, run in consumers], [runs])

    def test_a_target_without_an_archive(self):
        manifest = {"folder": self.work, "files": []}
        with self.assertRaisesRegex(steps.Failed, "linux-aarch64: .*lists no archive"):
            archive.check(manifest, row_of("linux-aarch64"))


class ReleaseProgram(unittest.TestCase):
    """Which program a stage is given: dist/'s, of this commit, or none."""

    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root)
        self.row = row_of("linux-x86_64")
        self.name = table.archive_name(self.row)
        os.makedirs(os.path.join(self.root, "dist"))
        for patch in (mock.patch.object(archive, "ROOT", self.root),
                      mock.patch.object(archive, "PROGRAMS",
                                        os.path.join(self.root, "build", "dist-programs")),
                      mock.patch.object(archive.manifests, "commit", lambda: "abc123"), quiet()):
            patch.start()
            self.addCleanup(patch.stop)

    def dist(self, commit, files, data=b"program one"):
        folder = archive.folder_name(self.name)
        tar_gz(os.path.join(self.root, "dist", self.name), [(f"{folder}/bin/vorpel", data, 0o755)])
        digest = archive.manifests.sha256(os.path.join(self.root, "dist", self.name))
        with open(os.path.join(self.root, "dist", "manifest.json"), "w") as output:
            json.dump({"commit": commit, "files": [dict(file, sha256=digest) for file in files]},
                      output)

    def test_none_without_release_files_of_this_commit(self):
        archive_entry = {"name": self.name, "kind": "archive", "target": "linux-x86_64"}
        cases = [  # commit of dist/'s manifest (None: no manifest), its files
            (None, []),
            ("0ther", [archive_entry]),
            ("abc123", [dict(archive_entry, target="windows-x86_64")]),
        ]
        for commit, files in cases:
            with self.subTest(commit=commit, files=files):
                if commit is not None:  # the first case runs before any manifest is written
                    self.dist(commit, files)
                self.assertIsNone(archive.release_program(self.row))

    def test_the_archives_program_unpacked_again_when_the_archive_changed(self):
        entry = {"name": self.name, "kind": "archive", "target": "linux-x86_64"}
        for data in (b"program one", b"program two"):
            self.dist("abc123", [entry], data)
            found = archive.release_program(self.row)
            self.assertTrue(found.startswith(
                os.path.join(self.root, "build", "dist-programs", "linux-x86_64")))
            with open(found, "rb") as unpacked:
                self.assertEqual(unpacked.read(), data)
            self.assertTrue(os.stat(found).st_mode & stat.S_IXUSR)


if __name__ == "__main__":
    unittest.main()
