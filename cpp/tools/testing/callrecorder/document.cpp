#include "document.hpp"

#include <time.h>

#include "cachefill.hpp"
#include "common/json_writer.hpp"
#include "common/text.hpp"
#include "parttree.hpp"
#include "pyref.hpp"

namespace vm::callrecorder::document {

namespace {

struct Keys {
  py::object types, test, input, output, exec_ms, pytest_id, self_state, self_state_warnings, constructor_args,
      param_states, globals_used, entry_ms, input_vars, input_types, output_vars, output_types, ctor_schema,
      entry_total, none_text, changed_args, changed_digests, changed_parts, output_digests, output_parts, changed_class;
  static const Keys& get() {
    auto k = [](const char* s) { return steal(PyUnicode_InternFromString(s)); };
    static const Keys* keys = new Keys{k("types"),
                                       k("test"),
                                       k("Input"),
                                       k("Output"),
                                       k("function_execution_time_ms"),
                                       k("pytest_test_id"),
                                       k("self_state"),
                                       k("self_state_warnings"),
                                       k("constructor_args"),
                                       k("param_states"),
                                       k("globals_used"),
                                       k("entry_script_execution_time_ms"),
                                       k("Input vars"),
                                       k("Input data types"),
                                       k("Output vars"),
                                       k("Output data types"),
                                       k("constructor_args_schema"),
                                       k("_entry_script_time_ms"),
                                       k("None"),
                                       k("changed_args"),
                                       k("changed_digests"),
                                       k("changed_parts"),
                                       k("output_digests"),
                                       k("output_parts"),
                                       k("changed_class")};
    return *keys;
  }
};

void set(PyObject* d, PyObject* k, PyObject* v) {
  if (PyDict_SetItem(d, k, v) < 0) fail();
}

// How a changed value is shown: the state text of an object whose repr()
// tells nothing of it, the snapshot of an object whose state is all in its
// attributes (as its state before the call is shown under "param_states"),
// else its value text.
py::object shown_now(PyObject* value, capture::StateCapture& cap) {
  py::object text = statedigest::state_text(value);
  if (text) return text;
  py::object attrs;
  if (!PyType_Check(value) && statedigest::on_object(value) && capture::has_instance_dict(value, &attrs))
    return cap.snapshot(value, attrs.ptr());
  return capture::safe_repr(value);
}

// The parts of a changed object one by one (parttree), for an object shown
// by its snapshot (its state all in its attributes) or a class: where the
// unchanged code itself does not reproduce one of them (a time, an id()),
// the comparison leaves out that part alone, or the part of it that
// differs. Null for any other value.
py::object attribute_digests(PyObject* value, PyObject* shown = nullptr, bool short_texts = false) {
  // Every attribute is a part, a value cached on demand included.
  return parttree::parts_of(value, shown, [](PyObject*, PyObject*) { return false; }, short_texts);
}

// The values whose whole state changed while the call ran: what they show
// now into `shown`, the digests of their state now into `digests`, those
// of a changed object's attributes into `parts`, and, for an object with no
// such parts, the data its classes hold into `class_data`. A value whose
// state cannot be taken now (its program code raises an ordinary
// exception) counts as unchanged; an object whose attributes' digests
// cannot be taken has none.
void changed_args(PendingCall& call, capture::StateCapture& cap, py::dict& shown, py::dict& digests,
                  py::dict& parts, py::dict& class_data) {
  for (const WatchedArg& w : call.watched) {
    try {
      statedigest::Digest now = statedigest::of(w.value.ptr());
      // A walk cut short settles nothing, not even that nothing changed:
      // such a value is written with its cut digest.
      if (now == w.before && !now.cut && !w.before.cut) continue;
      py::object text = shown_now(w.value.ptr(), cap);
      set(shown.ptr(), w.name.ptr(), text.ptr());
      set(digests.ptr(), w.name.ptr(), py::str(now.hex()).ptr());
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      continue;
    }
    try {
      PyObject* text = PyDict_GetItemWithError(shown.ptr(), w.name.ptr());  // borrowed
      if (!text && PyErr_Occurred()) fail();
      // A value its text shows whole is taken apart from that text.
      if (text && parttree::shown_whole(w.value.ptr(), text))
        set(parts.ptr(), w.name.ptr(), py::str("=").ptr());
      else if (py::object each = attribute_digests(w.value.ptr(), text))
        set(parts.ptr(), w.name.ptr(), each.ptr());
      else if (py::object length = parttree::cut_length(w.value.ptr(), text))
        set(parts.ptr(), w.name.ptr(), length.ptr());
      else if (py::object data = parttree::class_data(w.value.ptr()))
        set(class_data.ptr(), w.name.ptr(), data.ptr());
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
  }
}

// Whether a value shown whole holds a set: its text shows the set's
// elements in the order of this process's table, which another process
// (another hash seed, objects hashed by their address) or another order of
// adding them may change, while the set stays the same. Its digest, which
// takes no order of a set, is kept too. A value shown whole is small (its
// text at most kMaxRepr code points), so is this walk.
bool holds_set(PyObject* v, int depth = 0) {
  if (PyAnySet_CheckExact(v)) return true;
  if (depth > 16) return false;
  if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) {
    Py_ssize_t n = PyList_CheckExact(v) ? PyList_GET_SIZE(v) : PyTuple_GET_SIZE(v);
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyList_CheckExact(v) ? PyList_GET_ITEM(v, i) : PyTuple_GET_ITEM(v, i);
      if (holds_set(item, depth + 1)) return true;
    }
    return false;
  }
  if (PyDict_CheckExact(v)) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(v, &pos, &key, &value))
      if (holds_set(key, depth + 1) || holds_set(value, depth + 1)) return true;
  }
  return false;
}

}  // namespace

bool never_changes(PyObject* v) {
  return v == Py_None || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v) ||
         PyBytes_CheckExact(v) || PyBool_Check(v) || PyComplex_CheckExact(v) || PyRange_Check(v);
}

double round2(double x) {
  char* s = PyOS_double_to_string(x, 'f', 2, 0, nullptr);
  if (!s) fail();
  double r = PyOS_string_to_double(s, nullptr, nullptr);
  PyMem_Free(s);
  if (r == -1.0 && PyErr_Occurred()) fail();
  return r;
}

double wall_clock() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

IoResults::IoResults() { Keys::get(); }

PyObject* IoResults::entry_of(PendingCall& call) {
  const Keys& k = Keys::get();
  PyObject* entry = PyDict_GetItemWithError(collected_.ptr(), call.fq_name.ptr());
  if (!entry) {
    if (PyErr_Occurred()) fail();
    py::dict fresh;
    set(fresh.ptr(), k.types.ptr(), py::dict().ptr());
    set(fresh.ptr(), k.test.ptr(), py::dict().ptr());
    set(collected_.ptr(), call.fq_name.ptr(), fresh.ptr());
    entry = fresh.ptr();
  }
  return entry;
}


namespace {

void add_first_line(PyObject* c, const PendingCall& call) {
  // The first line of the code that ran (its first decorator's, if any):
  // which of several defs of one name a case belongs to.
  if (call.first_line > 0) {
    static PyObject* first_line_key = PyUnicode_InternFromString("first_line");
    set(c, first_line_key, steal(PyLong_FromLong(call.first_line)).ptr());
  }
}

// In a re-run of a rewrite: the object a method ran on as it would stand
// with the cached properties it left uncomputed filled (cachefill), under
// "filled_self", each as "changed_args", "changed_digests" and
// "changed_parts" would hold it.
void filled_self(PyObject* c, PendingCall& call, capture::StateCapture& cap) {
  static PyObject* key = PyUnicode_InternFromString("filled_self");
  for (const WatchedArg& w : call.watched) {
    if (PyUnicode_CompareWithASCIIString(w.name.ptr(), "self") != 0) continue;
    try {
      py::object ways = cachefill::variants(w.value.ptr(), [&cap](PyObject* obj) {
        py::dict state;
        statedigest::Digest now = statedigest::of(obj);
        py::object text = shown_now(obj, cap);
        state["text"] = text;
        state["digest"] = py::str(now.hex());
        if (parttree::shown_whole(obj, text.ptr()))
          state["parts"] = py::str("=");
        else if (py::object each = attribute_digests(obj, text.ptr()))
          state["parts"] = each;
        else if (py::object length = parttree::cut_length(obj, text.ptr()))
          state["parts"] = length;
        return py::object(state);
      });
      if (!ways.is_none()) set(c, key, ways.ptr());
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
    return;
  }
}

}  // namespace

void IoResults::add_effects(PyObject* c, PendingCall& call, capture::StateCapture& cap) {
  const Keys& k = Keys::get();
  double elapsed_ms = round2((wall_clock() - call.call_time) * 1000.0);
  set(c, k.exec_ms.ptr(), steal(PyFloat_FromDouble(elapsed_ms)).ptr());
  if (!call.pytest_test_id.is_none()) set(c, k.pytest_id.ptr(), call.pytest_test_id.ptr());
  if (!call.self_state.is_none()) set(c, k.self_state.ptr(), call.self_state.ptr());
  if (PyList_GET_SIZE(call.self_state_warnings.ptr()) > 0)
    set(c, k.self_state_warnings.ptr(), call.self_state_warnings.ptr());
  if (!call.constructor_args.is_none()) set(c, k.constructor_args.ptr(), call.constructor_args.ptr());
  if (PyDict_GET_SIZE(call.param_states.ptr()) > 0) set(c, k.param_states.ptr(), call.param_states.ptr());
  if (PyDict_GET_SIZE(call.globals_used.ptr()) > 0) set(c, k.globals_used.ptr(), call.globals_used.ptr());
  if (!call.watched.empty()) {
    py::dict changed, digests, parts, class_data;
    changed_args(call, cap, changed, digests, parts, class_data);
    if (cachefill::on()) filled_self(c, call, cap);
    if (PyDict_GET_SIZE(changed.ptr()) > 0) {
      set(c, k.changed_args.ptr(), changed.ptr());
      set(c, k.changed_digests.ptr(), digests.ptr());
      if (PyDict_GET_SIZE(parts.ptr()) > 0) set(c, k.changed_parts.ptr(), parts.ptr());
      if (PyDict_GET_SIZE(class_data.ptr()) > 0) set(c, k.changed_class.ptr(), class_data.ptr());
    }
  }
}

void IoResults::add_return(PendingCall& call, PyObject* returned, capture::StateCapture& cap) {
  const Keys& k = Keys::get();
  PyObject* entry = entry_of(call);
  py::object hold_entry = py::reinterpret_borrow<py::object>(entry);
  PyObject* types = PyDict_GetItem(entry, k.types.ptr());
  PyObject* tests = PyDict_GetItem(entry, k.test.ptr());
  bool first = PyDict_GET_SIZE(types) == 0;
  // A generator is judged by what it yields: the end of an iteration (an
  // empty one, say, coming first) does not make it a function returning
  // None. Its types follow the first value it yields.
  if (call.generator) {
    if (first && returned == Py_None) {
      types_from_end_.insert(vm::text::to_utf8(call.fq_name));
    } else if (!first && returned != Py_None && !types_from_end_.empty() &&
               types_from_end_.erase(vm::text::to_utf8(call.fq_name))) {
      first = true;
    }
  }

  py::dict output_values;
  py::dict output_digests, output_parts;
  py::dict output_types;
  py::list output_vars;
  py::object elements = PyTuple_Check(returned) ? py::reinterpret_borrow<py::object>(returned)
                                                : steal(PyTuple_Pack(1, returned));
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(elements.ptr()); ++i) {
    PyObject* ret = PyTuple_GET_ITEM(elements.ptr(), i);
    py::object key = steal(PyUnicode_FromFormat("return_%zd", i));
    if (PyList_Append(output_vars.ptr(), key.ptr()) < 0) fail();
    py::object text = capture::safe_repr(ret);
    set(output_values.ptr(), key.ptr(), text.ptr());
    // A value its text does not show whole (cut, or an object's text), or
    // shows in an order of this process's (a set), is also kept as the
    // digest of its whole state.
    if (!capture::shown_whole(ret, text.ptr()) || holds_set(ret)) {
      try {
        set(output_digests.ptr(), key.ptr(), py::str(statedigest::of(ret).hex()).ptr());
        // An object whose text shows only its address: its attributes'
        // digests too, with the texts of short ones, so that a reason can
        // name the one that differs and show it.
        if (statedigest::address_only(ret))
          if (py::object each = attribute_digests(ret, nullptr, true)) set(output_parts.ptr(), key.ptr(), each.ptr());
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
      }
    }
    if (first) set(output_types.ptr(), key.ptr(), capture::type_name_text(ret).ptr());
  }
  py::dict c;
  set(c.ptr(), k.input.ptr(), call.input_values.ptr());
  set(c.ptr(), k.output.ptr(), output_values.ptr());
  add_effects(c.ptr(), call, cap);
  if (PyDict_GET_SIZE(output_digests.ptr()) > 0) set(c.ptr(), k.output_digests.ptr(), output_digests.ptr());
  if (PyDict_GET_SIZE(output_parts.ptr()) > 0) set(c.ptr(), k.output_parts.ptr(), output_parts.ptr());
  add_first_line(c.ptr(), call);
  set(tests, call.idx_key.ptr(), c.ptr());

  if (first) {
    py::dict t;
    set(t.ptr(), k.input_vars.ptr(), steal(PyDict_Keys(call.input_values.ptr())).ptr());
    set(t.ptr(), k.input_types.ptr(), call.input_types.ptr());
    set(t.ptr(), k.output_vars.ptr(), output_vars.ptr());
    set(t.ptr(), k.output_types.ptr(), output_types.ptr());
    if (!call.constructor_args.is_none()) {
      py::dict schema;
      py::object items = steal(PyDict_Items(call.constructor_args.ptr()));
      for (py::handle item : items) {
        PyObject* name = PyTuple_GET_ITEM(item.ptr(), 0);
        PyObject* text = PyTuple_GET_ITEM(item.ptr(), 1);
        set(schema.ptr(), name, cap.literal_type_name(text).ptr());
      }
      set(t.ptr(), k.ctor_schema.ptr(), schema.ptr());
    }
    // Replace the empty "types" object in place (its key keeps its place).
    set(entry, k.types.ptr(), t.ptr());
  }
}

namespace {

// An exception's type as the recording names it: its qualified name, after
// its module's name but for a built-in one (a program's subclass is never
// its base). Read from the type itself: no code of the program runs.
py::object raised_type_name(PyTypeObject* t) {
  if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE)) return steal(PyUnicode_FromString(t->tp_name));
  PyObject* qual = reinterpret_cast<PyHeapTypeObject*>(t)->ht_qualname;
  py::object name = qual && PyUnicode_Check(qual) ? py::reinterpret_borrow<py::object>(qual) : capture::own_name_text(t);
  PyObject* module = t->tp_dict ? PyDict_GetItemWithError(t->tp_dict, py::str("__module__").ptr()) : nullptr;
  if (!module && PyErr_Occurred()) fail();
  if (!module || !PyUnicode_Check(module) || PyUnicode_CompareWithASCIIString(module, "builtins") == 0) return name;
  return steal(PyUnicode_FromFormat("%U.%U", module, name.ptr()));
}

}  // namespace

void IoResults::add_raise(PendingCall& call, PyObject* raised, capture::StateCapture& cap) {
  static PyObject* raised_key = PyUnicode_InternFromString("raised");
  static PyObject* type_key = PyUnicode_InternFromString("type");
  static PyObject* args_key = PyUnicode_InternFromString("args");
  static PyObject* args_digest_key = PyUnicode_InternFromString("args_digest");
  const Keys& k = Keys::get();
  PyObject* entry = entry_of(call);
  py::object hold_entry = py::reinterpret_borrow<py::object>(entry);
  PyObject* tests = PyDict_GetItem(entry, k.test.ptr());

  py::dict what;
  set(what.ptr(), type_key, raised_type_name(Py_TYPE(raised)).ptr());
  // The arguments as the exception holds them (BaseException.args), each
  // by its text, so that a part that varies between runs (an id in a
  // message) can be left out alone.
  PyObject* args = PyExceptionInstance_Check(raised) ? reinterpret_cast<PyBaseExceptionObject*>(raised)->args : nullptr;
  py::object arg_tuple = args && PyTuple_Check(args) ? py::reinterpret_borrow<py::object>(args) : py::tuple();
  py::list texts;
  bool whole = true;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(arg_tuple.ptr()); ++i) {
    PyObject* a = PyTuple_GET_ITEM(arg_tuple.ptr(), i);
    py::object text = capture::safe_repr(a);
    if (PyList_Append(texts.ptr(), text.ptr()) < 0) fail();
    whole = whole && capture::shown_whole(a, text.ptr());
  }
  set(what.ptr(), args_key, texts.ptr());
  if (!whole) {
    try {
      set(what.ptr(), args_digest_key, py::str(statedigest::of(arg_tuple.ptr()).hex()).ptr());
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
  }

  py::dict c;
  set(c.ptr(), k.input.ptr(), call.input_values.ptr());
  set(c.ptr(), raised_key, what.ptr());
  add_effects(c.ptr(), call, cap);
  add_first_line(c.ptr(), call);
  set(tests, call.idx_key.ptr(), c.ptr());
}

void IoResults::stamp(double entry_time_ms) {
  const Keys& k = Keys::get();
  py::object t = steal(PyFloat_FromDouble(entry_time_ms));
  set(collected_.ptr(), k.entry_total.ptr(), t.ptr());
  PyObject* key;
  PyObject* value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(collected_.ptr(), &pos, &key, &value)) {
    if (!PyDict_Check(value)) continue;
    PyObject* tests = PyDict_GetItemWithError(value, k.test.ptr());
    if (!tests) {
      if (PyErr_Occurred()) fail();
      continue;
    }
    PyObject* ck;
    PyObject* cv;
    Py_ssize_t cpos = 0;
    while (PyDict_Next(tests, &cpos, &ck, &cv))
      if (PyDict_Check(cv)) set(cv, k.entry_ms.ptr(), t.ptr());
  }
}

std::string IoResults::serialise() const { return vm::json::dumps(collected_, vm::json::Options::python(2, true)); }

}  // namespace vm::callrecorder::document
