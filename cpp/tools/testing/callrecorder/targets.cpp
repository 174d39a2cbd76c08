#include "targets.hpp"

#include <unordered_set>
#include <utility>
#include <vector>

#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "naming.hpp"
#include "pyref.hpp"

namespace vm::callrecorder::targets {

namespace {

constexpr size_t kMaxClasses = 4096;  // classes looked into per name
constexpr int kMaxNesting = 16;       // classes defined in classes, levels

// What a module's namespace holds under `name` (borrowed), or null. A
// module's own __getattr__ (a module-level one) is the program's code: the
// recorder reads the namespace, as the program's run does not ask it.
PyObject* in_namespace(PyObject* mod, const char* name) {
  PyObject* v = PyDict_GetItemString(PyModule_GetDict(mod), name);
  if (!v && PyErr_Occurred()) fail();
  return v;
}

bool is_package(PyObject* mod) { return PyModule_Check(mod) && in_namespace(mod, "__path__"); }

[[noreturn]] void no_module(const py::object& name) {
  py::object msg = steal(PyUnicode_FromFormat("No module named %R", name.ptr()));
  PyErr_SetObject(PyExc_ModuleNotFoundError, msg.ptr());
  fail();
}

// import `name` and the module it names, parent by parent: a dotted name
// only below a package, so that no module is asked for a __path__ its
// namespace lacks (which would run a module-level __getattr__).
py::object import_quietly(const py::object& name) {
  py::object parts = steal(PyUnicode_Split(name.ptr(), py::str(".").ptr(), -1));
  py::object prefix;
  for (py::handle part : parts) {
    if (prefix) {
      PyObject* parent = PyImport_GetModule(prefix.ptr());
      if (!parent && PyErr_Occurred()) fail();
      py::object held = py::reinterpret_steal<py::object>(parent);
      if (!parent || !is_package(parent)) no_module(name);
      prefix = steal(PyUnicode_FromFormat("%U.%U", prefix.ptr(), part.ptr()));
    } else {
      prefix = py::reinterpret_borrow<py::object>(part);
    }
    steal(PyImport_ImportModuleLevelObject(prefix.ptr(), nullptr, nullptr, nullptr, 0));
  }
  PyObject* mod = PyImport_GetModule(name.ptr());
  if (!mod) {
    if (PyErr_Occurred()) fail();
    no_module(name);
  }
  return py::reinterpret_steal<py::object>(mod);
}

// What `from name import wanted` imports: the named module itself, its
// submodule `wanted` imported when it is a package without that attribute.
py::object import_for(const py::object& module_name, const py::object& wanted) {
  py::object mod = import_quietly(module_name);
  if (is_package(mod.ptr()) && PyUnicode_Check(wanted.ptr()) && !in_namespace(mod.ptr(), PyUnicode_AsUTF8(wanted.ptr()))) {
    py::object sub = steal(PyUnicode_FromFormat("%U.%U", module_name.ptr(), wanted.ptr()));
    try {
      import_quietly(sub);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    }
  }
  return mod;
}

// getattr(obj, name, None), keeping errors other than AttributeError; of a
// module, what its namespace holds.
py::object getattr_or_none(PyObject* obj, PyObject* name) {
  if (PyModule_Check(obj)) {
    PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(obj), name);
    if (!found && PyErr_Occurred()) fail();
    return found ? py::reinterpret_borrow<py::object>(found) : py::none();
  }
  PyObject* v = PyObject_GetAttr(obj, name);
  if (v) return py::reinterpret_steal<py::object>(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
  PyErr_Clear();
  return py::none();
}

bool contains_text(PyObject* haystack, const char* needle) {
  py::object n = steal(PyUnicode_FromString(needle));
  int r = PySequence_Contains(haystack, n.ptr());
  if (r < 0) fail();
  return r == 1;
}

bool is_false(PyObject* o) {
  int r = PyObject_Not(o);
  if (r < 0) fail();
  return r == 1;
}

// "." joined parts
py::object join_dots(const std::vector<py::object>& parts, size_t begin, size_t end) {
  py::list l;
  for (size_t i = begin; i < end; ++i) l.append(parts[i]);
  return steal(PyUnicode_Join(py::str(".").ptr(), l.ptr()));
}

class Resolver {
 public:
  explicit Resolver(const std::optional<std::string>& root) : root_(root) {
    getfile_ = py::module_::import("inspect").attr("getfile");
  }

  py::set run(py::handle targets) {
    if (PyDict_Check(targets.ptr())) {
      py::object keys = steal(PyObject_CallMethod(targets.ptr(), "keys", nullptr));
      return py::reinterpret_steal<py::set>(steal(PySet_New(keys.ptr())).release());
    }
    py::object it = steal(PyObject_GetIter(targets.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
      py::object item = py::reinterpret_steal<py::object>(raw);
      resolve_one(PyUnicode_Check(raw) ? item : steal(PyObject_Str(raw)));
    }
    if (PyErr_Occurred()) fail();
    return names_;
  }

 private:
  void add(PyObject* name) {
    if (PySet_Add(names_.ptr(), name) < 0) fail();
  }

  void resolve_one(const py::object& fq_name) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(fq_name.ptr());
    Py_ssize_t dot = PyUnicode_FindChar(fq_name.ptr(), '.', 0, n, -1);
    if (dot == -2) fail();
    if (dot < 0) {
      py::object msg = steal(PyUnicode_FromFormat("Fully-qualified function name expected, got: %U", fq_name.ptr()));
      PyErr_SetObject(PyExc_ValueError, msg.ptr());
      fail();
    }
    py::object module_name = steal(PyUnicode_Substring(fq_name.ptr(), 0, dot));
    py::object func_name = steal(PyUnicode_Substring(fq_name.ptr(), dot + 1, n));
    py::object obj = py::none();
    found_ = false;

    // Direct look-up: a module that fails to import, whatever it raises,
    // leaves the name as given. Only an interrupt stops the resolution.
    try {
      py::object mod = import_for(module_name, func_name);
      obj = getattr_or_none(mod.ptr(), func_name.ptr());
      // A function under a decorator that keeps __wrapped__ (lru_cache,
      // functools.wraps) is the function the decorator wraps.
      if (PyObject* fn = obj.is_none() ? nullptr : naming::underlying_function(obj.ptr()))
        obj = py::reinterpret_borrow<py::object>(fn);
      if (obj.is_none()) class_scan(mod, func_name, module_name);
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_KeyboardInterrupt)) throw;
    }

    // Split search: the name may carry a class part, or its module failed.
    if (!found_ && obj.is_none()) {
      py::object split = steal(PyUnicode_Split(fq_name.ptr(), py::str(".").ptr(), -1));
      std::vector<py::object> parts;
      for (py::handle p : split) parts.push_back(py::reinterpret_borrow<py::object>(p));
      py::object candidate_func = parts.back();
      for (Py_ssize_t split_at = static_cast<Py_ssize_t>(parts.size()) - 2; split_at >= 1; --split_at) {
        py::object candidate_module = join_dots(parts, 0, static_cast<size_t>(split_at));
        py::object mod;
        try {
          mod = import_for(candidate_module, candidate_func);
        } catch (py::error_already_set& e) {
          if (e.matches(PyExc_KeyboardInterrupt)) throw;
          continue;
        }
        // A class part names that class's method (an inherited one
        // included) alone; a part that names no class leaves every class
        // of the module to look in.
        py::object holder = mod;
        bool classes = true;
        for (size_t k = static_cast<size_t>(split_at); classes && k + 1 < parts.size(); ++k) {
          holder = getattr_or_none(holder.ptr(), parts[k].ptr());
          classes = PyType_Check(holder.ptr());
        }
        if (classes) {
          add_member(holder, join_dots(parts, static_cast<size_t>(split_at), parts.size() - 1), candidate_func,
                     candidate_module);
        } else {
          class_scan(mod, candidate_func, candidate_module);
        }
        if (found_) break;
      }
    }

    if (found_ || obj.is_none()) {
      add(fq_name.ptr());
      return;
    }
    PyObject* src = PyObject_CallOneArg(getfile_.ptr(), obj.ptr());
    if (!src) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_OSError)) fail();
      PyErr_Clear();
      vm::py_util::print("[callrecorder] Skipping " + vm::text::to_utf8(fq_name) + ": cannot determine source file");
      return;
    }
    py::object hold = py::reinterpret_steal<py::object>(src);
    if (contains_text(src, "site-packages") || is_false(src)) {
      vm::py_util::print("[callrecorder] Skipping " + vm::text::to_utf8(fq_name) + ": external package");
      return;
    }
    add(fq_name.ptr());
  }

  // Adds, for every class bound in `mod` (and every class nested in one)
  // that has or inherits a method `wanted` defined in a file of the
  // repository, the name its calls are recorded under: the module part of
  // that file and the method's qualified name (Report.total for an
  // inherited total, Outer.Inner.run), whatever decorates it.
  void class_scan(const py::object& mod, const py::object& wanted, const py::object& fallback_module) {
    // A module's names as dir() gives them without its own __dir__.
    py::object attr_names =
        PyModule_Check(mod.ptr()) ? steal(PyDict_Keys(PyModule_GetDict(mod.ptr()))) : steal(PyObject_Dir(mod.ptr()));
    if (PyList_Check(attr_names.ptr()) && PyList_Sort(attr_names.ptr()) < 0) fail();
    py::object it = steal(PyObject_GetIter(attr_names.ptr()));
    std::unordered_set<PyObject*> seen;
    while (PyObject* raw = PyIter_Next(it.ptr())) {
      py::object attr_name = py::reinterpret_steal<py::object>(raw);
      py::object attr = getattr_or_none(mod.ptr(), raw);
      int is_class = PyObject_IsInstance(attr.ptr(), reinterpret_cast<PyObject*>(&PyType_Type));
      if (is_class < 0) fail();
      if (!is_class) continue;
      scan_class(attr, attr_name, wanted, fallback_module, seen, 0);
    }
    if (PyErr_Occurred()) fail();
  }

  void scan_class(const py::object& cls, const py::object& shown, const py::object& wanted,
                  const py::object& fallback_module, std::unordered_set<PyObject*>& seen, int depth) {
    if (!seen.insert(cls.ptr()).second || seen.size() > kMaxClasses) return;
    add_member(cls, shown, wanted, fallback_module);
    // The classes defined in its body.
    if (depth >= kMaxNesting) return;
    PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
    if (!dict || !PyDict_Check(dict)) return;
    std::vector<std::pair<py::object, py::object>> nested;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value))
      if (PyType_Check(value) && PyUnicode_Check(key))
        nested.emplace_back(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value));
    for (const auto& [key_name, inner] : nested)
      scan_class(inner, steal(PyUnicode_FromFormat("%S.%S", shown.ptr(), key_name.ptr())), wanted, fallback_module,
                 seen, depth + 1);
  }

  // Adds the name of the method `wanted` that class `cls` (shown as
  // `shown`) has or inherits, when a file of the repository defines it.
  void add_member(const py::object& cls, const py::object& shown, const py::object& wanted,
                  const py::object& fallback_module) {
    py::object method = find_in_mro(cls, wanted);
    if (!method.is_none()) {
      PyObject* fn = naming::underlying_function(method.ptr());
      py::object qual = fn ? naming::function_qualname(fn) : py::object();
      if (qual && contains_text(qual.ptr(), "<locals>")) qual = py::object();
      try {
        py::object module_part = method_module(fn ? py::reinterpret_borrow<py::object>(fn) : method, fallback_module);
        if (module_part) {
          py::object class_fq = qual ? steal(PyUnicode_FromFormat("%S.%S", module_part.ptr(), qual.ptr()))
                                     : steal(PyUnicode_FromFormat("%S.%S.%S", module_part.ptr(), shown.ptr(),
                                                                  wanted.ptr()));
          add(class_fq.ptr());
          found_ = true;
        }
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_OSError)) throw;
      }
    }
  }

  // The entry `wanted` of the first class in the method resolution order
  // whose own namespace has it; None when there is none.
  static py::object find_in_mro(const py::object& cls, const py::object& wanted) {
    py::object mro = steal(PyObject_GetAttrString(cls.ptr(), "__mro__"));
    py::object it = steal(PyObject_GetIter(mro.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
      py::object klass = py::reinterpret_steal<py::object>(raw);
      py::object ns = steal(PyObject_GetAttrString(raw, "__dict__"));
      int has = PySequence_Contains(ns.ptr(), wanted.ptr());
      if (has < 0) fail();
      if (has) return steal(PyObject_GetItem(ns.ptr(), wanted.ptr()));
    }
    if (PyErr_Occurred()) fail();
    return py::none();
  }

  // The module part of the file that defines `method`; a null object when
  // the class is to be skipped (external file, outside the root).
  py::object method_module(const py::object& method, const py::object& fallback_module) {
    py::object src = steal(PyObject_CallOneArg(getfile_.ptr(), method.ptr()));
    if (contains_text(src.ptr(), "site-packages") || is_false(src.ptr())) return py::object();
    std::string resolved = naming::resolve(naming::path_bytes(src));
    if (!root_) return fallback_module;
    auto rel = naming::relative_to(resolved, *root_);
    if (!rel) return py::object();
    auto module = naming::module_part(*rel);
    if (!module) return py::object();
    return vm::text::to_py(*module);
  }

  const std::optional<std::string>& root_;
  py::object getfile_;
  py::set names_;
  bool found_ = false;
};

}  // namespace

py::set resolve_target_names(py::handle targets, const std::optional<std::string>& root) {
  Resolver r(root);
  return r.run(targets);
}

}  // namespace vm::callrecorder::targets
