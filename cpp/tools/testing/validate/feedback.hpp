// What a rejected rewrite sends to the LLM: the crash hint built from its
// failing cases, the request for a corrected version, and the request for
// an explanation. The LLM back end is imported at each call: the backend's
// proxy client for a non-empty proxy URL, else the local prompt module.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vm::validate {

namespace py = pybind11;

// The exception raised for a back-end answer that is neither a list nor
// None (a TypeError subclass, made when the module loads).
PyObject* answer_type_error();
void set_answer_type_error(PyObject* type);
[[noreturn]] void raise_bad_answer(const std::string& message);

py::str build_crash_hint(py::handle fail_results);

// Which back end answers and with what credentials: the provider and key for
// the local prompt module, the proxy URL, runner id and token for the
// backend's proxy client.
struct LlmRoute {
  py::object provider, api_key, backend_url, runner_id, token;
};

struct FeedbackArgs {
  py::object code_lines, fail_results, model, original_loc, original_code, objective, previous_attempts,
      original_avg_ms, attempt_timings, attempt_passed, last_passed;
  LlmRoute route;
};
// Checks the arguments (raising TypeError naming the first bad one) and
// returns them converted.
FeedbackArgs check_feedback_args(py::handle code_lines, py::handle fail_results, py::handle model,
                                 py::handle original_loc, py::handle original_code, py::handle objective,
                                 py::handle previous_attempts, py::handle original_avg_ms,
                                 py::handle attempt_timings, py::handle attempt_passed, py::handle last_passed,
                                 py::handle provider, py::handle api_key, py::handle backend_url,
                                 py::handle runner_id, py::handle token);
py::object refactor_with_feedback(const FeedbackArgs& a);

struct ExplainArgs {
  py::object attempt_code, original_code, fail_results, crash_hint, passed, objective, model, original_ms,
      attempt_ms, original_loc, attempt_loc;
  LlmRoute route;
};
ExplainArgs check_explain_args(py::handle attempt_code, py::handle original_code, py::handle fail_results,
                               py::handle crash_hint, py::handle passed, py::handle objective, py::handle model,
                               py::handle original_ms, py::handle attempt_ms, py::handle original_loc,
                               py::handle attempt_loc, py::handle provider, py::handle api_key,
                               py::handle backend_url, py::handle runner_id, py::handle token);
py::object explain_attempt(const ExplainArgs& a);
// The explanation back end's answer as it came, not checked (for callers
// that keep whatever it is in a form of their own).
py::object explain_answer(const ExplainArgs& a);

}  // namespace vm::validate
