#include "hook.hpp"

#include <Python.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "naming.hpp"
#include "pyref.hpp"
#include "statedigest.hpp"

namespace vm::callrecorder::hook {

namespace {

Py_ssize_t g_slot = -1;
uint64_t g_next_run = 1;
PyTypeObject* g_hook_type = nullptr;
bool g_profile_only = false;
// Name every function by the class walk, as on 3.10, also where the code
// object keeps its qualified name (for the recorder's own tests).
bool g_walk_classes = false;

struct HookObject {
  PyObject_HEAD
  Recorder* rec;   // owned
  bool active;     // false once the run has finished
  bool monitored;  // the events come through the monitoring API
};

}  // namespace

// What the hook knows about one code object. The code facts never change;
// the run facts belong to the run whose id they carry.
struct CodeInfo {
  // ---- code facts (filled when the code is first seen under a root)
  bool facts_ready = false;
  bool relative_file = false;      // the file name is taken from the working folder
  bool name_needs_frame = false;   // a local "self"/"cls" can exist (or a namespace body)
  py::object func;                 // co_name
  std::string func_utf8;
  // How calls of the code are named: by the function whose code it is
  // (its qualified name, "Outer.Inner.method", found from the code object
  // itself), or, for code defined inside a function (a "<locals>" part),
  // by the frame as before. On 3.10 the qualified name is found at the
  // first call, from the function the module's globals or classes hold.
  enum class Qual : char { unknown, known, by_frame };
  Qual qual = Qual::unknown;
  std::string qual_utf8;
  int walks = 0;                   // class walks that found no function running the code
  // argument layout and global names, on the first capture
  bool layout_ready = false;
  std::vector<py::object> args;
  std::vector<char> self_or_cls;
  py::object varargs, varkw;
  std::vector<py::object> global_names;

  // ---- run facts
  uint64_t run = 0;
  std::string cwd;                 // for relative file names: the folder they were resolved from
  bool under_root = false;
  bool candidate = false;          // can carry a target name in this run
  bool module_shape = false;       // the name cannot be made relative to the root
  std::string module;
  py::object fixed_name;           // the name when it never depends on the frame
  long long* counter = nullptr;    // that name's call counter
};

namespace {

void free_info(void* p) { delete static_cast<CodeInfo*>(p); }

bool contains_name(PyObject* tuple, const char* a, const char* b) {
  if (!tuple || !PyTuple_Check(tuple)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) {
    PyObject* n = PyTuple_GET_ITEM(tuple, i);
    if (PyUnicode_Check(n) && (PyUnicode_CompareWithASCIIString(n, a) == 0 || PyUnicode_CompareWithASCIIString(n, b) == 0))
      return true;
  }
  return false;
}

void load_code_facts(CodeInfo& ci, PyCodeObject* co) {
  PyObject* code = reinterpret_cast<PyObject*>(co);
  ci.func = steal(PyObject_GetAttrString(code, "co_name"));
  ci.func_utf8 = vm::text::to_utf8(ci.func);
  PyObject* filename = co->co_filename;
  ci.relative_file = !(PyUnicode_Check(filename) && PyUnicode_GET_LENGTH(filename) > 0 &&
                       PyUnicode_READ_CHAR(filename, 0) == '/');
  bool needs = !(co->co_flags & CO_OPTIMIZED);
  for (const char* attr : {"co_varnames", "co_cellvars", "co_freevars"}) {
    py::object names = steal(PyObject_GetAttrString(code, attr));
    needs = needs || contains_name(names.ptr(), "self", "cls");
  }
  ci.name_needs_frame = needs;
  ci.facts_ready = true;
}

void load_layout(CodeInfo& ci, PyCodeObject* co) {
  PyObject* code = reinterpret_cast<PyObject*>(co);
  py::object varnames = steal(PyObject_GetAttrString(code, "co_varnames"));
  py::object names = steal(PyObject_GetAttrString(code, "co_names"));
  Py_ssize_t nvar = PyTuple_GET_SIZE(varnames.ptr());
  Py_ssize_t n = co->co_argcount + co->co_kwonlyargcount;
  auto at = [&](Py_ssize_t i) { return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(varnames.ptr(), i)); };
  const auto& k = capture::Names::get();
  for (Py_ssize_t i = 0; i < n && i < nvar; ++i) {
    py::object name = at(i);
    int is_self = PyObject_RichCompareBool(name.ptr(), k.self.ptr(), Py_EQ);
    int is_cls = PyObject_RichCompareBool(name.ptr(), k.cls.ptr(), Py_EQ);
    if (is_self < 0 || is_cls < 0) fail();
    ci.args.push_back(name);
    ci.self_or_cls.push_back(static_cast<char>(is_self ? 1 : is_cls ? 2 : 0));
  }
  if ((co->co_flags & CO_VARARGS) && n < nvar) ci.varargs = at(n++);
  if ((co->co_flags & CO_VARKEYWORDS) && n < nvar) ci.varkw = at(n);
  py::object local_set = steal(PySet_New(varnames.ptr()));
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.ptr()); ++i) {
    PyObject* g = PyTuple_GET_ITEM(names.ptr(), i);
    int local = PySet_Contains(local_set.ptr(), g);
    if (local < 0) fail();
    if (!local) ci.global_names.push_back(py::reinterpret_borrow<py::object>(g));
  }
  ci.layout_ready = true;
}

// The running test's id from PYTEST_CURRENT_TEST ("file::Class::test[x] (call)"
// gives "test[x]"), or None.
py::object pytest_test_id() {
  const char* v = std::getenv("PYTEST_CURRENT_TEST");
  if (!v) return py::none();
  std::string_view pct(v);
  if (pct.find("::") == std::string_view::npos || pct.find(" (") == std::string_view::npos) return py::none();
  std::string_view part = pct.substr(pct.rfind("::") + 2);
  size_t cut = part.rfind(" (");
  if (cut != std::string_view::npos) part = part.substr(0, cut);
  return vm::text::fs_to_py(part);
}

void set(PyObject* d, PyObject* k, PyObject* v) {
  if (PyDict_SetItem(d, k, v) < 0) fail();
}

// Reads a local for naming: an AttributeError counts as "absent".
PyObject* local_for_name(frame_access::Locals& locals, PyObject* name) {
  try {
    return locals.get(name);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    return nullptr;
  }
}

// Whether `f`, a function or a static or class method, runs `co`.
bool runs_code(PyObject* f, PyCodeObject* co) {
  if (!f) return false;
  if (PyFunction_Check(f)) return PyFunction_GET_CODE(f) == reinterpret_cast<PyObject*>(co);
  // staticmethod and classmethod objects hand out their function as __func__.
  if (Py_TYPE(f) == &PyStaticMethod_Type || Py_TYPE(f) == &PyClassMethod_Type) {
    PyObject* inner = frame_access::optional_attr(f, py::str("__func__").ptr());
    py::object hold = py::reinterpret_steal<py::object>(inner);
    return inner && PyFunction_Check(inner) && PyFunction_GET_CODE(inner) == reinterpret_cast<PyObject*>(co);
  }
  return false;
}

PyObject* unwrap_function(PyObject* f) {
  if (PyFunction_Check(f)) return f;
  PyObject* inner = frame_access::optional_attr(f, py::str("__func__").ptr());
  Py_XDECREF(inner);  // the wrapper holds it
  return inner;
}

// d[name] of an exact dict (borrowed), or null.
PyObject* dict_item(PyObject* d, PyObject* name) {
  if (!d || !PyDict_CheckExact(d)) return nullptr;
  PyObject* v = PyDict_GetItemWithError(d, name);
  if (!v && PyErr_Occurred()) fail();
  return v;
}

PyObject* class_function(PyTypeObject* t, PyObject* name, PyCodeObject* co) {
  PyObject* mro = t->tp_mro;
  for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
    auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    PyObject* v = dict_item(base->tp_dict, name);
    if (v && runs_code(v, co)) return unwrap_function(v);
  }
  return nullptr;
}

// The function whose code `co` is, where the program keeps it: a global
// of its name, a method of the class of the call's object (or class), or
// the class named along its qualified name. A null object when it is not
// found that way.
py::object find_function(PyFrameObject* frame, PyCodeObject* co, CodeInfo& ci, frame_access::Locals& locals) {
  const auto& k = capture::Names::get();
  py::object g = frame_access::globals(frame);
  PyObject* name = ci.func.ptr();
  if (PyObject* f = dict_item(g.ptr(), name); f && runs_code(f, co)) return py::reinterpret_borrow<py::object>(f);
  for (PyObject* local : {k.self.ptr(), k.cls.ptr()}) {
    py::object obj = py::reinterpret_steal<py::object>(local_for_name(locals, local));
    if (!obj || obj.is_none()) continue;
    PyTypeObject* t = PyType_Check(obj.ptr()) && local == k.cls.ptr() ? reinterpret_cast<PyTypeObject*>(obj.ptr())
                                                                        : Py_TYPE(obj.ptr());
    if (PyObject* f = class_function(t, name, co)) return py::reinterpret_borrow<py::object>(f);
  }
#if PY_VERSION_HEX >= 0x030B0000
  // A method of a class defined at module level, reached without an object.
  py::object qual = steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(co), "co_qualname"));
  py::object parts = steal(PyUnicode_Split(qual.ptr(), py::str(".").ptr(), -1));
  Py_ssize_t n = PyList_GET_SIZE(parts.ptr());
  PyObject* holder = n >= 2 ? dict_item(g.ptr(), PyList_GET_ITEM(parts.ptr(), 0)) : nullptr;
  for (Py_ssize_t i = 1; holder && PyType_Check(holder) && i < n - 1; ++i)
    holder = dict_item(reinterpret_cast<PyTypeObject*>(holder)->tp_dict, PyList_GET_ITEM(parts.ptr(), i));
  if (holder && PyType_Check(holder)) {
    PyObject* f = dict_item(reinterpret_cast<PyTypeObject*>(holder)->tp_dict, name);
    if (f && runs_code(f, co)) return py::reinterpret_borrow<py::object>(unwrap_function(f));
  }
#endif
  return py::object();
}

// ---- the function whose code runs (3.10, where code keeps no qualified name)

constexpr int kMaxWalks = 8;          // walks that found nothing, before the frame names the code
constexpr size_t kMaxClasses = 4096;  // classes looked into per walk

// The function object behind `v` whose code is `co` (borrowed), or null:
// `v` itself, or what it wraps (naming::inner_callable), a property's
// accessors included.
PyObject* function_running(PyObject* v, PyCodeObject* co, int depth = 0) {
  for (int hop = 0; v && hop < naming::kMaxHops && depth < naming::kMaxHops; ++hop) {
    if (PyFunction_Check(v) && PyFunction_GET_CODE(v) == reinterpret_cast<PyObject*>(co)) return v;
    for (const py::object& part : naming::property_parts(v))
      if (PyObject* found = function_running(part.ptr(), co, depth + 1)) return found;
    v = naming::inner_callable(v);
  }
  return nullptr;
}

// The qualified name of the function that runs `co` (its __qualname__),
// looked for as a global of the code's name, then in the classes the
// module's globals hold and the classes nested in them; null when none
// holds it.
py::object qualname_by_classes(PyFrameObject* frame, PyCodeObject* co, const CodeInfo& ci) {
  py::object g = frame_access::globals(frame);
  if (!PyDict_Check(g.ptr())) return py::object();
  PyObject* found = nullptr;
  if (PyObject* f = PyDict_GetItemWithError(g.ptr(), ci.func.ptr())) found = function_running(f, co);
  if (!found && PyErr_Occurred()) fail();
  std::vector<py::object> classes;
  std::unordered_set<PyObject*> seen;
  auto take_classes = [&](PyObject* dict) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value))
      if (PyType_Check(value) && seen.insert(value).second)
        classes.push_back(py::reinterpret_borrow<py::object>(value));
  };
  if (!found) take_classes(g.ptr());
  for (size_t i = 0; !found && i < classes.size() && i < kMaxClasses; ++i) {
    PyObject* dict = reinterpret_cast<PyTypeObject*>(classes[i].ptr())->tp_dict;
    if (!dict || !PyDict_Check(dict)) continue;
    py::object hold = py::reinterpret_borrow<py::object>(dict);
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (!found && PyDict_Next(dict, &pos, &key, &value)) found = function_running(value, co);
    if (!found) take_classes(dict);
  }
  if (!found) return py::object();
  return naming::function_qualname(found, !g_walk_classes);
}

// Decides how calls of `co` are named: by its qualified name when the
// code object keeps one, else (3.10) by the function the module holds,
// which needs a frame of the code; code defined inside a function keeps
// the frame's naming.
void qualify(CodeInfo& ci, PyCodeObject* co, PyFrameObject* frame) {
  if (ci.qual != CodeInfo::Qual::unknown) return;
  py::object q = g_walk_classes ? py::object() : frame_access::code_qualname(co);
  // A module or class body without a qualified name: its code's name.
  if (!q && !(co->co_flags & CO_OPTIMIZED)) q = ci.func;
  if (!q && !frame) return;
  if (!q) q = qualname_by_classes(frame, co, ci);
  if (!q) {
    if (++ci.walks >= kMaxWalks) ci.qual = CodeInfo::Qual::by_frame;
    return;
  }
  std::string text = vm::text::to_utf8(q);
  if (text.find("<locals>") != std::string::npos) {
    ci.qual = CodeInfo::Qual::by_frame;
    return;
  }
  ci.qual_utf8 = std::move(text);
  ci.qual = CodeInfo::Qual::known;
}

// Whether argument `i` of the call holds the very object that is its
// default: the caller did not pass it (or passed the default itself).
bool holds_default(PyObject* func, PyCodeObject* co, const CodeInfo& ci, size_t i, PyObject* value) {
  if (!func || !PyFunction_Check(func)) return false;
  Py_ssize_t pos = static_cast<Py_ssize_t>(i);
  if (pos < co->co_argcount) {
    PyObject* defaults = PyFunction_GetDefaults(func);
    if (!defaults || !PyTuple_Check(defaults)) return false;
    Py_ssize_t first = co->co_argcount - PyTuple_GET_SIZE(defaults);
    return pos >= first && PyTuple_GET_ITEM(defaults, pos - first) == value;
  }
  PyObject* kw = PyFunction_GetKwDefaults(func);
  PyObject* d = dict_item(kw, ci.args[i].ptr());
  return d && d == value;
}

int trace(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg) {
  auto* h = reinterpret_cast<HookObject*>(obj);
  if (h->rec && h->rec->waits()) h->rec->on_other_event(what);
  if (what != PyTrace_CALL && what != PyTrace_RETURN) return 0;
  if (!h->active || !h->rec) return 0;
  // Most frames run code already known to concern no target: turned away
  // from the code object's cached facts alone.
  if (h->rec->passes_over(frame)) return 0;
  // The interpreter passes its profile object borrowed. The event may run
  // program code that lets other threads in, and one of them may end the
  // run and drop the hook meanwhile: the recorder must outlive the event.
  Py_INCREF(obj);
  int rc = h->rec->on_event(frame, what, arg);
  Py_DECREF(obj);
  return rc;
}

void hook_dealloc(PyObject* self) {
  auto* h = reinterpret_cast<HookObject*>(self);
  delete h->rec;
  h->rec = nullptr;
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// The hook object is callable like the profile function it stands for, so
// that a program which saves sys.getprofile() and installs it again later
// keeps recording through the interpreter's own trampoline.
PyObject* hook_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject *frame, *event, *arg;
  static const char* kwlist[] = {"frame", "event", "arg", nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!UO:profile_func", const_cast<char**>(kwlist), &PyFrame_Type,
                                   &frame, &event, &arg))
    return nullptr;
  int what = -1;
  if (PyUnicode_CompareWithASCIIString(event, "call") == 0)
    what = PyTrace_CALL;
  else if (PyUnicode_CompareWithASCIIString(event, "return") == 0)
    what = PyTrace_RETURN;
  // Under the monitoring API a thread that shows the hook as its profile
  // object has its events from there already.
  if (reinterpret_cast<HookObject*>(self)->monitored) Py_RETURN_NONE;
  if (what >= 0 && trace(self, reinterpret_cast<PyFrameObject*>(frame), what, arg) < 0) return nullptr;
  Py_RETURN_NONE;
}

frame_access::Interest monitor_interest(PyObject* owner, PyCodeObject* co) {
  auto* h = reinterpret_cast<HookObject*>(owner);
  if (!h->active || !h->rec) return frame_access::Interest::not_now;
  return h->rec->interest(co);
}

int monitor_event(PyObject* owner, PyFrameObject* frame, int what, PyObject* arg, PyObject* raised) {
  auto* h = reinterpret_cast<HookObject*>(owner);
  if (!h->active || !h->rec) return 0;
  return h->rec->on_event(frame, what, arg, raised);
}

#if PY_VERSION_HEX < 0x030C0000
// ---- The exception sight (interpreters before 3.12)
//
// A profile function is told that a frame was left by an exception, not
// which one: the interpreter sets the exception aside while it runs. The
// trace function is handed each exception where it arrives in a frame, so
// when a recorded call is left by an exception on a thread that nothing
// else traces, the recorder sets a C-level trace function of its own there
// (with no object: sys.gettrace() still reports None, and no audit event
// is raised), and the call waits for the exception's arrival in its
// caller's frame: the next event of the thread, but for that of a built-in
// function it passes through. The exception is the call's when its
// traceback runs from that frame straight into the call's frame. Anything
// else in between (the exception dropped on the way, no Python caller)
// leaves the call without a case, as before. Either way the trace function
// goes at once: no line of the program runs traced. An exception caught
// inside the call never reaches its caller, so it is never the call's.
int exc_sight(PyObject*, PyFrameObject* frame, int what, PyObject* arg) {
  PyObject* hook = PyThreadState_Get()->c_profileobj;
  if (!hook || !g_hook_type || Py_TYPE(hook) != g_hook_type) return 0;
  auto* h = reinterpret_cast<HookObject*>(hook);
  if (!h->rec || !h->rec->waits()) return 0;
  Py_INCREF(hook);
  h->rec->on_sight(frame, what, arg);
  Py_DECREF(hook);
  return 0;
}

// Sets or clears the thread's trace function, and, outside an event (where
// the interpreter does it itself when the event ends), whether the thread
// runs the tracing path.
void set_sight(PyThreadState* ts, bool on) {
  ts->c_tracefunc = on ? exc_sight : nullptr;
  if (ts->tracing != 0) return;
  const bool any = ts->c_tracefunc != nullptr || ts->c_profilefunc != nullptr;
#if PY_VERSION_HEX >= 0x030B0000
  ts->cframe->use_tracing = any ? 255 : 0;
#else
  ts->cframe->use_tracing = any ? 1 : 0;
#endif
}
#endif

// Whether an exception that leaves a call is its outcome: a generator
// closed (GeneratorExit thrown into it) ends when its consumer lets it go,
// a moment the garbage collector may choose, not by what it computes.
bool outcome_of_call(PyObject* raised) { return !PyErr_GivenExceptionMatches(raised, PyExc_GeneratorExit); }

PyObject* hook_repr(PyObject*) { return PyUnicode_FromString("<callrecorder profile_func>"); }

}  // namespace

Recorder::Recorder(RunSettings settings) : settings_(std::move(settings)), run_id_(g_next_run++) {
  target_list_.assign(settings_.targets.begin(), settings_.targets.end());
}

py::object Recorder::create(RunSettings settings) {
  if (g_slot < 0) {
    g_slot = frame_access::request_code_slot(free_info);
    if (g_slot < 0) fail();
  }
  py::object hook = steal(g_hook_type->tp_alloc(g_hook_type, 0));
  auto* h = reinterpret_cast<HookObject*>(hook.ptr());
  h->rec = new Recorder(std::move(settings));
  h->rec->hook_obj_ = hook.ptr();
  h->active = true;
  h->monitored = false;
  if (frame_access::monitoring_available() && !g_profile_only)
    h->rec->monitor_ = std::make_unique<frame_access::Monitor>(hook.ptr(),
                                                               frame_access::EventClient{monitor_interest, monitor_event});
  return hook;
}

Recorder& Recorder::of(py::handle hook) { return *reinterpret_cast<HookObject*>(hook.ptr())->rec; }

Recorder::~Recorder() { Py_XDECREF(prev_obj_); }

void Recorder::install() {
  PyThreadState* ts = PyThreadState_Get();
  prev_func_ = ts->c_profilefunc;
  prev_obj_ = ts->c_profileobj;
  Py_XINCREF(prev_obj_);
  bool started = false;
  if (monitor_) {
    try {
      started = monitor_->start();
    } catch (py::error_already_set& e) {
      // The monitoring API failed (the module replaced, say): the profile
      // function records just the same.
      if (!e.matches(PyExc_Exception)) throw;
    }
  }
  if (started) {
    // The former profile function gets no events while the run lasts, and
    // the program sees the hook as its profile function; the interpreter
    // keeps its fast path, as no profile function is in force.
    PyEval_SetProfile(nullptr, nullptr);
    if (ts->c_profilefunc == nullptr) {
      frame_access::show_profile_object(hook_obj_);
      reinterpret_cast<HookObject*>(hook_obj_)->monitored = true;
      monitored_ = true;
      installed_ = true;
      return;
    }
    monitor_->stop();  // an audit hook refused the change
  }
  monitor_.reset();
  PyEval_SetProfile(trace, hook_obj_);
  installed_ = true;
}

frame_access::Interest Recorder::interest(PyCodeObject* co) {
  CodeInfo* ci = info_for(co);
  if (ci->under_root && ci->candidate) return frame_access::Interest::watch;
  // A relative file name may mean a file under the root once the program
  // changes its working folder.
  return ci->relative_file ? frame_access::Interest::not_now : frame_access::Interest::none;
}

bool walk_classes(int force) {
  if (force >= 0) g_walk_classes = force > 0;
  return g_walk_classes;
}

const char* choose_mechanism(const char* force) {
  if (force) g_profile_only = std::strcmp(force, "profile") == 0;
  return frame_access::monitoring_available() && !g_profile_only ? "monitoring" : "profile";
}

void Recorder::uninstall() {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyEval_SetProfile(prev_func_, prev_obj_);
  Py_CLEAR(prev_obj_);
  PyErr_Restore(t, v, tb);
  installed_ = false;
}

void Recorder::finish() {
  reinterpret_cast<HookObject*>(hook_obj_)->active = false;
  waits_.clear();
#if PY_VERSION_HEX < 0x030C0000
  // Every thread's exception sight goes with the run (before the profile
  // function, so that a thread left with neither leaves the tracing path).
  for (PyThreadState* each = PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(PyThreadState_Get())); each;
       each = PyThreadState_Next(each))
    if (each->c_tracefunc == exc_sight) set_sight(each, false);
#endif
  if (installed_) uninstall();
  if (monitor_) monitor_->stop();
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  frame_access::remove_profile_everywhere(hook_obj_);
  // Threads the program starts later would be handed the finished hook.
  if (PyObject* threading = PyImport_GetModule(py::str("threading").ptr())) {
    PyObject* handed = PyObject_GetAttrString(threading, "_profile_hook");
    if (handed == hook_obj_) PyObject_SetAttrString(threading, "_profile_hook", Py_None);
    Py_XDECREF(handed);
    Py_DECREF(threading);
  }
  PyErr_Clear();
  PyErr_Restore(t, v, tb);
}

bool Recorder::passes_over(PyFrameObject* frame) const {
  PyCodeObject* co = frame_access::code(frame);
  auto* ci = static_cast<const CodeInfo*>(frame_access::code_slot(co, g_slot));
  Py_DECREF(co);
  return ci && ci->run == run_id_ && !ci->relative_file && !(ci->under_root && ci->candidate);
}

bool Recorder::is_target(const std::string& name) const {
  return settings_.record_all || settings_.targets.count(name) > 0;
}

CodeInfo* Recorder::info_for(PyCodeObject* co) {
  auto* ci = static_cast<CodeInfo*>(frame_access::code_slot(co, g_slot));
  if (!ci) {
    ci = new CodeInfo();
    if (!frame_access::set_code_slot(co, g_slot, ci)) {
      delete ci;
      fail();
    }
  }
  if (ci->run != run_id_) {
    refresh(*ci, co);
  } else if (ci->relative_file) {
    // A relative file name means another file once the program changes
    // its working folder.
    const char* cwd = ::getcwd(cwd_buf_, sizeof cwd_buf_);
    if ((cwd ? std::string_view(cwd) : std::string_view()) != ci->cwd) refresh(*ci, co);
  }
  return ci;
}

void Recorder::refresh(CodeInfo& ci, PyCodeObject* co) {
  ci.run = run_id_;
  ci.under_root = ci.candidate = ci.module_shape = false;
  ci.module.clear();
  ci.fixed_name = py::object();
  ci.counter = nullptr;
  if (!ci.facts_ready) {
    PyObject* filename = co->co_filename;
    ci.relative_file = !(PyUnicode_Check(filename) && PyUnicode_GET_LENGTH(filename) > 0 &&
                         PyUnicode_READ_CHAR(filename, 0) == '/');
  }
  if (ci.relative_file) {
    // "<frozen posixpath>", "<string>": code that comes from no file, which
    // a script running in the repository's root folder must not turn into
    // a file of the repository.
    PyObject* filename = co->co_filename;
    if (PyUnicode_Check(filename) && PyUnicode_GET_LENGTH(filename) > 0 && PyUnicode_READ_CHAR(filename, 0) == '<')
      return;
    const char* cwd = ::getcwd(cwd_buf_, sizeof cwd_buf_);
    ci.cwd = cwd ? cwd : "";
    if (!cwd) return;
  }
  std::string resolved;
  if (!naming::try_resolve(co->co_filename, resolved)) return;
  auto rel = naming::relative_to(resolved, settings_.root);
  if (!rel) return;
  if (!ci.facts_ready) load_code_facts(ci, co);
  ci.under_root = true;
  auto module = naming::module_part(*rel);
  if (!module) {
    ci.module_shape = true;
  } else {
    ci.module = std::move(*module);
  }
  qualify(ci, co, nullptr);
  settle(ci);
}

void Recorder::settle(CodeInfo& ci) {
  ci.candidate = false;
  ci.fixed_name = py::object();
  ci.counter = nullptr;
  // The name never depends on the frame where the code's qualified name
  // is known, or where no local can name a class.
  bool fixed = false;
  std::string fixed_text;
  if (!ci.module_shape && ci.qual == CodeInfo::Qual::known) {
    fixed = true;
    fixed_text = ci.module + "." + ci.qual_utf8;
  } else if (!ci.module_shape && ci.qual == CodeInfo::Qual::by_frame && !ci.name_needs_frame) {
    fixed = true;
    fixed_text = ci.module + "." + ci.func_utf8;
  }
  if (settings_.record_all) {
    ci.candidate = true;
  } else if (fixed) {
    ci.candidate = settings_.targets.count(fixed_text) > 0;
  } else {
    // Whatever the class part or module-name shape, the name ends in
    // "." + the function name (or is the bare function name).
    std::string tail = "." + ci.func_utf8;
    for (const auto& t : target_list_)
      if (t == ci.func_utf8 || vm::text::ends_with(t, tail)) {
        ci.candidate = true;
        break;
      }
  }
  if (fixed && ci.candidate) {
    ci.fixed_name = vm::text::to_py(fixed_text);
    ci.counter = &counters_[fixed_text];
  }
}

void Recorder::module_shape_name(PyFrameObject* frame, const CodeInfo& ci) {
  py::object g = frame_access::globals(frame);
  const auto& k = capture::Names::get();
  py::object mod;
  if (PyDict_Check(g.ptr())) {
    PyObject* v = PyDict_GetItemWithError(g.ptr(), k.dunder_name.ptr());
    if (!v && PyErr_Occurred()) fail();
    if (v) mod = py::reinterpret_borrow<py::object>(v);
  } else {
    PyObject* v = program_code([&] { return PyObject_GetItem(g.ptr(), k.dunder_name.ptr()); });
    if (!v) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) fail();
      PyErr_Clear();
    } else {
      mod = py::reinterpret_steal<py::object>(v);
    }
  }
  int truth = 0;
  if (mod) {
    truth = program_code([&] { return PyObject_IsTrue(mod.ptr()); });
    if (truth < 0) fail();
  }
  if (truth) {
    py::object text = steal(program_code([&] { return PyObject_Str(mod.ptr()); }));
    name_buf_ = vm::text::to_utf8(text);
    name_buf_ += '.';
    name_buf_ += ci.qual == CodeInfo::Qual::known ? ci.qual_utf8 : ci.func_utf8;
  } else {
    name_buf_ = ci.qual == CodeInfo::Qual::known ? ci.qual_utf8 : ci.func_utf8;
  }
}

bool Recorder::name_frame(PyFrameObject* frame, CodeInfo& ci, frame_access::Locals& locals) {
  if (ci.module_shape) {
    module_shape_name(frame, ci);
    return is_target(name_buf_);
  }
  if (ci.qual == CodeInfo::Qual::known) {
    name_buf_ = ci.module;
    name_buf_ += '.';
    name_buf_ += ci.qual_utf8;
    return is_target(name_buf_);
  }
  // Code defined inside a function (or, on 3.10, code no function of the
  // module is found to run): the class part comes from the frame's local
  // self or cls.
  const auto& k = capture::Names::get();
  py::object class_name;
  try {
    PyObject* self_obj = nullptr;
    bool no_class_part = false;
    py::object hold_self = py::reinterpret_steal<py::object>(local_for_name(locals, k.self.ptr()));
    if (hold_self) {
      int truth = program_code([&] { return PyObject_IsTrue(hold_self.ptr()); });
      if (truth < 0) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
          // An attribute error of the look-up leaves no object to name
          // the class by: the name has no class part.
          PyErr_Clear();
          no_class_part = true;
        } else {
          // Any other ordinary exception (the ambiguous truth of an
          // array, say) gives the module-name shape rather than an error
          // in the program.
          if (!PyErr_ExceptionMatches(PyExc_Exception)) fail();
          PyErr_Clear();
          module_shape_name(frame, ci);
          return is_target(name_buf_);
        }
      }
      if (truth > 0) self_obj = hold_self.ptr();
    }
    py::object hold_cls;
    bool named_by_cls = false;
    if (!self_obj && !no_class_part) {
      hold_cls = py::reinterpret_steal<py::object>(local_for_name(locals, k.cls.ptr()));
      if (hold_cls && !hold_cls.is_none()) {
        self_obj = hold_cls.ptr();
        named_by_cls = true;
      }
    }
    // A class method is named after the class it is called through, as a
    // method is after the class of its instance; a `cls` that is no class
    // names its type.
    if (self_obj && named_by_cls && PyType_Check(self_obj))
      class_name = capture::own_name_text(reinterpret_cast<PyTypeObject*>(self_obj));
    else if (self_obj)
      class_name = capture::type_name_text(self_obj);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    module_shape_name(frame, ci);
    return is_target(name_buf_);
  }
  name_buf_ = ci.module;
  name_buf_ += '.';
  if (class_name) {
    name_buf_ += vm::text::to_utf8(class_name);
    name_buf_ += '.';
  }
  name_buf_ += ci.func_utf8;
  return is_target(name_buf_);
}

int Recorder::on_event(PyFrameObject* frame, int what, PyObject* arg, PyObject* raised) {
  try {
    py::object code = steal(reinterpret_cast<PyObject*>(frame_access::code(frame)));
    CodeInfo* ci = info_for(reinterpret_cast<PyCodeObject*>(code.ptr()));
    if (!ci->under_root || !ci->candidate) return 0;
    if (what == PyTrace_CALL && ci->qual == CodeInfo::Qual::unknown) {
      // 3.10: the function the module holds for this code names it.
      qualify(*ci, reinterpret_cast<PyCodeObject*>(code.ptr()), frame);
      if (ci->qual != CodeInfo::Qual::unknown) {
        settle(*ci);
        if (!ci->candidate) return 0;
      }
    }
    frame_access::Locals locals(frame);
    if (what == PyTrace_CALL) {
      if (!ci->layout_ready) load_layout(*ci, reinterpret_cast<PyCodeObject*>(code.ptr()));
      if (ci->fixed_name) {
        if (*ci->counter >= settings_.max_cases) return 0;
        on_call(frame, arg, *ci, locals, ci->fixed_name, *ci->counter);
      } else {
        if (!name_frame(frame, *ci, locals)) return 0;
        long long& counter = counters_[name_buf_];
        if (counter >= settings_.max_cases) return 0;
        on_call(frame, arg, *ci, locals, vm::text::to_py(name_buf_), counter);
      }
    } else {
      if (!ci->fixed_name && !name_frame(frame, *ci, locals)) {
        // Named otherwise at its end than at its start (a rebound self):
        // the call leaves no case.
        frame_calls_.erase(frame);
        return 0;
      }
      on_return(frame, reinterpret_cast<PyCodeObject*>(code.ptr()), arg, raised);
    }
    return 0;
  } catch (const std::exception&) {
    vm::py_util::set_error_from_current();
  }
  // A C-level profile function that fails stays installed unless it removes
  // itself; the error then surfaces in the program where the event happened.
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyEval_SetProfile(nullptr, nullptr);
  PyErr_Restore(t, v, tb);
  return -1;
}

void Recorder::on_call(PyFrameObject* frame, PyObject* arg, CodeInfo& ci, frame_access::Locals& locals,
                       py::object name, long long& counter) {
  long long idx = ++counter;
  document::PendingCall call;
  call.fq_name = std::move(name);
  call.idx_key = steal(PyUnicode_FromFormat("%lld", idx));
  try {
    capture_inputs(frame, ci, locals, call);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // A failed capture still records the call, with nothing captured.
    call.input_values = py::dict();
    call.input_types = py::dict();
    call.globals_used = py::dict();
    call.param_states = py::dict();
    call.self_state = py::none();
    call.self_state_warnings = py::list();
    call.constructor_args = py::none();
    call.watched.clear();
  }
  call.pytest_test_id = pytest_test_id();
  call.resumed = frame_access::resumption(frame, arg);
  {
    py::object code = steal(reinterpret_cast<PyObject*>(frame_access::code(frame)));
    auto* co = reinterpret_cast<PyCodeObject*>(code.ptr());
    call.first_line = co->co_firstlineno;
    call.generator = (co->co_flags & (CO_GENERATOR | CO_ASYNC_GENERATOR)) != 0;
  }
  call.call_time = document::wall_clock();
  frame_calls_.insert_or_assign(frame, std::move(call));
}

void Recorder::capture_inputs(PyFrameObject* frame, CodeInfo& ci, frame_access::Locals& locals,
                              document::PendingCall& call) {
  const auto& k = capture::Names::get();
  PyObject* iv = call.input_values.ptr();
  PyObject* it = call.input_types.ptr();

  // What the caller passed is watched, each value under the name it has
  // in the call; a default the caller did not pass is not.
  auto watch = [&](py::object name, const py::object& value) {
    call.watched.push_back({std::move(name), value, statedigest::of(value.ptr())});
  };
  py::object code = steal(reinterpret_cast<PyObject*>(frame_access::code(frame)));
  auto* co = reinterpret_cast<PyCodeObject*>(code.ptr());
  bool func_looked = false;
  py::object func;
  auto passed = [&](size_t i, PyObject* value) {
    if (!func_looked) {
      func = find_function(frame, co, ci, locals);
      func_looked = true;
    }
    return !holds_default(func.ptr(), co, ci, i, value);
  };

  for (size_t i = 0; i < ci.args.size(); ++i) {
    PyObject* name = ci.args[i].ptr();
    py::object value = py::reinterpret_steal<py::object>(locals.get(name));
    if (ci.self_or_cls[i]) {
      if (!value || value.is_none()) continue;
      set(iv, name, capture::type_name_text(value.ptr()).ptr());
      set(it, name, k.class_object.ptr());
      // The object a method runs on, or the class a class method is given.
      if ((ci.self_or_cls[i] == 1 && !PyType_Check(value.ptr())) ||
          (ci.self_or_cls[i] == 2 && PyType_Check(value.ptr())))
        watch(py::reinterpret_borrow<py::object>(name), value);
      continue;
    }
    if (!value) {
      set(iv, name, capture::safe_repr(k.missing_text.ptr()).ptr());
      set(it, name, capture::type_name_text(k.missing_text.ptr()).ptr());
      continue;
    }
    py::object attrs;
    // A class by its type, not by what its __class__ says: asking runs the
    // program's __getattribute__.
    if (!value.is_none() && !PyType_Check(value.ptr()) && capture::has_instance_dict(value.ptr(), &attrs)) {
      // An object: its type name here, its state under "param_states".
      py::dict snap = capture_.snapshot(value.ptr(), attrs.ptr());
      set(call.param_states.ptr(), name, snap.ptr());
      set(iv, name, capture::type_name_text(value.ptr()).ptr());
      set(it, name, k.class_object.ptr());
      if (passed(i, value.ptr())) watch(py::reinterpret_borrow<py::object>(name), value);
      continue;
    }
    py::object text = capture::safe_repr(value.ptr());
    set(iv, name, text.ptr());
    set(it, name, capture::type_name_text(value.ptr()).ptr());
    if (!document::never_changes(value.ptr()) && passed(i, value.ptr()))
      watch(py::reinterpret_borrow<py::object>(name), value);
  }
  for (int star = 0; star < 2; ++star) {
    const py::object& name = star == 0 ? ci.varargs : ci.varkw;
    if (!name) continue;
    py::object value = py::reinterpret_steal<py::object>(locals.get(name.ptr()));
    if (!value) value = star == 0 ? py::object(py::tuple()) : py::object(py::dict());
    set(iv, name.ptr(), capture::safe_repr(value.ptr()).ptr());
    set(it, name.ptr(), capture::type_name_text(value.ptr()).ptr());
    // The tuple and the mapping are the call's own; the values in them are
    // the caller's: each is watched as bins[0], where['key'].
    if (star == 0 && PyTuple_Check(value.ptr())) {
      for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(value.ptr()); ++j) {
        py::object item = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(value.ptr(), j));
        if (!document::never_changes(item.ptr())) watch(steal(PyUnicode_FromFormat("%U[%zd]", name.ptr(), j)), item);
      }
    } else if (star == 1 && PyDict_CheckExact(value.ptr())) {
      py::object items = steal(PyDict_Items(value.ptr()));
      for (Py_ssize_t j = 0; j < PyList_GET_SIZE(items.ptr()); ++j) {
        PyObject* key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.ptr(), j), 0);
        PyObject* item = PyTuple_GET_ITEM(PyList_GET_ITEM(items.ptr(), j), 1);
        if (document::never_changes(item) || !PyUnicode_CheckExact(key)) continue;
        watch(steal(PyUnicode_FromFormat("%U[%R]", name.ptr(), key)), py::reinterpret_borrow<py::object>(item));
      }
    }
  }

  if (!ci.global_names.empty()) {
    py::object g = frame_access::globals(frame);
    const bool plain = PyDict_CheckExact(g.ptr());
    for (const py::object& gname : ci.global_names) {
      py::object val;
      if (plain) {
        PyObject* v = PyDict_GetItemWithError(g.ptr(), gname.ptr());
        if (!v) {
          if (PyErr_Occurred()) fail();
          continue;
        }
        val = py::reinterpret_borrow<py::object>(v);
      } else {
        PyObject* missing = missing_sentinel();
        val = steal(program_code([&] { return PyObject_CallMethod(g.ptr(), "get", "OO", gname.ptr(), missing); }));
        if (val.ptr() == missing) continue;
      }
      // Modules, classes and callables are code the function uses, not data
      // (each known by its type: asking its __class__ runs the program's
      // __getattribute__).
      if (PyModule_Check(val.ptr()) || PyType_Check(val.ptr()) || PyCallable_Check(val.ptr())) continue;
      py::dict entry;
      py::object attrs;
      if (capture::has_instance_dict(val.ptr(), &attrs)) {
        set(entry.ptr(), k.kind.ptr(), k.instance.ptr());
        capture_.snapshot_into(val.ptr(), attrs.ptr(), entry);
      } else {
        set(entry.ptr(), k.kind.ptr(), k.value.ptr());
        set(entry.ptr(), k.repr.ptr(), capture::safe_repr(val.ptr()).ptr());
      }
      set(call.globals_used.ptr(), gname.ptr(), entry.ptr());
    }
  }

  if (ci.name_needs_frame) {
    py::object self_obj = py::reinterpret_steal<py::object>(locals.get(k.self.ptr()));
    bool use_self = false;
    if (self_obj) {
      int truth = program_code([&] { return PyObject_IsTrue(self_obj.ptr()); });
      if (truth < 0) fail();
      use_self = truth;
    }
    if (!use_self) self_obj = py::reinterpret_steal<py::object>(locals.get(k.cls.ptr()));
    py::object attrs;
    if (self_obj && !self_obj.is_none() && capture::has_instance_dict(self_obj.ptr(), &attrs)) {
      py::dict snap = capture_.snapshot(self_obj.ptr(), attrs.ptr());
      call.self_state = snap[k.self_state];
      call.self_state_warnings = snap[k.self_state_warnings];
      call.constructor_args = snap[k.constructor_args];
    }
  }
}

void Recorder::on_return(PyFrameObject* frame, PyCodeObject* co, PyObject* arg, PyObject* raised) {
  auto found = frame_calls_.find(frame);
  if (found == frame_calls_.end()) return;
  document::PendingCall call = std::move(found->second);
  frame_calls_.erase(found);
  if (arg == Py_None && !monitored() && frame_access::none_return_is_unwind(frame, co, call.resumed)) arg = nullptr;
  if (arg) {
    results_.add_return(call, arg, capture_);
    return;
  }
  // A call left by an exception: its case holds the exception, where it is
  // known (handed over, or seen arriving in the caller's frame); else it
  // records no case, and its number stays used.
  if (raised) {
    if (outcome_of_call(raised)) results_.add_raise(call, raised, capture_);
    return;
  }
#if PY_VERSION_HEX < 0x030C0000
  // The exception is on its way to the caller's frame: the trace function
  // that sees it arrive there is set for that moment alone, where nothing
  // else traces the thread.
  PyThreadState* ts = PyThreadState_Get();
  if (monitored_ || (ts->c_tracefunc && ts->c_tracefunc != exc_sight)) return;
  if (!ts->c_tracefunc) set_sight(ts, true);
  waits_.push_back(Wait{ts, frame, std::move(call)});
#endif
}

void Recorder::stop_sight_if_idle(PyThreadState* ts) {
#if PY_VERSION_HEX < 0x030C0000
  for (const Wait& w : waits_)
    if (w.ts == ts) return;
  if (ts->c_tracefunc == exc_sight) set_sight(ts, false);
#else
  (void)ts;
#endif
}

void Recorder::on_other_event(int what) {
  if (what == PyTrace_C_EXCEPTION) return;
  PyThreadState* ts = PyThreadState_Get();
  bool dropped = false;
  for (size_t i = 0; i < waits_.size();) {
    if (waits_[i].ts == ts) {
      waits_.erase(waits_.begin() + static_cast<std::ptrdiff_t>(i));
      dropped = true;
    } else {
      ++i;
    }
  }
  if (dropped) stop_sight_if_idle(ts);
}

void Recorder::on_sight(PyFrameObject* frame, int what, PyObject* arg) {
  PyThreadState* ts = PyThreadState_Get();
  size_t i = 0;
  while (i < waits_.size() && waits_[i].ts != ts) ++i;
  if (i == waits_.size()) return;
  Wait w = std::move(waits_[i]);
  waits_.erase(waits_.begin() + static_cast<std::ptrdiff_t>(i));
  PyObject* raised = nullptr;
  if (what == PyTrace_EXCEPTION && arg && PyTuple_Check(arg) && PyTuple_GET_SIZE(arg) == 3) {
    PyObject* value = PyTuple_GET_ITEM(arg, 1);
    PyObject* tb = PyTuple_GET_ITEM(arg, 2);
    if (PyExceptionInstance_Check(value) && tb && PyTraceBack_Check(tb)) {
      auto* here = reinterpret_cast<PyTracebackObject*>(tb);
      if (here->tb_frame == frame && here->tb_next && here->tb_next->tb_frame == w.frame) raised = value;
    }
  }
  if (raised && outcome_of_call(raised) && reinterpret_cast<HookObject*>(hook_obj_)->active) {
    // The trace function cannot fail without replacing the program's
    // exception: a case that cannot be written is left out.
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    try {
      results_.add_raise(w.call, raised, capture_);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) {
        e.restore();
        PyErr_Clear();
      }
    } catch (const std::exception&) {
    }
    PyErr_Clear();
    PyErr_Restore(t, v, tb);
  }
  stop_sight_if_idle(ts);
}

PyObject* missing_sentinel() {
  static PyObject* sentinel = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  return sentinel;
}

void register_type(py::module_& m) {
  if (g_hook_type) return;
  static PyType_Slot slots[] = {
      {Py_tp_call, reinterpret_cast<void*>(hook_call)},
      {Py_tp_dealloc, reinterpret_cast<void*>(hook_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(hook_repr)},
      {Py_tp_doc, const_cast<char*>("The recorder's profile function for one recording run.")},
      {0, nullptr}};
  static PyType_Spec type_spec = {"tools.testing.callrecorder.profile_func", sizeof(HookObject), 0, Py_TPFLAGS_DEFAULT,
                             slots};
  PyObject* t = PyType_FromSpec(&type_spec);
  if (!t) fail();
  g_hook_type = reinterpret_cast<PyTypeObject*>(t);
  (void)m;
}

}  // namespace vm::callrecorder::hook
