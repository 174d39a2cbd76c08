// The in-process validation of a whole metadata tree: every function with
// recorded calls is replayed in this interpreter; a failing one is sent back
// to the LLM with its failing cases for corrected versions, the first that
// passes within the line-count target replaces it, and the rest go back to
// their original code and into the failures file. Every function that
// needed retries is logged attempt by attempt.
#pragma once

#include <pybind11/pybind11.h>

namespace vm::validate {

namespace py = pybind11;

struct RetryRequest {
  py::object new_metadata_dir;
  py::object io_results_path;
  py::object original_metadata_dir;  // None or a path
  py::object model;                  // str
  long long max_retries = 2;
  py::object failures_output_path;   // None or a path
};

py::dict validate_and_retry(const RetryRequest& req);

// Lines of code of exactly a list of str (TypeError naming `lines` else).
size_t loc_of(py::handle lines);

}  // namespace vm::validate
