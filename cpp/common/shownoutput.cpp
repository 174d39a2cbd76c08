#include "common/shownoutput.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "common/relay.hpp"

namespace vm::shownout {

namespace {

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

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex_letter(char32_t c) { return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool in_number(char32_t c) { return is_digit(c) || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E'; }
bool in_hex(char32_t c) { return is_digit(c) || is_hex_letter(c); }

// The characters a left-out run may hold in a third run: those of the kinds
// both runs hold there. A run of a number's characters (digits, a point, a
// sign, an exponent) takes any number; a run of hex digits any hex digits;
// any other run the kinds it holds (digits, letters, white space) and its
// other characters themselves.
struct Allowed {
  bool number = false, hex = false, digit = false, letter = false, space = false;
  std::u32string exact;
  bool may_be_empty = false;

  bool take(char32_t c) const {
    if (number) return in_number(c);
    if (hex) return in_hex(c);
    if (digit && is_digit(c)) return true;
    if (letter && is_letter(c)) return true;
    if (space && (c == ' ' || c == '\t')) return true;
    return exact.find(c) != std::u32string::npos;
  }
};

struct Segment {
  bool varies = false;
  Chars a, b;  // the literal in `a`; a varying run's text in each run
  Allowed allowed;
};

Allowed allowed_for(const Chars& a, const Chars& b) {
  Allowed al;
  al.may_be_empty = a.empty() || b.empty();
  bool all_number = true, all_hex = true, any_digit = false;
  for (const Chars* s : {&a, &b})
    for (char32_t c : *s) {
      all_number = all_number && in_number(c);
      all_hex = all_hex && in_hex(c);
      any_digit = any_digit || is_digit(c);
    }
  if (all_number && any_digit) {
    al.number = true;
  } else if (all_hex && (!a.empty() || !b.empty())) {
    al.hex = true;
  } else {
    for (const Chars* s : {&a, &b})
      for (char32_t c : *s) {
        if (is_digit(c)) al.digit = true;
        else if (is_letter(c)) al.letter = true;
        else if (c == ' ' || c == '\t') al.space = true;
        else if (al.exact.find(c) == std::u32string::npos) al.exact.push_back(c);
      }
  }
  return al;
}

// A hex number written with its "0x" (an address) is one value: the digits
// of it that two runs happen to share beside a varying run (the low bits of
// two addresses) vary with it; the "0x" stays compared.
void widen_hex_numbers(std::vector<Segment>& segs) {
  auto all_hex = [](const Chars& c) { return std::all_of(c.begin(), c.end(), in_hex); };
  for (size_t k = 0; k < segs.size(); ++k) {
    Segment& v = segs[k];
    if (!v.varies || !all_hex(v.a) || !all_hex(v.b)) continue;
    bool token = false;
    if (k > 0) {
      Chars& prev = segs[k - 1].a;
      size_t t = 0;
      while (t < prev.size() && in_hex(prev[prev.size() - 1 - t])) ++t;
      // "0x" itself ends in a hex digit's place only as "0" before "x".
      if (prev.size() >= t + 2 && prev[prev.size() - t - 2] == '0' &&
          (prev[prev.size() - t - 1] == 'x' || prev[prev.size() - t - 1] == 'X')) {
        token = true;
        Chars digits = prev.substr(prev.size() - t);
        prev.erase(prev.size() - t);
        v.a = digits + v.a;
        v.b = digits + v.b;
      }
    }
    if (token && k + 1 < segs.size() && !segs[k + 1].varies) {
      Chars& next = segs[k + 1].a;
      size_t t = 0;
      while (t < next.size() && in_hex(next[t])) ++t;
      v.a += next.substr(0, t);
      v.b += next.substr(0, t);
      next.erase(0, t);
    }
  }
}

// A number written with a point (a time, a duration, a random draw) is one
// value as well: the digits two runs happen to share at its ends (a first
// or last digit) vary with the rest of it. A run of digits without a point
// keeps a shared digit beside it compared ("ord2" before random digits).
void widen_decimal_numbers(std::vector<Segment>& segs) {
  auto decimal = [](char32_t c) { return is_digit(c) || c == '.'; };
  auto all_decimal = [&](const Chars& c) { return std::all_of(c.begin(), c.end(), decimal); };
  for (size_t k = 0; k < segs.size(); ++k) {
    Segment& v = segs[k];
    if (!v.varies || !all_decimal(v.a) || !all_decimal(v.b)) continue;
    size_t before = 0, after = 0;
    if (k > 0 && !segs[k - 1].varies) {
      const Chars& prev = segs[k - 1].a;
      while (before < prev.size() && decimal(prev[prev.size() - 1 - before])) ++before;
    }
    if (k + 1 < segs.size() && !segs[k + 1].varies) {
      const Chars& next = segs[k + 1].a;
      while (after < next.size() && decimal(next[after])) ++after;
    }
    Chars head = before ? segs[k - 1].a.substr(segs[k - 1].a.size() - before) : Chars();
    Chars tail = after ? segs[k + 1].a.substr(0, after) : Chars();
    Chars wa = head + v.a + tail, wb = head + v.b + tail;
    // A number: a point inside it in both runs, not only at its end (the
    // full stop after a number in a sentence).
    auto has_point = [](const Chars& c) {
      size_t p = c.find('.');
      return p != Chars::npos && p + 1 < c.size() && is_digit(c[p + 1]) && p > 0 && is_digit(c[p - 1]);
    };
    if ((!before && !after) || !has_point(wa) || !has_point(wb)) continue;
    if (before) segs[k - 1].a.erase(segs[k - 1].a.size() - before);
    if (after) segs[k + 1].a.erase(0, after);
    v.a = std::move(wa);
    v.b = std::move(wb);
  }
}

// Emptied literals go; the varying runs they parted are one.
void join_segments(std::vector<Segment>& segs) {
  std::vector<Segment> out;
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

// The bound of the part of two lines aligned character by character (after
// their shared beginning and end): past it, two lines that differ are not
// aligned.
constexpr size_t kAlignCells = size_t{1} << 20;

// Two runs' line as literals and varying runs: their shared beginning and
// end, and between them the characters a longest common subsequence keeps,
// each varying run by itself. A literal between two varying runs that
// holds only characters both may take is a chance match inside one value
// (a digit two random numbers share): it joins them. nullopt where the
// lines are too long to align.
std::optional<std::vector<Segment>> align(const Chars& a, const Chars& b) {
  size_t pre = 0;
  while (pre < a.size() && pre < b.size() && a[pre] == b[pre]) ++pre;
  size_t suf = 0;
  while (suf < a.size() - pre && suf < b.size() - pre && a[a.size() - 1 - suf] == b[b.size() - 1 - suf]) ++suf;
  Chars ma = a.substr(pre, a.size() - pre - suf), mb = b.substr(pre, b.size() - pre - suf);
  const size_t n = ma.size(), m = mb.size();
  if ((n + 1) * (m + 1) > kAlignCells) return std::nullopt;
  // LCS lengths of the suffixes.
  std::vector<uint32_t> L((n + 1) * (m + 1), 0);
  auto at = [&](size_t i, size_t j) -> uint32_t& { return L[i * (m + 1) + j]; };
  for (size_t i = n; i-- > 0;)
    for (size_t j = m; j-- > 0;) at(i, j) = ma[i] == mb[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
  std::vector<Segment> segs;
  auto literal = [&](char32_t c) {
    if (segs.empty() || segs.back().varies) segs.push_back(Segment{});
    segs.back().a.push_back(c);
  };
  auto varying = [&](const char32_t* ca, const char32_t* cb) {
    if (segs.empty() || !segs.back().varies) {
      segs.push_back(Segment{});
      segs.back().varies = true;
    }
    if (ca) segs.back().a.push_back(*ca);
    if (cb) segs.back().b.push_back(*cb);
  };
  for (size_t k = 0; k < pre; ++k) literal(a[k]);
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && ma[i] == mb[j]) {
      literal(ma[i]);
      ++i, ++j;
    } else if (j < m && (i == n || at(i, j + 1) >= at(i + 1, j))) {
      varying(nullptr, &mb[j++]);
    } else {
      varying(&ma[i++], nullptr);
    }
  }
  for (size_t k = a.size() - suf; k < a.size(); ++k) literal(a[k]);
  widen_hex_numbers(segs);
  join_segments(segs);
  for (auto& s : segs)
    if (s.varies) s.allowed = allowed_for(s.a, s.b);
  // Chance matches inside one value join the runs around them.
  for (bool joined = true; joined;) {
    joined = false;
    for (size_t k = 1; k + 1 < segs.size(); ++k) {
      Segment& lit = segs[k];
      if (lit.varies || !segs[k - 1].varies || !segs[k + 1].varies) continue;
      // Only inside the part that differs: the shared beginning and end
      // stay literal wherever they touch a varying run.
      // A number's characters between two runs of a number's characters
      // (a point or a sign alone is one in the making) are one number too.
      auto numberish = [](const Segment& g) {
        return std::all_of(g.a.begin(), g.a.end(), in_number) && std::all_of(g.b.begin(), g.b.end(), in_number);
      };
      bool inside = std::all_of(lit.a.begin(), lit.a.end(), [&](char32_t c) {
        return segs[k - 1].allowed.take(c) && segs[k + 1].allowed.take(c);
      }) || (numberish(lit) && numberish(segs[k - 1]) && numberish(segs[k + 1]));
      if (!inside) continue;
      Segment merged;
      merged.varies = true;
      merged.a = segs[k - 1].a + lit.a + segs[k + 1].a;
      merged.b = segs[k - 1].b + lit.a + segs[k + 1].b;
      merged.allowed = allowed_for(merged.a, merged.b);
      segs[k - 1] = std::move(merged);
      segs.erase(segs.begin() + static_cast<long>(k), segs.begin() + static_cast<long>(k) + 2);
      joined = true;
      break;
    }
  }
  // Joined, a run may now reach the end of its number.
  widen_hex_numbers(segs);
  join_segments(segs);
  widen_decimal_numbers(segs);
  join_segments(segs);
  for (auto& s : segs)
    if (s.varies) s.allowed = allowed_for(s.a, s.b);
  return segs;
}

// Whether `c` is the literals in order with, in place of each varying run,
// characters it may take (at least one unless one run had none there).
bool matches(const std::vector<Segment>& segs, const Chars& c) {
  const size_t n = c.size();
  std::vector<char> reach(n + 1, 0), next(n + 1, 0);
  reach[0] = 1;
  for (const Segment& s : segs) {
    std::fill(next.begin(), next.end(), 0);
    if (!s.varies) {
      const size_t len = s.a.size();
      for (size_t p = 0; p + len <= n; ++p)
        if (reach[p] && c.compare(p, len, s.a) == 0) next[p + len] = 1;
    } else {
      bool open = false;  // some reached start with only takeable characters since
      for (size_t q = 0; q <= n; ++q) {
        if (open) next[q] = 1;
        if (s.allowed.may_be_empty && reach[q]) next[q] = 1;
        if (q < n) open = (open || reach[q]) && s.allowed.take(c[q]);
      }
    }
    reach.swap(next);
  }
  return reach[n] != 0;
}

// ---- line numbers of the rewritten file ----------------------------------------

constexpr std::string_view kInside = "<in the rewritten function>";

struct Line {
  std::string shown;     // as the run wrote it
  std::string compared;  // line numbers of the rewritten file mapped
};

// A run's lines (split at "\n"), each with the text it is compared by:
// where it names a line of the rewritten file, that line as the unchanged
// code numbers it, or kInside for a line of the replaced span, whose
// source lines shown beneath it (indented deeper) are left out as well.
std::vector<Line> lines_of(const std::string& text, const LineMoves& mv) {
  std::vector<Line> out;
  size_t from = 0;
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    std::string line = text.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
    from = nl == std::string::npos ? text.size() : nl + 1;
    out.push_back({line, line});
  }
  if (mv.paths.empty()) return out;
  std::vector<std::string> pats;
  for (const auto& path : mv.paths) {
    pats.push_back("File \"" + path + "\", line ");
    pats.push_back(path + ":");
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
    for (size_t pi = 0; pi < pats.size(); ++pi) {
      const std::string& pat = pats[pi];
      const bool frame = pi % 2 == 0;
      size_t p = s.find(pat);
      if (p == std::string::npos) continue;
      size_t d = p + pat.size(), e = d;
      while (e < s.size() && e - d < 12 && s[e] >= '0' && s[e] <= '9') ++e;
      if (e == d || (!frame && (e >= s.size() || s[e] != ':'))) continue;
      long long n = std::stoll(s.substr(d, e - d));
      std::string mapped;
      if (n >= mv.first && n < mv.first + mv.placed) {
        mapped = kInside;
        size_t ind = s.find_first_not_of(' ');
        skip_indent = (ind == std::string::npos ? 0 : ind) + (frame ? 2 : 1);
      } else {
        mapped = std::to_string(n >= mv.first + mv.placed ? n - delta : n);
      }
      s = s.substr(0, d) + mapped + s.substr(e);
      break;
    }
  }
  return out;
}

std::string q(const std::string& s) { return "'" + relay::quoted(s, 200) + "'"; }

// How one stream compares: nullopt when it shows the same; otherwise the
// reason's tail ("line 2 reads '4 4', the unchanged code's '4 9'").
struct StreamResult {
  std::optional<std::string> differs;
  bool order = false;      // compared as a line order that varies
  bool values = false;     // runs inside lines left out
  bool unsettled = false;  // the unchanged code's runs cannot be aligned
};

std::string line_says(size_t k) { return "line " + std::to_string(k + 1); }

StreamResult compare_lines(const std::vector<std::vector<Line>>& base, const std::vector<Line>& cand) {
  StreamResult r;
  const auto& a = base[0];
  auto first_difference = [&](auto&& same_line) -> std::optional<std::string> {
    for (size_t k = 0; k < std::max(a.size(), cand.size()); ++k) {
      if (k >= cand.size()) return line_says(k) + " is missing, the unchanged code's reads " + q(a[k].shown);
      if (k >= a.size()) return line_says(k) + " reads " + q(cand[k].shown) + ", the unchanged code's output ends before it";
      if (!same_line(k)) return line_says(k) + " reads " + q(cand[k].shown) + ", the unchanged code's " + q(a[k].shown);
    }
    return std::nullopt;
  };
  bool same_runs = true;
  for (size_t i = 1; i < base.size() && same_runs; ++i) {
    same_runs = base[i].size() == a.size();
    for (size_t k = 0; k < a.size() && same_runs; ++k) same_runs = base[i][k].compared == a[k].compared;
  }
  if (same_runs) {
    r.differs = first_difference([&](size_t k) { return cand[k].compared == a[k].compared; });
    return r;
  }
  const auto& b = base[1];
  // Line by line, each line's varying runs left out.
  if (a.size() == b.size()) {
    std::vector<std::optional<std::vector<Segment>>> templ(a.size());
    bool aligned = true;
    for (size_t k = 0; k < a.size() && aligned; ++k) {
      if (a[k].compared == b[k].compared) continue;
      templ[k] = align(decode(a[k].compared), decode(b[k].compared));
      aligned = templ[k].has_value();
    }
    // Lines both runs hold, in another order, are an order that varies,
    // not values: a run of the line "b" in place of "a" is no template.
    std::vector<std::string> sa, sb;
    for (const auto& l : a) sa.push_back(l.compared);
    for (const auto& l : b) sb.push_back(l.compared);
    std::sort(sa.begin(), sa.end());
    std::sort(sb.begin(), sb.end());
    if (aligned && sa != sb) {
      r.values = true;
      r.differs = first_difference([&](size_t k) {
        if (!templ[k]) return cand[k].compared == a[k].compared;
        return matches(*templ[k], decode(cand[k].compared));
      });
      return r;
    }
    if (sa == sb) {
      // The same lines in another order: the candidate's must be those lines.
      r.order = true;
      std::map<std::string, long> count;
      for (const auto& s : sa) ++count[s];
      for (size_t k = 0; k < cand.size(); ++k) {
        auto it = count.find(cand[k].compared);
        if (it == count.end() || it->second == 0) {
          r.differs = line_says(k) + " reads " + q(cand[k].shown) +
                      ", which the unchanged code's output holds in no order (its lines vary in order only)";
          return r;
        }
        --it->second;
      }
      for (const auto& l : a)
        if (count[l.compared] > 0) {
          r.differs = "a line the unchanged code's output holds is missing: " + q(l.shown);
          return r;
        }
      return r;
    }
  }
  r.unsettled = true;
  return r;
}

const char* stream_name(bool err) { return err ? "standard error" : "standard output"; }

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

}  // namespace

std::string without_test_run_time(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string_view line(text.data() + from, end - from);
    if (auto span = summary_time(line)) {
      out.append(line.substr(0, span->first));
      out.append("<time>");
      out.append(line.substr(span->second));
    } else {
      out.append(line);
    }
    if (nl != std::string::npos) out.push_back('\n');
    from = end + 1;
  }
  return out;
}

bool line_matches(const std::string& a, const std::string& b, const std::string& c, bool* aligned) {
  if (a == b) {
    *aligned = true;
    return c == a;
  }
  auto t = align(decode(a), decode(b));
  *aligned = t.has_value();
  return t && matches(*t, decode(c));
}

bool same_as(const ShownRun& u, const LineMoves& um, const ShownRun& c, const LineMoves& cm) {
  if (u.returncode != c.returncode) return false;
  for (bool err : {false, true}) {
    const std::string& ut = err ? u.err : u.out;
    const std::string& ct = err ? c.err : c.out;
    size_t ud = err ? u.err_dropped : u.out_dropped, cd = err ? c.err_dropped : c.out_dropped;
    if (ud || cd) {
      if (ud != cd || ut.size() != ct.size() || (err ? u.err_digest != c.err_digest : u.out_digest != c.out_digest))
        return false;
      continue;
    }
    if (ut == ct) continue;
    auto ul = lines_of(ut, um), cl = lines_of(ct, cm);
    if (ul.size() != cl.size()) return false;
    for (size_t k = 0; k < ul.size(); ++k)
      if (ul[k].compared != cl[k].compared) return false;
  }
  return true;
}

ShownVerdict compare_shown(const std::string& script, const std::vector<const ShownRun*>& unchanged,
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
    if (past) {
      // Past the kept tail: the whole output by its length and digest.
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
    std::vector<std::vector<Line>> base;
    for (const ShownRun* u : unchanged) base.push_back(lines_of(text(*u), um));
    StreamResult r = compare_lines(base, lines_of(text(cand), cm));
    if (r.unsettled) {
      v.unsettled.push_back(stream);
      continue;
    }
    if (r.order) v.left_out.push_back(stream + " (its line order)");
    if (r.values) v.left_out.push_back(stream + " (what varies within its lines)");
    if (r.differs) {
      v.difference = who + " shows other " + stream + " than the unchanged code's: " + *r.differs;
      return v;
    }
  }
  return v;
}

}  // namespace vm::shownout
