/*
 * Bridges native code to the interpreter. Printing goes through the builtin print, looked up on
 * each call. Thin wrappers turn C-API error returns into py::error_already_set. The raise helpers
 * set the interpreter's error indicator before throwing, so pybind11 carries it out. The
 * whole-line lock is stored in the interpreter's state dictionary under one key, so each module
 * calling this code within one interpreter gets the same lock object.
 */
#include "common/pyutil.hpp"

#include <Python.h>

#include <cerrno>
#include <exception>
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

namespace {

// One lock for every module's whole lines (each extension module has its own
// copy of this library's static data): a lock object kept in the
// interpreter's dictionary for extension state.
constexpr const char* kWholeLineLockKey = "velmora_saas.whole_line_lock";

py::object whole_line_lock() {
  PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (!dict) throw py::error_already_set();
  // A borrowed reference: the dictionary keeps the lock alive, and reinterpret_borrow adds the
  // reference the caller owns.
  PyObject* lock = PyDict_GetItemString(dict, kWholeLineLockKey);
  if (lock) return py::reinterpret_borrow<py::object>(lock);
  py::object made = py::module_::import("_thread").attr("allocate_lock")();
  // setdefault: a lock another thread stored meanwhile is the one used.
  PyObject* kept = PyDict_SetDefault(dict, py::str(kWholeLineLockKey).ptr(), made.ptr());
  if (!kept) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(kept);
}

}  // namespace

void print_whole_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  py::object builtins_print = py::module_::import("builtins").attr("print");
  // acquire() waits without the GIL, which the lock's holder may need to
  // finish its write.
  py::object lock = whole_line_lock();
  lock.attr("acquire")();
  try {
    builtins_print(vm::text::to_py(line), py::arg("end") = py::str(""));
  } catch (...) {
    // The lock is released before rethrowing, so a failing write (a closed or raising stdout) does
    // not leave every later whole-line print blocked.
    lock.attr("release")();
    throw;
  }
  lock.attr("release")();
}

bool truthy(py::handle v) {
  // -1 when the object's __bool__ or __len__ raises.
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
  // If a type's __name__ is not a str, the C-level tp_name is used instead.
  return PyUnicode_Check(name) ? vm::text::to_utf8(name) : std::string(Py_TYPE(obj)->tp_name);
}

void raise_oserror(int err, std::string_view path) {
  // PyErr_SetFromErrno reads errno to choose the subclass and text, for example ENOENT gives
  // FileNotFoundError with "No such file or directory".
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
    // Rethrowing the exception being handled dispatches on its type, which is why this must be
    // called inside a catch block.
    throw;
  } catch (py::error_already_set& e) {
    // The Python error goes back into the interpreter's indicator unchanged.
    e.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
}

}  // namespace vm::py_util
