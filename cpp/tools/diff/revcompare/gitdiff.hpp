// The git side of a comparison: which .py files differ between two commits,
// the text of a file at a commit, and the functions added, modified and
// removed, run through the shared git runner (common/git).
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>

namespace vm::revcompare {

namespace py = pybind11;

// git diff --name-only between two commits: the decoded listing, names
// separated by NUL (-z: git writes every name as it is, where the line form
// quotes names holding non-ASCII characters or quotes), or the interpreter's
// CalledProcessError when git fails. A commit id starting with "-" is
// refused (ValueError).
std::string name_only_listing(py::handle repo_dir, py::handle old_sha, py::handle new_sha);

// The text of `path` at `ref`, or nothing when git cannot show it.
std::optional<std::string> show(py::handle repo_dir, py::handle ref, std::string_view path);

// record(added, modified, removed): the module-qualified names of the
// functions that changed between the commits (none without an old_sha).
py::object diff_changed_functions(const py::object& record, py::handle repo_dir, py::handle old_sha,
                                  py::handle new_sha);

}  // namespace vm::revcompare
