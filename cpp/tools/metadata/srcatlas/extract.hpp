// Per-file extraction (the FileMetadata document of one source file) and the
// metadata tree extraction over a repository or a list of its files.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <unordered_set>

#include "tools/metadata/srcatlas/stackworker.hpp"

namespace vm::srcatlas {

namespace py = pybind11;

// State shared by the files of one tree extraction: the index of names found
// in the repository tree (files "<name>.py" and folders), built by one walk
// the first time a file imports something, and the parsing thread.
class ExtractSession {
 public:
  const std::unordered_set<std::string>& repo_names(const std::string& repo_root);
  StackWorker& worker() { return worker_; }

 private:
  StackWorker worker_;
  std::optional<std::string> root_;
  std::unordered_set<std::string> names_;
};

// The module object and the extraction function it was created with, so the
// walk can tell whether the module-level name still refers to it.
void remember_module(py::module_ m);

// extract_python_structure_single_output
void extract_file(py::handle input_file, py::handle repo_root, py::handle builtin_methods_file,
                  py::handle output_json, ExtractSession* session);

// extract_directory_structure
void extract_tree(py::handle script_root, py::handle summary_root, py::handle builtin_methods_file);

// extract_files
void extract_listed(py::handle file_paths, py::handle script_root, py::handle summary_root,
                    py::handle builtin_methods_file);

}  // namespace vm::srcatlas
