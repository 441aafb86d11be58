// vorpel_win_launch: starts a program the way the Windows black-box table
// needs and a shell cannot: with an exact command line (unpaired
// surrogates included), a chosen environment, missing standard handles, or
// a standard output pipe that is cut after some lines.
//
//   vorpel_win_launch [option]... APPLICATION COMMAND-LINE
//     --set NAME=VALUE   set a variable for the child (VALUE may be empty)
//     --unset NAME       remove a variable
//     --cwd DIR          the child's current directory
//     --stdin none|invalid, --stdout none|invalid, --stderr none|invalid
//                        give the child a null or an invalid handle there
//     --stdout-lines N   the child's stdout is a pipe whose first N lines
//                        are copied to ours; then the child is ended
//     --stdout-close N   the same, but then the pipe's reading end is
//                        closed and the child is waited for
//     --type TEXT        put TEXT into our console's input as key presses
//                        for the child to read ("\r" is Enter, U+001A is
//                        Ctrl+Z); our standard input must be that console
//     --report FILE      our own lines go there (created anew) as well as
//                        to stderr when we fail: what we started, how and
//                        after how long it ended, and why we failed, so a
//                        caller can show them apart from the child's stderr
//
// "<U+XXXX>" in APPLICATION, COMMAND-LINE and VALUE stands for that UTF-16
// unit. The exit code is the child's; 200 when --stdout-lines ended it
// after N lines; 124 when it had not ended within 45 s (it is then ended);
// 125 when the call is wrong or the child cannot start.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cwchar>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "windows_text.h"

namespace {

constexpr UINT kUsageExit = 125;
constexpr UINT kEndedAfterLines = 200;
constexpr UINT kTimedOut = 124;
// Below the table's own limit per case, so that a child that waits for
// ever (for input that never comes) is ended here, not left running.
constexpr DWORD kChildLimitMs = 45000;

void write_all(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) || written == 0) {
      return;
    }
    bytes.remove_prefix(written);
  }
}

// Where our own lines go besides stderr; opened by --report.
HANDLE report_file = INVALID_HANDLE_VALUE;

void report(std::string_view line) {
  if (report_file == INVALID_HANDLE_VALUE) return;
  write_all(report_file, line);
  write_all(report_file, "\n");
}

std::string error_text(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD size = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::u16string units(text, text + size);
  if (text != nullptr) ::LocalFree(text);
  while (!units.empty() && (units.back() == u'\n' || units.back() == u'\r' || units.back() == u' ')) units.pop_back();
  return "error " + std::to_string(code) + " (" + vorpel::windows::to_utf8_lossy(units) + ")";
}

[[noreturn]] void fail(std::string_view message) {
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  write_all(err, "vorpel_win_launch: ");
  write_all(err, message);
  write_all(err, "\n");
  report(std::string("failed: ").append(message));
  ::ExitProcess(kUsageExit);
}

int hex_value(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Replaces each "<U+XXXX>" with the unit it names.
std::wstring decode_units(const std::u16string& text) {
  constexpr std::size_t kEscapeLength = 8;  // <U+XXXX>
  std::wstring out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, u"<U+") == 0 && i + kEscapeLength <= text.size() && text[i + 7] == u'>') {
      int value = 0;
      bool hex = true;
      for (std::size_t k = 3; k < 7; ++k) {
        const int digit = hex_value(text[i + k]);
        hex = hex && digit >= 0;
        value = value * 16 + digit;
      }
      if (hex) {
        out.push_back(static_cast<wchar_t>(value));
        i += kEscapeLength - 1;
        continue;
      }
    }
    out.push_back(static_cast<wchar_t>(text[i]));
  }
  return out;
}

enum class Cut { None, EndChild, ClosePipe };

struct Options {
  std::optional<std::wstring> cwd;
  std::wstring stdin_mode, stdout_mode, stderr_mode;
  std::optional<std::wstring> keys;
  Cut cut = Cut::None;
  unsigned long lines = 0;
  std::wstring application;
  std::wstring command_line;
};

std::string narrow(const std::u16string& text) { return vorpel::windows::to_utf8_lossy(text); }
std::string narrow(const std::wstring& text) { return narrow(std::u16string(text.begin(), text.end())); }

// Opens the report file first, so that a failure in a later option is
// reported there too.
void open_report(const std::vector<std::u16string>& args) {
  for (std::size_t i = 1; i + 1 < args.size() && args[i].rfind(u"--", 0) == 0; i += 2) {
    if (args[i] != u"--report") continue;
    const std::u16string& path = args[i + 1];
    report_file = ::CreateFileW(std::wstring(path.begin(), path.end()).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (report_file == INVALID_HANDLE_VALUE) fail("cannot create the report file: " + error_text(::GetLastError()));
  }
}

Options parse(const std::vector<std::u16string>& args) {
  Options o;
  std::size_t i = 1;
  auto value = [&](const std::u16string& option) -> const std::u16string& {
    if (i + 1 >= args.size()) fail("missing value after " + narrow(option));
    return args[++i];
  };
  for (; i < args.size() && args[i].rfind(u"--", 0) == 0; ++i) {
    const std::u16string option = args[i];
    if (option == u"--set") {
      const std::wstring assignment = decode_units(value(option));
      const std::size_t equals = assignment.find(L'=');
      if (equals == std::wstring::npos) fail("--set needs NAME=VALUE");
      ::SetEnvironmentVariableW(assignment.substr(0, equals).c_str(), assignment.substr(equals + 1).c_str());
    } else if (option == u"--unset") {
      ::SetEnvironmentVariableW(decode_units(value(option)).c_str(), nullptr);
    } else if (option == u"--cwd") {
      o.cwd = decode_units(value(option));
    } else if (option == u"--stdin") {
      o.stdin_mode = decode_units(value(option));
    } else if (option == u"--stdout") {
      o.stdout_mode = decode_units(value(option));
    } else if (option == u"--stderr") {
      o.stderr_mode = decode_units(value(option));
    } else if (option == u"--report") {
      value(option);  // opened by open_report
    } else if (option == u"--type") {
      o.keys = decode_units(value(option));
    } else if (option == u"--stdout-lines" || option == u"--stdout-close") {
      o.cut = option == u"--stdout-lines" ? Cut::EndChild : Cut::ClosePipe;
      o.lines = std::wcstoul(decode_units(value(option)).c_str(), nullptr, 10);
    } else {
      fail("unknown option " + narrow(option));
    }
  }
  if (i + 2 != args.size()) fail("usage: vorpel_win_launch [option]... APPLICATION COMMAND-LINE");
  o.application = decode_units(args[i]);
  o.command_line = decode_units(args[i + 1]);
  return o;
}

// The handle the child gets for one stream: null, invalid, or an
// inheritable copy of ours. Copies are closed once the child has started.
HANDLE child_handle(DWORD which, const std::wstring& mode, std::vector<HANDLE>& to_close) {
  if (mode == L"none") return nullptr;
  if (mode == L"invalid") return INVALID_HANDLE_VALUE;
  if (!mode.empty()) fail("a stream mode is none or invalid");
  const HANDLE own = ::GetStdHandle(which);
  HANDLE copy = nullptr;
  const HANDLE self = ::GetCurrentProcess();
  if (own == nullptr || !::DuplicateHandle(self, own, self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) return own;
  to_close.push_back(copy);
  return copy;
}

// Key presses as a console's line editing expects them.
void type_keys(const std::wstring& keys) {
  constexpr wchar_t kCtrlZ = 0x1A;
  std::vector<INPUT_RECORD> records;
  for (const wchar_t c : keys) {
    INPUT_RECORD record{};
    record.EventType = KEY_EVENT;
    record.Event.KeyEvent.bKeyDown = TRUE;
    record.Event.KeyEvent.wRepeatCount = 1;
    record.Event.KeyEvent.uChar.UnicodeChar = c;
    if (c == L'\r') record.Event.KeyEvent.wVirtualKeyCode = VK_RETURN;
    if (c == kCtrlZ) {
      record.Event.KeyEvent.wVirtualKeyCode = 'Z';
      record.Event.KeyEvent.dwControlKeyState = LEFT_CTRL_PRESSED;
    }
    records.push_back(record);
  }
  DWORD written = 0;
  if (!::WriteConsoleInputW(::GetStdHandle(STD_INPUT_HANDLE), records.data(), static_cast<DWORD>(records.size()),
                            &written)) {
    fail("standard input is not a console");
  }
}

// Copies whole lines from the pipe to our stdout until `lines` of them
// have passed; false when the pipe ended before.
bool relay_lines(HANDLE pipe, unsigned long lines) {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  char buffer[4096];
  unsigned long seen = 0;
  while (seen < lines) {
    DWORD got = 0;
    if (!::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) || got == 0) return false;
    DWORD keep = 0;
    while (keep < got && seen < lines) {
      if (buffer[keep++] == '\n') ++seen;
    }
    write_all(out, std::string_view(buffer, keep));
  }
  return true;
}

// Waits for the child within the limit; one still running is ended.
bool wait_bounded(HANDLE process) {
  if (::WaitForSingleObject(process, kChildLimitMs) == WAIT_OBJECT_0) return true;
  ::TerminateProcess(process, kTimedOut);
  ::WaitForSingleObject(process, kChildLimitMs);
  return false;
}

// Milliseconds since `since`, for the report.
std::string elapsed_since(ULONGLONG since) { return std::to_string(::GetTickCount64() - since) + " ms"; }

}  // namespace

int main() {
  const wchar_t* raw = ::GetCommandLineW();
  const std::vector<std::u16string> args =
      vorpel::windows::split_command_line(std::u16string(raw, raw + std::wcslen(raw)));
  open_report(args);
  const Options o = parse(args);

  if (o.keys) type_keys(*o.keys);

  std::vector<HANDLE> to_close;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = child_handle(STD_INPUT_HANDLE, o.stdin_mode, to_close);
  startup.hStdError = child_handle(STD_ERROR_HANDLE, o.stderr_mode, to_close);
  HANDLE pipe_read = nullptr;
  if (o.cut != Cut::None) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE pipe_write = nullptr;
    if (!::CreatePipe(&pipe_read, &pipe_write, &inheritable, 0)) {
      fail("cannot create a pipe: " + error_text(::GetLastError()));
    }
    ::SetHandleInformation(pipe_read, HANDLE_FLAG_INHERIT, 0);
    startup.hStdOutput = pipe_write;
    to_close.push_back(pipe_write);
  } else {
    startup.hStdOutput = child_handle(STD_OUTPUT_HANDLE, o.stdout_mode, to_close);
  }

  std::wstring command_line = o.command_line;
  PROCESS_INFORMATION child{};
  const ULONGLONG started = ::GetTickCount64();
  if (!::CreateProcessW(o.application.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        o.cwd ? o.cwd->c_str() : nullptr, &startup, &child)) {
    const DWORD error = ::GetLastError();
    fail("cannot start " + narrow(o.application) + " after " + elapsed_since(started) + ": " + error_text(error) +
         "; command line " + narrow(o.command_line));
  }
  report("started " + narrow(o.application) + " as process " + std::to_string(child.dwProcessId) + " in " +
         elapsed_since(started));
  ::CloseHandle(child.hThread);
  for (const HANDLE handle : to_close) ::CloseHandle(handle);

  UINT result = 0;
  if (o.cut == Cut::EndChild && relay_lines(pipe_read, o.lines)) {
    ::TerminateProcess(child.hProcess, kEndedAfterLines);
    wait_bounded(child.hProcess);
    result = kEndedAfterLines;
    report("ended the child after " + std::to_string(o.lines) + " lines, " + elapsed_since(started));
  } else {
    if (o.cut == Cut::ClosePipe) relay_lines(pipe_read, o.lines);
    if (pipe_read != nullptr) ::CloseHandle(pipe_read);
    DWORD code = kTimedOut;
    if (!wait_bounded(child.hProcess)) {
      report("the child had not ended after " + elapsed_since(started) + "; ended it");
    } else if (!::GetExitCodeProcess(child.hProcess, &code)) {
      fail("no exit code of the child: " + error_text(::GetLastError()));
    } else {
      report("the child exited with code " + std::to_string(code) + " after " + elapsed_since(started));
    }
    result = code;
  }
  ::CloseHandle(child.hProcess);
  if (report_file != INVALID_HANDLE_VALUE) ::CloseHandle(report_file);
  ::ExitProcess(result);
}
