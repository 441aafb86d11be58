// Tests of the black-box fixture itself, against standard programs and the
// helper programs, so that a failing vorpel test points at vorpel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "child_process.h"
#include "emulator.h"
#include "facilities.h"

namespace vorpel::test {
namespace {

using std::chrono::milliseconds;

// Returns the spec by value, so a test can still change its streams, signals or input before the
// run.
RunSpec shell(const std::string& script) { return {.args = {"-c", script}, .program = "/bin/sh"}; }

// A 64-bit little-endian ELF header with two program headers, a PT_LOAD
// and a PT_NOTE, or a PT_INTERP in its place.
std::string elf_program(bool with_interpreter) {
  // The sizes of the ELF header and of one program header in the 64-bit format. The string starts
  // as zeros, so only the fields set below have a value.
  constexpr std::size_t header = 64;
  constexpr std::size_t entry = 56;
  std::string bytes(header + 2 * entry, '\0');
  // The literal is split because E is a hex digit: joined, "\x7fE" would be read as one escape.
  // The last two bytes stand for 64-bit and little-endian.
  bytes.replace(0, 6, "\x7f" "ELF\x02\x01");
  // The numeric fields are wider than a byte, but their values (64, 56 and 2) are below 256, so in
  // little-endian order setting the first byte is enough.
  bytes[32] = static_cast<char>(header);  // e_phoff
  bytes[54] = static_cast<char>(entry);   // e_phentsize
  bytes[56] = 2;                          // e_phnum
  bytes[header] = 1;                      // PT_LOAD
  // The type is the first field of a program header, and the second header starts at 64 + 56 =
  // 120. Type 3 is PT_INTERP, which names a loader; type 4 is PT_NOTE.
  bytes[header + entry] = with_interpreter ? 3 : 4;
  return bytes;
}

TEST(FixtureRun, CapturesHowTheChildEndedAndBothStreams) {
  struct Case {
    const char* script;
    int exit_code;
    int term_signal;
    const char* out;
    const char* err;
  };
  // A child ended by a signal has exit code -1, and one that exits has signal 0, so the two
  // endings cannot be confused. The output "a\nb" has no final newline and must not gain one.
  const Case cases[] = {
      {"printf 'a\\nb'; printf 'e\\n' >&2; exit 3", 3, 0, "a\nb", "e\n"},
      {"exit 0", 0, 0, "", ""},
      {"printf x; kill -TERM $$", -1, SIGTERM, "x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto result = run(shell(c.script));
    EXPECT_EQ(result.exit_code, c.exit_code) << result;
    EXPECT_EQ(result.term_signal, c.term_signal) << result;
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(FixtureRun, FeedsInputLargerThanAPipeWhileCapturingOutput) {
  std::string input;
  // A mebibyte is more than a pipe holds by default on Linux. As cat writes while it still reads,
  // the fixture must feed and drain at the same time, or both sides would block. 7 is odd, so i *
  // 7 runs through all 256 byte values, zero and newline among them.
  for (int i = 0; i < (1 << 20); ++i) input += static_cast<char>(i * 7);
  auto run_spec = RunSpec{.program = "/bin/cat"};
  run_spec.stdin_bytes = input;
  const auto result = run(run_spec);
  // Cut to 200 characters, so that a failure does not print the whole captured output.
  EXPECT_EQ(result.exit_code, 0) << describe(result).substr(0, 200);
  EXPECT_TRUE(result.out == input) << "got " << result.out.size() << " bytes";
}

TEST(FixtureRun, ChildThatNeverReadsItsInputDoesNotBlockTheFixture) {
  // The shell exits without reading, so the fixture's writes meet a pipe with no reader. That must
  // neither block nor kill the test process, and the child's own exit code must still be reported.
  auto run_spec = shell("exit 4");
  run_spec.stdin_bytes = std::string(1 << 20, 'x');
  const auto result = run(run_spec);
  EXPECT_EQ(result.exit_code, 4) << result;
  EXPECT_FALSE(result.timed_out);
}

TEST(FixtureRun, OutputKindsAndSignalDispositions) {
  struct Case {
    const char* name;
    Output out;
    std::vector<int> ignored;
    int exit_code;
    int term_signal;
    const char* err;
  };
  // Copying a closed descriptor fails, one open in any mode copies.
  const std::string probe = "(exec 3>&1) 2>/dev/null || echo closed >&2; echo x 2>/dev/null; echo rc=$? >&2";
  // Only the closed descriptor fails to copy, so only that case prints "closed"; the read-only one
  // copies but refuses the write. With SIGPIPE ignored the shell's echo fails and rc=1 is
  // reported. With the default action the signal ends the shell inside that echo, before it can
  // print rc, so its error output is empty.
  const Case cases[] = {
      {"closed stdout", Output::closed(), {}, 0, 0, "closed\nrc=1\n"},
      {"read-only stdout", Output::read_only(), {}, 0, 0, "rc=1\n"},
      {"full device", Output::file("/dev/full"), {}, 0, 0, "rc=1\n"},
      {"broken pipe, SIGPIPE ignored", Output::broken_pipe(), {SIGPIPE}, 0, 0, "rc=1\n"},
      {"broken pipe, SIGPIPE default", Output::broken_pipe(), {}, -1, SIGPIPE, ""},
  };
  std::string not_checked;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that cannot run here is noted by name and the loop goes on, so the other cases are
    // still checked.
    if (kDevFull.missing_at(c.out.path)) {
      not_checked += std::string(c.name) + "; ";
      continue;
    }
    auto run_spec = shell(probe);
    run_spec.stdout_to = c.out;
    run_spec.ignored_signals = c.ignored;
    const auto result = run(run_spec);
    EXPECT_EQ(result.exit_code, c.exit_code) << result;
    EXPECT_EQ(result.term_signal, c.term_signal) << result;
    EXPECT_EQ(result.err, c.err);
  }
  // Stands after the loop because GTEST_SKIP returns from the test at once.
  if (!not_checked.empty()) GTEST_SKIP() << "not checked: " << not_checked << kDevFull.needs;
}

TEST(FixtureRun, TerminalInputEndsAtTheEndOfInputKey) {
  // On a terminal that reads by lines, the end-of-input key after an unfinished line only hands
  // that text over; the reader sees the end when the key comes with nothing typed before it. The
  // text without a newline and the empty text therefore test more than "hello\n" does.
  for (const std::string typed : {"hello\n", "no newline", ""}) {
    SCOPED_TRACE(printable(typed));
    const auto result = run({.program = "/bin/cat", .stdin_from = Input::terminal(typed)});
    EXPECT_EQ(result.exit_code, 0) << result;
    EXPECT_EQ(result.out, typed);
  }
}

TEST(FixtureRun, TimeoutKillsAChildThatHangs) {
  // The child would sleep for 100 seconds, so only the timeout of 300 ms can end this run.
  auto run_spec = RunSpec{.args = {"100"}, .program = "sleep", .timeout = milliseconds(300)};
  const auto result = run(run_spec);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.term_signal, SIGKILL) << result;
}

TEST(FixtureRun, ReportsAProgramThatCannotStart) {
  // A failed start is reported in fixture_error with the name of the failing call, which keeps it
  // apart from a program that ran and exited with an error.
  const auto result = run({.program = "/nonexistent/program"});
  EXPECT_NE(result.fixture_error.find("execve"), std::string::npos) << result;
}

TEST(FixtureLive, ReadsLinesAsTheyComeAndDeliversSignals) {
  // "part" has no newline and the child then sleeps, so the third read_line must give up after its
  // 100 ms. The waits of 10 s are only upper bounds. The unfinished text is not lost: out_bytes
  // still shows it.
  LiveProcess child(shell("echo one; printf 'two\\npart'; sleep 100"));
  ASSERT_TRUE(child.started()) << child;
  EXPECT_EQ(child.read_line(milliseconds(10000)), "one");
  EXPECT_EQ(child.read_line(milliseconds(10000)), "two");
  EXPECT_EQ(child.read_line(milliseconds(100)), std::nullopt);
  EXPECT_EQ(child.out_bytes(), "one\ntwo\npart");
  ASSERT_TRUE(child.send_signal(SIGTERM));
  const auto end = child.wait(milliseconds(10000));
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->term_signal, SIGTERM);
}

TEST(FixtureLive, ClosedStdoutReaderBreaksTheChildsNextWrite) {
  // The child waits at "read go" until the test has closed the reader. If the input were written
  // before that, "more" could enter the pipe while it still had a reader, and no signal would
  // come.
  auto run_spec = shell("echo ready; read go; echo more; echo unreachable >&2");
  run_spec.stdin_from = Input::pipe();
  LiveProcess child(run_spec);
  ASSERT_EQ(child.read_line(milliseconds(10000)), "ready");
  child.close_stdout_reader();
  child.write_input("go\n");
  const auto end = child.wait(milliseconds(10000));
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->term_signal, SIGPIPE);
}

// The recorder gets its behaviour through the environment, which leaves its arguments free for the
// test. The launcher tests replace program and keep this environment, so it also reaches a
// recorder that the launcher starts.
RunSpec recorder_spec(const RecorderBehaviour& behaviour, std::vector<std::string> args = {}) {
  RunSpec run_spec{.args = std::move(args), .program = VORPEL_RECORDER};
  add_recorder_environment(run_spec.env_set, behaviour);
  return run_spec;
}

TEST(FixtureRecorder, RecordsHowItWasStartedByteForByte) {
  ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  // A space, quotes, an empty argument, bytes that are not text, a percent sign and a newline: the
  // log must give all of them back unchanged and still keep the arguments apart.
  const std::vector<std::string> args = {"with space", "quote\"s'", "", std::string("\x01\xff", 2),
                                         "%41",        "line\nfeed"};
  // One variable is set and one is removed, because the log must tell an unset variable (nullopt)
  // from one with a value.
  auto run_spec = recorder_spec({.log_path = dir.file("log"), .echo_env = {"SET_ONE", "UNSET_ONE"}}, args);
  run_spec.argv0 = "\xc3(argv0";
  run_spec.cwd = dir.path();
  run_spec.ignored_signals = {SIGPIPE};
  run_spec.file_size_limit = 1 << 20;
  run_spec.open_files_limit = 64;
  run_spec.env_set["SET_ONE"] = "v a l";
  run_spec.env_unset = {"UNSET_ONE"};
  ASSERT_EQ(run(run_spec).exit_code, 0);

  const auto calls = read_recorder_log(dir.file("log"));
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  EXPECT_EQ(call.argv.front(), "\xc3(argv0");
  EXPECT_EQ(call.args(), args);
  EXPECT_EQ(call.cwd, dir.path());
  EXPECT_EQ(call.sigpipe, Disposition::ignored);
  // Nothing in the spec touches SIGCHLD, so it must arrive with its default action even though
  // SIGPIPE is ignored.
  EXPECT_EQ(call.sigchld, Disposition::default_action);
  EXPECT_TRUE(call.blocked_signals.empty());
  EXPECT_EQ(call.file_size_limit, "1048576");
  EXPECT_EQ(call.open_files_limit, "64");
  // Exactly the three standard streams: a descriptor of the fixture's own that leaked into the
  // child would show up here.
  EXPECT_EQ(call.open_fds, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(call.env.at("SET_ONE"), "v a l");
  EXPECT_EQ(call.env.at("UNSET_ONE"), std::nullopt);
}

// Where there is no /proc/self/fd the recorder probes every number; both
// ways must find the same descriptors.
TEST(FixtureRecorder, ListsTheOpenDescriptorsWithAndWithoutProc) {
  struct Case {
    const char* name;
    Input in;
    Output out;
    std::vector<int> fds;
  };
  const Case cases[] = {
      {"all open", Input::dev_null(), Output::capture(), {0, 1, 2}},
      {"stdin closed", Input::closed(), Output::capture(), {1, 2}},
      {"stdout closed", Input::dev_null(), Output::closed(), {0, 2}},
  };
  std::string not_checked;
  // The whole table runs twice, first through /proc/self/fd and then by probing, against the same
  // expected lists.
  for (const bool by_probe : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (by_probe ? ", probed" : ", from /proc/self/fd"));
      if (!by_probe && !kProcFd.present()) {
        not_checked += std::string(c.name) + ": " + kProcFd.needs + "; ";
        continue;
      }
      // Only the list of the "stdin closed" case starts above 0, so this is the only case left out
      // when the emulator holds a descriptor of its own.
      if (c.fds.front() != 0 && emulator_holds_program_descriptor()) {
        not_checked += std::string(c.name) + ": " + kEmulatorProgramDescriptor + "; ";
        continue;
      }
      ScopedTempDir dir;
      auto run_spec = recorder_spec({.log_path = dir.file("log"), .fds_by_probe = by_probe});
      run_spec.stdin_from = c.in;
      run_spec.stdout_to = c.out;
      ASSERT_EQ(run(run_spec).exit_code, 0);
      const auto calls = read_recorder_log(dir.file("log"));
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].open_fds, c.fds);
      // /proc/self/fd gives a target for each descriptor; probing finds only the numbers, so no
      // targets are recorded.
      EXPECT_EQ(calls[0].fd_targets.size(), by_probe ? 0u : c.fds.size());
    }
  }
  if (!not_checked.empty()) GTEST_SKIP() << "not checked: " << not_checked;
}

TEST(FixtureRecorder, EachCallTakesItsOwnExitCodeAndBehaviour) {
  ScopedTempDir dir;
  const auto run_spec =
      recorder_spec({.log_path = dir.file("log"), .exit_codes = {3, 0, 7}, .stdout_text = "o", .stderr_text = "e"});
  // One more run than there are exit codes: the fourth run takes the last code, 7, again. Each run
  // is a new process with the same spec, and each adds its own call to the log.
  for (const int expected : {3, 0, 7, 7}) {
    const auto result = run(run_spec);
    EXPECT_EQ(result.exit_code, expected) << result;
    EXPECT_EQ(result.out, "o");
    EXPECT_EQ(result.err, "e");
  }
  EXPECT_EQ(read_recorder_log(dir.file("log")).size(), 4u);

  const auto killed = run(recorder_spec({.kill_signal = SIGTERM}));
  EXPECT_EQ(killed.term_signal, SIGTERM) << killed;
}

TEST(FixtureRecorder, GrandchildHoldingTheStreamsDelaysOnlyTheEndOfCapture) {
  // The recorder exits at once, but its grandchild keeps the output streams open for a minute.
  // LiveProcess::wait returns when the child itself has ended, while run waits for the streams to
  // end as well and so meets its timeout.
  const auto run_spec = recorder_spec({.grandchild_ms = 60000});
  {
    LiveProcess child(run_spec);
    const auto end = child.wait(milliseconds(10000));
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->exit_code, 0);
  }  // the grandchild dies with the process group here
  // The bound must outlast the recorder's own run, which under qemu-user on
  // a loaded 2-core machine (load average 14) took over 420 ms, and stay far
  // below the grandchild's 60 s.
  auto bounded = run_spec;
  bounded.timeout = milliseconds(2000);
  const auto result = run(bounded);
  // A timeout together with exit code 0 means that the child had already ended normally and only
  // the capture was cut short. In TimeoutKillsAChildThatHangs the child itself is killed.
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result;
}

TEST(FixtureLauncher, StartsProgramsWithArgvAShellCannotGive) {
  struct Case {
    const char* name;
    std::vector<std::string> launcher_args;
    // Alternatives, one of which must match the whole argv, argv[0] included.
    std::vector<std::vector<std::string>> accepted_argv;
  };
  // The launcher takes the program, the number of arguments and then the arguments, argv[0] first.
  // With --hex each argument is given as pairs of digits: "ff41" becomes the byte 0xff and "A",
  // "2520" becomes "% ", and an empty one stays empty.
  const Case cases[] = {
      // Since Linux 5.18 the kernel turns an empty argv into one empty argv[0].
      {"argc 0", {VORPEL_RECORDER, "0"}, {{}, {""}}},
      {"hex bytes",
       {"--hex", VORPEL_RECORDER, "3", "ff41", "", "2520"},
       {{"\xff"
         "A",
         "", "% "}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    auto run_spec = recorder_spec({.log_path = dir.file("log")}, c.launcher_args);
    // Replaces the recorder that recorder_spec chose; here the recorder is named in the launcher's
    // arguments instead.
    run_spec.program = VORPEL_LAUNCHER;
    ASSERT_EQ(run(run_spec).exit_code, 0);
    const auto calls = read_recorder_log(dir.file("log"));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(std::find(c.accepted_argv.begin(), c.accepted_argv.end(), calls[0].argv), c.accepted_argv.end());
  }
}

TEST(FixtureLauncher, SetsSignalDispositionsAndLimits) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::vector<int> ignored_before;  // by the fixture, before the launcher
    Disposition sigpipe;
    Disposition sigchld;
    const char* file_size;  // as the started program's getrlimit gives it; nullptr: not checked
    const char* open_files;
  };
  // The second case starts with both signals ignored, since a launcher that did nothing would
  // otherwise pass it. Ignored signals stay ignored across exec, which is how the recorder can see
  // what was set before it started.
  const Case cases[] = {
      {"ignored", {"--ignore=PIPE", "--ignore=CHLD"}, {}, Disposition::ignored, Disposition::ignored, nullptr,
       nullptr},
      {"back to their defaults",
       {"--default=PIPE", "--default=CHLD"},
       {SIGPIPE, SIGCHLD},
       Disposition::default_action,
       Disposition::default_action,
       nullptr,
       nullptr},
      {"limits, in bytes and descriptors",
       {"--fsize=1048576", "--nofile=64"},
       {},
       Disposition::default_action,
       Disposition::default_action,
       "1048576",
       "64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    auto launcher_args = c.options;
    // The options must come before the program. "1" is the number of arguments that follow, and
    // "r" becomes the recorder's argv[0].
    launcher_args.insert(launcher_args.end(), {VORPEL_RECORDER, "1", "r"});
    auto run_spec = recorder_spec({.log_path = dir.file("log")}, launcher_args);
    run_spec.program = VORPEL_LAUNCHER;
    run_spec.ignored_signals = c.ignored_before;
    const auto result = run(run_spec);
    ASSERT_EQ(result.exit_code, 0) << result;
    const auto calls = read_recorder_log(dir.file("log"));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].sigpipe, c.sigpipe);
    EXPECT_EQ(calls[0].sigchld, c.sigchld);
    // In the other cases the limits are inherited from the machine that runs the tests, so there
    // is no fixed text to compare with.
    if (c.file_size) {
      EXPECT_EQ(calls[0].file_size_limit, c.file_size);
    }
    if (c.open_files) {
      EXPECT_EQ(calls[0].open_files_limit, c.open_files);
    }
  }
}

// A signal state that the launcher cannot give must stop it before the
// program starts: a test would otherwise check a state that was never set.
TEST(FixtureLauncher, RefusesLoudlyWhatItCannotSet) {
  struct Case {
    const char* option;
    const char* message;
  };
  // The system does not let a process change the action for SIGKILL or SIGSTOP, not even to the
  // default. The other two forms fail earlier, at the name: the launcher accepts neither a number
  // nor a name with the SIG prefix.
  const Case cases[] = {
      {"--ignore=KILL", "vorpel_launcher: cannot ignore SIGKILL: "},
      {"--default=STOP", "vorpel_launcher: cannot set to its default SIGSTOP: "},
      {"--ignore=17", "vorpel_launcher: unknown signal: 17 "},
      {"--ignore=SIGCHLD", "vorpel_launcher: unknown signal: SIGCHLD "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    ScopedTempDir dir;
    auto run_spec = recorder_spec({.log_path = dir.file("log")}, {c.option, VORPEL_RECORDER, "1", "r"});
    run_spec.program = VORPEL_LAUNCHER;
    const auto result = run(run_spec);
    EXPECT_EQ(result.exit_code, 125) << result;
    // rfind with position 0 matches only at the start, so this checks a prefix and leaves the rest
    // of the message open.
    EXPECT_EQ(result.err.rfind(c.message, 0), 0u) << result;
    // The exit code alone would not show that the recorder was never started; an empty log does.
    EXPECT_TRUE(read_recorder_log(dir.file("log")).empty());
  }
}

// Every check that skips or relaxes under an emulator asks emulator.h; none
// of those conditions may hold where no emulator is set, so that a machine
// whose suite ran only emulated before runs every check natively.
TEST(FixtureEmulator, NothingIsRelaxedWithoutAnEmulator) {
  struct Case {
    const char* setting;  // VORPEL_TEST_EMULATOR; nullptr: unset
    bool descriptor_taken;
    bool exec_failure_is_an_exit_code;
    bool ignored_signals_lost;
    bool static_program_needs_a_spare_descriptor;
  };
  // The settings are passed in as arguments, so all rows are checked on any machine, emulated or
  // not. "exec-fd" changes only the first condition; the other three hold under both emulator
  // settings.
  const Case cases[] = {
      {nullptr, false, false, false, false},
      {"qemu-user", false, true, true, true},
      {"qemu-user exec-fd", true, true, true, true},
  };
  ScopedTempDir dir;
  const std::string static_program = dir.file("static");
  // An ELF file without an interpreter entry. The last column depends on this file as well as on
  // the setting.
  ASSERT_TRUE(write_file(static_program, elf_program(false)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "unset");
    EXPECT_EQ(under_emulator(c.setting), c.setting != nullptr);
    EXPECT_EQ(emulator_holds_program_descriptor(c.setting), c.descriptor_taken);
    EXPECT_EQ(emulator_turns_exec_failure_into_exit_code(c.setting), c.exec_failure_is_an_exit_code);
    EXPECT_EQ(emulator_loses_ignored_signals_across_exec(c.setting), c.ignored_signals_lost);
    EXPECT_EQ(start_needs_a_spare_descriptor(static_program, c.setting), c.static_program_needs_a_spare_descriptor);
  }
  // The run's own setting is the one that qemu-run.sh leaves, or none.
  if (!emulator_setting()) {
    // Called without an argument, these use the setting of the run itself, so they are checked
    // only when the run has none.
    EXPECT_FALSE(under_emulator());
    EXPECT_FALSE(emulator_holds_program_descriptor());
    EXPECT_FALSE(emulator_turns_exec_failure_into_exit_code());
    EXPECT_FALSE(emulator_loses_ignored_signals_across_exec());
  }
}

TEST(FixtureEmulator, OnlyAProgramThatALoaderStartsHasOne) {
  struct Case {
    const char* name;
    std::string bytes;
    bool loader;
  };
  // Only a complete ELF file without an interpreter counts as having no loader; whatever cannot be
  // read as ELF counts as having one. The Mach-O bytes are 4 + 60 = 64 long, as long as an ELF
  // header, so the length does not give them away. The short file keeps its ELF magic but ends at
  // byte 40, before the fields at 54 and 56.
  const Case cases[] = {
      {"static ELF", elf_program(false), false},
      {"ELF with an interpreter", elf_program(true), true},
      {"not ELF (a Mach-O program)", std::string("\xcf\xfa\xed\xfe") + std::string(60, '\0'), true},
      {"ELF cut short", elf_program(false).substr(0, 40), true},
  };
  ScopedTempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file(dir.file("program"), c.bytes));
    EXPECT_EQ(program_has_a_loader(dir.file("program")), c.loader);
  }
  // A file that does not exist gets the same answer as one that is not ELF.
  EXPECT_TRUE(program_has_a_loader(dir.file("missing")));
}

TEST(FixtureTempDir, RemovesItselfWithReadOnlyContent) {
  std::string path;
  {
    ScopedTempDir dir;
    // Copied out of the block, because the path is needed after dir has been destroyed.
    path = dir.path();
    ASSERT_EQ(::mkdir(dir.file("locked").c_str(), 0700), 0);
    ASSERT_TRUE(write_file(dir.file("locked/f"), "x"));
    ASSERT_EQ(read_file(dir.file("locked/f")), "x");
    // Comes last, after the file has been written and read back. With mode 0 an ordinary user can
    // neither list the directory nor remove what is in it, so the destructor has to give the
    // permissions back before it can delete the tree.
    ASSERT_EQ(::chmod(dir.file("locked").c_str(), 0), 0);
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace vorpel::test
