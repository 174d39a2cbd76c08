// Target name resolution: from the names callers give (often the module
// form, without a class part) to the runtime names the hook compares.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace vm::callrecorder::targets {

namespace py = pybind11;

// _resolve_target_names(targets, repo_root_path): a new set of names.
// `root` is the normalised root (file-system bytes), or nullopt for none.
// Imports the target modules; prints the "Skipping" lines.
py::set resolve_target_names(py::handle targets, const std::optional<std::string>& root);

}  // namespace vm::callrecorder::targets
