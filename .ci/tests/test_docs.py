"""The docs against the table: the blocks written from a row, and the checks that fail on prose
that a new row would leave stale (a count, a partial list) and on file names of another
version."""
import copy
import os
import sys
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from vorpelci import docs, stages, steps, table  # noqa: E402


def rows_of_three():
    """Three rows of the real table, so that each kind of name has three;
    picked by name, as a new row may come anywhere in the table."""
    picked = ("linux-x86_64", "linux-aarch64", "macos-arm64")
    return [row for row in copy.deepcopy(table.load()) if row["target"] in picked]


def npm_names(rows, field):
    """The table's npm os or cpu names, as a list in the docs gives them."""
    return ", ".join(dict.fromkeys(row["npm"][field] for row in rows))


def stand_in_row(rows):
    """A new row on an os and a cpu that no row has, run under qemu-user."""
    return dict(copy.deepcopy(rows[1]), target="freebsd-riscv64", platform="FreeBSD riscv64",
                preset="dist-freebsd-riscv64",
                npm={"package": "@vorpel/freebsd-riscv64", "os": "freebsd", "cpu": "riscv64"},
                suite={"run": "qemu", "machine": "riscv64", "preset": "riscv64"})


def found_lists(line, rows):
    return [(kind, unnamed) for _, kind, _, unnamed in docs.partial_lists(line, rows)]


class FileNames(unittest.TestCase):
    def test_names_with_a_version(self):
        cases = [  # line, the versions it names
            ("tar -xzf vorpel-0.1.0-linux-x86_64.tar.gz", ["0.1.0"]),
            ("npm install ./vorpel-0.1.0.tgz ./vorpel-linux-x64-0.2.0.tgz", ["0.1.0", "0.2.0"]),
            ("vorpel-0.1.0-py3-none-win_amd64.whl and vorpel_0.3.1_amd64.deb", ["0.1.0", "0.3.1"]),
            ("find_package(vorpel 0.1 REQUIRED), vorpel-VERSION-TARGET.tar.gz", []),
            ("vorpel-0.1.10.tgz", ["0.1.10"]),
        ]
        for line, versions in cases:
            with self.subTest(line):
                self.assertEqual([m.group(1) for m in docs.FILE_NAME.finditer(line)], versions)


class Counts(unittest.TestCase):
    def test_a_count_of_what_the_table_decides_is_found(self):
        cases = [  # line, the phrase found (None: nothing)
            ("lists the five platform packages as optionalDependencies", "five platform packages"),
            ("a folder that holds the release's six npm tarballs", "six npm tarballs"),
            ("The Three archives and 5 wheels", "Three archives"),
            ("builds 12 targets", "12 targets"),
            ("two hosted runners", "two hosted runners"),
            ("all seven npm platform packages", "seven npm platform packages"),
            ("supported on four platforms", "four platforms"),
            # Not counts of the table's things.
            ("Four libFuzzer targets and Three fuzz targets ran", None),
            ("each target has one archive, one wheel and one npm package", None),
            ("the two start-up targets", None),
            ("every platform package, and the main package", None),
        ]
        for line, phrase in cases:
            with self.subTest(line):
                found = [found for _, found in docs.counts(line)]
                self.assertEqual(found[:1], [phrase] if phrase else [])

    def test_generated_blocks_are_left_alone_and_lines_keep_their_numbers(self):
        begin, end = docs.markers("files")
        text = "\n".join(["first", begin, "| five archives |", end, "the five platform packages"])
        self.assertEqual(docs.counts(text), [(5, "five platform packages")])


class PartialLists(unittest.TestCase):
    def test_a_line_names_all_of_a_kind_or_at_most_one(self):
        rows = rows_of_three()
        packages = [row["npm"]["package"] for row in rows]
        platforms = [row["platform"].split(" (")[0] for row in rows]
        runners = [row["runner"] for row in rows]
        cases = [  # line, (kind, unnamed) found
            (f"Each platform package (`{packages[0]}`, `{packages[1]}`) names its os",
             [("npm packages", [packages[2]])]),
            (f"`{packages[0]}`, `{packages[1]}` and `{packages[2]}`", []),
            (f"`{packages[0]}` and the others of the table", []),
            (f"Here {platforms[0]} runs natively and {platforms[2]} is built only",
             [("platforms", [rows[1]["platform"]]), ("suite runs", ["qemu"])]),
            (f"{rows[0]['platform']}, {rows[1]['platform']}, {rows[2]['platform']}", []),
            # ubuntu-24.04 inside ubuntu-24.04-arm is not a second runner.
            (f"on `{runners[1]}` and `{runners[2]}`", [("hosted runners", [runners[0]])]),
            (f"on `{runners[1]}` alone", []),
            (f"`{rows[0]['preset']}`, `{rows[2]['preset']}`",
             [("release presets", [rows[1]["preset"]])]),
        ]
        for line, wanted in cases:
            with self.subTest(line):
                self.assertEqual(found_lists(line, rows), wanted)

    def test_a_list_of_npm_os_or_cpu_names_or_of_suite_runs_names_all(self):
        rows = table.load()
        cpus = npm_names(rows, "cpu")
        rows.append(stand_in_row(rows))
        cases = [  # line, (kind, unnamed) found
            (f"  cpu: [{cpus}]", [("npm cpus", ["riscv64"])]),
            (f"  cpu: [{cpus}, riscv64]", []),
            ("pnpm takes `os: [linux, darwin]` then", [("npm os", ["win32", "freebsd"])]),
            ("`npm ci --os darwin --cpu arm64` installs that package alone", []),
            # Names inside triples and package names are not npm's os names.
            ("`x86_64-unknown-linux-gnu` or `aarch64-apple-darwin` or `@vorpel/win32-x64`", []),
            ("each entry that runs here (Linux x86-64 natively, aarch64 under qemu-user, "
             "Windows under Wine)", [("suite runs", ["none"])]),
            ("with the aarch64 and Windows archives' suites under qemu-user and Wine",
             [("suite runs", ["native", "none"])]),
            ("its suite: natively, under qemu-user, under Wine, or built only", []),
            ("Linux natively and under qemu-user, Windows under Wine, macOS not run", []),
            ("the packs of the targets built only are made and not run", []),
            # Far apart in one paragraph: no list.
            ("a check that skips or relaxes under qemu-user asks `support/emulator.h`, and a test "
             "shows each of its conditions false where no emulator is set, so that every check "
             "runs natively", []),
        ]
        for line, wanted in cases:
            with self.subTest(line):
                self.assertEqual(found_lists(line, rows), wanted)

    def test_a_workflow_is_read_by_its_comments_a_wrapped_one_as_one_line(self):
        rows = table.load()
        rows.append(stand_in_row(rows))
        workflow = "\n".join([
            "# On a tag: the archives' suites under",
            "#   qemu-user and Wine.",
            "name: Release",
            "jobs:",
            "  suite:",
            "    runs-on: [ubuntu-24.04, ubuntu-24.04-arm]  # not prose: a key's value",
            "    # The x64 and arm64 packages.",
            "    steps: []"])
        path = ".github/workflows/x.yml"
        with mock.patch.object(docs, "prose_paths", return_value=[path]), \
                mock.patch.object(docs, "read", return_value=workflow):
            found = docs.prose_problems(rows)
        self.assertEqual(len(found), 2, found)
        self.assertTrue(found[0].startswith(f"{path}:1: names the suite runs qemu, wine "), found)
        self.assertTrue(found[1].startswith(f"{path}:7: names the npm cpus x64, arm64 "), found)

    def test_stale_prose_fails_the_check_naming_the_line(self):
        rows = rows_of_three()
        stale = "\n".join(["# Install", "npm install the five platform packages",
                           f"Linux: `{rows[0]['npm']['package']}`, `{rows[1]['npm']['package']}`.",
                           "Done."])
        with mock.patch.object(docs, "prose_paths", return_value=["doc/x.md"]), \
                mock.patch.object(docs, "read", return_value=stale):
            found = docs.prose_problems(rows)
        self.assertEqual(len(found), 2, found)
        self.assertTrue(found[0].startswith("doc/x.md:2:")
                        and "five platform packages" in found[0], found)
        self.assertTrue(found[1].startswith("doc/x.md:3:")
                        and rows[2]["npm"]["package"] in found[1], found)


class Blocks(unittest.TestCase):
    def test_suite_text_comes_from_the_row(self):
        rows = table.load()
        qemu = dict(copy.deepcopy(rows[1]), suite={"run": "qemu", "machine": "riscv64",
                                                   "preset": "p-riscv",
                                                   "sysroot": "/usr/riscv64-linux-gnu"})
        unrunnable = dict(copy.deepcopy(rows[0]), suite={"run": "none", "preset": "p-none"})
        self.assertIn("under qemu-user (`qemu-riscv64`) (the `qemu` stage)", docs.suite_text(qemu))
        self.assertIn("preset `p-none`", docs.suite_text(unrunnable))
        self.assertIn("the `ports` stage", docs.suite_text(unrunnable))

    def test_every_suite_run_names_a_stage_that_exists(self):
        self.assertEqual(set(docs.RUN_STAGE), set(table.SUITE_RUNS))
        for run, stage in docs.RUN_STAGE.items():
            with self.subTest(run):
                self.assertIn(stage, stages.STAGES)

    def test_a_block_is_rewritten_whole_and_a_missing_one_fails(self):
        begin, end = docs.markers("suites")
        text = f"before\n{begin}\nold line\nanother\n{end}\nafter\n"
        self.assertEqual(docs.rewrite_block(text, "doc/x.md", "suites", ["new"]),
                         f"before\n{begin}\nnew\n{end}\nafter\n")
        with self.assertRaises(steps.Failed) as refused:
            docs.rewrite_block("no markers\n", "doc/x.md", "suites", ["new"])
        self.assertIn("doc/x.md", str(refused.exception))

    def test_a_new_row_shows_in_every_block(self):
        rows = table.load()
        added = dict(copy.deepcopy(rows[1]), target="linux-riscv64", platform="Linux riscv64",
                     npm={"package": "@vorpel/linux-riscv64", "os": "linux", "cpu": "riscv64"},
                     suite={"run": "qemu", "machine": "riscv64", "preset": "riscv64"})
        for path, blocks in docs.BLOCKS.items():
            # The stages' block is the stage plan's, which no row changes.
            for name, lines in blocks.items():
                if name == "stages":
                    continue
                with self.subTest(block=name):
                    self.assertIn("riscv64", "\n".join(lines(rows + [added])))

    def test_the_hosted_column_says_where_each_rows_suite_job_runs(self):
        rows = table.load()
        native = next(row for row in rows if row["suite"]["run"] == "native")
        emulated = stand_in_row(rows)
        emulated.pop("runner", None)
        lines = docs.block_proves(rows + [emulated])
        hosted = [line.split(" | ")[3] for line in lines if line.startswith("| FreeBSD riscv64 ")]
        self.assertEqual(hosted, [f"not yet seen (`suite` on `{native['runner']}` under qemu)"])

    def test_the_pnpm_block_takes_every_os_and_cpu_of_the_table(self):
        rows = table.load()
        written = docs.block_pnpm10_vendored(rows + [stand_in_row(rows)])
        self.assertIn(f"  os: [{npm_names(rows, 'os')}, freebsd]", written)
        self.assertIn(f"  cpu: [{npm_names(rows, 'cpu')}, riscv64]", written)
        # The rest is the pnpm block that the doc gives above it.
        self.assertIn("updateNotifier: false", written)

    def test_a_new_cpu_leaves_the_docs_pnpm_block_stale(self):
        rows = table.load()
        pnpm_alone = {"doc/packaging.md": {"pnpm10-vendored": docs.block_pnpm10_vendored}}
        with mock.patch.object(docs, "BLOCKS", pnpm_alone):
            self.assertEqual(docs.write_blocks(rows, check=True), [])
            self.assertEqual(docs.write_blocks(rows + [stand_in_row(rows)], check=True),
                             ["doc/packaging.md"])

    def test_the_pnpm_block_needs_the_docs_own_pnpm_block(self):
        with mock.patch.object(docs, "read", return_value="no pnpm here\n"):
            with self.assertRaises(steps.Failed) as refused:
                docs.block_pnpm10_vendored(table.load())
        self.assertIn("pnpm-vendored pnpm-workspace.yaml", str(refused.exception))


if __name__ == "__main__":
    unittest.main()
