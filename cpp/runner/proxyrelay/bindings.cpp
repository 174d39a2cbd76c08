// runner.proxyrelay: the client of the backend's LLM proxy endpoints.
#include <pybind11/pybind11.h>

#include "common/module_init.hpp"
#include "common/argcheck.hpp"
#include "common/json_writer.hpp"
#include "common/pyfunc.hpp"
#include "common/text.hpp"
#include "runner/proxyrelay/operations.hpp"
#include "runner/proxyrelay/transport.hpp"

namespace py = pybind11;
using namespace vm;
using namespace vm::proxyrelay;

namespace {

// A generous bound on a whole exchange with the backend: an LLM answer can
// take minutes, but a backend that accepts and never answers (or answers a
// byte at a time) must not hang the runner. Its expiry is a transport
// failure, as is a reply body larger than the cap.
constexpr double kRequestTimeoutSeconds = 900.0;
constexpr Py_ssize_t kMaxReplyBytes = 64 * 1024 * 1024;

// Builds a ProxyrelayError instance by calling the class stored in refs() with the failure
// message, so the message is its sole argument. When the failure carries an originating Python
// exception, that exception becomes both __cause__ and __context__. Each PyException_Set* call
// steals one reference, which is why inc_ref is taken once per call. It then sets the instance as
// the current error and throws error_already_set so pybind11 hands it to Python unchanged.
[[noreturn]] void raise_proxyrelay_error(const TransportFailure& f) {
  py::object exc = py::reinterpret_borrow<py::object>(refs().proxyrelay_error)(text::to_py(f.message));
  if (f.cause) {
    PyException_SetCause(exc.ptr(), f.cause.inc_ref().ptr());
    PyException_SetContext(exc.ptr(), f.cause.inc_ref().ptr());
  }
  // Passing the class together with the ready instance makes Python raise exactly this object,
  // keeping the cause and context set just above.
  PyErr_SetObject(refs().proxyrelay_error.ptr(), exc.ptr());
  throw py::error_already_set();
}

// The generic form of every operation: posts any dict to any proxy path of this runner. Unlike the
// named operations below, a transport failure here is not degraded to a neutral result but raised
// as ProxyrelayError. Argument checks run before any request is sent.
py::object post_binding(py::handle backend_url, py::handle runner_id, py::handle token, py::handle path,
                        py::handle body) {
  Connection c = check_connection(backend_url, runner_id, token);
  argcheck::str(path, "path");
  argcheck::dict(body, "body");
  // The body is serialized once here, and that exact text is what exchange sends.
  std::string text = json::dumps(body, json::Options::python());
  Secrets secrets;
  secrets.add(c.token);
  // PyDict_GetItemString gives a borrowed reference and returns null without setting an error when
  // the key is absent, so a body without "api_key" yields only the token as a secret.
  PyObject* key = PyDict_GetItemString(body.ptr(), "api_key");
  if (key) secrets.add(key);
  try {
    return exchange(c, text::to_utf8(path), text, secrets);
  } catch (const TransportFailure& f) {
    // raise_proxyrelay_error never returns, so this path needs no return value after the catch.
    raise_proxyrelay_error(f);
  }
}

// Collects the runner token and the caller's api_key into the Secrets handed to exchange alongside
// each named operation's request.
Secrets secrets_of(const Connection& c, py::handle api_key) {
  Secrets s;
  s.add(c.token);
  s.add(api_key);
  return s;
}

// Checks every argument first, so a bad argument raises before any request is made, then posts the
// fields to llm/refactor. A transport failure prints one line and returns the caller's own
// func_lines object, not a copy. Otherwise reply_lines turns the reply into the returned lines.
py::object refactor_function_lines(py::handle func_lines, py::handle backend_url, py::handle runner_id,
                                   py::handle token, py::handle model, py::handle api_key, py::handle provider,
                                   py::handle objective, py::handle verbose) {
  argcheck::list(func_lines, "func_lines");
  Connection c = check_connection(backend_url, runner_id, token);
  argcheck::str(model, "model");
  argcheck::str_or_none(api_key, "api_key");
  argcheck::str_or_none(provider, "provider");
  argcheck::str(objective, "objective");
  // Values go into the body as the caller passed them, except verbose, which to_bool turns into a
  // real bool. api_key is sent in the body and is also listed among the secrets.
  Fields f = {{"func_lines", py::reinterpret_borrow<py::object>(func_lines)},
              {"model", py::reinterpret_borrow<py::object>(model)},
              {"api_key", py::reinterpret_borrow<py::object>(api_key)},
              {"provider", py::reinterpret_borrow<py::object>(provider)},
              {"objective", py::reinterpret_borrow<py::object>(objective)},
              {"verbose", argcheck::to_bool(verbose)}};
  std::string body = request_body(f);
  py::object reply;
  try {
    reply = exchange(c, "llm/refactor", body, secrets_of(c, api_key));
  } catch (const TransportFailure& fail) {
    print_degrade("refactor_function_lines failed, returning unchanged: ", fail);
    return py::reinterpret_borrow<py::object>(func_lines);
  }
  return reply_lines(reply);
}

// Posts to llm/casesmith and, unlike the line-returning operations, returns the reply object as it
// is. A transport failure gives a dict with the same two keys the caller reads: an empty test
// script and no edge-case inputs.
py::object generate_test_script(py::handle function_name, py::handle function_code, py::handle captured_cases,
                                py::handle backend_url, py::handle runner_id, py::handle token, py::handle model,
                                py::handle provider, py::handle api_key, py::handle max_edge_cases) {
  argcheck::str(function_name, "function_name");
  argcheck::str(function_code, "function_code");
  argcheck::dict(captured_cases, "captured_cases");
  Connection c = check_connection(backend_url, runner_id, token);
  argcheck::str(model, "model");
  argcheck::str_or_none(provider, "provider");
  argcheck::str_or_none(api_key, "api_key");
  // max_edge_cases is coerced with to_int, which raises naming the argument when it is not an
  // integer. The coerced object, not the original, is what gets sent.
  Fields f = {{"function_name", py::reinterpret_borrow<py::object>(function_name)},
              {"function_code", py::reinterpret_borrow<py::object>(function_code)},
              {"captured_cases", py::reinterpret_borrow<py::object>(captured_cases)},
              {"model", py::reinterpret_borrow<py::object>(model)},
              {"provider", py::reinterpret_borrow<py::object>(provider)},
              {"api_key", py::reinterpret_borrow<py::object>(api_key)},
              {"max_edge_cases", argcheck::to_int(max_edge_cases, "max_edge_cases")}};
  std::string body = request_body(f);
  try {
    return exchange(c, "llm/casesmith", body, secrets_of(c, api_key));
  } catch (const TransportFailure& fail) {
    print_degrade("generate_test_script failed, returning empty: ", fail);
    // The fallback is a new dict on each failure, so callers may mutate it without affecting later
    // calls.
    py::dict empty;
    empty["captured_io_test_code"] = py::str("");
    empty["novel_edge_case_inputs"] = py::list();
    return empty;
  }
}

// Posts a failed attempt and its history to llm/validate-feedback. On a transport failure it
// returns the caller's code_lines object unchanged; on success, the lines taken from the reply.
// The optional history lists may each be None and are sent as given.
py::object refactor_with_feedback(py::handle code_lines, py::handle fail_results, py::handle model,
                                  py::handle original_loc, py::handle backend_url, py::handle runner_id,
                                  py::handle token, py::handle original_code, py::handle objective,
                                  py::handle previous_attempts, py::handle original_avg_ms,
                                  py::handle attempt_timings, py::handle attempt_passed, py::handle last_passed,
                                  py::handle provider, py::handle api_key) {
  argcheck::list(code_lines, "code_lines");
  argcheck::list(fail_results, "fail_results");
  argcheck::str(model, "model");
  // original_loc is coerced here, before the connection is checked. A non-integer therefore raises
  // even when the connection arguments are also wrong.
  py::object loc = argcheck::to_int(original_loc, "original_loc");
  Connection c = check_connection(backend_url, runner_id, token);
  argcheck::list_or_none(original_code, "original_code");
  argcheck::str(objective, "objective");
  argcheck::list_or_none(previous_attempts, "previous_attempts");
  // to_float_or_none keeps None as None and otherwise yields a float. The body therefore carries
  // either null or a number for original_avg_ms.
  py::object avg_ms = argcheck::to_float_or_none(original_avg_ms, "original_avg_ms");
  argcheck::list_or_none(attempt_timings, "attempt_timings");
  argcheck::list_or_none(attempt_passed, "attempt_passed");
  argcheck::str_or_none(provider, "provider");
  argcheck::str_or_none(api_key, "api_key");
  // Wraps a borrowed handle in an owning py::object so each value has its own reference while it
  // sits in Fields.
  auto b = [](py::handle h) { return py::reinterpret_borrow<py::object>(h); };
  Fields f = {{"code_lines", b(code_lines)},
              {"fail_results", b(fail_results)},
              {"model", b(model)},
              {"original_loc", loc},
              {"original_code", b(original_code)},
              {"objective", b(objective)},
              {"previous_attempts", b(previous_attempts)},
              {"original_avg_ms", avg_ms},
              {"attempt_timings", b(attempt_timings)},
              {"attempt_passed", b(attempt_passed)},
              {"last_passed", argcheck::to_bool(last_passed)},
              {"provider", b(provider)},
              {"api_key", b(api_key)}};
  std::string body = request_body(f);
  py::object reply;
  try {
    reply = exchange(c, "llm/validate-feedback", body, secrets_of(c, api_key));
  } catch (const TransportFailure& fail) {
    print_degrade("refactor_with_feedback failed, returning unchanged: ", fail);
    // Same object the caller passed, so a failed exchange leaves the caller's attempt exactly as
    // it was.
    return b(code_lines);
  }
  return reply_lines(reply);
}

// Posts one attempt with its timings and line counts to llm/validate-explain and returns the
// explanation lines. The four measurements may each be None, and passed is normalized to a bool
// before sending.
py::object explain_attempt(py::handle attempt_code, py::handle original_code, py::handle fail_results,
                           py::handle crash_hint, py::handle passed, py::handle objective, py::handle model,
                           py::handle backend_url, py::handle runner_id, py::handle token, py::handle original_ms,
                           py::handle attempt_ms, py::handle original_loc, py::handle attempt_loc,
                           py::handle provider, py::handle api_key) {
  argcheck::list(attempt_code, "attempt_code");
  argcheck::list(original_code, "original_code");
  argcheck::list(fail_results, "fail_results");
  argcheck::str(crash_hint, "crash_hint");
  py::bool_ passed_flag = argcheck::to_bool(passed);
  argcheck::str(objective, "objective");
  argcheck::str(model, "model");
  Connection c = check_connection(backend_url, runner_id, token);
  // Timings pass through to_float_or_none and line counts through to_int_or_none. An integer
  // timing such as 12 is sent as 12.0, and a count of None stays null.
  py::object o_ms = argcheck::to_float_or_none(original_ms, "original_ms");
  py::object a_ms = argcheck::to_float_or_none(attempt_ms, "attempt_ms");
  py::object o_loc = argcheck::to_int_or_none(original_loc, "original_loc");
  py::object a_loc = argcheck::to_int_or_none(attempt_loc, "attempt_loc");
  argcheck::str_or_none(provider, "provider");
  argcheck::str_or_none(api_key, "api_key");
  auto b = [](py::handle h) { return py::reinterpret_borrow<py::object>(h); };
  Fields f = {{"attempt_code", b(attempt_code)},
              {"original_code", b(original_code)},
              {"fail_results", b(fail_results)},
              {"crash_hint", b(crash_hint)},
              {"passed", passed_flag},
              {"objective", b(objective)},
              {"model", b(model)},
              {"original_ms", o_ms},
              {"attempt_ms", a_ms},
              {"original_loc", o_loc},
              {"attempt_loc", a_loc},
              {"provider", b(provider)},
              {"api_key", b(api_key)}};
  std::string body = request_body(f);
  py::object reply;
  try {
    reply = exchange(c, "llm/validate-explain", body, secrets_of(c, api_key));
  } catch (const TransportFailure& fail) {
    // The fallback is a one-element list, so callers that join or print explanation lines still
    // get a well-formed result.
    print_degrade("explain_attempt failed: ", fail);
    py::list out;
    out.append(py::str("- Explanation unavailable."));
    return out;
  }
  return reply_lines(reply);
}

}  // namespace

// Module init: attaches the two exception classes, the exchange limits and the five operations.
// Any failure here propagates out of init, so the import fails.
VELMORA_MODULE(VELMORA_MODULE_NAME, m) {
  m.doc() =
      "Client of the backend's LLM proxy endpoints.\n\n"
      "Each operation takes the parameters of the local LLM operation it stands in for, plus the\n"
      "keyword-only connection parameters backend_url, runner_id and token, posts them as one JSON\n"
      "object and returns what the local operation would have returned. A transport failure prints\n"
      "one line and gives a neutral result; an account-level provider failure reported by the\n"
      "backend is raised as LLMProviderError.";

  // Loading fails with an import error when the outside error module is missing.
  m.attr("LLMProviderError") = py::module_::import("tools.LLM.errors").attr("LLMProviderError");

  // The new class derives from RuntimeError, so existing handlers for RuntimeError also catch a
  // failed exchange. A null return means Python has already set the error, which is rethrown as
  // is.
  PyObject* err = PyErr_NewExceptionWithDoc("runner.proxyrelay.ProxyrelayError",
                                            "A failed exchange with the backend's LLM proxy.", PyExc_RuntimeError,
                                            nullptr);
  if (!err) throw py::error_already_set();
  // reinterpret_steal takes over the new reference returned by PyErr_NewExceptionWithDoc, so the
  // module attribute owns it.
  m.attr("ProxyrelayError") = py::reinterpret_steal<py::object>(err);
  // These expose the two limits defined above as module attributes under underscore names. For
  // example, _MAX_REPLY_BYTES reads 67108864, which is 64 × 1024 × 1024.
  m.attr("_REQUEST_TIMEOUT_S") = py::float_(kRequestTimeoutSeconds);
  m.attr("_MAX_REPLY_BYTES") = py::int_(kMaxReplyBytes);

  // Kept for the life of the process: the operations read the module's
  // attributes at call time.
  refs().module = m.inc_ref();
  // This is a second, separate reference, so the class stays alive for raise_proxyrelay_error even
  // if the module attribute is rebound or deleted.
  refs().proxyrelay_error = py::handle(err).inc_ref();

  // Every parameter of _post is positional, and the reply can be null, hence "dict | None". This
  // is the only operation whose transport failure reaches the caller as ProxyrelayError.
  pyfunc::define(m, {"_post", "backend_url, runner_id, token, path, body",
                     {{"backend_url", "str"}, {"runner_id", "int"}, {"token", "str"}, {"path", "str"},
                      {"body", "dict"}, {"return", "dict | None"}},
                     "Posts body as JSON to the proxy path of this runner and returns the reply object (None for null)."},
                 py::cpp_function(&post_binding));

  // Everything after func_lines is keyword-only. The default model comes from llm::kDefaultModel,
  // and objective defaults to 'loc'.
  pyfunc::define(m, {"refactor_function_lines",
                     "func_lines, *, backend_url, runner_id, token, " + llm::model_param(llm::kDefaultModel) +
                         ", api_key=None, provider=None, objective='loc', verbose=False",
                     {{"func_lines", "list[str]"}, {"backend_url", "str"}, {"runner_id", "int"}, {"token", "str"},
                      {"model", "str"}, {"api_key", "str | None"}, {"provider", "str | None"},
                      {"objective", "str"}, {"verbose", "bool"}, {"return", "list[str]"}},
                     "Rewrites one function's source lines through the proxy; returns the new lines, or\n"
                     "func_lines itself when the exchange fails."},
                 py::cpp_function(&refactor_function_lines));

  // Defaults to llm::kPerFunctionModel rather than the general default model, and allows 5 edge
  // cases unless told otherwise.
  pyfunc::define(m, {"generate_test_script",
                     "function_name, function_code, captured_cases, *, backend_url, runner_id, token, " +
                         llm::model_param(llm::kPerFunctionModel) + ", provider=None, api_key=None, max_edge_cases=5",
                     {{"function_name", "str"}, {"function_code", "str"}, {"captured_cases", "dict"},
                      {"backend_url", "str"}, {"runner_id", "int"}, {"token", "str"}, {"model", "str"},
                      {"provider", "str | None"}, {"api_key", "str | None"}, {"max_edge_cases", "int"},
                      {"return", "dict"}},
                     "Asks the proxy for edge-case inputs of one function; returns the reply object, or an\n"
                     "empty result when the exchange fails."},
                 py::cpp_function(&generate_test_script));

  // Here model and original_loc are positional and required, unlike the other operations where
  // model is keyword-only with a default.
  pyfunc::define(m, {"refactor_with_feedback",
                     "code_lines, fail_results, model, original_loc, *, backend_url, runner_id, token, "
                     "original_code=None, objective='loc', previous_attempts=None, original_avg_ms=None, "
                     "attempt_timings=None, attempt_passed=None, last_passed=False, provider=None, api_key=None",
                     {{"code_lines", "list[str]"}, {"fail_results", "list[dict]"}, {"model", "str"},
                      {"original_loc", "int"}, {"backend_url", "str"}, {"runner_id", "int"}, {"token", "str"},
                      {"original_code", "list[str] | None"}, {"objective", "str"},
                      {"previous_attempts", "list[list[str]] | None"}, {"original_avg_ms", "float | None"},
                      {"attempt_timings", "list[float | None] | None"}, {"attempt_passed", "list[bool] | None"},
                      {"last_passed", "bool"}, {"provider", "str | None"}, {"api_key", "str | None"},
                      {"return", "list[str]"}},
                     "Asks the proxy to correct a failed attempt; returns the new lines, or code_lines itself\n"
                     "when the exchange fails."},
                 py::cpp_function(&refactor_with_feedback));

  // All seven parameters before * are required and positional, while the measurements and the
  // provider settings default to None.
  pyfunc::define(m, {"explain_attempt",
                     "attempt_code, original_code, fail_results, crash_hint, passed, objective, model, *, "
                     "backend_url, runner_id, token, original_ms=None, attempt_ms=None, original_loc=None, "
                     "attempt_loc=None, provider=None, api_key=None",
                     {{"attempt_code", "list[str]"}, {"original_code", "list[str]"}, {"fail_results", "list[dict]"},
                      {"crash_hint", "str"}, {"passed", "bool"}, {"objective", "str"}, {"model", "str"},
                      {"backend_url", "str"}, {"runner_id", "int"}, {"token", "str"},
                      {"original_ms", "float | None"}, {"attempt_ms", "float | None"},
                      {"original_loc", "int | None"}, {"attempt_loc", "int | None"}, {"provider", "str | None"},
                      {"api_key", "str | None"}, {"return", "list[str]"}},
                     "Asks the proxy to explain an attempt; returns the explanation lines, or the single line\n"
                     "'- Explanation unavailable.' when the exchange fails."},
                 py::cpp_function(&explain_attempt));
}
