// Reading metadata documents in the LLM modules: the text of a path
// argument, entry access, and the trailing-blank-line trim of a function's
// lines.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "common/argcheck.hpp"
#include "common/fsutil.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"

namespace vm::llm {

namespace py = pybind11;

// The path object's text of any str or path-like argument.
inline std::string path_of(py::handle p) { return vm::fs::pure_posix_path(vm::text::fspath(p)); }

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
  vm::argcheck::list(lines, "lines");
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

}  // namespace vm::llm
