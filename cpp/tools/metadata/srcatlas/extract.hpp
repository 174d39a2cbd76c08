// Per-file extraction: the FileMetadata document of one source file.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <unordered_set>

#include "common/stackworker.hpp"
#include "tools/metadata/srcatlas/analysis.hpp"

namespace vm::srcatlas {

namespace py = pybind11;

// The name tables every file of a run looks names up in.
struct NameTables {
  std::unordered_set<std::string> builtin_methods;
  CallableBuiltins callables;
  std::unordered_set<std::string> all_builtins;
};

// State shared by the files of one tree extraction: the index of names found
// in the repository tree (files "<name>.py" and folders), built by one walk
// the first time a file imports something, the name tables (built once per
// run) and the parsing thread.
class ExtractSession {
 public:
  const std::unordered_set<std::string>& repo_names(const std::string& repo_root);
  stackworker::StackWorker& worker() { return worker_; }
  // The tables for this built-in methods file, built on first use.
  const NameTables& tables(py::handle builtin_methods_file);

 private:
  stackworker::StackWorker worker_;
  std::optional<std::string> root_;
  std::unordered_set<std::string> names_;
  std::optional<std::string> methods_file_;
  std::optional<NameTables> tables_;
};

// extract_python_structure_single_output
void extract_file(py::handle input_file, py::handle repo_root, py::handle builtin_methods_file,
                  py::handle output_json, ExtractSession* session);

}  // namespace vm::srcatlas
