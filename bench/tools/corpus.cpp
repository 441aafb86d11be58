// Text generation for the benchmarks (see corpus.h).
#include "corpus.h"

#include "utf8.h"

#include <array>
#include <cstdint>

namespace vorpel::bench {
namespace {

constexpr std::uint64_t kSeed = 0x5eed'0f'70e1ULL;
constexpr std::size_t kMaxWordChars = 8;
constexpr std::size_t kWordsPerLine = 12;
constexpr unsigned kOtherScriptOneIn = 20;  // History: share of non-ASCII words

class Random {
 public:
  // splitmix64: small, fast and the same everywhere.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }

 private:
  std::uint64_t state_ = kSeed;
};

// Code point ranges that are assigned letters or symbols, one per width.
struct Script {
  char32_t first;
  char32_t last;
};
constexpr std::array<Script, 3> kScripts{{
    {0x0410, 0x044F},    // Cyrillic letters: two bytes
    {0x4E00, 0x9FFF},    // CJK ideographs: three bytes
    {0x1F300, 0x1F5FF},  // pictographs: four bytes
}};

void append_ascii_word(std::string& out, Random& random) {
  const std::size_t length = 1 + random.below(kMaxWordChars);
  for (std::size_t i = 0; i < length; ++i) out.push_back(static_cast<char>('a' + random.below(26)));
}

void append_script_word(std::string& out, Random& random) {
  const Script& script = kScripts[random.below(kScripts.size())];
  const std::size_t length = 1 + random.below(kMaxWordChars);
  for (std::size_t i = 0; i < length; ++i) {
    utf8::append(out, script.first + static_cast<char32_t>(random.below(script.last - script.first + 1)));
  }
}

void append_word(std::string& out, TextKind kind, Random& random) {
  switch (kind) {
    case TextKind::Ascii:
      append_ascii_word(out, random);
      return;
    case TextKind::Mixed:
      append_script_word(out, random);
      return;
    case TextKind::History:
      if (random.below(kOtherScriptOneIn) == 0) {
        append_script_word(out, random);
      } else {
        append_ascii_word(out, random);
      }
      return;
  }
}

}  // namespace

std::string make_text(TextKind kind, std::size_t size) {
  // The longest word is kMaxWordChars four-byte characters plus a separator.
  constexpr std::size_t kSlack = kMaxWordChars * 4 + 1;
  std::string text;
  text.reserve(size + kSlack);
  Random random;
  for (std::size_t word = 1; text.size() + kSlack < size; ++word) {
    append_word(text, kind, random);
    text.push_back(word % kWordsPerLine == 0 ? '\n' : ' ');
  }
  text.resize(size, '\n');  // pad to the exact size; every word ended whole
  return text;
}

bool parse_text_kind(std::string_view name, TextKind& kind) {
  if (name == "ascii") {
    kind = TextKind::Ascii;
  } else if (name == "mixed") {
    kind = TextKind::Mixed;
  } else if (name == "history") {
    kind = TextKind::History;
  } else {
    return false;
  }
  return true;
}

}  // namespace vorpel::bench
