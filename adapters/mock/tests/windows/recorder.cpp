// vorpel_win_recorder: the stand-in orchestrator of the Windows black-box
// table. Every call appends one JSON line to the file named by
// VORPEL_RECORDER_LOG (nothing is recorded when it is unset):
//
//   {"image": "...", "cmdline": "...", "argv": ["...", ...],
//    "stdin": K, "stdout": K, "stderr": K}
//
// the file that runs, the command line as received, its elements split by
// the C runtime's rules (argv[0] first), and what each standard handle is:
// "none", "pipe", "file", "char" or "other". Strings are UTF-16 units, every unit outside
// printable ASCII written as \uXXXX, so unpaired surrogates survive. Then:
//
//   VORPEL_RECORDER_STDOUT, VORPEL_RECORDER_STDERR  text written there
//   VORPEL_RECORDER_EXIT  comma-separated exit codes (0 to 4294967295);
//                         call N (N = lines already in the log) takes the
//                         Nth, the last one repeats; default 0
//
// Bad settings end the call with exit code 125 and a line on stderr.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "windows_text.h"

namespace {

constexpr UINT kUsageExit = 125;

std::optional<std::wstring> environment(const wchar_t* name) {
  std::wstring value(32768, L'\0');
  ::SetLastError(ERROR_SUCCESS);
  const DWORD size = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  if (size == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  value.resize(size);
  return value;
}

void write_all(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) || written == 0) {
      return;
    }
    bytes.remove_prefix(written);
  }
}

std::string narrow(const std::wstring& text) {
  return vorpel::windows::to_utf8_lossy(std::u16string(text.begin(), text.end()));
}

// The message names the call, so that it can be told apart from the other
// calls in a failed case's stderr.
[[noreturn]] void fail_usage(std::string_view message) {
  const wchar_t* raw = ::GetCommandLineW();
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  write_all(err, "vorpel_win_recorder: ");
  write_all(err, message);
  write_all(err, "; command line ");
  write_all(err, narrow(std::wstring(raw, raw + std::wcslen(raw))));
  write_all(err, "\n");
  ::ExitProcess(kUsageExit);
}

void append_json_string(std::string& out, std::u16string_view units) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char16_t u : units) {
    if (u >= 0x20 && u < 0x7F && u != '"' && u != '\\') {
      out.push_back(static_cast<char>(u));
      continue;
    }
    out.append("\\u");
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(u >> shift) & 0xF]);
  }
  out.push_back('"');
}

std::string_view handle_kind(DWORD which) {
  const HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return "none";
  switch (::GetFileType(handle)) {
    case FILE_TYPE_PIPE: return "pipe";
    case FILE_TYPE_DISK: return "file";
    case FILE_TYPE_CHAR: return "char";
    default: return "other";
  }
}

std::string record() {
  const wchar_t* raw = ::GetCommandLineW();
  const std::u16string line(raw, raw + std::wcslen(raw));
  wchar_t image[32768];
  const DWORD image_size = ::GetModuleFileNameW(nullptr, image, 32768);
  std::string json = "{\"image\": ";
  append_json_string(json, std::u16string(image, image + image_size));
  json.append(", \"cmdline\": ");
  append_json_string(json, line);
  json.append(", \"argv\": [");
  const std::vector<std::u16string> elements = vorpel::windows::split_command_line(line);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) json.append(", ");
    append_json_string(json, elements[i]);
  }
  json.append("], \"stdin\": \"").append(handle_kind(STD_INPUT_HANDLE));
  json.append("\", \"stdout\": \"").append(handle_kind(STD_OUTPUT_HANDLE));
  json.append("\", \"stderr\": \"").append(handle_kind(STD_ERROR_HANDLE)).append("\"}\n");
  return json;
}

// Appends the record and gives the number of records that were there.
std::size_t append_record(const std::wstring& log) {
  const HANDLE file = ::CreateFileW(log.c_str(), GENERIC_READ | FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    fail_usage("cannot open the log " + narrow(log) + ": error " + std::to_string(::GetLastError()));
  }
  std::size_t lines = 0;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    lines += static_cast<std::size_t>(std::count(buffer, buffer + got, '\n'));
  }
  write_all(file, record());
  ::CloseHandle(file);
  return lines;
}

UINT exit_code_for_call(const std::wstring& codes, std::size_t call) {
  std::vector<std::uint64_t> values;
  std::uint64_t value = 0;
  bool digits = false;
  for (std::size_t i = 0; i <= codes.size(); ++i) {
    if (i == codes.size() || codes[i] == L',') {
      if (!digits) fail_usage("bad VORPEL_RECORDER_EXIT: " + narrow(codes));
      values.push_back(value);
      value = 0;
      digits = false;
      continue;
    }
    if (codes[i] < L'0' || codes[i] > L'9') fail_usage("bad VORPEL_RECORDER_EXIT: " + narrow(codes));
    value = value * 10 + static_cast<std::uint64_t>(codes[i] - L'0');
    digits = true;
    if (value > 0xFFFFFFFFULL) fail_usage("exit code out of range: " + narrow(codes));
  }
  return static_cast<UINT>(values[call < values.size() ? call : values.size() - 1]);
}

}  // namespace

int main() {
  std::size_t call = 0;
  if (const std::optional<std::wstring> log = environment(L"VORPEL_RECORDER_LOG")) call = append_record(*log);
  if (const std::optional<std::wstring> text = environment(L"VORPEL_RECORDER_STDOUT")) {
    write_all(::GetStdHandle(STD_OUTPUT_HANDLE), narrow(*text));
  }
  if (const std::optional<std::wstring> text = environment(L"VORPEL_RECORDER_STDERR")) {
    write_all(::GetStdHandle(STD_ERROR_HANDLE), narrow(*text));
  }
  const std::optional<std::wstring> codes = environment(L"VORPEL_RECORDER_EXIT");
  ::ExitProcess(codes ? exit_code_for_call(*codes, call) : 0);
}
