/*
 * Splits texts into tokens and lines two texts up token by token to find where they differ.
 * text_kind and word_char classify characters, number_end lets a number with a point or exponent
 * count as one word, and tokens_of turns a text into [begin, end) tokens. differing_stretches
 * trims the tokens both texts begin and end with, fills a weighted common-subsequence table from
 * the back, then walks it from the front, emitting a Stretch for each gap between matched tokens.
 */
#include "common/textalign.hpp"

#include <Python.h>

#include <algorithm>
#include <cctype>

namespace vm::textalign {

namespace {

bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

}  // namespace

uint32_t text_kind(char32_t c, bool bytes) {
  if (c >= '0' && c <= '9') return kDigit;
  if (c >= 'a' && c <= 'f') return kHexLower;
  if (c >= 'g' && c <= 'z') return kLower;
  if (c >= 'A' && c <= 'F') return kHexUpper;
  if (c >= 'G' && c <= 'Z') return kUpper;
  if (c == '.') return kPoint;
  if (c == '+' || c == '-') return kSign;
  if (!bytes && c >= 128 && Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c))) return kOtherWord;
  return 0;
}

bool word_char(char32_t c, bool bytes) {
  return (c < 128 && std::isalnum(static_cast<int>(c))) ||
         (!bytes && c >= 128 && Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c)));
}

bool of_kinds(char32_t c, uint32_t kinds, bool bytes) {
  return (text_kind(c, bytes) & kinds) || ((kinds & kExponent) && (c == 'e' || c == 'E'));
}

size_t number_end(const std::u32string& s, size_t i, bool bytes) {
  auto digits = [&](size_t k) {
    while (k < s.size() && ascii_digit(s[k])) ++k;
    return k;
  };
  auto ends = [&](size_t k) { return k == s.size() || !word_char(s[k], bytes); };
  size_t j = digits(i);
  if (j == i) return 0;
  // best keeps only an end that no letter or digit follows: for "12.5x" the digits end at 2 before
  // '.', so best is 2, and "12.5" is not taken because 'x' follows it.
  size_t best = ends(j) ? j : 0;
  if (j + 1 < s.size() && s[j] == '.' && ascii_digit(s[j + 1])) {
    j = digits(j + 1);
    if (ends(j)) best = j;
  }
  // An exponent needs at least one digit and must itself end cleanly; for "1e" best stays 0, so
  // tokens_of takes the plain run "1e".
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    size_t k = j + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (k < s.size() && ascii_digit(s[k]) && ends(digits(k))) return digits(k);
  }
  return best;
}

static bool uuid_at(const std::u32string& s, size_t i) {
  // A uuid counts only where no letter or digit touches either of its ends.
  if (i + 36 > s.size() || (i > 0 && word_char(s[i - 1], false)) || (i + 36 < s.size() && word_char(s[i + 36], false)))
    return false;
  for (size_t k = 0; k < 36; ++k) {
    char32_t c = s[i + k];
    bool dash = k == 8 || k == 13 || k == 18 || k == 23;
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash ? c != '-' : !hex) return false;
  }
  return true;
}

std::vector<std::pair<size_t, size_t>> tokens_of(const std::u32string& s, bool bytes, bool uuids) {
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t i = 0; i < s.size();) {
    size_t j = i + 1;
    // The uuid test comes first, so a uuid's leading digits are not cut off as a number.
    if (uuids && !bytes && uuid_at(s, i)) {
      j = i + 36;
    } else if (word_char(s[i], bytes)) {
      // number_end is 0 when the run starts with a letter or its digits run into a letter, and
      // then the whole run of letters and digits is one token.
      if (size_t n = number_end(s, i, bytes)) {
        j = n;
      } else {
        while (j < s.size() && word_char(s[j], bytes)) ++j;
      }
    }
    // Any other character is a token of one character.
    out.emplace_back(i, j);
    i = j;
  }
  return out;
}

std::optional<std::vector<Stretch>> differing_stretches(const std::u32string& a, const std::u32string& b, bool bytes,
                                                        size_t max_cells, size_t* cells, bool uuids) {
  auto ta = tokens_of(a, bytes, uuids), tb = tokens_of(b, bytes, uuids);
  auto same = [&](size_t i, size_t j) {
    auto [a0, a1] = ta[i];
    auto [b0, b1] = tb[j];
    return a1 - a0 == b1 - b0 && a.compare(a0, a1 - a0, b, b0, b1 - b0) == 0;
  };
  size_t head = 0;
  while (head < ta.size() && head < tb.size() && same(head, head)) ++head;
  // The tail is counted only among the tokens after the head, so the two never overlap; identical
  // texts give na = nb = 0 and an empty result.
  size_t tail = 0;
  while (tail < ta.size() - head && tail < tb.size() - head && same(ta.size() - 1 - tail, tb.size() - 1 - tail)) ++tail;
  const size_t na = ta.size() - head - tail, nb = tb.size() - head - tail;
  // With 3 and 4 middle tokens the table takes 4 * 5 = 20 cells; the bound is checked before
  // anything is allocated.
  if ((na + 1) * (nb + 1) > max_cells) return std::nullopt;
  if (cells) *cells += (na + 1) * (nb + 1);
  // A word token scores 1, any other token 2.
  auto weight = [&](size_t i) { return word_char(a[ta[head + i].first], bytes) ? 1u : 2u; };
  // best[x][y]: the most the tokens from x and y on keep in common.
  std::vector<uint32_t> best((na + 1) * (nb + 1), 0);
  auto at = [&](size_t x, size_t y) -> uint32_t& { return best[x * (nb + 1) + y]; };
  // Filling from the back makes at(x+1, y), at(x, y+1) and at(x+1, y+1) ready before at(x, y); the
  // last row and column stay 0.
  for (size_t x = na; x-- > 0;)
    for (size_t y = nb; y-- > 0;) {
      uint32_t v = std::max(at(x + 1, y), at(x, y + 1));
      if (same(head + x, head + y)) v = std::max(v, weight(x) + at(x + 1, y + 1));
      at(x, y) = v;
    }
  // A token index past the last token maps to the text's end.
  auto pos_a = [&](size_t k) { return k < ta.size() ? ta[k].first : a.size(); };
  auto pos_b = [&](size_t k) { return k < tb.size() ? tb[k].first : b.size(); };
  std::vector<Stretch> out;
  size_t x = 0, y = 0, gx = 0, gy = 0;
  // gx and gy mark where the last match ended; a stretch is emitted only when either side has
  // moved on since.
  auto close = [&] {
    if (x > gx || y > gy) out.push_back({pos_a(head + gx), pos_a(head + x), pos_b(head + gy), pos_b(head + y)});
  };
  while (x < na || y < nb) {
    // A match is taken only where it reaches the table's best value, otherwise a step in a that
    // keeps the value, else a step in b.
    if (x < na && y < nb && same(head + x, head + y) && at(x, y) == weight(x) + at(x + 1, y + 1)) {
      close();
      gx = ++x;
      gy = ++y;
    } else if (x < na && (y == nb || at(x, y) == at(x + 1, y))) {
      ++x;
    } else {
      ++y;
    }
  }
  // Emits the gap that reaches up to the common tail or the text's end.
  close();
  return out;
}

}  // namespace vm::textalign
