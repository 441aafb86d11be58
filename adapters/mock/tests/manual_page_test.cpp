// Keeps doc/vorpel.1 and README.md from drifting apart: both must name the
// same options, modes, exit codes, output and error lines, outcome forms
// and marker-file lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "build_layout.h"

namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// This file is adapters/mock/tests/manual_page_test.cpp under the root.
// Source positions are made relative to the root by the build, so when
// __FILE__ is relative the root comes from the build tree's CMakeCache,
// found above this test; test programs copied out of their build are run
// from the root of the sources (or a folder under it) instead.
bool holds_the_pages(const fs::path& dir) { return fs::exists(dir / "doc/vorpel.1") && fs::exists(dir / "README.md"); }

fs::path repository_root() {
  const fs::path self = __FILE__;
  if (self.is_absolute()) return self.parent_path().parent_path().parent_path().parent_path();
  for (fs::path dir = fs::path(VORPEL_BINARY).parent_path(); !dir.empty(); dir = dir.parent_path()) {
    std::ifstream cache(dir / "CMakeCache.txt");
    std::string line;
    constexpr std::string_view kKey = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    while (std::getline(cache, line)) {
      if (line.rfind(kKey, 0) == 0) return line.substr(kKey.size());
    }
    if (dir == dir.root_path()) break;
  }
  for (fs::path dir = fs::current_path(); !dir.empty(); dir = dir.parent_path()) {
    if (holds_the_pages(dir)) return dir;
    if (dir == dir.root_path()) break;
  }
  return {};
}

// A roff line as it reads: escapes resolved, font changes dropped, and on
// a macro line the quotes that group arguments removed.
std::string plain_line(std::string_view roff) {
  std::string out;
  for (std::size_t i = 0; i < roff.size(); ++i) {
    if (roff[i] != '\\' || i + 1 == roff.size()) {
      if (!(roff[i] == '"' && roff.front() == '.')) out += roff[i];
      continue;
    }
    switch (roff[++i]) {
      case '-': out += '-'; break;
      case 'e': out += '\\'; break;
      case ' ': out += ' '; break;
      case 'f': ++i; break;  // \fB, \fI, \fR, \fP
      case '(': {
        const std::string_view name = roff.substr(i + 1, 2);
        out += name == "aq" ? "'" : name == "dq" ? "\"" : "";
        i += 2;
        break;
      }
      default: break;  // \&, \c, \% print nothing
    }
  }
  return out;
}

struct ManualPage {
  std::string text;  // every line in plain form, comments left out
  std::vector<std::pair<std::string, std::string>> tags;  // (section, tag line)
};

ManualPage parse_manual_page(const std::string& roff) {
  ManualPage page;
  std::istringstream lines(roff);
  std::string line, section;
  bool next_is_tag = false;
  while (std::getline(lines, line)) {
    if (line.rfind(".\\\"", 0) == 0) continue;
    const std::string plain = plain_line(line);
    page.text += plain + "\n";
    if (plain.rfind(".SH ", 0) == 0) section = plain.substr(4);
    if (next_is_tag) page.tags.emplace_back(section, plain);
    next_is_tag = plain == ".TP" || plain == ".TQ";
  }
  return page;
}

// The first cell of each row of the README table whose header row starts
// with `header`.
std::vector<std::string> readme_first_cells(const std::string& readme, std::string_view header) {
  std::istringstream lines(readme);
  std::string line;
  while (std::getline(lines, line) && line.rfind(header, 0) != 0) {
  }
  std::vector<std::string> cells;
  std::getline(lines, line);  // the |---| row
  while (std::getline(lines, line) && line.rfind('|', 0) == 0) {
    cells.push_back(line.substr(1, line.find('|', 1) - 1));
  }
  return cells;
}

std::string first_match(const std::string& text, const std::regex& token) {
  std::smatch match;
  return std::regex_search(text, match, token) ? match.str() : std::string();
}

Names all_matches(const std::string& text, const std::regex& pattern) {
  Names found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
    found.insert(it->str());
  }
  return found;
}

class ManualPageTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const fs::path root = repository_root();
    ASSERT_TRUE(fs::exists(root / "doc/vorpel.1")) << "no doc/vorpel.1 under '" << root << "'";
    ASSERT_TRUE(fs::exists(root / "README.md")) << "no README.md under '" << root << "'";
    page_ = parse_manual_page(read_file(root / "doc/vorpel.1"));
    readme_ = read_file(root / "README.md");
    // A | inside a table cell is written \| in Markdown.
    readme_ = std::regex_replace(readme_, std::regex(R"(\\\|)"), "|");
  }

  static ManualPage page_;
  static std::string readme_;
};

ManualPage ManualPageTest::page_;
std::string ManualPageTest::readme_;

TEST_F(ManualPageTest, ListsTheReadmesOptionsModesAndExitCodes) {
  struct Case {
    const char* readme_table_header;
    const char* manual_section;
    const char* token;
  };
  const Case cases[] = {
      {"| option |", "OPTIONS", R"(--[a-z][a-z-]*)"},
      {"| mode", "MODES", R"([a-z][a-z-]*)"},
      {"| exit code |", "EXIT STATUS", R"([0-9]+)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manual_section);
    const std::regex token(c.token);
    Names in_readme, in_manual;
    for (const std::string& cell : readme_first_cells(readme_, c.readme_table_header)) {
      in_readme.insert(first_match(cell, token));
    }
    for (const auto& [section, tag] : page_.tags) {
      const std::string words = tag.front() == '.' ? tag.substr(tag.find(' ') + 1) : tag;
      if (section == c.manual_section) in_manual.insert(first_match(words, token));
    }
    EXPECT_FALSE(in_readme.empty());
    EXPECT_EQ(in_manual, in_readme);
  }
}

TEST_F(ManualPageTest, ShowsTheReadmesLines) {
  struct Case {
    const char* what;
    const char* pattern;
  };
  const Case cases[] = {
      {"marker lines", R"([A-Z]+(_[A-Z]+)+:)"},
      {"echo line", R"(mock echo brief \()"},
      {"error lines",
       R"(vorpel( --mode dummy)?: (--id required|api bind failed:|api state idle failed:)|failed printing to std(out|err))"},
      {"outcome forms",
       R"(Ok\(ExitStatus\((ExitStatus|Signal)\(|Err\(Os \{|Err\(Error \{ kind: \w+, message: "[^"]*")"},
      {"marker file lines", R"(template=\{self\|resume\}|cwd=\{dir\})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::regex pattern(c.pattern);
    const Names in_readme = all_matches(readme_, pattern);
    EXPECT_FALSE(in_readme.empty());
    EXPECT_EQ(all_matches(page_.text, pattern), in_readme);
  }
}

}  // namespace
