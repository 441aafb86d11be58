// The session mode driven from outside: which orchestrator calls it makes
// with which arguments, and what it prints and returns for each outcome.
// The recording stand-in plays the orchestrator, named through ORVEL_BIN.
#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace vorpel::test {
namespace {

using Args = std::vector<std::string>;

// The fixed starts of the two failure lines on standard error; a test appends the outcome text and
// the line feed. They are std::string so that a literal can be added with +.
const std::string kBindFailed = "vorpel: api bind failed: ";
const std::string kIdleFailed = "vorpel: api state idle failed: ";

// The calls stand in the order they were made, bind first. Tests check the count with ASSERT
// before indexing, since a failed bind leaves one entry and a missing id none.
struct SessionRun {
  RunResult result;
  std::vector<RecordedCall> calls;
};

// Runs the session mode with `args`, the recorder standing in as orchestrator.
SessionRun run_session(Args args, RecorderBehaviour behaviour = {}) {
  // The log lies in this directory, so it is read in the return expression, while the directory
  // object is still alive.
  ScopedTempDir dir;
  behaviour.log_path = dir.file("log");
  RunSpec setup{.args = std::move(args)};
  add_recorder_environment(setup.env_set, behaviour);
  // Set after the recorder's own variables, so this value stands whatever they contain.
  setup.env_set["ORVEL_BIN"] = VORPEL_RECORDER;
  RunResult result = run(setup);
  return {std::move(result), read_recorder_log(behaviour.log_path)};
}

// The expected arguments of a bind call without the program name, to be compared with args() and
// not with argv.
Args bind_call(const std::string& adapter, const std::string& id, const std::string& session_id,
               const std::optional<std::string>& type = std::nullopt) {
  Args expected{"api", "--adapter", adapter, "bind", id, "--set-session-id", session_id};
  // Presence decides, not content: an empty type still adds two elements and makes nine, while an
  // absent one leaves seven.
  if (type) {
    expected.emplace_back("--type");
    expected.push_back(*type);
  }
  return expected;
}

// Unlike bind, this call names the session with --session-id and carries no type, even when the
// session was given one.
Args idle_call(const std::string& adapter, const std::string& id, const std::string& session_id) {
  return {"api", "--adapter", adapter, "state", "idle", id, "--session-id", session_id};
}

TEST(SessionBlackbox, TypicalRunBindsThenReportsIdleThenPrintsTheReadyLine) {
  const auto session = run_session({"--id", "a1", "--session-id", "s1", "--mock-adapter", "mock", "--type", "worker"});
  EXPECT_EQ(session.result.exit_code, 0) << session.result;
  EXPECT_EQ(session.result.out, "VORPEL_READY:a1\n");
  EXPECT_EQ(session.result.err, "");
  ASSERT_EQ(session.calls.size(), 2u);
  // Spelled out once in full; the table below builds the same lists.
  EXPECT_EQ(session.calls[0].argv,
            (Args{VORPEL_RECORDER, "api", "--adapter", "mock", "bind", "a1", "--set-session-id", "s1", "--type",
                  "worker"}));
  EXPECT_EQ(session.calls[1].argv,
            (Args{VORPEL_RECORDER, "api", "--adapter", "mock", "state", "idle", "a1", "--session-id", "s1"}));
}

TEST(SessionBlackbox, OptionValuesReachBothCallsUnchanged) {
  struct Case {
    const char* name;
    Args args;
    std::string id;
    std::string session_id;
    std::string adapter;
    std::optional<std::string> type;
  };
  // Would not survive a shell or a re-quoting step: $HOME and * would expand, and the blanks and
  // quotes would split or vanish. The suffixes added in the table make the four values differ, so
  // two swapped options show.
  const std::string odd = std::string("a b\"c'd\\e\x01 \xc3\xa9\t") + "\n$HOME *";
  // Each option is looked up in the whole list on its own and takes whatever follows it. So in
  // "--id --session-id s1" the id is "--session-id", and the same word still introduces the
  // session id s1. A mode name that is not known leaves the session mode in charge.
  const Case cases[] = {
      {"defaults", {"--id", "a1"}, "a1", "vorpel-1", "mock", std::nullopt},
      {"unknown arguments ignored", {"--bogus", "x", "--id", "a1", "positional"}, "a1", "vorpel-1", "mock", {}},
      {"empty id travels as an empty argument", {"--id", ""}, "", "vorpel-1", "mock", {}},
      {"id is whatever follows --id",
       {"--id", "--session-id", "s1"},
       "--session-id",
       "s1",
       "mock",
       {}},
      {"first occurrence counts",
       {"--id", "a", "--session-id", "s", "--mock-adapter", "m1", "--type", "t1", "--id", "b", "--session-id", "t",
        "--mock-adapter", "m2", "--type", "t2"},
       "a",
       "s",
       "m1",
       "t1"},
      {"empty type gives nine elements", {"--id", "a1", "--type", ""}, "a1", "vorpel-1", "mock", ""},
      {"type as the last argument is absent", {"--id", "a1", "--type"}, "a1", "vorpel-1", "mock", {}},
      {"empty session id and adapter", {"--id", "a1", "--session-id", "", "--mock-adapter", ""}, "a1", "", "", {}},
      {"spaces, quotes, controls, non-ASCII",
       {"--id", odd, "--session-id", odd + "s", "--mock-adapter", odd + "m", "--type", odd + "t"},
       odd,
       odd + "s",
       odd + "m",
       odd + "t"},
      {"--mode that names no mode", {"--mode", "Dummy", "--id", "a1"}, "a1", "vorpel-1", "mock", {}},
      {"--mode as the last argument", {"--id", "a1", "--mode"}, "a1", "vorpel-1", "mock", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto session = run_session(c.args);
    EXPECT_EQ(session.result.exit_code, 0) << session.result;
    EXPECT_EQ(session.result.out, "VORPEL_READY:" + c.id + "\n") << printable(session.result.out);
    EXPECT_EQ(session.result.err, "");
    ASSERT_EQ(session.calls.size(), 2u);
    EXPECT_EQ(session.calls[0].args(), bind_call(c.adapter, c.id, c.session_id, c.type));
    EXPECT_EQ(session.calls[1].args(), idle_call(c.adapter, c.id, c.session_id));
  }
}

TEST(SessionBlackbox, OutcomeOfEachCallDecidesTheLineAndTheExitCode) {
  struct Case {
    const char* name;
    // The nth entry of exit_codes belongs to the nth call, so {0, 3} lets bind succeed and state
    // idle fail. Output texts are written by each call and therefore appear twice when both run.
    RecorderBehaviour behaviour;
    std::string out;
    std::string err;
    int exit_code;
    // A count of 1 shows that state idle is not attempted once bind has failed.
    std::size_t calls;
  };
  // Whatever code or signal ends the child, vorpel itself returns 1 and prints no ready line; the
  // child's own code appears only in the text. A signal is reported as Signal(9), not as a
  // shell-style 137.
  const Case cases[] = {
      {"both calls succeed", {}, "VORPEL_READY:a1\n", "", 0, 2},
      {"bind exits 3", {.exit_codes = {3}}, "", kBindFailed + "Ok(ExitStatus(ExitStatus(3)))\n", 1, 1},
      {"bind exits 1 silently", {.exit_codes = {1}}, "", kBindFailed + "Ok(ExitStatus(ExitStatus(1)))\n", 1, 1},
      {"bind exits 255", {.exit_codes = {255}}, "", kBindFailed + "Ok(ExitStatus(ExitStatus(255)))\n", 1, 1},
      {"state idle exits 3", {.exit_codes = {0, 3}}, "", kIdleFailed + "Ok(ExitStatus(ExitStatus(3)))\n", 1, 2},
      {"bind killed by a signal", {.kill_signal = SIGKILL}, "", kBindFailed + "Ok(ExitStatus(Signal(9)))\n", 1, 1},
      {"children write to both streams and succeed",
       {.stdout_text = "child out\n", .stderr_text = "child err\n"},
       "child out\nchild out\nVORPEL_READY:a1\n",
       "child err\nchild err\n",
       0,
       2},
      {"children's partial lines come before ours",
       {.exit_codes = {0, 4}, .stdout_text = "o", .stderr_text = "e"},
       "oo",
       "ee" + kIdleFailed + "Ok(ExitStatus(ExitStatus(4)))\n",
       1,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto session = run_session({"--id", "a1", "--session-id", "s1"}, c.behaviour);
    EXPECT_EQ(session.result.exit_code, c.exit_code) << session.result;
    EXPECT_EQ(session.result.out, c.out);
    EXPECT_EQ(session.result.err, c.err);
    ASSERT_EQ(session.calls.size(), c.calls);
    EXPECT_EQ(session.calls[0].args(), bind_call("mock", "a1", "s1"));
    // Both calls run the one program chosen before the first.
    for (const auto& call : session.calls) EXPECT_EQ(call.argv.front(), VORPEL_RECORDER);
  }
}

TEST(SessionBlackbox, MissingIdStopsBeforeAnyCall) {
  // The name must match exactly, so --ID and --id=a1 do not count, and neither does --id with
  // nothing after it. An empty value does count, as the table of option values shows. The row with
  // --orvel names a working recorder, so an early call would be logged.
  const Args cases[] = {
      {},
      {"--session-id", "s1", "--orvel", VORPEL_RECORDER, "--type", "t"},
      {"--session-id", "s1", "--id"},
      {"--ID", "a1"},
      {"--id=a1"},
      {"--mode", "Dummy"},
      {"--mode", ""},
      {"--mode"},
  };
  for (const Args& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const auto session = run_session(args);
    // Exit code 2 sets a usage error apart from a failed call, which gives 1.
    EXPECT_EQ(session.result.exit_code, 2) << session.result;
    EXPECT_EQ(session.result.out, "");
    EXPECT_EQ(session.result.err, "vorpel: --id required\n");
    EXPECT_TRUE(session.calls.empty());
  }
}

TEST(SessionBlackbox, HundredKilobyteIdTravelsWholeAndIsPrintedWhole) {
  // 102400 bytes, which stays below the 131072 that Linux allows for a single argument; a larger
  // id could not be passed to the child at all.
  constexpr std::size_t kIdSize = 100 * 1024;
  // The remainder is taken before 'a' is added, so every byte is a lower-case letter: i = 7 gives
  // (49 + 1) % 26 = 24, the letter y.
  constexpr std::size_t kLetters = 26;
  std::string id;
  id.reserve(kIdSize);
  // A pattern that does not repeat at the line buffer's size, so a lost or
  // doubled chunk shows.
  for (std::size_t i = 0; i < kIdSize; ++i) id += static_cast<char>('a' + (i * i + i / 7) % kLetters);

  const auto session = run_session({"--id", id});
  EXPECT_EQ(session.result.exit_code, 0) << session.result.err;
  // Compared inside EXPECT_TRUE, here and for the calls below, so that a failure does not print
  // the whole id; the size is enough to show lost or doubled bytes.
  EXPECT_TRUE(session.result.out == "VORPEL_READY:" + id + "\n") << "got " << session.result.out.size() << " bytes";
  ASSERT_EQ(session.calls.size(), 2u);
  EXPECT_TRUE(session.calls[0].args() == bind_call("mock", id, "vorpel-1"));
  EXPECT_TRUE(session.calls[1].args() == idle_call("mock", id, "vorpel-1"));
}

}  // namespace
}  // namespace vorpel::test
