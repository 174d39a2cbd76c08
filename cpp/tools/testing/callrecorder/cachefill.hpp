// Values a rewrite leaves uncomputed: a functools.cached_property that the
// unchanged code fills while a call runs, and a rewrite computes otherwise
// (or not at all). In a re-run of a rewrite, and there only, the recorder
// computes such a property of the object a method ran on after the call,
// in a forked copy of the process (so nothing it does reaches the run: not
// the object, not the output, not what later calls see), fills it there,
// and records the object's state as it would stand filled. The unchanged
// code's recording computes nothing (the recorder never calls program code
// the program did not call).
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace vm::callrecorder::cachefill {

namespace py = pybind11;

// The variable that asks for the computation: taken out of the
// environment at the run's start, before any of the program's code runs,
// so the program never sees it.
constexpr const char* kVariable = "_VELMORA_FILL_CACHES";

// Reads and removes kVariable (os.environ and the process's environment).
void take_setting();
bool on();

// For `obj` after a call: one entry per way of filling the cached
// properties its instance dictionary lacks (each alone, then all together
// where there are several): {"names": [attribute names], and either
// "state": what `record(obj)` gives of the object with them filled, or
// "raised": why they could not be computed}. None where the class has no
// such property or the setting is off. `record` runs in the forked copy.
py::object variants(PyObject* obj, const std::function<py::object(PyObject*)>& record);

}  // namespace vm::callrecorder::cachefill
