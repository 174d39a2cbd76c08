#include "tools/LLM/refactor/core.hpp"

#include "common/argcheck.hpp"
#include "common/pyutil.hpp"

namespace vm::refactor {

using namespace pybind11::literals;

namespace {
py::object borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }
}  // namespace

LlmSettings LlmSettings::check(py::handle model, py::handle api_key, py::handle provider, py::handle objective,
                               py::handle verbose, py::handle backend_url, py::handle runner_id,
                               py::handle token) {
  argcheck::str(model, "model");
  argcheck::str_or_none(api_key, "api_key");
  argcheck::str_or_none(provider, "provider");
  argcheck::str(objective, "objective");
  py::bool_ flag = argcheck::to_bool(verbose);
  argcheck::str_or_none(backend_url, "proxyrelay_backend_url");
  py::object rid = argcheck::to_int_or_none(runner_id, "proxyrelay_runner_id");
  argcheck::str_or_none(token, "proxyrelay_token");
  return {borrow(model), borrow(api_key), borrow(provider), borrow(objective), flag,
          borrow(backend_url), rid, borrow(token)};
}

py::object refactor_function_lines(py::handle func_lines, const LlmSettings& s) {
  argcheck::list(func_lines, "func_lines");
  py::object answer;
  bool proxied = !s.backend_url.is_none() && PyUnicode_GET_LENGTH(s.backend_url.ptr()) > 0;
  if (proxied) {
    py::object call = py::module_::import("runner.proxyrelay").attr("refactor_function_lines");
    answer = call(func_lines, "backend_url"_a = s.backend_url, "runner_id"_a = s.runner_id, "token"_a = s.token,
                  "model"_a = s.model, "api_key"_a = s.api_key, "provider"_a = s.provider,
                  "objective"_a = s.objective, "verbose"_a = s.verbose);
  } else {
    py::object call = py::module_::import("tools.LLM.prompts").attr("run_refactor");
    answer = call(func_lines, "model"_a = s.model, "api_key"_a = s.api_key, "provider"_a = s.provider,
                  "objective"_a = s.objective, "verbose"_a = s.verbose);
  }
  if (!answer.is_none() && !PyList_Check(answer.ptr())) {
    py_util::raise(PyExc_TypeError, "the refactor back end must answer with a list of lines or None, not " +
                                        py_util::type_name(answer.ptr()));
  }
  return answer;
}

}  // namespace vm::refactor
