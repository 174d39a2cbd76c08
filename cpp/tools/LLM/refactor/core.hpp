// The refactor core: one function's source lines to the LLM and back, through
// the backend's LLM proxy or the local prompt module, chosen per call.
#pragma once

#include <pybind11/pybind11.h>

#include "tools/LLM/llmcommon/settings.hpp"

namespace vm::refactor {

namespace py = pybind11;

// refactor_function_lines: checks func_lines (exactly a list), imports the
// chosen back end at this moment, calls it and returns its answer (a list or
// None; anything else raises TypeError). Nothing is caught.
py::object refactor_function_lines(py::handle func_lines, const llm::Settings& s);

}  // namespace vm::refactor
