// Small pieces shared by the three refactoring modules: the text form of a
// path object, entry access, and the trailing-blank-line trim.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "common/pyutil.hpp"
#include "common/text.hpp"

namespace vm::refactor {

namespace py = pybind11;

// str(pathlib.PurePosixPath(p)) for file-system bytes: empty and "." parts
// dropped, a trailing "/" removed, exactly two leading slashes kept, ".."
// kept; the empty path is ".".
inline std::string pure_path(std::string_view p) {
  std::string root;
  if (!p.empty() && p[0] == '/') root = (p.size() > 1 && p[1] == '/' && !(p.size() > 2 && p[2] == '/')) ? "//" : "/";
  std::string out = root;
  size_t i = 0;
  bool first = true;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (!part.empty() && part != ".") {
      if (!first) out.push_back('/');
      out.append(part);
      first = false;
    }
    i = j + 1;
  }
  return out.empty() ? "." : out;
}

// The path object's text of any str or path-like argument.
inline std::string path_of(py::handle p) { return pure_path(vm::text::fspath(p)); }

// The truth value of an object, as the interpreter's `not` sees it.
inline bool truthy(py::handle v) {
  int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// entry.get(key) for a dict (fast) or any object with a get method.
inline py::object entry_get(py::handle entry, const char* key) {
  if (PyDict_Check(entry.ptr())) {
    PyObject* v = PyDict_GetItemString(entry.ptr(), key);
    return v ? py::reinterpret_borrow<py::object>(v) : py::none();
  }
  return entry.attr("get")(key);
}

// True when every character of a str is white space for str.strip().
inline bool is_blank(PyObject* s) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return false;
  return true;
}

// A new list: `lines` (exactly a list of str) without its trailing lines
// that are empty or white space only. An element that is not a str raises
// the AttributeError that calling .strip() on it would.
inline py::list strip_trailing_blank_lines(py::handle lines) {
  vm::py_util::require_list(lines, ("lines must be list, not " + vm::py_util::type_name(lines.ptr())).c_str());
  Py_ssize_t i = PyList_GET_SIZE(lines.ptr()) - 1;
  for (; i >= 0; --i) {
    PyObject* item = PyList_GET_ITEM(lines.ptr(), i);
    if (!PyUnicode_Check(item)) {
      vm::py_util::raise(PyExc_AttributeError,
                         "'" + vm::py_util::type_name(item) + "' object has no attribute 'strip'");
    }
    if (!is_blank(item)) break;
  }
  PyObject* out = PyList_GetSlice(lines.ptr(), 0, i + 1);
  if (!out) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(out);
}

}  // namespace vm::refactor
