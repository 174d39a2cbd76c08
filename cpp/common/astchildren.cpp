/*
 * Reads a node class's _fields for the walkers; without _fields the error is cleared and the list
 * is empty, and str names are interned so later lookups can match by pointer.
 */
#include "common/astchildren.hpp"

namespace vm::astchildren {

std::vector<py::object> field_names(PyTypeObject* cls) {
  std::vector<py::object> out;
  PyObject* f = PyObject_GetAttrString(reinterpret_cast<PyObject*>(cls), "_fields");
  if (!f) {
    PyErr_Clear();
    return out;
  }
  py::object fields = py::reinterpret_steal<py::object>(f);
  for (py::handle name : fields) {
    if (!PyUnicode_Check(name.ptr())) continue;
    PyObject* s = name.ptr();
    Py_INCREF(s);
    PyUnicode_InternInPlace(&s);
    out.push_back(py::reinterpret_steal<py::object>(s));
  }
  return out;
}

}  // namespace vm::astchildren
