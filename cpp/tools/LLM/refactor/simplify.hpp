// The single-function simplifier: one function's lines read out of a
// metadata document and handed to the refactor core; and its command line.
#pragma once

#include <pybind11/pybind11.h>

#include "tools/LLM/refactor/core.hpp"

namespace vm::refactor {

namespace py = pybind11;

// _load_function_code: the chosen entry's function_code (None for null).
py::object load_function_code(py::handle analytics_file, py::handle function_name, py::handle class_name,
                              py::handle source_py_path);

// simplify_function_from_file, after its argument checks.
py::object simplify_function_from_file(py::handle analytics_file, py::handle function_name, py::handle class_name,
                                       py::handle source_py_path, const llm::Settings& s);

// The command line: parses argv (None: sys.argv[1:]), simplifies one
// function and prints the new lines.
void main(py::handle argv);

}  // namespace vm::refactor
