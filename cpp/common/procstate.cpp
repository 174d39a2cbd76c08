/*
 * Gives every extension module of the process the same ProcessState. The first call creates it and
 * stores it as a capsule under kKey in the interpreter's dictionary for extension state, and later
 * calls in other modules find it there. Each module caches the pointer after its first lookup, so
 * only that first call needs the GIL.
 */
#include "common/procstate.hpp"

#include <pybind11/pybind11.h>

#include "common/pyutil.hpp"

namespace vm::proc {

namespace py = pybind11;

namespace {

constexpr const char* kKey = "velmora_saas.process_state";
constexpr const char* kCapsule = "velmora_saas.process_state";
// Changes whenever ProcessState's layout changes.
constexpr int kLayout = 11;

ProcessState* cached = nullptr;

}  // namespace

ProcessState& process_state() {
  if (cached) return *cached;
  PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (!dict) throw py::error_already_set();
  PyObject* cap = PyDict_GetItemString(dict, kKey);  // borrowed
  if (!cap) {
    // Never freed: children may be running until the process ends.
    auto* state = new ProcessState();
    state->layout = kLayout;
    py::capsule made(static_cast<void*>(state), kCapsule);
    if (PyDict_SetItemString(dict, kKey, made.ptr()) != 0) throw py::error_already_set();
    cached = state;
    return *state;
  }
  // Fails, with a Python error set, when the entry is not a capsule named kCapsule.
  void* p = PyCapsule_GetPointer(cap, kCapsule);
  if (!p) throw py::error_already_set();
  auto* state = static_cast<ProcessState*>(p);
  // A state made by another layout would be misread field by field, so modules from different
  // builds are refused together.
  if (state->layout != kLayout) py_util::raise(PyExc_ImportError, "velmora_saas modules of different builds are loaded together");
  cached = state;
  return *state;
}

}  // namespace vm::proc
