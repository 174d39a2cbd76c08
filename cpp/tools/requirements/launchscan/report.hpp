// The text report and the JSON form of an analysis record. Both read the
// record as the caller hands it in (a mapping of Python objects).
#pragma once

#include <pybind11/pybind11.h>

namespace vm::launchscan {

namespace py = pybind11;

void print_report(py::handle result);
py::dict to_json(py::handle result);
void save_json(py::handle result, py::handle output_path);

}  // namespace vm::launchscan
