// Raising the pending Python error and taking ownership of new references,
// shared by the recorder's sources.
#pragma once

#include <pybind11/pybind11.h>

namespace vm::callrecorder {

namespace py = pybind11;

// Raises the Python error that the failed C API call left set.
[[noreturn]] inline void fail() { throw py::error_already_set(); }

// Owns a new reference; a null result raises the pending error.
inline py::object steal(PyObject* o) {
  if (!o) fail();
  return py::reinterpret_steal<py::object>(o);
}

}  // namespace vm::callrecorder
