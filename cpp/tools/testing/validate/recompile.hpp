// Rebuilding one source file from its metadata document for validation, and
// the dotted module path of a document below its tree root.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace vm::validate {

namespace py = pybind11;

// The rebuilt file's text: every function and block entry placed at its
// recorded lines (functions first at an equal start), runs of blank lines
// reduced to their first.
std::string recompile_text(py::handle document);

// Rebuilds the document into <output_root>/<folder below summary_root>/<stem>.py
// and returns that path (file-system bytes). A document outside
// summary_root is refused with ValueError before anything is created.
std::string recompile_script_from_json(const std::string& json_path, const std::string& output_root,
                                       const std::string& summary_root);

// "pkg.sub.mod" of root/pkg/sub/mod.json from its path components below the
// root (the last one still with its extension).
std::string module_path(const std::vector<std::string>& rel_parts);

}  // namespace vm::validate
