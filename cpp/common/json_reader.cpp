/*
 * Parses JSON text into a flat table of nodes that point back into the retained text, and answers
 * queries and re-serialisation from that table, building Python objects only when asked. Parser
 * reads the text once. Children of open containers gather on a pending stack; closing a container
 * moves them into nodes_ as one block and pushes one node for the container, so the root ends up
 * as the last node. Strings keep their raw span plus flags saying whether they are plain ASCII or
 * hold escapes, so they are decoded only on demand. Text the parser refuses is handed to
 * json.loads, which raises the interpreter's own error.
 */
#include "common/json_reader.hpp"

#include <Python.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "common/fsutil.hpp"
#include "common/text.hpp"

namespace vm::jsondoc {

namespace {

// Integers this long may pass the interpreter's digit limit (its lowest
// allowed setting is 640): the interpreter itself decides for them.
constexpr size_t kDigitLimitFloor = 640;

inline bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at s[i..i+4) or -1.
inline long hex4(std::string_view s, size_t i) {
  // Fewer than four characters left gives -1, the same as a bad digit. For example, "00e9" builds
  // v as 0, 0, 0xE, then 0xE9.
  if (i + 4 > s.size()) return -1;
  long v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = hex_value(static_cast<unsigned char>(s[i + k]));
    if (h < 0) return -1;
    v = (v << 4) | h;
  }
  return v;
}

// Called right after a CPython call has set an error: error_already_set captures the pending
// exception, so pybind11 raises it again in Python.
[[noreturn]] void throw_current() { throw py::error_already_set(); }

// float.__repr__ text of a finite double, built from the shortest digits
// that read back to it: fixed notation for decimal exponents -4 < e <= 16
// (with ".0" for a whole number), else d.ddde+XX.
void append_repr(std::string& out, double v) {
  char buf[64];
  // Scientific to_chars without a precision writes the shortest digits that round-trip, e.g.
  // 1234.5 becomes "1.2345e+03".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  if (s[0] == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  char digits[32];
  size_t n = 0;
  for (size_t i = 0; i < e; ++i)
    if (s[i] != '.') digits[n++] = s[i];
  size_t k = e + 1;
  bool exp_negative = s[k] == '-';
  if (s[k] == '-' || s[k] == '+') ++k;
  int exp = 0;
  for (; k < s.size(); ++k) exp = exp * 10 + (s[k] - '0');
  // decpt is how many digits stand before the point: "1.2345e+03" gives digits 12345, exp 3 and
  // decpt 4.
  int decpt = (exp_negative ? -exp : exp) + 1;
  // For example, 1e-05 has decpt -4 and stays exponential, and 1e16 has decpt 17 and gives 1e+16,
  // while 1e15 (decpt 16) is written in full.
  if (decpt <= -4 || decpt > 16) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    int x = decpt - 1;
    out.push_back('e');
    out.push_back(x < 0 ? '-' : '+');
    x = x < 0 ? -x : x;
    // The exponent is padded to at least two digits, as in 1e-05.
    if (x < 10) out.push_back('0');
    out += std::to_string(x);
  } else if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-decpt), '0');
    out.append(digits, n);
  } else if (static_cast<size_t>(decpt) >= n) {
    out.append(digits, n);
    out.append(static_cast<size_t>(decpt) - n, '0');
    out += ".0";
  } else {
    // The point falls inside the digits: 12345 with decpt 4 gives 1234.5.
    out.append(digits, static_cast<size_t>(decpt));
    out.push_back('.');
    out.append(digits + decpt, n - static_cast<size_t>(decpt));
  }
}

}  // namespace

void decode_string(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  size_t i = 0, n = raw.size();
  while (i < n) {
    size_t start = i;
    while (i < n && raw[i] != '\\') ++i;
    out.append(raw.data() + start, i - start);
    if (i >= n) break;
    char e = raw[i + 1];
    i += 2;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      default: {  // 'u', checked by the parser
        char32_t c = static_cast<char32_t>(hex4(raw, i));
        i += 4;
        if (c >= 0xD800 && c <= 0xDBFF && i + 6 <= n && raw[i] == '\\' && raw[i + 1] == 'u') {
          long c2 = hex4(raw, i + 2);
          if (c2 >= 0xDC00 && c2 <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(c2) - 0xDC00);
            i += 6;
          }
        }
        text::append_utf8(out, c);
      }
    }
  }
}

// ---- parsing ------------------------------------------------------------------

class Parser {
 public:
  // s_ refers to d.text_, so the document's text must not change while the parser runs.
  Parser(Document& d, size_t depth_limit, size_t max_values = SIZE_MAX)
      : d_(d), s_(d.text_), depth_limit_(depth_limit), max_values_(max_values) {}

  // Invalid means text this reader does not take; TooDeep means more open containers than
  // depth_limit; TooMany means more than max_values nodes.
  enum class Outcome { Ok, Invalid, TooDeep, TooMany };

  Outcome run() {
    d_.nodes_.clear();
    // Address space only: pages are touched as nodes arrive.
    d_.nodes_.reserve(std::min(s_.size() / 6, max_values_) + 16);
    pending_.reserve(1024);
    skip_ws();
    while (true) {
      // A value starts at pos_.
      if (!value()) return fail_;
      // Checked after each value, so an oversized document stops as soon as it passes the bound
      // instead of at its end.
      if (over()) return Outcome::TooMany;
      // After a value.
      while (true) {
        // With no open container, the value just read is the root and the only entry in pending_.
        // It is appended last, so root_ is the last node.
        if (stack_.empty()) {
          skip_ws();
          if (pos_ != s_.size()) return Outcome::Invalid;
          if (over()) return Outcome::TooMany;
          // NodeId is 32 bits wide, so the root needs an index below UINT32_MAX.
          if (d_.nodes_.size() >= UINT32_MAX) return Outcome::Invalid;
          d_.nodes_.push_back(pending_.back());
          d_.root_ = static_cast<NodeId>(d_.nodes_.size() - 1);
          return Outcome::Ok;
        }
        skip_ws();
        if (pos_ >= s_.size()) return Outcome::Invalid;
        char c = s_[pos_];
        Frame& f = stack_.back();
        if (c == ',') {
          ++pos_;
          skip_ws();
          // In an object, a comma must be followed by the next key and its colon. A trailing comma
          // fails here because key() wants '"', and in an array value() fails on the ']'.
          if (f.object && !key()) return fail_;
          break;  // next value
        }
        // The closing bracket must match the innermost frame, so "[1}" is Invalid.
        if (c == (f.object ? '}' : ']')) {
          ++pos_;
          close();
          if (over()) return Outcome::TooMany;
          // A closed container is itself a finished value, so the loop looks for what follows it
          // in the enclosing frame.
          continue;
        }
        return Outcome::Invalid;
      }
    }
  }

 private:
  // start is where the container's children begin on pending_; for an object the children
  // alternate key, value.
  struct Frame {
    bool object;
    size_t start;  // first pending child
  };

  // Every value parsed so far (keys and containers included) stands as one
  // node in one of the two tables; a value read or a container closed adds
  // one, besides the keys of the containers a value opens.
  bool over() const { return pending_.size() + d_.nodes_.size() > max_values_; }

  void skip_ws() {
    while (pos_ < s_.size() && is_ws(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }

  // len is cut to 32 bits, and every caller keeps it within that first. off holds a byte offset
  // into the text for strings and numbers, a double's bits for floats, and the index of the first
  // child for containers.
  void push(Kind k, uint8_t flags, uint64_t len, uint64_t off) {
    pending_.push_back(Node{k, flags, 0, static_cast<uint32_t>(len), off});
  }

  // compare() clamps its length at the end of the text, so "tru" at the end fails instead of
  // reading past it. Trailing letters such as "trueX" fail later, in run().
  bool literal(std::string_view word, Kind k) {
    if (s_.compare(pos_, word.size(), word) != 0) return false;
    pos_ += word.size();
    push(k, 0, 0, 0);
    return true;
  }

  // A float keeps its value rather than its text: the double's bits go into off, and as_double
  // copies them back out.
  void push_float(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    push(Kind::Float, 0, 0, bits);
  }

  // A value at pos_ (white space already skipped). Containers open a frame
  // and read up to their first value.
  bool value() {
    // The loop only steps into containers: after '[' or a key, the first child is read in the same
    // call, so nesting never recurses on the C++ stack.
    while (true) {
      if (pos_ >= s_.size()) return invalid();
      char c = s_[pos_];
      if (c == '{' || c == '[') {
        bool object = c == '{';
        ++pos_;
        skip_ws();
        // Empty containers are pushed at once as finished nodes with len 0 and open no frame, so
        // they do not count against the depth limit.
        if (pos_ < s_.size() && s_[pos_] == (object ? '}' : ']')) {
          ++pos_;
          push(object ? Kind::Object : Kind::Array, 0, 0, 0);
          return true;
        }
        // The limit counts open frames: with a limit of 1000, the 1001st nested non-empty
        // container gives TooDeep.
        if (stack_.size() >= depth_limit_) {
          fail_ = Outcome::TooDeep;
          return false;
        }
        stack_.push_back(Frame{object, pending_.size()});
        if (object && !key()) return false;
        continue;  // the first element or member value
      }
      switch (c) {
        case '"': return string();
        case 't': return literal("true", Kind::True) || invalid();
        case 'f': return literal("false", Kind::False) || invalid();
        case 'n': return literal("null", Kind::Null) || invalid();
        case 'N':
          if (s_.compare(pos_, 3, "NaN") != 0) return invalid();
          pos_ += 3;
          push_float(std::nan(""));
          return true;
        case 'I':
          if (s_.compare(pos_, 8, "Infinity") != 0) return invalid();
          pos_ += 8;
          push_float(HUGE_VAL);
          return true;
        case '-':
          // -Infinity is tried before number() because both start with '-'.
          if (s_.compare(pos_, 9, "-Infinity") == 0) {
            pos_ += 9;
            push_float(-HUGE_VAL);
            return true;
          }
          return number();
        default:
          if (is_digit(static_cast<unsigned char>(c))) return number();
          return invalid();
      }
    }
  }

  // A member key and its colon; leaves pos_ at the value.
  bool key() {
    if (pos_ >= s_.size() || s_[pos_] != '"') return invalid();
    if (!string()) return false;
    skip_ws();
    if (pos_ >= s_.size() || s_[pos_] != ':') return invalid();
    ++pos_;
    skip_ws();
    return true;
  }

  bool invalid() {
    fail_ = Outcome::Invalid;
    return false;
  }

  // True when none of the eight bytes at p is below 0x20, 0x7F or above, '"'
  // or '\\'. (A borrow can only flag a byte after one that really matches,
  // so the answer for the word as a whole is exact.)
  static bool plain_word(const unsigned char* p) {
    constexpr uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
    uint64_t w;
    // memcpy reads the eight bytes from any alignment.
    std::memcpy(&w, p, 8);
    auto has_zero = [&](uint64_t x) { return (x - ones) & ~x & high; };
    uint64_t bad = w & high;                      // 0x80 and above
    // For a byte 0x1F, subtracting 0x20 borrows to 0xFF and ~0x1F keeps the high bit, so that byte
    // is flagged.
    bad |= (w - ones * 0x20) & ~w & high;         // below 0x20
    bad |= has_zero(w ^ (ones * 0x22));           // '"'
    bad |= has_zero(w ^ (ones * 0x5C));           // '\\'
    bad |= has_zero(w ^ (ones * 0x7F));           // DEL
    return bad == 0;
  }

  // On entry pos_ is at the opening quote. On success pos_ is just past the closing quote, and the
  // node spans the bytes between the quotes.
  bool string() {
    size_t start = ++pos_;
    const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
    size_t n = s_.size();
    // kPlain stays set only while every byte is printable ASCII with no escape; append_string then
    // copies such a string verbatim.
    uint8_t flags = Document::kPlain;
    size_t i = start;
    while (true) {
      // Eight bytes at a time while every one is printable ASCII other than
      // '"' and '\\' (the bulk of a document), then byte by byte.
      while (i + 8 <= n && plain_word(p + i)) i += 8;
      while (i < n && p[i] >= 0x20 && p[i] < 0x7F && p[i] != '"' && p[i] != '\\') ++i;
      // Running out of text before the closing quote is Invalid.
      if (i >= n) return invalid();
      unsigned char c = p[i];
      if (c == '"') break;
      // Raw control characters are refused, as json.loads does by default.
      if (c < 0x20) return invalid();
      flags &= static_cast<uint8_t>(~Document::kPlain);
      if (c == '\\') {
        flags |= Document::kEscaped;
        if (i + 1 >= n) return invalid();
        char e = static_cast<char>(p[i + 1]);
        if (e == 'u') {
          // json.loads wants a character after the four digits.
          if (i + 6 >= n || hex4(s_, i + 2) < 0) return invalid();
          i += 6;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          i += 2;
        } else {
          return invalid();
        }
      } else if (c == 0x7F) {
        ++i;
      } else {
        // A byte at 0x80 or above must start a well-formed UTF-8 sequence; a length of 0 marks a
        // bad one.
        size_t len = text::utf8_seq_len(p + i, n - i);
        if (!len) return invalid();
        i += len;
      }
    }
    if (i - start > UINT32_MAX) return invalid();
    push(Kind::String, flags, i - start, start);
    pos_ = i + 1;
    return true;
  }

  // Follows JSON's grammar. A leading zero stands alone, so "01" reads 0 and then fails at '1' in
  // run(). A '.' or 'e' not followed by a digit ends the number and is left for the caller to
  // reject.
  bool number() {
    size_t start = pos_, i = pos_, n = s_.size();
    if (s_[i] == '-') ++i;
    if (i >= n || !is_digit(static_cast<unsigned char>(s_[i]))) return invalid();
    if (s_[i] == '0') {
      ++i;
    } else {
      while (i < n && is_digit(static_cast<unsigned char>(s_[i]))) ++i;
    }
    size_t int_end = i;
    bool is_float = false;
    if (i + 1 < n && s_[i] == '.' && is_digit(static_cast<unsigned char>(s_[i + 1]))) {
      i += 2;
      while (i < n && is_digit(static_cast<unsigned char>(s_[i]))) ++i;
      is_float = true;
    }
    if (i < n && (s_[i] == 'e' || s_[i] == 'E')) {
      size_t j = i + 1;
      if (j < n && (s_[j] == '+' || s_[j] == '-')) ++j;
      if (j < n && is_digit(static_cast<unsigned char>(s_[j]))) {
        while (j < n && is_digit(static_cast<unsigned char>(s_[j]))) ++j;
        i = j;
        is_float = true;
      }
    }
    pos_ = i;
    if (!is_float) {
      // Counts only the integer part's digits; the minus sign is excluded.
      size_t digits = int_end - start - (s_[start] == '-');
      // Past 640 digits, the interpreter's int() is run only for its verdict. Under its limit the
      // object is dropped and the node still stores the text; over it, the interpreter's
      // ValueError propagates.
      if (digits > kDigitLimitFloor) {
        // The interpreter's int() decides (and raises past its limit).
        std::string token(s_.substr(start, int_end - start));
        PyObject* v = PyLong_FromString(token.c_str(), nullptr, 10);
        if (!v) throw_current();
        Py_DECREF(v);
      }
      // Ints keep only their text span; to_py and as_int64 convert on demand, so an int of any
      // length is held.
      if (i - start > UINT32_MAX) return invalid();
      push(Kind::Int, 0, i - start, start);
      return true;
    }
    double v = 0;
    const char* first = s_.data() + start;
    const char* last = s_.data() + i;
    auto r = std::from_chars(first, last, v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range || r.ptr != last) {
      // Overflow to an infinity or underflow to zero, as float() does.
      std::string token(first, last);
      // With a null overflow exception, PyOS_string_to_double returns an infinity on overflow, so
      // 1e400 becomes inf and 1e-400 becomes 0.0.
      v = PyOS_string_to_double(token.c_str(), nullptr, nullptr);
      if (v == -1.0 && PyErr_Occurred()) throw_current();
    }
    push_float(v);
    return true;
  }

  bool keys_equal(const Node& a, const Node& b, std::string& sa, std::string& sb) const {
    if (!((a.flags | b.flags) & Document::kEscaped)) {
      if (a.len != b.len) return false;
      if (a.len == 0) return true;
      const char* pa = s_.data() + a.off;
      const char* pb = s_.data() + b.off;
      return pa[a.len - 1] == pb[a.len - 1] && pa[0] == pb[0] && std::memcmp(pa, pb, a.len) == 0;
    }
    decode_string(std::string_view(s_.data() + a.off, a.len), sa);
    decode_string(std::string_view(s_.data() + b.off, b.len), sb);
    return sa == sb;
  }

  // A repeated key keeps the first key's place and takes the last value.
  void dedupe(size_t start) {
    // m is the member count, since pending_ from start holds key, value pairs.
    size_t m = (pending_.size() - start) / 2;
    if (m < 2) return;
    std::vector<char> dead;
    // The later value moves into the earlier pair's value slot and the later pair is marked dead,
    // so {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}. dead is allocated only when the first
    // duplicate is found.
    auto mark = [&](size_t later, size_t earlier) {
      if (dead.empty()) dead.assign(m, 0);
      pending_[start + 2 * earlier + 1] = pending_[start + 2 * later + 1];
      dead[later] = 1;
    };
    // Up to 16 members are compared pairwise. Dead earlier keys are skipped, so a third copy of a
    // key matches the first occurrence, which is always alive.
    if (m <= 16) {
      std::string sa, sb;
      for (size_t i = 1; i < m; ++i) {
        for (size_t j = 0; j < i; ++j) {
          if ((!dead.empty() && dead[j]) || !keys_equal(pending_[start + 2 * i], pending_[start + 2 * j], sa, sb)) continue;
          mark(i, j);
          break;
        }
      }
    } else {
      // A deque keeps each decoded string in place as more are added, so the views stored in seen
      // stay valid.
      std::deque<std::string> decoded;
      std::unordered_map<std::string_view, size_t> seen;
      seen.reserve(m * 2);
      for (size_t i = 0; i < m; ++i) {
        const Node& k = pending_[start + 2 * i];
        std::string_view view(s_.data() + k.off, k.len);
        if (k.flags & Document::kEscaped) {
          decoded.emplace_back();
          decode_string(view, decoded.back());
          view = decoded.back();
        }
        // emplace keeps the first index stored for a key, so each later duplicate maps to the
        // first occurrence.
        auto [it, fresh] = seen.emplace(view, i);
        if (!fresh) mark(i, it->second);
      }
    }
    if (dead.empty()) return;
    // The live pairs are compacted in order over the old slots.
    size_t w = start;
    for (size_t i = 0; i < m; ++i) {
      if (dead[i]) continue;
      pending_[w++] = pending_[start + 2 * i];
      pending_[w++] = pending_[start + 2 * i + 1];
    }
    pending_.resize(w);
  }

  void close() {
    Frame f = stack_.back();
    stack_.pop_back();
    // Duplicates are dropped before counting, so an object's len is its number of distinct keys.
    if (f.object) dedupe(f.start);
    size_t count = pending_.size() - f.start;
    size_t first = d_.nodes_.size();
    // The children take indices first to first+count-1, and the container's own node still needs
    // an id below UINT32_MAX.
    if (first + count >= UINT32_MAX) throw std::length_error("JSON document has too many values");
    // The children move into nodes_ as one block starting at index first, with keys and values
    // alternating for an object.
    d_.nodes_.insert(d_.nodes_.end(), pending_.begin() + static_cast<std::ptrdiff_t>(f.start), pending_.end());
    pending_.resize(f.start);
    // For an object len counts members (count / 2); for an array it counts elements.
    push(f.object ? Kind::Object : Kind::Array, 0, f.object ? count / 2 : count, first);
  }

  Document& d_;
  const std::string& s_;
  size_t depth_limit_;
  size_t max_values_;
  size_t pos_ = 0;
  std::vector<Node> pending_;
  std::vector<Frame> stack_;
  // This is what run() returns when value(), key() or string() fails; it is set by invalid() or by
  // the depth check.
  Outcome fail_ = Outcome::Invalid;
};

// parse() and parse_bounded(): nullopt once the text holds more than
// `max_values` values.
std::optional<Document> Document::parse_at_most(std::string text, size_t max_values) {
  Document d;
  d.text_ = std::move(text);
  // Nesting is bounded by the interpreter's recursion limit, with a floor of 1; whether json.loads
  // takes deeper text is checked below.
  size_t limit = static_cast<size_t>(std::max(Py_GetRecursionLimit(), 1));
  Parser::Outcome r = Parser(d, limit, max_values).run();
  if (r == Parser::Outcome::Ok) return d;
  if (r == Parser::Outcome::TooDeep && max_values != SIZE_MAX) {
    // Whether the interpreter takes that nesting is known only from the
    // whole text: first the count, so that json.loads below never builds
    // more values than the bound lets through.
    Parser::Outcome deep = Parser(d, SIZE_MAX, max_values).run();
    // Only TooMany replaces TooDeep; any other outcome keeps TooDeep for the json.loads check.
    if (deep == Parser::Outcome::TooMany) r = deep;
  }
  if (r == Parser::Outcome::TooMany) {
    std::string().swap(d.text_);
    return std::nullopt;
  }
  // Not a document this reader takes: let the interpreter give its error.
  // It decodes the whole text first, so a bad byte anywhere wins.
  std::string decoded = text::universal_newlines(text::decode_utf8_strict(d.text_));
  py::str s = py::reinterpret_steal<py::str>(
      PyUnicode_DecodeUTF8(decoded.data(), static_cast<Py_ssize_t>(decoded.size()), "strict"));
  if (!s) throw_current();
  // If json.loads raises, its exception propagates from here. Reaching the next line means
  // json.loads accepted the text.
  py::module_::import("json").attr("loads")(s);
  if (r == Parser::Outcome::TooDeep) {
    // json.loads took the nesting: so do we.
    Parser::Outcome again = Parser(d, SIZE_MAX, max_values).run();
    if (again == Parser::Outcome::Ok) return d;
  }
  // json.loads accepted text this reader refused for some other reason, or the parse still failed
  // once the depth limit was lifted.
  throw std::runtime_error("JSON reader disagrees with json.loads");
}

// An unbounded parse never reaches TooMany, so parse_at_most never returns nullopt here and the
// dereference holds.
Document Document::parse(std::string text) { return *parse_at_most(std::move(text), SIZE_MAX); }

std::optional<Document> Document::parse_bounded(std::string text, size_t max_values) {
  return parse_at_most(std::move(text), max_values);
}

Document Document::load_file(std::string_view path) { return parse(fs::read_file(path)); }

// A linear scan in member order. Duplicates were merged at parse time, so at most one member
// matches.
std::optional<NodeId> Document::find(NodeId obj, std::string_view key_utf8) const {
  uint32_t m = size(obj);
  for (uint32_t i = 0; i < m; ++i)
    if (str_equals(key(obj, i), key_utf8)) return value(obj, i);
  return std::nullopt;
}

std::string Document::str(NodeId id) const {
  if (!escaped(id)) return std::string(raw(id));
  std::string out;
  decode_string(raw(id), out);
  return out;
}

// The view points into the document's text or into scratch, so it stays valid only while both are
// unchanged.
std::string_view Document::str_view(NodeId id, std::string& scratch) const {
  if (!escaped(id)) return raw(id);
  decode_string(raw(id), scratch);
  return scratch;
}

bool Document::str_equals(NodeId id, std::string_view utf8) const {
  if (!escaped(id)) return raw(id) == utf8;
  std::string scratch;
  decode_string(raw(id), scratch);
  return scratch == utf8;
}

double Document::as_double(NodeId id) const {
  double v;
  std::memcpy(&v, &nodes_[id].off, sizeof v);
  return v;
}

// Works from the source text and returns nullopt when the value does not fit in long long, e.g.
// 9223372036854775808.
std::optional<long long> Document::as_int64(NodeId id) const {
  std::string_view r = raw(id);
  long long v = 0;
  auto res = std::from_chars(r.data(), r.data() + r.size(), v);
  if (res.ec != std::errc() || res.ptr != r.data() + r.size()) return std::nullopt;
  return v;
}

bool Document::truthy(NodeId id) const {
  switch (kind(id)) {
    case Kind::Null:
    case Kind::False: return false;
    case Kind::True: return true;
    // JSON ints have no leading zeros, so only 0 and -0 are false.
    case Kind::Int: {
      std::string_view r = raw(id);
      return !(r == "0" || r == "-0");
    }
    case Kind::Float: return as_double(id) != 0.0;
    default: return size(id) != 0;  // a string's source is empty only when its value is
  }
}

// These are the Python type names of what to_py builds for each kind.
const char* Document::type_name(NodeId id) const {
  switch (kind(id)) {
    case Kind::Null: return "NoneType";
    case Kind::False:
    case Kind::True: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::String: return "str";
    case Kind::Array: return "list";
    case Kind::Object: return "dict";
  }
  return "object";
}

py::object Document::key_to_py(NodeId id) const { return text::to_py(str(id)); }

py::object Document::to_py(NodeId id) const {
  switch (kind(id)) {
    case Kind::Null: return py::none();
    case Kind::False: return py::bool_(false);
    case Kind::True: return py::bool_(true);
    case Kind::Int: {
      std::string token(raw(id));
      // Goes through the interpreter's int parser, so an int of any length becomes a Python int,
      // subject to the interpreter's digit limit.
      PyObject* v = PyLong_FromString(token.c_str(), nullptr, 10);
      if (!v) throw_current();
      return py::reinterpret_steal<py::object>(v);
    }
    case Kind::Float: return py::float_(as_double(id));
    case Kind::String: return text::to_py(str(id));
    case Kind::Array: {
      // The list is built at its final length, and PyList_SET_ITEM takes over the reference
      // released from v for each slot.
      py::list out(size(id));
      for (uint32_t i = 0; i < size(id); ++i) {
        py::object v = to_py(element(id, i));
        PyList_SET_ITEM(out.ptr(), i, v.release().ptr());
      }
      return out;
    }
    case Kind::Object: {
      py::dict out;
      for (uint32_t i = 0; i < size(id); ++i) {
        py::object k = key_to_py(key(id, i));
        py::object v = to_py(value(id, i));
        if (PyDict_SetItem(out.ptr(), k.ptr(), v.ptr()) < 0) throw_current();
      }
      return out;
    }
  }
  return py::none();
}

void Document::append_string(std::string& out, NodeId id, const json::Options& o) const {
  const Node& nd = nodes_[id];
  // A plain string is copied between quotes untouched, unless script_safe is set and the string
  // holds '<'; in that case it goes through json::append_string.
  if ((nd.flags & kPlain) && !(o.script_safe && raw(id).find('<') != std::string_view::npos)) {
    out.push_back('"');
    out.append(text_.data() + nd.off, nd.len);
    out.push_back('"');
    return;
  }
  // Text without escapes (non-ASCII or DEL) is already the decoded value, so no decoding is
  // needed.
  if (!(nd.flags & kEscaped)) {
    json::append_string(out, raw(id), o);
    return;
  }
  std::string scratch;
  decode_string(raw(id), scratch);
  json::append_string(out, scratch, o);
}

void Document::append(std::string& out, NodeId id, const json::Options& o, int level) const {
  const Node& nd = nodes_[id];
  auto newline = [&](int lv) {
    out.push_back('\n');
    out.append(static_cast<size_t>(o.indent) * static_cast<size_t>(lv), ' ');
  };
  switch (nd.kind) {
    case Kind::Null: out += "null"; return;
    case Kind::False: out += "false"; return;
    case Kind::True: out += "true"; return;
    case Kind::Int: {
      std::string_view r = raw(id);
      // "-0" is written as 0, matching the Python int it becomes.
      out.append(r == "-0" ? std::string_view("0") : r);
      return;
    }
    case Kind::Float: {
      double v = as_double(id);
      if (!std::isfinite(v)) {
        if (!o.allow_nan) throw py::value_error("Out of range float values are not JSON compliant");
        out += json::float_repr(v);
      } else {
        // Finite floats are rewritten in repr form rather than copied from the source, so 1.50
        // prints as 1.5 and 1E3 as 1000.0.
        append_repr(out, v);
      }
      return;
    }
    case Kind::String: append_string(out, id, o); return;
    case Kind::Array:
    case Kind::Object: {
      bool object = nd.kind == Kind::Object;
      // Empty containers print as {} or [] even when indenting.
      if (nd.len == 0) {
        out += object ? "{}" : "[]";
        return;
      }
      out.push_back(object ? '{' : '[');
      for (uint32_t i = 0; i < nd.len; ++i) {
        // item_sep goes before each item after the first. With indent >= 0, each item starts on
        // its own line, indented indent*(level+1) spaces, and the closing bracket gets its own
        // line at the parent's level.
        if (i) out += o.item_sep;
        if (o.indent >= 0) newline(level + 1);
        if (object) {
          append_string(out, key(id, i), o);
          out += o.key_sep;
          append(out, value(id, i), o, level + 1);
        } else {
          append(out, element(id, i), o, level + 1);
        }
      }
      if (o.indent >= 0) newline(level);
      out.push_back(object ? '}' : ']');
      return;
    }
  }
}

}  // namespace vm::jsondoc
