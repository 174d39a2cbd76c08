#include "statedigest.hpp"

#include <Python.h>
#include <structmember.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <utility>

#include "capture.hpp"
#include "frame_access.hpp"
#include "pyref.hpp"

namespace vm::callrecorder::statedigest {

namespace {

// What one digest may spend, in units of about one hashed word: a plain
// value costs one (a text or bytes one more for every 32 bytes), a
// container, an object or a class's data kNode.
constexpr long kBudget = 1L << 23;
constexpr long kNode = 16;
// The most set aside for a value yet to come beside others that is not a
// plain value: whatever the values before it take, each later one still
// gets this much (or its even part of half of what is left, when that is
// less). A plain value is set aside what it costs.
constexpr long kShare = 64 * kNode;
// What the data one class holds may take in one digest: a class may hold
// a large table that every object of it would otherwise pay for.
constexpr long kClassBudget = 1L << 20;
// What one element of a set may take (its elements are hashable values,
// mostly small), and how deep sets in the elements of sets are followed.
constexpr long kSetElementBudget = 4096 * kNode;
constexpr int kMaxSetNest = 32;

enum Tag : uint64_t {
  kNone = 1, kTrue, kFalse, kInt, kBigInt, kFloat, kComplex, kStr, kBytes, kByteArray, kList, kTuple, kDict,
  kSet, kFrozenSet, kStream, kCode, kObject, kAttr, kSlot, kUnset, kBuffer, kRepr, kFailed, kSeen, kCut, kDeep,
  kEnd, kType, kMachine, kClassData, kReduce, kCell, kDefaults, kBound, kModuleData, kGen, kPosition, kFlag,
  kHandler, kCache, kWeak, kFilters, kFuncAttrs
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

// The type of functools' caches (lru_cache, cache): C code that keeps the
// results out of reach; a caller sees how many it holds (cache_info()).
PyObject* cache_type() {
  static PyObject* type = py::object(py::module_::import("functools").attr("_lru_cache_wrapper")).release().ptr();
  return type;
}


// An OrderedDict keeps its own order in a list of nodes beside the dict it
// is built on (move_to_end reorders the list, not the dict), as it has
// since it became C code: after the dict, the first and last nodes; a node
// holds its key, the key's hash and the next and previous nodes. Reading
// the list runs no code (iterating the OrderedDict would hash each key,
// and a key's __hash__ may be the program's). The layout is checked once
// on an OrderedDict whose order differs from its dict's.
struct OrderedNode {
  PyObject* key;
  Py_hash_t hash;
  OrderedNode* next;
  OrderedNode* prev;
};

bool ordered_keys_unchecked(PyObject* od, std::vector<PyObject*>& keys) {
  const size_t n = static_cast<size_t>(PyDict_GET_SIZE(od));
  keys.clear();
  keys.reserve(n);
  OrderedNode* node = *reinterpret_cast<OrderedNode**>(reinterpret_cast<char*>(od) + sizeof(PyDictObject));
  for (; node; node = node->next) {
    if (keys.size() >= n) return false;
    keys.push_back(node->key);
  }
  return keys.size() == n;
}

bool ordered_layout_known() {
  static const bool known = [] {
    if (PyODict_Type.tp_basicsize < static_cast<Py_ssize_t>(sizeof(PyDictObject) + 2 * sizeof(void*))) return false;
    try {
      py::object od = py::module_::import("collections").attr("OrderedDict").attr("fromkeys")(py::str("abc"));
      od.attr("move_to_end")(py::str("a"));
      std::vector<PyObject*> keys;
      if (!ordered_keys_unchecked(od.ptr(), keys) || keys.size() != 3) return false;
      const char* want[] = {"b", "c", "a"};
      for (size_t i = 0; i < 3; ++i)
        if (!PyUnicode_Check(keys[i]) || PyUnicode_CompareWithASCIIString(keys[i], want[i]) != 0) return false;
      return true;
    } catch (py::error_already_set&) {
      return false;
    }
  }();
  return known;
}

// The keys of an OrderedDict (or a subclass) in its own order; false where
// that order cannot be read (a dict method called on it directly leaves the
// list and the dict apart).
bool ordered_keys(PyObject* od, std::vector<PyObject*>& keys) {
  return ordered_layout_known() && ordered_keys_unchecked(od, keys);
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

// The module a type was defined in: a class's __module__ as its body left
// it, or the part of a built-in type's name before the last dot. Read from
// the type's own namespace, so no program code runs.
std::string module_of(PyTypeObject* t) {
  if ((t->tp_flags & Py_TPFLAGS_HEAPTYPE) && t->tp_dict) {
    static PyObject* key = PyUnicode_InternFromString("__module__");
    PyObject* m = PyDict_GetItemWithError(t->tp_dict, key);
    if (!m) PyErr_Clear();
    if (m && PyUnicode_Check(m)) {
      Py_ssize_t n = 0;
      const char* s = PyUnicode_AsUTF8AndSize(m, &n);
      if (s) return std::string(s, n);
      PyErr_Clear();
    }
    return std::string();
  }
  std::string name = t->tp_name ? t->tp_name : "";
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string("builtins") : name.substr(0, dot);
}

// What kind of object an instance of a type is to a digest. Objects of the
// process's own machinery (loggers and the logging manager, threads,
// locks, events and conditions, sockets, child processes, event loops)
// reach far beyond what their caller holds (a logger its cache, its
// parents and through the manager every logger of the process) and change
// as they work, not as the program's data does: they are digested by what
// a caller sees of them, their type (and a logger's name and level).
enum class Kind : uint8_t { kPlain, kMachinery, kLogging, kEnumClass };

Kind own_kind(PyTypeObject* t) {
  const std::string mod = module_of(t);
  auto under = [&](const char* m) {
    const size_t n = std::strlen(m);
    return mod.compare(0, n, m) == 0 && (mod.size() == n || mod[n] == '.');
  };
  // A filter is the program's rule, not the process's machinery: its
  // state is compared as any object's.
  if (under("logging")) return type_text(t) == "Filter" ? Kind::kPlain : Kind::kLogging;
  if (under("threading") || under("subprocess") || under("socket") || under("selectors") || under("ssl") ||
      under("asyncio") || under("concurrent") || under("multiprocessing") || under("tempfile"))
    return Kind::kMachinery;
  if (mod == "_thread") {
    const std::string name = type_text(t);
    if (name == "lock" || name == "RLock") return Kind::kMachinery;
  }
  if (mod == "enum" && PyType_IsSubtype(t, &PyType_Type)) return Kind::kEnumClass;
  return Kind::kPlain;
}

// The kind of an instance of `t`, kept per type for the life of the process
// (the type held, so that its address is never another's). A class of the
// program's own built on a logging class (a logger or handler class of its
// own) is a logging object; on any other machinery class, it is walked, and
// the machinery it holds is digested as such.
Kind kind_of(PyTypeObject* t) {
  static auto* kinds = new std::unordered_map<PyTypeObject*, Kind>();
  auto hit = kinds->find(t);
  if (hit != kinds->end()) return hit->second;
  // A program that makes classes without end (one per call) keeps none of
  // them alive here for long.
  constexpr size_t kMaxKinds = 1 << 14;
  if (kinds->size() >= kMaxKinds) {
    for (auto& [type, kind] : *kinds) Py_DECREF(type);
    kinds->clear();
  }
  Kind k = own_kind(t);
  PyObject* mro = t->tp_mro;
  for (Py_ssize_t i = 1; k == Kind::kPlain && mro && i < PyTuple_GET_SIZE(mro); ++i)
    if (own_kind(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))) == Kind::kLogging) k = Kind::kLogging;
  Py_INCREF(t);
  kinds->emplace(t, k);
  return k;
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

// What a plain value (None, a bool, a number, a text, bytes) costs, or -1
// for any other value.
inline long leaf_cost(PyObject* v) {
  if (v == Py_None || v == Py_True || v == Py_False || PyFloat_CheckExact(v) || PyComplex_CheckExact(v)) return 1;
  if (PyLong_CheckExact(v)) return 2;
  if (PyUnicode_CheckExact(v)) return 1 + static_cast<long>(PyUnicode_GET_LENGTH(v) / 32);
  if (PyBytes_CheckExact(v)) return 1 + static_cast<long>(PyBytes_GET_SIZE(v) / 32);
  return -1;
}

// Whether a name in a class's namespace is the class's own machinery
// (__module__, __dict__, __slots__, a dataclass's fields, the ABC caches)
// rather than data the program keeps there.
bool machinery_name(PyObject* name) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name, &n);
  if (!s) {
    PyErr_Clear();
    return true;
  }
  if (n >= 4 && s[0] == '_' && s[1] == '_' && s[n - 1] == '_' && s[n - 2] == '_') return true;
  return n >= 5 && std::memcmp(s, "_abc_", 5) == 0;
}

// Whether a value in a class's (or a module's) namespace is data it holds:
// not its code (functions, methods, nested classes, modules) nor a
// descriptor (a property, a static or class method, a cached_property, a
// slot). Immutable values are data too: a call can rebind them through
// the class (`type(self).count += 1`) as well as it can change a list in
// place.
// A function cache (an lru_cache method) is data by what it holds.
bool namespace_datum(PyObject* value) {
  return function_cache(value) || (!is_code_like(value) && !Py_TYPE(value)->tp_descr_get);
}

// One step of an object's walk, in the order its words go into the digest.
// Kept small: a chain of objects holds one frame of them per link while
// the rest of the chain is walked.
struct Entry {
  // kText: `value`, a text; kTypeName: the name of `value`, a type; kName:
  // the text at `word`, a name that lives as long as the type walked (a
  // slot's).
  // kReduceOf: what the pickle protocol of `value` exposes, taken when its
  // turn comes.
  enum Op : uint8_t { kWord, kText, kTypeName, kName, kValue, kRepr, kClassOf, kReduceOf };
  Entry(Op o, uint64_t w = 0, py::object v = {}) : word(w), value(std::move(v)), op(o) {}
  uint64_t word = 0;
  py::object value;
  std::unique_ptr<std::vector<Entry>> nested;  // kClassOf: the entries of the data the classes hold
  int32_t reserve = 0;  // kValue, kClassOf: set aside for it while the entries before it are walked (<= kShare)
  Op op;
};

// A container or object being walked. `ceiling` is the count of spent
// units it may not pass; each of its values may spend up to the ceiling
// less what is set aside for the values after it.
struct Frame {
  enum Kind : uint8_t { kSeq, kDict, kEntries };
  py::object obj;
  long ceiling = 0;
  long later = 0;  // set aside for the values after the one in hand
  long share = 0;  // kSeq, kDict: what is set aside for a value other than a plain one
  Py_ssize_t i = 0;
  Py_ssize_t pos = 0;  // kDict: PyDict_Next's position
  py::object value;  // kDict: the value of the entry in hand
  std::vector<Entry> entries;  // kEntries
  Kind kind;
  bool in_entry = false;  // kDict: the entry's key is walked, its value is next
};

class Walker {
 public:
  explicit Walker(long budget = kBudget, int set_nest = 0) : budget_(budget), set_nest_(set_nest) {}

  Digest run(PyObject* v) {
    visit(v, budget_);
    while (!stack_.empty()) step();
    Digest d = h_.done();
    d.cut = cut_;
    return d;
  }

  long spent() const { return spent_; }

 private:
  void mark_cut() {
    h_.word(kCut);
    cut_ = true;
  }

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

  // The same words as h_.text(type_text(t)), without a copy.
  void type_name_of(PyTypeObject* t) {
    if (t->tp_flags & Py_TPFLAGS_HEAPTYPE) {
      PyObject* q = reinterpret_cast<PyHeapTypeObject*>(t)->ht_qualname;
      if (q && PyUnicode_Check(q)) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(q, &n);
        if (s) return h_.bytes(s, static_cast<size_t>(n));
        PyErr_Clear();
      }
    }
    const char* name = t->tp_name ? t->tp_name : "";
    const char* dot = std::strrchr(name, '.');
    const char* start = dot ? dot + 1 : name;
    h_.bytes(start, std::strlen(start));
  }

  void hash_leaf(PyObject* v) {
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
    Py_complex c = PyComplex_AsCComplex(v);
    uint64_t re, im;
    std::memcpy(&re, &c.real, 8);
    std::memcpy(&im, &c.imag, 8);
    h_.word(kComplex);
    h_.word(re);
    h_.word(im);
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

  // The same for a step taken while an object's entries are listed: the
  // mark goes where the failure happened among them.
  template <class F>
  void guarded_into(std::vector<Entry>& out, F&& f) {
    try {
      f();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      out.push_back({Entry::kWord, kFailed});
      out.push_back({Entry::kText, 0, py::str(e.type().attr("__name__"))});
    }
  }

  // A mutable value walked, numbered in the order met.
  void note(PyObject* v) {
    seen_.emplace(v, seen_.size());
    // Held until the walk ends, so that no other object takes its address.
    held_.push_back(py::reinterpret_borrow<py::object>(v));
  }

  // What is set aside for a value not walked yet; `known` also tells a
  // value already walked (it costs a reference).
  long reserve_for(PyObject* v, long share, bool known) const {
    const long c = leaf_cost(v);
    if (c >= 0) return std::min(c, kShare);
    if (known && !PyTuple_Check(v) && !PyFrozenSet_Check(v) && seen_.count(v)) return 1;
    return share;
  }

  long share_of(long ceiling, size_t values) const {
    const long left = std::max<long>(ceiling - spent_, 0);
    return std::clamp<long>(left / static_cast<long>(2 * std::max<size_t>(values, 1)), 1, kShare);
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

  // Code by its name, read where the interpreter keeps it: a module's
  // __getattr__, a metaclass's property or a callable object's own
  // attributes are the program's code, which the recorder does not run.
  void walk_name(PyObject* v) {
    h_.word(kCode);
    type_name_of(Py_TYPE(v));
    PyObject* func = PyMethod_Check(v) ? PyMethod_GET_FUNCTION(v) : v;
    if (PyType_Check(v)) {
      type_name_of(reinterpret_cast<PyTypeObject*>(v));
    } else if (PyFunction_Check(func)) {
      PyObject* name = reinterpret_cast<PyFunctionObject*>(func)->func_qualname;
      if (name && PyUnicode_Check(name)) text_of(name);
    } else if (PyModule_Check(v)) {
      PyObject* name = PyModule_GetNameObject(v);
      if (!name) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) fail();
        PyErr_Clear();
        return;
      }
      py::object hold = py::reinterpret_steal<py::object>(name);
      if (PyUnicode_Check(name)) text_of(name);
    } else if (PyCFunction_Check(v)) {
      const char* name = reinterpret_cast<PyCFunctionObject*>(v)->m_ml->ml_name;
      if (name) h_.bytes(name, std::strlen(name));
    } else if (PyCode_Check(v)) {
      guarded([&] {
        static PyObject* qual = PyUnicode_InternFromString("co_name");
        py::object name = steal(PyObject_GetAttr(v, qual));
        if (PyUnicode_Check(name.ptr())) text_of(name.ptr());
      });
    }
  }

  // An object of the process's machinery: its type and what a caller can
  // see of it. A lock by whether it is held (and how often, for a lock a
  // thread may take again); an event, a semaphore, a condition or a queue
  // of the threading or asyncio kind by its flag, its count, its lock, its
  // items; a logging object by its name and level, a logger also by
  // whether it passes records on and is disabled, and its handlers' kinds
  // and levels. Nothing else: the caches, the parents and the manager a
  // logger reaches, a thread's bookkeeping, change as the process works.
  void walk_machinery(PyObject* v, Kind kind, long ceiling) {
    h_.word(kMachine);
    type_name_of(Py_TYPE(v));
    std::vector<Entry> out;
    guarded([&] {
      if (module_of(Py_TYPE(v)) == "_thread") return walk_lock(v);
      py::object attrs;
      if (!capture::has_instance_dict(v, &attrs) || !PyDict_CheckExact(attrs.ptr())) return;
      if (kind == Kind::kLogging) return walk_logging(attrs.ptr(), out);
      static const char* const kSeen[] = {"_flag", "_value", "_locked", "_lock", "_queue"};
      for (const char* name : kSeen) {
        PyObject* got = PyDict_GetItemString(attrs.ptr(), name);
        if (!got) continue;
        out.push_back({Entry::kName, reinterpret_cast<uint64_t>(name)});
        out.push_back({Entry::kValue, 0, py::reinterpret_borrow<py::object>(got)});
      }
    });
    if (!out.empty()) push_entries(std::move(out), ceiling);
  }

  // A lock of the interpreter's by its text: held or not, and the count of
  // a lock a thread may take again (not its owner, a thread's number).
  void walk_lock(PyObject* v) {
    py::object r = steal(PyObject_Repr(v));
    std::string text = py::str(r).cast<std::string>();
    h_.word(text.compare(0, 7, "<locked") == 0 ? kTrue : kFalse);
    const size_t at = text.find("count=");
    if (at != std::string::npos) {
      size_t end = at + 6;
      while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
      h_.text(text.substr(at, end - at));
    }
  }

  // A logging object's filters (a Filter, an object with a filter method, a
  // function), each as a value: the rule is the program's.
  static void filters_into(std::vector<Entry>& out, PyObject* attrs) {
    PyObject* filters = PyDict_GetItemString(attrs, "filters");
    if (!filters || !PyList_CheckExact(filters)) return;
    out.push_back({Entry::kWord, kFilters});
    out.push_back({Entry::kValue, 0, steal(PySequence_List(filters))});
  }

  void walk_logging(PyObject* attrs, std::vector<Entry>& out) {
    filters_into(out, attrs);
    static const char* const kPlain[] = {"name", "level", "propagate", "disabled"};
    for (const char* name : kPlain) {
      PyObject* got = PyDict_GetItemString(attrs, name);
      if (got && leaf_cost(got) >= 0) {
        h_.text(name);
        hash_leaf(got);
      }
    }
    PyObject* handlers = PyDict_GetItemString(attrs, "handlers");
    if (!handlers || !PyList_CheckExact(handlers)) return;
    py::object held = steal(PySequence_List(handlers));
    h_.word(static_cast<uint64_t>(PyList_GET_SIZE(held.ptr())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(held.ptr()); ++i) {
      PyObject* handler = PyList_GET_ITEM(held.ptr(), i);
      h_.word(kHandler);
      type_name_of(Py_TYPE(handler));
      py::object own;
      if (!capture::has_instance_dict(handler, &own) || !PyDict_CheckExact(own.ptr())) continue;
      PyObject* level = PyDict_GetItemString(own.ptr(), "level");
      if (level && leaf_cost(level) >= 0) hash_leaf(level);
      filters_into(out, own.ptr());
    }
  }

  // Code by its name; and what a call can change through it: a class's
  // data, a function's defaults and the values its closure's cells hold, a
  // module's data, the object a bound method runs on (the list behind a
  // kept `sink.append`). Immutable values of a namespace are data too.
  void walk_code(PyObject* v, long ceiling) {
    walk_name(v);
    if (PyType_Check(v)) {
      if (python_class(reinterpret_cast<PyTypeObject*>(v))) push_class_data(reinterpret_cast<PyTypeObject*>(v), ceiling);
      return;
    }
    PyObject* bound = nullptr;
    if (PyMethod_Check(v)) {
      bound = PyMethod_GET_SELF(v);
    } else if (PyCFunction_Check(v)) {
      bound = PyCFunction_GET_SELF(v);
      if (bound && PyModule_Check(bound)) bound = nullptr;
    }
    if (bound) {
      h_.word(kBound);
      std::vector<Entry> out;
      out.push_back({Entry::kValue, 0, py::reinterpret_borrow<py::object>(bound)});
      return push_entries(std::move(out), ceiling);
    }
    if (!PyFunction_Check(v) && !PyModule_Check(v)) return;
    auto known = seen_.find(v);
    if (known != seen_.end()) {
      h_.word(kSeen);
      h_.word(known->second);
      return;
    }
    note(v);
    std::vector<Entry> out;
    if (PyFunction_Check(v)) {
      PyObject* defaults = PyFunction_GET_DEFAULTS(v);
      PyObject* kwdefaults = PyFunction_GET_KW_DEFAULTS(v);
      PyObject* closure = PyFunction_GET_CLOSURE(v);
      if (defaults || kwdefaults) {
        out.push_back({Entry::kWord, kDefaults});
        out.push_back({Entry::kValue, 0, py::reinterpret_borrow<py::object>(defaults ? defaults : Py_None)});
        out.push_back({Entry::kValue, 0, py::reinterpret_borrow<py::object>(kwdefaults ? kwdefaults : Py_None)});
      }
      // Its attributes (`fn.route = ...`), by name.
      PyObject* attrs = reinterpret_cast<PyFunctionObject*>(v)->func_dict;
      if (attrs && PyDict_CheckExact(attrs) && PyDict_GET_SIZE(attrs) > 0) {
        std::vector<std::pair<py::object, py::object>> items;
        PyObject *k, *val;
        Py_ssize_t pos = 0;
        while (PyDict_Next(attrs, &pos, &k, &val))
          items.emplace_back(py::reinterpret_borrow<py::object>(k), py::reinterpret_borrow<py::object>(val));
        sort_by_name(items);
        out.push_back({Entry::kWord, kFuncAttrs});
        pairs_into(out, items);
      }
      if (closure && PyTuple_Check(closure)) {
        out.push_back({Entry::kWord, kCell});
        out.push_back({Entry::kWord, static_cast<uint64_t>(PyTuple_GET_SIZE(closure))});
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(closure); ++i) {
          PyObject* cell = PyTuple_GET_ITEM(closure, i);
          PyObject* held = PyCell_Check(cell) ? PyCell_GET(cell) : nullptr;
          if (held)
            out.push_back({Entry::kValue, 0, py::reinterpret_borrow<py::object>(held)});
          else
            out.push_back({Entry::kWord, kUnset});
        }
      }
    } else {
      std::vector<std::pair<py::object, py::object>> items = namespace_data(PyModule_GetDict(v));
      if (!items.empty()) {
        out.push_back({Entry::kWord, kModuleData});
        pairs_into(out, items);
      }
      ceiling = std::min(ceiling, spent_ + kClassBudget);
    }
    if (!out.empty()) push_entries(std::move(out), ceiling);
  }

  // A generator by its code's name and where it stands: finished, or
  // suspended at an instruction with the values its locals hold.
  void walk_generator(PyObject* v, long ceiling) {
    h_.word(kGen);
    std::vector<Entry> out;
    guarded([&] {
      py::object name = steal(PyObject_GetAttrString(v, "__qualname__"));
      if (PyUnicode_Check(name.ptr())) text_of(name.ptr());
      py::object frame = steal(PyObject_GetAttrString(v, "gi_frame"));
      if (frame.is_none()) return h_.word(kEnd);
      py::object running = steal(PyObject_GetAttrString(v, "gi_running"));
      if (PyObject_IsTrue(running.ptr()) == 1) return h_.word(kFlag);
      auto* f = reinterpret_cast<PyFrameObject*>(frame.ptr());
      h_.word(kPosition);
      h_.word(static_cast<uint64_t>(frame_access::last_instruction(f)));
      out.push_back({Entry::kValue, 0, frame_access::locals_copy(f)});
    });
    if (!out.empty()) push_entries(std::move(out), ceiling);
  }

  // Whether what the pickle protocol of `t` runs is the interpreter's or an
  // extension's own: none of its methods comes from a class statement (a
  // class of the program is compared by its attributes, not by what its own
  // code says of it).
  static bool builtin_reduce(PyTypeObject* t) {
    static PyObject* names[] = {PyUnicode_InternFromString("__reduce_ex__"), PyUnicode_InternFromString("__reduce__"),
                                PyUnicode_InternFromString("__getstate__"),
                                PyUnicode_InternFromString("__getnewargs_ex__"),
                                PyUnicode_InternFromString("__getnewargs__")};
    PyObject* mro = t->tp_mro;
    if (!mro) return false;
    for (PyObject* name : names) {
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* c = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (!c->tp_dict) continue;
        PyObject* found = PyDict_GetItemWithError(c->tp_dict, name);
        if (!found) {
          if (PyErr_Occurred()) {
            PyErr_Clear();
            return false;
          }
          continue;
        }
        if (python_class(c)) return false;
        break;
      }
    }
    return true;
  }

  // The most items of an object's pickled contents listed for a digest.
  static constexpr long kMaxListed = 1L << 21;

  // What the pickle protocol exposes of `v` (__reduce_ex__): how it is made
  // again, its state, and the items it lists (a deque's, up to what the
  // walk may spend: past that, the walk is cut). A failure (an object that
  // cannot be pickled) is a mark.
  void reduce_into(std::vector<Entry>& out, PyObject* v, long ceiling) {
    // The protocol looks names up on the object: where a class of the
    // program defines __getattr__ or __getattribute__, its code would run.
    if (!builtin_reduce(Py_TYPE(v)) || Py_TYPE(v)->tp_getattro != PyObject_GenericGetAttr) return;
    guarded_into(out, [&] {
      static PyObject* name = PyUnicode_InternFromString("__reduce_ex__");
      static PyObject* protocol = PyLong_FromLong(4);
      py::object r = steal(program_code([&] { return PyObject_CallMethodOneArg(v, name, protocol); }));
      out.push_back({Entry::kWord, kReduce});
      if (!PyTuple_Check(r.ptr())) {
        out.push_back({Entry::kValue, 0, std::move(r)});
        return;
      }
      const Py_ssize_t n = std::min<Py_ssize_t>(PyTuple_GET_SIZE(r.ptr()), 5);
      out.push_back({Entry::kWord, static_cast<uint64_t>(n)});
      for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* part = PyTuple_GET_ITEM(r.ptr(), i);
        if (i < 3 || part == Py_None) {
          out.push_back({Entry::kValue, 0, py::reinterpret_borrow<py::object>(part)});
          continue;
        }
        const long limit = std::min<long>(std::max<long>(ceiling - spent_, 0), kMaxListed);
        py::list items;
        py::object it = steal(program_code([&] { return PyObject_GetIter(part); }));
        bool more = false;
        while (PyObject* x = program_code([&] { return PyIter_Next(it.ptr()); })) {
          py::object hold = py::reinterpret_steal<py::object>(x);
          if (PyList_GET_SIZE(items.ptr()) >= limit) {
            more = true;
            break;
          }
          if (PyList_Append(items.ptr(), x) < 0) fail();
        }
        if (PyErr_Occurred()) fail();
        out.push_back({Entry::kValue, 0, std::move(items)});
        if (more) {
          out.push_back({Entry::kWord, kCut});
          cut_ = true;
        }
      }
    });
  }

  bool walk_buffer(PyObject* v, long ceiling) {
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
    if (spent_ + static_cast<long>(view.len / 32) > ceiling) {
      mark_cut();
      return true;
    }
    h_.word(kBuffer);
    type_name_of(Py_TYPE(v));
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
    spent_ += static_cast<long>(view.len / 32);
    return true;
  }

  // A function cache by what its cache_info() (C code) tells: its bound,
  // how many results it holds and how many it computed since it was last
  // cleared; the results themselves are out of reach. Not how often it was
  // hit: a rewrite may ask a cached value fewer times. Then its attributes
  // (the function it wraps, under __wrapped__).
  void walk_cache(PyObject* v, long ceiling) {
    h_.word(kCache);
    guarded([&] {
      py::object info = steal(program_code([&] { return PyObject_CallMethod(cache_type(), "cache_info", "O", v); }));
      if (!PyTuple_Check(info.ptr()) || PyTuple_GET_SIZE(info.ptr()) != 4) {
        h_.word(kFailed);
        return;
      }
      for (Py_ssize_t i = 1; i < 4; ++i) {
        PyObject* n = PyTuple_GET_ITEM(info.ptr(), i);
        if (leaf_cost(n) >= 0)
          hash_leaf(n);
        else
          h_.word(kFailed);
      }
    });
    Attrs a = attrs_of(v);
    if (a.has || a.failed) push_entries(object_entries(v, std::move(a)), ceiling);
  }

  // A weak reference (a proxy, a weak dictionary's) by what it points to,
  // or as dead; one of a class of the program's own by its state as well.
  void walk_weak(PyObject* v, long ceiling) {
    auto known = seen_.find(v);
    if (known != seen_.end()) {
      h_.word(kSeen);
      h_.word(known->second);
      return;
    }
    if (spent_ + kNode - 1 > ceiling) return mark_cut();
    note(v);
    spent_ += kNode - 1;
    h_.word(kWeak);
    type_name_of(Py_TYPE(v));
    std::vector<Entry> out;
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* target = nullptr;
    if (PyWeakref_GetRef(v, &target) < 0) fail();
    py::object held = py::reinterpret_steal<py::object>(target);
#else
    PyObject* target = PyWeakref_GetObject(v);
    if (!target) fail();
    if (target == Py_None) target = nullptr;
    py::object held = py::reinterpret_borrow<py::object>(target);
#endif
    if (target)
      out.push_back({Entry::kValue, 0, std::move(held)});
    else
      out.push_back({Entry::kWord, kUnset});
    if (python_class(Py_TYPE(v))) {
      Attrs a = attrs_of(v);
      std::vector<Entry> own = object_entries(v, std::move(a));
      for (Entry& e : own) out.push_back(std::move(e));
    }
    push_entries(std::move(out), ceiling);
  }

  void walk_stream(PyObject* v) {
    h_.word(kStream);
    guarded([&] {
      const bool text = PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(stream_type(0)));
      py::object got = steal(
          program_code([&] { return PyObject_CallMethod(stream_type(text ? 0 : 1), "getvalue", "O", v); }));
      // Where the next read starts, as well as what it holds.
      py::object at = steal(program_code([&] { return PyObject_CallMethod(stream_type(text ? 0 : 1), "tell", "O", v); }));
      h_.word(kPosition);
      if (PyLong_CheckExact(at.ptr())) hash_leaf(at.ptr());
      if (PyUnicode_Check(got.ptr())) {
        text_of(got.ptr());
        spent_ += static_cast<long>(PyUnicode_GET_LENGTH(got.ptr()) / 32);
      } else if (PyBytes_Check(got.ptr())) {
        h_.bytes(PyBytes_AS_STRING(got.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(got.ptr())));
        spent_ += static_cast<long>(PyBytes_GET_SIZE(got.ptr()) / 32);
      }
    });
  }

  void walk_set(PyObject* s, long ceiling) {
    // In the digests' order: a set's own order follows the process's
    // string hashes. Each element is walked on its own, with the same
    // budget whatever came before it in that order: an even part of what
    // is left.
    if (set_nest_ >= kMaxSetNest) return mark_cut();
    std::vector<std::pair<uint64_t, uint64_t>> parts;
    const Py_ssize_t size = std::max<Py_ssize_t>(PySet_GET_SIZE(s), 1);
    const long each = std::clamp<long>((ceiling - spent_) / static_cast<long>(size), 4 * kNode, kSetElementBudget);
    long spent = 0;
    guarded([&] {
      py::object it = steal(PyObject_GetIter(s));
      while (PyObject* k = PyIter_Next(it.ptr())) {
        py::object hold = py::reinterpret_steal<py::object>(k);
        Walker sub(each, set_nest_ + 1);
        Digest d = sub.run(k);
        spent += std::min(sub.spent(), each);
        cut_ = cut_ || d.cut;
        parts.emplace_back(d.a, d.b);
      }
      if (PyErr_Occurred()) fail();
    });
    spent_ += spent;
    std::sort(parts.begin(), parts.end());
    h_.word(parts.size());
    for (auto& [a, b] : parts) {
      h_.word(a);
      h_.word(b);
    }
    h_.word(kEnd);
  }

  // Entries for the pairs of a mapping: name (or key) and value, each set
  // aside what it costs.
  static void pairs_into(std::vector<Entry>& out, std::vector<std::pair<py::object, py::object>>& items) {
    out.push_back({Entry::kWord, items.size()});
    for (auto& [key, value] : items) {
      out.push_back({Entry::kValue, 0, std::move(key)});
      out.push_back({Entry::kValue, 0, std::move(value)});
    }
    out.push_back({Entry::kWord, kEnd});
  }

  static void sort_by_name(std::vector<std::pair<py::object, py::object>>& items) {
    bool named = true;
    for (auto& item : items) named = named && PyUnicode_CheckExact(item.first.ptr());
    if (named)
      std::sort(items.begin(), items.end(),
                [](const auto& x, const auto& y) { return PyUnicode_Compare(x.first.ptr(), y.first.ptr()) < 0; });
  }

  // What an object's __dict__ gave: the mapping, nothing, or the name of
  // the exception the program's code raised for it.
  struct Attrs {
    bool has = false;
    py::object dict;
    py::object failed;
  };

  static Attrs attrs_of(PyObject* v) {
    Attrs a;
    try {
      a.has = capture::has_instance_dict(v, &a.dict);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      a.failed = py::str(e.type().attr("__name__"));
    }
    return a;
  }

  static bool object_slots(PyTypeObject* type) {
    PyObject* mro = type->tp_mro;
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
      auto* t = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
      if (!python_class(t) || !t->tp_members) continue;
      for (PyMemberDef* m = t->tp_members; m->name; ++m)
        if (m->type == T_OBJECT_EX) return true;
    }
    return false;
  }

  // An object whose attributes are all plain values (a record, a point, a
  // counter), whose class's data this walk has already taken, with no
  // slots and nothing left out: hashed at once, word for word as its
  // entries would be.
  bool plain_object(PyObject* v, const Attrs& a, long ceiling) {
    constexpr Py_ssize_t kMaxPlain = 16;
    if (!a.has || !PyDict_CheckExact(a.dict.ptr())) return false;
    const Py_ssize_t n = PyDict_GET_SIZE(a.dict.ptr());
    PyTypeObject* type = Py_TYPE(v);
    if (n > kMaxPlain || !types_done_.count(type) || !on_object(v) || object_slots(type)) return false;
    std::pair<PyObject*, PyObject*> items[kMaxPlain];
    PyObject *k, *val;
    Py_ssize_t pos = 0, got = 0;
    long whole = 0;
    while (PyDict_Next(a.dict.ptr(), &pos, &k, &val)) {
      const long cv = leaf_cost(val);
      if (got == kMaxPlain || !PyUnicode_CheckExact(k) || cv < 0) return false;
      whole += leaf_cost(k) + cv;
      items[got++] = {k, val};
    }
    if (got != n || spent_ + whole > ceiling) return false;
    std::sort(items, items + got, [](const auto& x, const auto& y) { return PyUnicode_Compare(x.first, y.first) < 0; });
    h_.word(kObject);
    type_name_of(type);
    h_.word(kAttr);
    h_.word(static_cast<uint64_t>(got));
    for (Py_ssize_t i = 0; i < got; ++i) {
      hash_leaf(items[i].first);
      hash_leaf(items[i].second);
    }
    h_.word(kEnd);
    h_.word(kEnd);
    spent_ += whole;
    return true;
  }

  // An object by its state: its attributes by name (the order they were
  // set in is no part of it; a value the class computes on demand and
  // caches counts as any other), then its slots, class by class, then the data its
  // classes hold. The words before its first value go into the digest at
  // once; the rest are its entries.
  std::vector<Entry> object_entries(PyObject* v, Attrs a) {
    std::vector<Entry> out;
    h_.word(kObject);
    type_name_of(Py_TYPE(v));
    if (a.failed) {
      h_.word(kFailed);
      Py_ssize_t n = 0;
      const char* t = PyUnicode_AsUTF8AndSize(a.failed.ptr(), &n);
      if (!t) fail();
      h_.bytes(t, static_cast<size_t>(n));
    } else if (a.has) {
      py::object attrs = std::move(a.dict);
      h_.word(kAttr);
      if (!PyDict_CheckExact(attrs.ptr())) {
        out.push_back({Entry::kValue, 0, attrs});
      } else {
        std::vector<std::pair<py::object, py::object>> items;
        items.reserve(static_cast<size_t>(PyDict_GET_SIZE(attrs.ptr())));
        out.reserve(4 + 2 * static_cast<size_t>(PyDict_GET_SIZE(attrs.ptr())));
        PyObject *k, *val;
        Py_ssize_t pos = 0;
        while (PyDict_Next(attrs.ptr(), &pos, &k, &val)) {
          items.emplace_back(py::reinterpret_borrow<py::object>(k), py::reinterpret_borrow<py::object>(val));
        }
        sort_by_name(items);
        h_.word(items.size());
        for (auto& [key, value] : items) {
          out.push_back({Entry::kValue, 0, std::move(key)});
          out.push_back({Entry::kValue, 0, std::move(value)});
        }
        out.push_back({Entry::kWord, kEnd});
      }
    }
    PyObject* mro = Py_TYPE(v)->tp_mro;
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
      auto* t = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
      if (!python_class(t) || !t->tp_members) continue;
      for (PyMemberDef* m = t->tp_members; m->name; ++m) {
        if (m->type != T_OBJECT_EX) continue;
        out.push_back({Entry::kWord, kSlot});
        out.push_back({Entry::kName, reinterpret_cast<uint64_t>(m->name)});
        PyObject* got = PyMember_GetOne(reinterpret_cast<const char*>(v), m);
        if (!got) {
          if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
          PyErr_Clear();
          out.push_back({Entry::kWord, kUnset});
          continue;
        }
        out.push_back({Entry::kValue, 0, py::reinterpret_steal<py::object>(got)});
      }
    }
    // Each class's data once a walk, where its first object is met.
    std::vector<Entry> data;
    if (types_done_.insert(Py_TYPE(v)).second) data = class_entries(Py_TYPE(v));
    if (!data.empty()) {
      out.emplace_back(Entry::kClassOf);
      out.back().nested = std::make_unique<std::vector<Entry>>(std::move(data));
    }
    out.push_back({Entry::kWord, kEnd});
    // A class of the program's own built on a built-in type other than
    // object (a deque, an exception) keeps part of its state there, which
    // only its text shows.
    if (!on_object(v)) {
      out.push_back({Entry::kRepr, 0, py::reinterpret_borrow<py::object>(v)});
      // And what its pickle protocol exposes (a deque's items), but for the
      // built-in containers, whose elements the walk takes itself.
      if (!PyList_Check(v) && !PyTuple_Check(v) && !PyDict_Check(v) && !PyAnySet_Check(v) && !PyByteArray_Check(v))
        out.push_back({Entry::kReduceOf, 0, py::reinterpret_borrow<py::object>(v)});
    }
    return out;
  }

  // The data the program's classes in `cls`'s MRO hold (everything their
  // namespaces hold but code), each class once a walk, whether it was met
  // as the class of an object or handed over as a value.
  std::vector<Entry> class_entries(PyTypeObject* cls) {
    std::vector<Entry> out;
    PyObject* mro = cls->tp_mro;
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
      auto* t = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
      if (!python_class(t) || !t->tp_dict || kind_of(t) != Kind::kPlain ||
          kind_of(Py_TYPE(reinterpret_cast<PyObject*>(t))) == Kind::kEnumClass)
        continue;
      if (!classes_done_.insert(t).second) continue;
      std::vector<std::pair<py::object, py::object>> items = namespace_data(t->tp_dict);
      if (items.empty()) continue;
      out.push_back({Entry::kWord, kClassData});
      out.push_back({Entry::kTypeName, 0, py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t))});
      pairs_into(out, items);
    }
    return out;
  }

  // The data a class's or a module's namespace holds, by name.
  static std::vector<std::pair<py::object, py::object>> namespace_data(PyObject* ns) {
    std::vector<std::pair<py::object, py::object>> items;
    PyObject *k, *val;
    Py_ssize_t pos = 0;
    while (PyDict_Next(ns, &pos, &k, &val)) {
      if (!namespace_datum(val) || !PyUnicode_Check(k) || machinery_name(k)) continue;
      items.emplace_back(py::reinterpret_borrow<py::object>(k), py::reinterpret_borrow<py::object>(val));
    }
    sort_by_name(items);
    return items;
  }

  void push_entries(std::vector<Entry> entries, long ceiling) {
    size_t values = 0;
    for (const Entry& e : entries) values += e.op == Entry::kValue || e.op == Entry::kClassOf;
    const long share = share_of(ceiling, values);
    Frame f;
    f.kind = Frame::kEntries;
    f.ceiling = ceiling;
    for (Entry& e : entries) {
      if (e.op == Entry::kValue) e.reserve = static_cast<int32_t>(reserve_for(e.value.ptr(), share, true));
      if (e.op == Entry::kClassOf) e.reserve = static_cast<int32_t>(share);
      f.later += e.reserve;
    }
    f.entries = std::move(entries);
    stack_.push_back(std::move(f));
  }

  void push_class_data(PyTypeObject* cls, long ceiling) {
    std::vector<Entry> entries = class_entries(cls);
    if (entries.empty()) return;
    push_entries(std::move(entries), std::min(ceiling, spent_ + kClassBudget));
  }

  // A list or tuple: a run of plain values at once; otherwise element by
  // element, each held while it is walked (the program's code run by a
  // nested repr() may change the list).
  void push_seq(PyObject* v, long ceiling) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
    PyObject** items = PySequence_Fast_ITEMS(v);
    long whole = 0, later = 0;
    bool flat = true;
    Py_ssize_t others = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
      const long c = leaf_cost(items[i]);
      if (c < 0) {
        flat = false;
        ++others;
      } else {
        whole += c;
      }
    }
    if (flat && spent_ + whole <= ceiling) {
      for (Py_ssize_t i = 0; i < n; ++i) hash_leaf(items[i]);
      spent_ += whole;
      h_.word(kEnd);
      return;
    }
    const long share = share_of(ceiling, static_cast<size_t>(others));
    for (Py_ssize_t i = 1; i < n; ++i) later += reserve_for(items[i], share, false);
    Frame f;
    f.kind = Frame::kSeq;
    f.obj = py::reinterpret_borrow<py::object>(v);
    f.ceiling = ceiling;
    f.later = later;
    f.share = share;
    stack_.push_back(std::move(f));
  }

  void push_dict(PyObject* d, long ceiling) {
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    long whole = 0;
    bool flat = true;
    size_t others = 0;
    while (PyDict_Next(d, &pos, &k, &v)) {
      const long ck = leaf_cost(k), cv = leaf_cost(v);
      if (ck < 0 || cv < 0) {
        flat = false;
        ++others;
      } else {
        whole += ck + cv;
      }
    }
    h_.word(static_cast<uint64_t>(PyDict_GET_SIZE(d)));
    if (flat && spent_ + whole <= ceiling) {
      pos = 0;
      while (PyDict_Next(d, &pos, &k, &v)) {
        hash_leaf(k);
        hash_leaf(v);
      }
      spent_ += whole;
      h_.word(kEnd);
      return;
    }
    Frame f;
    f.kind = Frame::kDict;
    f.obj = py::reinterpret_borrow<py::object>(d);
    f.ceiling = ceiling;
    f.share = share_of(ceiling, others);
    pos = 0;
    bool first = true;
    while (PyDict_Next(d, &pos, &k, &v)) {
      if (!first) f.later += reserve_for(k, f.share, false) + reserve_for(v, f.share, false);
      first = false;
    }
    stack_.push_back(std::move(f));
  }

  // Walks `v` if what is spent is below `ceiling`, else marks the cut. A
  // container or object is pushed as a frame, whose values the steps walk.
  void visit(PyObject* v, long ceiling) {
    // A value is walked only where what it costs at once fits: a value
    // that overran its share would take what is set aside for the next.
    if (spent_ >= ceiling) return mark_cut();
    const long c = leaf_cost(v);
    if (c >= 0) {
      if (spent_ + c > ceiling) return mark_cut();
      hash_leaf(v);
      spent_ += c;
      return;
    }
    spent_ += 1;
    if (PyWeakref_Check(v)) return walk_weak(v, ceiling);
    if (is_code_like(v)) return walk_code(v, ceiling);
    const Kind kind = kind_of(Py_TYPE(v));
    if (kind == Kind::kMachinery || kind == Kind::kLogging) return walk_machinery(v, kind, ceiling);
    // A mutable value met again is told as such (what is shared is part of
    // the state); a tuple or frozenset is not, as the same constant may be
    // one object or two.
    const bool tracked = !PyTuple_Check(v) && !PyFrozenSet_Check(v);
    if (tracked) {
      auto known = seen_.find(v);
      if (known != seen_.end()) {
        h_.word(kSeen);
        h_.word(known->second);
        return;
      }
    }
    if (spent_ + kNode - 1 > ceiling) return mark_cut();
    if (tracked) note(v);
    spent_ += kNode - 1;
    const bool exact = PyList_CheckExact(v) || PyTuple_CheckExact(v) || PyDict_CheckExact(v) ||
                       PySet_CheckExact(v) || PyFrozenSet_CheckExact(v) || PyByteArray_CheckExact(v);
    if (!exact) {
      h_.word(kType);
      type_name_of(Py_TYPE(v));
    }
    // A container of a class of the program's own: its attributes too,
    // after its elements, which leave them their share.
    const bool with_state = !exact && python_class(Py_TYPE(v));
    auto state_after = [&] {
      if (!with_state) return ceiling;
      push_entries(object_entries(v, attrs_of(v)), ceiling);
      return ceiling - share_of(ceiling, 2);
    };
    if (PyList_Check(v) || PyTuple_Check(v)) {
      const long inner = state_after();
      h_.word(PyList_Check(v) ? kList : kTuple);
      push_seq(v, inner);
    } else if (PyDict_Check(v)) {
      const long inner = state_after();
      h_.word(kDict);
      if (PyDict_CheckExact(v)) {
        push_dict(v, inner);
      } else {
        std::vector<Entry> entries;
        // What the mapping holds, as the interpreter keeps it: an items()
        // of the program's own is its code.
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        if (PyODict_Check(v)) {
          // In the OrderedDict's own order: each key found by identity
          // among the dict's entries.
          std::vector<PyObject*> order;
          std::unordered_map<PyObject*, PyObject*> values;
          values.reserve(static_cast<size_t>(PyDict_GET_SIZE(v)));
          while (PyDict_Next(v, &pos, &key, &value)) values.emplace(key, value);
          bool read = ordered_keys(v, order) && values.size() == order.size();
          for (PyObject* k : order) {
            auto found = read ? values.find(k) : values.end();
            if (found == values.end()) {
              read = false;
              break;
            }
            entries.push_back({Entry::kValue, 0, py::reinterpret_borrow<py::object>(k)});
            entries.push_back({Entry::kValue, 0, py::reinterpret_borrow<py::object>(found->second)});
          }
          if (!read) {
            // Its order unknown: the digest settles nothing.
            entries.clear();
            mark_cut();
            pos = 0;
          }
        }
        if (entries.empty())
          while (PyDict_Next(v, &pos, &key, &value)) {
            entries.push_back({Entry::kValue, 0, py::reinterpret_borrow<py::object>(key)});
            entries.push_back({Entry::kValue, 0, py::reinterpret_borrow<py::object>(value)});
          }
        entries.push_back({Entry::kWord, kEnd});
        push_entries(std::move(entries), inner);
      }
    } else if (PyAnySet_Check(v)) {
      const long inner = state_after();
      h_.word(PyFrozenSet_Check(v) ? kFrozenSet : kSet);
      walk_set(v, inner);
    } else if (PyByteArray_Check(v)) {
      h_.word(kByteArray);
      if (spent_ + static_cast<long>(PyByteArray_GET_SIZE(v) / 32) > ceiling) return mark_cut();
      h_.bytes(PyByteArray_AS_STRING(v), static_cast<size_t>(PyByteArray_GET_SIZE(v)));
      spent_ += static_cast<long>(PyByteArray_GET_SIZE(v) / 32);
      if (with_state) push_entries(object_entries(v, attrs_of(v)), ceiling);
    } else if (function_cache(v)) {
      walk_cache(v, ceiling);
    } else if (memory_stream(v)) {
      walk_stream(v);
    } else if (walk_buffer(v, ceiling)) {
    } else if (PyGen_Check(v)) {
      walk_generator(v, ceiling);
    } else if (python_class(Py_TYPE(v))) {
      Attrs a = attrs_of(v);
      if (!plain_object(v, a, ceiling)) push_entries(object_entries(v, std::move(a)), ceiling);
    } else if (address_only(v)) {
      // An object of a built-in or extension type whose text shows only its
      // address: its attributes where it has any, else what its pickle
      // protocol exposes (an iterator's position).
      Attrs a = attrs_of(v);
      if (a.has || a.failed) {
        push_entries(object_entries(v, std::move(a)), ceiling);
      } else {
        h_.word(kObject);
        type_name_of(Py_TYPE(v));
        std::vector<Entry> out;
        out.push_back({Entry::kReduceOf, 0, py::reinterpret_borrow<py::object>(v)});
        out.push_back({Entry::kWord, kEnd});
        push_entries(std::move(out), ceiling);
      }
    } else {
      // Its text, and what its pickle protocol exposes beyond it (the
      // objects a deque holds, whose texts may show only addresses).
      walk_repr(v);
      std::vector<Entry> out;
      out.push_back({Entry::kReduceOf, 0, py::reinterpret_borrow<py::object>(v)});
      push_entries(std::move(out), ceiling);
    }
  }

  void step() {
    Frame& f = stack_.back();
    switch (f.kind) {
      case Frame::kSeq: return step_seq();
      case Frame::kDict: return step_dict();
      case Frame::kEntries: return step_entries();
    }
  }

  void step_seq() {
    const size_t depth = stack_.size();
    for (;;) {
      Frame& f = stack_.back();
      PyObject* seq = f.obj.ptr();
      const Py_ssize_t n = PyList_Check(seq) ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
      if (f.i >= n) {
        h_.word(kEnd);
        stack_.pop_back();
        return;
      }
      PyObject** items = PySequence_Fast_ITEMS(seq);
      py::object item = py::reinterpret_borrow<py::object>(items[f.i]);
      const long ceiling = f.ceiling - f.later;
      if (++f.i < n) f.later = std::max<long>(f.later - reserve_for(items[f.i], f.share, false), 0);
      visit(item.ptr(), ceiling);
      if (stack_.size() != depth) return;
    }
  }

  void step_dict() {
    const size_t depth = stack_.size();
    for (;;) {
      Frame& f = stack_.back();
      if (f.in_entry) {
        f.in_entry = false;
        py::object value = std::move(f.value);
        visit(value.ptr(), f.ceiling - f.later);
      } else {
        PyObject *k, *v;
        if (!PyDict_Next(f.obj.ptr(), &f.pos, &k, &v)) {
          h_.word(kEnd);
          stack_.pop_back();
          return;
        }
        py::object key = py::reinterpret_borrow<py::object>(k);
        f.value = py::reinterpret_borrow<py::object>(v);
        if (f.i++ > 0) f.later = std::max<long>(f.later - reserve_for(k, f.share, false) - reserve_for(v, f.share, false), 0);
        f.in_entry = true;
        visit(key.ptr(), f.ceiling - f.later - reserve_for(v, f.share, false));
      }
      if (stack_.size() != depth) return;
    }
  }

  void step_entries() {
    const size_t depth = stack_.size();
    for (;;) {
      Frame& f = stack_.back();
      if (f.i >= static_cast<Py_ssize_t>(f.entries.size())) {
        stack_.pop_back();
        return;
      }
      Entry& e = f.entries[static_cast<size_t>(f.i++)];
      f.later -= e.reserve;
      const long ceiling = f.ceiling - f.later;
      switch (e.op) {
        case Entry::kWord:
          h_.word(e.word);
          break;
        case Entry::kText: {
          Py_ssize_t n = 0;
          const char* t = PyUnicode_AsUTF8AndSize(e.value.ptr(), &n);
          if (!t) fail();
          h_.bytes(t, static_cast<size_t>(n));
          break;
        }
        case Entry::kTypeName:
          type_name_of(reinterpret_cast<PyTypeObject*>(e.value.ptr()));
          break;
        case Entry::kName: {
          const char* name = reinterpret_cast<const char*>(e.word);
          h_.bytes(name, std::strlen(name));
          break;
        }
        case Entry::kRepr: {
          py::object v = std::move(e.value);
          spent_ += kNode;
          walk_repr(v.ptr());
          break;
        }
        case Entry::kValue: {
          py::object v = std::move(e.value);
          visit(v.ptr(), ceiling);
          break;
        }
        case Entry::kReduceOf: {
          py::object v = std::move(e.value);
          std::vector<Entry> out;
          reduce_into(out, v.ptr(), ceiling);
          if (!out.empty()) push_entries(std::move(out), ceiling);
          break;
        }
        case Entry::kClassOf: {
          std::vector<Entry> data = std::move(*e.nested);
          if (spent_ >= ceiling) {
            mark_cut();
            break;
          }
          push_entries(std::move(data), std::min(ceiling, spent_ + kClassBudget));
          break;
        }
      }
      if (stack_.size() != depth) return;
    }
  }

  Hasher h_;
  std::unordered_map<PyObject*, uint64_t> seen_;
  std::vector<py::object> held_;
  std::vector<Frame> stack_;
  std::unordered_set<PyTypeObject*> classes_done_;
  std::unordered_set<PyTypeObject*> types_done_;  // types whose classes' data is walked
  long budget_;
  long spent_ = 0;
  int set_nest_;
  bool cut_ = false;
};

}  // namespace

bool is_python_class(PyTypeObject* t) { return python_class(t); }

bool function_cache(PyObject* v) { return Py_TYPE(v) == reinterpret_cast<PyTypeObject*>(cache_type()); }

std::string Digest::hex() const {
  static const char* digits = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[15 - i] = digits[(a >> (4 * i)) & 0xf];
    out[31 - i] = digits[(b >> (4 * i)) & 0xf];
  }
  if (cut) out.push_back('~');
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
    // Where the next read starts, where that is not the end.
    PyObject* at = program_code([&] { return PyObject_CallMethod(stream_type(text ? 0 : 1), "tell", "O", value); });
    if (!at) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) fail();
      PyErr_Clear();
    } else {
      py::object held = py::reinterpret_steal<py::object>(at);
      const Py_ssize_t size = PyUnicode_Check(got) ? PyUnicode_GET_LENGTH(got) : PyBytes_Check(got) ? PyBytes_GET_SIZE(got) : -1;
      if (PyLong_CheckExact(at) && PyLong_AsSsize_t(at) != size)
        parts.append(steal(PyUnicode_FromFormat("position %S", at)));
      if (PyErr_Occurred()) PyErr_Clear();
    }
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
