#include "parttree.hpp"

#include <datetime.h>
#include <structmember.h>

#include <string>
#include <unordered_set>

#include "capture.hpp"
#include "pyref.hpp"
#include "statedigest.hpp"

namespace vm::callrecorder::parttree {

namespace {

// The part that stands for the data the object's classes hold.
constexpr const char* kClassPart = "__class__";

void set(PyObject* d, PyObject* k, PyObject* v) {
  if (PyDict_SetItem(d, k, v) < 0) fail();
}

// A value with no parts of its own: the comparison leaves it out whole or
// not at all.
bool atomic(PyObject* v) {
  static bool ready = [] {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) fail();
    return true;
  }();
  (void)ready;
  return v == Py_None || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v) ||
         PyBytes_CheckExact(v) || PyBool_Check(v) || PyComplex_CheckExact(v) || PyRange_Check(v) || PyDate_Check(v) || PyTime_Check(v) || PyDelta_Check(v) || PyTZInfo_Check(v);
}

// Whether a value may be plain data small enough for its text to show it
// all: decided before its text is taken, so that a large value is not
// written out in vain (capture::shown_whole decides).
bool may_show_whole(PyObject* v, Py_ssize_t& budget) {
  if (--budget < 0) return false;
  if (v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v)) return true;
  if (PyUnicode_CheckExact(v)) return PyUnicode_GET_LENGTH(v) < capture::kMaxRepr;
  if (PyBytes_CheckExact(v)) return PyBytes_GET_SIZE(v) < capture::kMaxRepr;
  if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
    if (n > budget) return false;
    for (Py_ssize_t i = 0; i < n; ++i)
      if (!may_show_whole(PySequence_Fast_ITEMS(v)[i], budget)) return false;
    return true;
  }
  if (PyDict_CheckExact(v)) {
    if (PyDict_GET_SIZE(v) > budget) return false;
    PyObject *k, *x;
    Py_ssize_t pos = 0;
    while (PyDict_Next(v, &pos, &k, &x))
      if (!may_show_whole(k, budget) || !may_show_whole(x, budget)) return false;
    return true;
  }
  return false;
}

std::string marked(PyObject* value, PyObject* text) {
  std::string digest = statedigest::of(value).hex();
  if (text && shown_whole(value, text)) return "=" + digest;
  if (atomic(value)) return "!" + digest;
  return digest;
}

bool python_class(PyTypeObject* t) { return statedigest::is_python_class(t); }

// Whether a program class in the type's MRO declares slots: their values
// are part of the object's state but no attribute in its __dict__.
bool has_slots(PyTypeObject* type) {
  PyObject* mro = type->tp_mro;
  for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
    auto* t = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (!python_class(t) || !t->tp_members) continue;
    for (PyMemberDef* m = t->tp_members; m->name; ++m)
      if (m->type == T_OBJECT_EX) return true;
  }
  return false;
}

// The class's own names (__module__, __dict__, __slots__, __x__) and the ABC
// caches: no data the program keeps there.
bool machinery_name(PyObject* name) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name, &n);
  if (!s) {
    PyErr_Clear();
    return true;
  }
  if (n >= 4 && s[0] == '_' && s[1] == '_' && s[n - 1] == '_' && s[n - 2] == '_') return true;
  return n >= 5 && std::string_view(s, 5) == "_abc_";
}

// The data the program's classes in `cls`'s MRO hold, one name at a time
// (all but code, descriptors and the classes' own names: everything the
// digest of the classes as values takes in), each [marked digest, text]
// where its text shows all of it, else its marked digest; as the digest of
// them all at once where two classes hold the same name or there are more
// than kMaxParts.
py::object class_parts(PyTypeObject* cls) {
  py::dict out;
  PyObject* mro = cls->tp_mro;
  if (!mro) return py::str(statedigest::of(reinterpret_cast<PyObject*>(cls)).hex());
  // A copy of each namespace's items first: the digests may run the
  // program's code.
  std::vector<std::pair<py::object, py::object>> items;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* t = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (!python_class(t) || !t->tp_dict) continue;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(t->tp_dict, &pos, &k, &v)) {
      if (!PyUnicode_CheckExact(k) || machinery_name(k)) continue;
      if (PyType_Check(v) || PyModule_Check(v) || PyCFunction_Check(v) || PyCode_Check(v) || Py_TYPE(v)->tp_descr_get)
        continue;
      items.emplace_back(py::reinterpret_borrow<py::object>(k), py::reinterpret_borrow<py::object>(v));
    }
  }
  std::unordered_set<std::string> names;
  bool whole = static_cast<Py_ssize_t>(items.size()) > kMaxParts;
  for (auto& [k, v] : items)
    if (!names.insert(py::str(k).cast<std::string>()).second) whole = true;
  if (whole) return py::str(statedigest::of(mro).hex());
  for (auto& [k, v] : items) {
    Py_ssize_t budget = capture::kMaxRepr;
    bool literal = may_show_whole(v.ptr(), budget);
    py::object text = literal ? capture::safe_repr(v.ptr()) : py::object();
    std::string m = marked(v.ptr(), text ? text.ptr() : nullptr);
    if (m[0] == '=')
      set(out.ptr(), k.ptr(), py::make_tuple(py::str(m), text).ptr());
    else
      set(out.ptr(), k.ptr(), py::str(m).ptr());
  }
  return out;
}

}  // namespace

bool shown_whole(PyObject* value, PyObject* text) {
  return PyUnicode_Check(text) && capture::shown_whole(value, text);
}

py::object cut_length(PyObject* value, PyObject* text) {
  if (!text || !PyUnicode_Check(text) || capture::whole_repr(text)) return py::object();
  if (!PyList_CheckExact(value) && !PyTuple_CheckExact(value) && !PyDict_CheckExact(value) &&
      !PyAnySet_CheckExact(value) && !PyUnicode_CheckExact(value) && !PyBytes_CheckExact(value))
    return py::object();
  Py_ssize_t n = PyObject_Length(value);
  if (n < 0) fail();
  return steal(PyUnicode_FromFormat("#%zd", n));
}

py::object class_data(PyObject* value) {
  if (PyType_Check(value) || !statedigest::on_object(value) || !python_class(Py_TYPE(value))) return py::object();
  py::object data = class_parts(Py_TYPE(value));
  if (!PyDict_Check(data.ptr()) || PyDict_GET_SIZE(data.ptr()) == 0) return py::object();
  return data;
}

py::object parts_of(PyObject* value, PyObject* shown, const std::function<bool(PyObject*, PyObject*)>& skip,
                    bool short_texts) {
  if (PyType_Check(value)) {
    py::dict out;
    set(out.ptr(), py::str(kClassPart).ptr(), class_parts(reinterpret_cast<PyTypeObject*>(value)).ptr());
    return out;
  }
  py::object attrs;
  if (!statedigest::on_object(value) || has_slots(Py_TYPE(value)) || !capture::has_instance_dict(value, &attrs) ||
      !PyDict_CheckExact(attrs.ptr()))
    return py::object();
  Py_ssize_t n = PyDict_GET_SIZE(attrs.ptr());
  if (n > kMaxParts) return py::object();
  PyObject* texts = nullptr;
  if (shown && PyDict_Check(shown)) {
    texts = PyDict_GetItemString(shown, "self_state");  // borrowed
    if (texts && !PyDict_Check(texts)) texts = nullptr;
  }
  // A copy of the items: the digests may run the program's code.
  py::object items = steal(PyDict_Items(attrs.ptr()));
  py::dict out;
  for (py::handle item : items) {
    PyObject* name = PyTuple_GET_ITEM(item.ptr(), 0);
    if (!PyUnicode_CheckExact(name)) return py::object();
    if (PyUnicode_CompareWithASCIIString(name, kClassPart) == 0) return py::object();
    if (skip(name, PyTuple_GET_ITEM(item.ptr(), 1))) continue;
    PyObject* text = texts ? PyDict_GetItemWithError(texts, name) : nullptr;
    if (!text && PyErr_Occurred()) fail();
    PyObject* v = PyTuple_GET_ITEM(item.ptr(), 1);
    if (!text && short_texts) {
      // Small plain data only: its text is taken where it is short.
      Py_ssize_t budget = kShortText;
      if (may_show_whole(v, budget)) {
        py::object t = capture::safe_repr(v, kShortText);
        if (PyUnicode_Check(t.ptr()) && PyUnicode_GET_LENGTH(t.ptr()) <= kShortText && shown_whole(v, t.ptr())) {
          set(out.ptr(), name, py::make_tuple(py::str(marked(v, t.ptr())), t).ptr());
          continue;
        }
      }
    }
    set(out.ptr(), name, py::str(marked(v, text)).ptr());
  }
  // The data its classes hold that a call can change through the object (a
  // list in the class body) is part of its state too: a part of its own, so
  // that leaving out one attribute never leaves that data uncompared.
  set(out.ptr(), py::str(kClassPart).ptr(), class_parts(Py_TYPE(value)).ptr());
  return out;
}

}  // namespace vm::callrecorder::parttree
