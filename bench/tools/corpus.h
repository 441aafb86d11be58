// Deterministic text for the benchmarks: the same seed gives the same
// bytes on every machine, and every text is valid UTF-8 of exactly the
// requested size, cut only at a character boundary.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorpel::bench {

enum class TextKind {
  Ascii,    // printable ASCII words and line feeds
  Mixed,    // words of two-, three- and four-byte characters, chosen at random
  History,  // ASCII lines with an occasional word of another script, as a
            // transcript would hold
};

std::string make_text(TextKind kind, std::size_t size);

// "ascii", "mixed" or "history"; false for any other name.
bool parse_text_kind(std::string_view name, TextKind& kind);

}  // namespace vorpel::bench
