/*
 * Checks and converts arguments handed in from Python. Container and text checks accept only the
 * exact built-in type, number conversions accept any real number and apply int() or float() to it,
 * to_index goes through __index__, and to_bool takes the truth value. Every refusal goes through
 * refuse, which builds the TypeError from the parameter name, the expected wording and the given
 * type's name.
 */
#include "common/argcheck.hpp"

#include <string>

#include "common/pyutil.hpp"

namespace vm::argcheck {

namespace {

[[noreturn]] void refuse(py::handle v, const char* name, const char* expected) {
  std::string msg = std::string(name) + " must be " + expected + ", not " + py_util::type_name(v.ptr());
  py_util::raise(PyExc_TypeError, msg);
}

// int (bool included, being a subclass) and float answer without the import; only other types pay
// for importing numbers and the isinstance call, whose failure (r < 0) propagates as the pending
// Python error.
bool is_real_number(py::handle v) {
  if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return true;
  // numbers.Real covers Fraction, numpy scalars and other registered types.
  py::object real = py::module_::import("numbers").attr("Real");
  int r = PyObject_IsInstance(v.ptr(), real.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

}  // namespace

void str(py::handle v, const char* name) {
  if (!PyUnicode_CheckExact(v.ptr())) refuse(v, name, "str");
}

void str_or_none(py::handle v, const char* name) {
  if (!v.is_none() && !PyUnicode_CheckExact(v.ptr())) refuse(v, name, "str or None");
}

void list(py::handle v, const char* name) {
  if (!PyList_CheckExact(v.ptr())) refuse(v, name, "list");
}

void list_or_none(py::handle v, const char* name) {
  if (!v.is_none() && !PyList_CheckExact(v.ptr())) refuse(v, name, "list or None");
}

void dict(py::handle v, const char* name) {
  if (!PyDict_CheckExact(v.ptr())) refuse(v, name, "dict");
}

void dict_or_none(py::handle v, const char* name) {
  if (!v.is_none() && !PyDict_CheckExact(v.ptr())) refuse(v, name, "dict or None");
}

void set(py::handle v, const char* name) {
  if (!PySet_CheckExact(v.ptr())) refuse(v, name, "set");
}

void set_or_none(py::handle v, const char* name) {
  if (!v.is_none() && !PySet_CheckExact(v.ptr())) refuse(v, name, "set or None");
}

py::object to_int(py::handle v, const char* name) {
  // Only an exact int comes back unchanged; True falls through and int() turns it into 1.
  if (PyLong_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
  // None is tested first; a str such as '3' is refused, not parsed.
  if (v.is_none() || !is_real_number(v)) refuse(v, name, "int");
  PyObject* r = PyNumber_Long(v.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object to_int_or_none(py::handle v, const char* name) {
  if (v.is_none()) return py::none();
  if (!is_real_number(v)) refuse(v, name, "int or None");
  return to_int(v, name);
}

py::object to_float(py::handle v, const char* name) {
  if (PyFloat_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
  if (v.is_none() || !is_real_number(v)) refuse(v, name, "float");
  PyObject* r = PyNumber_Float(v.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object to_float_or_none(py::handle v, const char* name) {
  if (v.is_none()) return py::none();
  if (!is_real_number(v)) refuse(v, name, "float or None");
  return to_float(v, name);
}

long long to_index(py::handle v, const char* name) {
  if (!PyIndex_Check(v.ptr())) refuse(v, name, "int");
  // PyNumber_Index returns a new reference, released before the error check so neither path keeps
  // it; a value such as 2**63 then raises OverflowError.
  PyObject* i = PyNumber_Index(v.ptr());
  if (!i) throw py::error_already_set();
  long long r = PyLong_AsLongLong(i);
  Py_DECREF(i);
  // -1 is also a valid result, so only a pending error marks failure.
  if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
  return r;
}

py::bool_ to_bool(py::handle v) {
  int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw py::error_already_set();
  return py::bool_(r == 1);
}

}  // namespace vm::argcheck
