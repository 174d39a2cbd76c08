// Running the original function on one invented input, and templating the
// edge-case test functions from the results.
//
// The original runs in a child interpreter, not in this process: an input
// the LLM invented can make it loop for ever, exit the process or crash it,
// and none of that may reach the runner. The child gets the restricted
// environment of collection runs (no runner token, no LLM keys) and a hard
// time-out per input (_MATERIALIZE_TIMEOUT_S, read from the module at each
// call). Inputs are parsed and turned into literal texts here; the child
// rebuilds them from those texts, loads the function with the validate
// module's loader, calls it and reports, through a result file, the class
// name of what it raised or the literal text of what it returned (the rule
// of _safe_literal_repr, repeated in the child's program). An answer larger
// than kAnswerMax is not written: that input gets no test.
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/argcheck.hpp"
#include "common/fsutil.hpp"
#include "common/proc.hpp"
#include "common/pyutil.hpp"
#include "common/relay.hpp"
#include "common/text.hpp"
#include "tools/LLM/casesmith/casesmith.hpp"

namespace vm::casesmith {

using namespace pybind11::literals;

namespace {

// The rest of the child: it imports the loader from the runner's package
// folder first (a customer package of the same top-level name must not
// shadow it), then hides the runner's own packages from the customer's
// code, runs the original once and writes one JSON object to the result
// file.
const std::string kChildProgram = original_child_program(R"PY(    sys.path.insert(0, own)
    from tools.testing.validate import call_function
    hide_runner()
    kwargs = kwargs_of(req["args"])
    dumps = json.dumps
    def report(obj):
        send(dumps(obj))
    try:
        value = call_function(req["path"], req["lines"], **kwargs)
    except BaseException as exc:
        report(raised_of(exc))
        return
    report(result_of(value))
)PY");

// A builtin exception class of that name (what a generated test may name).
bool is_builtin_exception_name(py::handle name) {
  if (!is_safe_argument_name(name)) return false;
  py::module_ builtins = py::module_::import("builtins");
  if (!py::hasattr(builtins, name)) return false;
  py::object cls = builtins.attr(name);
  return PyType_Check(cls.ptr()) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()),
                                                     reinterpret_cast<PyTypeObject*>(PyExc_BaseException));
}

}  // namespace

bool whole_digest(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string input_text(const py::dict& input) {
  constexpr size_t kShownInput = 300;
  std::vector<std::string> parts;
  for (auto kv : input) {
    std::string v;
    try {
      v = text::to_utf8(py::repr(kv.second));
    } catch (py::error_already_set& e) {
      if (!py_util::is_exception_family(e)) throw;
      v = "<" + py_util::type_name(kv.second.ptr()) + ">";
    }
    parts.push_back(text::to_utf8(py::str(kv.first)) + "=" + v);
  }
  return relay::clipped("(" + text::join(parts, ", ") + ")", kShownInput);
}

py::dict unrepresentable(const py::dict& input) {
  py::dict d;
  d["input"] = input;
  d["unrepresentable"] = py::bool_(true);
  d["original_also_fails"] = py::bool_(false);
  return d;
}

void raise_repr_failure(py::handle name, py::handle message) {
  py::module_ builtins = py::module_::import("builtins");
  if (is_builtin_exception_name(name) &&
      PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(builtins.attr(name).ptr()),
                       reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
    PyErr_SetObject(builtins.attr(name).ptr(), message.ptr());
    throw py::error_already_set();
  }
  py_util::raise(PyExc_RuntimeError, text::to_utf8(name) + ": " + text::to_utf8(message));
}

py::object safe_literal_repr(py::handle value) {
  if (PyFloat_Check(value.ptr())) {
    double d = PyFloat_AsDouble(value.ptr());
    if (std::isnan(d) || std::isinf(d))
      return py::str(py::str("float(") + py::repr(py::str(value)) + py::str(")"));
  }
  py::str r = py::repr(value);
  try {
    py::module_::import("ast").attr("literal_eval")(r);
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
    return py::none();
  }
  return r;
}

void compile_original(py::handle function_code_lines, const Origin& origin) {
  py::list parts;
  // Blank lines in place of those before the function: the compiler then
  // counts lines as the customer's file does, in the error's line number
  // and in its message ("... on line 52") alike.
  if (origin.first_line > 1) parts.append(text::to_py(std::string(static_cast<size_t>(origin.first_line - 1), '\n')));
  for (py::handle line : function_code_lines) parts.append(line.attr("rstrip")() + py::str("\n"));
  py::str source = py::str("").attr("join")(parts);
  py::module_::import("builtins").attr("compile")(source, text::to_py(origin.file), "exec", "dont_inherit"_a = true);
}

py::dict materialize_novel_case(py::handle function_code_lines, py::handle inputs, py::handle temp_dir) {
  argcheck::list(function_code_lines, "function_code_lines");
  argcheck::dict(inputs, "inputs");
  py::module_ validate = py::module_::import("tools.testing.validate");
  py::object parse_literal = validate.attr("_parse_literal");
  py::object write_function_to_file = validate.attr("write_function_to_file");
  // The child calls it; looked up here too, so that a validate module without
  // it fails the call the same way in both places.
  validate.attr("call_function");

  py::dict parsed;
  for (auto kv : py::reinterpret_borrow<py::dict>(inputs)) parsed[kv.first] = parse_literal(kv.second);

  py::dict reprs;
  py::list args;
  for (auto kv : parsed) {
    py::object text = safe_literal_repr(kv.second);
    if (text.is_none()) return unrepresentable(parsed);
    reprs[kv.first] = text;
    args.append(py::make_tuple(kv.first, text));
  }

  py::object path = write_function_to_file(function_code_lines, temp_dir);
  std::string func_name = text::to_utf8(py::str(path.attr("stem")));

  py::dict request;
  request["path"] = py::module_::import("os").attr("fspath")(path);
  request["lines"] = borrow(function_code_lines);
  request["args"] = args;
  double timeout = py::float_(py::module_::import(kModuleName).attr("_MATERIALIZE_TIMEOUT_S"));
  // No repository here: the child works in the scratch folder.
  ChildRun run = run_original_child(kChildProgram, request, temp_dir, ".json",
                                    std::isfinite(timeout) ? std::max(timeout, 0.0) : -1.0,
                                    fs::abspath(text::fspath(temp_dir)), 1);
  const proc::Result& res = run.res;
  const std::string& report = run.report;

  // The child's report: one JSON object of a known shape. A report cut
  // short (the child killed while writing it) counts as none.
  py::dict outcome;
  bool have = false;
  if (!report.empty()) {
    try {
      py::object parsed_report = py::module_::import("json").attr("loads")(py::bytes(report));
      if (PyDict_CheckExact(parsed_report.ptr())) {
        outcome = parsed_report;
        have = (outcome.contains("raised") && PyUnicode_CheckExact(py::object(outcome["raised"]).ptr())) ||
               (outcome.contains("repr_failed") && PyUnicode_CheckExact(py::object(outcome["repr_failed"]).ptr()) &&
                PyUnicode_CheckExact(py::object(outcome["message"]).ptr())) ||
               (outcome.contains("returned") && (py::object(outcome["returned"]).is_none() ||
                                                 PyUnicode_CheckExact(py::object(outcome["returned"]).ptr()))) ||
               outcome.contains("too_large");
      }
    } catch (py::error_already_set& e) {
      if (!py_util::is_exception_family(e)) throw;
    }
  }
  if (run.lost) {
    py_util::print(std::string(kPrefix) + func_name + ": the original " + kBrokeTheRun + " (" + kResultTaken +
                   ") on an invented input - no test for it");
    return unrepresentable(parsed);
  }
  if (!have) {
    std::string why = res.timed_out          ? "did not return within " + text::to_utf8(py::str(py::float_(timeout))) + " s"
                      : res.memory_exceeded ? proc::memory_stop_text(res.memory_bound_mb)
                                            : "ended without a result (exit status " + std::to_string(res.returncode) + ")";
    py_util::print(std::string(kPrefix) + func_name + ": the original " + why +
                   " on an invented input - no test for it");
    return unrepresentable(parsed);
  }

  // A value text over the child's own cap was not the child program's
  // (the customer's code may write the report): never parsed here.
  if (have && outcome.contains("returned") && PyUnicode_CheckExact(py::object(outcome["returned"]).ptr()) &&
      text::to_utf8(outcome["returned"]).size() > kAnswerMax)
    outcome["too_large"] = py::bool_(true);
  if (outcome.contains("too_large")) {
    py_util::print(std::string(kPrefix) + func_name + ": " + too_large_line());
    return unrepresentable(parsed);
  }
  if (outcome.contains("raised")) {
    py::dict d;
    d["input"] = parsed;
    d["input_reprs"] = reprs;
    d["expected_exception"] = outcome["raised"];
    d["original_also_fails"] = py::bool_(true);
    return d;
  }
  if (outcome.contains("repr_failed")) {
    // The repr of the result raised: passed on as that error, as a repr
    // failure in this process would be.
    raise_repr_failure(outcome["repr_failed"], outcome["message"]);
  }
  py::object text = outcome["returned"];
  if (text.is_none()) {
    // A result without a literal text: expected by its digest, where the
    // child could take one of its whole state.
    py::object digest = get_or(outcome, "digest", py::none()), shown = get_or(outcome, "shown", py::none());
    if (!PyUnicode_CheckExact(digest.ptr()) || !whole_digest(text::to_utf8(digest)) ||
        !PyUnicode_CheckExact(shown.ptr()))
      return unrepresentable(parsed);
    py::dict d;
    d["input"] = parsed;
    d["input_reprs"] = reprs;
    d["expected_output_repr"] = py::none();
    d["expected_digest"] = digest;
    d["expected_output_shown"] = text::to_py(relay::clipped(text::to_utf8(shown), kShownMax * 4));
    d["original_also_fails"] = py::bool_(false);
    return d;
  }
  py::dict d;
  d["input"] = parsed;
  d["input_reprs"] = reprs;
  d["expected_output_repr"] = text;
  d["original_also_fails"] = py::bool_(false);
  return d;
}

py::str assemble_edge_case_functions(py::handle fq_name, py::handle materialized) {
  argcheck::str(fq_name, "fq_name");
  argcheck::list(materialized, "materialized");
  std::string fq = text::to_utf8(fq_name);
  size_t dot = fq.rfind('.');
  std::string func = dot == std::string::npos ? fq : fq.substr(dot + 1);

  std::vector<std::string> parts;
  size_t i = 0;
  for (py::handle rec : materialized) {
    ++i;
    if (truthy(get_or(rec, "unrepresentable", py::bool_(false)))) continue;
    py::object reprs = rec[py::str("input_reprs")];
    std::string kwargs;
    bool first = true;
    for (py::handle k : reprs) {
      if (!is_safe_argument_name(k))
        throw py::value_error("argument name is not an identifier: " + text::to_utf8(py::repr(k)));
      if (!first) kwargs += ", ";
      first = false;
      kwargs += text::to_utf8(k) + "=" + text::to_utf8(py::str(reprs[k]));
    }
    std::string n = std::to_string(i);
    py::object module = get_or(rec, "expected_exception_module", py::none());
    if (truthy(get_or(rec, "original_also_fails", py::bool_(false))) && !module.is_none()) {
      // The error is expected exactly: its class by module and qualified
      // name (neither a base nor a subclass stands for it) and its message.
      // pytest.raises names the nearest builtin class it derives from,
      // which the test's module always finds.
      py::object base = get_or(rec, "exception_base", py::none());
      std::string caught = is_builtin_exception_name(base) ? text::to_utf8(base) : "BaseException";
      std::string info = func == kRaisedInfo ? std::string(kRaisedInfo) + "_" : std::string(kRaisedInfo);
      std::string qualname = text::to_utf8(py::repr(rec[py::str("expected_exception_qualname")]));
      std::string message = text::to_utf8(py::repr(rec[py::str("expected_exception_message")]));
      parts.push_back("def test_edge_case_" + n + "():\n    with pytest.raises(" + caught + ") as " + info +
                      ":\n        " + func + "(" + kwargs + ")\n    assert (" + info + ".type.__module__, " + info +
                      ".type.__qualname__) == (" + text::to_utf8(py::repr(module)) + ", " + qualname +
                      ")\n    assert str(" + info + ".value) == " + message + "\n");
    } else if (truthy(get_or(rec, "original_also_fails", py::bool_(false)))) {
      py::object exc = rec[py::str("expected_exception")];
      // Only a builtin exception class resolves in the test module; any
      // other class is checked as Exception (the record keeps its name).
      std::string shown = is_builtin_exception_name(exc) ? text::to_utf8(exc) : "Exception";
      parts.push_back("def test_edge_case_" + n + "():\n    with pytest.raises(" + shown + "):\n        " + func +
                      "(" + kwargs + ")\n");
    } else if (py::object digest = get_or(rec, "expected_digest", py::none()); !digest.is_none()) {
      // A result without a literal text is expected by its digest; its repr
      // shows in a comment, on one line.
      std::string shown = relay::escape_controls(text::to_utf8(py::str(get_or(rec, "expected_output_shown", py::str("")))));
      parts.push_back("def test_edge_case_" + n + "():\n    # " + func + " returns " + shown + "\n    assert " +
                      kDigestFunction + "(" + func + "(" + kwargs + ")) == " + text::to_utf8(py::repr(digest)) + "\n");
    } else {
      parts.push_back("def test_edge_case_" + n + "():\n    assert " + func + "(" + kwargs +
                      ") == " + text::to_utf8(py::str(rec[py::str("expected_output_repr")])) + "\n");
    }
  }
  return text::to_py(text::join(parts, "\n"));
}

}  // namespace vm::casesmith
