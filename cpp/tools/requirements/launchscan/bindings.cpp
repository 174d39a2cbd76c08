// tools.requirements.launchscan: which files of a repository are entry
// scripts, what they call, what nothing calls, and the pytest ids of a test
// file; with a command line of its own.
#include <pybind11/pybind11.h>
#include <sys/stat.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "analysis.hpp"
#include "astfacts.hpp"
#include "factstore.hpp"
#include "common/module_init.hpp"
#include "common/pyfunc.hpp"
#include "common/pyparse.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "report.hpp"
#include "scan.hpp"

namespace py = pybind11;
using namespace vm::launchscan;
using vm::text::fs_to_py;
using vm::text::to_py;
using vm::text::to_utf8;

namespace {

// Looked up on every call: a repeated import only fetches the module already loaded, then reads
// its Path attribute.
py::object path_class() { return py::module_::import("pathlib").attr("Path"); }

// Path objects for file-system paths, one per distinct path within a result.
class Paths {
 public:
  // The class is fetched once per Paths object, so every path it makes comes from the same class
  // object.
  Paths() : cls_(path_class()) {}
  // The same file-system string always gives back the same Path object within one Paths instance;
  // the first call converts the bytes with fs_to_py and builds the Path.
  py::object operator()(const std::string& fs) {
    auto it = cache_.find(fs);
    if (it != cache_.end()) return it->second;
    py::object p = cls_(fs_to_py(fs));
    cache_.emplace(fs, p);
    return p;
  }

 private:
  py::object cls_;
  std::unordered_map<std::string, py::object> cache_;
};

// The text of a path argument as pathlib normalises it, as file-system bytes.
std::string path_arg(py::handle p) { return vm::text::fspath(path_class()(p)); }

// Each element goes through to_py, so T must be a type to_py accepts; equal strings collapse into
// one set member.
template <class T>
py::set str_set(const std::vector<T>& v) {
  py::set s;
  for (const auto& x : v) s.add(to_py(x));
  return s;
}

py::list str_list(const std::vector<std::string>& v) {
  py::list l;
  for (const auto& x : v) l.append(to_py(x));
  return l;
}

// An empty result from parse_file, meaning the file is not valid Python, becomes None.
py::object parse_arg(py::handle path) {
  auto tree = parse_file(path_arg(path));
  return tree ? *tree : py::object(py::none());
}

// Passes false to find_entry_scripts, where get_entry_scripts passes true to keep only a
// main-block flag of each source; each entry becomes a (Path, reason) tuple.
py::list find_entry_scripts_py(py::handle repo_path) {
  Engine eng(path_arg(repo_path));
  Paths paths;
  py::list out;
  for (const auto& es : eng.find_entry_scripts(false)) out.append(py::make_tuple(paths(es.path), to_py(es.reason)));
  return out;
}

// Only the import statements of the tree's facts are used; the map's entries hold engine ids,
// which are turned back into the name text and the file's Path.
py::dict build_import_map_py(py::handle tree, py::handle repo_path, py::handle this_file) {
  Engine eng(path_arg(repo_path));
  FileFacts facts = read_facts(tree);
  ImportMap m = eng.build_import_map(facts.imports, path_arg(this_file));
  Paths paths;
  py::dict out;
  for (const auto& [name, file] : m.entries) out[to_py(eng.name(name))] = paths(eng.file(file));
  return out;
}

// body_calls holds only the first definition of each name in walk order, so a later def of the
// same name is never seen; an unknown name gives an empty set.
py::set body_calls_py(py::handle tree, py::handle fn_name) {
  FileFacts facts = read_facts(tree);
  auto it = facts.body_calls.find(to_utf8(fn_name));
  if (it == facts.body_calls.end()) return py::set();
  return str_set(it->second);
}

// Seeds the engine's definitions from all_defs, expands the call tree below fn_name, and adds
// every newly visited (file, name) pair back into the caller's visited set, which is mutated in
// place.
py::list collect_call_tree_py(py::handle fn_name, py::handle source_file, py::handle repo_path, py::handle all_defs,
                              py::handle visited, py::handle depth) {
  Engine eng(path_arg(repo_path));
  Paths paths;
  for (py::handle kv : all_defs.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(kv);
    std::vector<Id> names;
    for (py::handle n : pair[1]) names.push_back(eng.name_id(to_utf8(n)));
    eng.set_defs(eng.file_id(path_arg(pair[0])), std::move(names));
  }
  Visited native;
  for (py::handle v : visited) {
    // Entries that are not 2-tuples, or whose name is not a str, are skipped rather than raising.
    if (!PyTuple_Check(v.ptr()) || PyTuple_GET_SIZE(v.ptr()) != 2) continue;
    py::handle f = PyTuple_GET_ITEM(v.ptr(), 0), n = PyTuple_GET_ITEM(v.ptr(), 1);
    if (!PyUnicode_Check(n.ptr())) continue;
    native.insert(visit_key(eng.file_id(path_arg(f)), eng.name_id(to_utf8(n))));
  }
  // A copy taken before expansion, so that only the pairs added by expand are written back to the
  // Python set.
  Visited before = native;
  std::string start = path_arg(source_file);
  std::vector<CallNode> nodes;
  eng.expand(eng.name_id(to_utf8(fn_name)), eng.file_id(start), depth.cast<int64_t>(), nodes, native);
  for (uint64_t key : native) {
    if (before.count(key)) continue;
    // Each visit key holds the file id in its upper 32 bits and the name id in its lower 32 bits.
    Id file = static_cast<Id>(key >> 32), name = static_cast<Id>(key & 0xffffffffu);
    visited.attr("add")(py::make_tuple(paths(eng.file(file)), to_py(eng.name(name))));
  }
  py::list out;
  // Nodes keep the order expand produced, depth first, each as (depth, name, Path).
  for (const auto& n : nodes) out.append(py::make_tuple(n.depth, to_py(eng.name(n.name)), paths(eng.file(n.file))));
  return out;
}

// Python objects of one analysis, made once per name and per file.
class ResultObjects {
 public:
  // The vectors are indexed by Id and sized to the engine's name and file counts; an empty
  // py::object marks an entry not yet made, so each name and each file is converted at most once
  // per analysis.
  explicit ResultObjects(const Engine& eng) : eng_(eng), names_(eng.name_count()), files_(eng.file_count()) {}
  // Returns a borrowed pointer owned by names_; a caller that keeps it must take its own
  // reference.
  PyObject* name(Id id) {
    if (!names_[id]) names_[id] = to_py(eng_.name(id));
    return names_[id].ptr();
  }
  PyObject* file(Id id) {
    if (!files_[id]) files_[id] = paths_(eng_.file(id));
    return files_[id].ptr();
  }
  // Builds the 3-tuple directly: PyTuple_SET_ITEM steals a reference, so the cached name and file
  // are increfed first, and hold releases the partly filled tuple if a later step throws.
  py::object node(const CallNode& n) {
    PyObject* t = PyTuple_New(3);
    if (!t) throw py::error_already_set();
    py::object hold = py::reinterpret_steal<py::object>(t);
    PyObject* depth = PyLong_FromLongLong(n.depth);
    if (!depth) throw py::error_already_set();
    PyTuple_SET_ITEM(t, 0, depth);
    PyObject* nm = name(n.name);
    Py_INCREF(nm);
    PyTuple_SET_ITEM(t, 1, nm);
    PyObject* f = file(n.file);
    Py_INCREF(f);
    PyTuple_SET_ITEM(t, 2, f);
    return hold;
  }
  py::object path(const std::string& fs) { return paths_(fs); }

 private:
  const Engine& eng_;
  std::vector<py::object> names_;
  std::vector<py::object> files_;
  Paths paths_;
};

// The repository path is resolved once; the same resolved Path is both given to the engine as
// file-system text and returned as repo_path.
py::dict analyze_py(py::handle repo_path) {
  py::object root = path_class()(repo_path).attr("resolve")();
  Engine eng(vm::text::fspath(root));
  Analysis a = eng.analyze();
  ResultObjects objs(eng);
  py::list scripts;
  for (const auto& es : a.entry_scripts) scripts.append(py::make_tuple(objs.path(es.path), to_py(es.reason)));
  py::list trees;
  for (const auto& t : a.trees) {
    py::list nodes(t.nodes.size());
    for (size_t i = 0; i < t.nodes.size(); ++i) {
      py::object node = objs.node(t.nodes[i]);
      // The list was created with its final size, and PyList_SET_ITEM steals the released
      // reference to fill each slot.
      PyList_SET_ITEM(nodes.ptr(), static_cast<Py_ssize_t>(i), node.release().ptr());
    }
    py::dict tree;
    // objs.file returns a borrowed pointer, so it is borrowed into an owning object before being
    // stored in the dict.
    tree["script"] = py::reinterpret_borrow<py::object>(objs.file(t.script));
    tree["reason"] = to_py(t.reason);
    tree["call_tree"] = nodes;
    trees.append(tree);
  }
  py::dict uncalled;
  for (const auto& [file, list] : a.uncalled) {
    py::list l;
    for (Id n : list) l.append(py::reinterpret_borrow<py::object>(objs.name(n)));
    uncalled[py::reinterpret_borrow<py::object>(objs.file(file))] = l;
  }
  py::dict out;
  out["repo_path"] = root;
  out["entry_scripts"] = scripts;
  out["entry_trees"] = trees;
  out["uncalled"] = uncalled;
  return out;
}

// scan_dir replaces repo_dir only when it is not None and is truthy; an error from its truth test
// is raised.
py::list get_entry_scripts_py(py::handle repo_dir, py::handle scan_dir) {
  py::handle chosen = repo_dir;
  if (!scan_dir.is_none()) {
    int t = PyObject_IsTrue(scan_dir.ptr());
    if (t < 0) throw py::error_already_set();
    if (t) chosen = scan_dir;
  }
  py::object root = path_class()(chosen).attr("resolve")();
  Engine eng(vm::text::fspath(root));
  // The entry scripts alone: no definition map nor call tree, so that only
  // a main-block flag is kept of each source.
  py::list out;
  // Only the resolved path of each script is returned, as a str made from its file-system bytes.
  for (const auto& es : eng.find_entry_scripts(true)) out.append(fs_to_py(es.resolved));
  return out;
}

// First looks up kept facts for the path together with its stat result; on a miss, or for a path
// with a NUL byte that stat cannot take, the file is read and parsed through factstore::get on a
// large stack.
py::list extract_pytest_test_ids_py(py::handle script_path) {
  std::string path = path_arg(script_path);
  ParsedPtr parsed;
  try {
    struct stat st;
    if (path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0) parsed = factstore::find(path, st);
    if (!parsed) vm::pyparse::with_big_stack([&] { parsed = factstore::get(path); });
  } catch (py::error_already_set& e) {
    // An unreadable or missing file gives an empty list; any other error propagates.
    if (e.matches(PyExc_OSError)) return py::list();
    throw;
  }
  // A file that did not parse has no test ids; for one that did, pytest_ids may still raise the
  // str() error kept for a function's parametrize values.
  if (!parsed->parsed) return py::list();
  return str_list(pytest_ids(parsed->facts));
}

// argv goes straight to parse_args, so None makes argparse read the process arguments itself.
void main_py(py::handle argv) {
  py::object argparse = py::module_::import("argparse");
  // The program is run as a module: its usage names that command, not the
  // __main__.py that argparse would take from sys.argv[0].
  py::object parser =
      argparse.attr("ArgumentParser")(py::arg("prog") = "python -m velmora_saas.tools.requirements.launchscan",
                                      py::arg("description") = "Entry point analysis for a Python repo.");
  parser.attr("add_argument")("repo_path", py::arg("help") = "Path to the repo to analyse");
  parser.attr("add_argument")("--output", "-o", py::arg("help") = "Save JSON output to this path");
  py::object args = parser.attr("parse_args")(argv);
  // The analysis result is printed first; the JSON file is written only when --output is given and
  // non-empty.
  py::object result = analyze_py(path_class()(args.attr("repo_path")));
  print_report(result);
  py::object output = args.attr("output");
  if (!output.is_none() && PyObject_IsTrue(output.ptr())) save_json(result, path_class()(output));
}

// Turns a fixed table of C strings into a Python set of str.
template <size_t N>
py::set table_set(const std::array<const char*, N>& t) {
  py::set s;
  for (const char* x : t) s.add(py::str(x));
  return s;
}

}  // namespace

// Imports ast and pathlib while the module loads, before any function that needs them is called.
VELMORA_MODULE(VELMORA_MODULE_NAME, m) {
  m.doc() =
      "Entry-script analysis of a Python repository: entry scripts and why, the call tree each one reaches, "
      "the functions nothing reaches, and the pytest ids of a test file.";
  // Loaded with the module, as the analysis needs them.
  py::module_::import("ast");
  py::module_::import("pathlib");

  // The name tables are exported as sets, except the filename prefixes, which stay a tuple in
  // table order.
  m.attr("SKIP_DIRS") = table_set(kSkipDirs);
  m.attr("ENTRY_FILENAMES") = table_set(kEntryFilenames);
  {
    py::list prefixes;
    for (const char* p : kEntryFilenamePrefixes) prefixes.append(py::str(p));
    m.attr("ENTRY_FILENAME_PREFIXES") = py::tuple(prefixes);
  }
  m.attr("ENTRY_DIRS") = table_set(kEntryDirs);
  // The kept facts of whole-file parses, for the other extension modules.
  factstore::publish();

  // Registers each function with its parameter text, type annotations and docstring through
  // vm::pyfunc::define.
  auto def = [&](const char* name, const char* params,
                 std::vector<std::pair<std::string, std::string>> annotations, const char* doc, py::cpp_function impl) {
    vm::pyfunc::define(m, {name, params, std::move(annotations), doc}, std::move(impl));
  };
  def("_parse", "path", {{"path", "Path"}, {"return", "Optional[ast.Module]"}},
      "Read and parse one source file; None when it is not valid Python.", py::cpp_function(&parse_arg));
  def("_has_main_block", "tree", {{"tree", "ast.Module"}, {"return", "bool"}},
      "True when the tree has an `if` testing __name__ against \"__main__\".",
      py::cpp_function([](py::handle tree) { return read_facts(tree).has_main; }));
  def("_get_definitions", "tree", {{"tree", "ast.Module"}, {"return", "List[str]"}},
      "Names of every function defined in the tree, in walk order.",
      py::cpp_function([](py::handle tree) { return str_list(read_facts(tree).defs); }));
  def("_get_calls", "tree", {{"tree", "ast.Module"}, {"return", "Set[str]"}}, "Names called anywhere in the tree.",
      py::cpp_function([](py::handle tree) { return str_set(read_facts(tree).calls); }));
  def("_build_import_map", "tree, repo_path, this_file",
      {{"tree", "ast.Module"}, {"repo_path", "Path"}, {"this_file", "Path"}, {"return", "Dict[str, Path]"}},
      "Local names bound by import statements to .py files of the repository.",
      py::cpp_function(&build_import_map_py));
  def("find_entry_scripts", "repo_path", {{"repo_path", "Path"}, {"return", "List[Tuple[Path, str]]"}},
      "The entry scripts of a repository with the reason for each.", py::cpp_function(&find_entry_scripts_py));
  def("_collect_call_tree", "fn_name, source_file, repo_path, all_defs, visited, depth",
      {{"fn_name", "str"}, {"source_file", "Path"}, {"repo_path", "Path"}, {"all_defs", "Dict[Path, List[str]]"},
       {"visited", "Set[Tuple[Path, str]]"}, {"depth", "int"}, {"return", "List[Tuple[int, str, Optional[Path]]]"}},
      "The call tree below one function, depth first.", py::cpp_function(&collect_call_tree_py));
  // Names that nothing calls inside the function, or a function the tree lacks, give an empty set.
  def("_get_body_calls", "tree, fn_name", {{"tree", "ast.Module"}, {"fn_name", "str"}, {"return", "Set[str]"}},
      "Names called inside the first function of the given name.", py::cpp_function(&body_calls_py));
  def("analyze", "repo_path", {{"repo_path", "Path"}, {"return", "dict"}},
      "Entry scripts, their call trees and the uncalled functions of a repository.",
      py::cpp_function(&analyze_py));
  def("print_report", "result", {{"result", "dict"}, {"return", "None"}}, "Print the analysis as a readable report.",
      py::cpp_function([](py::handle r) { print_report(r); }));
  def("to_json", "result", {{"result", "dict"}, {"return", "dict"}}, "The analysis as a JSON-ready document.",
      py::cpp_function([](py::handle r) { return to_json(r); }));
  def("save_json", "result, output_path", {{"result", "dict"}, {"output_path", "Path"}, {"return", "None"}},
      "Write the JSON form of the analysis to a file.",
      py::cpp_function([](py::handle r, py::handle p) { save_json(r, p); }));
  // scan_dir defaults to None, in which case repo_dir is scanned.
  def("get_entry_scripts", "repo_dir, scan_dir=None",
      {{"repo_dir", "Path"}, {"scan_dir", "Path | None"}, {"return", "list[str]"}},
      "Resolved absolute paths of the entry scripts.", py::cpp_function(&get_entry_scripts_py));
  def("extract_pytest_test_ids", "script_path", {{"script_path", "Path"}, {"return", "list[str]"}},
      "Statically extract pytest test node ids from parametrize decorators.",
      py::cpp_function(&extract_pytest_test_ids_py));
  def("main", "argv=None", {}, "Command line: analyse a repository and print the report.",
      py::cpp_function(&main_py));
}
