// The Windows platform layer against the system (run under Wine in CI):
// system messages and their fallbacks, the checks made before a child is
// started, environment text, standard handles that lead nowhere or to a
// closed pipe, standard input's end, the marker file and the directory.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <iterator>
#include <string>
#include <vector>

#include "orchestrator.h"
#include "outcome_text.h"
#include "platform.h"
#include "windows_text.h"

namespace vorpel {
namespace {

// A text shorter than the prefix compares unequal, since substr clamps the length instead of
// failing.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

TEST(SystemMessage, IsTheSystemTextWithoutItsLineBreak) {
  for (const std::int32_t code : {2, 3, 5, 87, 109, 232}) {
    SCOPED_TRACE(code);
    const std::string text = system_message(code);
    ASSERT_FALSE(text.empty());
    // The fallback text begins with "OS Error" and is not empty either, so the check above alone
    // would not show that the system's own text was found.
    EXPECT_FALSE(starts_with(text, "OS Error")) << text;
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.back(), '\r');
    EXPECT_EQ(platform::os_message(code), text);  // also what failed prints show
  }
}

// The system text of error 193 holds a literal %1 for a file name. No name is known when the
// message is looked up, so the sequence has to come through as it stands.
TEST(SystemMessage, InsertionSequencesStayUnexpanded) {
  EXPECT_NE(system_message(193).find("%1"), std::string::npos) << system_message(193);
}

// The number in the fallback is the code in decimal, 0xFFFF being 65535. The inner error is
// whatever the failed lookup reported, so its value is left open except that it must not be 0,
// which would mean that the lookup's error was lost.
TEST(SystemMessage, AnUnknownCodeGivesTheFallbackText) {
  const std::string text = system_message(0xFFFF);
  EXPECT_TRUE(starts_with(text, "OS Error 65535 (FormatMessageW() returned error ")) << text;
  EXPECT_EQ(text.back(), ')');
  EXPECT_NE(text, "OS Error 65535 (FormatMessageW() returned error 0)");
}

TEST(SystemMessage, Bit28LooksTheCodeUpWithoutItInNtdll) {
  // An access violation's status with the bit that folds NTSTATUS codes in.
  constexpr std::int32_t folded = static_cast<std::int32_t>(0xD0000005u);
  // 0xD0000005 without bit 28 (0x10000000) is 0xC0000005. As signed 32-bit numbers these are
  // -805306363 and -1073741819, which is how the two checks below tell the code as given from the
  // code as looked up.
  const std::string text = system_message(folded);
  if (starts_with(text, "OS Error ")) {
    // No text for it here: the fallback names the code as looked up.
    EXPECT_TRUE(starts_with(text, "OS Error -1073741819 (FormatMessageW() returned error ")) << text;
  }
  // The outcome keeps the code as it was given, bit 28 included. Only the message lookup drops the
  // bit.
  const std::string outcome = outcome_text(OsError{folded});
  EXPECT_TRUE(starts_with(outcome, "Err(Os { code: -805306363, kind: Uncategorized, message: \"")) << outcome;
}

// Only the start and the end of each text are compared, since the message between them is the
// system's and differs with its language and version. Code 193 shows what a code without a kind of
// its own gives: Uncategorized.
TEST(OutcomeText, OsErrorsCarryTheWindowsKinds) {
  struct Case {
    std::int32_t code;
    const char* frame;
  };
  const Case cases[] = {
      {2, "Err(Os { code: 2, kind: NotFound, message: \""},
      {5, "Err(Os { code: 5, kind: PermissionDenied, message: \""},
      {193, "Err(Os { code: 193, kind: Uncategorized, message: \""},
      {232, "Err(Os { code: 232, kind: BrokenPipe, message: \""},
  };
  for (const Case& c : cases) {
    const std::string text = outcome_text(OsError{c.code});
    EXPECT_TRUE(starts_with(text, c.frame)) << text;
    EXPECT_TRUE(text.ends_with("\" })")) << text;
  }
}

// All the paths lie in a directory that is meant not to exist. If a check were missing or came
// after the attempt to start the child, the outcome would be an OsError and not the FixedError
// expected here.
TEST(RunOrchestrator, WindowsChecksBeforeAnyChildStarts) {
  struct Case {
    const char* label;
    std::string program;
    std::vector<std::string> arguments;
    FailureKind kind;
    std::string_view message;
  };
  // The length is passed because the constructor from a plain literal would stop at the NUL and
  // leave just "a".
  const std::string nul("a\0b", 3);
  // The cases also fix what counts as a script and which check wins. "orvel.BAT.." is held to the
  // script rules despite its capitals and trailing dots, and the path with a quote comes with an
  // argument that is bad too ("a\n"), yet the path's message is the one reported.
  const Case cases[] = {
      {"backslash at the end", "C:\\no\\such\\", {}, FailureKind::InvalidInput, kNoFileName},
      {"script with a line feed", "C:\\no\\such\\orvel.cmd", {"a\nb"}, FailureKind::InvalidInput,
       windows::kBatchArgumentsInvalid},
      {"script in capitals with trailing dots", "C:\\no\\such\\orvel.BAT..", {"\r"}, FailureKind::InvalidInput,
       windows::kBatchArgumentsInvalid},
      {"script path with a quote", "C:\\no\\su\"ch\\orvel.bat", {"a\n"}, FailureKind::InvalidInput,
       windows::kBadScriptPath},
      {"argument NUL, checked by the portable run", "C:\\no\\such\\orvel.exe", {nul}, FailureKind::InvalidInput,
       kNulByte},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const RunOutcome outcome = run_orchestrator(c.program, c.arguments);
    const auto* error = std::get_if<FixedError>(&outcome);
    ASSERT_NE(error, nullptr) << outcome_text(outcome);
    EXPECT_EQ(error->kind, c.kind);
    EXPECT_EQ(error->message, c.message);
  }
}

// The kind is compared and not the code, since Windows has separate codes for a missing file (2)
// and a missing directory (3), and here both are missing.
TEST(RunOrchestrator, AMissingPathIsAnOsError) {
  const RunOutcome outcome = run_orchestrator("C:\\no\\such\\orvel.exe", {});
  ASSERT_TRUE(std::holds_alternative<OsError>(outcome)) << outcome_text(outcome);
  EXPECT_EQ(kind_name(platform::failure_kind(std::get<OsError>(outcome).code)), "NotFound");
}

// Gives an environment variable a value, or removes it when the value is null, until the end of
// the scope. The name is kept as a pointer, so it must outlive the object; the test here passes a
// literal.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
    wchar_t old[32768];
    const DWORD size = ::GetEnvironmentVariableW(name, old, 32768);
    if (size > 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) saved_ = std::wstring(old, size);
    ::SetEnvironmentVariableW(name, value);
  }
  // A null value removes the variable, so one that was unset before is unset again and not left
  // empty.
  ~ScopedVariable() { ::SetEnvironmentVariableW(name_, saved_ ? saved_->c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> saved_;
};

// Unset and empty are different: unset gives the default "orvel", while an empty value is taken as
// it is. A value that has no UTF-8 form falls back to the default as well.
TEST(OrchestratorProgram, EnvironmentTextWithAnUnpairedSurrogateCountsAsUnset) {
  struct Case {
    const wchar_t* value;  // nullptr: unset
    std::string program;
  };
  const wchar_t lone[] = {L'C', L':', L'\\', 0xD800, 0};
  const Case cases[] = {
      {nullptr, "orvel"},
      {L"", ""},
      {L"C:\\t\u00e9\\orvel.exe", "C:\\t\xc3\xa9\\orvel.exe"},
      {lone, "orvel"},
  };
  for (const Case& c : cases) {
    const ScopedVariable variable(L"ORVEL_BIN", c.value);
    EXPECT_EQ(orchestrator_program({}), c.program);
  }
}

// Swaps one standard handle for the test's length.
class ScopedStdHandle {
 public:
  // The old handle is read in the initializer list, before the body replaces it. The replacement
  // is only borrowed: this class never closes it, so the test does.
  ScopedStdHandle(DWORD which, HANDLE replacement) : which_(which), saved_(::GetStdHandle(which)) {
    ::SetStdHandle(which, replacement);
  }
  ~ScopedStdHandle() { ::SetStdHandle(which_, saved_); }

 private:
  DWORD which_;
  HANDLE saved_;
};

TEST(WriteStd, AStreamThatLeadsNowhereSwallowsTheBytes) {
  // A real handle that is duplicated and closed at once leaves a value that is neither null nor
  // INVALID_HANDLE_VALUE but no longer names anything open.
  HANDLE closed = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(), ::GetCurrentProcess(), &closed, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
  ::CloseHandle(closed);
  for (const HANDLE handle : {HANDLE(nullptr), INVALID_HANDLE_VALUE, closed}) {
    const ScopedStdHandle swap(STD_ERROR_HANDLE, handle);
    EXPECT_EQ(platform::write_std(platform::StdStream::Err, "lost\n"), 0);
  }
}

// With its only read end closed, the pipe can take no bytes. Unlike a stream that leads nowhere,
// this must be reported, so that a reader that went away can be told from no reader at all.
TEST(WriteStd, APipeWithoutReaderIsABrokenPipeError) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
  ::CloseHandle(read_end);
  platform::ErrorCode error = 0;
  {
    // The inner scope puts the old handle back before write_end is closed, so standard error never
    // names a closed handle.
    const ScopedStdHandle swap(STD_ERROR_HANDLE, write_end);
    error = platform::write_std(platform::StdStream::Err, "line\n");
  }
  ::CloseHandle(write_end);
  ASSERT_NE(error, 0);
  EXPECT_EQ(kind_name(platform::failure_kind(error)), "BrokenPipe") << error;
}

TEST(WriteStd, APipeGetsTheBytesUnchanged) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
  // Bytes outside ASCII and bare line feeds would show a conversion to a code page or to CR LF
  // line ends.
  const std::string text = "A:\xc3\xa9\n\n";
  {
    const ScopedStdHandle swap(STD_ERROR_HANDLE, write_end);
    EXPECT_EQ(platform::write_std(platform::StdStream::Err, text), 0);
  }
  ::CloseHandle(write_end);
  char buffer[64];
  DWORD got = 0;
  // The text fits the pipe's buffer, so it could be written before anyone read. The write end is
  // closed by now, so this read cannot hang even if nothing arrived.
  ASSERT_TRUE(::ReadFile(read_end, buffer, sizeof buffer, &got, nullptr));
  ::CloseHandle(read_end);
  EXPECT_EQ(std::string(buffer, got), text);
}

TEST(ReadStdin, APipeEndsWhenItsWriterCloses) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
  DWORD written = 0;
  // The bytes stay in the pipe after its writer closes, so the first read below still gets them,
  // and only the second meets the end.
  ASSERT_TRUE(::WriteFile(write_end, "hello\n", 6, &written, nullptr));
  ::CloseHandle(write_end);
  const ScopedStdHandle swap(STD_INPUT_HANDLE, read_end);
  char buffer[64];
  const platform::ReadResult first = platform::read_stdin(buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, first.size), "hello\n");
  // ReadFile reports a pipe without writer as a failure (ERROR_BROKEN_PIPE). For standard input
  // that is the normal end, so read_stdin must give size 0 and no error.
  const platform::ReadResult end = platform::read_stdin(buffer, sizeof buffer);
  EXPECT_EQ(end.size, 0u);
  EXPECT_EQ(end.error, 0);
  ::CloseHandle(read_end);
}

TEST(ReadStdin, NoHandleIsAnEmptyInput) {
  const ScopedStdHandle swap(STD_INPUT_HANDLE, nullptr);
  char buffer[16];
  const platform::ReadResult r = platform::read_stdin(buffer, sizeof buffer);
  EXPECT_EQ(r.size, 0u);
  EXPECT_EQ(r.error, 0);
}

// One key press as the console's input queue holds it. Characters that belong to no particular key
// are passed with key 0, and a character outside the basic plane takes two records, one for each
// surrogate.
INPUT_RECORD key_down(wchar_t c, WORD key, DWORD modifiers = 0) {
  INPUT_RECORD record{};
  record.EventType = KEY_EVENT;
  record.Event.KeyEvent.bKeyDown = TRUE;
  record.Event.KeyEvent.wRepeatCount = 1;
  record.Event.KeyEvent.wVirtualKeyCode = key;
  record.Event.KeyEvent.uChar.UnicodeChar = c;
  record.Event.KeyEvent.dwControlKeyState = modifiers;
  return record;
}

// Set in the copy of this test program that a test starts in a console of its own.
constexpr wchar_t kOwnConsole[] = L"VORPEL_TEST_OWN_CONSOLE";

// GetConsoleMode succeeds only on console handles, which sets a console apart from other character
// devices such as NUL.
bool stdin_is_a_console() {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  return input != nullptr && input != INVALID_HANDLE_VALUE && ::GetConsoleMode(input, &mode);
}

// What the pseudo console writes (its screen, as text and escapes) read
// and dropped, so that it never waits on a full pipe.
DWORD WINAPI drain(void* pipe) {
  char buffer[4096];
  DWORD got = 0;
  // Ends when the read fails, which happens once every write end of the pipe is closed.
  // PseudoConsole's destructor relies on this to end the thread.
  while (::ReadFile(static_cast<HANDLE>(pipe), buffer, sizeof buffer, &got, nullptr) && got != 0) {
  }
  return 0;
}

// The pseudo console's calls, looked up as the program runs: the headers
// declare them only for builds that require a Windows that has them.
using Pcon = void*;
using CreatePseudoConsoleCall = HRESULT(WINAPI*)(COORD, HANDLE, HANDLE, DWORD, Pcon*);
using ClosePseudoConsoleCall = void(WINAPI*)(Pcon);
constexpr DWORD_PTR kPseudoConsoleAttribute = 0x00020016;  // ProcThreadAttributePseudoConsole, as input

template <typename Call>
Call kernel32_call(const char* name) {
  // Gives null when kernel32 lacks the function. The library is loaded in every Win32 process, so
  // its handle can be looked up without loading it. The step through void* avoids warnings about
  // casting between unlike function types.
  return reinterpret_cast<Call>(reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), name)));
}

// A pseudo console, its pipes, and the thread that drains its output.
class PseudoConsole {
 public:
  // A failure leaves its text in error_ and the later members null, and the destructor copes with
  // whatever was made so far. Callers must look at error() before they use handle().
  PseudoConsole() {
    if (!::CreatePipe(&input_read_, &input_write_, nullptr, 0) ||
        !::CreatePipe(&output_read_, &output_write_, nullptr, 0)) {
      error_ = "CreatePipe: error " + std::to_string(::GetLastError());
      return;
    }
    const auto create = kernel32_call<CreatePseudoConsoleCall>("CreatePseudoConsole");
    // Looked up before anything is created, so that a console once made can also be closed.
    close_ = kernel32_call<ClosePseudoConsoleCall>("ClosePseudoConsole");
    if (create == nullptr || close_ == nullptr) {
      error_ = "this Windows has no pseudo console (kernel32 lacks CreatePseudoConsole)";
      return;
    }
    // The console reads from input_read_ and writes to output_write_. The other two ends are this
    // side's, and output_read_ goes to the draining thread.
    const HRESULT made = create(COORD{80, 25}, input_read_, output_write_, 0, &console_);
    if (FAILED(made)) {
      error_ = "CreatePseudoConsole: HRESULT " + std::to_string(static_cast<unsigned long>(made));
      console_ = nullptr;
      return;
    }
    drainer_ = ::CreateThread(nullptr, 0, drain, output_read_, 0, nullptr);
  }
  // The order matters. Closing the console can write a last screenful, so the thread must still be
  // draining then. Our copy of output_write_ has to close before the wait, or the thread's read
  // would not end. output_read_ closes last because the thread reads from it.
  ~PseudoConsole() {
    if (console_ != nullptr) close_(console_);
    for (HANDLE handle : {input_read_, input_write_, output_write_}) {
      if (handle != nullptr) ::CloseHandle(handle);
    }
    if (drainer_ != nullptr) {
      ::WaitForSingleObject(drainer_, 10000);
      ::CloseHandle(drainer_);
    }
    if (output_read_ != nullptr) ::CloseHandle(output_read_);
  }
  // A copy would close the same console and handles a second time.
  PseudoConsole(const PseudoConsole&) = delete;
  PseudoConsole& operator=(const PseudoConsole&) = delete;

  const std::string& error() const { return error_; }
  Pcon handle() const { return console_; }

 private:
  HANDLE input_read_ = nullptr, input_write_ = nullptr, output_read_ = nullptr, output_write_ = nullptr;
  HANDLE drainer_ = nullptr;
  Pcon console_ = nullptr;
  ClosePseudoConsoleCall close_ = nullptr;
  std::string error_;
};

// The running test alone, again, attached to a pseudo console of its own;
// its output goes to ours. Gives its exit code.
DWORD run_in_a_console_of_its_own() {
  wchar_t self[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  // A result equal to the buffer's size means that the path was cut off, and a cut path would
  // start the wrong program or none.
  if (length == 0 || length == MAX_PATH) {
    ADD_FAILURE() << "GetModuleFileNameW: error " << ::GetLastError();
    return 1;
  }
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  // The filter is the full name of the running test, so the copy runs that one alone. The name can
  // be widened unit by unit because test names are C++ identifiers, here plain ASCII.
  std::wstring line = L"\"" + std::wstring(self) + L"\" --gtest_brief=1 --gtest_filter=" +
                      std::wstring(name.begin(), name.end());
  // Must outlive the child: closing a pseudo console ends the programs attached to it. As a local
  // it is closed on return, after the wait below.
  PseudoConsole console;
  if (!console.error().empty()) {
    ADD_FAILURE() << console.error();
    return 1;
  }
  // The first call is expected to fail. It only reports how many bytes a list with one attribute
  // needs, and the second call sets up the list in storage of that size.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  // For this attribute the value passed is the console handle itself, not a pointer to it.
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
      !::UpdateProcThreadAttribute(attributes, 0, kPseudoConsoleAttribute, console.handle(), sizeof(Pcon),
                                   nullptr, nullptr)) {
    ADD_FAILURE() << "the pseudo console's attribute: error " << ::GetLastError();
    return 1;
  }
  // Our output handles, made inheritable for the child's output alone.
  HANDLE out = nullptr, err = nullptr;
  const HANDLE process = ::GetCurrentProcess();
  ::DuplicateHandle(process, ::GetStdHandle(STD_OUTPUT_HANDLE), process, &out, 0, TRUE, DUPLICATE_SAME_ACCESS);
  ::DuplicateHandle(process, ::GetStdHandle(STD_ERROR_HANDLE), process, &err, 0, TRUE, DUPLICATE_SAME_ACCESS);
  STARTUPINFOEXW startup{};
  // The size of the extended structure, as EXTENDED_STARTUPINFO_PRESENT requires; with the plain
  // size the attribute list would not be accepted.
  startup.StartupInfo.cb = sizeof startup;
  // hStdInput stays null, so the child gets no usable standard input from us and has to open its
  // console by name.
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = err;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION child{};
  ::SetEnvironmentVariableW(kOwnConsole, L"1");
  // The command line is passed as a writable buffer because CreateProcessW may change it. The null
  // environment gives the child a copy of ours, which is why the marker variable is set just
  // before this call and removed just after.
  const BOOL started = ::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT,
                                        nullptr, nullptr, &startup.StartupInfo, &child);
  // Saved at once, since the cleanup calls that follow can overwrite the last error.
  const DWORD start_error = ::GetLastError();
  ::SetEnvironmentVariableW(kOwnConsole, nullptr);
  ::DeleteProcThreadAttributeList(attributes);
  if (out != nullptr) ::CloseHandle(out);
  if (err != nullptr) ::CloseHandle(err);
  if (!started) {
    ADD_FAILURE() << "CreateProcessW with a pseudo console: error " << start_error;
    return 1;
  }
  ::CloseHandle(child.hThread);
  // Generous: the child reads a few keys and ends.
  const DWORD waited = ::WaitForSingleObject(child.hProcess, 120000);
  // Stays 1 when the wait runs out, so the caller sees a failure in that case too.
  DWORD code = 1;
  if (waited != WAIT_OBJECT_0) {
    ADD_FAILURE() << "the test in a console of its own has not ended after 120 s";
    ::TerminateProcess(child.hProcess, 1);
  } else {
    ::GetExitCodeProcess(child.hProcess, &code);
  }
  ::CloseHandle(child.hProcess);
  return code;
}

// Needs a console on standard input, which a test runner's standard input
// seldom is (a pipe, or nothing): then the test runs again in a console of
// its own, never skipped. There the console's input is opened by name,
// since the handles given to the child name none. The keys go into the
// console's input queue, so its own line editing delivers them as typed.
TEST(ReadStdin, AConsoleDeliversTypedTextUntilCtrlZAlone) {
  // With no buffer the call returns the size needed, terminator included, so even a short value
  // gives more than 0 and only an unset variable gives 0 here.
  const bool own_console = ::GetEnvironmentVariableW(kOwnConsole, nullptr, 0) != 0;
  // The marker keeps the copy from starting a further copy when it finds no console on its
  // standard input: it goes on below and opens one.
  if (!stdin_is_a_console() && !own_console) {
    EXPECT_EQ(run_in_a_console_of_its_own(), 0u) << "the test in a console of its own failed";
    return;
  }
  if (!stdin_is_a_console()) {
    // Write access is needed as well as read access, because the test itself puts keys into this
    // input queue.
    const HANDLE console = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(console, INVALID_HANDLE_VALUE) << "a console of its own, but no CONIN$: error " << ::GetLastError();
    ASSERT_TRUE(::SetStdHandle(STD_INPUT_HANDLE, console));
    ASSERT_TRUE(stdin_is_a_console());
  }
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  const wchar_t z = windows::kEndOfInputCharacter;
  // Typed in order: "hi" and Ctrl+Z, é and Enter, an emoji as its surrogate pair (D83D DE00, which
  // is U+1F600) and Enter, then Ctrl+Z alone. The first Ctrl+Z follows text, so it ends that read
  // without ending the input or showing up in the text. The last one stands alone and gives the
  // read of size 0.
  const INPUT_RECORD keys[] = {
      key_down(L'h', 'H'), key_down(L'i', 'I'), key_down(z, 'Z', LEFT_CTRL_PRESSED),
      key_down(0x00E9, 0), key_down(L'\r', VK_RETURN),
      key_down(0xD83D, 0), key_down(0xDE00, 0), key_down(L'\r', VK_RETURN),
      key_down(z, 'Z', LEFT_CTRL_PRESSED),
  };
  DWORD written = 0;
  // The whole input is queued before the first read, so the loop below does not wait for anyone to
  // type.
  ASSERT_TRUE(::WriteConsoleInputW(input, keys, static_cast<DWORD>(std::size(keys)), &written));
  char buffer[64];
  std::vector<std::string> reads;
  for (;;) {
    const platform::ReadResult r = platform::read_stdin(buffer, sizeof buffer);
    ASSERT_EQ(r.error, 0);
    if (r.size == 0) break;
    reads.emplace_back(buffer, r.size);
  }
  EXPECT_EQ(reads, (std::vector<std::string>{"hi", "\xc3\xa9\r\n", "\xf0\x9f\x98\x80\r\n"}));
}

// A fresh directory under the system's temporary directory, made current.
class TempDirectory : public testing::Test {
 protected:
  // The process ID keeps test programs that run at the same time apart, and the é makes the tests
  // pass through a path outside ASCII. An existing directory is accepted, such as one left by an
  // earlier run with the same ID.
  void SetUp() override {
    wchar_t base[MAX_PATH];
    ASSERT_NE(::GetTempPathW(MAX_PATH, base), 0u);
    path_ = std::wstring(base) + L"vorpel-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-\u00e9";
    ASSERT_TRUE(::CreateDirectoryW(path_.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS);
    wchar_t current[MAX_PATH];
    ::GetCurrentDirectoryW(MAX_PATH, current);
    saved_ = current;
    ASSERT_TRUE(::SetCurrentDirectoryW(path_.c_str()));
  }
  // The old directory is restored first, since Windows does not remove a directory that is a
  // process's current one. The marker goes next because RemoveDirectoryW takes only empty
  // directories.
  void TearDown() override {
    ::SetCurrentDirectoryW(saved_.c_str());
    ::DeleteFileW((path_ + L"\\marker.txt").c_str());
    ::RemoveDirectoryW(path_.c_str());
  }
  std::string utf8_path() const { return *windows::to_utf8(std::u16string(path_.begin(), path_.end())); }

  std::wstring path_;
  std::wstring saved_;
};

// Gives at most the first 256 bytes, enough for the short texts here. The "<missing>" text keeps a
// file that cannot be opened apart from an empty one.
std::string file_content(const std::wstring& path) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "<missing>";
  char buffer[256];
  DWORD got = 0;
  ::ReadFile(file, buffer, sizeof buffer, &got, nullptr);
  ::CloseHandle(file);
  return std::string(buffer, got);
}

TEST_F(TempDirectory, TheCurrentDirectoryIsReportedAsText) {
  EXPECT_EQ(platform::current_directory(), utf8_path());
}

TEST_F(TempDirectory, WriteFileCreatesAndTruncates) {
  // The first text is longer than the second, so a write that did not truncate would leave its
  // tail behind. The first call uses a relative path and the second an absolute one, and both must
  // reach the same file.
  ASSERT_EQ(platform::write_file("marker.txt", "template=resume\ncwd=a much longer line\n"), 0);
  ASSERT_EQ(platform::write_file(utf8_path() + "\\marker.txt", "short\n"), 0);
  EXPECT_EQ(file_content(path_ + L"\\marker.txt"), "short\n");
  EXPECT_NE(platform::write_file("no-such-directory\\marker.txt", "x"), 0);
  // The length 11 keeps the NUL inside the name. Passed on as a C string the name would end at
  // "mar", so the next check makes sure that no file of that name was created.
  EXPECT_NE(platform::write_file(std::string("mar\0ker.txt", 11), "x"), 0);
  EXPECT_EQ(file_content(path_ + L"\\mar"), "<missing>");
}

}  // namespace
}  // namespace vorpel
