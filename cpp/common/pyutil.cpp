#include "common/pyutil.hpp"

#include <Python.h>

#include <cerrno>
#include <exception>
#include <mutex>
#include <new>

#include "common/text.hpp"

namespace vm::py_util {

void print(std::string_view text) {
  py::object builtins_print = py::module_::import("builtins").attr("print");
  builtins_print(vm::text::to_py(text));
}

void print(std::string_view text, std::string_view end, bool flush) {
  py::object builtins_print = py::module_::import("builtins").attr("print");
  builtins_print(vm::text::to_py(text), py::arg("end") = vm::text::to_py(end), py::arg("flush") = flush);
}

void print_whole_line(std::string_view text) {
  static std::mutex writing;
  std::string line(text);
  line += '\n';
  py::object builtins_print = py::module_::import("builtins").attr("print");
  std::unique_lock<std::mutex> hold(writing, std::defer_lock);
  {
    // The lock is taken without the GIL: its holder may need the GIL to finish its write.
    py::gil_scoped_release nogil;
    hold.lock();
  }
  builtins_print(vm::text::to_py(line), py::arg("end") = py::str(""));
}

bool truthy(py::handle v) {
  int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool equal(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

std::string type_name(PyObject* obj) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__");
  if (!name) throw py::error_already_set();
  py::object hold = py::reinterpret_steal<py::object>(name);
  return PyUnicode_Check(name) ? vm::text::to_utf8(name) : std::string(Py_TYPE(obj)->tp_name);
}

void raise_oserror(int err, std::string_view path) {
  errno = err;
  py::str p = vm::text::fs_to_py(path);
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, p.ptr());
  throw py::error_already_set();
}

void raise_oserror(int err) {
  errno = err;
  PyErr_SetFromErrno(PyExc_OSError);
  throw py::error_already_set();
}

void raise(PyObject* exc_type, std::string_view message) {
  py::str m = vm::text::to_py(message);
  PyErr_SetObject(exc_type, m.ptr());
  throw py::error_already_set();
}

bool is_exception_family(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

void set_error_from_current() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
}

}  // namespace vm::py_util
