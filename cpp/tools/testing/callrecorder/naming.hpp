// Runtime function names and the repository-root test.
//
// Paths here are file-system bytes (text::fspath); module parts and names
// are UTF-8 text (lone surrogates in their generalised form).
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>

namespace vm::callrecorder::naming {

namespace py = pybind11;

// os.fspath(p) as pathlib accepts it (str or a path-like giving str; bytes
// are refused with TypeError), as file-system bytes.
std::string path_bytes(py::handle p);

// Path(p).resolve() (not strict): absolute, links resolved, relative names
// taken from the current working folder. Raises ValueError for an embedded
// NUL and the OSError of a lost working folder.
std::string resolve(std::string_view p);

// Path(p).relative_to(root) for normalised paths, lexical and component-wise:
// nullopt when p is not root or below it; "" when p is root itself.
std::optional<std::string> relative_to(std::string_view p, std::string_view root);

// The module part of a relative path: its components, the last suffix of
// the last one removed, joined by "."; nullopt when rel is empty (pathlib
// refuses to drop the suffix of an empty name). The result is UTF-8 text.
std::optional<std::string> module_part(std::string_view rel);

// _is_under_root: whether `filename` (resolved) is `root` or lies below it.
// Every ordinary failure to build or resolve the path gives false.
bool is_under_root(py::handle filename, std::string_view root);

// Resolves a file name for the root test; false (error cleared) when it
// cannot be resolved. Errors outside the Exception family propagate.
bool try_resolve(py::handle filename, std::string& out);

}  // namespace vm::callrecorder::naming
