// The refactor core: one function's source lines to the LLM and back, through
// the backend's LLM proxy or the local prompt module, chosen per call.
#pragma once

#include <pybind11/pybind11.h>

namespace vm::refactor {

namespace py = pybind11;

// The settings that travel unchanged from the rewrite operations down to the
// back end. `check` refuses wrong types (TypeError naming the parameter) and
// normalises: verbose becomes True/False, the runner id an int or None.
struct LlmSettings {
  py::object model, api_key, provider, objective, verbose;
  py::object backend_url, runner_id, token;

  static LlmSettings check(py::handle model, py::handle api_key, py::handle provider, py::handle objective,
                           py::handle verbose, py::handle backend_url, py::handle runner_id, py::handle token);
};

// refactor_function_lines: checks func_lines (exactly a list), imports the
// chosen back end at this moment, calls it and returns its answer (a list or
// None; anything else raises TypeError). Nothing is caught.
py::object refactor_function_lines(py::handle func_lines, const LlmSettings& s);

}  // namespace vm::refactor
