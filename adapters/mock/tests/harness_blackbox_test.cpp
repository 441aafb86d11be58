// Black-box tests of the dummy and hold-unbound harness: its lines, the bind
// call it makes (dummy only), the marker file, its periods and how it ends.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "emulator.h"
#include "expected_output.h"
#include "system_text.h"

namespace vorpel::test {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds line_timeout{10000};
constexpr const char* no_wait = "0";
constexpr const char* long_wait = "100000";  // no second tick within any test
constexpr const char* max_period = "18446744073709551615";
constexpr const char* id_required = "vorpel --mode dummy: --id required\n";
const std::string broken_pipe_message = printing_failure("stdout", EPIPE) + "\n";
// Stands for the test's marker-file path inside a case's arguments.
constexpr const char* marker_slot = "@marker";

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> with_marker(std::vector<std::string> args, const std::string& marker) {
  for (auto& arg : args) {
    if (arg == marker_slot) arg = marker;
  }
  return args;
}

// A harness started with the recorder as its orchestrator, by ORVEL_BIN.
RunSpec harness(std::vector<std::string> args, const RecorderBehaviour& recorder) {
  RunSpec run_spec{.args = std::move(args)};
  add_recorder_environment(run_spec.env_set, recorder);
  run_spec.env_set["ORVEL_BIN"] = VORPEL_RECORDER;
  return run_spec;
}

// Reads the ready line and then ticks 0 .. count-1, each exactly.
void expect_ready_and_ticks(LiveProcess& child, const std::string& id, std::uint64_t count) {
  ASSERT_TRUE(child.started()) << child;
  ASSERT_EQ(child.read_line(line_timeout), ready_line(id)) << child;
  for (std::uint64_t tick = 0; tick < count; ++tick) {
    ASSERT_EQ(child.read_line(line_timeout), tick_line(id, tick)) << child;
  }
}

TEST(HarnessUsage, MissingOrTrailingIdEndsWithCode2BeforeAnyEffect) {
  struct Case {
    const char* mode;
    bool id_last;  // "--id" as the last argument, else no "--id" at all
  };
  const Case cases[] = {{"dummy", false}, {"dummy", true}, {"hold-unbound", false}, {"hold-unbound", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.id_last ? ", --id last" : ", no --id"));
    ScopedTempDir dir;
    std::vector<std::string> args = {"--mode",  c.mode,          "--marker-file",  dir.file("marker"),
                                     "--orvel", VORPEL_RECORDER, "--resume-marker"};
    if (c.id_last) args.push_back("--id");
    const auto result = run(harness(args, {.log_path = dir.file("log")}));
    EXPECT_EQ(result.exit_code, 2) << result;
    EXPECT_EQ(result.err, id_required);
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(exists(dir.file("marker")));
    EXPECT_TRUE(read_recorder_log(dir.file("log")).empty());
  }
}

TEST(HarnessLines, IdIsPrintedUnchangedInReadyAndTickLines) {
  struct Case {
    const char* mode;
    std::string id;
  };
  const Case cases[] = {
      {"hold-unbound", ""},           {"hold-unbound", "a:b"}, {"hold-unbound", "::x::"},
      {"hold-unbound", "with space"}, {"dummy", ""},           {"dummy", "id:with:colons"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " id \"" + c.id + "\"");
    LiveProcess child(harness({"--mode", c.mode, "--id", c.id, "--heartbeat-ms", no_wait}, {}));
    expect_ready_and_ticks(child, c.id, 2);
  }
}

TEST(HarnessLines, TicksCountUpWithoutGapsAtPeriodZero) {
  constexpr std::uint64_t ticks = 3000;
  LiveProcess child({.args = {"--mode", "hold-unbound", "--id", "n", "--heartbeat-ms", no_wait}});
  expect_ready_and_ticks(child, "n", ticks);
}

TEST(HarnessHoldUnbound, StartsNoOrchestratorWhateverTheOptionsSay) {
  struct Case {
    const char* name;
    bool by_option;  // the recorder named by --orvel, else only by ORVEL_BIN
  };
  for (const Case& c : {Case{"--orvel", true}, Case{"ORVEL_BIN", false}}) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    std::vector<std::string> args = {
        "--mode", "hold-unbound",   "--id",   "h", "--session-id", "s", "--mock-adapter", "a", "--type",
        "t",      "--heartbeat-ms", long_wait};
    if (c.by_option) args.insert(args.end(), {"--orvel", VORPEL_RECORDER});
    LiveProcess child(harness(args, {.log_path = dir.file("log"), .stdout_text = "orchestrator ran\n"}));
    expect_ready_and_ticks(child, "h", 1);
    EXPECT_EQ(child.out_bytes(), ready_line("h") + "\n" + tick_line("h", 0) + "\n");
    EXPECT_TRUE(read_recorder_log(dir.file("log")).empty());
  }
}

TEST(HarnessBind, RunsTheBindListAndTicksAfterTheOrchestratorsOutput) {
  struct Case {
    const char* name;
    std::vector<std::string> options;  // after --mode dummy --id ID
    std::string id;
    std::vector<std::string> bind_args;
  };
  const Case cases[] = {
      {"defaults", {}, "d1", {"api", "--adapter", "mock", "bind", "d1", "--set-session-id", "vorpel-1"}},
      {"all options",
       {"--session-id", "s 1", "--mock-adapter", "ad", "--type", "t:x", "--orvel", VORPEL_RECORDER},
       "d:2",
       {"api", "--adapter", "ad", "bind", "d:2", "--set-session-id", "s 1", "--type", "t:x"}},
      {"empty type",
       {"--type", ""},
       "d3",
       {"api", "--adapter", "mock", "bind", "d3", "--set-session-id", "vorpel-1", "--type", ""}},
      {"--type last", {"--type"}, "d4", {"api", "--adapter", "mock", "bind", "d4", "--set-session-id", "vorpel-1"}},
      {"quotes in the id", {}, "q\"'x", {"api", "--adapter", "mock", "bind", "q\"'x", "--set-session-id", "vorpel-1"}},
  };
  const std::string said = "orchestrator says hi";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    std::vector<std::string> args = {"--mode", "dummy", "--heartbeat-ms", long_wait, "--id", c.id};
    args.insert(args.end(), c.options.begin(), c.options.end());
    LiveProcess child(harness(args, {.log_path = dir.file("log"), .stdout_text = said + "\n", .stderr_text = "err\n"}));
    ASSERT_TRUE(child.started()) << child;
    ASSERT_EQ(child.read_line(line_timeout), ready_line(c.id)) << child;
    ASSERT_EQ(child.read_line(line_timeout), said);
    ASSERT_EQ(child.read_line(line_timeout), tick_line(c.id, 0)) << child;
    EXPECT_EQ(child.err_bytes(), "err\n");
    const auto calls = read_recorder_log(dir.file("log"));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args(), c.bind_args);
  }
}

TEST(HarnessBind, FailedBindEndsWithCode1AfterTheReadyLineAndNoTick) {
  const std::string prefix = "vorpel --mode dummy: api bind failed: ";
  struct Case {
    const char* name;
    std::vector<std::string> options;
    RecorderBehaviour recorder;  // log_path is filled in per case
    std::string out_after_ready;
    std::string err;  // exact, or only the outcome's start when `err_is_prefix`
    bool err_is_prefix;
    std::size_t calls;
  };
  const Case cases[] = {
      {"exit code 3",
       {},
       {.exit_codes = {3}, .stdout_text = "rec out\n", .stderr_text = "rec err\n"},
       "rec out\n",
       "rec err\n" + prefix + "Ok(ExitStatus(ExitStatus(3)))\n",
       false,
       1},
      {"exit code 1, silent", {}, {.exit_codes = {1}}, "", prefix + "Ok(ExitStatus(ExitStatus(1)))\n", false, 1},
      {"bare name not found",
       {"--orvel", "vorpel-no-such-orchestrator"},
       {},
       "",
       prefix + "Err(Error { kind: NotFound, message: \"program not found\" })\n",
       false,
       0},
      {"empty program",
       {"--orvel", ""},
       {},
       "",
       prefix + "Err(Error { kind: InvalidInput, message: \"program path has no file name\" })\n",
       false,
       0},
      {"missing path",
       {"--orvel", "/nonexistent/orvel"},
       {},
       "",
       prefix + os_outcome(ENOENT, "NotFound") + "\n",
       false,
       0},
      {"killed by a signal", {}, {.kill_signal = SIGTERM}, "", prefix, true, 1},
  };
  std::string not_checked;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (emulator_turns_exec_failure_into_exit_code() && c.err.find("Err(Os {") != std::string::npos) {
      not_checked += std::string(c.name) + "; ";
      continue;
    }
    ScopedTempDir dir;
    std::vector<std::string> args = {"--mode", "dummy", "--id", "f", "--heartbeat-ms", no_wait};
    args.insert(args.end(), c.options.begin(), c.options.end());
    RecorderBehaviour recorder = c.recorder;
    recorder.log_path = dir.file("log");
    const auto result = run(harness(args, recorder));
    EXPECT_EQ(result.exit_code, 1) << result;
    EXPECT_EQ(result.out, ready_line("f") + "\n" + c.out_after_ready);
    if (c.err_is_prefix) {
      EXPECT_EQ(result.err.rfind(c.err, 0), 0u) << result;
      EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result;
    } else {
      EXPECT_EQ(result.err, c.err);
    }
    EXPECT_EQ(read_recorder_log(dir.file("log")).size(), c.calls);
  }
  if (!not_checked.empty()) GTEST_SKIP() << "not checked: " << not_checked << kEmulatedExecFailure;
}

TEST(HarnessMarker, WrittenWholeBeforeTheReadyLine) {
  const std::string old_content(5000, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after --mode; marker_slot is the path
    std::string id;
    std::string marker_name;                   // the file's path in the cwd
    std::optional<std::string> template_word;  // absent: nothing is created
    bool pre_existing = false;
  };
  const Case cases[] = {
      {"self", {"hold-unbound", "--id", "m", "--marker-file", marker_slot}, "m", "marker", "self"},
      {"resume before",
       {"hold-unbound", "--resume-marker", "--id", "m", "--marker-file", marker_slot},
       "m",
       "marker",
       "resume"},
      {"resume after",
       {"hold-unbound", "--id", "m", "--marker-file", marker_slot, "--resume-marker"},
       "m",
       "marker",
       "resume"},
      {"resume as the id",
       {"hold-unbound", "--id", "--resume-marker", "--marker-file", marker_slot},
       "--resume-marker",
       "marker",
       "resume"},
      {"longer file replaced",
       {"hold-unbound", "--id", "m", "--marker-file", marker_slot},
       "m",
       "marker",
       "self",
       true},
      {"relative path", {"hold-unbound", "--id", "m", "--marker-file", "rel.txt"}, "m", "rel.txt", "self"},
      {"dummy mode", {"dummy", "--id", "m", "--marker-file", marker_slot}, "m", "marker", "self"},
      {"missing directory", {"hold-unbound", "--id", "m", "--marker-file", "no/such/dir"}, "m", "no", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    const std::string marker = dir.file(c.marker_name);
    if (c.pre_existing) {
      ASSERT_TRUE(write_file(marker, old_content));
    }
    std::vector<std::string> args = {"--mode", "--heartbeat-ms", long_wait};
    const auto rest = with_marker(c.args, marker);
    args.insert(args.begin() + 1, rest.begin(), rest.end());
    // A slow bind keeps the dummy between its ready line and tick 0 a while.
    auto run_spec = harness(args, {.sleep_ms = 200});
    run_spec.cwd = dir.path();
    LiveProcess child(run_spec);
    ASSERT_TRUE(child.started()) << child;
    ASSERT_EQ(child.read_line(line_timeout), ready_line(c.id)) << child;
    const auto content = read_file(marker);
    if (c.template_word) {
      EXPECT_EQ(content, "template=" + *c.template_word + "\ncwd=" + real_path(dir.path()) + "\n");
    } else {
      EXPECT_FALSE(exists(marker));
    }
    EXPECT_EQ(child.read_line(line_timeout), tick_line(c.id, 0));
    EXPECT_EQ(child.err_bytes(), "");
  }
}

TEST(HarnessMarker, DirectoryNamesThatAreNotUtf8GetReplacementCharacters) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xe2\x82(", "\xef\xbf\xbd("},                            // a cut-off sequence is one
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // an encoded surrogate is three
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(printable(c.name));
    ScopedTempDir dir;
    const std::string cwd = dir.file(c.name);
    ASSERT_EQ(::mkdir(cwd.c_str(), 0700), 0);
    auto run_spec = RunSpec{.args = {"--mode", "hold-unbound", "--id", "u", "--heartbeat-ms", long_wait, "--marker-file",
                                 dir.file("marker")}};
    run_spec.cwd = cwd;
    LiveProcess child(run_spec);
    expect_ready_and_ticks(child, "u", 0);
    EXPECT_EQ(read_file(dir.file("marker")), "template=self\ncwd=" + real_path(dir.path()) + "/" + c.shown + "\n");
  }
}

// The shell removes its own working directory and then becomes vorpel.
TEST(HarnessMarker, RemovedWorkingDirectoryReadsAsNoCwd) {
  ScopedTempDir dir;
  const std::string doomed = dir.file("doomed");
  ASSERT_EQ(::mkdir(doomed.c_str(), 0700), 0);
  LiveProcess child({.args = {"-c",
                              "cd \"$1\" && rmdir \"$1\" && exec \"$2\" --mode hold-unbound --id g "
                              "--heartbeat-ms 100000 --marker-file \"$3\"",
                              "sh", doomed, VORPEL_BINARY, dir.file("marker")},
                     .program = "/bin/sh"});
  expect_ready_and_ticks(child, "g", 1);
  EXPECT_EQ(read_file(dir.file("marker")), "template=self\ncwd=<no-cwd>\n");
}

// A chain of directories below `base` whose absolute path is exactly
// `length` bytes, made and removed by steps relative to each parent, so
// that no call is given a path longer than one name and the chain may be
// deeper than PATH_MAX. Removed by its destructor, before the folder that
// holds it, whose own removal takes whole paths.
class DeepDirectory {
 public:
  DeepDirectory(const std::string& base, std::size_t length) : path_(base) {
    levels_.push_back(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (levels_.back() != -1 && path_.size() < length) {
      // Names of up to 100 bytes, the last one what the length leaves; the
      // one before it leaves at least two.
      const std::size_t remaining = length - path_.size();  // a slash and a name
      names_.emplace_back(remaining <= 101 ? remaining - 1 : std::min<std::size_t>(100, remaining - 3), 'd');
      if (names_.back().empty() || ::mkdirat(levels_.back(), names_.back().c_str(), 0700) != 0) break;
      path_ += "/" + names_.back();
      levels_.push_back(::openat(levels_.back(), names_.back().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    ok_ = levels_.back() != -1 && path_.size() == length;
  }
  ~DeepDirectory() {
    for (std::size_t i = levels_.size(); i-- > 0;) {
      if (levels_[i] != -1) ::close(levels_[i]);
      if (i > 0 && i - 1 < names_.size() && levels_[i - 1] != -1) {
        (void)::unlinkat(levels_[i - 1], names_[i - 1].c_str(), AT_REMOVEDIR);
      }
    }
  }
  DeepDirectory(const DeepDirectory&) = delete;
  DeepDirectory& operator=(const DeepDirectory&) = delete;

  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }
  int descriptor() const { return levels_.back(); }

 private:
  std::string path_;
  std::vector<std::string> names_;
  std::vector<int> levels_;  // the base, then one per name
  bool ok_ = false;
};

// The test process stands in a directory while it lives (a child started
// then inherits it), and goes back where it was.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(int directory) : previous_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    entered_ = previous_ != -1 && ::fchdir(directory) == 0;
  }
  ~ScopedWorkingDirectory() {
    if (entered_) (void)::fchdir(previous_);
    if (previous_ != -1) ::close(previous_);
  }
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;
  bool entered() const { return entered_; }

 private:
  int previous_;
  bool entered_ = false;
};

// What this C library's getcwd reports here with room to spare, or absent
// where it refuses.
std::optional<std::string> library_working_directory() {
  std::vector<char> buffer(1 << 16);
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return std::nullopt;
  return std::string(buffer.data());
}

// Directories longer than the first buffer the working-directory read
// tries. Up to PATH_MAX the line is the whole path. Beyond it the system
// call refuses (ENAMETOOLONG); glibc then finds the path itself, walking up
// through the parents, where musl passes the refusal on. So there the line
// is the whole path where this C library reports it with room to spare,
// and the fallback <no-cwd> where it refuses.
TEST(HarnessMarker, DeepWorkingDirectoriesAreReportedWholeOrAsTheLibraryRefuses) {
  struct Case {
    const char* label;
    std::size_t length;
    bool within_path_max;
  };
  const Case cases[] = {
      {"300 bytes", 300, true},
      {"PATH_MAX and 100 bytes", PATH_MAX + 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedTempDir dir;
    ASSERT_TRUE(dir.ok());
    const DeepDirectory deep(real_path(dir.path()), c.length);
    if (!deep.ok() && !c.within_path_max) GTEST_SKIP() << "no directory this deep here: " << deep.path().size();
    ASSERT_TRUE(deep.ok()) << deep.path().size();
    std::optional<LiveProcess> child;
    std::optional<std::string> reported;
    {
      const ScopedWorkingDirectory inside(deep.descriptor());
      ASSERT_TRUE(inside.entered());
      reported = library_working_directory();
      child.emplace(RunSpec{.args = {"--mode", "hold-unbound", "--id", "d", "--heartbeat-ms", long_wait,
                                     "--marker-file", dir.file("marker")}});
    }
    if (c.within_path_max) {
      ASSERT_TRUE(reported.has_value());
    }
    if (reported) {
      ASSERT_EQ(*reported, deep.path());
    }
    expect_ready_and_ticks(*child, "d", 0);
    EXPECT_EQ(read_file(dir.file("marker")), "template=self\ncwd=" + (reported ? *reported : "<no-cwd>") + "\n");
  }
}

TEST(HarnessMarker, NewFileModeIs0666LessTheUmask) {
  struct Case {
    const char* umask;
    mode_t mode;
  };
  for (const Case& c : {Case{"000", 0666}, Case{"027", 0640}}) {
    SCOPED_TRACE(c.umask);
    ScopedTempDir dir;
    LiveProcess child({.args = {"-c", "umask \"$1\" && exec \"$2\" --mode hold-unbound --id p --marker-file \"$3\"",
                                "sh", c.umask, VORPEL_BINARY, dir.file("marker")},
                       .program = "/bin/sh"});
    expect_ready_and_ticks(child, "p", 0);
    struct stat info {};
    ASSERT_EQ(::stat(dir.file("marker").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, c.mode);
  }
}

TEST(HarnessEnd, TermAndIntKillAtOnceEvenDuringALongWaitOrTheBind) {
  struct Case {
    const char* name;
    int signal;
    const char* mode;
    std::uint64_t ticks_before;  // ticks read before the signal
  };
  const Case cases[] = {
      {"SIGTERM while ticking", SIGTERM, "hold-unbound", 1},
      {"SIGINT while ticking", SIGINT, "hold-unbound", 1},
      {"SIGTERM during the bind", SIGTERM, "dummy", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveProcess child(harness({"--mode", c.mode, "--id", "k", "--heartbeat-ms", long_wait}, {.sleep_ms = 60000}));
    expect_ready_and_ticks(child, "k", c.ticks_before);
    ASSERT_TRUE(child.send_signal(c.signal));
    const auto end = child.wait(line_timeout);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->term_signal, c.signal);
  }
}

TEST(HarnessEnd, GoneReaderEndsTheHarnessAtItsNextTickWith101) {
  for (const char* period : {no_wait, "200"}) {
    SCOPED_TRACE(period);
    LiveProcess child({.args = {"--mode", "hold-unbound", "--id", "b", "--heartbeat-ms", period}});
    expect_ready_and_ticks(child, "b", 1);
    child.close_stdout_reader();
    const auto result = child.finish();
    EXPECT_EQ(result.exit_code, 101) << result;
    EXPECT_NE(result.err.find("main"), std::string::npos) << result;
    const std::string tail = std::string("\n") + broken_pipe_message;
    EXPECT_TRUE(result.err.size() >= tail.size() && result.err.ends_with(tail)) << result;
  }
}

// The ready line already fails, so the bind never runs.
TEST(HarnessEnd, ReaderGoneBeforeTheReadyLineEndsWith101AndNoBind) {
  ScopedTempDir dir;
  auto run_spec = harness({"--mode", "dummy", "--id", "b"}, {.log_path = dir.file("log")});
  run_spec.stdout_to = Output::broken_pipe();
  const auto result = run(run_spec);
  EXPECT_EQ(result.exit_code, 101) << result;
  EXPECT_TRUE(result.err.ends_with(broken_pipe_message)) << result;
  EXPECT_TRUE(read_recorder_log(dir.file("log")).empty());
}

TEST(HarnessPeriod, MeanSpacingFollowsThePeriod) {
  struct Case {
    const char* period;
    std::uint64_t ticks;  // intervals measured after tick 0
    double min_mean_ms;
    double max_mean_ms;
  };
  // Period 0 does not wait, it yields: well under 1 ms a tick on an idle
  // machine, but each yield gives the core to whatever else is runnable for
  // its time slice, and with two busy loops on a 2-core machine ticks came
  // up to 5.5 ms apart on average. 25 ms still fails the 500 ms of an
  // unusable value and any wait as long as the 50 ms case's.
  for (const Case& c : {Case{no_wait, 100, 0, 25}, Case{"50", 10, 40, 200}}) {
    SCOPED_TRACE(c.period);
    LiveProcess child({.args = {"--mode", "hold-unbound", "--id", "r", "--heartbeat-ms", c.period}});
    expect_ready_and_ticks(child, "r", 1);
    const auto start = Clock::now();
    for (std::uint64_t tick = 1; tick <= c.ticks; ++tick) {
      ASSERT_EQ(child.read_line(line_timeout), tick_line("r", tick)) << child;
    }
    const std::chrono::duration<double, std::milli> elapsed = Clock::now() - start;
    const double mean = elapsed.count() / static_cast<double>(c.ticks);
    EXPECT_GE(mean, c.min_mean_ms) << elapsed.count() << " ms for " << c.ticks << " intervals";
    EXPECT_LE(mean, c.max_mean_ms) << elapsed.count() << " ms for " << c.ticks << " intervals";
  }
}

TEST(HarnessPeriod, NoSecondTickWithinTheQuietWindow) {
  struct Case {
    const char* name;
    std::vector<std::string> period_option;
    milliseconds quiet;
    bool tick_one_follows;  // within the line timeout
  };
  const Case cases[] = {
      {"default 500 ms", {}, milliseconds(300), true},
      {"longest period", {"--heartbeat-ms", max_period}, milliseconds(500), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--mode", "hold-unbound", "--id", "w"};
    args.insert(args.end(), c.period_option.begin(), c.period_option.end());
    LiveProcess child({.args = args});
    expect_ready_and_ticks(child, "w", 1);
    EXPECT_EQ(child.read_line(c.quiet), std::nullopt);
    if (c.tick_one_follows) {
      EXPECT_EQ(child.read_line(line_timeout), tick_line("w", 1));
    } else {
      EXPECT_FALSE(child.wait(milliseconds(1)).has_value()) << "the harness ended";
    }
  }
}

}  // namespace
}  // namespace vorpel::test
