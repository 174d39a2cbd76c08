// The entry-script function map: every entry script of the repository, the
// repository files it reaches through its imports (import statements and
// the exec-based imports of parametrized pytest tests), and the testable
// functions of those files that the chain calls.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "tools/metadata/srcatlas/summaries.hpp"

namespace vm::srcatlas {

namespace py = pybind11;

void write_script_map(const std::string& summary_root, const TreeFacts& facts, py::handle repo_root,
                      py::handle script_map_file);

}  // namespace vm::srcatlas
