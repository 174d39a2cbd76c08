#include "statedigest.hpp"

#include <Python.h>
#include <structmember.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "capture.hpp"
#include "frame_access.hpp"
#include "pyref.hpp"

namespace vm::callrecorder::statedigest {

namespace {

// The number of values one digest visits at most, and how deep it goes.
constexpr long kBudget = 1L << 18;
constexpr int kMaxDepth = 64;
// What one element of a set may visit (its elements are hashable values,
// mostly small).
constexpr long kSetElementBudget = 4096;

enum Tag : uint64_t {
  kNone = 1, kTrue, kFalse, kInt, kBigInt, kFloat, kComplex, kStr, kBytes, kByteArray, kList, kTuple, kDict,
  kSet, kFrozenSet, kStream, kCode, kObject, kAttr, kSlot, kUnset, kBuffer, kRepr, kFailed, kSeen, kCut, kDeep,
  kEnd, kType
};

inline uint64_t fmix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// Two 64-bit lanes fed the same words, mixed differently.
struct Hasher {
  uint64_t a = 0x9e3779b97f4a7c15ULL, b = 0x243f6a8885a308d3ULL;
  void word(uint64_t x) {
    a = fmix(a ^ x) + 0x632be59bd9b4e019ULL;
    b = fmix(b + x * 0x9e3779b97f4a7c15ULL) ^ (a >> 29);
  }
  void bytes(const void* p, size_t n) {
    word(n);
    const unsigned char* s = static_cast<const unsigned char*>(p);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      word(w);
    }
    uint64_t tail = 0;
    std::memcpy(&tail, s + i, n - i);
    word(tail);
  }
  void text(const std::string& s) { bytes(s.data(), s.size()); }
  Digest done() const { return Digest{fmix(a ^ (b << 1)), fmix(b + a)}; }
};

PyObject* stream_type(int which) {
  static PyObject* types[2] = {nullptr, nullptr};
  if (!types[0]) {
    py::module_ io = py::module_::import("io");
    types[0] = py::object(io.attr("StringIO")).release().ptr();
    types[1] = py::object(io.attr("BytesIO")).release().ptr();
  }
  return types[which];
}

// A type's qualified name, without its module (no address): the same for
// a built-in type whether the interpreter made it static or not.
std::string type_text(PyTypeObject* t) {
  if (t->tp_flags & Py_TPFLAGS_HEAPTYPE) {
    PyObject* q = reinterpret_cast<PyHeapTypeObject*>(t)->ht_qualname;
    if (q && PyUnicode_Check(q)) {
      Py_ssize_t n = 0;
      const char* s = PyUnicode_AsUTF8AndSize(q, &n);
      if (s) return std::string(s, n);
      PyErr_Clear();
    }
  }
  std::string name = t->tp_name ? t->tp_name : "";
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

// Whether the type is a class statement's (or type()'s), as opposed to a
// type of the interpreter or of an extension module, which may be a heap
// type too (from 3.12 on most of the standard library's are): classes
// made by the interpreter from Python share one deallocator.
bool python_class(PyTypeObject* t) {
  static destructor class_dealloc = [] {
    PyObject* probe = PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(){}", "probe");
    if (!probe) fail();
    destructor d = reinterpret_cast<PyTypeObject*>(probe)->tp_dealloc;
    Py_DECREF(probe);
    return d;
  }();
  return (t->tp_flags & Py_TPFLAGS_HEAPTYPE) && t->tp_dealloc == class_dealloc;
}

// The text without the object addresses of default texts: " at 0x" and the
// hex digits after it.
std::string without_addresses(const char* s, size_t n) {
  std::string out;
  out.reserve(n);
  static const char kAt[] = " at 0x";
  for (size_t i = 0; i < n;) {
    if (i + 6 <= n && std::memcmp(s + i, kAt, 6) == 0) {
      out.append(kAt, 6);
      i += 6;
      while (i < n && std::isxdigit(static_cast<unsigned char>(s[i]))) ++i;
      continue;
    }
    out.push_back(s[i++]);
  }
  return out;
}

bool is_code_like(PyObject* v) {
  return PyFunction_Check(v) || PyCFunction_Check(v) || PyMethod_Check(v) || PyType_Check(v) || PyModule_Check(v) ||
         PyCode_Check(v);
}

class Walker {
 public:
  Digest run(PyObject* v) {
    walk(v, 0);
    return h_.done();
  }

 private:
  // A text by its code points: the interpreter keeps each text in one
  // canonical form (the narrowest kind that holds its characters).
  void text_of(PyObject* s) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(s) < 0) fail();
#endif
    const int kind = PyUnicode_KIND(s);
    h_.word(static_cast<uint64_t>(kind));
    h_.bytes(PyUnicode_DATA(s), static_cast<size_t>(PyUnicode_GET_LENGTH(s)) * static_cast<size_t>(kind));
  }

  // A failure of the program's code becomes a mark in the digest.
  template <class F>
  void guarded(F&& f) {
    try {
      f();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      h_.word(kFailed);
      h_.text(py::str(e.type().attr("__name__")).cast<std::string>());
    }
  }

  bool seen(PyObject* v) {
    auto [it, fresh] = seen_.emplace(v, seen_.size());
    if (!fresh) {
      h_.word(kSeen);
      h_.word(it->second);
      return true;
    }
    // Held until the walk ends, so that no other object takes its address.
    held_.push_back(py::reinterpret_borrow<py::object>(v));
    return false;
  }

  void walk_items_of(PyObject* seq, int depth) {
    // Element by element, each held while it is walked: the program's code
    // run by a nested repr() may change the list.
    for (Py_ssize_t i = 0;; ++i) {
      Py_ssize_t n = PyList_Check(seq) ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
      if (i >= n) break;
      if (budget_ < 0) {
        h_.word(kCut);
        break;
      }
      py::object item = py::reinterpret_borrow<py::object>(PyList_Check(seq) ? PyList_GET_ITEM(seq, i)
                                                                              : PyTuple_GET_ITEM(seq, i));
      walk(item.ptr(), depth + 1);
    }
    h_.word(kEnd);
  }

  void walk_dict(PyObject* d, int depth) {
    if (PyDict_CheckExact(d)) {
      PyObject *k, *v;
      Py_ssize_t pos = 0;
      h_.word(static_cast<uint64_t>(PyDict_GET_SIZE(d)));
      while (PyDict_Next(d, &pos, &k, &v)) {
        if (budget_ < 0) {
          h_.word(kCut);
          break;
        }
        py::object hk = py::reinterpret_borrow<py::object>(k), hv = py::reinterpret_borrow<py::object>(v);
        walk(hk.ptr(), depth + 1);
        walk(hv.ptr(), depth + 1);
      }
    } else {
      guarded([&] {
        py::object items = steal(program_code([&] { return PyMapping_Items(d); }));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
          PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
          if (PyTuple_Check(pair) && PyTuple_GET_SIZE(pair) == 2) {
            walk(PyTuple_GET_ITEM(pair, 0), depth + 1);
            walk(PyTuple_GET_ITEM(pair, 1), depth + 1);
          }
        }
      });
    }
    h_.word(kEnd);
  }

  void walk_set(PyObject* s) {
    // In the digests' order: a set's own order follows the process's
    // string hashes. Each element is walked on its own, with the same
    // budget whatever came before it in that order.
    std::vector<std::pair<uint64_t, uint64_t>> parts;
    const long each = std::min<long>(std::max<long>(budget_, 1), kSetElementBudget);
    long spent = 0;
    guarded([&] {
      py::object it = steal(PyObject_GetIter(s));
      while (PyObject* k = PyIter_Next(it.ptr())) {
        py::object hold = py::reinterpret_steal<py::object>(k);
        Walker sub;
        sub.budget_ = each;
        Digest d = sub.run(k);
        spent += each - std::max<long>(sub.budget_, 0);
        parts.emplace_back(d.a, d.b);
      }
      if (PyErr_Occurred()) fail();
    });
    budget_ -= spent;
    std::sort(parts.begin(), parts.end());
    h_.word(parts.size());
    for (auto& [a, b] : parts) {
      h_.word(a);
      h_.word(b);
    }
    h_.word(kEnd);
  }

  void walk_repr(PyObject* v) {
    h_.word(kRepr);
    guarded([&] {
      py::object r = steal(program_code([&] { return PyObject_Repr(v); }));
      Py_ssize_t n = 0;
      const char* u = PyUnicode_AsUTF8AndSize(r.ptr(), &n);
      if (!u) {
        PyErr_Clear();
        text_of(r.ptr());
        return;
      }
      h_.text(without_addresses(u, static_cast<size_t>(n)));
    });
  }

  void walk_name(PyObject* v) {
    h_.word(kCode);
    h_.text(type_text(Py_TYPE(v)));
    guarded([&] {
      PyObject* name = program_code([&] {
        static PyObject* qual = PyUnicode_InternFromString("__qualname__");
        return frame_access::optional_attr(v, qual);
      });
      if (!name) {
        static PyObject* plain = PyUnicode_InternFromString("__name__");
        name = program_code([&] { return frame_access::optional_attr(v, plain); });
      }
      if (name) {
        py::object hold = py::reinterpret_steal<py::object>(name);
        if (PyUnicode_Check(name)) text_of(name);
      }
    });
  }

  bool walk_buffer(PyObject* v) {
    if (!PyObject_CheckBuffer(v)) return false;
    Py_buffer view;
    if (PyObject_GetBuffer(v, &view, PyBUF_FULL_RO) < 0) {
      PyErr_Clear();
      return false;
    }
    struct Release {
      Py_buffer* b;
      ~Release() { PyBuffer_Release(b); }
    } release{&view};
    h_.word(kBuffer);
    h_.text(type_text(Py_TYPE(v)));
    h_.text(view.format ? view.format : "B");
    h_.word(static_cast<uint64_t>(view.ndim));
    for (int i = 0; i < view.ndim && view.shape; ++i) h_.word(static_cast<uint64_t>(view.shape[i]));
    if (PyBuffer_IsContiguous(&view, 'C')) {
      h_.bytes(view.buf, static_cast<size_t>(view.len));
    } else {
      std::string copy(static_cast<size_t>(view.len), '\0');
      if (PyBuffer_ToContiguous(copy.data(), &view, view.len, 'C') < 0) fail();
      h_.text(copy);
    }
    budget_ -= view.len / 64;
    return true;
  }

  // Attributes by name: the order they were set in is no part of an
  // object's state (a snapshot compares them regardless of it).
  void walk_attributes(PyObject* d, int depth) {
    std::vector<std::pair<py::object, py::object>> items;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    bool named = true;
    while (PyDict_Next(d, &pos, &k, &v)) {
      named = named && PyUnicode_CheckExact(k);
      items.emplace_back(py::reinterpret_borrow<py::object>(k), py::reinterpret_borrow<py::object>(v));
    }
    if (named)
      std::sort(items.begin(), items.end(),
                [](const auto& x, const auto& y) { return PyUnicode_Compare(x.first.ptr(), y.first.ptr()) < 0; });
    h_.word(items.size());
    for (auto& [key, value] : items) {
      walk(key.ptr(), depth + 1);
      walk(value.ptr(), depth + 1);
    }
    h_.word(kEnd);
  }

  // An object by its state: its attributes, then its slots, class by class.
  void walk_state(PyObject* v, int depth) {
    h_.word(kObject);
    h_.text(type_text(Py_TYPE(v)));
    guarded([&] {
      py::object attrs;
      if (capture::has_instance_dict(v, &attrs)) {
        h_.word(kAttr);
        if (PyDict_CheckExact(attrs.ptr()))
          walk_attributes(attrs.ptr(), depth);
        else
          walk(attrs.ptr(), depth + 1);
      }
    });
    PyObject* mro = Py_TYPE(v)->tp_mro;
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
      auto* t = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
      if (!python_class(t) || !t->tp_members) continue;
      for (PyMemberDef* m = t->tp_members; m->name; ++m) {
        if (m->type != T_OBJECT_EX) continue;
        h_.word(kSlot);
        h_.text(m->name);
        PyObject* got = PyMember_GetOne(reinterpret_cast<const char*>(v), m);
        if (!got) {
          if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
          PyErr_Clear();
          h_.word(kUnset);
          continue;
        }
        py::object hold = py::reinterpret_steal<py::object>(got);
        walk(got, depth + 1);
      }
    }
    h_.word(kEnd);
  }

  void walk(PyObject* v, int depth) {
    if (--budget_ < 0) {
      h_.word(kCut);
      return;
    }
    if (v == Py_None) return h_.word(kNone);
    if (v == Py_True) return h_.word(kTrue);
    if (v == Py_False) return h_.word(kFalse);
    if (PyLong_CheckExact(v)) {
      if (frame_access::int_fits_64(v)) {
        h_.word(kInt);
        h_.word(static_cast<uint64_t>(PyLong_AsLongLong(v)));
        return;
      }
      h_.word(kBigInt);
      py::object hex = steal(PyNumber_ToBase(v, 16));
      text_of(hex.ptr());
      return;
    }
    if (PyFloat_CheckExact(v)) {
      double d = PyFloat_AS_DOUBLE(v);
      uint64_t bits;
      if (std::isnan(d)) d = NAN;
      std::memcpy(&bits, &d, 8);
      h_.word(kFloat);
      h_.word(bits);
      return;
    }
    if (PyUnicode_CheckExact(v)) {
      h_.word(kStr);
      text_of(v);
      return;
    }
    if (PyBytes_CheckExact(v)) {
      h_.word(kBytes);
      h_.bytes(PyBytes_AS_STRING(v), static_cast<size_t>(PyBytes_GET_SIZE(v)));
      return;
    }
    if (PyComplex_CheckExact(v)) {
      Py_complex c = PyComplex_AsCComplex(v);
      uint64_t re, im;
      std::memcpy(&re, &c.real, 8);
      std::memcpy(&im, &c.imag, 8);
      h_.word(kComplex);
      h_.word(re);
      h_.word(im);
      return;
    }
    if (is_code_like(v)) return walk_name(v);
    if (depth >= kMaxDepth) {
      h_.word(kDeep);
      h_.text(type_text(Py_TYPE(v)));
      return;
    }
    // A mutable value met again is told as such (what is shared is part of
    // the state); a tuple or frozenset is not, as the same constant may be
    // one object or two.
    if (!PyTuple_Check(v) && !PyFrozenSet_Check(v) && seen(v)) return;
    const bool exact = PyList_CheckExact(v) || PyTuple_CheckExact(v) || PyDict_CheckExact(v) ||
                       PySet_CheckExact(v) || PyFrozenSet_CheckExact(v) || PyByteArray_CheckExact(v);
    if (!exact) {
      h_.word(kType);
      h_.text(type_text(Py_TYPE(v)));
    }
    if (PyList_Check(v) || PyTuple_Check(v)) {
      h_.word(PyList_Check(v) ? kList : kTuple);
      walk_items_of(v, depth);
    } else if (PyDict_Check(v)) {
      h_.word(kDict);
      walk_dict(v, depth);
    } else if (PyAnySet_Check(v)) {
      h_.word(PyFrozenSet_Check(v) ? kFrozenSet : kSet);
      walk_set(v);
    } else if (PyByteArray_Check(v)) {
      h_.word(kByteArray);
      h_.bytes(PyByteArray_AS_STRING(v), static_cast<size_t>(PyByteArray_GET_SIZE(v)));
    } else if (memory_stream(v)) {
      h_.word(kStream);
      guarded([&] {
        const bool text = PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(stream_type(0)));
        py::object got = steal(program_code(
            [&] { return PyObject_CallMethod(stream_type(text ? 0 : 1), "getvalue", "O", v); }));
        if (PyUnicode_Check(got.ptr()))
          text_of(got.ptr());
        else if (PyBytes_Check(got.ptr()))
          h_.bytes(PyBytes_AS_STRING(got.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(got.ptr())));
      });
      return;
    } else if (walk_buffer(v)) {
      return;
    } else if (address_only(v) || python_class(Py_TYPE(v))) {
      walk_state(v, depth);
      // A class of the program's own built on a built-in type other than
      // object (a deque, an exception) keeps part of its state there,
      // which only its text shows.
      if (!on_object(v)) walk_repr(v);
      return;
    } else {
      return walk_repr(v);
    }
    // A container of a class of the program's own: its attributes too.
    if (!exact && python_class(Py_TYPE(v))) walk_state(v, depth);
  }

  Hasher h_;
  std::unordered_map<PyObject*, uint64_t> seen_;
  std::vector<py::object> held_;
  long budget_ = kBudget;
};

}  // namespace

std::string Digest::hex() const {
  static const char* digits = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[15 - i] = digits[(a >> (4 * i)) & 0xf];
    out[31 - i] = digits[(b >> (4 * i)) & 0xf];
  }
  return out;
}

Digest of(PyObject* value) {
  Walker w;
  return w.run(value);
}

bool on_object(PyObject* value) {
  PyTypeObject* base = Py_TYPE(value);
  while (base && python_class(base)) base = base->tp_base;
  return base == &PyBaseObject_Type;
}

bool address_only(PyObject* value) {
  return !PyType_Check(value) && Py_TYPE(value)->tp_repr == PyBaseObject_Type.tp_repr;
}

bool memory_stream(PyObject* value) {
  return PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(stream_type(0))) ||
         PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(stream_type(1)));
}

py::object state_text(PyObject* value) {
  std::string name = type_text(Py_TYPE(value));
  py::list parts;
  if (memory_stream(value)) {
    const bool text = PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(stream_type(0)));
    PyObject* got =
        program_code([&] { return PyObject_CallMethod(stream_type(text ? 0 : 1), "getvalue", "O", value); });
    if (!got) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) fail();
      PyErr_Clear();
      return py::object();
    }
    py::object hold = py::reinterpret_steal<py::object>(got);
    parts.append(capture::safe_repr(got));
  } else {
    if (!address_only(value) || capture::has_instance_dict(value)) return py::object();
    PyObject* mro = Py_TYPE(value)->tp_mro;
    for (Py_ssize_t i = mro ? PyTuple_GET_SIZE(mro) - 1 : -1; i >= 0; --i) {
      auto* t = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
      if (!python_class(t) || !t->tp_members) continue;
      for (PyMemberDef* m = t->tp_members; m->name; ++m) {
        if (m->type != T_OBJECT_EX) continue;
        PyObject* got = PyMember_GetOne(reinterpret_cast<const char*>(value), m);
        if (!got) {
          if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
          PyErr_Clear();
          continue;
        }
        py::object hold = py::reinterpret_steal<py::object>(got);
        py::object shown = capture::safe_repr(got);
        parts.append(steal(PyUnicode_FromFormat("%s=%U", m->name, shown.ptr())));
      }
    }
  }
  py::object body = steal(PyUnicode_Join(py::str(", ").ptr(), parts.ptr()));
  py::object whole = steal(PyUnicode_FromFormat("%s(%U)", name.c_str(), body.ptr()));
  if (PyUnicode_GET_LENGTH(whole.ptr()) <= capture::kMaxRepr) return whole;
  py::object head = steal(PyUnicode_Substring(whole.ptr(), 0, capture::kMaxRepr));
  return steal(PyUnicode_Concat(head.ptr(), py::str("...").ptr()));
}

}  // namespace vm::callrecorder::statedigest
