// Requirements detection: the pip requirements a repository declares in its
// top folder, the packages its source imports, and the two joined.
//
// The functions reach one another and the module's constants through the
// module object at every call (a caller may rebind `SKIP_DIRS`,
// `IMPORT_TO_PIP` or a function on the module), so each core function takes
// the module. Where the attribute is still this module's own function the
// native code is used directly.
//
// Customer files are read only when they are regular files whose resolved
// place lies inside the repository: a link leading out, a pipe or a device
// is never opened (opening a pipe would block the runner).
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "common/stackworker.hpp"

namespace vm::reqsniff {

namespace py = pybind11;

// ---- files (files.cpp) --------------------------------------------------------

enum class ReadResult { Ok, NotRegular, Failed };

// Reads a whole file if it is a regular file, following links unless
// `nofollow`. A folder raises IsADirectoryError when `folder_raises`; an
// open or read failure raises the interpreter's OSError. A pipe, device or
// socket gives NotRegular without blocking.
ReadResult read_regular(const std::string& path, std::string& out, bool nofollow, bool folder_raises);

// A dependency file of the top folder counts as present when it exists and
// is either a folder or a regular file, in both cases with its resolved
// place inside `root_resolved`.
bool dependency_file_present(const std::string& root_resolved, const std::string& path);

// ---- declared requirements (declared.cpp) ------------------------------------

py::list get_declared_requirements(const py::object& repo_path);

// ---- inferred requirements (inferred.cpp) -------------------------------------

// The one-file scan with the native reader: the absolute imports of the
// file at `path` added to `names`. False when the file cannot be read or
// parsed (names untouched). Errors outside the Exception family propagate.
// `on_large_stack`: the caller already runs on a large-stack thread;
// otherwise a large file is parsed on a thread made for it.
bool scan_imports(const std::string& path, py::handle filename, PyObject* names, bool nofollow, bool on_large_stack);

py::set get_imports_from_file(const py::object& file_path);
py::set get_internal_modules(const py::object& module, const py::object& repo_path);
py::object get_stdlib_names(const py::object& module);
py::list infer_requirements(const py::object& module, const py::object& repo_path);

// The module's own get_imports_from_file, compared with the module
// attribute to decide whether the native scan may be used.
void set_native_get_imports(py::object fn);

// The 121 names used when the interpreter does not list its standard
// library, in order.
extern const char* const kStdlibFallback[];
extern const size_t kStdlibFallbackCount;

// ---- joining (combine.cpp) -----------------------------------------------------

py::list build_requirements(const py::object& module, const py::object& repo_path, const py::object& output_path);

// ---- shared small helpers -------------------------------------------------------

// repo_path / name, with the interpreter's own error for a plain string.
py::object path_child(const py::object& base, const char* name);

}  // namespace vm::reqsniff
