// Character classes of Python's re for str patterns (\w, \s), applied to
// UTF-8 text at byte offsets, with an ASCII fast path.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/text.hpp"

namespace vm::srcatlas {

inline bool ascii_word(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

inline bool ascii_letter_or_underscore(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// \w at s[i]; on success *next is the offset after the character.
inline bool word_at(std::string_view s, size_t i, size_t* next) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *next = i + 1;
    return ascii_word(c);
  }
  size_t j = i;
  char32_t cp = text::next_cp(s, j);
  *next = j;
  return text::is_word(cp);
}

// \s at s[i].
inline bool space_at(std::string_view s, size_t i, size_t* next) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *next = i + 1;
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  }
  size_t j = i;
  char32_t cp = text::next_cp(s, j);
  *next = j;
  return text::is_space(cp);
}

// \s* from i.
inline size_t skip_space(std::string_view s, size_t i) {
  size_t n;
  while (i < s.size() && space_at(s, i, &n)) i = n;
  return i;
}

// \w* from i.
inline size_t skip_word(std::string_view s, size_t i) {
  size_t n;
  while (i < s.size() && word_at(s, i, &n)) i = n;
  return i;
}

// Whether the character that ends just before offset i is \w (false at 0).
inline bool word_before(std::string_view s, size_t i) {
  if (i == 0) return false;
  size_t j = i - 1;
  while (j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
  size_t n;
  return word_at(s, j, &n);
}

// Whether the whole text is \w characters (and not empty).
inline bool all_word(std::string_view s) {
  if (s.empty()) return false;
  size_t i = 0, n;
  while (i < s.size()) {
    if (!word_at(s, i, &n)) return false;
    i = n;
  }
  return true;
}

}  // namespace vm::srcatlas
