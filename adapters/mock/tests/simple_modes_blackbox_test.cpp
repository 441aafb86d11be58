// Black-box tests of the zandle and echo modes: the one line each prints,
// what the echo mode counts from every kind of standard input, and that
// neither touches the orchestrator or the file system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "expected_output.h"
#include "facilities.h"
#include "posix_calls.h"
#include "unique_fd.h"

namespace vorpel::test {
namespace {

using std::chrono::milliseconds;

std::string echo_line(std::size_t count) { return "mock echo brief (" + std::to_string(count) + " history bytes)\n"; }

TEST(ZandleMode, PrintsItsIdUnchanged) {
  struct Case {
    std::vector<std::string> args;
    std::string id;
  };
  const Case cases[] = {
      {{"--mode", "zandle"}, "mock-zandle"},
      {{"--mode", "zandle", "--id", "abc"}, "abc"},
      {{"--id", "abc", "--mode", "zandle"}, "abc"},
      {{"--mode", "zandle", "--id"}, "mock-zandle"},
      {{"--mode", "zandle", "--id", ""}, ""},
      {{"--mode", "zandle", "--id=abc"}, "mock-zandle"},
      {{"--mode", "zandle", "--id", "first", "--id", "second"}, "first"},
      {{"--mode", "zandle", "--id", "--session-id", "s1"}, "--session-id"},
      {{"--mode", "zandle", "--id", " \tpadded: \xc3\xa9 \xf0\x9f\x98\x80 "}, " \tpadded: \xc3\xa9 \xf0\x9f\x98\x80 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(printable(c.id));
    const auto result = run({.args = c.args});
    EXPECT_EQ(result.exit_code, 0) << result;
    EXPECT_EQ(result.out, "MOCK_ZANDLE_UP:" + c.id + "\n");
    EXPECT_EQ(result.err, "");
  }
}

TEST(SimpleModes, IgnoreTheOptionsOfOtherModes) {
  struct Case {
    const char* mode;
    std::string out;
  };
  const Case cases[] = {
      {"zandle", "MOCK_ZANDLE_UP:z1\n"},
      {"echo", echo_line(6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ScopedTempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string log = dir.file("calls");
    const std::string marker = dir.file("marker");
    RunSpec run_spec{.args = {"--mode", c.mode, "--id", "z1", "--session-id", "s1", "--orvel", VORPEL_RECORDER,
                          "--marker-file", marker, "--resume-marker", "--mock-adapter", "m", "--type", "t",
                          "--heartbeat-ms", "1"},
                 .cwd = dir.path()};
    run_spec.env_set["ORVEL_BIN"] = VORPEL_RECORDER;
    add_recorder_environment(run_spec.env_set, {.log_path = log});
    run_spec.stdin_bytes = "hello\n";
    const auto result = run(run_spec);
    EXPECT_EQ(result.exit_code, 0) << result;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(read_recorder_log(log).empty()) << "the orchestrator was called";
    EXPECT_FALSE(read_file(marker).has_value()) << "a marker file was written";
  }
}

// Where echo's standard input comes from. `writer`: a process of its own
// (cat) writes the bytes into the pipe and reports its exit status on
// standard error, so that a writer cut off by a broken pipe shows.
// `file_after_first_line`: a file whose first line the shell has read
// already; whatever the shell reads after echo must find nothing left.
enum class Source { pipe, file, closed, dev_null, directory, writer, file_after_first_line };

// The shell lines of the sources that a shell runs ($1 the input file,
// $2 vorpel).
constexpr const char* kWriterScript = R"({ cat "$1"; echo "writer $?" >&2; } | "$2" --mode echo)";
constexpr const char* kAfterFirstLineScript = R"({ read -r line; "$2" --mode echo; cat; } <"$1")";

RunSpec shell_around_echo(const char* script, const std::string& input) {
  return {.args = {"-c", script, "sh", input, VORPEL_BINARY}, .program = "/bin/sh"};
}

// An echo run whose standard input is `bytes` delivered through `source`
// (closed, /dev/null and a directory deliver nothing).
RunSpec echo_from(Source source, const std::string& bytes, const ScopedTempDir& dir) {
  RunSpec run_spec{.args = {"--mode", "echo"}};
  switch (source) {
    case Source::writer:
      write_file(dir.file("input"), bytes);
      return shell_around_echo(kWriterScript, dir.file("input"));
    case Source::file_after_first_line:
      write_file(dir.file("input"), bytes);
      return shell_around_echo(kAfterFirstLineScript, dir.file("input"));
    case Source::pipe:
      run_spec.stdin_bytes = bytes;
      break;
    case Source::file:
      write_file(dir.file("input"), bytes);
      run_spec.stdin_from = Input::file(dir.file("input"));
      break;
    case Source::closed:
      run_spec.stdin_from = Input::closed();
      break;
    case Source::dev_null:
      run_spec.stdin_from = Input::dev_null();
      break;
    case Source::directory:
      run_spec.stdin_from = Input::file(dir.path());
      break;
  }
  return run_spec;
}

struct EchoCase {
  const char* name;
  Source source;
  std::string input;
  std::size_t count;
};

void expect_echo_counts(const EchoCase& c) {
  SCOPED_TRACE(c.name);
  ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  const auto result = run(echo_from(c.source, c.input, dir));
  EXPECT_EQ(result.exit_code, 0) << result;
  EXPECT_EQ(result.out, echo_line(c.count));
  EXPECT_EQ(result.err, c.source == Source::writer ? "writer 0\n" : "");
}

TEST(EchoMode, CountsValidInputAndNothingOfInvalidInput) {
  const EchoCase cases[] = {
      {"stdin closed", Source::closed, "", 0},
      {"/dev/null", Source::dev_null, "", 0},
      {"empty pipe", Source::pipe, "", 0},
      {"empty file", Source::file, "", 0},
      {"a directory (the read fails)", Source::directory, "", 0},
      {"hello from a pipe", Source::pipe, "hello\n", 6},
      {"hello from a file", Source::file, "hello\n", 6},
      {"one two-byte character", Source::pipe, "\xc3\xa9", 2},
      {"byte-order mark and CRLF taken as they are", Source::pipe, "\xef\xbb\xbf" "a\r\n", 6},
      {"NUL bytes", Source::pipe, std::string("a\0b", 3), 3},
      {"valid text then 0xFF", Source::pipe, "hello \xc3\xa9\xff", 0},
      {"ending in a lead byte", Source::pipe, "hello\n\xe2", 0},
      {"ending in an incomplete four-byte sequence", Source::file, "hello\xf0\x9f\x98", 0},
      {"an encoded surrogate", Source::pipe, "a\xed\xa0\x80z", 0},
      {"hello from a writer process", Source::writer, "hello\n", 6},
      // Known invalid after its first read, the input is still read to
      // its end: the writer must not die of a broken pipe.
      {"0xFF first, then 4 MB more from a writer process", Source::writer, "\xff" + std::string(4'000'000, '\0'), 0},
      {"a file from the middle of a page on", Source::file_after_first_line, "line one\n\xc3\xa9 and more\n", 12},
  };
  for (const auto& c : cases) expect_echo_counts(c);
}

TEST(EchoMode, CountsLargeInputExactly) {
  constexpr std::size_t kLarge = 8 * 1024 * 1024;
  // Three-byte characters, so that characters straddle any power-of-two read.
  std::string valid;
  while (valid.size() + 3 <= kLarge) valid += "\xe2\x82\xac";
  std::string bad_near_end = valid;
  bad_near_end[bad_near_end.size() - 10] = '\xff';
  const std::string cut_at_end = valid + "\xe2\x82";
  const EchoCase cases[] = {
      {"8 MiB through a pipe", Source::pipe, valid, valid.size()},
      {"8 MiB from a file", Source::file, valid, valid.size()},
      {"8 MiB from a file, after a first line", Source::file_after_first_line, "first line\n" + valid, valid.size()},
      {"0xFF ten bytes before the end of a file", Source::file, bad_near_end, 0},
      {"an incomplete character at the end of a pipe", Source::pipe, cut_at_end, 0},
  };
  for (const auto& c : cases) expect_echo_counts(c);
}

TEST(EchoMode, AnswersOnlyOnceTheWriterHasClosedAndCountsEveryChunk) {
  LiveProcess child({.args = {"--mode", "echo"}, .stdin_from = Input::pipe()});
  ASSERT_TRUE(child.started()) << child;
  // The last two chunks split one character between them.
  for (const std::string chunk : {"hel", "lo\n", "\xc3", "\xa9"}) {
    child.write_input(chunk);
    EXPECT_EQ(child.read_line(milliseconds(150)), std::nullopt) << "answered before the input ended";
  }
  child.close_input();
  const auto result = child.finish();
  EXPECT_EQ(result.exit_code, 0) << result;
  EXPECT_EQ(result.out, echo_line(8));
}

// Puts `fd` in this process's stdin slot while it lives, so that a child
// started with Input::inherit shares the open file description and with it
// O_NONBLOCK, as a child of a non-blocking shell would.
class StdinReplacement {
 public:
  explicit StdinReplacement(int fd) : saved_(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3)) { ::dup2(fd, STDIN_FILENO); }
  ~StdinReplacement() {
    if (saved_.valid()) {
      ::dup2(saved_.get(), STDIN_FILENO);
    } else {
      ::close(STDIN_FILENO);
    }
  }
  StdinReplacement(const StdinReplacement&) = delete;
  StdinReplacement& operator=(const StdinReplacement&) = delete;

 private:
  UniqueFd saved_;
};

// An echo run whose stdin is the non-blocking reading end of a pipe; the
// test writes into `writer`.
struct NonBlockingEcho {
  NonBlockingEcho() {
    int ends[2];
    if (pipe_cloexec(ends) != 0) return;
    UniqueFd reader(ends[0]);
    writer = UniqueFd(ends[1]);
    if (::fcntl(reader.get(), F_SETFL, ::fcntl(reader.get(), F_GETFL) | O_NONBLOCK) != 0) return;
    StdinReplacement stdin_replacement(reader.get());
    child.emplace(RunSpec{.args = {"--mode", "echo"}, .stdin_from = Input::inherit()});
  }
  bool started() const { return child && child->started(); }
  std::string start_error() const { return child ? child->start_error() : "no non-blocking pipe"; }

  std::optional<LiveProcess> child;
  UniqueFd writer;
};

std::string valid_text_of_size(std::size_t size) {
  std::string text;
  while (text.size() < size) text += "l\xc3\xbcne \xe2\x82\xac\n";
  return text;
}

TEST(EchoMode, NonBlockingStdinWithASlowWriterLosesNothingAndDoesNotSpin) {
  const std::string text = valid_text_of_size(1000);
  const double cpu_before = children_cpu_seconds();
  const auto started = std::chrono::steady_clock::now();
  NonBlockingEcho echo;
  ASSERT_TRUE(echo.started()) << echo.start_error();

  // Ten pieces over a second; the cuts fall inside characters too.
  constexpr std::size_t kPieces = 10;
  const std::size_t piece = text.size() / kPieces + 1;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    const std::string part = text.substr(at, piece);
    ASSERT_EQ(::write(echo.writer.get(), part.data(), part.size()), static_cast<ssize_t>(part.size()));
    std::this_thread::sleep_for(milliseconds(100));
  }
  echo.writer.reset();
  const auto result = echo.child->finish();
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(result.exit_code, 0) << result;
  EXPECT_EQ(result.out, echo_line(text.size()));
  EXPECT_LT(children_cpu_seconds() - cpu_before, wall.count() * kMaxCpuShareWhileWaiting);
}

// The command name and the run state letter of /proc/<pid>/stat.
struct RunState {
  std::string name;
  char state;
};

std::optional<RunState> run_state(pid_t pid) {
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const std::size_t open = stat->find(" (");
  const std::size_t close = stat->rfind(") ");
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  return RunState{stat->substr(open + 2, close - open - 2), (*stat)[close + 2]};
}

// Returns once `child` runs a program of its own (it has a name other than
// ours) and sleeps: echo sleeps nowhere but in its wait for input. Where
// the run state cannot be seen, a pause stands in for that.
void wait_until_echo_sleeps(pid_t child) {
  if (!kProcStat.present()) {
    std::this_thread::sleep_for(milliseconds(200));
    return;
  }
  const std::optional<RunState> own = run_state(::getpid());
  const auto deadline = std::chrono::steady_clock::now() + default_timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::optional<RunState> now = run_state(child);
    if (!own || !now || (now->name != own->name && now->state == 'S')) return;
    std::this_thread::sleep_for(milliseconds(1));
  }
}

// A writer that puts more into the pipe than it holds, in one write, must
// find room again as soon as vorpel can read: vorpel waits for input, never
// for the writer to go away. vorpel has met the empty pipe first and waits
// in it, as an echo started before its writer does. The writer is
// non-blocking too, so that a stall shows as a wait for room that outlasts
// the fixture's time-out (vorpel reads 64 KiB in well under a millisecond);
// the writer then gives up, and vorpel counts only what reached the pipe.
TEST(EchoMode, NonBlockingStdinTakesMoreThanAPipeHoldsWithoutStallingTheWriter) {
  const std::string text = valid_text_of_size(1024 * 1024);
  NonBlockingEcho echo;
  ASSERT_TRUE(echo.started()) << echo.start_error();
  ASSERT_EQ(::fcntl(echo.writer.get(), F_SETFL, ::fcntl(echo.writer.get(), F_GETFL) | O_NONBLOCK), 0);
  wait_until_echo_sleeps(echo.child->pid());

  const ssize_t first = ::write(echo.writer.get(), text.data(), text.size());
  ASSERT_GT(first, 0) << std::strerror(errno);
  ASSERT_LT(static_cast<std::size_t>(first), text.size()) << "the pipe took the whole write: it never filled";
  std::size_t written = static_cast<std::size_t>(first);
  bool stalled = false;
  while (written < text.size() && !stalled) {
    pollfd room{echo.writer.get(), POLLOUT, 0};
    int ready;
    while ((ready = ::poll(&room, 1, static_cast<int>(default_timeout.count()))) == -1 && errno == EINTR) {
    }
    ASSERT_NE(ready, -1) << std::strerror(errno);
    ASSERT_EQ(room.revents & POLLERR, 0) << "vorpel closed its input early: " << *echo.child;
    stalled = ready == 0;
    const ssize_t more = stalled ? 0 : ::write(echo.writer.get(), text.data() + written, text.size() - written);
    ASSERT_TRUE(more >= 0 || errno == EAGAIN) << std::strerror(errno);
    if (more > 0) written += static_cast<std::size_t>(more);
  }
  echo.writer.reset();
  const auto result = echo.child->finish();

  EXPECT_FALSE(stalled) << "no room in the pipe for " << default_timeout.count() << " ms, with " << written << " of "
                        << text.size() << " bytes written";
  EXPECT_EQ(result.exit_code, 0) << result;
  EXPECT_EQ(result.out, echo_line(text.size()));
}

TEST(EchoMode, ReadsATerminalUntilEndOfInput) {
  struct Case {
    std::string typed;  // then the end-of-input key
    std::size_t count;
  };
  const Case cases[] = {
      {"h\xc3\xa9\n", 4},
      {"", 0},
      {"two\nlines\n", 10},
      {"no newline", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(printable(c.typed));
    const auto result = run({.args = {"--mode", "echo"}, .stdin_from = Input::terminal(c.typed)});
    EXPECT_EQ(result.exit_code, 0) << result;
    EXPECT_EQ(result.out, echo_line(c.count));
  }
}

}  // namespace
}  // namespace vorpel::test
