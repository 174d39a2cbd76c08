#include "tools/metadata/srcatlas/scriptmap.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/fsutil.hpp"
#include "common/gcpause.hpp"
#include "common/json_writer.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "tools/metadata/srcatlas/importscan.hpp"
#include "common/stackworker.hpp"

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
  // Many files are parsed below: their trees need no cycle collection.
  gc::Pause gc_paused;
  py::object path_type = py::module_::import("pathlib").attr("Path");
  py::object find_entry_scripts = import_find_entry_scripts();

  // The testable names in one table, in sorted order: a script's list is
  // kept as indices into it, and indices in numeric order are names in
  // sorted order.
  std::vector<std::string_view> table;
  table.reserve(facts.testable.size());
  constexpr uint32_t kNotTestable = UINT32_MAX;
  std::vector<uint32_t> index_of(facts.names.size(), kNotTestable);
  for (uint32_t id : facts.testable) {
    index_of[id] = static_cast<uint32_t>(table.size());
    table.push_back(facts.names[id]);
  }

  // Per source file: its testable functions, and the testable names among
  // those it calls. Only testable names can end in a script's list, so the
  // chain's calls are gathered from these small sets.
  struct FileFacts {
    std::vector<uint32_t> testable_defined;
    std::vector<uint32_t> testable_called;
  };
  std::unordered_map<std::string, FileFacts> per_file;
  for (const auto& [file, fqs] : facts.file_to_fqs_all) {
    for (uint32_t fq : fqs) {
      if (index_of[fq] != kNotTestable) per_file[file].testable_defined.push_back(index_of[fq]);
    }
  }
  for (const auto& [file, called] : facts.file_to_called_fqs) {
    for (uint32_t fq : called) {
      if (index_of[fq] != kNotTestable) per_file[file].testable_called.push_back(index_of[fq]);
    }
  }
  index_of = {};
  // Marks of the current script's chain, one per table entry.
  std::vector<uint32_t> called_mark(table.size(), 0), listed_mark(table.size(), 0);
  uint32_t epoch = 0;

  py::object root_path = path_type(repo_root).attr("resolve")();
  py::module_::import("itertools");
  std::string root = text::fspath(root_path);
  ImportGraph graph(root);
  stackworker::StackWorker worker;

  std::unordered_map<std::string, const FileFacts*> path_facts;
  std::vector<std::string> order;
  std::unordered_map<std::string, std::vector<uint32_t>> script_map;
  for (py::handle item : find_entry_scripts(root_path)) {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    py::object script = first_of_pair(item).attr("resolve")();
    std::string script_path = text::fspath(script);
    std::optional<std::string> rel = relative_to(script_path, root);
    std::string script_rel = text::replace_all(fs_utf8(rel ? *rel : script_path), "\\", "/");

    std::unordered_set<std::string> reached;
    // Reached files are parsed on a large stack (deeply nested code).
    worker.run([&] { reached = graph.transitive(script_path); });
    ++epoch;
    std::vector<const FileFacts*> chain;
    for (const auto& path : reached) {
      auto known = path_facts.find(path);
      if (known == path_facts.end()) {
        // The document of a reached file is found by its path relative to
        // the repository; files outside it have none.
        const FileFacts* ff = nullptr;
        if (std::optional<std::string> r = relative_to(path, root)) {
          auto f = per_file.find(text::replace_all(fs_utf8(*r), "\\", "/"));
          if (f != per_file.end()) ff = &f->second;
        }
        known = path_facts.emplace(path, ff).first;
      }
      if (!known->second) continue;
      chain.push_back(known->second);
      for (uint32_t i : known->second->testable_called) called_mark[i] = epoch;
    }
    std::vector<uint32_t> fns;
    for (const FileFacts* ff : chain)
      for (uint32_t i : ff->testable_defined)
        if (called_mark[i] == epoch && listed_mark[i] != epoch) {
          listed_mark[i] = epoch;
          fns.push_back(i);
        }
    if (fns.empty()) continue;
    std::sort(fns.begin(), fns.end());
    if (!script_map.count(script_rel)) order.push_back(script_rel);
    script_map[script_rel] = std::move(fns);
  }

  // The map runs to millions of names: it goes to the file as it is
  // written, a chunk at a time, rather than whole through memory. Each
  // script's list is released once written.
  std::string map_path = fs::join(summary_root, text::fspath(script_map_file));
  json::FileWriter w(json::Options::python(4), map_path);
  w.begin_object();
  for (const auto& key : order) {
    w.key(key);
    w.begin_array();
    std::vector<uint32_t> fns = std::move(script_map[key]);
    for (uint32_t i : fns) w.string(table[i]);
    w.end_array();
  }
  w.end_object();
  w.commit();
  py_util::print("\xe2\x9c\x85 Entry script function map written to '" + fs_utf8(map_path) + "'");
}

}  // namespace vm::srcatlas
