// Argument checks for Python-callable functions: exact container and text
// types, numbers converted to int or float, flags read by their truth value.
// A refused argument raises TypeError naming the parameter, the expected
// type and the given type: "runner_id must be int, not NoneType".
#pragma once

#include <pybind11/pybind11.h>

namespace vm::argcheck {

namespace py = pybind11;

// Exactly str / list / dict / set (subclasses refused); *_or_none also
// takes None.
void str(py::handle v, const char* name);
void str_or_none(py::handle v, const char* name);
void list(py::handle v, const char* name);
void list_or_none(py::handle v, const char* name);
void dict(py::handle v, const char* name);
void dict_or_none(py::handle v, const char* name);
void set(py::handle v, const char* name);
void set_or_none(py::handle v, const char* name);

// Any real number (int, bool, float, or a numbers.Real) converted with
// int() (a fraction is cut off) or float(). Anything else, None included,
// is refused; the *_or_none forms pass None through.
py::object to_int(py::handle v, const char* name);
py::object to_int_or_none(py::handle v, const char* name);
py::object to_float(py::handle v, const char* name);
py::object to_float_or_none(py::handle v, const char* name);

// An int or any object with __index__ (bool included; float refused), as
// a C integer. Too large a value raises OverflowError.
long long to_index(py::handle v, const char* name);

// The truth value of any object, as True or False.
py::bool_ to_bool(py::handle v);

}  // namespace vm::argcheck
