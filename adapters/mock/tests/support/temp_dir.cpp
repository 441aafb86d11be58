// ScopedTempDir and the file helpers (see temp_dir.h).
#include "temp_dir.h"

#include <stdlib.h>  // mkdtemp: POSIX puts it here,
#include <unistd.h>  // and some systems only here

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace vorpel::test {
namespace {

namespace fs = std::filesystem;

std::string temp_root() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// A test may leave a folder without write or search permission behind.
void make_writable(const fs::path& root) {
  std::error_code ignored;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
}

}  // namespace

// The path with its links resolved, as getcwd reports it in the folder:
// TMPDIR may lead through a link (macOS's /var is /private/var).
ScopedTempDir::ScopedTempDir() {
  std::string pattern = temp_root() + "/vorpel-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return;
  std::error_code error;
  const fs::path resolved = fs::canonical(buffer.data(), error);
  path_ = error ? std::string(buffer.data()) : resolved.string();
}

ScopedTempDir::~ScopedTempDir() {
  if (path_.empty()) return;
  std::error_code error;
  fs::remove_all(path_, error);
  if (!error) return;
  make_writable(path_);
  fs::remove_all(path_, error);
}

std::string ScopedTempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return content;
}

bool write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return !out.fail();
}

bool write_executable(const std::string& path, std::string_view bytes) {
  if (!write_file(path, bytes)) return false;
  std::error_code error;
  fs::permissions(path,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  fs::perm_options::replace, error);
  return !error;
}

}  // namespace vorpel::test
