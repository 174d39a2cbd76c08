#include "parttree.hpp"

#include <datetime.h>
#include <structmember.h>

#include <cmath>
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

bool whole_atom(PyObject* v);

// Whether a value may be plain data (or values with no parts, such as a
// datetime) small enough for its text to show it all: decided before its
// text is taken, so that a large value is not written out in vain
// (shown_whole decides).
bool may_show_whole(PyObject* v, Py_ssize_t& budget) {
  if (--budget < 0) return false;
  if (v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v)) return true;
  if (whole_atom(v)) return true;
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
      if (PyType_Check(v) || PyModule_Check(v) || PyCFunction_Check(v) || PyCode_Check(v) ||
          (Py_TYPE(v)->tp_descr_get && !statedigest::function_cache(v)))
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

// ---- texts that show a value whole beyond plain data ------------------------

// A module the program has imported, or null: looked up, never imported.
py::object imported_module(const char* name) {
  PyObject* m = PyImport_GetModule(py::str(name).ptr());
  if (!m) {
    if (PyErr_Occurred()) fail();
    return py::object();
  }
  return py::reinterpret_steal<py::object>(m);
}

// A class of a module the program has imported: where the program has not
// imported its module, no value is of it.
PyTypeObject* imported_class(const char* module, const char* name) {
  py::object m = imported_module(module);
  if (!m) return nullptr;
  PyObject* c = PyObject_GetAttrString(m.ptr(), name);
  if (!c) {
    PyErr_Clear();
    return nullptr;
  }
  py::object hold = steal(c);
  return PyType_Check(c) ? reinterpret_cast<PyTypeObject*>(c) : nullptr;
}

// A value with no parts whose repr() shows all of it, written by the
// interpreter's or the standard library's own code: a date, a timedelta, a
// datetime or time with no time zone or a fixed one, a Decimal, a UUID.
bool whole_atom(PyObject* v) {
  atomic(Py_None);  // the datetime types at hand
  PyTypeObject* t = Py_TYPE(v);
  static PyTypeObject* timezone = Py_TYPE(PyDateTime_TimeZone_UTC);
  if (t == PyDateTimeAPI->DateType || t == PyDateTimeAPI->DeltaType || t == timezone) return true;
  if (t == PyDateTimeAPI->DateTimeType) {
    PyObject* tz = PyDateTime_DATE_GET_TZINFO(v);
    return tz == Py_None || Py_TYPE(tz) == timezone;
  }
  if (t == PyDateTimeAPI->TimeType) {
    PyObject* tz = PyDateTime_TIME_GET_TZINFO(v);
    return tz == Py_None || Py_TYPE(tz) == timezone;
  }
  return t == imported_class("decimal", "Decimal") || t == imported_class("uuid", "UUID");
}

// The fields of a dataclass instance whose default repr() shows all of its
// state, in the order that repr() writes them: every field shown, the
// instance's attributes exactly its fields (no slots), and no data its
// classes hold besides the fields' defaults. Null for anything else.
py::object dataclass_fields(PyObject* v) {
  PyTypeObject* t = Py_TYPE(v);
  if (!python_class(t) || has_slots(t) || !(t->tp_flags & Py_TPFLAGS_HEAPTYPE)) return py::object();
  static PyObject* fields_name = PyUnicode_InternFromString("__dataclass_fields__");
  PyObject* declared = _PyType_Lookup(t, fields_name);  // borrowed; runs no code
  if (!declared || !PyDict_CheckExact(declared)) return py::object();
  PyTypeObject* field_type = imported_class("dataclasses", "Field");
  py::object module = imported_module("dataclasses");
  if (!field_type || !module) return py::object();
  PyObject* sentinel = PyObject_GetAttrString(module.ptr(), "_FIELD");
  if (!sentinel) {
    PyErr_Clear();
    return py::object();
  }
  py::object plain_field = steal(sentinel);
  py::object attrs;
  if (!capture::has_instance_dict(v, &attrs) || !PyDict_CheckExact(attrs.ptr())) return py::object();
  py::list out;
  PyObject *name, *field;
  Py_ssize_t pos = 0;
  std::unordered_set<std::string> names;
  while (PyDict_Next(declared, &pos, &name, &field)) {
    if (Py_TYPE(field) != field_type || !PyUnicode_CheckExact(name)) return py::object();
    py::object kind = steal(PyObject_GetAttrString(field, "_field_type"));
    if (kind.ptr() != plain_field.ptr()) continue;  // a ClassVar, an InitVar
    py::object shown = steal(PyObject_GetAttrString(field, "repr"));
    if (shown.ptr() != Py_True) return py::object();
    PyObject* value = PyDict_GetItemWithError(attrs.ptr(), name);  // borrowed
    if (!value) {
      if (PyErr_Occurred()) fail();
      return py::object();
    }
    names.insert(py::str(name).cast<std::string>());
    out.append(py::make_tuple(py::reinterpret_borrow<py::object>(name), py::reinterpret_borrow<py::object>(value)));
  }
  if (static_cast<size_t>(PyDict_GET_SIZE(attrs.ptr())) != names.size()) return py::object();
  PyObject* mro = t->tp_mro;
  for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
    auto* c = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (!python_class(c) || !c->tp_dict) continue;
    PyObject *k, *d;
    Py_ssize_t at = 0;
    while (PyDict_Next(c->tp_dict, &at, &k, &d)) {
      if (!PyUnicode_CheckExact(k) || machinery_name(k)) continue;
      if (PyType_Check(d) || PyModule_Check(d) || PyCFunction_Check(d) || PyCode_Check(d) || Py_TYPE(d)->tp_descr_get)
        continue;
      if (!names.count(py::str(k).cast<std::string>())) return py::object();
    }
  }
  return std::move(out);
}

// Appends the text that shows `v` whole, as repr() writes it: plain data,
// the values of whole_atom, and the built-in containers and dataclasses
// (dataclass_fields) of them. False where `v` is anything else or the text
// would pass `budget` code points (or as many values).
bool write_whole(PyObject* v, std::string& out, Py_ssize_t& budget, int depth) {
  if (--budget < 0 || depth > 32 || static_cast<Py_ssize_t>(out.size()) > 4 * capture::kMaxRepr) return false;
  auto repr = [&](PyObject* x) {
    py::object r = steal(PyObject_Repr(x));
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(r.ptr(), &n);
    if (!s) fail();
    out.append(s, static_cast<size_t>(n));
    budget -= PyUnicode_GET_LENGTH(r.ptr());
    return budget >= 0;
  };
  if (v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyUnicode_CheckExact(v) || PyBytes_CheckExact(v))
    return repr(v);
  if (PyFloat_CheckExact(v)) return std::isfinite(PyFloat_AS_DOUBLE(v)) && repr(v);
  if (whole_atom(v)) return repr(v);
  auto items = [&](PyObject* seq, const char* open, const char* close) {
    out += open;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i) out += ", ";
      if (!write_whole(PySequence_Fast_ITEMS(seq)[i], out, budget, depth + 1)) return false;
    }
    if (PyTuple_CheckExact(seq) && n == 1) out += ",";
    out += close;
    return true;
  };
  if (PyList_CheckExact(v)) {
    // A copy: the items' texts run no code, but the list is the program's.
    py::object copy = steal(PyList_GetSlice(v, 0, PyList_GET_SIZE(v)));
    return items(copy.ptr(), "[", "]");
  }
  if (PyTuple_CheckExact(v)) return items(v, "(", ")");
  if (PyDict_CheckExact(v)) {
    py::object pairs = steal(PyDict_Items(v));
    out += "{";
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.ptr()); ++i) {
      PyObject* pair = PyList_GET_ITEM(pairs.ptr(), i);
      if (i) out += ", ";
      if (!write_whole(PyTuple_GET_ITEM(pair, 0), out, budget, depth + 1)) return false;
      out += ": ";
      if (!write_whole(PyTuple_GET_ITEM(pair, 1), out, budget, depth + 1)) return false;
    }
    out += "}";
    return true;
  }
  py::object fields = dataclass_fields(v);
  if (!fields) return false;
  PyObject* qualname = reinterpret_cast<PyHeapTypeObject*>(Py_TYPE(v))->ht_qualname;
  if (!qualname || !PyUnicode_Check(qualname)) return false;
  out += py::str(qualname).cast<std::string>() + "(";
  bool first = true;
  for (py::handle pair : fields) {
    if (!first) out += ", ";
    first = false;
    out += py::str(PyTuple_GET_ITEM(pair.ptr(), 0)).cast<std::string>() + "=";
    if (!write_whole(PyTuple_GET_ITEM(pair.ptr(), 1), out, budget, depth + 1)) return false;
  }
  out += ")";
  return true;
}

}  // namespace

bool shown_whole(PyObject* value, PyObject* text) {
  if (!PyUnicode_Check(text)) return false;
  if (capture::shown_whole(value, text)) return true;
  // A container or dataclass holding values with no parts (a datetime, a
  // Decimal, a UUID): where its text is the one written here, it shows all
  // of it. A value with no parts by itself is marked as such ("!").
  if (!capture::whole_repr(text) ||
      !(PyList_CheckExact(value) || PyTuple_CheckExact(value) || PyDict_CheckExact(value) || dataclass_fields(value)))
    return false;
  std::string written;
  Py_ssize_t budget = capture::kMaxRepr;
  if (!write_whole(value, written, budget, 0)) return false;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text, &n);
  if (!s) {
    PyErr_Clear();
    return false;
  }
  return std::string_view(s, static_cast<size_t>(n)) == written;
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
