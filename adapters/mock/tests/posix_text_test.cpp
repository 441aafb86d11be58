// The POSIX platform layer's default search path, a pure function of what
// confstr gives, tested with the texts of several systems. (The entries of
// a PATH that is set are tested through the program, with the orchestrator.)
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "posix_text.h"

namespace vorpel::posix {
namespace {

using Entries = std::vector<std::string_view>;

// The buffers as confstr fills them, its terminating NUL included. The
// default's entries are exactly confstr's, the last one too: a last entry
// that kept the NUL would name no directory, and on a system whose default
// ends in /sbin nothing else holds what is there. None is empty, which
// would search the current directory.
TEST(SearchPath, TheDefaultHasExactlyConfstrsEntries) {
  using namespace std::string_literals;
  struct Case {
    const char* label;
    std::string confstr_buffer;
    Entries entries;
  };
  const Case cases[] = {
      {"two entries", "/bin:/usr/bin\0"s, {"/bin", "/usr/bin"}},
      {"four entries, the last /sbin", "/usr/bin:/bin:/usr/sbin:/sbin\0"s, {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}},
      {"one entry", "/bin\0"s, {"/bin"}},
      {"no value", ""s, {"/bin", "/usr/bin"}},
      {"an empty text", "\0"s, {"/bin", "/usr/bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Entries entries = search_path_entries(default_search_path(c.confstr_buffer));
    EXPECT_EQ(entries, c.entries);
    for (const std::string_view entry : entries) {
      EXPECT_FALSE(entry.empty());
      EXPECT_EQ(entry.find('\0'), std::string_view::npos) << testing::PrintToString(std::string(entry));
    }
  }
}

}  // namespace
}  // namespace vorpel::posix
