/*
 * UTF-8 string helpers that follow Python's str rules, mostly without the interpreter: stepping
 * through and writing code points, whitespace and line-break classes as str.isspace and
 * str.splitlines define them, strip and split variants, and strict UTF-8 validation. The strip and
 * split helpers return string_views into their argument, valid only while it lives. Conversions
 * that build or read Python objects need the GIL; is_identifier takes it itself for non-ASCII
 * names.
 */
#include "common/text.hpp"

#include <Python.h>

#include <algorithm>

namespace vm::text {

// A lenient decoder. An invalid lead byte, a truncated sequence or a bad continuation byte gives
// U+FFFD and advances one byte, so a scan always makes progress. Overlong and surrogate forms pass
// here, unlike utf8_seq_len. Needs i < s.size(). Example: "\xC3\xA9" gives (0x03 << 6) | 0x29 =
// 0xE9 and i advances by 2.
char32_t next_cp(std::string_view s, size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  unsigned char c = p[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = 0;
  char32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + len > n) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    unsigned char cc = p[i + k];
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += len;
  return cp;
}

// Writes no validation of cp. 0xE9 becomes 0xC3 0xA9, and a surrogate gets the three-byte form
// that surrogatepass reads back.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Counts the bytes that are not continuation bytes, which equals the code points for valid UTF-8.
size_t cp_len(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The byte offset of code point n, clamped to the size: for "é!" and n = 1 it gives 2.
size_t cp_offset(std::string_view s, size_t n) {
  size_t i = 0;
  while (n > 0 && i < s.size()) {
    next_cp(s, i);
    --n;
  }
  return i;
}


bool is_space(char32_t c) {
  // The set str.isspace uses: ASCII 9 to 13 and 28 to 32, plus the non-ASCII spaces below.
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The breaks str.splitlines honours, beyond CR and LF.
bool is_line_break(char32_t c) {
  switch (c) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D:
    case 0x1E: case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

// The interpreter's Unicode database answers these; the calls are plain
// table lookups and need no interpreter state.
bool is_alpha(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return Py_UNICODE_ISALPHA(static_cast<Py_UCS4>(c));
}
bool is_digit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return Py_UNICODE_ISDIGIT(static_cast<Py_UCS4>(c));
}
bool is_alnum(char32_t c) {
  if (c < 0x80) return is_alpha(c) || (c >= '0' && c <= '9');
  return Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c));
}
bool is_word(char32_t c) { return c == '_' || is_alnum(c); }

// ASCII names are checked natively (a letter or underscore, then letters, digits or underscores;
// keywords pass). Other names use the interpreter's own rule, which needs the GIL.
bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    auto first = static_cast<unsigned char>(s[0]);
    if (!(first == '_' || std::isalpha(first))) return false;
    for (char ch : s) {
      auto c = static_cast<unsigned char>(ch);
      if (!(c == '_' || std::isalnum(c))) return false;
    }
    return true;
  }
  py::gil_scoped_acquire gil;
  py::str ps = to_py(s);
  int r = PyUnicode_IsIdentifier(ps.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

std::string_view lstrip(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    // Decodes into a copy j so that a non-space code point is not consumed.
    if (!is_space(next_cp(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view rstrip(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t k = start;
    char32_t c = next_cp(s, k);
    // A decode that does not end exactly at end means stray continuation bytes, and stripping
    // stops. For "a" followed by U+3000 (three bytes), the step back lands on the lead byte and
    // the space is stripped.
    if (k != end || !is_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view strip(std::string_view s) { return rstrip(lstrip(s)); }

std::string_view lstrip_chars(std::string_view s, std::string_view chars) {
  size_t i = s.find_first_not_of(chars);
  // When every byte is in chars, the result is an empty view not pointing into s.
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}
std::string_view rstrip_chars(std::string_view s, std::string_view chars) {
  size_t i = s.find_last_not_of(chars);
  return i == std::string_view::npos ? std::string_view() : s.substr(0, i + 1);
}

// Like str.splitlines: CR LF is one break and there is no trailing empty piece, so "a\nb\n" gives
// {"a","b"} and "" gives {}.
std::vector<std::string_view> splitlines(std::string_view s, bool keepends) {
  std::vector<std::string_view> out;
  size_t start = 0, i = 0;
  while (i < s.size()) {
    size_t cp_start = i;
    char32_t c = next_cp(s, i);
    if (!is_line_break(c)) continue;
    size_t eol_end = i;
    if (c == '\r' && i < s.size() && s[i] == '\n') eol_end = ++i;
    out.push_back(s.substr(start, (keepends ? eol_end : cp_start) - start));
    start = eol_end;
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

// Breaks only at CR, LF and CR LF, as source line ends; form feeds and other Unicode breaks stay
// inside the line.
std::vector<std::string_view> split_source_lines(std::string_view s, bool keepends) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t i = s.find_first_of("\r\n", start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      break;
    }
    size_t eol_end = i + (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1);
    out.push_back(s.substr(start, (keepends ? eol_end : i) - start));
    start = eol_end;
  }
  return out;
}

// Like str.split() with no argument: whitespace runs separate fields and no field is empty.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size()) {
      size_t k = j;
      if (!is_space(next_cp(s, k))) break;
      j = k;
    }
    i = j;
    if (i >= s.size()) break;
    size_t start = i;
    while (j < s.size()) {
      size_t k = j;
      if (is_space(next_cp(s, k))) break;
      j = k;
    }
    out.push_back(s.substr(start, j - start));
    i = j;
  }
  return out;
}

// Like str.split(sep): "a,,b" gives {"a","","b"} and "" gives {""}.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view x) {
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

// Counts whitespace code points, not columns, so a tab counts as 1.
size_t indent_width(std::string_view line) {
  size_t n = 0, i = 0;
  while (i < line.size()) {
    size_t j = i;
    if (!is_space(next_cp(line, j))) break;
    i = j;
    ++n;
  }
  return n;
}

// Only A to Z change; bytes of multi-byte sequences are left as they are.
std::string ascii_lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// Replaces non-overlapping matches from left to right.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string r;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    r.append(s.substr(start, pos - start));
    r.append(to);
    start = pos + from.size();
  }
  r.append(s.substr(start));
  return r;
}

template <class V>
static std::string join_impl(const V& parts, std::string_view sep) {
  std::string r;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) r.append(sep);
    r.append(parts[i]);
  }
  return r;
}
std::string join(const std::vector<std::string>& parts, std::string_view sep) { return join_impl(parts, sep); }
std::string join(const std::vector<std::string_view>& parts, std::string_view sep) { return join_impl(parts, sep); }

// A lone CR and CR LF both become LF: "a\r\r\nb" becomes "a\n\nb".
std::string universal_newlines(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r') {
      r.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      r.push_back(c);
    }
  }
  return r;
}

// Length of one valid multi-byte sequence, or 0. Leads 0xC0, 0xC1 and those above 0xF4 are
// refused, min rejects overlong forms, and surrogates and values past 0x10FFFF fail, as Python's
// strict decoder does. E0 80 80 decodes to 0, below 0x800, and gives 0.
size_t utf8_seq_len(const unsigned char* p, size_t avail) {
  unsigned char c = p[0];
  size_t len;
  char32_t cp, min;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2; cp = c & 0x1F; min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3; cp = c & 0x0F; min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4; cp = c & 0x07; min = 0x10000;
  } else {
    return 0;
  }
  if (len > avail) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// The offset of the first byte that does not start a valid sequence, or npos: "ab\xFF" gives 2.
size_t find_invalid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t len = utf8_seq_len(p + i, n - i);
    if (!len) return i;
    i += len;
  }
  return std::string_view::npos;
}

std::string to_utf8(py::handle s) {
  if (!PyUnicode_Check(s.ptr())) throw py::type_error("expected str");
  Py_ssize_t size = 0;
  // Fails for a string holding lone surrogates, which falls through to the encoding below.
  const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
  if (data) return std::string(data, static_cast<size_t>(size));
  // Lone surrogates: keep them in their generalised UTF-8 form.
  PyErr_Clear();
  PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
  if (!b) throw py::error_already_set();
  std::string r(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
  Py_DECREF(b);
  return r;
}

py::str to_py(std::string_view s) {
  // surrogatepass lets text from to_utf8 with surrogates convert back unchanged.
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

std::string fspath(py::handle p) {
  PyObject* r = PyOS_FSPath(p.ptr());
  if (!r) throw py::error_already_set();
  py::object o = py::reinterpret_steal<py::object>(r);
  // A bytes path is decoded with the file-system codec, then encoded again below, so str and bytes
  // paths both end as file-system bytes.
  if (PyBytes_Check(r)) {
    py::object decoded = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(PyBytes_AS_STRING(r)));
    if (!decoded) throw py::error_already_set();
    o = decoded;
  }
  PyObject* enc = PyUnicode_EncodeFSDefault(o.ptr());
  if (!enc) throw py::error_already_set();
  std::string out(PyBytes_AS_STRING(enc), static_cast<size_t>(PyBytes_GET_SIZE(enc)));
  Py_DECREF(enc);
  return out;
}

py::str fs_to_py(std::string_view bytes) {
  // The inverse of fspath's encoding, for file-system bytes.
  PyObject* o = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

std::string decode_utf8_strict(std::string_view bytes) {
  // Valid input is returned as is; otherwise Python's strict decoder is run to raise
  // UnicodeDecodeError with its message.
  if (find_invalid_utf8(bytes) == std::string_view::npos) return std::string(bytes);
  PyObject* o = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
  if (!o) throw py::error_already_set();
  Py_DECREF(o);
  return std::string(bytes);
}

}  // namespace vm::text
