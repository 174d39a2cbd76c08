#include "tools/testing/validate/records.hpp"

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

// For every offset of `s`, the end of the object address that starts there
// (0 where none does). An address is "0x<hex>" right after " at " inside a
// pair of angle brackets, as the interpreter's default object texts show one
// ("<Foo object at 0x7f..>", "<function f at 0x..>", "<bound method A.f of
// <A object at 0x..>>"); the same characters elsewhere are data. A text the
// recorder cut short ("..." at its end) has its open brackets closed by the
// cut.
std::vector<size_t> address_ends(std::string_view s) {
  std::vector<size_t> ends(s.size(), 0);
  // The closing bracket of every opening one (npos: never closed).
  std::vector<size_t> close(s.size(), std::string_view::npos);
  std::vector<size_t> open;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<') {
      open.push_back(i);
    } else if (s[i] == '>' && !open.empty()) {
      close[open.back()] = i;
      open.pop_back();
    }
  }
  bool cut = s.size() >= 3 && s.substr(s.size() - 3) == "...";
  if (cut)
    for (size_t o : open) close[o] = s.size();
  // Brackets open at each offset; how many of them are closed later.
  std::vector<size_t> stack;
  size_t enclosing = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<') {
      stack.push_back(i);
      if (close[i] != std::string_view::npos) ++enclosing;
      continue;
    }
    if (s[i] == '>' && !stack.empty() && close[stack.back()] == i) {
      stack.pop_back();
      --enclosing;
      continue;
    }
    if (enclosing == 0 || i < 4 || s.compare(i - 4, 6, " at 0x") != 0) continue;
    size_t end = i + 2;
    while (end < s.size() && hex_digit(s[end])) ++end;
    if (end > i + 2) ends[i] = end;
  }
  return ends;
}

}  // namespace

bool equal_masking_addresses(std::string_view a, std::string_view b) {
  if (a.find(" at 0x") == std::string_view::npos || b.find(" at 0x") == std::string_view::npos) return a == b;
  std::vector<size_t> ea = address_ends(a), eb = address_ends(b);
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (ea[i] && eb[j]) {
      i = ea[i];
      j = eb[j];
      continue;
    }
    if (a[i] != b[j]) return false;
    ++i;
    ++j;
  }
  return i == a.size() && j == b.size();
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
