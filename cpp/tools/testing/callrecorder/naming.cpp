/*
 * Turns Python path-likes into resolved file-system bytes, tests them lexically against a root and
 * derives a dotted module part from the relative path. It also walks a callable's wrappers down to
 * the innermost function and reads that function's qualified name. is_under_root chains
 * path_bytes, resolve and relative_to. The wrapper walk reads only own dictionaries, the method
 * types and exact properties.
 */
#include "naming.hpp"

#include <vector>

#include "common/fsutil.hpp"
#include "common/text.hpp"
#include "frame_access.hpp"

namespace vm::callrecorder::naming {

std::string path_bytes(py::handle p) {
  PyObject* r = PyOS_FSPath(p.ptr());
  if (!r) throw py::error_already_set();
  // Owning r before the type check lets the throw below release it.
  py::object hold = py::reinterpret_steal<py::object>(r);
  if (!PyUnicode_Check(r)) {
    PyErr_Format(PyExc_TypeError, "argument should be a str or an os.PathLike object where __fspath__ returns a str, not '%.200s'",
                 Py_TYPE(r)->tp_name);
    throw py::error_already_set();
  }
  return vm::text::fspath(hold);
}

std::string resolve(std::string_view p) {
  if (p.find('\0') != std::string_view::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    throw py::error_already_set();
  }
  return vm::fs::realpath(vm::fs::pure_posix_path(p));
}

std::optional<std::string> relative_to(std::string_view p, std::string_view root) {
  if (p == root) return std::string();
  // Under root "/", any absolute path with one leading slash lies below it: "/a/b" gives "a/b",
  // while "//a" gives nullopt.
  if (root == "/") {
    if (p.size() > 1 && p[0] == '/' && p[1] != '/') return std::string(p.substr(1));
    return std::nullopt;
  }
  // The separator check keeps "/repo2/x" from counting as under "/repo". "/repo/pkg/a.py" gives
  // "pkg/a.py".
  if (p.size() > root.size() && p.substr(0, root.size()) == root && p[root.size()] == '/')
    return std::string(p.substr(root.size() + 1));
  return std::nullopt;
}

std::optional<std::string> module_part(std::string_view rel) {
  if (rel.empty()) return std::nullopt;
  std::string text = vm::text::to_utf8(vm::text::fs_to_py(rel));
  size_t last = text.rfind('/');
  size_t name_at = last == std::string::npos ? 0 : last + 1;
  std::string_view name = std::string_view(text).substr(name_at);
  size_t dot = name.rfind('.');
  // The suffix is dropped only when the dot is inside the name. "pkg/mod.py" becomes "pkg.mod",
  // ".env" stays ".env", and "a." stays "a.".
  if (dot != std::string_view::npos && dot > 0 && dot < name.size() - 1) text.resize(name_at + dot);
  for (char& c : text)
    if (c == '/') c = '.';
  return text;
}

bool try_resolve(py::handle filename, std::string& out) {
  try {
    out = resolve(path_bytes(filename));
    return true;
  } catch (py::error_already_set& e) {
    // Only Exception-family errors mean "not resolvable". KeyboardInterrupt and SystemExit still
    // propagate.
    if (!e.matches(PyExc_Exception)) throw;
    return false;
  }
}

bool is_under_root(py::handle filename, std::string_view root) {
  std::string resolved;
  if (!try_resolve(filename, resolved)) return false;
  return relative_to(resolved, root).has_value();
}

PyObject* own_dict_item(PyObject* obj, const char* name) {
  // Classes are skipped, and so are types with no instance dictionary, which have no own items.
  if (PyType_Check(obj) || Py_TYPE(obj)->tp_dictoffset == 0) return nullptr;
  PyObject* d = PyObject_GenericGetDict(obj, nullptr);
  if (!d) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* v = PyDict_Check(d) ? PyDict_GetItemString(d, name) : nullptr;
  Py_DECREF(d);  // the object keeps its dictionary, and the dictionary the value
  return v;
}

PyObject* inner_callable(PyObject* v) {
  if (Py_TYPE(v) == &PyStaticMethod_Type || Py_TYPE(v) == &PyClassMethod_Type) {
    PyObject* inner = frame_access::optional_attr(v, py::str("__func__").ptr());
    Py_XDECREF(inner);  // the method object holds it
    return inner;
  }
  if (PyType_Check(v) || Py_TYPE(v) == &PyProperty_Type) return nullptr;
  PyObject* next = own_dict_item(v, "__wrapped__");
  // A plain function's own `func` attribute is never followed, so only non-function wrappers such
  // as cached properties go through `func`.
  if (!next && !PyFunction_Check(v)) next = own_dict_item(v, "func");
  return next;
}

std::vector<py::object> property_parts(PyObject* v) {
  std::vector<py::object> out;
  if (Py_TYPE(v) != &PyProperty_Type) return out;
  for (const char* part : {"fget", "fset", "fdel"}) {
    PyObject* f = frame_access::optional_attr(v, py::str(part).ptr());
    if (f && f != Py_None) out.push_back(py::reinterpret_steal<py::object>(f));
    else Py_XDECREF(f);
  }
  return out;
}

PyObject* underlying_function(PyObject* v) {
  PyObject* last = nullptr;
  // kMaxHops bounds cyclic or deep wrapper chains. `last` keeps the deepest function seen, so a
  // chain that ends in a non-function still yields that function.
  for (int hop = 0; v && hop < kMaxHops; ++hop) {
    if (Py_TYPE(v) == &PyProperty_Type) {
      auto parts = property_parts(v);
      // The getter, held by the property.
      v = parts.empty() ? nullptr : parts.front().ptr();
      continue;
    }
    if (PyFunction_Check(v)) last = v;
    v = inner_callable(v);
  }
  return last;
}

py::object function_qualname(PyObject* fn, bool from_code) {
  if (!PyFunction_Check(fn)) return py::object();
  py::object q;
  // With from_code false, or with code that keeps no qualified name, the function's own
  // __qualname__ is used instead.
  if (from_code) q = frame_access::code_qualname(reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(fn)));
  if (q) return q;
  PyObject* own = PyObject_GetAttrString(fn, "__qualname__");
  if (own && PyUnicode_Check(own)) return py::reinterpret_steal<py::object>(own);
  Py_XDECREF(own);
  // A failed lookup is cleared, and a non-text __qualname__ also gives a null object.
  PyErr_Clear();
  return py::object();
}

}  // namespace vm::callrecorder::naming
