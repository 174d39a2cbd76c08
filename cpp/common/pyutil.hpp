// Small bridges to the interpreter: printing through sys.stdout, small C-API
// wrappers, and OSError raising with the interpreter's texts. Argument
// checks live in argcheck.hpp.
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
// print(text + "\n", end=""): the line and its end in one write, made while
// no other thread writes a line this way, so that lines printed by threads
// side by side never run into each other. Call with the GIL held.
void print_whole_line(std::string_view text);

// ---- small C-API wrappers (errors become py::error_already_set) ---------
// A new reference to a borrowed object.
inline py::object borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }
// bool(v), as the interpreter's `not` sees it.
bool truthy(py::handle v);
// a == b
bool equal(py::handle a, py::handle b);

// type(obj).__name__
std::string type_name(PyObject* obj);


// Raises the OSError subclass for errno `err` with the interpreter's text
// ("[Errno 2] No such file or directory: 'x'"); `path` is file-system bytes.
[[noreturn]] void raise_oserror(int err, std::string_view path);
[[noreturn]] void raise_oserror(int err);

// Raises a Python exception of the given type with a UTF-8 message.
[[noreturn]] void raise(PyObject* exc_type, std::string_view message);

// Inside a catch block for std::exception, at a boundary that reports
// failure to the interpreter by a return value (a C callback): sets the
// Python error for the exception being handled (a Python error restored,
// bad_alloc as MemoryError, any other as RuntimeError with its text).
void set_error_from_current();

// True when a caught Python error belongs to the Exception family: only
// those may be absorbed; KeyboardInterrupt, SystemExit and other
// BaseException subclasses must be re-thrown.
bool is_exception_family(const py::error_already_set& e);

}  // namespace vm::py_util
