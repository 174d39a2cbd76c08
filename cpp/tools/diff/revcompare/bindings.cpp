// tools.diff.revcompare: argument checks, git invocations and the result
// record; the line rules are in compare.
#include <pybind11/pybind11.h>

#include "common/pyfunc.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "common/textmode.hpp"
#include "tools/diff/revcompare/compare.hpp"

namespace py = pybind11;
using namespace vm;

namespace {

// The def-line pattern; a signature may end in a return annotation or have
// white space before its colon. Matching itself is native
// (vm::pysource::def_line_name); the compiled pattern is kept for callers.
constexpr const char* kDefPattern = R"(^\s*def\s+([a-zA-Z_]\w*)\s*\(.*\)\s*(?:->.*)?:)";

void check_str(py::handle v, const char* name, bool none_ok = false) {
  if (PyUnicode_CheckExact(v.ptr()) || (none_ok && v.is_none())) return;
  py_util::raise(PyExc_TypeError, std::string("Argument '") + name + "' has incorrect type (expected str, got " +
                                      py_util::type_name(v.ptr()) + ")");
}

// A commit id or ref from outside must not be taken for an option.
void refuse_option_like(py::handle ref, const char* what) {
  if (PyUnicode_GET_LENGTH(ref.ptr()) > 0 && PyUnicode_READ_CHAR(ref.ptr(), 0) == '-')
    py_util::raise(PyExc_ValueError, std::string(what) + " must not start with '-': " + text::to_utf8(py::repr(ref)));
}

py::list to_list(const std::vector<std::string>& v, const std::string& prefix = "") {
  py::list out;
  for (const auto& s : v) out.append(text::to_py(prefix + s));
  return out;
}

// git diff --name-only between two commits: the decoded listing, names
// separated by NUL (-z: git writes every name as it is, where the line form
// quotes names holding non-ASCII characters or quotes), or the
// interpreter's CalledProcessError when git fails.
std::string name_only_listing(py::handle repo_dir, py::handle old_sha, py::handle new_sha) {
  refuse_option_like(old_sha, "commit id");
  refuse_option_like(new_sha, "commit id");
  py::list cmd;
  for (const char* a : {"git", "-C"}) cmd.append(py::str(a));
  cmd.append(repo_dir);
  for (const char* a : {"diff", "--name-only", "-z", "--end-of-options"}) cmd.append(py::str(a));
  cmd.append(old_sha);
  cmd.append(new_sha);
  cmd.append(py::str("--"));
  std::vector<std::string> argv;
  for (py::handle a : cmd) argv.push_back(text::fspath(a));
  revcompare::GitOutput r = revcompare::run_git(argv);
  std::string out = textmode::decode_utf8(r.out);
  py::str err = textmode::decode(r.err);
  if (r.returncode != 0) {
    py::object cpe = py::module_::import("subprocess").attr("CalledProcessError");
    PyErr_SetObject(cpe.ptr(), cpe(r.returncode, cmd, py::arg("output") = text::to_py(out), py::arg("stderr") = err).ptr());
    throw py::error_already_set();
  }
  return out;
}

// The text of `path` at `ref`, or nothing when git cannot show it.
std::optional<std::string> show(py::handle repo_dir, py::handle ref, std::string_view path) {
  refuse_option_like(ref, "ref");
  py::object blob = py::reinterpret_borrow<py::object>(ref) + py::str(":") + text::to_py(path);
  revcompare::GitOutput r = revcompare::run_git(
      {"git", "-C", text::fspath(repo_dir), "show", "--end-of-options", text::fspath(blob)});
  std::string out = textmode::decode_utf8(r.out);
  textmode::decode_utf8(r.err);  // decoded (and so checked) like subprocess's text mode
  if (r.returncode != 0) return std::nullopt;
  return out;
}

py::object changed_python_files(py::object repo_dir, py::object old_sha, py::object new_sha) {
  check_str(repo_dir, "repo_dir");
  check_str(old_sha, "old_sha");
  check_str(new_sha, "new_sha");
  return to_list(revcompare::python_paths(name_only_listing(repo_dir, old_sha, new_sha)));
}

py::object git_show(py::object repo_dir, py::object ref, py::object path) {
  check_str(repo_dir, "repo_dir");
  check_str(ref, "ref");
  check_str(path, "path");
  auto text_at = show(repo_dir, ref, text::to_utf8(path));
  return text_at ? py::object(text::to_py(*text_at)) : py::object(py::none());
}

py::object extract_functions(py::object source) {
  check_str(source, "source");
  std::string src = text::to_utf8(source);
  py::dict out;
  for (const auto& [name, body] : revcompare::extract_functions(src)) out[text::to_py(name)] = text::to_py(body);
  return out;
}

py::object module_prefix(py::object file_path) {
  check_str(file_path, "file_path");
  return text::to_py(revcompare::module_prefix(text::to_utf8(file_path)));
}

py::object diff_changed_functions(const py::object& record, py::object repo_dir, py::object old_sha,
                                  py::object new_sha) {
  check_str(repo_dir, "repo_dir");
  check_str(old_sha, "old_sha", true);
  check_str(new_sha, "new_sha");
  py::list added, modified, removed;
  if (!old_sha.is_none() && PyUnicode_GET_LENGTH(old_sha.ptr()) > 0) {
    for (const std::string& path : revcompare::python_paths(name_only_listing(repo_dir, old_sha, new_sha))) {
      auto old_text = show(repo_dir, old_sha, path);
      auto new_text = show(repo_dir, new_sha, path);
      std::string prefix = revcompare::module_prefix(path) + ".";
      revcompare::FunctionTable before, now;
      if (old_text) before = revcompare::extract_functions(*old_text);
      if (new_text) now = revcompare::extract_functions(*new_text);
      revcompare::NameChanges c = revcompare::compare_tables(before, now);
      for (const auto& n : c.added) added.append(text::to_py(prefix + n));
      for (const auto& n : c.removed) removed.append(text::to_py(prefix + n));
      for (const auto& n : c.modified) modified.append(text::to_py(prefix + n));
    }
  }
  return record(added, modified, removed);
}

}  // namespace

PYBIND11_MODULE(revcompare, m) {
  m.doc() = "Functions added, modified and removed between two commits of a repository.";

  // git_clone and git_fetch are module globals, looked up at each call.
  py::module_ repofetch = py::module_::import("tools.repofetch");
  m.attr("git_clone") = repofetch.attr("git_clone");
  m.attr("git_fetch") = repofetch.attr("git_fetch");

  m.attr("_DEF_RE") = py::module_::import("re").attr("compile")(kDefPattern);

  py::module_ dataclasses = py::module_::import("dataclasses");
  py::object builtins = py::module_::import("builtins");
  py::object list_of_str = builtins.attr("list")[builtins.attr("str")];
  py::list fields;
  for (const char* name : {"added", "modified", "removed"})
    fields.append(py::make_tuple(name, list_of_str,
                                 dataclasses.attr("field")(py::arg("default_factory") = builtins.attr("list"))));
  py::object record = dataclasses.attr("make_dataclass")("CommitFunctionDiff", fields);
  record.attr("__module__") = m.attr("__name__");
  m.attr("CommitFunctionDiff") = record;

  const std::string s = "str";
  pyfunc::define(m, {"diff_changed_functions", "repo_dir, old_sha, new_sha",
                     {{"repo_dir", s}, {"old_sha", "str | None"}, {"new_sha", s}, {"return", "CommitFunctionDiff"}},
                     "The functions added, modified and removed between `old_sha` and `new_sha`."},
                 py::cpp_function([record](py::object repo_dir, py::object old_sha, py::object new_sha) {
                   return diff_changed_functions(record, repo_dir, old_sha, new_sha);
                 }));

  py::object globals = m.attr("__dict__");
  pyfunc::define(m, {"shallow_clone_with_history", "clone_url, token, branch, old_sha, dest_dir",
                     {{"clone_url", s}, {"token", "str | None"}, {"branch", s}, {"old_sha", s}, {"dest_dir", s},
                      {"return", "None"}},
                     "Clone the tip of `branch` into `dest_dir`, then fetch `old_sha` into that clone."},
                 py::cpp_function([globals](py::object clone_url, py::object token, py::object branch,
                                            py::object old_sha, py::object dest_dir) {
                   check_str(clone_url, "clone_url");
                   check_str(token, "token", true);
                   check_str(branch, "branch");
                   check_str(old_sha, "old_sha");
                   check_str(dest_dir, "dest_dir");
                   auto global = [&](const char* name) -> py::object {
                     PyObject* f = PyDict_GetItemString(globals.ptr(), name);
                     if (!f) py_util::raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
                     return py::reinterpret_borrow<py::object>(f);
                   };
                   global("git_clone")(clone_url, dest_dir, py::arg("token") = token, py::arg("branch") = branch);
                   global("git_fetch")(clone_url, dest_dir, old_sha, py::arg("token") = token);
                   return py::none();
                 }));
  pyfunc::define(m, {"changed_python_files", "repo_dir, old_sha, new_sha",
                     {{"repo_dir", s}, {"old_sha", s}, {"new_sha", s}, {"return", "list[str]"}},
                     "Repository-relative paths of the .py files that differ between two commits, in git's order."},
                 py::cpp_function(&changed_python_files));
  pyfunc::define(m, {"_git_show", "repo_dir, ref, path",
                     {{"repo_dir", s}, {"ref", s}, {"path", s}, {"return", "str | None"}}, ""},
                 py::cpp_function(&git_show));
  pyfunc::define(m, {"_extract_functions", "source", {{"source", s}, {"return", "dict[str, str]"}}, ""},
                 py::cpp_function(&extract_functions));
  pyfunc::define(m, {"_module_prefix", "file_path", {{"file_path", s}, {"return", "str"}}, ""},
                 py::cpp_function(&module_prefix));
}
