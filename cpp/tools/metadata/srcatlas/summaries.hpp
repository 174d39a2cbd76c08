// The summaries of a metadata tree: the directory summary and the
// testability summary (which goes on to the entry-script map when given the
// repository).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vm::srcatlas {

namespace py = pybind11;

// generate_directory_summary
void directory_summary(py::handle summary_root, py::handle output_file);

// generate_launchscan_summary
void launchscan_summary(py::handle summary_root, py::handle output_file, py::handle repo_root,
                        py::handle script_map_file);

// What the testability summary hands to the entry-script map. Strings are
// UTF-8 (lone surrogates in their generalised form).
struct TreeFacts {
  // source_file -> fq_names of its function entries, in walk order.
  std::vector<std::pair<std::string, std::vector<std::string>>> file_to_fqs_all;
  std::unordered_map<std::string, std::unordered_set<std::string>> file_to_called_fqs;
  std::unordered_set<std::string> testable;
};

// Reads a document as UTF-8 text with json.loads.
py::object load_document(const std::string& path);

// Path bytes as the UTF-8 form of the str the interpreter shows for them.
std::string fs_utf8(std::string_view fs_bytes);

}  // namespace vm::srcatlas
