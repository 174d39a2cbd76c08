/*
 * Turns a rejected rewrite's failing cases into a hint text, and sends the LLM back end the
 * request for a corrected version or for an explanation. build_crash_hint makes one pass over the
 * failure records, noting whether any case timed out and whether any produced no output (keeping
 * the first stderr snippet). It also keeps the first return-type mismatch, then joins the fixed
 * hint texts that apply. The check_*_args functions validate arguments in order and capture them
 * with an LlmRoute. refactor_with_feedback and explain_answer hand those to ask_back_end, which
 * picks the proxy client or the local prompt module on each call. checked_answer then raises the
 * module-wide answer type error for anything but a list or None.
 */
#include "tools/testing/validate/feedback.hpp"

#include <optional>
#include <vector>

#include "common/argcheck.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "tools/LLM/llmcommon/settings.hpp"
#include "tools/testing/validate/records.hpp"

namespace vm::validate {

using namespace pybind11::literals;

namespace {

// Null until set_answer_type_error stores a type; raise_bad_answer falls back to TypeError while
// it is null.
PyObject* g_answer_type_error = nullptr;

constexpr const char* kTimeoutHint =
    "IMPORTANT: The refactored code timed out — it ran significantly slower than the original. Do NOT add "
    "loops, caching passes, extra allocations, or any logic that increases per-call overhead. Focus on reducing "
    "computation: simpler expressions, fewer temporary arrays, or eliminating redundant work. The refactored "
    "code must run faster than the original, not slower.";
constexpr const char* kNoOutputHint =
    "IMPORTANT: For some test cases the function produced no output at all (the process crashed or the output "
    "was not captured). This typically means the function mutated shared internal state (e.g. a cached object "
    "like self.f_init or self.rhs) before returning it, which corrupts the solver on subsequent calls. Do NOT "
    "assign directly to shared attributes like 'self.f_init[:] = ...' as your only write — instead use a local "
    "alias: 'f = self.f_init; f[:] = ...; return f'. Also do NOT return a raw numpy array (e.g. self.A @ u) "
    "when the expected return type is a custom array subclass.";
constexpr const char* kTracebackLeadIn = "\nTraceback from the crash:\n";
constexpr const char* kTypeHintHead = "IMPORTANT: The return type is wrong. Expected type starts with '";
constexpr const char* kTypeHintMiddle = "' but got '";
constexpr const char* kTypeHintTail =
    "'. Do not return a plain numpy array — the function must return the same custom type as the original.";

// kCompareChars is how many leading characters of the two return_0 texts are compared to detect a
// type mismatch. kTypeChars caps a type text that has no '('. kTracebackChars caps the stderr
// snippet.
constexpr size_t kCompareChars = 10;
constexpr size_t kTypeChars = 20;
constexpr size_t kTracebackChars = 3000;

using py_util::truthy;

// record.get(key) of a plain dict (None when absent).
PyObject* field(PyObject* rec, const char* key) {
  PyObject* v = PyDict_GetItemString(rec, key);
  return v ? v : Py_None;
}

// A record whose actual is None or an empty dict counts as having produced no output; the crash
// hint keys its no-output case on this.
bool empty_value(PyObject* v) {
  return v == Py_None || (PyDict_Check(v) && PyDict_GET_SIZE(v) == 0);
}

// A side of the return-type comparison: a mapping as it is, any other
// non-empty value as the Output mapping the recorder writes for it.
py::object as_mapping(PyObject* v) {
  // None and falsy values other than tuples (0, "", []) become an empty dict, so the comparison
  // skips that record; an empty tuple still goes through output_mapping.
  if (v == Py_None) return py::dict();
  if (PyDict_Check(v)) return py::reinterpret_borrow<py::object>(v);
  if (!truthy(v) && !PyTuple_Check(v)) return py::dict();
  return output_mapping(v);
}

// str(mapping.get("return_0", "")) as UTF-8.
std::string return0_text(const py::object& m) {
  // Uses the Python get method, so any mapping output_mapping returns works and not only dict; a
  // missing key gives "", which the caller treats as nothing to compare.
  PyObject* v = PyObject_CallMethod(m.ptr(), "get", "ss", "return_0", "");
  if (!v) throw py::error_already_set();
  py::object held = py::reinterpret_steal<py::object>(v);
  return text::to_utf8(py::str(held));
}

// Cuts at the offset text::cp_offset gives for n, not at byte n.
std::string first_chars(std::string_view s, size_t n) { return std::string(s.substr(0, text::cp_offset(s, n))); }

// For example, "MyArray([1.0, 2.0])" gives "MyArray"; without a '(' the text is cut to kTypeChars
// characters.
std::string type_text(const std::string& s) {
  size_t paren = s.find('(');
  if (paren != std::string::npos) return s.substr(0, paren);
  return first_chars(s, kTypeChars);
}

// True for any truthy value that is not None, not only for strings.
bool nonempty_str(PyObject* v) { return v != Py_None && truthy(v); }

using py_util::borrow;

using llm::proxied;

// Answers that pass are returned unchanged; `operation` only names the back end in the error text.
py::object checked_answer(py::object answer, const char* operation) {
  if (!answer.is_none() && !PyList_Check(answer.ptr())) {
    raise_bad_answer(std::string("the ") + operation + " back end must answer with a list of lines or None, not " +
                     py_util::type_name(answer.ptr()));
  }
  return answer;
}

// Checks provider, then api_key, then the proxy parameters, so the first bad one raises. runner_id
// is taken from the checked connection; the other fields keep the handles as they came.
LlmRoute check_route(py::handle provider, py::handle api_key, py::handle backend_url, py::handle runner_id,
                     py::handle token) {
  argcheck::str_or_none(provider, "provider");
  argcheck::str_or_none(api_key, "api_key");
  llm::Connection proxy = llm::check_proxy_params(backend_url, runner_id, token);
  LlmRoute r;
  r.runner_id = proxy.runner_id;
  r.provider = borrow(provider);
  r.api_key = borrow(api_key);
  r.backend_url = borrow(backend_url);
  r.token = borrow(token);
  return r;
}

// Calls the proxy client's `proxy_name` or the prompt module's `local_name`
// with the positional arguments and keywords, the route's settings added,
// and returns the answer as it came.
py::object ask_back_end(const LlmRoute& r, const char* proxy_name, const char* local_name, const py::tuple& args,
                        const py::dict& keywords) {
  py::dict kw;
  py::object call;
  // The module is imported on each call, so which client answers is decided by this route's
  // backend_url every time.
  if (proxied(r.backend_url)) {
    call = py::module_::import("runner.proxyrelay").attr(proxy_name);
    kw["backend_url"] = r.backend_url;
    kw["runner_id"] = r.runner_id;
    kw["token"] = r.token;
  } else {
    call = py::module_::import("tools.LLM.prompts").attr(local_name);
  }
  // Caller keywords are copied after the proxy settings and before provider and api_key, so
  // provider and api_key always come from the route.
  for (auto item : keywords) kw[item.first] = item.second;
  kw["provider"] = r.provider;
  kw["api_key"] = r.api_key;
  return call(*args, **kw);
}

}  // namespace

PyObject* answer_type_error() { return g_answer_type_error; }
void set_answer_type_error(PyObject* type) { g_answer_type_error = type; }

void raise_bad_answer(const std::string& message) {
  py_util::raise(g_answer_type_error ? g_answer_type_error : PyExc_TypeError, message);
}

// Scans every record even after a mismatch is found, because the timeout and no-output flags
// depend on all records.
py::str build_crash_hint(py::handle fail_results) {
  argcheck::list(fail_results, "fail_results");
  py::list records = py::reinterpret_borrow<py::list>(fail_results);
  bool any_timeout = false, any_crash = false;
  std::optional<std::string> snippet;
  std::optional<std::pair<std::string, std::string>> mismatch;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.ptr()); ++i) {
    PyObject* rec = PyList_GET_ITEM(records.ptr(), i);
    // A None item raises the same AttributeError that calling get on it in Python would.
    if (rec == Py_None) py_util::raise(PyExc_AttributeError, "'NoneType' object has no attribute 'get'");
    if (!PyDict_CheckExact(rec))
      py_util::raise(PyExc_TypeError, "fail_results items must be dict, not " + py_util::type_name(rec));
    // Holds a reference so the borrowed list item stays alive while the Python calls below run.
    py::object keep = borrow(rec);
    bool timed_out = truthy(field(rec, "timed_out"));
    PyObject* actual = field(rec, "actual");
    if (timed_out) any_timeout = true;
    // A timed-out record never counts as a crash, even when its actual output is empty.
    if (!timed_out && empty_value(actual)) {
      any_crash = true;
      PyObject* err = field(rec, "stderr");
      // Only the first non-empty stderr among no-output records becomes the snippet.
      if (!snippet && nonempty_str(err)) snippet = first_chars(text::to_utf8(py::str(err)), kTracebackChars);
    }
    // Timed-out records are compared too. For example, expected "MyArray([1.0])" and actual
    // "array([1.0])" differ in their first 10 characters, so the hint reads "Expected type starts
    // with 'MyArray' but got 'array'".
    if (!mismatch) {
      py::object exp_m = as_mapping(field(rec, "expected"));
      py::object act_m = as_mapping(actual);
      if (PyObject_Length(exp_m.ptr()) > 0 && PyObject_Length(act_m.ptr()) > 0) {
        std::string e = return0_text(exp_m), a = return0_text(act_m);
        if (!e.empty() && !a.empty() && first_chars(e, kCompareChars) != first_chars(a, kCompareChars))
          mismatch = {e, a};
      }
    }
  }
  // Hints appear in a fixed order (timeout, no output, type) and are joined by newlines with a
  // trailing blank line; when no hint applies the result is "".
  std::vector<std::string> hints;
  if (any_timeout) hints.emplace_back(kTimeoutHint);
  if (any_crash) {
    std::string h = kNoOutputHint;
    if (snippet) h += kTracebackLeadIn + *snippet;
    hints.push_back(std::move(h));
  }
  if (mismatch) {
    hints.push_back(std::string(kTypeHintHead) + type_text(mismatch->first) + kTypeHintMiddle +
                    type_text(mismatch->second) + kTypeHintTail);
  }
  if (hints.empty()) return py::str("");
  return text::to_py(text::join(hints, "\n") + "\n\n");
}

// Only original_loc, original_avg_ms and last_passed are stored converted; the other arguments are
// checked, then stored as the objects passed in.
FeedbackArgs check_feedback_args(py::handle code_lines, py::handle fail_results, py::handle model,
                                 py::handle original_loc, py::handle original_code, py::handle objective,
                                 py::handle previous_attempts, py::handle original_avg_ms,
                                 py::handle attempt_timings, py::handle attempt_passed, py::handle last_passed,
                                 py::handle provider, py::handle api_key, py::handle backend_url,
                                 py::handle runner_id, py::handle token) {
  FeedbackArgs a;
  argcheck::list(code_lines, "code_lines");
  argcheck::list(fail_results, "fail_results");
  argcheck::str(model, "model");
  a.original_loc = argcheck::to_int(original_loc, "original_loc");
  argcheck::list_or_none(original_code, "original_code");
  argcheck::str(objective, "objective");
  argcheck::list_or_none(previous_attempts, "previous_attempts");
  a.original_avg_ms = argcheck::to_float_or_none(original_avg_ms, "original_avg_ms");
  argcheck::list_or_none(attempt_timings, "attempt_timings");
  argcheck::list_or_none(attempt_passed, "attempt_passed");
  a.last_passed = argcheck::to_bool(last_passed);
  a.route = check_route(provider, api_key, backend_url, runner_id, token);
  a.code_lines = borrow(code_lines);
  a.fail_results = borrow(fail_results);
  a.model = borrow(model);
  a.original_code = borrow(original_code);
  a.objective = borrow(objective);
  a.previous_attempts = borrow(previous_attempts);
  a.attempt_timings = borrow(attempt_timings);
  a.attempt_passed = borrow(attempt_passed);
  return a;
}

// Four arguments go positionally, the rest as keywords; the answer must be a list or None, or the
// answer type error is raised.
py::object refactor_with_feedback(const FeedbackArgs& a) {
  return checked_answer(ask_back_end(a.route, "refactor_with_feedback", "run_refactor_with_feedback",
                      py::make_tuple(a.code_lines, a.fail_results, a.model, a.original_loc),
                      py::dict("original_code"_a = a.original_code, "objective"_a = a.objective,
                               "previous_attempts"_a = a.previous_attempts, "original_avg_ms"_a = a.original_avg_ms,
                               "attempt_timings"_a = a.attempt_timings, "attempt_passed"_a = a.attempt_passed,
                               "last_passed"_a = a.last_passed)),
                        "feedback");
}

// passed, the two timings and the two line counts are stored converted; the rest are kept as
// passed after their checks.
ExplainArgs check_explain_args(py::handle attempt_code, py::handle original_code, py::handle fail_results,
                               py::handle crash_hint, py::handle passed, py::handle objective, py::handle model,
                               py::handle original_ms, py::handle attempt_ms, py::handle original_loc,
                               py::handle attempt_loc, py::handle provider, py::handle api_key,
                               py::handle backend_url, py::handle runner_id, py::handle token) {
  ExplainArgs a;
  argcheck::list(attempt_code, "attempt_code");
  argcheck::list(original_code, "original_code");
  argcheck::list(fail_results, "fail_results");
  argcheck::str(crash_hint, "crash_hint");
  a.passed = argcheck::to_bool(passed);
  argcheck::str(objective, "objective");
  argcheck::str(model, "model");
  a.original_ms = argcheck::to_float_or_none(original_ms, "original_ms");
  a.attempt_ms = argcheck::to_float_or_none(attempt_ms, "attempt_ms");
  a.original_loc = argcheck::to_int_or_none(original_loc, "original_loc");
  a.attempt_loc = argcheck::to_int_or_none(attempt_loc, "attempt_loc");
  a.route = check_route(provider, api_key, backend_url, runner_id, token);
  a.attempt_code = borrow(attempt_code);
  a.original_code = borrow(original_code);
  a.fail_results = borrow(fail_results);
  a.crash_hint = borrow(crash_hint);
  a.objective = borrow(objective);
  a.model = borrow(model);
  return a;
}

// Seven positional arguments, then timings and line counts as keywords, which may be None.
py::object explain_answer(const ExplainArgs& a) {
  return ask_back_end(a.route, "explain_attempt", "run_explain_attempt",
                      py::make_tuple(a.attempt_code, a.original_code, a.fail_results, a.crash_hint, a.passed,
                                     a.objective, a.model),
                      py::dict("original_ms"_a = a.original_ms, "attempt_ms"_a = a.attempt_ms,
                               "original_loc"_a = a.original_loc, "attempt_loc"_a = a.attempt_loc));
}

py::object explain_attempt(const ExplainArgs& a) { return checked_answer(explain_answer(a), "explanation"); }

}  // namespace vm::validate
