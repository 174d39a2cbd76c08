// The one place that knows how the interpreter versions differ in what a
// profile function may read of a running frame: its code object, its
// globals, its local variables, and the per-code-object slot that holds the
// recorder's cached facts.
#pragma once

#include <pybind11/pybind11.h>

namespace vm::callrecorder::frame_access {

namespace py = pybind11;

// The code object the frame runs (new reference).
PyCodeObject* code(PyFrameObject* f);

// The frame's globals mapping (new reference).
py::object globals(PyFrameObject* f);

// Read access to the frame's local variables as `frame.f_locals` reports
// them at this moment (parameters, other locals, cell and free variables;
// for module and class bodies, their namespace). The view is taken lazily,
// on the first get(), and only once per instance.
class Locals {
 public:
  explicit Locals(PyFrameObject* f) : f_(f) {}
  ~Locals() { Py_XDECREF(map_); }
  Locals(const Locals&) = delete;
  Locals& operator=(const Locals&) = delete;
  // New reference to the value bound to `name`, or nullptr (no error set)
  // when the name is not bound. Throws error_already_set when reading fails.
  PyObject* get(PyObject* name);

 private:
  PyFrameObject* f_;
  PyObject* map_ = nullptr;
};

// getattr(obj, name) without raising for a missing attribute: a new
// reference, or nullptr (no error set) when the attribute does not exist.
// Other errors throw error_already_set.
PyObject* optional_attr(PyObject* obj, PyObject* name);

// Where a frame (re)started, for telling its exits apart later.
struct Resumption {
  int lasti = -1;       // the last instruction when the call event came
  bool thrown = false;  // resumed by throwing an exception into it
};
Resumption resumption(PyFrameObject* f, PyObject* call_arg);

// Whether a "return" event that reports the value None is in fact the
// frame being left by an exception. 3.12 releases before the fix of the
// legacy profiling bridge pass None for an unwinding frame instead of
// NULL; there the frame's last instruction tells the two apart (a return
// or a yield instruction, unless an exception thrown into a suspended
// generator left it at once). Elsewhere an exception exit arrives as NULL
// and this is always false.
bool none_return_is_unwind(PyFrameObject* f, PyCodeObject* co, const Resumption& start);

// Removes the profile function whose object is `hook` from every thread of
// the interpreter, the calling one included (a thread that runs another
// profile function keeps it). Call with the GIL held.
void remove_profile_everywhere(PyObject* hook);

// Per-code-object storage for one pointer (PEP 523 "co_extra"); `free_fn`
// runs when the code object is deallocated.
Py_ssize_t request_code_slot(void (*free_fn)(void*));
void* code_slot(PyCodeObject* co, Py_ssize_t slot);
// Returns false (with the interpreter's error set) when the slot cannot be set.
bool set_code_slot(PyCodeObject* co, Py_ssize_t slot, void* value);

}  // namespace vm::callrecorder::frame_access
