// tools.diff.revcompare: argument checks and the result record; the git
// side is in gitdiff, the line rules in compare.
#include <pybind11/pybind11.h>

#include "common/module_init.hpp"
#include "common/pyfunc.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "common/typedargs.hpp"
#include "tools/diff/revcompare/compare.hpp"
#include "tools/diff/revcompare/gitdiff.hpp"

namespace py = pybind11;
using namespace vm;

namespace {

// The def-line pattern; a signature may end in a return annotation or have
// white space before its colon. Matching itself is native
// (vm::pysource::def_line_name); the compiled pattern is kept for callers.
constexpr const char* kDefPattern = R"(^\s*def\s+([a-zA-Z_]\w*)\s*\(.*\)\s*(?:->.*)?:)";

// Each string gets the prefix prepended before it becomes a Python str. With the default empty
// prefix, the strings are copied as they are.
py::list to_list(const std::vector<std::string>& v, const std::string& prefix = "") {
  py::list out;
  for (const auto& s : v) out.append(text::to_py(prefix + s));
  return out;
}

// Git's listing keeps only names ending in ".py", in git's order. A failing git diff raises
// CalledProcessError.
py::object changed_python_files(py::object repo_dir, py::object old_sha, py::object new_sha) {
  typedargs::str(repo_dir, "repo_dir");
  typedargs::str(old_sha, "old_sha");
  typedargs::str(new_sha, "new_sha");
  return to_list(revcompare::python_paths(revcompare::name_only_listing(repo_dir, old_sha, new_sha)));
}

// The result is None when git show exits non-zero, for example when the path does not exist at
// that ref.
py::object git_show(py::object repo_dir, py::object ref, py::object path) {
  typedargs::str(repo_dir, "repo_dir");
  typedargs::str(ref, "ref");
  typedargs::str(path, "path");
  auto text_at = revcompare::show(repo_dir, ref, text::to_utf8(path));
  return text_at ? py::object(text::to_py(*text_at)) : py::object(py::none());
}

// Keys are bare function names, inserted in the table's order. A name defined twice keeps its
// first position and takes the later body.
py::object extract_functions(py::object source) {
  typedargs::str(source, "source");
  std::string src = text::to_utf8(source);
  py::dict out;
  for (const auto& [name, body] : revcompare::extract_functions(src)) out[text::to_py(name)] = text::to_py(body);
  return out;
}

// For example, "pkg/mod.py" gives "pkg.mod", and "pkg\mod.py" gives the same.
py::object module_prefix(py::object file_path) {
  typedargs::str(file_path, "file_path");
  return text::to_py(revcompare::module_prefix(text::to_utf8(file_path)));
}

}  // namespace

VELMORA_MODULE(VELMORA_MODULE_NAME, m) {
  m.doc() = "Functions added, modified and removed between two commits of a repository.";

  // git_clone and git_fetch are module globals, looked up at each call.
  py::module_ repofetch = py::module_::import("tools.repofetch");
  // shallow_clone_with_history looks these up in the module dict at each call, so rebinding them
  // on the module changes what it calls.
  m.attr("git_clone") = repofetch.attr("git_clone");
  m.attr("git_fetch") = repofetch.attr("git_fetch");

  // Only the compiled pattern is exposed, and nothing in this module matches with it.
  m.attr("_DEF_RE") = py::module_::import("re").attr("compile")(kDefPattern);

  py::module_ dataclasses = py::module_::import("dataclasses");
  py::object builtins = py::module_::import("builtins");
  // list[str] is used as the annotation of each record field.
  py::object list_of_str = builtins.attr("list")[builtins.attr("str")];
  py::list fields;
  // default_factory=list gives every record its own fresh list, so records never share one.
  for (const char* name : {"added", "modified", "removed"})
    fields.append(py::make_tuple(name, list_of_str,
                                 dataclasses.attr("field")(py::arg("default_factory") = builtins.attr("list"))));
  // Setting __module__ makes the generated class name this module as its home, not dataclasses.
  py::object record = dataclasses.attr("make_dataclass")("CommitFunctionDiff", fields);
  record.attr("__module__") = m.attr("__name__");
  m.attr("CommitFunctionDiff") = record;

  // The shared annotation text "str" is used for the plain string parameters.
  const std::string s = "str";
  // old_sha is declared "str | None", and a None or empty value gives a record with three empty
  // lists.
  pyfunc::define(m, {"diff_changed_functions", "repo_dir, old_sha, new_sha",
                     {{"repo_dir", s}, {"old_sha", "str | None"}, {"new_sha", s}, {"return", "CommitFunctionDiff"}},
                     "The functions added, modified and removed between `old_sha` and `new_sha`."},
                 py::cpp_function([record](py::object repo_dir, py::object old_sha, py::object new_sha) {
                   typedargs::str(repo_dir, "repo_dir");
                   typedargs::str_or_none(old_sha, "old_sha");
                   typedargs::str(new_sha, "new_sha");
                   return revcompare::diff_changed_functions(record, repo_dir, old_sha, new_sha);
                 }));

  // The module dict is captured so that the lookups below see later changes to git_clone and
  // git_fetch.
  py::object globals = m.attr("__dict__");
  pyfunc::define(m, {"shallow_clone_with_history", "clone_url, token, branch, old_sha, dest_dir",
                     {{"clone_url", s}, {"token", "str | None"}, {"branch", s}, {"old_sha", s}, {"dest_dir", s},
                      {"return", "None"}},
                     "Clone the tip of `branch` into `dest_dir`, then fetch `old_sha` into that clone."},
                 py::cpp_function([globals](py::object clone_url, py::object token, py::object branch,
                                            py::object old_sha, py::object dest_dir) {
                   typedargs::str(clone_url, "clone_url");
                   typedargs::str_or_none(token, "token");
                   typedargs::str(branch, "branch");
                   typedargs::str(old_sha, "old_sha");
                   typedargs::str(dest_dir, "dest_dir");
                   // The lookup gets a borrowed reference, or null for a missing name. That case
                   // raises NameError, as a Python global lookup would.
                   auto global = [&](const char* name) -> py::object {
                     PyObject* f = PyDict_GetItemString(globals.ptr(), name);
                     if (!f) py_util::raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
                     return py::reinterpret_borrow<py::object>(f);
                   };
                   // The clone must come first, because git_fetch fetches old_sha into the clone
                   // that now sits at dest_dir.
                   global("git_clone")(clone_url, dest_dir, py::arg("token") = token, py::arg("branch") = branch);
                   global("git_fetch")(clone_url, dest_dir, old_sha, py::arg("token") = token);
                   return py::none();
                 }));
  pyfunc::define(m, {"changed_python_files", "repo_dir, old_sha, new_sha",
                     {{"repo_dir", s}, {"old_sha", s}, {"new_sha", s}, {"return", "list[str]"}},
                     "Repository-relative paths of the .py files that differ between two commits, in git's order."},
                 py::cpp_function(&changed_python_files));
  // The underscore helpers expose the gitdiff and compare steps one by one, with empty docstrings.
  pyfunc::define(m, {"_git_show", "repo_dir, ref, path",
                     {{"repo_dir", s}, {"ref", s}, {"path", s}, {"return", "str | None"}}, ""},
                 py::cpp_function(&git_show));
  pyfunc::define(m, {"_extract_functions", "source", {{"source", s}, {"return", "dict[str, str]"}}, ""},
                 py::cpp_function(&extract_functions));
  pyfunc::define(m, {"_module_prefix", "file_path", {{"file_path", s}, {"return", "str"}}, ""},
                 py::cpp_function(&module_prefix));
}
