/*
 * Drives extraction over a repository. extract_tree walks script_root, mirroring its folders under
 * summary_root with one JSON per .py file; extract_listed does the same for an iterable of
 * relative paths. Both go through call_extraction, which looks up the module's extraction function
 * on each call: a replacement assigned to that attribute is called by keyword, while the native
 * one remembered by remember_module runs extract_file directly with one ExtractSession for the
 * whole run. A file is read only when it is regular and lies within the repository's real path.
 */
#include "tools/metadata/srcatlas/tree.hpp"

#include "common/fsutil.hpp"
#include "common/gcpause.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "tools/metadata/srcatlas/extract.hpp"

namespace vm::srcatlas {

namespace {

PyObject* g_module = nullptr;
PyObject* g_extract_fn = nullptr;

std::string fs_text(std::string_view fs_bytes) { return text::to_utf8(text::fs_to_py(fs_bytes)); }

}  // namespace

// Holds its own references to the module and its extraction function; call_extraction needs
// g_module set and compares against g_extract_fn.
void remember_module(py::module_ m) {
  g_module = m.ptr();
  Py_INCREF(g_module);
  g_extract_fn = m.attr("extract_python_structure_single_output").ptr();
  Py_INCREF(g_extract_fn);
}

namespace {

// Calls the module's extraction function as it stands now: the native one
// directly (sharing the session), or whatever replaced it, by keyword.
void call_extraction(const std::string& input, const std::string& repo_root, py::handle builtin_methods_file,
                     const std::string& output, ExtractSession& session) {
  // A long walk stays interruptible: pending signals (Ctrl-C) are handled
  // between files.
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  // Looked up for every file, so a change to the module attribute in the middle of a run takes
  // effect from the next file.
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

// Folder names, matched exactly at any depth, that the walk does not enter.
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
  gc::Pause gc_paused;
  // A summary tree inside the repository is not walked: it holds what this
  // call writes.
  fs::FolderSkip skip_summary(summary_root);
  fs::walk(script_root, [&](const std::string& root, std::vector<std::string>& dirs, std::vector<std::string>& files) {
    std::vector<std::string> kept;
    for (auto& d : dirs)
      if (!skipped_dir(d)) kept.push_back(std::move(d));
    // The walk descends only into the names left in dirs.
    dirs = std::move(kept);
    // The mirrored folder is made for every visited folder, even one holding no .py files.
    std::string out_dir = fs::join(summary_root, fs::relpath(root, script_root));
    fs::makedirs(out_dir, true);
    skip_summary.prune(root, dirs);
    for (const auto& file : files) {
      if (!text::ends_with(file, ".py")) continue;
      std::string full = fs::join(root, file);
      if (!fs::is_regular_file_within(real_root, full)) continue;
      // "a.py" gives "a.json" in the mirrored folder.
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
  // "pkg/a.py" passes; "/etc/x.py", "../x.py" and "pkg/../../x.py", which normalises to "../x.py",
  // do not.
  if (rel.empty() || rel[0] == '/') return false;
  std::string norm = fs::normpath(rel);
  return !(norm == ".." || text::starts_with(norm, "../"));
}

}  // namespace

void extract_listed(py::handle file_paths, py::handle script_root_arg, py::handle summary_root_arg,
                    py::handle builtin_methods_file) {
  // A str or bytes is itself iterable, so it is refused rather than read one character at a time.
  if (PyUnicode_Check(file_paths.ptr()) || PyBytes_Check(file_paths.ptr())) {
    py_util::raise(PyExc_TypeError, std::string("file_paths must be an iterable of relative paths, not ") +
                                        py_util::type_name(file_paths.ptr()));
  }
  std::string script_root = fs::abspath(text::fspath(script_root_arg));
  std::string summary_root = fs::abspath(text::fspath(summary_root_arg));
  std::string real_root = fs::realpath(script_root);
  ExtractSession session;
  gc::Pause gc_paused;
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
    // A path that is absolute or climbs out of the root is skipped without error.
    if (!stays_inside(rel)) continue;
    std::string full = fs::join(script_root, rel);
    if (!fs::exists(full)) continue;
    if (!fs::is_regular_file_within(real_root, full)) continue;
    // The output mirrors the listed path's folder under summary_root.
    std::string out_dir = fs::join(summary_root, fs::dirname(rel));
    fs::makedirs(out_dir, true);
    std::string output = fs::join(out_dir, fs::splitext(fs::basename(rel)).first + ".json");
    call_extraction(full, script_root, builtin_methods_file, output, session);
    // Counts only files handed to extraction, not those skipped.
    ++scanned;
  }
  py_util::print("\xe2\x9c\x85 Finished scoped parsing of " + std::to_string(scanned) + " file(s) under '" +
                 fs_text(script_root) + "'");
}

}  // namespace vm::srcatlas
