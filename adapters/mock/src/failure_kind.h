// FailureKind: the kind of an orchestrator run error, shared by the run
// itself, the platform layer (which maps OS error numbers onto kinds) and
// the outcome text. Declaration order is the enumeration order of kinds.
#pragma once

#include <string_view>

namespace vorpel {

enum class FailureKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  InvalidInput,
  TimedOut,
  StorageFull,
  NotSeekable,
  QuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  Unsupported,
  OutOfMemory,
  Uncategorized,
};

// Fixed messages of runs refused before any child starts; the platform
// layer gives some of them too.
inline constexpr std::string_view kNoFileName = "program path has no file name";
inline constexpr std::string_view kProgramNotFound = "program not found";
inline constexpr std::string_view kNulByte = "nul byte found in provided data";

// The kind's name exactly as the outcome text prints it.
std::string_view kind_name(FailureKind kind);

// The kind of a Windows system or socket error code. Kept as data here so
// that every platform file can share one table; POSIX maps by meaning.
FailureKind kind_for_windows_code(int code);

}  // namespace vorpel
