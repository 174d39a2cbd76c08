/*
 * Sends one function's source lines to an LLM refactoring back end and returns its answer. Each
 * call reads the settings to pick the back end: the proxy relay module when they are proxied, else
 * the local prompt module. The module is imported at call time, and the answer is checked before
 * it is returned.
 */
#include "tools/LLM/refactor/core.hpp"

#include "common/argcheck.hpp"
#include "common/pyutil.hpp"

namespace vm::refactor {

using namespace pybind11::literals;

py::object refactor_function_lines(py::handle func_lines, const llm::Settings& s) {
  argcheck::list(func_lines, "func_lines");
  py::object answer;
  if (s.proxied()) {
    py::object call = py::module_::import("runner.proxyrelay").attr("refactor_function_lines");
    // Only the relay call receives the proxy's URL, runner id and token. Verbose is passed as a
    // Python bool, so the back end never sees a C++ value.
    answer = call(func_lines, "backend_url"_a = s.proxy.backend_url, "runner_id"_a = s.proxy.runner_id,
                  "token"_a = s.proxy.token, "model"_a = s.model, "api_key"_a = s.api_key, "provider"_a = s.provider,
                  "objective"_a = s.objective, "verbose"_a = py::bool_(s.verbose));
  } else {
    py::object call = py::module_::import("tools.LLM.prompts").attr("run_refactor");
    answer = call(func_lines, "model"_a = s.model, "api_key"_a = s.api_key, "provider"_a = s.provider,
                  "objective"_a = s.objective, "verbose"_a = py::bool_(s.verbose));
  }
  // PyList_Check also accepts list subclasses. A tuple, a str or any other type raises TypeError
  // naming that type, so callers only ever get a list or None.
  if (!answer.is_none() && !PyList_Check(answer.ptr())) {
    py_util::raise(PyExc_TypeError, "the refactor back end must answer with a list of lines or None, not " +
                                        py_util::type_name(answer.ptr()));
  }
  return answer;
}

}  // namespace vm::refactor
