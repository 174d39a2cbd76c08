// Recorded-IO documents after collection: the cross-group merge and the
// selection of functions that have test data.
#pragma once

#include <pybind11/pybind11.h>

#include "common/json_reader.hpp"

namespace vm::collect {

namespace py = pybind11;

// Merges the groups' io_results/results.json documents (and, with a
// destination, gathers their generated_tests/) and returns the merged
// document's JSON text. `group_dirs` is a list.
py::str merge_collect_results(py::list group_dirs, py::object log_fn, py::object merged_local_dir);

// Names of the functions of a recorded-IO document that have test data.
py::list get_functions_with_test_data(py::object io_results_path, bool filter_none_returns, py::object also_include);

// What choosing targets needs of a merged recording (its JSON text), read
// in one pass: (per function with a "test" object, its number of cases;
// per such function, the entry scripts that recorded it in case order, each
// with the first run time its cases give as a number within 0 and
// limit_s * 1000 ms, else None; the functions with test data that do not
// only return None, as get_functions_with_test_data gives them, or None
// when an entry is no object; whether the recording is empty; per function
// with a "test" object, the first lines of the code its cases ran, sorted,
// each once: empty for a recording that holds none).
py::tuple recording_facts(const std::string& text, double limit_s);

// True when every recorded output of a function entry is None (by its
// "Output data types"); on Python objects and on a parsed entry.
bool returns_only_none(py::handle blob);
bool returns_only_none(const jsondoc::Document& doc, jsondoc::NodeId entry);

}  // namespace vm::collect
