#include "common/shownoutput.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/linedigest.hpp"
#include "common/relay.hpp"
#include "common/textalign.hpp"

namespace vm::shownout {

namespace {

using textalign::kDigit;
using textalign::kHexLower;
using textalign::kHexUpper;
using textalign::kLower;
using textalign::kNumber;
using textalign::kOtherWord;
using textalign::kPoint;
using textalign::kSign;
using textalign::kUpper;
using textalign::text_kind;
using textalign::word_char;

// A line's characters: UTF-8 decoded leniently (a byte that starts no
// valid sequence stands for itself, above the code points), so that a run
// left out never splits a character.
using Chars = std::u32string;

Chars decode(std::string_view s) {
  Chars out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (!ok) {
      out.push_back(0x110000 + c);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// What the job may still spend; every step of lining up takes from it.
struct Work {
  size_t left;
  bool spent = false;
  bool take(size_t n) {
    if (spent || n > left) {
      spent = true;
      left = 0;
      return false;
    }
    left -= n;
    return true;
  }
};

// ---- a line: words that vary between two runs --------------------------------

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex(char32_t c) { return text_kind(c, false) & (kDigit | kHexLower | kHexUpper); }
bool is_hex_letter(char32_t c) { return text_kind(c, false) & (kHexLower | kHexUpper); }
bool in_number(char32_t c) { return text_kind(c, false) & kNumber || c == 'e' || c == 'E'; }

// What a varying run may hold in a third run: characters of its kinds (a
// uuid: hex digits and dashes in the uuid's shape), and the other
// characters the two runs hold there themselves.
struct Run {
  uint32_t kinds = 0;
  Chars exact;
  bool uuid = false;
  bool may_be_empty = false;
  bool take(char32_t c) const {
    if (uuid) return is_hex(c) || c == '-';
    return (text_kind(c, false) & kinds) || exact.find(c) != Chars::npos;
  }
};

// A line's template: fixed text and, between, the runs that vary
// (fixed.size() == runs.size() + 1).
struct LineTemplate {
  std::vector<Chars> fixed;
  std::vector<Run> runs;
  // A line known by its digest alone in one of the runs, where they
  // differ: the whole line varies (any line fits).
  bool any = false;
};

struct Seg {
  bool varies = false;
  Chars a, b;  // a literal's text in `a`; a varying run's text in each run
};

bool uuid_shape(const Chars& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// Moves `n` characters from the end of the literal before segs[k] (or the
// start of the one after) into the varying run, in both runs.
void take_before(std::vector<Seg>& segs, size_t k, size_t n) {
  Chars& p = segs[k - 1].a;
  Chars moved = p.substr(p.size() - n);
  p.erase(p.size() - n);
  segs[k].a = moved + segs[k].a;
  segs[k].b = moved + segs[k].b;
}
void take_after(std::vector<Seg>& segs, size_t k, size_t n) {
  Chars& x = segs[k + 1].a;
  Chars moved = x.substr(0, n);
  x.erase(0, n);
  segs[k].a += moved;
  segs[k].b += moved;
}

// Widens one varying run to the whole word of its kind, taking what both
// runs share beside it: a uuid; a number with its sign, point and
// exponent (not digits glued to a word, "ord2" of "ord2<digits>"); a hex
// word (or the hex digits beside a varying hex run, "tok" of "tok<hex>"
// kept); a word of letters. Returns whether it widened.
bool widen(std::vector<Seg>& segs, size_t k) {
  Seg& v = segs[k];
  static const Chars kEmpty;
  const Chars& before = k > 0 && !segs[k - 1].varies ? segs[k - 1].a : kEmpty;
  const Chars& after = k + 1 < segs.size() && !segs[k + 1].varies ? segs[k + 1].a : kEmpty;
  auto all = [&](auto pred) {
    return std::all_of(v.a.begin(), v.a.end(), pred) && std::all_of(v.b.begin(), v.b.end(), pred);
  };
  auto any = [&](auto pred) {
    return std::any_of(v.a.begin(), v.a.end(), pred) || std::any_of(v.b.begin(), v.b.end(), pred);
  };
  auto trailing = [&](auto pred) {
    size_t t = 0;
    while (t < before.size() && pred(before[before.size() - 1 - t])) ++t;
    return t;
  };
  auto leading = [&](auto pred) {
    size_t t = 0;
    while (t < after.size() && pred(after[t])) ++t;
    return t;
  };
  auto apply = [&](size_t l, size_t r) {
    if (l) take_before(segs, k, l);
    if (r) take_after(segs, k, r);
    return l || r;
  };
  auto hexdash = [](char32_t c) { return is_hex(c) || c == '-'; };
  // A uuid: the window of its shape that holds the run, in both runs.
  if (all(hexdash)) {
    size_t l = trailing(hexdash), r = leading(hexdash);
    Chars pre = before.substr(before.size() - l), post = after.substr(0, r);
    Chars wa = pre + v.a + post, wb = pre + v.b + post;
    for (size_t st = 0; st <= l; ++st) {
      size_t ea = st + 36, eb = st + 36;
      if (ea > wa.size() || eb > wb.size() || ea < l + v.a.size() || eb < l + v.b.size()) continue;
      size_t ra = ea - l - v.a.size(), rb = eb - l - v.b.size();
      if (ra != rb) continue;
      if (!uuid_shape(wa.substr(st, 36)) || !uuid_shape(wb.substr(st, 36))) continue;
      if (l - st == 0 && ra == 0) return false;
      return apply(l - st, ra);
    }
  }
  auto wc = [](char32_t c) { return word_char(c, false); };
  // A hex word: every character of the word hex in both runs, with a hex
  // letter in it or an "0x" before it; else the hex digits beside a run
  // that holds a hex letter.
  if (all(is_hex)) {
    size_t l = trailing(wc), r = leading(wc);
    const size_t lh = trailing(is_hex);
    bool word_hex = std::all_of(before.end() - static_cast<long>(l), before.end(), is_hex) &&
                    std::all_of(after.begin(), after.begin() + static_cast<long>(r), is_hex);
    bool letter = any(is_hex_letter) || std::any_of(before.end() - static_cast<long>(l), before.end(), is_hex_letter) ||
                  std::any_of(after.begin(), after.begin() + static_cast<long>(r), is_hex_letter);
    // "0x" starts the word: the digits after its "x" are the number.
    const bool prefixed = before.size() >= lh + 2 && before[before.size() - lh - 1] == 'x' &&
                          before[before.size() - lh - 2] == '0' &&
                          (before.size() == lh + 2 || !wc(before[before.size() - lh - 3])) &&
                          std::all_of(after.begin(), after.begin() + static_cast<long>(r), is_hex);
    if (prefixed) {
      l = lh;
      word_hex = true;
    }
    if (word_hex && (letter || prefixed)) return apply(l, r);
    if (any(is_hex_letter)) return apply(trailing(is_hex), leading(is_hex));
  }
  // A number: digits, a point, a sign, an exponent.
  if (all(in_number) && any(is_digit)) {
    size_t l = 0;
    while (l < before.size()) {
      char32_t c = before[before.size() - 1 - l];
      if (is_digit(c) || (c == '.' && l + 1 < before.size() && is_digit(before[before.size() - 2 - l]))) {
        ++l;
        continue;
      }
      break;
    }
    const bool glued = before.size() > l && wc(before[before.size() - 1 - l]);
    if (glued) {
      l = 0;
    } else if (before.size() > l && (before[before.size() - 1 - l] == '-' || before[before.size() - 1 - l] == '+') &&
               (before.size() == l + 1 || !wc(before[before.size() - 2 - l]))) {
      ++l;
    }
    size_t r = 0;
    while (r < after.size()) {
      char32_t c = after[r];
      if (is_digit(c) || (c == '.' && r + 1 < after.size() && is_digit(after[r + 1]))) {
        ++r;
        continue;
      }
      if ((c == 'e' || c == 'E') && r + 1 < after.size()) {
        size_t x = r + 1;
        if (after[x] == '-' || after[x] == '+') ++x;
        if (x < after.size() && is_digit(after[x])) {
          r = x;
          continue;
        }
      }
      break;
    }
    // A digit glued to a word after the number stays compared ("5s" keeps "s").
    return apply(l, r);
  }
  // A word: letters (and what else it holds), the whole word.
  if (any([&](char32_t c) { return wc(c) && !is_digit(c); })) return apply(trailing(wc), leading(wc));
  return false;
}

// Literals emptied go; the varying runs they parted are one.
void join_segments(std::vector<Seg>& segs) {
  std::vector<Seg> out;
  for (auto& s : segs) {
    if (!s.varies && s.a.empty()) continue;
    if (s.varies && !out.empty() && out.back().varies) {
      out.back().a += s.a;
      out.back().b += s.b;
      continue;
    }
    out.push_back(std::move(s));
  }
  segs = std::move(out);
}

Run run_of(const Seg& s) {
  Run r;
  r.may_be_empty = s.a.empty() || s.b.empty();
  r.uuid = uuid_shape(s.a) && uuid_shape(s.b);
  bool number = true, hex = true, digit = false, letter = false;
  uint32_t kinds = 0;
  for (const Chars* t : {&s.a, &s.b})
    for (char32_t c : *t) {
      number = number && in_number(c);
      hex = hex && is_hex(c);
      digit = digit || is_digit(c);
      letter = letter || is_hex_letter(c);
      kinds |= text_kind(c, false);
    }
  if (number && digit) {
    r.kinds = kNumber;
    r.exact = U"eE";
  } else if (hex && letter) {
    r.kinds = kDigit | (kinds & (kHexLower | kHexUpper));
  } else {
    if (kinds & (kHexLower | kLower)) kinds |= kHexLower | kLower;
    if (kinds & (kHexUpper | kUpper)) kinds |= kHexUpper | kUpper;
    r.kinds = kinds & (kDigit | kHexLower | kLower | kHexUpper | kUpper | kOtherWord);
    for (const Chars* t : {&s.a, &s.b})
      for (char32_t c : *t)
        if (!(text_kind(c, false) & r.kinds) && r.exact.find(c) == Chars::npos) r.exact.push_back(c);
  }
  return r;
}

// The template of a line from two runs that differ in it; nullopt where
// they cannot be lined up (too long, or past the job's work).
std::optional<LineTemplate> line_template(const Chars& a, const Chars& b, Work& work) {
  size_t cells = 0;
  const size_t cap = std::min(textalign::kMaxCells, work.left);
  auto stretches = textalign::differing_stretches(a, b, false, cap, &cells, true);
  if (!stretches) {
    // Past what the job has left: spent; else the line is too long to line up.
    if (cap < textalign::kMaxCells) work.take(work.left + 1);
    return std::nullopt;
  }
  if (!work.take(cells + a.size() + b.size())) return std::nullopt;
  std::vector<Seg> segs;
  size_t at = 0;
  for (const auto& s : *stretches) {
    segs.push_back(Seg{false, a.substr(at, s.a0 - at), {}});
    // What both share at the stretch's ends is literal.
    size_t la = s.a1 - s.a0, lb = s.b1 - s.b0, head = 0, tail = 0;
    while (head < la && head < lb && a[s.a0 + head] == b[s.b0 + head]) ++head;
    while (tail < la - head && tail < lb - head && a[s.a1 - 1 - tail] == b[s.b1 - 1 - tail]) ++tail;
    segs.back().a += a.substr(s.a0, head);
    segs.push_back(Seg{true, a.substr(s.a0 + head, la - head - tail), b.substr(s.b0 + head, lb - head - tail)});
    segs.push_back(Seg{false, a.substr(s.a1 - tail, tail), {}});
    at = s.a1;
  }
  segs.push_back(Seg{false, a.substr(at), {}});
  join_segments(segs);
  // Each run widened to its word; runs that meet are one; a literal between
  // two runs that holds only what both may take is a chance match inside
  // one value and joins them. Until nothing changes.
  for (int round = 0; round < 64; ++round) {
    bool changed = false;
    for (size_t k = 0; k < segs.size(); ++k)
      if (segs[k].varies && widen(segs, k)) changed = true;
    join_segments(segs);
    for (size_t k = 1; k + 1 < segs.size(); ++k) {
      if (segs[k].varies || !segs[k - 1].varies || !segs[k + 1].varies) continue;
      Run l = run_of(segs[k - 1]), r = run_of(segs[k + 1]);
      const Chars& lit = segs[k].a;
      // A point or a sign between two numbers is one number ("0" "." "25").
      const bool numbers = l.kinds == kNumber && r.kinds == kNumber && lit.size() == 1 && (text_kind(lit[0], false) & (kPoint | kSign));
      if (!numbers &&
          !std::all_of(lit.begin(), lit.end(), [&](char32_t c) { return l.take(c) && r.take(c) && word_char(c, false); }))
        continue;
      segs[k - 1].a += lit + segs[k + 1].a;
      segs[k - 1].b += lit + segs[k + 1].b;
      segs.erase(segs.begin() + static_cast<long>(k), segs.begin() + static_cast<long>(k) + 2);
      changed = true;
      break;
    }
    if (!changed) break;
  }
  LineTemplate t;
  t.fixed.emplace_back();
  for (const auto& s : segs) {
    if (!s.varies) {
      t.fixed.back() += s.a;
    } else {
      t.runs.push_back(run_of(s));
      t.fixed.emplace_back();
    }
  }
  return t;
}

// Whether `c` is the template's literals in order with, in place of each
// run, characters it may take (at least one unless a run had none there).
// The positions reached are kept as intervals, so that a line costs about
// its length for each run.
bool line_fits(const LineTemplate& t, const Chars& c, Work& work) {
  if (t.any) return true;
  const size_t n = c.size();
  std::vector<std::pair<size_t, size_t>> reach{{0, 0}}, next;
  std::vector<size_t> points;
  for (size_t k = 0; k < t.fixed.size(); ++k) {
    const Chars& f = t.fixed[k];
    points.clear();
    size_t steps = 0;
    for (auto [lo, hi] : reach)
      for (size_t p = lo; p <= hi; ++p) {
        ++steps;
        if (p + f.size() <= n && c.compare(p, f.size(), f) == 0) points.push_back(p + f.size());
      }
    if (!work.take(steps + f.size())) return false;
    if (points.empty()) return false;
    if (k == t.runs.size()) break;
    const Run& r = t.runs[k];
    next.clear();
    size_t end = 0;  // the furthest a run reaches from the points so far
    bool have = false;
    steps = 0;
    for (size_t p : points) {
      size_t from = r.may_be_empty ? p : p + 1;
      if (!have || p > end) {
        end = p;
        while (end < n && r.take(c[end])) ++end, ++steps;
        have = true;
      }
      if (from > end) continue;
      if (!next.empty() && from <= next.back().second + 1) next.back().second = std::max(next.back().second, end);
      else next.emplace_back(from, end);
    }
    if (!work.take(steps + points.size())) return false;
    if (next.empty()) return false;
    reach.swap(next);
  }
  for (size_t p : points)
    if (p == n) return true;
  return false;
}

// ---- line numbers of the rewritten file ----------------------------------------

constexpr std::string_view kInside = "<in the rewritten function>";

struct Line {
  std::string shown;     // as the run wrote it
  std::string compared;  // line numbers of the rewritten file mapped
  // The digest of `compared` (linedigest::of); of a line before the kept
  // tail, known by it alone (`digested`), the digest of the line as written.
  uint64_t key = 0;
  bool digested = false;
};

// Whether two lines are the same: by their texts where both are kept, by
// their digests where one is not.
bool same_line(const Line& x, const Line& y) {
  if (!x.digested && !y.digested) return x.compared == y.compared;
  return x.key == y.key;
}

bool path_char(char c) {
  return c != ' ' && c != '\t' && c != '"' && c != '\'' && c != '(' && c != '[' && c != '<' && c != '=' && c != ',';
}

// Where a line names a line of the rewritten file: [start, end) of the
// number and whether it is a traceback's frame line.
struct Named {
  size_t d = 0, e = 0;
  bool frame = false;
};

std::optional<Named> named_line(const std::string& s, const LineMoves& mv, const std::vector<std::string>& names) {
  for (const auto& path : mv.paths) {
    const std::string pat = "File \"" + path + "\", line ";
    size_t p = s.find(pat);
    if (p == std::string::npos) continue;
    size_t d = p + pat.size(), e = d;
    while (e < s.size() && e - d < 12 && s[e] >= '0' && s[e] <= '9') ++e;
    if (e > d) return Named{d, e, true};
  }
  // The file's name (alone, or ending a path that ends one of the file's
  // paths) before ":N" or ", line N".
  for (const auto& name : names) {
    for (size_t p = s.find(name); p != std::string::npos; p = s.find(name, p + 1)) {
      size_t start = p;
      while (start > 0 && path_char(s[start - 1])) --start;
      std::string_view written(s.data() + start, p + name.size() - start);
      bool ours = written == name;
      for (const auto& path : mv.paths)
        ours = ours || (path.size() >= written.size() && path.compare(path.size() - written.size(), written.size(), written) == 0 &&
                        (path.size() == written.size() || path[path.size() - written.size() - 1] == '/'));
      if (!ours) continue;
      size_t d = p + name.size();
      if (s.compare(d, 7, ", line ") == 0) d += 7;
      else if (d < s.size() && s[d] == ':') d += 1;
      else continue;
      size_t e = d;
      while (e < s.size() && e - d < 12 && s[e] >= '0' && s[e] <= '9') ++e;
      if (e == d || (e < s.size() && (std::isalnum(static_cast<unsigned char>(s[e])) || s[e] == '.'))) continue;
      return Named{d, e, false};
    }
  }
  return std::nullopt;
}

// A run's lines (split at "\n"), each with the text it is compared by:
// where it names a line of the rewritten file, that line as the unchanged
// code numbers it, or kInside for a line of the replaced span (in a
// traceback with the source lines shown beneath its frame).
std::vector<Line> lines_of(const std::string& text, const LineMoves& mv) {
  std::vector<Line> out;
  size_t from = 0;
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    std::string line = text.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
    from = nl == std::string::npos ? text.size() : nl + 1;
    out.push_back({line, line});
  }
  auto keyed = [&]() {
    for (auto& l : out) l.key = linedigest::of(l.compared);
    return std::move(out);
  };
  if (mv.paths.empty()) return keyed();
  std::vector<std::string> names;
  for (const auto& path : mv.paths) {
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  const long long delta = mv.placed - (mv.last - mv.first + 1);
  size_t skip_indent = 0;  // source lines under a frame inside the function: deeper than this
  for (auto& l : out) {
    std::string& s = l.compared;
    if (skip_indent) {
      size_t ind = s.find_first_not_of(' ');
      if (ind != std::string::npos && ind >= skip_indent && s.find("File \"") == std::string::npos) {
        s = std::string(kInside);
        continue;
      }
      skip_indent = 0;
    }
    auto at = named_line(s, mv, names);
    if (!at) continue;
    long long n = std::stoll(s.substr(at->d, at->e - at->d));
    std::string mapped;
    if (n >= mv.first && n < mv.first + mv.placed) {
      mapped = kInside;
      // A frame's source line beneath it (indented deeper), and a
      // warning's ("<path>:N: UserWarning: ..." then its source line).
      const bool warning = !at->frame && at->e < s.size() && s[at->e] == ':';
      if (at->frame || warning) {
        size_t ind = s.find_first_not_of(' ');
        skip_indent = (ind == std::string::npos ? 0 : ind) + (at->frame ? 2 : 1);
      }
    } else {
      mapped = std::to_string(n >= mv.first + mv.placed ? n - delta : n);
    }
    s = s.substr(0, at->d) + mapped + s.substr(at->e);
  }
  return keyed();
}

// A stream's lines from its start: those before the kept tail by their
// digests, then the tail's.
std::vector<Line> stream_lines(const ShownRun& r, bool err, const LineMoves& mv) {
  const auto& digests = err ? r.err_lines : r.out_lines;
  std::vector<Line> tail = lines_of(err ? r.err : r.out, mv);
  if (digests.empty()) return tail;
  std::vector<Line> out;
  out.reserve(digests.size() + tail.size());
  for (uint64_t d : digests) out.push_back(Line{{}, {}, d, true});
  for (auto& l : tail) out.push_back(std::move(l));
  return out;
}

std::string q(const std::string& s) { return "'" + relay::quoted(s, 200) + "'"; }
std::string line_says(size_t k) { return "line " + std::to_string(k + 1); }
constexpr std::string_view kDigestOnly = "before the kept tail of the output: only its digest is kept";
// A line as a reason shows it: its text, or where it stands.
std::string q(const Line& l) { return l.digested ? "(a line " + std::string(kDigestOnly) + ")" : q(l.shown); }
// The reason for the candidate's line `c` at `k` that is not the unchanged
// code's `a` there.
std::string reads(size_t k, const Line& c, const Line& a) {
  if (!c.digested && !a.digested) return line_says(k) + " reads " + q(c) + ", the unchanged code's " + q(a);
  if (c.digested)
    return line_says(k) + " (" + std::string(kDigestOnly) + ") differs from the unchanged code's" +
           (a.digested ? std::string() : " " + q(a));
  return line_says(k) + " reads " + q(c) + ", the unchanged code's differs (" + std::string(kDigestOnly) + ")";
}

// ---- a stream: lines that vary between two runs --------------------------------

// Lines as small numbers, equal where their compared texts are.
struct Ids {
  std::unordered_map<uint64_t, int> ids;
  int of(const Line& l) { return ids.emplace(l.key, static_cast<int>(ids.size())).first->second; }
};

// The lines two sequences share in order (a shortest edit script, Myers'
// greedy walk), as pairs of indices; nullopt past `max_d` edits or the
// job's work.
std::optional<std::vector<std::pair<size_t, size_t>>> common_lines(const std::vector<int>& a, const std::vector<int>& b,
                                                                    size_t max_d, Work& work) {
  const long n = static_cast<long>(a.size()), m = static_cast<long>(b.size());
  const long dmax = std::min<long>(n + m, static_cast<long>(max_d));
  const long off = dmax + 1;
  std::vector<long> v(static_cast<size_t>(2 * dmax + 3), 0);
  std::vector<std::vector<int>> trace;
  long found = -1;
  for (long d = 0; d <= dmax && found < 0; ++d) {
    trace.emplace_back(v.begin() + (off - d - 1), v.begin() + (off + d + 2));
    size_t steps = 0;
    for (long k = -d; k <= d; k += 2) {
      long x = (k == -d || (k != d && v[off + k - 1] < v[off + k + 1])) ? v[off + k + 1] : v[off + k - 1] + 1;
      long y = x - k;
      while (x < n && y < m && a[x] == b[y]) ++x, ++y, ++steps;
      v[off + k] = x;
      ++steps;
      if (x >= n && y >= m) {
        found = d;
        break;
      }
    }
    if (!work.take(steps)) return std::nullopt;
  }
  if (found < 0) return std::nullopt;
  // Back from the end: each step's snake.
  std::vector<std::pair<size_t, size_t>> pairs;
  long x = n, y = m;
  for (long d = found; d >= 0; --d) {
    const auto& vd = trace[static_cast<size_t>(d)];  // v before step d, [k = -d-1 .. d+1]
    auto at = [&](long k) { return vd[static_cast<size_t>(k + d + 1)]; };
    long k = x - y;
    long pk, px;
    if (d == 0) {
      pk = 0;
      px = 0;
    } else {
      bool down = k == -d || (k != d && at(k - 1) < at(k + 1));
      pk = down ? k + 1 : k - 1;
      px = at(pk);
    }
    long py = px - pk;
    long sx = d == 0 ? 0 : (pk == k + 1 ? px : px + 1);
    long sy = sx - k;
    while (x > sx && y > sy) pairs.emplace_back(static_cast<size_t>(--x), static_cast<size_t>(--y));
    x = px;
    y = py;
  }
  std::reverse(pairs.begin(), pairs.end());
  return pairs;
}

// What a candidate's line at a place of the template must be.
struct Item {
  enum Kind { kFixed, kValues, kOrder, kFree } kind = kFixed;
  size_t a = 0;                   // the first run's line (kFixed, kValues; kOrder, kFree: where it starts)
  std::optional<LineTemplate> t;  // kValues
  // kOrder: the lines that stand in one order in both runs (in that
  // order), the lines both runs hold there in orders of their own, and a
  // template for each further pair of lines.
  std::vector<size_t> ordered;  // lines of the first run
  std::vector<size_t> pool;
  std::vector<LineTemplate> pooled;
  size_t count = 0;  // kOrder: the lines it takes
};

}  // namespace

struct Comparer::StreamTemplate {
  bool same = false;      // the runs show the same lines
  size_t digested = 0;    // lines of `a` known by their digests alone
  bool any = false;       // such a line that varies: left out whole
  bool unaligned = false;  // cannot be lined up
  bool over = false;       // past the job's work
  std::vector<Line> a;
  std::vector<Item> items;
  bool values = false, order = false, free = false;
};

namespace {

using StreamTemplate = Comparer::StreamTemplate;

constexpr size_t kMaxEdits = 2048;

StreamTemplate make_template(std::vector<Line> a, const std::vector<Line>& b, Work& work) {
  StreamTemplate st;
  st.same = a.size() == b.size();
  for (size_t k = 0; k < a.size() && st.same; ++k) st.same = same_line(a[k], b[k]);
  st.a = std::move(a);
  for (const auto& l : st.a) st.digested += l.digested;
  if (st.same) return st;
  const auto& A = st.a;
  Ids ids;
  std::vector<int> ia, ib;
  for (const auto& l : A) ia.push_back(ids.of(l));
  for (const auto& l : b) ib.push_back(ids.of(l));
  if (!work.take(A.size() + b.size())) {
    st.over = true;
    return st;
  }
  // The shared beginning and end, then the lines shared in between.
  size_t pre = 0, suf = 0;
  while (pre < ia.size() && pre < ib.size() && ia[pre] == ib[pre]) ++pre;
  while (suf < ia.size() - pre && suf < ib.size() - pre && ia[ia.size() - 1 - suf] == ib[ib.size() - 1 - suf]) ++suf;
  std::vector<int> ma(ia.begin() + static_cast<long>(pre), ia.end() - static_cast<long>(suf)),
      mb(ib.begin() + static_cast<long>(pre), ib.end() - static_cast<long>(suf));
  std::vector<std::pair<size_t, size_t>> pairs;
  for (size_t k = 0; k < pre; ++k) pairs.emplace_back(k, k);
  auto mid = common_lines(ma, mb, kMaxEdits, work);
  if (!mid) {
    if (work.spent) {
      st.over = true;
      return st;
    }
    // Too many edits to line up: line by line where the counts agree.
    if (ma.size() != mb.size()) {
      st.unaligned = true;
      return st;
    }
    mid.emplace();
  }
  for (auto [x, y] : *mid) pairs.emplace_back(x + pre, y + pre);
  for (size_t k = 0; k < suf; ++k) pairs.emplace_back(A.size() - suf + k, b.size() - suf + k);
  // The stretches in which they differ: [a0, a1) of the one, [b0, b1) of the other.
  struct Hunk {
    size_t a0, a1, b0, b1;
  };
  std::vector<Hunk> hunks;
  {
    size_t x = 0, y = 0;
    for (size_t k = 0; k <= pairs.size(); ++k) {
      size_t px = k < pairs.size() ? pairs[k].first : A.size(), py = k < pairs.size() ? pairs[k].second : b.size();
      if (px > x || py > y) hunks.push_back({x, px, y, py});
      x = px + 1;
      y = py + 1;
    }
  }
  // Hunks joined into groups: a line one run holds in one hunk and the
  // other in another moved, and the lines between them stand in no fixed
  // order to it; two hunks that each hold more lines of one run, parted by
  // fewer lines than that, are values that happened to repeat a line.
  const size_t H = hunks.size();
  std::vector<char> joined(H, 0);  // hunk h and h + 1 are one group
  std::vector<char> moved(H, 0);
  {
    std::unordered_map<int, std::pair<size_t, size_t>> in_a, in_b;  // id: first and last hunk
    auto note = [](auto& m, int id, size_t h) {
      auto [it, fresh] = m.emplace(id, std::make_pair(h, h));
      if (!fresh) it->second.second = h;
    };
    for (size_t h = 0; h < H; ++h) {
      for (size_t x = hunks[h].a0; x < hunks[h].a1; ++x) note(in_a, ia[x], h);
      for (size_t y = hunks[h].b0; y < hunks[h].b1; ++y) note(in_b, ib[y], h);
    }
    for (auto& [id, ra] : in_a) {
      auto it = in_b.find(id);
      if (it == in_b.end()) continue;
      size_t lo = std::min(ra.first, it->second.first), hi = std::max(ra.second, it->second.second);
      for (size_t h = lo; h <= hi; ++h) moved[h] = 1;
      for (size_t h = lo; h < hi; ++h) joined[h] = 1;
    }
    for (size_t h = 0; h + 1 < H; ++h) {
      if (joined[h]) continue;
      long ih = static_cast<long>(hunks[h].a1 - hunks[h].a0) - static_cast<long>(hunks[h].b1 - hunks[h].b0);
      long in = static_cast<long>(hunks[h + 1].a1 - hunks[h + 1].a0) - static_cast<long>(hunks[h + 1].b1 - hunks[h + 1].b0);
      size_t gap = hunks[h + 1].a0 - hunks[h].a1;
      if (ih && in && (ih > 0) != (in > 0) && gap <= static_cast<size_t>(std::min(std::labs(ih), std::labs(in))))
        joined[h] = 1;
    }
  }
  size_t x = 0;
  for (size_t h = 0; h < H;) {
    size_t g = h;
    bool mv = moved[h];
    while (g + 1 < H && joined[g]) {
      ++g;
      mv = mv || moved[g];
    }
    const size_t h0 = h, a0 = hunks[h].a0, a1 = hunks[g].a1, b0 = hunks[h].b0, b1 = hunks[g].b1;
    for (; x < a0; ++x) st.items.push_back(Item{Item::kFixed, x, {}, {}, {}, {}, 0});
    x = a1;
    h = g + 1;
    auto values = [&](size_t xa, size_t xb) -> std::optional<LineTemplate> {
      if (A[xa].digested || b[xb].digested) {
        // Known by a digest alone: it cannot be lined up word by word, and
        // varies whole.
        st.any = true;
        LineTemplate t;
        t.any = true;
        return t;
      }
      return line_template(decode(A[xa].compared), decode(b[xb].compared), work);
    };
    if (mv) {
      // Lines in an order that varies: those both runs hold, as many as
      // they hold; the rest paired in order, each pair a template.
      std::unordered_map<int, long> count;
      for (size_t y = b0; y < b1; ++y) ++count[ib[y]];
      Item it;
      it.kind = Item::kOrder;
      it.a = a0;
      it.count = a1 - a0;
      // The lines the diff kept in both (between the group's hunks) stand in one order.
      std::vector<char> kept(a1 - a0, 0);
      for (size_t hh = h0; hh < g; ++hh)
        for (size_t xa = hunks[hh].a1, y = hunks[hh].b1; xa < hunks[hh + 1].a0; ++xa, ++y) {
          kept[xa - a0] = 1;
          --count[ib[y]];
          it.ordered.push_back(xa);
        }
      std::vector<size_t> rest_a, rest_b;
      for (size_t xa = a0; xa < a1; ++xa) {
        if (kept[xa - a0]) continue;
        auto c = count.find(ia[xa]);
        if (c != count.end() && c->second > 0) {
          --c->second;
          it.pool.push_back(xa);
        } else {
          rest_a.push_back(xa);
        }
      }
      std::vector<char> kept_b(b1 - b0, 0);
      for (size_t hh = h0; hh < g; ++hh)
        for (size_t y = hunks[hh].b1; y < hunks[hh + 1].b0; ++y) kept_b[y - b0] = 1;
      for (size_t y = b0; y < b1; ++y) {
        if (kept_b[y - b0]) continue;
        auto c = count.find(ib[y]);
        if (c->second > 0) {
          --c->second;
          rest_b.push_back(y);
        }
      }
      bool ok = rest_a.size() == rest_b.size();
      for (size_t k = 0; ok && k < rest_a.size(); ++k) {
        auto t = values(rest_a[k], rest_b[k]);
        if (!t) {
          if (work.spent) {
            st.over = true;
            return st;
          }
          ok = false;
          break;
        }
        it.pooled.push_back(std::move(*t));
      }
      if (ok) {
        st.order = true;
        for (const auto& t : it.pooled) st.values = st.values || !t.any;
        st.items.push_back(std::move(it));
        continue;
      }
    } else if (a1 - a0 == b1 - b0) {
      bool ok = true;
      std::vector<Item> lines;
      for (size_t k = 0; k < a1 - a0 && ok; ++k) {
        if (ia[a0 + k] == ib[b0 + k]) {
          lines.push_back(Item{Item::kFixed, a0 + k, {}, {}, {}, {}, 0});
          continue;
        }
        auto t = values(a0 + k, b0 + k);
        if (!t) {
          if (work.spent) {
            st.over = true;
            return st;
          }
          ok = false;
          break;
        }
        lines.push_back(Item{Item::kValues, a0 + k, std::move(t), {}, {}, {}, 0});
      }
      if (ok) {
        for (auto& l : lines) {
          st.values = st.values || (l.kind == Item::kValues && !l.t->any);
          st.items.push_back(std::move(l));
        }
        continue;
      }
    }
    // Lines that vary in number (or cannot be lined up): a block left out.
    st.free = true;
    st.items.push_back(Item{Item::kFree, a0, {}, {}, {}, {}, 0});
  }
  for (; x < A.size(); ++x) st.items.push_back(Item{Item::kFixed, x, {}, {}, {}, {}, 0});
  return st;
}

// How one stream compares: nullopt when it shows the same; otherwise the
// reason's tail ("line 2 reads '4 4', the unchanged code's '4 9'").
struct StreamResult {
  std::optional<std::string> differs;
  bool over = false;
  // A line of the candidate's known by its digest alone where the lines of
  // the unchanged code's runs vary within them: it cannot be told.
  bool blind = false;
};

// Whether the candidate's lines from `at` on fit the items [i0, i1); the
// first line that does not, with why, where `why` is given. A line of the
// candidate's known by its digest alone where the unchanged code's runs
// hold lines that vary within them cannot be told: it is passed over and
// `blind` is set.
bool fits(const StreamTemplate& st, size_t i0, size_t i1, const std::vector<Line>& c, size_t at, Work& work,
          std::optional<std::string>* why, bool& blind) {
  const auto& A = st.a;
  size_t p = at;
  for (size_t i = i0; i < i1; ++i) {
    const Item& it = st.items[i];
    if (it.kind == Item::kOrder) {
      std::unordered_map<uint64_t, long> pool;
      for (size_t x : it.pool) ++pool[A[x].key];
      std::vector<char> used(it.pooled.size(), 0);
      size_t next = 0;  // of it.ordered
      for (size_t k = 0; k < it.count; ++k, ++p) {
        if (p >= c.size()) {
          if (why) *why = line_says(p) + " is missing, the unchanged code's reads " + q(A[it.a + k]);
          return false;
        }
        if (next < it.ordered.size() && same_line(c[p], A[it.ordered[next]])) {
          ++next;
          continue;
        }
        auto f = pool.find(c[p].key);
        if (f != pool.end() && f->second > 0) {
          --f->second;
          continue;
        }
        bool placed = false;
        if (c[p].digested) {
          for (size_t t = 0; t < it.pooled.size() && !placed; ++t)
            if (!used[t] && it.pooled[t].any) used[t] = placed = true;
          for (size_t t = 0; t < it.pooled.size() && !placed; ++t)
            if (!used[t]) used[t] = placed = blind = true;
        } else {
          Chars cc = decode(c[p].compared);
          for (size_t t = 0; t < it.pooled.size() && !placed; ++t)
            if (!used[t] && line_fits(it.pooled[t], cc, work)) used[t] = placed = true;
        }
        if (!placed) {
          if (why)
            *why = line_says(p) + " reads " + q(c[p]) +
                   ", which the unchanged code's output holds in no order (its lines vary in order only)";
          return false;
        }
      }
      continue;
    }
    if (p >= c.size()) {
      if (why) *why = line_says(p) + " is missing, the unchanged code's reads " + q(A[it.a]);
      return false;
    }
    bool ok;
    if (it.kind == Item::kFixed) {
      ok = same_line(c[p], A[it.a]);
    } else if (c[p].digested && !it.t->any) {
      ok = blind = true;
    } else {
      ok = it.t->any || line_fits(*it.t, decode(c[p].compared), work);
    }
    if (!ok) {
      if (why) *why = reads(p, c[p], A[it.a]);
      return false;
    }
    ++p;
  }
  return true;
}

size_t width(const StreamTemplate& st, size_t i0, size_t i1) {
  size_t n = 0;
  for (size_t i = i0; i < i1; ++i) n += st.items[i].kind == Item::kOrder ? st.items[i].count : 1;
  return n;
}

StreamResult compare_lines(const StreamTemplate& st, const std::vector<Line>& cand, Work& work) {
  StreamResult r;
  const auto& A = st.a;
  if (st.same) {
    for (size_t k = 0; k < std::max(A.size(), cand.size()); ++k) {
      if (k >= cand.size()) {
        r.differs = line_says(k) + " is missing, the unchanged code's reads " + q(A[k]);
        break;
      }
      if (k >= A.size()) {
        r.differs = line_says(k) + " reads " + q(cand[k]) + ", the unchanged code's output ends before it";
        break;
      }
      if (!same_line(cand[k], A[k])) {
        r.differs = reads(k, cand[k], A[k]);
        break;
      }
    }
    return r;
  }
  // Rigid stretches of items between the blocks left out: the first from
  // the start, the last to the end, each other at the first place it fits
  // (the blocks between take any lines, so the first place leaves the most
  // room to what follows).
  std::vector<size_t> frees;
  for (size_t i = 0; i < st.items.size(); ++i)
    if (st.items[i].kind == Item::kFree) frees.push_back(i);
  bool blind = false;
  auto over = [&]() {
    r.differs.reset();
    r.over = true;
    return r;
  };
  auto failed = [&](std::optional<std::string> why) {
    if (work.spent) return over();
    r.differs = std::move(why);
    return r;
  };
  if (frees.empty()) {
    std::optional<std::string> why;
    if (!fits(st, 0, st.items.size(), cand, 0, work, &why, blind)) return failed(why);
    if (cand.size() > A.size() && width(st, 0, st.items.size()) == A.size()) {
      size_t k = A.size();
      r.differs = line_says(k) + " reads " + q(cand[k]) + ", the unchanged code's output ends before it";
    }
    r.blind = blind && !r.differs;
    return r;
  }
  std::optional<std::string> why;
  const size_t head_w = width(st, 0, frees.front());
  if (!fits(st, 0, frees.front(), cand, 0, work, &why, blind)) return failed(why);
  size_t at = head_w;
  for (size_t f = 0; f + 1 < frees.size(); ++f) {
    const size_t i0 = frees[f] + 1, i1 = frees[f + 1], w = width(st, i0, i1);
    bool placed = false;
    for (size_t p = at; p + w <= cand.size() && !placed; ++p) {
      if (!work.take(1)) return over();
      bool here_blind = false;
      if (fits(st, i0, i1, cand, p, work, nullptr, here_blind)) {
        at = p + w;
        placed = true;
        blind = blind || here_blind;
      }
    }
    if (work.spent) return over();
    if (!placed) {
      const Item& it = st.items[i0];
      return failed("from " + line_says(at) + " on, no lines read as the unchanged code's from its " + line_says(it.a) +
                    " (" + q(A[it.a]) + ") on");
    }
  }
  const size_t i0 = frees.back() + 1, w = width(st, i0, st.items.size());
  if (cand.size() < at + w) {
    const Item& it = st.items[i0];
    r.differs = "the output ends before the lines the unchanged code shows from its " + line_says(it.a) + " (" +
                q(A[it.a]) + ") on";
    return r;
  }
  if (!fits(st, i0, st.items.size(), cand, cand.size() - w, work, &why, blind)) return failed(why);
  r.blind = blind;
  return r;
}

const char* stream_name(bool err) { return err ? "standard error" : "standard output"; }

uint64_t fnv_num(uint64_t h, uint64_t v) {
  for (int i = 0; i < 8; ++i) h = linedigest::step(h, static_cast<unsigned char>((v >> (8 * i)) & 0xFF));
  return h;
}

}  // namespace

namespace {

// Where the time of a pytest summary line starts and ends in `line`
// (" in " then a number, "s", an optional " (h:mm:ss)"), after counts
// such as "2 passed, 1 warning"; nothing for any other line.
std::optional<std::pair<size_t, size_t>> summary_time(std::string_view line) {
  size_t at = 0;
  while (at < line.size() && (line[at] == '=' || line[at] == ' ')) ++at;
  size_t counts = 0;
  while (true) {
    size_t d = at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    if (at == d || at >= line.size() || line[at] != ' ') return std::nullopt;
    ++at;
    size_t w = at;
    while (at < line.size() && line[at] >= 'a' && line[at] <= 'z') ++at;
    if (at == w) return std::nullopt;
    ++counts;
    if (line.substr(at, 2) == ", ") {
      at += 2;
      continue;
    }
    break;
  }
  if (!counts || line.substr(at, 4) != " in ") return std::nullopt;
  at += 4;
  size_t from = at;
  while (at < line.size() && ((line[at] >= '0' && line[at] <= '9') || line[at] == '.')) ++at;
  if (at == from || at >= line.size() || line[at] != 's') return std::nullopt;
  ++at;
  if (line.substr(at, 2) == " (") {
    size_t close = line.find(')', at);
    if (close == std::string_view::npos) return std::nullopt;
    at = close + 1;
  }
  for (size_t k = at; k < line.size(); ++k)
    if (line[k] != ' ' && line[k] != '=' && line[k] != '\r') return std::nullopt;
  return std::make_pair(from, at);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The heading of pytest's report of the slowest tests ("==== slowest 5
// durations ====", "slowest durations").
bool durations_heading(std::string_view line) {
  size_t a = line.find_first_not_of("= ");
  if (a == std::string_view::npos) return false;
  size_t b = line.find_last_not_of("= \r");
  std::string_view mid = line.substr(a, b + 1 - a);
  if (!starts_with(mid, "slowest ")) return false;
  std::string_view rest = mid.substr(8);
  size_t d = 0;
  while (d < rest.size() && rest[d] >= '0' && rest[d] <= '9') ++d;
  if (d) rest = rest.substr(d + (d < rest.size() && rest[d] == ' ' ? 1 : 0));
  return rest == "durations";
}

// A line of that report: "0.01s call     test_x.py::test_a", the blank
// line and "(3 durations < 0.005s hidden.  Use -vv to show these durations.)".
bool durations_line(std::string_view line) {
  if (line.empty() || line == "\r") return true;
  if (starts_with(line, "(") && line.find("durations < ") != std::string_view::npos &&
      line.find("hidden.") != std::string_view::npos)
    return true;
  size_t at = 0;
  while (at < line.size() && ((line[at] >= '0' && line[at] <= '9') || line[at] == '.')) ++at;
  if (at == 0 || at >= line.size() || line[at] != 's') return false;
  std::string_view rest = line.substr(at + 1);
  size_t w = rest.find_first_not_of(' ');
  if (w == 0 || w == std::string_view::npos) return false;
  rest = rest.substr(w);
  return starts_with(rest, "call ") || starts_with(rest, "setup ") || starts_with(rest, "teardown ");
}

}  // namespace

std::string without_test_run_time(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  bool in_durations = false;
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string_view line(text.data() + from, end - from);
    from = end + 1;
    if (in_durations) {
      if (durations_line(line)) continue;
      in_durations = false;
    }
    if (auto span = summary_time(line)) {
      out.append(line.substr(0, span->first));
      out.append("<time>");
      out.append(line.substr(span->second));
    } else {
      out.append(line);
      in_durations = durations_heading(line);
    }
    if (nl != std::string::npos) out.push_back('\n');
  }
  return out;
}

bool line_matches(const std::string& a, const std::string& b, const std::string& c, bool* aligned) {
  if (a == b) {
    *aligned = true;
    return c == a;
  }
  Work work{Comparer::kJobWork};
  auto t = line_template(decode(a), decode(b), work);
  *aligned = t.has_value();
  return t && line_fits(*t, decode(c), work);
}

namespace {

bool lines_known(const ShownRun& r, bool err) { return err ? r.err_lines_known : r.out_lines_known; }
size_t dropped_of(const ShownRun& r, bool err) { return err ? r.err_dropped : r.out_dropped; }

// Whether two runs hold the same stream as written: the same tail, and the
// same lines before it.
bool same_written(const ShownRun& x, const ShownRun& y, bool err) {
  return dropped_of(x, err) == dropped_of(y, err) && (err ? x.err == y.err : x.out == y.out) &&
         lines_known(x, err) == lines_known(y, err) && (err ? x.err_lines == y.err_lines : x.out_lines == y.out_lines) &&
         (err ? x.err_digest == y.err_digest : x.out_digest == y.out_digest);
}

}  // namespace

bool same_as(const ShownRun& u, const LineMoves& um, const ShownRun& c, const LineMoves& cm) {
  if (u.returncode != c.returncode) return false;
  for (bool err : {false, true}) {
    const std::string& ut = err ? u.err : u.out;
    const std::string& ct = err ? c.err : c.out;
    size_t ud = dropped_of(u, err), cd = dropped_of(c, err);
    if ((ud || cd) && !(lines_known(u, err) && lines_known(c, err))) {
      if (ud != cd || ut.size() != ct.size() || (err ? u.err_digest != c.err_digest : u.out_digest != c.out_digest))
        return false;
      continue;
    }
    if (!ud && !cd && ut == ct) continue;
    auto ul = stream_lines(u, err, um), cl = stream_lines(c, err, cm);
    if (ul.size() != cl.size()) return false;
    for (size_t k = 0; k < ul.size(); ++k)
      if (!same_line(ul[k], cl[k])) return false;
  }
  return true;
}

Comparer::Comparer(size_t work) : work_(work) {}
Comparer::~Comparer() = default;

ShownVerdict Comparer::compare(const std::string& script, const std::vector<const ShownRun*>& unchanged,
                               const LineMoves& um, const ShownRun& cand, const LineMoves& cm) {
  ShownVerdict v;
  if (unchanged.empty()) return v;
  const std::string who = "the re-run of " + script;
  // The exit status: compared where the unchanged code's runs agree on it.
  bool exits_agree = std::all_of(unchanged.begin(), unchanged.end(),
                                 [&](const ShownRun* u) { return u->returncode == unchanged[0]->returncode; });
  if (!exits_agree) {
    v.left_out.push_back("the exit status");
  } else if (cand.returncode != unchanged[0]->returncode) {
    v.difference = who + " ended with exit status " + std::to_string(cand.returncode) +
                   ", the unchanged code's with " + std::to_string(unchanged[0]->returncode);
    return v;
  }
  for (bool err : {false, true}) {
    auto text = [&](const ShownRun& r) -> const std::string& { return err ? r.err : r.out; };
    auto dropped = [&](const ShownRun& r) { return err ? r.err_dropped : r.out_dropped; };
    auto digest = [&](const ShownRun& r) { return err ? r.err_digest : r.out_digest; };
    const std::string stream = stream_name(err);
    bool past = dropped(cand) > 0 || std::any_of(unchanged.begin(), unchanged.end(),
                                                 [&](const ShownRun* u) { return dropped(*u) > 0; });
    bool by_lines = lines_known(cand, err) && std::all_of(unchanged.begin(), unchanged.end(), [&](const ShownRun* u) {
                      return lines_known(*u, err);
                    });
    if (past && !by_lines) {
      // Past the kept tail, with more lines before it than are digested:
      // the whole output by its length and digest.
      auto whole = [&](const ShownRun& r) { return std::make_pair(dropped(r) + text(r).size(), digest(r)); };
      bool agree = std::all_of(unchanged.begin(), unchanged.end(),
                               [&](const ShownRun* u) { return whole(*u) == whole(*unchanged[0]); });
      if (!agree) {
        v.unsettled.push_back(stream);
      } else if (whole(cand) != whole(*unchanged[0])) {
        v.difference = who + " shows other " + stream + " than the unchanged code's (" +
                       std::to_string(whole(cand).first) + " bytes, the unchanged code's " +
                       std::to_string(whole(*unchanged[0]).first) + ", compared by their digest past " +
                       std::to_string(text(cand).size() >> 10) + " KiB)";
        return v;
      }
      continue;
    }
    // The template of the first two runs: made once, kept for the job.
    // Past the kept tails, the lines before them by their digests.
    std::shared_ptr<StreamTemplate> st;
    if (unchanged.size() == 1 || same_written(*unchanged[0], *unchanged[1], err)) {
      st = std::make_shared<StreamTemplate>();
      st->same = true;
      st->a = stream_lines(*unchanged[0], err, um);
    } else {
      uint64_t hm = fnv_num(linedigest::kStart, static_cast<uint64_t>(um.first));
      hm = fnv_num(fnv_num(hm, static_cast<uint64_t>(um.last)), static_cast<uint64_t>(err));
      for (const auto& p : um.paths) hm = linedigest::feed(fnv_num(hm, p.size()), p);
      auto run_key = [&](const ShownRun& r) {
        uint64_t h = linedigest::feed(linedigest::kStart, text(r));
        h = fnv_num(h, dropped(r));
        for (uint64_t d : err ? r.err_lines : r.out_lines) h = fnv_num(h, d);
        return h;
      };
      auto key = std::make_tuple(run_key(*unchanged[0]), run_key(*unchanged[1]), hm);
      auto found = templates_.find(key);
      if (found != templates_.end()) {
        st = found->second;
      } else {
        Work work{work_};
        st = std::make_shared<StreamTemplate>(
            make_template(stream_lines(*unchanged[0], err, um), stream_lines(*unchanged[1], err, um), work));
        work_ = work.left;
        // What is kept is bounded by the runs kept: a template the job no
        // longer asks for goes when too many are kept, or too many lines
        // known by their digests alone.
        auto digested = [&]() {
          size_t n = 0;
          for (const auto& [k, t] : templates_) n += t->digested;
          return n;
        };
        while (!templates_.empty() && (templates_.size() >= 64 || digested() + st->digested > kKeptDigestedLines))
          templates_.erase(templates_.begin());
        templates_.emplace(key, st);
      }
    }
    if (st->over) {
      v.over_bound.push_back(stream);
      continue;
    }
    if (st->unaligned) {
      v.unsettled.push_back(stream);
      continue;
    }
    Work work{work_};
    StreamResult r = compare_lines(*st, stream_lines(cand, err, cm), work);
    work_ = work.left;
    if (r.over) {
      v.over_bound.push_back(stream);
      continue;
    }
    if (r.blind) {
      v.unsettled.push_back(stream);
      continue;
    }
    if (st->order) v.left_out.push_back(stream + " (its line order)");
    if (st->values) v.left_out.push_back(stream + " (what varies within its lines)");
    if (st->free) v.left_out.push_back(stream + " (lines that vary in number)");
    if (st->any) v.left_out.push_back(stream + " (lines before its kept tail that vary, each left out whole)");
    if (r.differs) {
      v.difference = who + " shows other " + stream + " than the unchanged code's: " + *r.differs;
      return v;
    }
  }
  return v;
}

ShownVerdict compare_shown(const std::string& script, const std::vector<const ShownRun*>& unchanged,
                           const LineMoves& um, const ShownRun& cand, const LineMoves& cm) {
  Comparer c;
  return c.compare(script, unchanged, um, cand, cm);
}

}  // namespace vm::shownout
