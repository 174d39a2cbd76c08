/*
 * Checks and converts bound arguments: exact type checks for containers and str, int() or float()
 * conversion for numbers, truth values for bools, each refusal raising TypeError with the
 * argument's name and expected type.
 */
#include "common/typedargs.hpp"

#include <string>

#include "common/pyutil.hpp"

namespace vm::typedargs {

void refuse(py::handle v, const char* name, const char* expected) {
  std::string msg = std::string("Argument '") + name + "' has incorrect type (expected " + expected + ", got " +
                    py_util::type_name(v.ptr()) + ")";
  py_util::raise(PyExc_TypeError, msg);
}

void exact(py::handle v, PyTypeObject* type, const char* name, bool none_ok) {
  // A type identity test, so subclasses are refused.
  if (Py_TYPE(v.ptr()) == type) return;
  if (none_ok && v.is_none()) return;
  refuse(v, name, type->tp_name);
}

py::object to_int(py::handle v, const char* name) {
  if (PyLong_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
  // None, str, bytes and non-numbers are refused here, so int() never parses a string.
  if (v.is_none() || PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || !PyNumber_Check(v.ptr()))
    refuse(v, name, "int");
  PyObject* r = PyNumber_Long(v.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object to_int_or_none(py::handle v, const char* name) {
  if (v.is_none()) return py::none();
  return to_int(v, name);
}

py::object to_float(py::handle v) {
  if (PyFloat_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
  double d = PyFloat_AsDouble(v.ptr());
  // -1.0 is also a valid result, so only a pending error marks failure.
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return py::float_(d);
}

py::bool_ to_bool(py::handle v) {
  int r = PyObject_IsTrue(v.ptr());
  // PyObject_IsTrue gives -1 when __bool__ or __len__ raises.
  if (r < 0) throw py::error_already_set();
  return py::bool_(r == 1);
}

}  // namespace vm::typedargs
