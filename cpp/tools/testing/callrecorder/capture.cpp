#include "capture.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "frame_access.hpp"
#include "pyref.hpp"
#include "statedigest.hpp"

namespace vm::callrecorder::capture {

namespace {

py::object intern(const char* s) { return steal(PyUnicode_InternFromString(s)); }

// ---- shapes of text that decide the literal test without parsing ------------

constexpr Py_ssize_t kMaxFastNumber = 600;  // below the smallest int digit limit

bool is_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }

// -?D+(.D+)?([eE][+-]?D+)?  : the repr of an int or a finite float
bool number_shape(int kind, const void* data, Py_ssize_t n) {
  if (n > kMaxFastNumber) return false;
  Py_ssize_t i = 0;
  auto at = [&](Py_ssize_t k) { return PyUnicode_READ(kind, data, k); };
  if (i < n && at(i) == '-') ++i;
  Py_ssize_t start = i;
  while (i < n && is_digit(at(i))) ++i;
  if (i == start) return false;
  if (i < n && at(i) == '.') {
    ++i;
    Py_ssize_t f = i;
    while (i < n && is_digit(at(i))) ++i;
    if (i == f) return false;
  }
  if (i < n && (at(i) == 'e' || at(i) == 'E')) {
    ++i;
    if (i < n && (at(i) == '+' || at(i) == '-')) ++i;
    Py_ssize_t e = i;
    while (i < n && is_digit(at(i))) ++i;
    if (i == e) return false;
  }
  return i == n;
}

// 'text' or "text" with no quote of its kind, no backslash and no character
// that the tokenizer could take for a line end or refuse inside a literal.
bool plain_string_shape(int kind, const void* data, Py_ssize_t n) {
  if (n < 2) return false;
  Py_UCS4 q = PyUnicode_READ(kind, data, 0);
  if (PyUnicode_READ(kind, data, n - 1) != q) return false;
  for (Py_ssize_t i = 1; i < n - 1; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c == q || c == '\\') return false;
    if (c >= 0x20 && c < 0x7F) continue;
    if (c >= 0xA0 && !(c >= 0xD800 && c <= 0xDFFF)) continue;
    return false;
  }
  return true;
}

bool equals_ascii(int kind, const void* data, Py_ssize_t n, const char* s) {
  Py_ssize_t i = 0;
  for (; s[i]; ++i)
    if (i >= n || PyUnicode_READ(kind, data, i) != static_cast<Py_UCS4>(s[i])) return false;
  return i == n;
}

// 1 literal, 0 not a literal, -1 undecided.
int literal_by_shape(PyObject* text) {
  if (!PyUnicode_CheckExact(text)) return -1;
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(text) < 0) fail();
#endif
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  if (n == 0) return -1;
  int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  Py_UCS4 c = PyUnicode_READ(kind, data, 0);
  // No expression starts with "<": the default representation of objects.
  if (c == '<') return 0;
  if (c == '-' || is_digit(c)) return number_shape(kind, data, n) ? 1 : -1;
  if (c == '\'' || c == '"') return plain_string_shape(kind, data, n) ? 1 : -1;
  if (equals_ascii(kind, data, n, "None") || equals_ascii(kind, data, n, "True") ||
      equals_ascii(kind, data, n, "False"))
    return 1;
  return -1;
}

// ---- representations of large plain containers -----------------------------
//
// repr() of a list of a million numbers builds megabytes of text of which
// only the first 2000 characters are kept. For exact lists, tuples and
// dicts whose every element is a plain built-in value (None, bool, float,
// str, an int of at most 64 bits) nested at most kMaxNest deep and without
// cycles, repr() cannot fail nor run any other code, so building only the
// kept head gives the same text.

constexpr int kMaxNest = 3;

inline bool plain_leaf(PyObject* o) {
  if (PyLong_CheckExact(o)) return frame_access::int_fits_64(o);
  return o == Py_None || PyBool_Check(o) || PyFloat_CheckExact(o) || PyUnicode_CheckExact(o);
}

bool is_plain_container(PyObject* o) { return PyList_CheckExact(o) || PyTuple_CheckExact(o) || PyDict_CheckExact(o); }

bool plain_value(PyObject* o, int depth, std::vector<PyObject*>& path) {
  if (plain_leaf(o)) return true;
  if (!is_plain_container(o) || depth >= kMaxNest) return false;
  for (PyObject* p : path)
    if (p == o) return false;
  path.push_back(o);
  bool ok = true;
  if (PyDict_CheckExact(o)) {
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (ok && PyDict_Next(o, &pos, &k, &v))
      ok = (plain_leaf(k) || plain_value(k, depth + 1, path)) && (plain_leaf(v) || plain_value(v, depth + 1, path));
  } else {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    PyObject** items = PySequence_Fast_ITEMS(o);
    for (Py_ssize_t i = 0; ok && i < n; ++i) ok = plain_leaf(items[i]) || plain_value(items[i], depth + 1, path);
  }
  path.pop_back();
  return ok;
}

// The leading parts of a representation, up to a little past `limit`
// code points.
struct Head {
  std::vector<py::object> parts;
  Py_ssize_t len = 0;
  Py_ssize_t limit = 0;
  bool full() const { return len > limit; }
  void add(py::object s) {
    len += PyUnicode_GET_LENGTH(s.ptr());
    parts.push_back(std::move(s));
  }
  void add(const char* ascii) { add(steal(PyUnicode_FromString(ascii))); }
};

// As repr() writes it, including the "[...]" of a container that is being
// represented further up the stack.
void emit_head(PyObject* o, Head& h) {
  if (h.full()) return;
  if (!is_plain_container(o)) {
    h.add(steal(program_code([&] { return PyObject_Repr(o); })));
    return;
  }
  const bool is_dict = PyDict_CheckExact(o), is_list = PyList_CheckExact(o);
  int busy = Py_ReprEnter(o);
  if (busy < 0) fail();
  if (busy > 0) {
    h.add(is_dict ? "{...}" : is_list ? "[...]" : "(...)");
    return;
  }
  struct Leave {
    PyObject* o;
    ~Leave() { Py_ReprLeave(o); }
  } leave{o};
  if (is_dict) {
    h.add("{");
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    bool first = true;
    while (!h.full() && PyDict_Next(o, &pos, &k, &v)) {
      if (!first) h.add(", ");
      first = false;
      emit_head(k, h);
      h.add(": ");
      emit_head(v, h);
    }
    h.add("}");
    return;
  }
  Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
  PyObject** items = PySequence_Fast_ITEMS(o);
  h.add(is_list ? "[" : "(");
  for (Py_ssize_t i = 0; i < n && !h.full(); ++i) {
    if (i) h.add(", ");
    emit_head(items[i], h);
  }
  if (!is_list && n == 1) h.add(",");
  h.add(is_list ? "]" : ")");
}

// The value text of a large plain container, or a null object when the
// value does not qualify.
py::object plain_container_text(PyObject* obj, Py_ssize_t maxlen) {
  if (maxlen < 0 || !is_plain_container(obj)) return py::object();
  std::vector<PyObject*> path;
  if (!plain_value(obj, 0, path)) return py::object();
  // repr() would go kMaxNest + 1 calls deep: keep its recursion error.
  int entered = 0;
  bool room = true;
  for (; entered < kMaxNest + 2; ++entered)
    if (Py_EnterRecursiveCall(" while getting the repr of an object")) {
      room = false;
      break;
    }
  for (int i = 0; i < entered; ++i) Py_LeaveRecursiveCall();
  if (!room) {
    PyErr_Clear();
    return py::object();
  }
  Head h;
  h.limit = maxlen;
  emit_head(obj, h);
  py::list parts;
  for (auto& part : h.parts) parts.append(part);
  py::object text = steal(PyUnicode_Join(py::str("").ptr(), parts.ptr()));
  if (PyUnicode_GET_LENGTH(text.ptr()) <= maxlen) return text;
  py::object head = steal(PyUnicode_Substring(text.ptr(), 0, maxlen));
  return steal(PyUnicode_Concat(head.ptr(), py::str("...").ptr()));
}

// ---- values whose text is known to read back as a literal -------------------
//
// An exact list, tuple, dict or set holding only exact str, bytes, int,
// finite float, bool and None values and further such containers: its
// repr() runs no code of the program and, whole, always reads back as a
// literal. The walk is bounded by depth and by the number of elements a
// kept text can hold; anything outside it is left to ast.literal_eval.

constexpr int kMaxLiteralNest = 16;

bool literal_leaf(PyObject* o) {
  if (o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyUnicode_CheckExact(o) || PyBytes_CheckExact(o))
    return true;
  if (PyFloat_CheckExact(o)) return std::isfinite(PyFloat_AS_DOUBLE(o));
  return false;
}

bool literal_value(PyObject* o, int depth, Py_ssize_t& budget) {
  if (--budget < 0) return false;
  if (literal_leaf(o)) return true;
  if (depth >= kMaxLiteralNest) return false;
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    if (n > budget) return false;
    PyObject** items = PySequence_Fast_ITEMS(o);
    for (Py_ssize_t i = 0; i < n; ++i)
      if (!literal_value(items[i], depth + 1, budget)) return false;
    return true;
  }
  if (PyDict_CheckExact(o)) {
    if (PyDict_GET_SIZE(o) > budget) return false;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &k, &v))
      if (!literal_value(k, depth + 1, budget) || !literal_value(v, depth + 1, budget)) return false;
    return true;
  }
  if (PySet_CheckExact(o)) {
    if (PySet_GET_SIZE(o) > budget) return false;
    py::object it = steal(PyObject_GetIter(o));
    while (PyObject* k = PyIter_Next(it.ptr())) {
      bool ok = literal_value(k, depth + 1, budget);
      Py_DECREF(k);
      if (!ok) return false;
    }
    if (PyErr_Occurred()) fail();
    return true;
  }
  return false;
}

bool literal_container(PyObject* o) {
  if (!PyList_CheckExact(o) && !PyTuple_CheckExact(o) && !PyDict_CheckExact(o) && !PySet_CheckExact(o)) return false;
  Py_ssize_t budget = kMaxRepr;
  return literal_value(o, 0, budget);
}

}  // namespace

const Names& Names::get() {
  // Never freed: the texts must outlive every code object that refers to them.
  static const Names* names = new Names{
      intern("self"),           intern("cls"),      intern("__dict__"), intern("__init__"),
      intern("__name__"),       intern("Class object"), intern("kind"), intern("instance"),
      intern("value"),          intern("repr"),     intern("self_state"),
      intern("self_state_warnings"), intern("constructor_args"), steal(PyUnicode_FromString("<missing>"))};
  return *names;
}

py::object type_name(PyObject* obj) { return own_name(Py_TYPE(obj)); }

py::object own_name(PyTypeObject* t) {
  if (Py_IS_TYPE(reinterpret_cast<PyObject*>(t), &PyType_Type)) {
    if (t->tp_flags & Py_TPFLAGS_HEAPTYPE)
      return py::reinterpret_borrow<py::object>(reinterpret_cast<PyHeapTypeObject*>(t)->ht_name);
    // Static types live as long as the process and cannot be renamed.
    static std::unordered_map<PyTypeObject*, PyObject*>* static_names =
        new std::unordered_map<PyTypeObject*, PyObject*>();
    auto hit = static_names->find(t);
    if (hit != static_names->end()) return py::reinterpret_borrow<py::object>(hit->second);
    py::object n = steal(program_code(
        [&] { return PyObject_GetAttr(reinterpret_cast<PyObject*>(t), Names::get().dunder_name.ptr()); }));
    static_names->emplace(t, py::object(n).release().ptr());
    return n;
  }
  return steal(program_code(
      [&] { return PyObject_GetAttr(reinterpret_cast<PyObject*>(t), Names::get().dunder_name.ptr()); }));
}

py::object type_name_text(PyObject* obj) { return own_name_text(Py_TYPE(obj)); }

py::object own_name_text(PyTypeObject* t) {
  py::object n = own_name(t);
  if (PyUnicode_Check(n.ptr())) return n;
  return steal(program_code([&] { return PyObject_Str(n.ptr()); }));
}

py::object safe_repr(PyObject* obj, Py_ssize_t maxlen) {
  py::object fast = plain_container_text(obj, maxlen);
  if (fast) return fast;
  PyObject* r = program_code([&] { return PyObject_Repr(obj); });
  py::object s;
  if (r) {
    s = py::reinterpret_steal<py::object>(r);
  } else {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) fail();
    PyErr_Clear();
    py::object tn = type_name(obj);
    s = steal(PyUnicode_FromFormat("<unreprable %S>", tn.ptr()));
  }
  if (PyUnicode_GET_LENGTH(s.ptr()) > maxlen) {
    py::object head = maxlen >= 0 ? steal(PyUnicode_Substring(s.ptr(), 0, maxlen))
                                  : steal(PySequence_GetSlice(s.ptr(), 0, maxlen));
    static PyObject* dots = PyUnicode_InternFromString("...");
    s = steal(PyUnicode_Concat(head.ptr(), dots));
  }
  return s;
}

namespace {

// The instance dictionary of an object of a class of the program's own, as
// the interpreter's own __dict__ descriptor gives it (a base type's, where
// the class is built on one that keeps it), else as the interpreter keeps
// it; null (no error set) where it has none.
PyObject* own_instance_dict(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  PyObject* descr = _PyType_Lookup(type, Names::get().dunder_dict.ptr());  // borrowed; runs no code
  PyObject* d = nullptr;
  if (descr && (Py_IS_TYPE(descr, &PyGetSetDescr_Type) || Py_IS_TYPE(descr, &PyMemberDescr_Type))) {
    py::object hold = py::reinterpret_borrow<py::object>(descr);
    d = Py_TYPE(descr)->tp_descr_get(descr, obj, reinterpret_cast<PyObject*>(type));
  } else {
    d = PyObject_GenericGetDict(obj, nullptr);
  }
  if (!d) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
    PyErr_Clear();
  }
  return d;
}

}  // namespace

bool has_instance_dict(PyObject* obj, py::object* dict_out) {
  PyObject* d = statedigest::is_python_class(Py_TYPE(obj))
                    ? own_instance_dict(obj)
                    : program_code([&] { return frame_access::optional_attr(obj, Names::get().dunder_dict.ptr()); });
  if (!d) return false;
  if (dict_out)
    *dict_out = py::reinterpret_steal<py::object>(d);
  else
    Py_DECREF(d);
  return true;
}

StateCapture::StateCapture() {
  literal_eval_ = py::module_::import("ast").attr("literal_eval");
  signature_ = py::module_::import("inspect").attr("signature");
}

StateCapture::~StateCapture() {
  for (auto& [init, params] : ctor_cache_) {
    Py_DECREF(init);
    Py_DECREF(params);
  }
}

bool whole_repr(PyObject* text) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  return n > 0 && n <= kMaxRepr && PyUnicode_READ_CHAR(text, 0) != '<';
}

bool shown_whole(PyObject* value, PyObject* text) {
  return (literal_leaf(value) || literal_container(value)) && whole_repr(text);
}

bool StateCapture::value_reads_as_literal(PyObject* value) {
  const bool known_literal = literal_container(value);
  py::object text = safe_repr(value);
  if (known_literal && whole_repr(text.ptr())) return true;
  return reads_as_literal(text.ptr());
}

bool StateCapture::reads_as_literal(PyObject* text) {
  int shape = literal_by_shape(text);
  if (shape >= 0) return shape == 1;
  PyObject* r = program_code([&] { return PyObject_CallOneArg(literal_eval_.ptr(), text); });
  if (r) {
    Py_DECREF(r);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_Exception)) fail();
  PyErr_Clear();
  return false;
}

py::object StateCapture::literal_type_name(PyObject* text) {
  py::object v = steal(program_code([&] { return PyObject_CallOneArg(literal_eval_.ptr(), text); }));
  return type_name_text(v.ptr());
}

PyObject* StateCapture::ctor_params(PyObject* obj) {
  const Names& n = Names::get();
  py::object init = steal(program_code(
      [&] { return PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(obj)), n.dunder_init.ptr()); }));
  auto hit = ctor_cache_.find(init.ptr());
  if (hit != ctor_cache_.end()) return hit->second;
  py::object params;
  PyObject* sig = program_code([&] { return PyObject_CallOneArg(signature_.ptr(), init.ptr()); });
  if (!sig) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) fail();
    PyErr_Clear();
    params = py::none();
  } else {
    py::object hold = py::reinterpret_steal<py::object>(sig);
    py::object names = steal(program_code([&] {
      PyObject* p = PyObject_GetAttrString(hold.ptr(), "parameters");
      PyObject* l = p ? PySequence_List(p) : nullptr;
      Py_XDECREF(p);
      return l;
    }));
    py::list kept;
    for (py::handle name : names) {
      int eq = PyObject_RichCompareBool(name.ptr(), n.self.ptr(), Py_EQ);
      if (eq < 0) fail();
      if (!eq) kept.append(name);
    }
    params = steal(PyList_AsTuple(kept.ptr()));
  }
  PyObject* key = init.release().ptr();
  PyObject* value = params.release().ptr();
  ctor_cache_.emplace(key, value);
  return value;
}

void StateCapture::snapshot_into(PyObject* obj, PyObject* dict, py::dict& into) {
  const Names& n = Names::get();
  py::object attrs;
  if (dict) {
    attrs = py::reinterpret_borrow<py::object>(dict);
  } else if (!has_instance_dict(obj, &attrs)) {
    PyErr_SetString(PyExc_TypeError, "vars() argument must have __dict__ attribute");
    fail();
  }
  py::dict state;
  py::list warnings;
  py::object warned = steal(PySet_New(nullptr));
  // Walk the live items view: a representation that changes the mapping
  // makes the walk fail as the interpreter's own loop would.
  py::object items = steal(program_code([&] { return PyObject_CallMethod(attrs.ptr(), "items", nullptr); }));
  py::object it = steal(program_code([&] { return PyObject_GetIter(items.ptr()); }));
  while (PyObject* item = program_code([&] { return PyIter_Next(it.ptr()); })) {
    py::object pair = py::reinterpret_steal<py::object>(item);
    py::object seq =
        PyTuple_CheckExact(item) ? pair : steal(program_code([&] { return PySequence_Tuple(item); }));
    if (PyTuple_GET_SIZE(seq.ptr()) != 2) {
      PyErr_SetString(PyExc_ValueError, "attribute items must be pairs");
      fail();
    }
    PyObject* attr = PyTuple_GET_ITEM(seq.ptr(), 0);
    PyObject* val = PyTuple_GET_ITEM(seq.ptr(), 1);
    // Attribute names that are not text (set through the mapping itself)
    // are written as their str() so that the document stays valid JSON.
    py::object key = PyUnicode_Check(attr) ? py::reinterpret_borrow<py::object>(attr)
                                           : steal(program_code([&] { return PyObject_Str(attr); }));
    // Decided before repr(): a literal container's repr() cannot change it.
    const bool known_literal = literal_container(val);
    py::object text = safe_repr(val);
    if (PyDict_SetItem(state.ptr(), key.ptr(), text.ptr()) < 0) fail();
    if (!(known_literal && whole_repr(text.ptr())) && !reads_as_literal(text.ptr())) {
      if (PyList_Append(warnings.ptr(), key.ptr()) < 0 || PySet_Add(warned.ptr(), key.ptr()) < 0) fail();
    }
  }
  if (PyErr_Occurred()) fail();

  py::object ctor = py::none();
  PyObject* params = ctor_params(obj);
  if (params != Py_None) {
    py::dict args;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(params); ++i) {
      PyObject* name = PyTuple_GET_ITEM(params, i);
      PyObject* v = PyDict_GetItemWithError(state.ptr(), name);
      if (!v) {
        if (PyErr_Occurred()) fail();
        continue;
      }
      int w = PySet_Contains(warned.ptr(), name);
      if (w < 0) fail();
      if (!w && PyDict_SetItem(args.ptr(), name, v) < 0) fail();
    }
    ctor = std::move(args);
  }
  if (PyDict_SetItem(into.ptr(), n.self_state.ptr(), state.ptr()) < 0 ||
      PyDict_SetItem(into.ptr(), n.self_state_warnings.ptr(), warnings.ptr()) < 0 ||
      PyDict_SetItem(into.ptr(), n.constructor_args.ptr(), ctor.ptr()) < 0)
    fail();
}

py::dict StateCapture::snapshot(PyObject* obj, PyObject* dict) {
  py::dict out;
  snapshot_into(obj, dict, out);
  return out;
}

}  // namespace vm::callrecorder::capture
