// Small bridges to the interpreter: printing through sys.stdout, exact
// argument type checks, and OSError raising with the interpreter's texts.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace vm::py_util {

namespace py = pybind11;

// print(text) through the builtin print, so the text goes wherever
// sys.stdout points now (capture, redirection) in order with the program's
// own prints. `text` is UTF-8 (surrogates allowed).
void print(std::string_view text);
// print(text, end=end, flush=flush)
void print(std::string_view text, std::string_view end, bool flush);

// type(obj).__name__
std::string type_name(PyObject* obj);

// Raises TypeError(message) unless type(obj) is exactly `type`.
void require_exact(py::handle obj, PyTypeObject* type, const char* message);
inline void require_str(py::handle obj, const char* message) { require_exact(obj, &PyUnicode_Type, message); }
inline void require_list(py::handle obj, const char* message) { require_exact(obj, &PyList_Type, message); }
inline void require_dict(py::handle obj, const char* message) { require_exact(obj, &PyDict_Type, message); }

// Raises the OSError subclass for errno `err` with the interpreter's text
// ("[Errno 2] No such file or directory: 'x'"); `path` is file-system bytes.
[[noreturn]] void raise_oserror(int err, std::string_view path);
[[noreturn]] void raise_oserror2(int err, std::string_view path, std::string_view path2);
[[noreturn]] void raise_oserror(int err);

// Raises a Python exception of the given type with a UTF-8 message.
[[noreturn]] void raise(PyObject* exc_type, std::string_view message);

// True when a caught Python error belongs to the Exception family: only
// those may be absorbed; KeyboardInterrupt, SystemExit and other
// BaseException subclasses must be re-thrown.
bool is_exception_family(const py::error_already_set& e);

}  // namespace vm::py_util
