// Reading a run's results folder for the report.
//
// The collection recording and the validation records can be large (every
// recorded call of every function), so they are parsed once into native
// documents and written into the page straight from there; the same loaded
// form also converts into the dictionaries the Python-facing loaders return.
// Errors are the interpreter's: read and parse errors as json.loads raises
// them, and the AttributeError / TypeError / KeyError that the same steps on
// the parsed objects would raise for a document of the wrong shape.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.hpp"
#include "common/json_reader.hpp"

namespace vm::summarypage {

namespace py = pybind11;

// The validation records of every execute2_group_* folder, merged by name
// (a later group replaces the whole record), with the three derived keys
// resolved to nodes of the record's document.
struct ValidationMap {
  struct Entry {
    std::string name;  // UTF-8
    uint32_t doc;
    jsondoc::NodeId record;
    std::optional<jsondoc::NodeId> avg;      // avg_refactored_time_ms (null when absent)
    std::optional<jsondoc::NodeId> timings;  // refactored_timings ({} when absent)
    std::optional<jsondoc::NodeId> orig;     // original_avg_ms_local (null when absent)
  };
  std::vector<jsondoc::Document> docs;
  std::vector<Entry> entries;
};

// The collection run's merged recording, shape-checked.
struct TestData {
  std::optional<jsondoc::Document> doc;
};

// `results_dir` is file-system bytes.
ValidationMap load_validation(std::string_view results_dir);
TestData load_test_data(std::string_view results_dir);

// Compact JSON with the caller's options (the report's data element).
void write_validation(std::string& out, const ValidationMap& v, const json::Options& o);
void write_test_data(std::string& out, const TestData& t, const json::Options& o);

// The same data as plain dictionaries.
py::dict validation_to_py(const ValidationMap& v);
py::dict test_data_to_py(const TestData& t);

// Run summary and testability document: any failure (a missing file
// included) gives an empty dict, and so does a document that is not an
// object, JSON null included.
py::dict load_run_summary(py::handle results_dir);
py::dict load_launchscan(py::handle launchscan_path);

}  // namespace vm::summarypage
