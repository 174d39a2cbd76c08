// The summaries of a metadata tree: the directory summary and the
// testability summary (which goes on to the entry-script map when given the
// repository).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vm::srcatlas {

namespace py = pybind11;

// generate_directory_summary
void directory_summary(py::handle summary_root, py::handle output_file);

// generate_launchscan_summary
void launchscan_summary(py::handle summary_root, py::handle output_file, py::handle repo_root,
                        py::handle script_map_file);

// Names held once each: every fq_name of a tree appears in several of the
// testability summary's sets and in the entry-script map, and a large tree
// has hundreds of thousands of them. A name is known by its index.
class NameTable {
 public:
  NameTable() = default;
  NameTable(const NameTable&) = delete;
  NameTable& operator=(const NameTable&) = delete;
  // The index of `name`, added when new.
  uint32_t intern(std::string_view name);
  std::string_view operator[](uint32_t id) const { return names_[id]; }
  size_t size() const { return names_.size(); }

 private:
  // Text of the names, in blocks that never move (the views point into them).
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t room_ = 0;
  char* next_ = nullptr;
  std::vector<std::string_view> names_;
  std::unordered_map<std::string_view, uint32_t> index_;
};

// What the testability summary hands to the entry-script map. Names are
// UTF-8 (lone surrogates in their generalised form), held in `names`.
struct TreeFacts {
  NameTable names;
  // source_file -> its function entries' fq_names, in walk order.
  std::vector<std::pair<std::string, std::vector<uint32_t>>> file_to_fqs_all;
  // source_file -> the distinct names its document calls.
  std::unordered_map<std::string, std::vector<uint32_t>> file_to_called_fqs;
  // The testable functions, in name order.
  std::vector<uint32_t> testable;
};

// Reads a document as UTF-8 text with json.loads's rules and errors, and
// gives the parts the summaries read: for an object, a dict of its
// "functions" and "global_usage" members (those present), for any other
// value the value itself. Only those parts become Python objects, so a
// large document that is not a per-file one (the entry-script map of an
// earlier run lies in the same tree) costs about its text.
py::object load_document(const std::string& path);

// Path bytes as the UTF-8 form of the str the interpreter shows for them.
std::string fs_utf8(std::string_view fs_bytes);

}  // namespace vm::srcatlas
