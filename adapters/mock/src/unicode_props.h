// The three Unicode character properties that quoting and trimming need,
// answered from tables generated from the Unicode Character Database
// (unicode_tables.cpp; regenerate with tools/gen_unicode_tables.mjs).
#pragma once

namespace vorpel::unicode {

// General category Cc, Cf, Cs, Co, Cn, Zl, Zp or Zs (U+0020 included).
bool is_hidden_category(char32_t c);

bool is_grapheme_extend(char32_t c);

bool is_white_space(char32_t c);

}  // namespace vorpel::unicode
