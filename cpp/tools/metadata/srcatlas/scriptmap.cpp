#include "tools/metadata/srcatlas/scriptmap.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/fsutil.hpp"
#include "common/json.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "tools/metadata/srcatlas/importscan.hpp"
#include "tools/metadata/srcatlas/stackworker.hpp"

namespace vm::srcatlas {

namespace {

py::object import_find_entry_scripts() {
  const char* name = "tools.requirements.launchscan";
  py::module_ mod = py::module_::import(name);
  PyObject* f = PyObject_GetAttrString(mod.ptr(), "find_entry_scripts");
  if (f) return py::reinterpret_steal<py::object>(f);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  std::string where = "unknown location";
  PyObject* file = PyObject_GetAttrString(mod.ptr(), "__file__");
  if (file && PyUnicode_Check(file)) where = text::to_utf8(file);
  Py_XDECREF(file);
  PyErr_Clear();
  py_util::raise(PyExc_ImportError,
                 std::string("cannot import name 'find_entry_scripts' from '") + name + "' (" + where + ")");
}

// `script_path, _ = item`
py::object first_of_pair(py::handle item) {
  PyObject* it = PyObject_GetIter(item.ptr());
  if (!it) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    py_util::raise(PyExc_TypeError, "cannot unpack non-iterable " + py_util::type_name(item.ptr()) + " object");
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> got;
  while (got.size() < 3) {
    PyObject* v = PyIter_Next(it);
    if (!v) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    got.push_back(py::reinterpret_steal<py::object>(v));
  }
  if (got.size() < 2)
    py_util::raise(PyExc_ValueError,
                   "not enough values to unpack (expected 2, got " + std::to_string(got.size()) + ")");
  if (got.size() > 2) py_util::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  return got[0];
}

}  // namespace

void write_script_map(const std::string& summary_root, const TreeFacts& facts, py::handle repo_root,
                      py::handle script_map_file) {
  py::module_::import("ast");
  py::object path_type = py::module_::import("pathlib").attr("Path");
  py::object find_entry_scripts = import_find_entry_scripts();

  std::unordered_map<std::string, std::vector<std::string>> file_to_fqs;
  for (const auto& [file, fqs] : facts.file_to_fqs_all) {
    std::vector<std::string> kept;
    for (const auto& fq : fqs)
      if (facts.testable.count(fq)) kept.push_back(fq);
    if (!kept.empty()) file_to_fqs[file] = std::move(kept);
  }

  py::object root_path = path_type(repo_root).attr("resolve")();
  py::module_::import("itertools");
  std::string root = text::fspath(root_path);
  ImportGraph graph(root);
  StackWorker worker;

  std::vector<std::string> order;
  std::unordered_map<std::string, std::vector<std::string>> script_map;
  for (py::handle item : find_entry_scripts(root_path)) {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    py::object script = first_of_pair(item).attr("resolve")();
    std::string script_path = text::fspath(script);
    std::optional<std::string> rel = relative_to(script_path, root);
    std::string script_rel = text::replace_all(fs_utf8(rel ? *rel : script_path), "\\", "/");

    std::unordered_set<std::string> reached;
    // Reached files are parsed on a large stack (deeply nested code).
    worker.run([&] { reached = graph.transitive(script_path); });
    std::unordered_set<std::string> called_by_chain, reachable_testable;
    for (const auto& path : reached) {
      std::optional<std::string> r = relative_to(path, root);
      if (!r) continue;
      std::string key = text::replace_all(fs_utf8(*r), "\\", "/");
      auto c = facts.file_to_called_fqs.find(key);
      if (c != facts.file_to_called_fqs.end()) called_by_chain.insert(c->second.begin(), c->second.end());
      auto f = file_to_fqs.find(key);
      if (f != file_to_fqs.end()) reachable_testable.insert(f->second.begin(), f->second.end());
    }
    std::vector<std::string> fns;
    for (const auto& fq : reachable_testable)
      if (called_by_chain.count(fq)) fns.push_back(fq);
    if (fns.empty()) continue;
    std::sort(fns.begin(), fns.end());
    if (!script_map.count(script_rel)) order.push_back(script_rel);
    script_map[script_rel] = std::move(fns);
  }

  json::Writer w(json::Options::python(4));
  w.begin_object();
  for (const auto& key : order) {
    w.key(key);
    w.string_list(script_map[key]);
  }
  w.end_object();
  std::string map_path = fs::join(summary_root, text::fspath(script_map_file));
  fs::atomic_write(map_path, w.str());
  py_util::print("\xe2\x9c\x85 Entry script function map written to '" + fs_utf8(map_path) + "'");
}

}  // namespace vm::srcatlas
