// The one place that knows how the interpreter versions differ in what a
// profile function may read of a running frame: its code object, its
// globals, its local variables, and the per-code-object slot that holds the
// recorder's cached facts; and in how call and return events reach the
// recorder: a profile function on every version, or, from 3.12 on, the
// interpreter's monitoring API, which costs nothing in code that is not
// watched.
#pragma once

#include <pybind11/pybind11.h>

#include <unordered_set>
#include <vector>

namespace vm::callrecorder::frame_access {

namespace py = pybind11;

// The code object the frame runs (new reference).
PyCodeObject* code(PyFrameObject* f);

// The frame's globals mapping (new reference).
py::object globals(PyFrameObject* f);

// The code's qualified name ("Outer.Inner.method", "f.<locals>.g") where
// the code object keeps one (3.11 on); a null object on 3.10, where the
// naming finds the function that runs the code instead.
py::object code_qualname(PyCodeObject* co);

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

// Where a suspended frame stands: its last instruction (-1 before it
// first runs), as an offset whose unit is the interpreter's own.
int last_instruction(PyFrameObject* f);

// A dict of its own holding the frame's local variables as `frame.f_locals`
// reports them. Throws error_already_set when reading fails.
py::object locals_copy(PyFrameObject* f);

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

// Whether an exact int fits in 64 bits, decided from its size alone for
// the small ints that fill most containers.
inline bool int_fits_64(PyObject* exact_int) {
#if PY_VERSION_HEX >= 0x030C0000
  if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(exact_int))) return true;
#else
  const Py_ssize_t digits = Py_SIZE(exact_int);  // signed count of 30-bit digits
  if (digits >= -2 && digits <= 2) return true;
#endif
  int overflow = 0;
  PyLong_AsLongLongAndOverflow(exact_int, &overflow);
  return overflow == 0;
}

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

// ---- Call and return events through the monitoring API (3.12 and newer)
//
// The recorder's events under a tool id of its own. Call events ("call":
// a frame starts, resumes, or has an exception thrown into it) are on for
// all code, and a code object that the client turns away switches them
// off for itself at its first call, for good; the return events (a return,
// a yield, and an exit by an exception, given as a null value) are on for
// the watched code objects only. An event reaches the client only on a
// thread whose profile object (what sys.getprofile() reports) is the
// client's owner: the threads a profile function would serve, without the
// interpreter's profiling slow path.

// What the client makes of a code object at its first call event.
enum class Interest {
  none,       // never of interest: its call events are switched off
  not_now,    // not of interest at the moment; asked again at its next call
  watch,      // watched: all of its events come
};

struct EventClient {
  // Called with the GIL held; throws error_already_set.
  Interest (*interest)(PyObject* owner, PyCodeObject* co);
  // One event: `what` is PyTrace_CALL or PyTrace_RETURN, `arg` the value
  // handed back (nullptr: the frame is left by an exception, `raised`).
  // 0, or -1 with the interpreter's error set.
  int (*event)(PyObject* owner, PyFrameObject* f, int what, PyObject* arg, PyObject* raised);
};

// Whether this interpreter has the monitoring API.
constexpr bool monitoring_available() { return PY_VERSION_HEX >= 0x030C0000; }

class Monitor {
 public:
  // `owner` is borrowed: it owns this monitor, and every event holds a
  // reference to it for its duration.
  Monitor(PyObject* owner, EventClient client) : owner_(owner), client_(client) {}
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Takes a free tool id and switches the events on. False (no error set)
  // when every tool id is in use; throws error_already_set on failure.
  bool start();
  // Switches every event off (the watched code objects' included), drops
  // the callbacks and frees the tool id. Safe to call more than once.
  void stop();
  bool running() const { return tool_ >= 0; }

  PyObject* dispatch(int kind, PyObject* const* args, Py_ssize_t nargs);

 private:
  bool watch(PyObject* code);

  PyObject* owner_;
  EventClient client_;
  int tool_ = -1;
  py::object monitoring_;        // sys.monitoring
  py::object set_local_events_;
  py::object disable_;           // sys.monitoring.DISABLE
  py::object self_;              // what the callbacks are bound to
  std::vector<int> events_;      // event number per kind
  std::unordered_set<PyObject*> watched_;  // strong references
};

// Shows `obj` as the calling thread's profile object, what sys.getprofile()
// reports, without a profile function behind it (none may be in force).
void show_profile_object(PyObject* obj);
// Whether the calling thread's profile object is `obj`.
bool thread_profile_is(PyObject* obj);

}  // namespace vm::callrecorder::frame_access
