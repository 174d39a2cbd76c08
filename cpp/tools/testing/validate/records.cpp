#include "tools/testing/validate/records.hpp"

#include <algorithm>
#include <vector>

#include "common/pyutil.hpp"
#include "common/text.hpp"

namespace vm::validate {

namespace {

constexpr Py_ssize_t kReprLimit = 2000;

// Text a UTF-8 file can hold (no lone surrogates).
bool encodable(PyObject* s) {
  if (PyUnicode_AsUTF8AndSize(s, nullptr)) return true;
  PyErr_Clear();
  return false;
}

bool json_key(PyObject* k) {
  if (PyUnicode_Check(k)) return encodable(k);
  return PyLong_Check(k) || PyFloat_Check(k) || k == Py_None;  // bool is an int
}

py::object safe_copy(py::handle v, std::vector<PyObject*>& open) {
  PyObject* o = v.ptr();
  if (PyUnicode_Check(o)) return encodable(o) ? py::reinterpret_borrow<py::object>(v) : py::object(safe_repr(v));
  if (o == Py_None || PyBool_Check(o) || PyLong_Check(o) || PyFloat_Check(o))
    return py::reinterpret_borrow<py::object>(v);
  bool is_list = PyList_Check(o) || PyTuple_Check(o), is_dict = PyDict_Check(o);
  if (!is_list && !is_dict) return safe_repr(v);
  for (PyObject* p : open)
    if (p == o) return safe_repr(v);
  if (is_dict) {
    PyObject *k, *val;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &k, &val))
      if (!json_key(k)) return safe_repr(v);
  }
  if (Py_EnterRecursiveCall(" while making a record writable")) throw py::error_already_set();
  struct Leave {
    std::vector<PyObject*>& open;
    ~Leave() { open.pop_back(); Py_LeaveRecursiveCall(); }
  } leave{open};
  open.push_back(o);
  if (is_dict) {
    py::dict out;
    PyObject* items = PyDict_Items(o);
    if (!items) throw py::error_already_set();
    py::list held = py::reinterpret_steal<py::list>(items);
    for (py::handle kv : held) {
      py::object value = safe_copy(kv[py::int_(1)], open);
      if (PyDict_SetItem(out.ptr(), py::object(kv[py::int_(0)]).ptr(), value.ptr()) < 0)
        throw py::error_already_set();
    }
    return out;
  }
  py::list out;
  py::object seq = py::reinterpret_steal<py::object>(PySequence_List(o));
  if (!seq) throw py::error_already_set();
  for (py::handle item : seq) out.append(safe_copy(item, open));
  return out;
}

}  // namespace

py::str safe_repr(py::handle value) {
  PyObject* r = PyObject_Repr(value.ptr());
  if (!r) {
    py::error_already_set e;
    if (!py_util::is_exception_family(e)) throw e;
    return text::to_py("<unreprable " + py_util::type_name(value.ptr()) + ">");
  }
  py::str s = py::reinterpret_steal<py::str>(r);
  if (PyUnicode_GET_LENGTH(s.ptr()) <= kReprLimit) return s;
  PyObject* cut = PyUnicode_Substring(s.ptr(), 0, kReprLimit);
  if (!cut) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(cut) + py::str("...");
}

py::dict output_mapping(py::handle value) {
  py::dict out;
  if (PyTuple_Check(value.ptr())) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value.ptr()); ++i)
      out[text::to_py("return_" + std::to_string(i))] = safe_repr(PyTuple_GET_ITEM(value.ptr(), i));
  } else {
    out["return_0"] = safe_repr(value);
  }
  return out;
}

namespace {

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool word_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || u >= 0x80;
}

// One scope of a recorded text: the characters of the whole text, or of the
// value of a string literal inside it (escapes taken off), each given by its
// offset in the whole text. `to_cut`: the scope runs to the end of a text
// the recorder cut short.
struct Scope {
  std::vector<size_t> at;
  bool to_cut = false;
};

// Marks, in `ends`, the end of every object address of the scope and of the
// string literals inside it, at the offset where the address starts. An
// address is "0x<hex>" right after " at " inside a pair of angle brackets
// of the same scope, as the interpreter's default object texts show one
// ("<Foo object at 0x7f..>", "<function f at 0x..>", "<bound method A.f of
// <A object at 0x..>>"), or as a string holding such a text shows it
// ("'<Foo object at 0x..>'"). A bracket never pairs with one in another
// literal or outside it: in "['<', 'fault at 0xff', '>']" nothing is an
// address. Open brackets of a scope that runs to the cut are closed by it.
//
// A quote opens a literal, as repr writes one, where no word character
// stands before it (a "b" prefix aside): the apostrophe of "<Don't ...>" in
// a customer's own repr is a plain character. A literal runs to the next
// quote of its kind not escaped by a backslash; a quote that none closes is
// a plain character, unless the text was cut short: then the cut ended its
// literal. A nested literal (a string holding a repr text that holds
// strings) is a scope of its own too.
void mark_addresses(std::string_view s, const Scope& scope, std::vector<size_t>& ends) {
  const std::vector<size_t>& at = scope.at;
  size_t n = at.size();
  auto ch = [&](size_t k) { return s[at[k]]; };
  auto opens_literal = [&](size_t k) {
    if (k == 0 || !word_char(ch(k - 1))) return true;
    return ch(k - 1) == 'b' && (k == 1 || !word_char(ch(k - 2)));
  };
  // The characters of this scope outside its literals, by index into `at`.
  std::vector<size_t> out;
  out.reserve(n);
  for (size_t k = 0; k < n;) {
    char q = ch(k);
    if ((q != '\'' && q != '"') || !opens_literal(k)) {
      out.push_back(k++);
      continue;
    }
    size_t j = k + 1;
    while (j < n && ch(j) != q) j += ch(j) == '\\' ? 2 : 1;
    if (j >= n && !scope.to_cut) {
      out.push_back(k++);
      continue;
    }
    Scope inner;
    inner.to_cut = j >= n;
    size_t stop = std::min(j, n);
    for (size_t m = k + 1; m < stop; ++m) {
      if (ch(m) == '\\' && m + 1 < stop) ++m;
      inner.at.push_back(at[m]);
    }
    mark_addresses(s, inner, ends);
    k = j + 1;
  }
  // The closing bracket of every opening one (npos: never closed).
  std::vector<size_t> close(out.size(), std::string_view::npos);
  std::vector<size_t> open;
  for (size_t i = 0; i < out.size(); ++i) {
    char c = ch(out[i]);
    if (c == '<') {
      open.push_back(i);
    } else if (c == '>' && !open.empty()) {
      close[open.back()] = i;
      open.pop_back();
    }
  }
  if (scope.to_cut)
    for (size_t o : open) close[o] = out.size();
  // Whether out[i..] reads `word` in adjacent characters of the text.
  auto reads = [&](size_t i, std::string_view word) {
    if (i + word.size() > out.size()) return false;
    for (size_t d = 0; d < word.size(); ++d)
      if (ch(out[i + d]) != word[d] || (d && at[out[i + d]] != at[out[i + d - 1]] + 1)) return false;
    return true;
  };
  // Brackets open at each place; how many of them are closed later.
  std::vector<size_t> stack;
  size_t enclosing = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    char c = ch(out[i]);
    if (c == '<') {
      stack.push_back(i);
      if (close[i] != std::string_view::npos) ++enclosing;
      continue;
    }
    if (c == '>' && !stack.empty() && close[stack.back()] == i) {
      stack.pop_back();
      --enclosing;
      continue;
    }
    if (enclosing == 0 || i < 4 || !reads(i - 4, " at 0x")) continue;
    size_t e = i + 2;
    while (e < out.size() && hex_digit(ch(out[e])) && at[out[e]] == at[out[e - 1]] + 1) ++e;
    if (e > i + 2) ends[at[out[i]]] = at[out[e - 1]] + 1;
  }
}

// For every offset of `s`, the end of the object address that starts there
// (0 where none does). A text the recorder cut short ("..." at its end) has
// its open brackets closed by the cut.
std::vector<size_t> address_ends(std::string_view s) {
  std::vector<size_t> ends(s.size(), 0);
  Scope whole;
  whole.at.resize(s.size());
  for (size_t i = 0; i < s.size(); ++i) whole.at[i] = i;
  whole.to_cut = s.size() >= 3 && s.substr(s.size() - 3) == "...";
  mark_addresses(s, whole, ends);
  return ends;
}

}  // namespace

std::pair<size_t, size_t> mismatch_masking_addresses(std::string_view a, std::string_view b) {
  std::vector<size_t> ea, eb;
  if (a.find(" at 0x") != std::string_view::npos && b.find(" at 0x") != std::string_view::npos) {
    ea = address_ends(a);
    eb = address_ends(b);
  }
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (!ea.empty() && ea[i] && eb[j]) {
      i = ea[i];
      j = eb[j];
      continue;
    }
    if (a[i] != b[j]) break;
    ++i;
    ++j;
  }
  if (i == a.size() && j == b.size()) return {i, j};
  // Back to the first byte of the character that differs.
  auto start = [](std::string_view s, size_t k) {
    while (k > 0 && k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    return k;
  };
  return {start(a, i), start(b, j)};
}

bool equal_masking_addresses(std::string_view a, std::string_view b) {
  if (a.find(" at 0x") == std::string_view::npos || b.find(" at 0x") == std::string_view::npos) return a == b;
  auto [i, j] = mismatch_masking_addresses(a, b);
  return i == a.size() && j == b.size();
}

bool address_only_text(std::string_view s) {
  return s.size() > 8 && s.front() == '<' && s.back() == '>' && s.find(" at 0x") != std::string_view::npos &&
         s.find('<', 1) == std::string_view::npos;
}

void require_encodable(const std::string& utf8) {
  if (text::find_invalid_utf8(utf8) == std::string::npos) return;
  py::str s = text::to_py(utf8);
  PyObject* b = PyUnicode_AsUTF8String(s.ptr());
  if (!b) throw py::error_already_set();
  Py_DECREF(b);
}

py::object json_safe(py::handle value) {
  std::vector<PyObject*> open;
  return safe_copy(value, open);
}

}  // namespace vm::validate
