// The recording driver: prepares the interpreter, runs one entry script or
// pytest file under the hook, restores the interpreter and writes the
// recorded-IO document.
#pragma once

#include <pybind11/pybind11.h>

namespace vm::callrecorder::driver {

namespace py = pybind11;

// The start of the line a pytest run that found no test in its file ends
// with, on standard error; the file's path follows.
inline constexpr const char* kNoTestLine = "[callrecorder] pytest collected no test from ";
// The recorder's own line on standard output before the script runs: every
// function is recorded, or the resolved targets follow the second text
// (their count, "): " and their sorted names).
inline constexpr const char* kAllFunctionsLine = "[callrecorder] target_names=None \xE2\x80\x94 capturing all repo functions";
inline constexpr const char* kTargetsLine = "[callrecorder] target_names resolved (";

// In a collection child, before any customer code runs: the recorder's own
// line goes to the descriptor `fd` (the runner's report channel, a pipe)
// instead of standard output, once; the descriptor is closed after it, so
// the script never finds it open. Where the descriptor no longer is that
// pipe when the line is due (customer code closed or replaced it while the
// recorder imported its modules), nothing is written there. OSError when
// `fd` is no pipe.
void report_to(int fd);

// In a collection child, before any customer code runs: the run's time
// (the recording's "_entry_script_time_ms" and each case's
// "entry_script_execution_time_ms") counts from this process's start, so
// that it covers all the script cost the child's time-out had to allow
// for: the interpreter's start, the imports of the targets' modules made to
// name them (a module may take most of the run to import) and the script.
// Elsewhere (a call in a process that did other work before) it counts
// from the start of collect_function_io, which makes those imports too.
void time_from_process_start();

py::str collect_function_io(py::handle script_path, py::handle target_functions, py::handle output_file,
                            py::handle repo_root, py::handle pytest_test_ids, long long max_cases_per_function);

// Whether a file is to be run through pytest: its text mentions
// "import pytest" or "from pytest", or its name follows pytest's default
// test-file patterns and it holds no module-level main guard (a script named
// like a test file runs as a script). A file that cannot be read is not.
bool is_pytest_script(py::handle path);

}  // namespace vm::callrecorder::driver
