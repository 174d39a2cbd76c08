#include "frame_access.hpp"

#include <Python.h>
#include <frameobject.h>
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
#include <opcode.h>
#endif

#if PY_VERSION_HEX >= 0x030D0000
// Exported by the interpreter, declared only in its internal headers from
// 3.13 on; PyEval_SetProfileAllThreads is built on it.
extern "C" int _PyEval_SetProfile(PyThreadState* tstate, Py_tracefunc func, PyObject* arg);
#endif

namespace vm::callrecorder::frame_access {

void remove_profile_everywhere(PyObject* hook) {
  PyThreadState* ts = PyThreadState_Get();
  for (PyThreadState* t = PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(ts)); t; t = PyThreadState_Next(t)) {
    if (t->c_profileobj != hook) continue;
    if (_PyEval_SetProfile(t, nullptr, nullptr) < 0) PyErr_Clear();
  }
}

PyCodeObject* code(PyFrameObject* f) { return PyFrame_GetCode(f); }

py::object globals(PyFrameObject* f) {
#if PY_VERSION_HEX >= 0x030B0000
  PyObject* g = PyFrame_GetGlobals(f);
  if (!g) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(g);
#else
  return py::reinterpret_borrow<py::object>(f->f_globals);
#endif
}

namespace {

// mapping.get(name) as a new reference, nullptr when absent.
PyObject* mapping_get(PyObject* map, PyObject* name) {
  if (PyDict_CheckExact(map)) {
    PyObject* v = PyDict_GetItemWithError(map, name);
    if (!v) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return nullptr;
    }
    Py_INCREF(v);
    return v;
  }
  PyObject* v = PyObject_GetItem(map, name);
  if (!v) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
  }
  return v;
}

}  // namespace

PyObject* Locals::get(PyObject* name) {
#if PY_VERSION_HEX >= 0x030D0000
  // Since 3.13 f_locals of a function frame is a live view; reading one
  // variable does not build a snapshot of all of them.
  PyObject* v = PyFrame_GetVar(f_, name);
  if (!v) {
    if (!PyErr_ExceptionMatches(PyExc_NameError)) throw py::error_already_set();
    PyErr_Clear();
  }
  return v;
#else
  if (!map_) {
#if PY_VERSION_HEX >= 0x030B0000
    map_ = PyFrame_GetLocals(f_);
    if (!map_) throw py::error_already_set();
#else
    if (PyFrame_FastToLocalsWithError(f_) < 0) throw py::error_already_set();
    map_ = f_->f_locals;
    if (!map_) {
      PyErr_SetString(PyExc_SystemError, "frame has no locals");
      throw py::error_already_set();
    }
    Py_INCREF(map_);
#endif
  }
  return mapping_get(map_, name);
#endif
}

PyObject* optional_attr(PyObject* obj, PyObject* name) {
  PyObject* out = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  int rc = PyObject_GetOptionalAttr(obj, name, &out);
#else
  int rc = _PyObject_LookupAttr(obj, name, &out);
#endif
  if (rc < 0) throw py::error_already_set();
  return out;
}

#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000

Resumption resumption(PyFrameObject* f, PyObject* call_arg) {
  Resumption r;
  r.lasti = PyFrame_GetLasti(f);
  r.thrown = call_arg && PyExceptionInstance_Check(call_arg);
  return r;
}

bool none_return_is_unwind(PyFrameObject* f, PyCodeObject* co, const Resumption& start) {
  int lasti = PyFrame_GetLasti(f);
  if (lasti < 0) return false;
  PyObject* bytes = PyCode_GetCode(co);  // without instrumentation
  if (!bytes) throw py::error_already_set();
  py::object hold = py::reinterpret_steal<py::object>(bytes);
  if (!PyBytes_Check(bytes) || lasti >= PyBytes_GET_SIZE(bytes)) return false;
  int op = static_cast<unsigned char>(PyBytes_AS_STRING(bytes)[lasti]);
  if (op == RETURN_VALUE || op == RETURN_CONST) return false;
  if (op == YIELD_VALUE) return start.thrown && lasti == start.lasti;
  return true;
}

#else

Resumption resumption(PyFrameObject*, PyObject*) { return {}; }

bool none_return_is_unwind(PyFrameObject*, PyCodeObject*, const Resumption&) { return false; }

#endif

Py_ssize_t request_code_slot(void (*free_fn)(void*)) {
#if PY_VERSION_HEX >= 0x030C0000
  return PyUnstable_Eval_RequestCodeExtraIndex(free_fn);
#else
  return _PyEval_RequestCodeExtraIndex(free_fn);
#endif
}

void* code_slot(PyCodeObject* co, Py_ssize_t slot) {
  void* out = nullptr;
#if PY_VERSION_HEX >= 0x030C0000
  if (PyUnstable_Code_GetExtra(reinterpret_cast<PyObject*>(co), slot, &out) < 0) {
#else
  if (_PyCode_GetExtra(reinterpret_cast<PyObject*>(co), slot, &out) < 0) {
#endif
    PyErr_Clear();
    return nullptr;
  }
  return out;
}

bool set_code_slot(PyCodeObject* co, Py_ssize_t slot, void* value) {
#if PY_VERSION_HEX >= 0x030C0000
  return PyUnstable_Code_SetExtra(reinterpret_cast<PyObject*>(co), slot, value) == 0;
#else
  return _PyCode_SetExtra(reinterpret_cast<PyObject*>(co), slot, value) == 0;
#endif
}

}  // namespace vm::callrecorder::frame_access
