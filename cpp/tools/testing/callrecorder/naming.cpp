#include "naming.hpp"

#include <vector>

#include "common/fsutil.hpp"
#include "common/text.hpp"

namespace vm::callrecorder::naming {

std::string path_bytes(py::handle p) {
  PyObject* r = PyOS_FSPath(p.ptr());
  if (!r) throw py::error_already_set();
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
  if (root == "/") {
    if (p.size() > 1 && p[0] == '/' && p[1] != '/') return std::string(p.substr(1));
    return std::nullopt;
  }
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
    if (!e.matches(PyExc_Exception)) throw;
    return false;
  }
}

bool is_under_root(py::handle filename, std::string_view root) {
  std::string resolved;
  if (!try_resolve(filename, resolved)) return false;
  return relative_to(resolved, root).has_value();
}

}  // namespace vm::callrecorder::naming
