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

py::object code_qualname(PyCodeObject* co) {
#if PY_VERSION_HEX >= 0x030B0000
  PyObject* q = co->co_qualname;
  if (q && PyUnicode_Check(q)) return py::reinterpret_borrow<py::object>(q);
#else
  (void)co;
#endif
  return py::object();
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

int last_instruction(PyFrameObject* f) {
#if PY_VERSION_HEX >= 0x030B0000
  return PyFrame_GetLasti(f);
#else
  return f->f_lasti;
#endif
}

py::object locals_copy(PyFrameObject* f) {
#if PY_VERSION_HEX >= 0x030B0000
  // A dict of the frame's own up to 3.12, a live view from 3.13 on.
  PyObject* map = PyFrame_GetLocals(f);
  if (!map) throw py::error_already_set();
  py::object view = py::reinterpret_steal<py::object>(map);
#else
  if (PyFrame_FastToLocalsWithError(f) < 0) throw py::error_already_set();
  if (!f->f_locals) return py::reinterpret_steal<py::object>(PyDict_New());
  py::object view = py::reinterpret_borrow<py::object>(f->f_locals);
#endif
  PyObject* copy = PyDict_Check(view.ptr()) ? PyDict_Copy(view.ptr())
                                            : PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), view.ptr());
  if (!copy) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(copy);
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

namespace vm::callrecorder::frame_access {

void show_profile_object(PyObject* obj) {
  PyThreadState* ts = PyThreadState_Get();
  PyObject* old = ts->c_profileobj;
  Py_XINCREF(obj);
  ts->c_profileobj = obj;
  Py_XDECREF(old);
}

bool thread_profile_is(PyObject* obj) { return PyThreadState_Get()->c_profileobj == obj; }

#if PY_VERSION_HEX >= 0x030C0000

namespace {

// The kinds of event, in the order of kEventNames.
enum Kind { kStart, kResume, kThrow, kReturn, kYield, kUnwind, kKinds };
const char* const kEventNames[kKinds] = {"PY_START", "PY_RESUME", "PY_THROW", "PY_RETURN", "PY_YIELD", "PY_UNWIND"};
// Tool ids tried in turn: first those the interpreter gives no role, the
// profiler's (which cProfile takes) last.
const int kToolOrder[] = {4, 3, 5, 0, 1, 2};
const char kToolName[] = "velmora callrecorder";

template <int K>
PyObject* callback(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  // The capsule's context is the monitor while it runs, null once stopped.
  auto* m = static_cast<Monitor*>(PyCapsule_GetContext(self));
  if (!m) {
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
  }
  return m->dispatch(K, args, nargs);
}

PyMethodDef g_defs[kKinds] = {
    {"py_start", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(callback<kStart>)), METH_FASTCALL, nullptr},
    {"py_resume", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(callback<kResume>)), METH_FASTCALL, nullptr},
    {"py_throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(callback<kThrow>)), METH_FASTCALL, nullptr},
    {"py_return", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(callback<kReturn>)), METH_FASTCALL, nullptr},
    {"py_yield", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(callback<kYield>)), METH_FASTCALL, nullptr},
    {"py_unwind", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(callback<kUnwind>)), METH_FASTCALL, nullptr},
};

// An error of the monitoring machinery surfaces in the program where the
// event happened, and the thread stops recording, as when the hook fails.
PyObject* raise_in_program() {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  if (PyThreadState_Get()->c_profilefunc == nullptr) show_profile_object(nullptr);
  else PyEval_SetProfile(nullptr, nullptr);
  PyErr_Restore(t, v, tb);
  return nullptr;
}

}  // namespace

Monitor::~Monitor() { stop(); }

bool Monitor::start() {
  monitoring_ = py::module_::import("sys").attr("monitoring");
  py::object use_tool_id = monitoring_.attr("use_tool_id");
  py::object get_tool = monitoring_.attr("get_tool");
  int tool = -1;
  for (int id : kToolOrder) {
    if (!get_tool(id).is_none()) continue;
    try {
      use_tool_id(id, kToolName);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      continue;
    }
    tool = id;
    break;
  }
  if (tool < 0) return false;
  tool_ = tool;
  try {
    set_local_events_ = monitoring_.attr("set_local_events");
    disable_ = monitoring_.attr("DISABLE");
    py::object events = monitoring_.attr("events");
    self_ = py::reinterpret_steal<py::object>(PyCapsule_New(this, nullptr, nullptr));
    if (!self_ || PyCapsule_SetContext(self_.ptr(), this) < 0) throw py::error_already_set();
    py::object register_callback = monitoring_.attr("register_callback");
    events_.assign(kKinds, 0);
    for (int k = 0; k < kKinds; ++k) {
      events_[k] = events.attr(kEventNames[k]).cast<int>();
      py::object fn = py::reinterpret_steal<py::object>(PyCFunction_New(&g_defs[k], self_.ptr()));
      if (!fn) throw py::error_already_set();
      register_callback(tool_, events_[k], fn);
    }
    // Code that an earlier user of this tool id switched off comes back.
    monitoring_.attr("restart_events")();
    // Starts, resumptions by a throw and exits by an exception everywhere;
    // the last two cannot be set per code object, and they fire only where
    // an exception is under way.
    monitoring_.attr("set_events")(tool_, events_[kStart] | events_[kThrow] | events_[kUnwind]);
  } catch (...) {
    stop();
    throw;
  }
  return true;
}

void Monitor::stop() {
  if (tool_ < 0) return;
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  // Each step on its own: one that fails leaves the others to be done.
  auto quietly = [](auto&& step) {
    try {
      step();
    } catch (py::error_already_set&) {
    }
    PyErr_Clear();
  };
  quietly([&] { monitoring_.attr("set_events")(tool_, 0); });
  for (PyObject* code : watched_) quietly([&] { set_local_events_(tool_, py::handle(code), 0); });
  for (int ev : events_) quietly([&] { monitoring_.attr("register_callback")(tool_, ev, py::none()); });
  quietly([&] { monitoring_.attr("free_tool_id")(tool_); });
  // Callbacks that could not be dropped find no monitor behind them.
  if (self_) PyCapsule_SetContext(self_.ptr(), nullptr);
  for (PyObject* code : watched_) Py_DECREF(code);
  watched_.clear();
  tool_ = -1;
  PyErr_Restore(t, v, tb);
}

bool Monitor::watch(PyObject* code) {
  if (watched_.count(code)) return true;
  PyObject* r = PyObject_CallFunction(set_local_events_.ptr(), "iOi", tool_, code,
                                      events_[kResume] | events_[kReturn] | events_[kYield]);
  if (!r) return false;
  Py_DECREF(r);
  Py_INCREF(code);
  watched_.insert(code);
  return true;
}

PyObject* Monitor::dispatch(int kind, PyObject* const* args, Py_ssize_t nargs) {
  if (tool_ < 0 || nargs < 2 || !PyCode_Check(args[0])) Py_RETURN_NONE;
  PyObject* code = args[0];
  PyObject* owner = owner_;
  if (kind == kStart) {
    if (!watched_.count(code)) {
      Interest in;
      Py_INCREF(owner);
      try {
        in = client_.interest(owner, reinterpret_cast<PyCodeObject*>(code));
      } catch (py::error_already_set& e) {
        Py_DECREF(owner);
        if (!thread_profile_is(owner)) return Py_NewRef(Py_None);  // not this thread's concern
        e.restore();
        return raise_in_program();
      }
      Py_DECREF(owner);
      if (in == Interest::none) return Py_NewRef(disable_.ptr());
      if (in == Interest::not_now || tool_ < 0) Py_RETURN_NONE;
      if (!watch(code)) {
        if (!thread_profile_is(owner)) {
          PyErr_Clear();
          Py_RETURN_NONE;
        }
        return raise_in_program();
      }
    }
  } else if (!watched_.count(code)) {
    Py_RETURN_NONE;
  }
  PyThreadState* ts = PyThreadState_Get();
  if (ts->c_profileobj != owner) Py_RETURN_NONE;
  PyFrameObject* frame = PyThreadState_GetFrame(ts);
  if (!frame) Py_RETURN_NONE;
  PyCodeObject* running = PyFrame_GetCode(frame);
  const bool same = reinterpret_cast<PyObject*>(running) == code;
  Py_DECREF(running);
  if (!same) {
    Py_DECREF(frame);
    Py_RETURN_NONE;
  }
  int what = kind <= kThrow ? PyTrace_CALL : PyTrace_RETURN;
  PyObject* arg = Py_None;
  if (kind == kThrow || kind == kReturn || kind == kYield) arg = nargs > 2 ? args[2] : Py_None;
  PyObject* raised = nullptr;
  if (kind == kUnwind) {
    arg = nullptr;
    // PY_UNWIND hands over the exception that leaves the frame.
    if (nargs > 2 && PyExceptionInstance_Check(args[2])) raised = args[2];
  }
  Py_INCREF(owner);
  int rc = client_.event(owner, frame, what, arg, raised);
  Py_DECREF(owner);
  Py_DECREF(frame);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

#else

Monitor::~Monitor() = default;
bool Monitor::start() { return false; }
void Monitor::stop() {}
bool Monitor::watch(PyObject*) { return false; }
PyObject* Monitor::dispatch(int, PyObject* const*, Py_ssize_t) { Py_RETURN_NONE; }

#endif

}  // namespace vm::callrecorder::frame_access
