// Black-box tests of the console: what a failed, missing or slow standard
// stream does to a run, and how lines reach the reader.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "emulator.h"
#include "expected_output.h"
#include "facilities.h"
#include "posix_calls.h"
#include "system_text.h"

namespace vorpel::test {
namespace {

using std::chrono::milliseconds;

constexpr int kExitUsage = 2;
constexpr int kExitFatal = 101;
const std::string kSessionUsage = "vorpel: --id required\n";
// An empty command line. The tests expect it to end with the usage message, which makes it the run
// that writes to stderr and leaves stdout empty.
const std::vector<std::string> kSessionWithoutId = {};
// Prints one line, MOCK_ZANDLE_UP: and the id, and ends with code 0 when stdout takes it or is not
// attached.
const std::vector<std::string> kZandle = {"--mode", "zandle", "--id", "z1"};
const std::vector<std::string> kEcho = {"--mode", "echo"};
// A period the harness never finishes waiting, so that it prints its ready
// line and tick 0 and then stays quiet.
const std::string kEndlessPeriod = "18446744073709551615";

// The message alone on the last line of stderr, after a frame line that
// names the thread; the frame's exact layout is not part of the contract.
void expect_fatal_report(const RunResult& result, const std::string& message) {
  EXPECT_EQ(result.exit_code, kExitFatal) << result;
  // A run ended by a signal is not a fatal report: the program has to notice the failed write
  // itself and exit with its own code.
  EXPECT_EQ(result.term_signal, 0) << result;
  const auto lines = lines_of(result.err);
  // The frame line is looked up at size - 2 below, so there must be two lines. A failed ASSERT
  // leaves only this helper; the calling test goes on.
  ASSERT_GE(lines.size(), 2u) << result;
  // The extra 1 is for the newline, so the comparison covers the message and the line end right up
  // to the last byte of stderr.
  EXPECT_EQ(result.err.substr(result.err.size() - message.size() - 1), message + "\n") << result;
  EXPECT_NE(lines[lines.size() - 2].find("main"), std::string::npos) << result;
}

// Bytes whose order shows: a decimal counter run together.
std::string counting_text(std::size_t size) {
  std::string text;
  // The loop may overshoot and the resize trims it: for size 5 the text grows to "0,1,2," and is
  // cut to "0,1,2". A lost, repeated or swapped piece therefore shows up in a comparison.
  for (std::size_t i = 0; text.size() < size; ++i) text += std::to_string(i) + ",";
  text.resize(size);
  return text;
}

TEST(ConsoleWriteFailure, EndsTheRunWithTheSystemsErrorText) {
  ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string limited = dir.file("limited");
  // Makes the line longer than the 20-byte limit used below: the 15 bytes of MOCK_ZANDLE_UP: and
  // five of the x's fit, so the limit falls inside the line.
  const std::string long_id(100, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Output out;
    // SIGXFSZ and SIGPIPE end a process by default. The rows come with the signal at its default
    // and ignored, and both must give the same exit code and message.
    std::vector<int> ignored_signals;
    // A value of 0 is a real limit that lets no byte through; rows that leave this empty set none.
    std::optional<std::uint64_t> file_size_limit;
    std::string message;
    std::optional<std::string> file_content;  // what reached `limited`
  };
  // The expected text is built from the errno value, so each row also checks that the right system
  // error is reported.
  const std::string no_space = printing_failure("stdout", ENOSPC);
  const std::string too_large = printing_failure("stdout", EFBIG);
  const std::string broken = printing_failure("stdout", EPIPE);
  const Case cases[] = {
      {"full device", kZandle, Output::file("/dev/full"), {}, {}, no_space, {}},
      {"file size limit 0, SIGXFSZ at its default", kZandle, Output::file(limited), {}, 0, too_large, ""},
      {"file size limit 0, SIGXFSZ ignored", kZandle, Output::file(limited), {SIGXFSZ}, 0, too_large, ""},
      // The first write stops at the limit; continuing it meets the error.
      {"limit reached inside the line",
       {"--mode", "zandle", "--id", long_id},
       Output::file(limited),
       {},
       20,
       too_large,
       "MOCK_ZANDLE_UP:xxxxx"},
      {"reader gone, SIGPIPE at its default", kZandle, Output::broken_pipe(), {}, {}, broken, {}},
      {"reader gone, SIGPIPE ignored", kZandle, Output::broken_pipe(), {SIGPIPE}, {}, broken, {}},
      {"reader gone, echo mode", kEcho, Output::broken_pipe(), {}, {}, broken, {}},
  };
  // A case that cannot run here is noted and passed over, so the others are still checked. The
  // skip comes after the loop because GTEST_SKIP leaves the test.
  std::string not_checked;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (kDevFull.missing_at(c.out.path)) {
      not_checked += std::string(c.name) + "; ";
      continue;
    }
    const auto result = run({.args = c.args,
                             .stdout_to = c.out,
                             .ignored_signals = c.ignored_signals,
                             .file_size_limit = c.file_size_limit});
    expect_fatal_report(result, c.message);
    // An empty string still demands an empty file; only an absent value turns this check off. The
    // file is read before the next case, since the limited cases share it.
    if (c.file_content) {
      EXPECT_EQ(read_file(limited), *c.file_content);
    }
  }
  if (!not_checked.empty()) GTEST_SKIP() << "not checked: " << not_checked << kDevFull.needs;
}

TEST(ConsoleUnattachedStreams, ExitCodesStayTheSame) {
  // The rows separate two situations. A stream that is closed or opened the wrong way counts as
  // not there, and the run keeps its usual code, 0 or 2. A stream that is there but fails turns
  // the code into 101, even if stderr cannot carry the report.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Output out;
    Output err;
    int exit_code;
    std::string captured_err;  // when stderr is captured
  };
  const Case cases[] = {
      {"stdout closed, session", kSessionWithoutId, Output::closed(), Output::capture(), kExitUsage, kSessionUsage},
      {"stdout closed, zandle", kZandle, Output::closed(), Output::capture(), 0, ""},
      {"stdout closed, echo", kEcho, Output::closed(), Output::capture(), 0, ""},
      {"stdout read-only, session", kSessionWithoutId, Output::read_only(), Output::capture(), kExitUsage,
       kSessionUsage},
      {"stdout read-only, zandle", kZandle, Output::read_only(), Output::capture(), 0, ""},
      {"stdout read-only, echo", kEcho, Output::read_only(), Output::capture(), 0, ""},
      {"stderr closed, session", kSessionWithoutId, Output::capture(), Output::closed(), kExitUsage, ""},
      {"stderr read-only, session", kSessionWithoutId, Output::capture(), Output::read_only(), kExitUsage, ""},
      {"both closed, session", kSessionWithoutId, Output::closed(), Output::closed(), kExitUsage, ""},
      {"both closed, zandle", kZandle, Output::closed(), Output::closed(), 0, ""},
      {"both closed, echo", kEcho, Output::closed(), Output::closed(), 0, ""},
      // Failures, not absences: the report is lost, the code is not.
      {"stderr full, session", kSessionWithoutId, Output::capture(), Output::file("/dev/full"), kExitFatal, ""},
      {"stderr reader gone, session", kSessionWithoutId, Output::capture(), Output::broken_pipe(), kExitFatal, ""},
      {"stdout reader gone, stderr closed", kZandle, Output::broken_pipe(), Output::closed(), kExitFatal, ""},
  };
  std::string not_checked;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Looks at stderr, unlike the test above, because only stderr is sent to /dev/full in this
    // table.
    if (kDevFull.missing_at(c.err.path)) {
      not_checked += std::string(c.name) + "; ";
      continue;
    }
    // Unsetting the variable keeps a value from the tester's own environment out of the run.
    const auto result = run({.args = c.args, .env_unset = {"ORVEL_BIN"}, .stdout_to = c.out, .stderr_to = c.err});
    EXPECT_EQ(result.exit_code, c.exit_code) << result;
    // Holds for each row: where stdout is captured the run is a session without an id, which
    // prints nothing there, and elsewhere stdout cannot deliver anything.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.captured_err);
  }
  if (!not_checked.empty()) GTEST_SKIP() << "not checked: " << not_checked << kDevFull.needs;
}

TEST(ConsoleStartup, ClosedStandardSlotsAreHeldByDevNull) {
  // This mode with the endless period keeps the process alive, so its descriptors can be looked at
  // from outside through /proc.
  RunSpec run_spec{.args = {"--mode", "hold-unbound", "--id", "h1", "--heartbeat-ms", kEndlessPeriod},
               .stdin_from = Input::closed(),
               .stdout_to = Output::closed(),
               .stderr_to = Output::closed()};
  LiveProcess child(run_spec);
  ASSERT_TRUE(child.started()) << child;
  // One deadline shared by the three descriptors, not five seconds for each. A slot reached after
  // it has passed is still read once before the loop gives up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int fd = 0; fd <= 2 && kProcFd.present(); ++fd) {
    SCOPED_TRACE("fd " + std::to_string(fd));
    if (fd == 0 && emulator_holds_program_descriptor()) continue;
    const std::string link = "/proc/" + std::to_string(child.pid()) + "/fd/" + std::to_string(fd);
    // Until the program has started up, the slot is empty or briefly used
    // by the loader (a sanitizer runtime reads files through fd 0 too).
    std::string seen;
    for (;;) {
      char target[PATH_MAX] = {};
      // readlink does not end its result with a NUL, so the returned size sets the length. A
      // failed call, as for a slot that is still empty, keeps the last target seen, which the
      // failure message then shows.
      const ssize_t size = ::readlink(link.c_str(), target, sizeof target - 1);
      if (size > 0) seen.assign(target, static_cast<std::size_t>(size));
      if (seen == "/dev/null" || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_EQ(seen, "/dev/null");
  }
  // A wait of zero only polls, and no value means the process is still running. This check stands
  // before the skips so that it also counts where /proc cannot be used.
  EXPECT_FALSE(child.wait(milliseconds(0)).has_value()) << "the harness ended";
  if (!kProcFd.present()) GTEST_SKIP() << "what fds 0 to 2 hold not checked: " << kProcFd.needs;
  if (emulator_holds_program_descriptor()) GTEST_SKIP() << "fd 0 not checked: " << kEmulatorProgramDescriptor;
}

TEST(ConsoleStartup, SlotsFilledAtStartAreNotPassedToChildren) {
  struct Case {
    const char* name;
    Input in;
    Output out;
    Output err;
    // The descriptors that a program started by the harness should find open: 0 to 2 without the
    // slots that were closed for the harness itself.
    std::vector<int> child_fds;
  };
  const Case cases[] = {
      {"stdin closed", Input::closed(), Output::capture(), Output::capture(), {1, 2}},
      {"stdout closed", Input::dev_null(), Output::closed(), Output::capture(), {0, 2}},
      {"stderr closed", Input::dev_null(), Output::capture(), Output::closed(), {0, 1}},
      {"all closed", Input::closed(), Output::closed(), Output::closed(), {}},
  };
  std::string not_checked;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lists are in ascending order, so a first entry other than 0 means stdin was closed. The
    // test for an empty list must come first, as front() needs an element.
    const bool child_stdin_closed = c.child_fds.empty() || c.child_fds.front() != 0;
    if (child_stdin_closed && emulator_holds_program_descriptor()) {
      not_checked += std::string(c.name) + "; ";
      continue;
    }
    // A fresh directory for each case, so that the log holds only the calls of this run and the
    // count below stays exact.
    ScopedTempDir dir;
    ASSERT_TRUE(dir.ok());
    RunSpec run_spec{.args = {"--id", "a1", "--session-id", "s1", "--orvel", VORPEL_RECORDER},
                 .stdin_from = c.in,
                 .stdout_to = c.out,
                 .stderr_to = c.err};
    add_recorder_environment(run_spec.env_set, {.log_path = dir.file("calls")});
    const auto result = run(run_spec);
    EXPECT_EQ(result.exit_code, 0) << result;
    const auto calls = read_recorder_log(dir.file("calls"));
    // Stops the test if calls are missing; with an empty log the loop below would pass without
    // checking anything.
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) {
      // An exact match, so a slot filled at startup and then inherited shows as an extra number:
      // with stdout closed the child would report 0, 1, 2 in place of 0, 2.
      EXPECT_EQ(call.open_fds, c.child_fds);
    }
  }
  if (!not_checked.empty()) GTEST_SKIP() << "not checked: " << not_checked << kEmulatorProgramDescriptor;
}

// Reads the child's output in small helpings with pauses until it ends.
RunResult finish_reading_slowly(LiveProcess& child, milliseconds pause) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls for the end without blocking. Calling out_bytes is what empties the pipe, so its result
  // is dropped here; finish() then hands over the complete result. The deadline ends the loop if
  // the child never does.
  while (!child.wait(milliseconds(0)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(pause);
    (void)child.out_bytes();
  }
  return child.finish();
}

TEST(ConsoleSlowReader, NonBlockingStdoutWaitsForTheReaderAndLosesNothing) {
  // A 4 KiB pipe drained every 40 ms takes about a second for 100 KB.
  constexpr std::size_t kPipeCapacity = 4096;
  const std::string id = counting_text(100 * 1000);
  // The figure covers the children so far, so only the difference from this starting value belongs
  // to the child started below.
  const double cpu_before = children_cpu_seconds();
  const auto started = std::chrono::steady_clock::now();
  LiveProcess child({.args = {"--mode", "zandle", "--id", id}, .stdout_to = Output::nonblocking_capture(kPipeCapacity)});
  ASSERT_TRUE(child.started()) << child;
  const auto result = finish_reading_slowly(child, milliseconds(40));
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(result.exit_code, 0) << result;
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 100 KB strings on a mismatch.
  EXPECT_TRUE(result.out == "MOCK_ZANDLE_UP:" + id + "\n") << result;
  EXPECT_EQ(result.err, "");
  // A pipe of the default size drains in a few helpings: too short a run
  // to tell waiting from spinning by the CPU time.
  if (!pipe_capacity_settable()) GTEST_SKIP() << "CPU time while waiting not checked: " << kNeedsPipeCapacity;
  // A program that retries a full pipe in a busy loop would use CPU time close to the wall time.
  // One that sleeps until there is room stays below the allowed share of it.
  EXPECT_LT(children_cpu_seconds() - cpu_before, wall.count() * kMaxCpuShareWhileWaiting);
}

TEST(ConsoleLines, LongLinesAndEmbeddedNewlinesArriveWhole) {
  // The first id is far longer than a usual pipe buffer. The others put line breaks inside and at
  // the end: "x\n\ny\n" must come out with two newlines at its end, its own and that of the line.
  // A carriage return must pass through unchanged.
  const std::vector<std::string> ids = {counting_text(100 * 1000), "a\nb", "\n", "x\n\ny\n", "cr\rstays"};
  for (const auto& id : ids) {
    SCOPED_TRACE(printable(id.substr(0, 20)));
    const auto result = run({.args = {"--mode", "zandle", "--id", id}});
    EXPECT_EQ(result.exit_code, 0) << result;
    EXPECT_TRUE(result.out == "MOCK_ZANDLE_UP:" + id + "\n") << result;
  }
}

TEST(ConsoleLines, NothingWaitsForTheEndOfTheProcess) {
  // The harness keeps running after its lines, so an end-of-process flush
  // cannot be what delivers them.
  const std::vector<std::string> ids = {"a\nb", counting_text(5000)};
  for (const auto& id : ids) {
    SCOPED_TRACE(printable(id.substr(0, 20)));
    // The endless period keeps the harness running after tick 0, so the expected output is
    // complete while the process still lives.
    LiveProcess child({.args = {"--mode", "hold-unbound", "--id", id, "--heartbeat-ms", kEndlessPeriod}});
    ASSERT_TRUE(child.started()) << child;
    const std::string expected = "DUMMY_HARNESS_READY:" + id + "\nDUMMY_HARNESS_TICK:" + id + ":0\n";
    // Counts lines of text, not messages: the id "a\nb" splits both messages, which makes four
    // lines to read. Each gets up to ten seconds, and the first one missing stops the test.
    for (std::size_t line = 0; line < lines_of(expected).size(); ++line) {
      ASSERT_TRUE(child.read_line(milliseconds(10000)).has_value()) << printable(child.out_bytes());
    }
    // Compares everything read so far, so that bytes beyond the expected lines fail as well.
    EXPECT_TRUE(child.out_bytes() == expected) << printable(child.out_bytes());
    // This gives the check above its meaning: the lines arrived while the process was still
    // running, not because it ended.
    EXPECT_FALSE(child.wait(milliseconds(0)).has_value()) << "the harness ended";
  }
}

}  // namespace
}  // namespace vorpel::test
