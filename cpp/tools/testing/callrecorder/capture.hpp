// Value capture: the bounded value text of any value, and snapshots of the
// instance state of objects.
#pragma once

#include <pybind11/pybind11.h>

#include <unordered_map>
#include <vector>

namespace vm::callrecorder::capture {

namespace py = pybind11;

constexpr Py_ssize_t kMaxRepr = 2000;

// _safe_repr: repr(obj), cut to its first `maxlen` code points followed by
// "..." when longer, or "<unreprable " + type name + ">" when repr() raises
// an ordinary exception. Exceptions outside the Exception family propagate.
py::object safe_repr(PyObject* obj, Py_ssize_t maxlen = kMaxRepr);

// Whether a value text is a whole repr(): neither cut short nor the text
// of a repr() that failed.
bool whole_repr(PyObject* text);

// Whether `text`, the value text of `value`, shows all of it: a whole
// repr() of plain data (texts, numbers, None, booleans, bytes and the
// built-in containers of them), which reads back as the value itself.
bool shown_whole(PyObject* value, PyObject* text);

// type(obj).__name__ (normally a str).
py::object type_name(PyObject* obj);
// The same as text: str() of a name that is not a str, so that names and
// documents never hold anything but text.
py::object type_name_text(PyObject* obj);
// t.__name__, and the same as text.
py::object own_name(PyTypeObject* t);
py::object own_name_text(PyTypeObject* t);

// hasattr(obj, "__dict__"), handing out the mapping found (new reference)
// when asked. An object of a class of the program's own is asked nothing:
// its instance dictionary is read as the interpreter keeps it, so that no
// __getattr__, __getattribute__ or property of the program runs. Errors
// other than AttributeError propagate.
bool has_instance_dict(PyObject* obj, py::object* dict_out = nullptr);

// Interned texts used on every captured call.
struct Names {
  py::object self, cls, dunder_dict, dunder_init, dunder_name, class_object, kind, instance, value, repr,
      self_state, self_state_warnings, constructor_args, missing_text;
  static const Names& get();
};

// One recording run's object-state capture (_capture_instance_state). It
// remembers, per constructor object, the parameter names the interpreter
// reports for it, and reads texts back as literals (ast.literal_eval) only
// where the text's shape does not already decide it.
class StateCapture {
 public:
  StateCapture();
  ~StateCapture();
  StateCapture(const StateCapture&) = delete;
  StateCapture& operator=(const StateCapture&) = delete;

  // An InstanceSnapshot dict {"self_state", "self_state_warnings",
  // "constructor_args"} of obj; `dict` is obj.__dict__ when the caller
  // already has it.
  py::dict snapshot(PyObject* obj, PyObject* dict = nullptr);
  // Fills `into` with the snapshot's three entries (after what it holds).
  void snapshot_into(PyObject* obj, PyObject* dict, py::dict& into);
  // Whether the text reads back as a literal (ast.literal_eval succeeds).
  bool reads_as_literal(PyObject* text);
  // Whether safe_repr(value) reads back as a literal, known without
  // ast.literal_eval for plain built-in containers.
  bool value_reads_as_literal(PyObject* value);
  // type(ast.literal_eval(text)).__name__
  py::object literal_type_name(PyObject* text);

 private:
  // The constructor's parameter names less "self", or None when the
  // interpreter cannot tell them (ValueError/TypeError of the signature).
  PyObject* ctor_params(PyObject* obj);

  py::object literal_eval_;
  py::object signature_;
  // constructor object (held) -> tuple of parameter names or None (held)
  std::unordered_map<PyObject*, PyObject*> ctor_cache_;
};

}  // namespace vm::callrecorder::capture
