// One version of a function against every recorded call of it: the function
// file is written once, each case loads it afresh, binds the decoded inputs
// by the function's signature, calls it and sorts the case into pass, fail
// or error.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vm::validate {

namespace py = pybind11;

// {"pass": [...], "fail": [...], "error": [...]} of one run.
py::dict run_tests_for_function(py::handle code_lines, py::handle function_test_blob, py::handle temp_dir);

// The same shape for a version that cannot be run at all: every case an
// error record carrying `error`.
py::dict all_error_results(py::handle function_test_blob, const std::string& error);

}  // namespace vm::validate
