/*
 * Runs git to compare two commits and turns the result into lists of changed function names.
 * name_only_listing lists the paths that differ, show reads one file's text at a ref, and
 * diff_changed_functions joins them: for each changed .py path it reads both versions, extracts
 * their function tables and compares them. A failed listing raises CalledProcessError, while a
 * failed show only means the file is absent at that ref.
 */
#include "tools/diff/revcompare/gitdiff.hpp"

#include "common/git.hpp"
#include "common/text.hpp"
#include "common/textmode.hpp"
#include "tools/diff/revcompare/compare.hpp"

namespace vm::revcompare {

std::string name_only_listing(py::handle repo_dir, py::handle old_sha, py::handle new_sha) {
  // Option-like commit ids are refused here, and "--end-of-options" below also keeps git from
  // reading them as options.
  git::refuse_option_like(old_sha, "commit id");
  git::refuse_option_like(new_sha, "commit id");
  // The command is built as a Python list so that a CalledProcessError carries the same arguments
  // that were run.
  py::list cmd;
  for (const char* a : {"git", "-C"}) cmd.append(py::str(a));
  cmd.append(repo_dir);
  for (const char* a : {"diff", "--name-only", "-z", "--end-of-options"}) cmd.append(py::str(a));
  cmd.append(old_sha);
  cmd.append(new_sha);
  // The trailing "--" keeps the two commit ids from being read as paths.
  cmd.append(py::str("--"));
  std::vector<std::string> argv;
  for (py::handle a : cmd) argv.push_back(text::fspath(a));
  git::Call call;
  call.argv = std::move(argv);
  git::Output r = git::run(call);
  std::string out = textmode::decode_utf8(r.out);
  py::str err = textmode::decode(r.err);
  if (r.returncode != 0) {
    py::object cpe = py::module_::import("subprocess").attr("CalledProcessError");
    // An exception instance is set, then thrown as error_already_set, so the caller sees a normal
    // subprocess.CalledProcessError.
    PyErr_SetObject(cpe.ptr(), cpe(r.returncode, cmd, py::arg("output") = text::to_py(out), py::arg("stderr") = err).ptr());
    throw py::error_already_set();
  }
  return out;
}

std::optional<std::string> show(py::handle repo_dir, py::handle ref, std::string_view path) {
  git::refuse_option_like(ref, "ref");
  // This builds git's "ref:path" form, for example "abc123:pkg/mod.py".
  py::object blob = py::reinterpret_borrow<py::object>(ref) + py::str(":") + text::to_py(path);
  git::Call call;
  call.argv = {"git", "-C", text::fspath(repo_dir), "show", "--end-of-options", text::fspath(blob)};
  git::Output r = git::run(call);
  std::string out = textmode::decode_utf8(r.out);
  textmode::decode_utf8(r.err);  // decoded (and so checked) like subprocess's text mode
  // A non-zero exit gives nullopt, which the caller treats as the file not existing at that
  // commit.
  if (r.returncode != 0) return std::nullopt;
  return out;
}

py::object diff_changed_functions(const py::object& record, py::handle repo_dir, py::handle old_sha,
                                  py::handle new_sha) {
  py::list added, modified, removed;
  // If old_sha is None or empty, git is not run and all three lists stay empty.
  if (!old_sha.is_none() && PyUnicode_GET_LENGTH(old_sha.ptr()) > 0) {
    for (const std::string& path : python_paths(name_only_listing(repo_dir, old_sha, new_sha))) {
      auto old_text = show(repo_dir, old_sha, path);
      // The lists are filled for each path in git's order, and names within one path are sorted,
      // so the lists are not sorted overall.
      auto new_text = show(repo_dir, new_sha, path);
      // For example, "pkg/mod.py" gives "pkg.mod.", so function "f" is reported as "pkg.mod.f". A
      // method "run" of a class is reported as "pkg.mod.run", because the tables hold bare names.
      std::string prefix = module_prefix(path) + ".";
      FunctionTable before, now;
      // A missing side gives an empty table, so a file added in new_sha reports every function as
      // added.
      if (old_text) before = extract_functions(*old_text);
      if (new_text) now = extract_functions(*new_text);
      NameChanges c = compare_tables(before, now);
      for (const auto& n : c.added) added.append(text::to_py(prefix + n));
      for (const auto& n : c.removed) removed.append(text::to_py(prefix + n));
      for (const auto& n : c.modified) modified.append(text::to_py(prefix + n));
    }
  }
  return record(added, modified, removed);
}

}  // namespace vm::revcompare
