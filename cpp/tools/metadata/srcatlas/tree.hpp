// Metadata tree extraction: the walk over a repository and the scoped
// extraction of listed files, each handing every file taken to the
// module-level per-file extraction.
#pragma once

#include <pybind11/pybind11.h>

namespace vm::srcatlas {

namespace py = pybind11;

// The module object and the extraction function it was created with, so the
// walks can tell whether the module-level name still refers to it.
void remember_module(py::module_ m);

// extract_directory_structure
void extract_tree(py::handle script_root, py::handle summary_root, py::handle builtin_methods_file);

// extract_files
void extract_listed(py::handle file_paths, py::handle script_root, py::handle summary_root,
                    py::handle builtin_methods_file);

}  // namespace vm::srcatlas
