// Recompiling metadata documents into .py files: one document, or every
// document of a metadata tree.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace vm::rebuild {

namespace py = pybind11;

// (rel_dir, base_stem) of a document, as file-system bytes.
std::pair<std::string, std::string> infer_rel_path(py::handle json_path, py::handle summary_root);
// The same from converted paths; summary_root null when it is not given.
std::pair<std::string, std::string> infer_rel_path(const std::string& json_path, const std::string* summary_root);

// Returns the output path (file-system bytes).
std::string recompile_script_from_json(py::handle json_path, py::handle output_root, py::handle summary_root,
                                       py::handle suffix, py::handle preserve_structure);

void recompile_all_jsons(py::handle summary_root, py::handle output_root, py::handle suffix,
                         py::handle preserve_structure);

// The text of a rebuilt file (laid out and normalised).
std::string build_text(py::handle data);

}  // namespace vm::rebuild
