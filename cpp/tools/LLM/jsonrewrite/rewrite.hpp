// Writing LLM-rewritten functions back into metadata documents: one named
// function (single-function update) or every function of a document
// (whole-document rewrite, with the spacing rule).
#pragma once

#include <pybind11/pybind11.h>

#include "tools/LLM/jsonrewrite/document.hpp"
#include "tools/LLM/llmcommon/settings.hpp"

namespace vm::jsonrewrite {

namespace py = pybind11;

// _to_lines: None -> [], a list -> one str per element, anything else -> its
// text split at the interpreter's line boundaries.
py::list to_lines(py::handle obj);

// refactor_single_function after its argument checks.
void refactor_single_function(const Context& ctx, py::handle input_json_path, py::handle output_json_path,
                              py::handle func_name, py::handle class_name, py::handle source_py_path,
                              const llm::Settings& s, py::handle first_line = py::none());

// refactor_json_via_modulev2 (minimal = false) and refactor_json_via_module
// (minimal = true) after their argument checks.
void rewrite_document(const Context& ctx, py::handle input_json_path, py::handle output_json_path,
                      const llm::Settings& s, bool minimal);

}  // namespace vm::jsonrewrite
