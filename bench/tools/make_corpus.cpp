// Writes benchmark text to a file: make_corpus KIND BYTES PATH, the text
// of `KIND` (see corpus.h) repeated as needed up to exactly BYTES bytes.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "corpus.h"

namespace {

// One block of text, repeated; large inputs stay cheap to make.
constexpr std::size_t kBlock = 1 << 20;

}  // namespace

int main(int argc, char** argv) {
  vorpel::bench::TextKind kind{};
  if (argc != 4 || !vorpel::bench::parse_text_kind(argv[1], kind)) {
    std::fprintf(stderr, "usage: make_corpus ascii|mixed|history BYTES PATH\n");
    return 2;
  }
  const unsigned long long total = std::strtoull(argv[2], nullptr, 10);
  const std::string block = vorpel::bench::make_text(kind, kBlock);
  std::FILE* out = std::fopen(argv[3], "wb");
  if (out == nullptr) {
    std::perror(argv[3]);
    return 1;
  }
  for (unsigned long long written = 0; written < total;) {
    // A block ends with a line feed, so any whole block ends on a
    // character boundary; a short last piece is cut at a word's end.
    const std::size_t piece = total - written < kBlock ? static_cast<std::size_t>(total - written) : kBlock;
    const std::string last = piece == kBlock ? std::string() : vorpel::bench::make_text(kind, piece);
    const std::string& bytes = piece == kBlock ? block : last;
    if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
      std::perror(argv[3]);
      return 1;
    }
    written += piece;
  }
  return std::fclose(out) == 0 ? 0 : 1;
}
