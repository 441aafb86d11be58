// The POSIX platform layer's default search path, a pure function of what
// confstr gives, tested with the texts of several systems, and on POSIX
// what the layer reads from confstr, against this system's own text. (The
// entries of a PATH that is set are tested through the program, with the
// orchestrator.)
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "posix_text.h"

#if !defined(_WIN32)
#include <unistd.h>

#include "platform_posix.h"
#endif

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

#if !defined(_WIN32)
// The buffer that the default comes from holds the system's whole text and
// its NUL, read here with room to spare: one byte short would cut the last
// entry's last character (/usr/bin to /usr/bi), which a system where /bin
// links to usr/bin never shows in a search.
TEST(SearchPath, TheBufferHoldsTheSystemsWholeText) {
  char text[4096] = {};
  const std::size_t size = ::confstr(_CS_PATH, text, sizeof text);
  ASSERT_GT(size, std::size_t{1}) << "this system has no default search path to compare";
  ASSERT_LE(size, sizeof text);
  EXPECT_EQ(::confstr(_CS_PATH, nullptr, 0), size);
  EXPECT_EQ(platform::confstr_search_path(), std::string(text, size));
}
#endif

}  // namespace
}  // namespace vorpel::posix
