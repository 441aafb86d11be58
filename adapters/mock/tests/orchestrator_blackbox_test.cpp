// The orchestrator calls driven from outside through the session mode: which
// program is chosen, how a bare name is searched, what a failed start
// reports, what the child inherits, and calls under signals and stray
// grandchildren.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "emulator.h"
#include "expected_output.h"
#include "facilities.h"
#include "system_text.h"

namespace vorpel::test {
namespace {

using Args = std::vector<std::string>;
using std::chrono::milliseconds;

const std::string kReady = "VORPEL_READY:a1\n";
const std::string kBindFailed = "vorpel: api bind failed: ";
const std::string kNoFileName =
    kBindFailed + "Err(Error { kind: InvalidInput, message: \"program path has no file name\" })\n";
const std::string kNotFound = kBindFailed + "Err(Error { kind: NotFound, message: \"program not found\" })\n";
constexpr mode_t kNotExecutable = 0644;
constexpr mode_t kFolder = 0755;

// "{name}" in `text` stands for the path `root/name`.
std::string expand(std::string text, const std::string& root) {
  for (auto open = text.find('{'); open != std::string::npos; open = text.find('{', open)) {
    const auto close = text.find('}', open);
    const std::string path = root + "/" + text.substr(open + 1, close - open - 1);
    text.replace(open, close - open + 1, path);
    open += path.size();
  }
  return text;
}

// A stand-in orchestrator that records into `log`; `before` runs first.
std::string recorder_script(const std::string& log, const std::string& before = {}) {
  return "#!/bin/sh\n" + before + "export VORPEL_RECORDER_LOG='" + log + "'\nexec '" + VORPEL_RECORDER + "' \"$@\"\n";
}

bool make_folder(const std::string& path) { return ::mkdir(path.c_str(), kFolder) == 0; }

// The state letter of /proc/<pid>/stat ('T' while stopped).
char process_state(pid_t pid) {
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat ? stat->rfind(") ") : std::string::npos;
  return paren == std::string::npos ? '?' : (*stat)[paren + 2];
}

TEST(OrchestratorBlackbox, ProgramIsOrvelOptionElseValidOrvelBinElseOrvel) {
  struct Case {
    const char* name;
    Args extra_args;                       // after --id a1
    std::optional<std::string> orvel_bin;  // "{bin}" is the folder of links
    std::optional<std::string> argv0;      // absent: no call is made
    std::string err;
  };
  const Case cases[] = {
      {"--orvel wins over ORVEL_BIN", {"--orvel", VORPEL_RECORDER}, "/nonexistent/orvel", VORPEL_RECORDER, ""},
      {"ORVEL_BIN without --orvel", {}, VORPEL_RECORDER, VORPEL_RECORDER, ""},
      {"--orvel as the last argument is absent", {"--orvel"}, VORPEL_RECORDER, VORPEL_RECORDER, ""},
      {"--orvel last and no ORVEL_BIN", {"--orvel"}, std::nullopt, "orvel", ""},
      {"neither: bare orvel on PATH", {}, std::nullopt, "orvel", ""},
      {"--orvel bare name searched on PATH", {"--orvel", "orvel"}, "/nonexistent/orvel", "orvel", ""},
      {"ORVEL_BIN non-ASCII text", {}, "{bin}/orv\xc3\xa9l", "{bin}/orv\xc3\xa9l", ""},
      {"ORVEL_BIN with an encoded surrogate is not text", {}, "{bin}/\xed\xa0\x80", "orvel", ""},
      {"ORVEL_BIN with a stray byte is not text", {}, "{bin}/\xff", "orvel", ""},
      {"--orvel empty: ORVEL_BIN not used", {"--orvel", ""}, VORPEL_RECORDER, std::nullopt, kNoFileName},
      {"ORVEL_BIN empty", {}, "", std::nullopt, kNoFileName},
      {"ORVEL_BIN ending in a slash", {}, "{bin}/", std::nullopt, kNoFileName},
      {"--orvel ending in a slash", {"--orvel", "orvel/"}, std::nullopt, std::nullopt, kNoFileName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    const std::string bin = root.file("bin");
    ASSERT_TRUE(make_folder(bin));
    // Every name a case can run leads to the recorder; argv[0] tells which ran.
    for (const char* name : {"orvel", "orv\xc3\xa9l", "\xed\xa0\x80", "\xff"}) {
      ASSERT_EQ(::symlink(VORPEL_RECORDER, (bin + "/" + name).c_str()), 0);
    }
    Args args{"--id", "a1"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    RunSpec setup{.args = args};
    add_recorder_environment(setup.env_set, {.log_path = root.file("log"), .echo_env = {"ORVEL_BIN"}});
    setup.env_set["PATH"] = bin;
    setup.env_unset = {"ORVEL_BIN"};
    std::optional<std::string> orvel_bin;
    if (c.orvel_bin) {
      orvel_bin = expand(*c.orvel_bin, root.path());
      setup.env_set["ORVEL_BIN"] = *orvel_bin;
    }

    const auto result = run(setup);
    const auto calls = read_recorder_log(root.file("log"));
    EXPECT_EQ(result.err, c.err);
    if (!c.argv0) {
      EXPECT_EQ(result.exit_code, 1) << result;
      EXPECT_TRUE(calls.empty());
      continue;
    }
    EXPECT_EQ(result.exit_code, 0) << result;
    EXPECT_EQ(result.out, kReady);
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) {
      EXPECT_EQ(call.argv.front(), expand(*c.argv0, root.path()));
      // The environment reaches the child unchanged, bytes that are no text too.
      EXPECT_EQ(call.env.at("ORVEL_BIN"), orvel_bin);
    }
  }
}

TEST(OrchestratorBlackbox, BareNameSearchFollowsPathLikeTheShell) {
  struct Case {
    const char* name;
    std::string path;     // "{x}" is the folder root/x; the cwd is {w}
    std::string program;  // --orvel value; empty: the default "orvel"
    const char* ran;      // folder whose orvel ran both calls; nullptr: not found
  };
  const Case cases[] = {
      {"first entry holding it", "{a}:{b}", "", "a"},
      {"entries in order", "{b}:{a}", "", "b"},
      {"missing and empty folders skipped", "/nonexistent:{empty}:{b}", "", "b"},
      {"non-executable file skipped", "{nox}:{b}", "", "b"},
      {"folder of that name skipped", "{folder}:{b}", "", "b"},
      {"only non-executable matches", "{nox}:{folder}", "", nullptr},
      {"cwd not searched unless named", "{empty}", "", nullptr},
      {"empty PATH is one empty entry, the cwd", "", "", "w"},
      {"leading empty entries name the cwd", "::{b}", "", "w"},
      {"empty entry in the middle names the cwd", "{empty}::{b}", "", "w"},
      {"trailing empty entry names the cwd", "{empty}:", "", "w"},
      {"relative entry taken from the cwd", "../a", "", "a"},
      {"name with a slash is not searched", "{a}", "./orvel", "w"},
      {"256-character name", "{a}:", std::string(256, 'o'), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    for (const char* folder : {"a", "b", "w", "nox", "folder", "folder/orvel", "empty"}) {
      ASSERT_TRUE(make_folder(root.file(folder)));
    }
    for (const char* folder : {"a", "b", "w", "nox"}) {
      const std::string dir = root.file(folder);
      ASSERT_TRUE(write_executable(dir + "/orvel", recorder_script(dir + "/log")));
    }
    ASSERT_EQ(::chmod(root.file("nox/orvel").c_str(), kNotExecutable), 0);

    RunSpec setup{.args = {"--id", "a1"}, .cwd = root.file("w")};
    if (!c.program.empty()) setup.args.insert(setup.args.end(), {"--orvel", c.program});
    setup.env_set["PATH"] = expand(c.path, root.path());
    setup.env_unset = {"ORVEL_BIN"};
    const auto result = run(setup);

    EXPECT_EQ(result.exit_code, c.ran ? 0 : 1) << result;
    EXPECT_EQ(result.out, c.ran ? kReady : "");
    EXPECT_EQ(result.err, c.ran ? "" : kNotFound);
    for (const char* folder : {"a", "b", "w", "nox"}) {
      const bool ran_here = c.ran != nullptr && std::string(c.ran) == folder;
      EXPECT_EQ(read_recorder_log(root.file(folder) + "/log").size(), ran_here ? 2u : 0u) << folder;
    }
  }
}

TEST(OrchestratorBlackbox, UnsetPathSearchesTheSystemDefaultOnly) {
  ScopedTempDir cwd;
  ASSERT_TRUE(write_executable(cwd.file("orvel"), recorder_script(cwd.file("log"))));
  RunSpec setup{.args = {"--id", "a1", "--orvel", "true"}, .env_unset = {"PATH", "ORVEL_BIN"}, .cwd = cwd.path()};
  const auto found = run(setup);
  EXPECT_EQ(found.exit_code, 0) << found;
  EXPECT_EQ(found.out, kReady);

  setup.args = {"--id", "a1"};
  const auto planted = run(setup);
  EXPECT_EQ(planted.exit_code, 1) << planted;
  EXPECT_EQ(planted.err, kNotFound);
  EXPECT_TRUE(read_recorder_log(cwd.file("log")).empty());
}

TEST(OrchestratorBlackbox, BareNameIsSearchedAgainForTheSecondCall) {
  ScopedTempDir root;
  ASSERT_TRUE(make_folder(root.file("a")) && make_folder(root.file("b")));
  // The first match removes itself, so the second call must find the next.
  ASSERT_TRUE(write_executable(root.file("a/orvel"), recorder_script(root.file("a/log"), "/bin/rm -f \"$0\"\n")));
  ASSERT_TRUE(write_executable(root.file("b/orvel"), recorder_script(root.file("b/log"))));
  const auto result = run({.args = {"--id", "a1"},
                           .env_unset = {"ORVEL_BIN"},
                           .env_set = {{"PATH", root.file("a") + ":" + root.file("b")}}});
  EXPECT_EQ(result.exit_code, 0) << result;
  const auto first = read_recorder_log(root.file("a/log"));
  const auto second = read_recorder_log(root.file("b/log"));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].args().at(3), "bind");
  EXPECT_EQ(second[0].args().at(3), "state");
}

TEST(OrchestratorBlackbox, ProgramThatCannotStartReportsTheSystemError) {
  struct Case {
    const char* name;
    std::string program;  // "{x}" is the path root/x
    std::string outcome;
  };
  const std::string enoent = os_outcome(ENOENT, "NotFound");
  const std::string eacces = os_outcome(EACCES, "PermissionDenied");
  const std::string enoexec = os_outcome(ENOEXEC, "Uncategorized");
  const Case cases[] = {
      {"missing path", "/nonexistent/orvel", enoent},
      {"dangling link", "{dangling}", enoent},
      {"file without execute permission", "{plain}", eacces},
      {"folder", "{folder}", eacces},
      {"bytes the kernel cannot run", "{garbage}", enoexec},
      {"bytes the kernel cannot run, found on PATH", "garbage", enoexec},
      {"file used as a folder", "{plain}/orvel", os_outcome(ENOTDIR, "NotADirectory")},
      {"path component too long", "{" + std::string(256, 'o') + "}", os_outcome(ENAMETOOLONG, "InvalidFilename")},
  };
  // Every case is an error of the spawn itself.
  if (emulator_turns_exec_failure_into_exit_code()) GTEST_SKIP() << kEmulatedExecFailure;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    ASSERT_TRUE(write_file(root.file("plain"), "#!/bin/sh\nexit 0\n"));
    ASSERT_TRUE(make_folder(root.file("folder")));
    ASSERT_EQ(::symlink(root.file("nothing").c_str(), root.file("dangling").c_str()), 0);
    ASSERT_TRUE(write_executable(root.file("garbage"), std::string("\x01\x02\x03\x04\x00\xfe garbage\n", 15)));
    const auto result = run({.args = {"--id", "a1", "--orvel", expand(c.program, root.path())},
                             .env_set = {{"PATH", root.path()}}});
    EXPECT_EQ(result.exit_code, 1) << result;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, kBindFailed + c.outcome + "\n");
  }
}

TEST(OrchestratorBlackbox, ChildInheritsStreamsEnvironmentCwdAndStartingSignalState) {
  struct Case {
    const char* name;
    bool stdin_attached;
    bool stdout_attached;
    bool stderr_attached;
    std::vector<int> ignored;
    std::vector<int> child_fds;
    Disposition child_sigpipe;
  };
  const Case cases[] = {
      {"all attached", true, true, true, {}, {0, 1, 2}, Disposition::default_action},
      {"started with SIGPIPE ignored", true, true, true, {SIGPIPE}, {0, 1, 2}, Disposition::ignored},
      {"stdin closed", false, true, true, {}, {1, 2}, Disposition::default_action},
      {"stdout closed", true, false, true, {}, {0, 2}, Disposition::default_action},
      {"stderr closed", true, true, false, {}, {0, 1}, Disposition::default_action},
      {"all closed", false, false, false, {}, {}, Disposition::default_action},
  };
  const std::string odd_value = "v a\x01l\xff";
  const bool dispositions_pass_exec = !emulator_loses_ignored_signals_across_exec();
  bool sigpipe_skipped = false;
  bool fds_skipped = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    const std::string cwd = real_path(root.path());
    const std::string input = cwd + "/input";
    const std::string output = cwd + "/output";
    ASSERT_TRUE(write_file(input, "unread"));
    RunSpec setup{.args = {"--id", "a1"},
                 .stdin_from = c.stdin_attached ? Input::file(input) : Input::closed(),
                 .stdout_to = c.stdout_attached ? Output::file(output) : Output::closed(),
                 .stderr_to = c.stderr_attached ? Output::capture() : Output::closed(),
                 .cwd = cwd,
                 .ignored_signals = c.ignored};
    add_recorder_environment(setup.env_set,
                             {.log_path = cwd + "/log", .echo_env = {"VORPEL_TEST_EXTRA", "VORPEL_TEST_UNSET"}});
    setup.env_set["ORVEL_BIN"] = VORPEL_RECORDER;
    setup.env_set["VORPEL_TEST_EXTRA"] = odd_value;
    setup.env_unset = {"VORPEL_TEST_UNSET"};
    const auto result = run(setup);

    EXPECT_EQ(result.exit_code, 0) << result;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(output), c.stdout_attached ? std::optional(kReady) : std::nullopt);
    const auto calls = read_recorder_log(cwd + "/log");
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) {
      if (c.stdin_attached || !emulator_holds_program_descriptor()) {
        EXPECT_EQ(call.open_fds, c.child_fds);
      } else {
        fds_skipped = true;
      }
      if (c.stdin_attached && kProcFd.present()) {
        EXPECT_EQ(call.fd_targets.at(0), input);
      }
      if (c.stdout_attached && kProcFd.present()) {
        EXPECT_EQ(call.fd_targets.at(1), output);
      }
      if (dispositions_pass_exec || c.child_sigpipe == Disposition::default_action) {
        EXPECT_EQ(call.sigpipe, c.child_sigpipe);
      } else {
        sigpipe_skipped = true;
      }
      EXPECT_TRUE(call.blocked_signals.empty());
      EXPECT_EQ(call.cwd, cwd);
      EXPECT_EQ(call.env.at("VORPEL_TEST_EXTRA"), odd_value);
      EXPECT_EQ(call.env.at("VORPEL_TEST_UNSET"), std::nullopt);
    }
  }
  std::string not_checked;
  if (!kProcFd.present()) not_checked += std::string("the files on the child's fds 0 and 1: ") + kProcFd.needs + ". ";
  if (fds_skipped) {
    not_checked += std::string("open descriptors with stdin closed: ") + kEmulatorProgramDescriptor + ". ";
  }
  if (sigpipe_skipped) {
    not_checked +=
        "SIGPIPE of the child when vorpel starts with it ignored: under qemu-user the orchestrator child "
        "finds it at its default action (measured; natively: ignored).";
  }
  if (!not_checked.empty()) GTEST_SKIP() << "not checked: " << not_checked;
}

// What the stand-in's exit codes per call make vorpel print and end with.
struct CallsCase {
  std::vector<int> exit_codes;
  std::string out;
  std::string err;
  int exit_code;
};

TEST(OrchestratorBlackbox, ExitCodeIsReadEvenWhenStartedWithSigchldIgnored) {
  const CallsCase cases[] = {
      {{0, 0}, kReady, "", 0},
      {{3}, "", kBindFailed + "Ok(ExitStatus(ExitStatus(3)))\n", 1},
      {{0, 3}, "", "vorpel: api state idle failed: Ok(ExitStatus(ExitStatus(3)))\n", 1},
  };
  for (const CallsCase& c : cases) {
    SCOPED_TRACE(c.err);
    ScopedTempDir dir;
    RunSpec setup{.args = {"--id", "a1", "--orvel", VORPEL_RECORDER}, .ignored_signals = {SIGCHLD}};
    add_recorder_environment(setup.env_set, {.log_path = dir.file("log"), .exit_codes = c.exit_codes});
    const auto result = run(setup);
    EXPECT_EQ(result.exit_code, c.exit_code) << result;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(OrchestratorBlackbox, GrandchildHoldingTheStreamsDoesNotDelayTheEnd) {
  constexpr int kGrandchildMs = 60000;  // the destructor kills it with the group
  RunSpec setup{.args = {"--id", "a1", "--orvel", VORPEL_RECORDER}};
  add_recorder_environment(setup.env_set, {.grandchild_ms = kGrandchildMs});
  LiveProcess vorpel(setup);
  ASSERT_TRUE(vorpel.started()) << vorpel;
  const auto end = vorpel.wait(milliseconds(kGrandchildMs / 4));
  ASSERT_TRUE(end.has_value()) << "still waiting while a grandchild holds the pipes";
  EXPECT_EQ(end->exit_code, 0);
  EXPECT_EQ(vorpel.out_bytes(), kReady);
}

TEST(OrchestratorBlackbox, StopAndContinueDuringTheBindCallKeepsTheOutcome) {
  const CallsCase cases[] = {
      {{0}, kReady, "", 0},
      {{3}, "", kBindFailed + "Ok(ExitStatus(ExitStatus(3)))\n", 1},
  };
  constexpr int kCallMs = 1000;
  for (const CallsCase& c : cases) {
    SCOPED_TRACE(c.exit_code);
    ScopedTempDir dir;
    RunSpec setup{.args = {"--id", "a1", "--orvel", VORPEL_RECORDER}};
    add_recorder_environment(setup.env_set,
                             {.log_path = dir.file("log"), .exit_codes = c.exit_codes, .sleep_ms = kCallMs});
    LiveProcess vorpel(setup);
    ASSERT_TRUE(vorpel.started()) << vorpel;
    // The recorder logs as it starts, then sleeps: vorpel is inside the call.
    for (int tries = 0; tries < 500 && read_recorder_log(dir.file("log")).empty(); ++tries) {
      (void)vorpel.wait(milliseconds(20));
    }
    ASSERT_EQ(read_recorder_log(dir.file("log")).size(), 1u);
    ASSERT_TRUE(vorpel.send_signal(SIGSTOP));
    for (int tries = 0; tries < 500 && kProcStat.present() && process_state(vorpel.pid()) != 'T'; ++tries) {
      std::this_thread::sleep_for(milliseconds(2));
    }
    if (kProcStat.present()) {
      EXPECT_EQ(process_state(vorpel.pid()), 'T');
    }
    // The call ends while vorpel is stopped.
    std::this_thread::sleep_for(milliseconds(kCallMs + kCallMs / 2));
    ASSERT_TRUE(vorpel.send_signal(SIGCONT));
    const auto result = vorpel.finish();
    EXPECT_EQ(result.exit_code, c.exit_code) << result;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
  if (!kProcStat.present()) GTEST_SKIP() << "that vorpel was stopped during the call not checked: " << kProcStat.needs;
}

}  // namespace
}  // namespace vorpel::test
