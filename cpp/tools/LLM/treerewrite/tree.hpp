// The document rewrites applied to a whole metadata tree, or to the
// documents of a list of target functions.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "tools/LLM/llmcommon/settings.hpp"

namespace vm::treerewrite {

namespace py = pybind11;

using llm::Settings;

// refactor_directory_jsonsv2 (minimal = false: copy, then rewrite the copy)
// and refactor_directory_jsons (minimal = true: a new minimal document).
// `module` is tools.LLM.treerewrite, whose bound rewrites are called.
void refactor_tree(const py::object& module, py::handle json_root, py::handle output_root, const Settings& s,
                   bool minimal);

// refactor_target_functions after its argument checks.
void refactor_targets(const py::object& module, py::handle target_functions, py::handle json_root,
                      py::handle output_root, py::handle source_root, const Settings& s,
                      py::handle first_lines = py::none());

// ---- the output tree (output_tree.cpp) -------------------------------------------

// Refuses (ValueError) an output root that is the input root, lies inside
// it, or holds it: the rewrite would read its own outputs or overwrite its
// inputs.
void refuse_overlap(const std::string& json_root, const std::string& output_root);

// Copies src to dst like shutil.copy2 (content, permission bits, times), but
// through a temporary file beside dst that is then renamed over it, so that
// a failed copy never leaves a truncated document. A device or pipe at dst
// is written in place (content only) instead of being replaced.
void copy_replace(const std::string& src, const std::string& dst);

// str(e) of a caught Python error as UTF-8, with the settings' key and
// token replaced by "***".
std::string error_text(py::error_already_set& e, const Settings& s);

}  // namespace vm::treerewrite
