// Raising the pending Python error and taking ownership of new references,
// shared by the recorder's sources; and the one way the hook calls code of
// the recorded program.
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>
#include <unistd.h>

namespace vm::callrecorder {

namespace py = pybind11;

// Raises the Python error that the failed C API call left set.
[[noreturn]] inline void fail() { throw py::error_already_set(); }

// Owns a new reference; a null result raises the pending error.
inline py::object steal(PyObject* o) {
  if (!o) fail();
  return py::reinterpret_steal<py::object>(o);
}

// Runs `f`, a call that may run code of the recorded program (a __repr__,
// a property, __bool__, ...). Such code may let go of the GIL. A thread
// that wants it back while the interpreter finalizes (a daemon thread still
// inside the hook when the program ends) is ended by the interpreter with a
// forced unwind, and that unwind would run the destructors of the hook's
// frames, which release Python objects, without the GIL. It is stopped
// right here instead, before any of them: the thread waits, holding nothing,
// until the process exits (what later interpreters do themselves).
template <class F>
inline auto program_code(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (abi::__forced_unwind&) {
    for (;;) ::pause();
  }
}

}  // namespace vm::callrecorder
