// Temporary folders that vanish with their owner, even when a failed
// assertion leaves the test early, and whole-file read and write helpers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorpel::test {

class ScopedTempDir {
 public:
  // A fresh folder under $TMPDIR (or /tmp), by its real path (links
  // resolved); path() is empty if that failed.
  ScopedTempDir();
  // Removes the folder and everything in it, making read-only parts
  // writable first.
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // `path()/name`; the file itself is not created.
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

// The whole content of a file; absent when it cannot be read.
std::optional<std::string> read_file(const std::string& path);
// Creates or truncates `path` and writes `bytes`; false on any failure.
bool write_file(const std::string& path, std::string_view bytes);
// As write_file, then makes the file executable (mode 0755), e.g. a script.
bool write_executable(const std::string& path, std::string_view bytes);

}  // namespace vorpel::test
