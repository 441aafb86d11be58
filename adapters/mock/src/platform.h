// What vorpel needs of the operating system, in vorpel's own types.
// Each OS implements every function here in platform_<os>.cpp; no OS type
// or header may appear in this file. Calls report failure through
// `ErrorCode` values (the OS error number, 0 for success); none of them
// prints anything or ends the process, except `exit_process`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "failure_kind.h"

namespace vorpel::platform {

using ErrorCode = int;  // 0: success; otherwise the OS error number

// First call of the process: makes sure the standard stream slots cannot be
// taken by files opened later, and that broken pipes and file-size limits
// come back as write errors instead of signals. Allocates nothing.
void prepare_process();

// The process's arguments after the program's own name, as NUL-terminated
// UTF-8 text that stays in place for the whole run; absent when any
// element, the program's name included, is not valid text. On POSIX this
// views `argv` itself and allocates nothing.
std::optional<std::span<const char* const>> process_arguments(int argc, char** argv);

enum class StdStream { Out, Err };

// Writes every byte, continuing partial writes and retrying interruptions.
// A stream that is not attached swallows the bytes and reports success.
ErrorCode write_std(StdStream stream, std::string_view bytes);

// Bytes read from standard input; `size == 0 && error == 0` is its end.
// Standard input that is not attached reads as an immediate end.
struct ReadResult {
  std::size_t size;
  ErrorCode error;
};
ReadResult read_stdin(char* buffer, std::size_t capacity);

[[noreturn]] void exit_process(int code);

// The C library's (or system's) description of an error number, without
// the line break and spaces that some systems end it with, or the
// platform's fallback text when it has none.
std::string os_message(ErrorCode code);

// The kind an OS error number belongs to.
FailureKind failure_kind(ErrorCode code);

// The value of an environment variable, bytes unchanged.
std::optional<std::string> environment_variable(const char* name);

// Resolves a bare program name (no directory part) on the search path the
// way the platform's shell does; absent when nothing matches.
std::optional<std::string> find_program(std::string_view name);

// How a child process ended, or why it could not be run.
struct ChildEnd {
  enum class How { Exited, Signaled, Failed, Refused };
  How how;
  std::uint32_t exit_code;  // How::Exited
  int signal;               // How::Signaled
  ErrorCode error;          // How::Failed: spawn or wait failure
  // How::Refused: a check of the platform's own turned the program down
  // before starting it (Windows command scripts); the message is static.
  FailureKind refusal_kind = FailureKind::InvalidInput;
  std::string_view refusal_message = {};
};

// Starts `path` with `program` as its own name followed by `arguments`,
// inheriting streams, environment and directory, and waits for its end.
ChildEnd spawn_and_wait(const std::string& path, const std::string& program,
                        const std::vector<std::string>& arguments);

// The current directory's bytes as the OS reports them; absent on failure.
std::optional<std::string> current_directory();

// Creates or truncates `path` and writes `content` whole, then closes it.
ErrorCode write_file(const std::string& path, std::string_view content);

// Blocks for `milliseconds`; 0 only yields the rest of the time slice.
void sleep_milliseconds(std::uint64_t milliseconds);

}  // namespace vorpel::platform
