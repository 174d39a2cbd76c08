// Checks of annotated parameters the way compiled-Python modules check
// them when a call binds its arguments: exactly str / list / dict / tuple
// (subclasses refused), None only where the annotation allows it, an int
// parameter converting other numbers with int(), a float parameter
// converting with float(), a bool parameter taking the truth value. A
// refused value raises
//   TypeError: Argument 'name' has incorrect type (expected str, got int)
// (the argcheck helpers word their refusals differently; these keep the
// text callers of such modules rely on).
#pragma once

#include <pybind11/pybind11.h>

namespace vm::typedargs {

namespace py = pybind11;

[[noreturn]] void refuse(py::handle v, const char* name, const char* expected);

void exact(py::handle v, PyTypeObject* type, const char* name, bool none_ok = false);
inline void str(py::handle v, const char* name) { exact(v, &PyUnicode_Type, name); }
inline void str_or_none(py::handle v, const char* name) { exact(v, &PyUnicode_Type, name, true); }
inline void list(py::handle v, const char* name) { exact(v, &PyList_Type, name); }
inline void list_or_none(py::handle v, const char* name) { exact(v, &PyList_Type, name, true); }
inline void dict(py::handle v, const char* name) { exact(v, &PyDict_Type, name); }
inline void dict_or_none(py::handle v, const char* name) { exact(v, &PyDict_Type, name, true); }

// An int is taken unchanged; any other number (bool, float, an object with
// __int__ or __index__) goes through int(); anything else is refused with
// int as the expected type.
py::object to_int(py::handle v, const char* name);
py::object to_int_or_none(py::handle v, const char* name);
// float(v) for numbers; the interpreter's own TypeError otherwise ("must be
// real number, not NoneType").
py::object to_float(py::handle v);
// bool(v)
py::bool_ to_bool(py::handle v);

}  // namespace vm::typedargs
