// The recording driver: prepares the interpreter, runs one entry script or
// pytest file under the hook, restores the interpreter and writes the
// recorded-IO document.
#pragma once

#include <pybind11/pybind11.h>

namespace vm::callrecorder::driver {

namespace py = pybind11;

py::str collect_function_io(py::handle script_path, py::handle target_functions, py::handle output_file,
                            py::handle repo_root, py::handle pytest_test_ids, long long max_cases_per_function);

// Whether a file is to be run through pytest: its name follows pytest's
// default test-file patterns, or its text mentions "import pytest" or
// "from pytest". A file that cannot be read is not.
bool is_pytest_script(py::handle path);

}  // namespace vm::callrecorder::driver
