// The Windows implementation of platform.h. Every system call of the
// program is made here, in UTF-16; the rest of the program sees only UTF-8
// and vorpel's own types. The text rules behind it live in windows_text.h.
#include "platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cwchar>
#include <limits>

#include "decimal.h"
#include "unicode_props.h"
#include "windows_text.h"

namespace vorpel::platform {
namespace {

std::wstring wide(std::string_view utf8) {
  const std::u16string units = windows::to_utf16(utf8);
  return std::wstring(units.begin(), units.end());
}

std::u16string units_of(const wchar_t* text, std::size_t size) { return std::u16string(text, text + size); }

ErrorCode last_error() { return static_cast<ErrorCode>(::GetLastError()); }

// GetStdHandle's null and invalid values both mean nothing is attached.
HANDLE standard_handle(DWORD which) {
  const HANDLE handle = ::GetStdHandle(which);
  return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

constexpr bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return ::GetConsoleMode(handle, &mode) != 0;
}

// Bytes that a file or a pipe takes unchanged.
ErrorCode write_bytes(HANDLE handle, std::string_view bytes) {
  constexpr std::size_t kMaxWrite = std::numeric_limits<DWORD>::max() / 2;
  while (!bytes.empty()) {
    const auto size = static_cast<DWORD>(bytes.size() < kMaxWrite ? bytes.size() : kMaxWrite);
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), size, &written, nullptr)) return last_error();
    // A pipe in non-blocking mode takes nothing while it is full.
    if (written == 0) ::Sleep(1);
    bytes.remove_prefix(written);
  }
  return 0;
}

// A console takes UTF-16; pieces are kept under the size that old
// consoles accept in one call, and never split a surrogate pair.
ErrorCode write_console(HANDLE handle, windows::ConsoleEncoder& encoder, std::string_view bytes) {
  constexpr std::size_t kMaxUnits = 8192;
  const std::u16string units = encoder.feed(bytes);
  std::u16string_view rest = units;
  while (!rest.empty()) {
    std::size_t size = rest.size() < kMaxUnits ? rest.size() : kMaxUnits;
    if (size < rest.size() && is_high_surrogate(rest[size - 1])) --size;
    const std::wstring piece(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(size));
    DWORD written = 0;
    if (!::WriteConsoleW(handle, piece.data(), static_cast<DWORD>(size), &written, nullptr)) return last_error();
    if (written == 0) return ERROR_WRITE_FAULT;
    rest.remove_prefix(written);
  }
  return 0;
}

// Console encoders keep a cut-off UTF-8 sequence between writes; one per
// stream, since the two streams may be the same console.
windows::ConsoleEncoder stdout_encoder;
windows::ConsoleEncoder stderr_encoder;
windows::ConsoleDecoder stdin_decoder;

// An interactive console read until it gives text, the end or a failure.
ReadResult read_console(HANDLE handle, char* buffer, std::size_t capacity) {
  constexpr std::size_t kMaxUnits = 4096;
  // Each unit gives at most three bytes, a waiting high surrogate included.
  const std::size_t room = capacity / 3 > 1 ? capacity / 3 - 1 : 1;
  const std::size_t units = room < kMaxUnits ? room : kMaxUnits;
  wchar_t read_buffer[kMaxUnits];
  for (;;) {
    // Wakes the read as soon as Ctrl+Z is typed, without waiting for Enter.
    CONSOLE_READCONSOLE_CONTROL control{};
    control.nLength = sizeof control;
    control.dwCtrlWakeupMask = 1UL << windows::kEndOfInputCharacter;
    DWORD got = 0;
    if (!::ReadConsoleW(handle, read_buffer, static_cast<DWORD>(units), &got, &control)) {
      return {0, last_error()};
    }
    windows::ConsoleInput input = stdin_decoder.take(units_of(read_buffer, got));
    switch (input.status) {
      case windows::ConsoleInput::Status::End:
        return {0, 0};
      case windows::ConsoleInput::Status::Failed:
        return {0, ERROR_NO_UNICODE_TRANSLATION};
      case windows::ConsoleInput::Status::Text:
        break;
    }
    if (input.text.empty()) continue;  // half a pair, finished by the next read
    if (input.text.size() > capacity) return {0, ERROR_INSUFFICIENT_BUFFER};
    input.text.copy(buffer, input.text.size());
    return {input.text.size(), 0};
  }
}

ChildEnd failed(ErrorCode error) { return {ChildEnd::How::Failed, 0, 0, error}; }

ChildEnd refused(FailureKind kind, std::string_view message) {
  return {ChildEnd::How::Refused, 0, 0, 0, kind, message};
}

// The system's own cmd.exe, never one found in the current directory.
std::optional<std::string> system_cmd_exe() {
  wchar_t directory[MAX_PATH];
  const UINT size = ::GetSystemDirectoryW(directory, MAX_PATH);
  if (size == 0 || size >= MAX_PATH) return std::nullopt;
  std::optional<std::string> path = windows::to_utf8(units_of(directory, size));
  if (path) path->append("\\cmd.exe");
  return path;
}

// A copy of a standard handle that the child inherits; null when the
// handle is missing or cannot be copied, so the child sees it missing too.
class InheritedHandle {
 public:
  explicit InheritedHandle(DWORD which) {
    const HANDLE own = standard_handle(which);
    const HANDLE process = ::GetCurrentProcess();
    if (own == nullptr || !::DuplicateHandle(process, own, process, &copy_, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      copy_ = nullptr;
    }
  }
  ~InheritedHandle() {
    if (copy_ != nullptr) ::CloseHandle(copy_);
  }
  InheritedHandle(const InheritedHandle&) = delete;
  InheritedHandle& operator=(const InheritedHandle&) = delete;
  HANDLE get() const { return copy_; }

 private:
  HANDLE copy_ = nullptr;
};

// Starts the child and waits for it; the handles are closed on every path.
ChildEnd run_child(const std::wstring& application, std::wstring command_line) {
  const InheritedHandle input(STD_INPUT_HANDLE);
  const InheritedHandle output(STD_OUTPUT_HANDLE);
  const InheritedHandle error(STD_ERROR_HANDLE);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.get();
  startup.hStdOutput = output.get();
  startup.hStdError = error.get();
  PROCESS_INFORMATION child{};
  if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &child)) {
    return failed(last_error());
  }
  ::CloseHandle(child.hThread);
  ChildEnd end = failed(0);
  DWORD code = 0;
  if (::WaitForSingleObject(child.hProcess, INFINITE) == WAIT_FAILED) {
    end = failed(last_error());
  } else if (!::GetExitCodeProcess(child.hProcess, &code)) {
    end = failed(last_error());
  } else {
    end = {ChildEnd::How::Exited, static_cast<std::uint32_t>(code), 0, 0};
  }
  ::CloseHandle(child.hProcess);
  return end;
}

bool is_existing_file(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

// Nothing to prepare: handles have no numbered slots to keep, and a write
// to a closed pipe already comes back as an error.
void prepare_process() {}

std::optional<std::span<const char* const>> process_arguments(int, char**) {
  // The C runtime's argv went through the ANSI code page; the command line
  // itself is the only exact source. Its UTF-8 text is kept here for the
  // whole run, since the argument list only views it.
  static std::vector<std::string> texts;
  static std::vector<const char*> elements;
  const wchar_t* line = ::GetCommandLineW();
  const std::vector<std::u16string> units =
      windows::split_command_line(line == nullptr ? std::u16string() : units_of(line, ::wcslen(line)));
  texts.clear();
  texts.reserve(units.size());
  for (const std::u16string& element : units) {
    std::optional<std::string> text = windows::to_utf8(element);
    if (!text) return std::nullopt;
    texts.push_back(std::move(*text));
  }
  elements.clear();
  for (std::size_t i = 1; i < texts.size(); ++i) elements.push_back(texts[i].c_str());
  return std::span<const char* const>(elements);
}

ErrorCode write_std(StdStream stream, std::string_view bytes) {
  const bool out = stream == StdStream::Out;
  const HANDLE handle = standard_handle(out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || bytes.empty()) return 0;
  const ErrorCode error =
      is_console(handle) ? write_console(handle, out ? stdout_encoder : stderr_encoder, bytes)
                         : write_bytes(handle, bytes);
  return error == ERROR_INVALID_HANDLE ? 0 : error;  // a handle that leads nowhere: not attached
}

ReadResult read_stdin(char* buffer, std::size_t capacity) {
  const HANDLE handle = standard_handle(STD_INPUT_HANDLE);
  if (handle == nullptr || capacity == 0) return {0, 0};
  if (is_console(handle)) return read_console(handle, buffer, capacity);
  // A pipe ends when its writer is closed (ERROR_BROKEN_PIPE), a file at
  // an empty read. An empty read from a pipe also counts as its end, as
  // in the C runtime: Wine reports a closed Unix pipe that way.
  constexpr std::size_t kMaxRead = std::numeric_limits<DWORD>::max() / 2;
  const auto size = static_cast<DWORD>(capacity < kMaxRead ? capacity : kMaxRead);
  DWORD got = 0;
  if (::ReadFile(handle, buffer, size, &got, nullptr)) return {got, 0};
  const ErrorCode error = last_error();
  if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF || error == ERROR_INVALID_HANDLE) return {0, 0};
  return {0, error};
}

void exit_process(int code) { ::ExitProcess(static_cast<UINT>(code)); }

std::string os_message(ErrorCode code) {
  // A code with bit 28 set is an NTSTATUS folded into an error code; its
  // text is in ntdll's message table, found by the code without that bit.
  constexpr DWORD kNtStatusBit = 0x10000000;
  constexpr DWORD kMaxUnits = 2048;
  auto looked_up = static_cast<DWORD>(code);
  DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE module = nullptr;
  if ((looked_up & kNtStatusBit) != 0) {
    module = ::GetModuleHandleW(L"NTDLL.DLL");
    if (module != nullptr) {
      flags |= FORMAT_MESSAGE_FROM_HMODULE;
      looked_up &= ~kNtStatusBit;
    }
  }
  wchar_t text[kMaxUnits];
  const DWORD size = ::FormatMessageW(flags, module, looked_up, 0, text, kMaxUnits, nullptr);
  const Decimal shown(std::int64_t{static_cast<std::int32_t>(looked_up)});
  if (size == 0) {
    const Decimal lookup_error(std::int64_t{static_cast<std::int32_t>(::GetLastError())});
    std::string fallback = "OS Error ";
    fallback.append(shown.view()).append(" (FormatMessageW() returned error ");
    return fallback.append(lookup_error.view()).append(")");
  }
  std::u16string message = units_of(text, size);
  // The system ends its messages with a line break; White_Space is all in
  // the Basic Multilingual Plane, so units can be tested one by one.
  while (!message.empty() && unicode::is_white_space(message.back())) message.pop_back();
  std::optional<std::string> utf8 = windows::to_utf8(message);
  if (!utf8) {
    std::string fallback = "OS Error ";
    return fallback.append(shown.view()).append(" (FormatMessageW() returned invalid UTF-16)");
  }
  return std::move(*utf8);
}

FailureKind failure_kind(ErrorCode code) { return kind_for_windows_code(code); }

std::optional<std::string> environment_variable(const char* name) {
  const std::wstring wide_name = wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (size == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (size < value.size()) {
      // Unpaired surrogates stay recognisable as invalid text to callers.
      return windows::to_utf8_marking_unpaired(units_of(value.data(), size));
    }
    value.resize(size);  // `size` counts the terminating NUL here
  }
}

std::optional<std::string> find_program(std::string_view name) {
  // A name with a Windows directory part ("C:\x\orvel.exe") is a path; the
  // portable caller only knows '/' as a separator.
  if (windows::has_directory_part(name)) return std::string(name);
  // The search path only: the current directory and our own directory,
  // which the system's own search would try first, are never searched, so
  // that a program planted there cannot run in the orchestrator's place.
  const std::optional<std::string> path_list = environment_variable("PATH");
  if (!path_list) return std::nullopt;
  const std::vector<std::string> extensions = windows::search_extensions(environment_variable("PATHEXT"));
  for (const std::string& candidate : windows::search_candidates(name, *path_list, extensions)) {
    if (is_existing_file(candidate)) return candidate;
  }
  return std::nullopt;
}

ChildEnd spawn_and_wait(const std::string& path, const std::string& program,
                        const std::vector<std::string>& arguments) {
  if (holds_nul(path)) return refused(FailureKind::InvalidInput, windows::kNulInWinApiString);
  // Reached with a path that ends in a Windows separator, which the
  // portable name check does not know.
  if (!path.empty() && (path.back() == '\\' || path.back() == '/')) return refused(FailureKind::InvalidInput, kNoFileName);
  if (!windows::is_command_script(path)) {
    return run_child(wide(path), wide(windows::build_command_line(program, arguments)));
  }
  if (const std::optional<windows::Refusal> refusal = windows::check_command_script(path, arguments)) {
    return refused(refusal->kind, refusal->message);
  }
  const std::optional<std::string> cmd_exe = system_cmd_exe();
  if (!cmd_exe) return failed(last_error());
  return run_child(wide(*cmd_exe), wide(windows::script_command_line(*cmd_exe, path, arguments)));
}

std::optional<std::string> current_directory() {
  std::wstring directory(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = ::GetCurrentDirectoryW(static_cast<DWORD>(directory.size()), directory.data());
    if (size == 0) return std::nullopt;
    if (size < directory.size()) return windows::to_utf8_lossy(units_of(directory.data(), size));
    directory.resize(size);  // `size` counts the terminating NUL here
  }
}

ErrorCode write_file(const std::string& path, std::string_view content) {
  if (holds_nul(path)) return ERROR_INVALID_NAME;  // the wide string would end early
  const HANDLE file = ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_error();
  ErrorCode error = write_bytes(file, content);
  if (!::CloseHandle(file) && error == 0) error = last_error();
  return error;
}

void sleep_milliseconds(std::uint64_t milliseconds) {
  if (milliseconds == 0) {
    ::SwitchToThread();
    return;
  }
  if (milliseconds == std::numeric_limits<std::uint64_t>::max()) {
    for (;;) ::Sleep(INFINITE);
  }
  // One Sleep takes at most one less than INFINITE.
  constexpr std::uint64_t kMaxStep = INFINITE - 1;
  while (milliseconds > 0) {
    const std::uint64_t step = milliseconds < kMaxStep ? milliseconds : kMaxStep;
    ::Sleep(static_cast<DWORD>(step));
    milliseconds -= step;
  }
}

}  // namespace vorpel::platform
