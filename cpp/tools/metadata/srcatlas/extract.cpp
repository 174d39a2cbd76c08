#include "tools/metadata/srcatlas/extract.hpp"

#include "common/fsutil.hpp"
#include "common/json.hpp"
#include "common/pysource.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "tools/metadata/srcatlas/analysis.hpp"
#include "tools/metadata/srcatlas/callfacts.hpp"
#include "tools/metadata/srcatlas/scan.hpp"

namespace vm::srcatlas {

namespace {

PyObject* g_module = nullptr;
PyObject* g_extract_fn = nullptr;

std::unordered_set<std::string> walk_names(const std::string& root) {
  std::unordered_set<std::string> names;
  fs::walk(root, [&](const std::string&, std::vector<std::string>& dirs, std::vector<std::string>& files) {
    for (const auto& d : dirs) names.insert(d);
    for (const auto& f : files)
      if (text::ends_with(f, ".py")) names.insert(f.substr(0, f.size() - 3));
    return true;
  });
  return names;
}

// Built-in method names: one per line, white space around it and blank
// lines ignored.
std::unordered_set<std::string> read_builtin_methods(py::handle path) {
  std::unordered_set<std::string> out;
  std::string content = fs::read_text(text::fspath(path));
  size_t start = 0;
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    size_t end = nl == std::string::npos ? content.size() : nl + 1;
    std::string_view name = text::strip(std::string_view(content).substr(start, end - start));
    if (!name.empty()) out.emplace(name);
    start = end;
  }
  return out;
}

struct BuiltEntry {
  RawEntry raw;
  CallFacts facts;
  bool has_return = false;
  std::vector<std::string> global_inputs;
  size_t loc = 0;
};

void write_list(json::Writer& w, const std::set<std::string>& items) {
  w.begin_array();
  for (const auto& s : items) w.string(s);
  w.end_array();
}

void write_calls(json::Writer& w, const CallFacts& f) {
  w.key("imported_modules_used");
  write_list(w, f.modules_used);
  w.key("imported_functions_called");
  w.begin_object();
  for (const auto& [key, methods] : f.imported_funcs.items()) {
    w.key(key);
    write_list(w, methods);
  }
  w.end_object();
  w.key("local_functions_called");
  write_list(w, f.local_calls);
  w.key("built_in_functions_called");
  write_list(w, f.builtin_calls);
  w.key("built_in_methods_called");
  write_list(w, f.builtin_methods);
  w.key("non_built_in_methods_called");
  write_list(w, f.other_methods);
}

void write_entry(json::Writer& w, const BuiltEntry& e) {
  w.begin_object();
  w.key("name");
  w.string(e.raw.name);
  w.key("lines");
  w.begin_array();
  w.integer(e.raw.start);
  w.integer(e.raw.end);
  w.end_array();
  write_calls(w, e.facts);
  w.key("has_return_value");
  w.boolean(e.has_return);
  w.key("global_inputs");
  w.begin_array();
  for (const auto& g : e.global_inputs) w.string(g);
  w.end_array();
  w.key("loc_no_comments");
  w.integer(static_cast<long long>(e.loc));
  w.key("function_code");
  w.begin_array();
  for (auto l : e.raw.code) w.string(l);
  w.end_array();
  w.end_object();
}

// The `print` of a value as an f-string shows it: format(value, "").
std::string formatted(py::handle v) {
  PyObject* s = PyObject_Format(v.ptr(), nullptr);
  if (!s) throw py::error_already_set();
  return text::to_utf8(py::reinterpret_steal<py::object>(s));
}

std::string fs_text(std::string_view fs_bytes) { return text::to_utf8(text::fs_to_py(fs_bytes)); }

}  // namespace

const std::unordered_set<std::string>& ExtractSession::repo_names(const std::string& repo_root) {
  if (!root_ || *root_ != repo_root) {
    names_ = walk_names(repo_root);
    root_ = repo_root;
  }
  return names_;
}

void remember_module(py::module_ m) {
  g_module = m.ptr();
  Py_INCREF(g_module);
  g_extract_fn = m.attr("extract_python_structure_single_output").ptr();
  Py_INCREF(g_extract_fn);
}

void extract_file(py::handle input_file, py::handle repo_root, py::handle builtin_methods_file,
                  py::handle output_json, ExtractSession* session) {
  std::string input = text::fspath(input_file);
  std::unordered_set<std::string> builtin_methods = read_builtin_methods(builtin_methods_file);
  std::string source = fs::read_text(input);
  std::vector<std::string_view> lines = split_lines_keepends(source);

  ImportScan imports = scan_imports(lines);
  CallableBuiltins callables = callable_builtins();
  std::unordered_set<std::string> all_builtins = builtin_names();
  std::unordered_set<std::string> imported_names;
  for (const auto& k : imports.import_map.keys()) imported_names.insert(k);
  for (const auto& k : imports.direct_imports.keys()) imported_names.insert(k);

  std::vector<BuiltEntry> built;
  CallFacts global;
  // The entries are parsed on a thread with a large stack: deeply nested
  // code in a customer file must not overflow the interpreter's C stack.
  auto body = [&] {
    FileCallContext calls(imports, builtin_methods, callables);
    auto is_imported = [&](std::string_view n) { return imported_names.count(std::string(n)) != 0; };
    for (RawEntry& raw : split_entries(lines)) {
      BuiltEntry e;
      std::string code = text::join(raw.code, "\n");
      e.facts = calls.scan(code, raw.name);
      global.merge(e.facts);
      TextAnalysis a = analyse_text(code, all_builtins, is_imported);
      e.has_return = a.has_return;
      e.global_inputs = std::move(a.global_inputs);
      pysource::LocCounter loc;
      for (auto l : raw.code) loc.feed(l);
      e.loc = loc.count;
      e.raw = std::move(raw);
      built.push_back(std::move(e));
    }
  };
  run_parsing(source.size(), session ? &session->worker() : nullptr, body);

  // Internal modules: a file "<name>.py" or a folder "<name>" anywhere in
  // the repository tree.
  std::set<std::string> internal, external;
  if (!imports.all_imported_modules.empty()) {
    std::string root = text::fspath(repo_root);
    std::unordered_set<std::string> own;
    const std::unordered_set<std::string>* names;
    if (session) {
      names = &session->repo_names(root);
    } else {
      own = walk_names(root);
      names = &own;
    }
    for (const auto& mod : imports.all_imported_modules) (names->count(mod) ? internal : external).insert(mod);
  }

  std::string out_path, shown;
  if (output_json.is_none()) {
    std::string base = fs::splitext(fs::basename(input)).first;
    std::string dir = fs::dirname(input);
    out_path = fs::join(dir.empty() ? "." : dir, base + ".json");
    shown = fs_text(out_path);
  } else {
    out_path = text::fspath(output_json);
    shown = formatted(output_json);
  }

  json::Writer w(json::Options::python(4));
  w.begin_object();
  w.key("global_usage");
  w.begin_object();
  write_calls(w, global);
  w.key("internal_modules");
  write_list(w, internal);
  w.key("external_modules");
  write_list(w, external);
  w.end_object();
  w.key("functions");
  w.begin_array();
  for (const auto& e : built)
    if (e.raw.is_function) write_entry(w, e);
  w.end_array();
  w.key("blocks");
  w.begin_array();
  for (const auto& e : built)
    if (!e.raw.is_function) write_entry(w, e);
  w.end_array();
  w.end_object();
  fs::atomic_write(out_path, w.str());
  py_util::print("\xe2\x9c\x85 Parsed file saved to '" + shown + "'");
}

namespace {

// Calls the module's extraction function as it stands now: the native one
// directly (sharing the session), or whatever replaced it, by keyword.
void call_extraction(const std::string& input, const std::string& repo_root, py::handle builtin_methods_file,
                     const std::string& output, ExtractSession& session) {
  // A long walk stays interruptible: pending signals (Ctrl-C) are handled
  // between files.
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  py::object fn = py::reinterpret_steal<py::object>(
      PyObject_GetAttrString(g_module, "extract_python_structure_single_output"));
  if (!fn) throw py::error_already_set();
  py::str in = text::fs_to_py(input), root = text::fs_to_py(repo_root), out = text::fs_to_py(output);
  if (fn.ptr() == g_extract_fn) {
    extract_file(in, root, builtin_methods_file, out, &session);
    return;
  }
  fn(py::arg("input_file") = in, py::arg("repo_root") = root, py::arg("builtin_methods_file") = builtin_methods_file,
     py::arg("output_json") = out);
}

const char* const kSkipDirs[] = {".venv", "venv", "env", ".env", "__pycache__", ".git",
                                 "node_modules", ".tox", "site-packages", "dist", "build"};

bool skipped_dir(const std::string& name) {
  for (const char* s : kSkipDirs)
    if (name == s) return true;
  return false;
}

}  // namespace

void extract_tree(py::handle script_root_arg, py::handle summary_root_arg, py::handle builtin_methods_file) {
  std::string script_root = fs::abspath(text::fspath(script_root_arg));
  std::string summary_root = fs::abspath(text::fspath(summary_root_arg));
  // Only regular files whose real place is inside the repository are read.
  std::string real_root = fs::realpath(script_root);
  ExtractSession session;
  fs::walk(script_root, [&](const std::string& root, std::vector<std::string>& dirs, std::vector<std::string>& files) {
    std::vector<std::string> kept;
    for (auto& d : dirs)
      if (!skipped_dir(d)) kept.push_back(std::move(d));
    dirs = std::move(kept);
    std::string out_dir = fs::join(summary_root, fs::relpath(root, script_root));
    fs::makedirs(out_dir, true);
    for (const auto& file : files) {
      if (!text::ends_with(file, ".py")) continue;
      std::string full = fs::join(root, file);
      if (!fs::is_regular_file_within(real_root, full)) continue;
      std::string output = fs::join(out_dir, fs::splitext(file).first + ".json");
      call_extraction(full, script_root, builtin_methods_file, output, session);
    }
    return true;
  });
  py_util::print("\xe2\x9c\x85 Finished parsing all Python scripts in '" + fs_text(script_root) + "'\n\xf0\x9f\x93\x81 Summaries saved to '" +
                 fs_text(summary_root) + "'");
}

namespace {

// A listed path stays in the repository: relative, and not climbing out
// once normalised.
bool stays_inside(const std::string& rel) {
  if (rel.empty() || rel[0] == '/') return false;
  std::string norm = fs::normpath(rel);
  return !(norm == ".." || text::starts_with(norm, "../"));
}

}  // namespace

void extract_listed(py::handle file_paths, py::handle script_root_arg, py::handle summary_root_arg,
                    py::handle builtin_methods_file) {
  if (PyUnicode_Check(file_paths.ptr()) || PyBytes_Check(file_paths.ptr())) {
    py_util::raise(PyExc_TypeError, std::string("file_paths must be an iterable of relative paths, not ") +
                                        py_util::type_name(file_paths.ptr()));
  }
  std::string script_root = fs::abspath(text::fspath(script_root_arg));
  std::string summary_root = fs::abspath(text::fspath(summary_root_arg));
  std::string real_root = fs::realpath(script_root);
  ExtractSession session;
  long scanned = 0;
  for (py::handle item : file_paths) {
    std::string rel;
    if (PyUnicode_Check(item.ptr())) {
      rel = text::fspath(item);
      if (!text::ends_with(rel, ".py")) continue;
    } else {
      // The suffix test of anything else is its own endswith (a path
      // object has none).
      py::object ends = item.attr("endswith")(".py");
      int truthy = PyObject_IsTrue(ends.ptr());
      if (truthy < 0) throw py::error_already_set();
      if (!truthy) continue;
      rel = text::fspath(item);
    }
    if (!stays_inside(rel)) continue;
    std::string full = fs::join(script_root, rel);
    if (!fs::exists(full)) continue;
    if (!fs::is_regular_file_within(real_root, full)) continue;
    std::string out_dir = fs::join(summary_root, fs::dirname(rel));
    fs::makedirs(out_dir, true);
    std::string output = fs::join(out_dir, fs::splitext(fs::basename(rel)).first + ".json");
    call_extraction(full, script_root, builtin_methods_file, output, session);
    ++scanned;
  }
  py_util::print("\xe2\x9c\x85 Finished scoped parsing of " + std::to_string(scanned) + " file(s) under '" +
                 fs_text(script_root) + "'");
}

}  // namespace vm::srcatlas
