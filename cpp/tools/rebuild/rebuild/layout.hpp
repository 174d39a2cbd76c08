// Laying out the entries of a metadata document as source text: each entry
// at its recorded line, shortened entries padded to their recorded end,
// grown entries pushing the rest down; then runs of blank lines reduced.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vm::rebuild {

namespace py = pybind11;

struct Item {
  bool block = false;  // an entry of "blocks", else of "functions"
  int64_t start = 0;
  int64_t end = 0;
  py::object code;  // function_code as stored (a new empty list when absent)
  py::object start_obj, end_obj;
};

// The entries of a parsed document, ordered by start line, blocks before
// functions on the same line, document order otherwise.
std::vector<Item> collect_items(py::handle data);
// The same as the list of dicts the Python side sees.
py::list items_to_py(const std::vector<Item>& items);
std::vector<Item> items_from_py(py::handle items);

// Receives the laid-out lines.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void line(std::string_view text) = 0;
  virtual void blanks(uint64_t count) = 0;
};

// Lays the items out into the sink.
void materialize(const std::vector<Item>& items, LineSink& sink);

// The laid-out text as one string (lines joined by "\n", one more "\n" when
// there is any line).
class TextSink : public LineSink {
 public:
  void line(std::string_view text) override;
  void blanks(uint64_t count) override;
  std::string take();

 private:
  std::string out_;
  bool any_ = false;
};

// The laid-out text with every run of blank lines reduced to its first line,
// split only at the line feeds and carriage returns that end lines; the
// result always ends with exactly one "\n" after its last line.
class NormalizingSink : public LineSink {
 public:
  void line(std::string_view text) override;
  void blanks(uint64_t count) override;
  std::string take();

 private:
  void piece(std::string_view p);
  std::string out_;
  uint64_t blank_count_ = 0;
  bool any_ = false;
};

}  // namespace vm::rebuild
