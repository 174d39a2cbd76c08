// Two texts lined up word by word: the kinds of characters a text is made
// of, its words, and the stretches in which two texts differ. Shared by the
// comparisons that leave out what two runs of the unchanged code do not
// reproduce: a recorded text (validate/recording.cpp) and what a re-run
// shows (shownoutput.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vm::textalign {

// The kinds of characters a stretch of a text in which two runs differ may
// hold. A character of no kind (white space, any other punctuation) is
// structure.
enum TextKind : uint32_t {
  kDigit = 1,        // 0-9
  kHexLower = 2,     // a-f
  kHexUpper = 4,     // A-F
  kLower = 8,        // g-z
  kUpper = 16,       // G-Z
  kOtherWord = 32,   // a letter or digit beyond ASCII
  kPoint = 64,       // "."
  kSign = 128,       // "+", "-"
  kExponent = 256,   // "e", "E" of a number's exponent
};
constexpr uint32_t kNumber = kDigit | kPoint | kSign;

// A character's kind (0: none); `bytes`: the text is bytes, nothing beyond
// ASCII is a letter.
uint32_t text_kind(char32_t c, bool bytes);
// A letter or digit (Python's str.isalnum, ASCII only for bytes).
bool word_char(char32_t c, bool bytes);
// Whether `c` is of the kinds `kinds` (an exponent's letter counts where
// the kinds take a number's exponent in).
bool of_kinds(char32_t c, uint32_t kinds, bool bytes);
// Where a number written from `i` on ends (digits, then maybe a point and
// digits, then maybe an exponent: "12", "12.5", "1.5e-07", "3E+08"), where
// no letter or digit follows it; 0 where none stands there.
size_t number_end(const std::u32string& s, size_t i, bool bytes);

// A text's words (letters and digits; a number with a point or an exponent,
// "12.5", "1.5e-07", is one word) and other characters, each of the latter a token of its own:
// [begin, end) of each, in order. With `uuids`, a uuid (8-4-4-4-12 hex
// digits) standing alone is one word.
std::vector<std::pair<size_t, size_t>> tokens_of(const std::u32string& s, bool bytes, bool uuids = false);

// A stretch in which two texts differ: [a0, a1) of the one, [b0, b1) of the other.
struct Stretch {
  size_t a0, a1, b0, b1;
};

// The most cells the lining up of two texts' tokens may take (what both
// begin and end with taken off first): past it the texts do not line up.
constexpr size_t kMaxCells = size_t{1} << 20;

// The stretches in which two texts differ, lined up token by token: the
// alignment that keeps the most in common, a character other than a
// letter or digit counting twice a word, so that the text's structure (its
// separators) lines up before words that two random values share by chance.
// Nullopt where the texts are too long to line up (more than `max_cells`).
// `cells`, where given, is increased by the cells the lining up took.
std::optional<std::vector<Stretch>> differing_stretches(const std::u32string& a, const std::u32string& b, bool bytes,
                                                        size_t max_cells = kMaxCells, size_t* cells = nullptr,
                                                        bool uuids = false);

}  // namespace vm::textalign
