#include "common/runnerhide.hpp"

#include <algorithm>

namespace vm::runnerhide {

namespace {

[[noreturn]] void fail() { throw py::error_already_set(); }

py::object steal(PyObject* o) {
  if (!o) fail();
  return py::reinterpret_steal<py::object>(o);
}

// The top-level name of a module name ("tools" for "tools.helper").
py::object top_of(py::handle name) {
  return py::reinterpret_borrow<py::str>(name).attr("partition")(".")[py::int_(0)];
}

// The folder holding the runner's top-level packages: the parent of the
// folder of the loaded `tools` package.
py::object package_folder(py::handle modules) {
  PyObject* tools = PyDict_GetItemString(modules.ptr(), "tools");  // borrowed
  if (!tools) return py::none();
  PyObject* path = PyObject_GetAttrString(tools, "__path__");
  if (!path) {
    PyErr_Clear();
    return py::none();
  }
  py::object hold = steal(path);
  py::list entries = py::list(hold);
  if (entries.empty()) return py::none();
  py::module_ os_path = py::module_::import("os.path");
  return os_path.attr("dirname")(os_path.attr("realpath")(entries[0]));
}

}  // namespace

RunnerPackagesHidden::RunnerPackagesHidden() {
  py::object modules = py::reinterpret_borrow<py::object>(PyImport_GetModuleDict());
  py::object folder = package_folder(modules);
  if (folder.is_none()) return;
  py::module_ os = py::module_::import("os");
  py::object os_path = os.attr("path");
  py::object suffixes = py::module_::import("importlib.machinery").attr("all_suffixes")();

  // The names the folder offers as top-level modules and packages.
  for (py::handle entry : os.attr("listdir")(folder)) {
    py::str name = py::reinterpret_borrow<py::str>(entry);
    if (name.attr("startswith")("__").cast<bool>()) continue;
    py::object full = os_path.attr("join")(folder, name);
    py::object stem;
    if (os_path.attr("isdir")(full).cast<bool>()) {
      stem = name;
    } else {
      for (py::handle suffix : suffixes) {
        if (name.attr("endswith")(suffix).cast<bool>()) {
          stem = name[py::slice(0, -static_cast<Py_ssize_t>(py::len(suffix)), 1)];
          break;
        }
      }
    }
    if (stem && stem.attr("isidentifier")().cast<bool>()) tops_.add(stem);
  }

  // The folder leaves the search path, wherever and however often it stands.
  py::object sys_path = py::module_::import("sys").attr("path");
  if (PyList_Check(sys_path.ptr())) {
    Py_ssize_t n = PyList_GET_SIZE(sys_path.ptr());
    std::vector<Py_ssize_t> drop;
    for (Py_ssize_t i = 0; i < n; ++i) {
      py::object e = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(sys_path.ptr(), i));
      if (!PyUnicode_Check(e.ptr())) continue;
      py::object where = os_path.attr("realpath")(PyUnicode_GET_LENGTH(e.ptr()) ? e : py::str("."));
      if (where.equal(folder)) drop.push_back(i);
    }
    for (auto it = drop.rbegin(); it != drop.rend(); ++it) {
      path_.emplace(path_.begin(), *it, py::reinterpret_borrow<py::object>(PyList_GET_ITEM(sys_path.ptr(), *it)));
      if (PySequence_DelItem(sys_path.ptr(), *it) < 0) fail();
    }
  }

  // The runner's modules leave the module table.
  for (py::handle name : py::list(modules)) {
    if (!PyUnicode_Check(name.ptr()) || !tops_.contains(top_of(name))) continue;
    modules_[name] = modules[name];
    if (PyDict_DelItem(modules.ptr(), name.ptr()) < 0) fail();
  }
  active_ = true;
}

RunnerPackagesHidden::~RunnerPackagesHidden() {
  try {
    restore();
  } catch (...) {
  }
}

void RunnerPackagesHidden::restore() {
  if (!active_) return;
  active_ = false;
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  try {
    py::object modules = py::reinterpret_borrow<py::object>(PyImport_GetModuleDict());
    // What the program imported under the runner's names was its own.
    for (py::handle name : py::list(modules)) {
      if (PyUnicode_Check(name.ptr()) && tops_.contains(top_of(name)) &&
          PyDict_DelItem(modules.ptr(), name.ptr()) < 0)
        fail();
    }
    if (PyDict_Update(modules.ptr(), modules_.ptr()) < 0) fail();
    py::object sys_path = py::module_::import("sys").attr("path");
    for (const auto& [index, entry] : path_) {
      Py_ssize_t at = std::min(index, static_cast<Py_ssize_t>(py::len(sys_path)));
      sys_path.attr("insert")(at, entry);
    }
  } catch (py::error_already_set&) {
    // The run's own outcome matters more than a failed restore.
    PyErr_Clear();
  }
  PyErr_Restore(t, v, tb);
}

}  // namespace vm::runnerhide
