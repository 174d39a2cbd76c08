// tools.testing.validate: argument checks and conversion only; the work is
// in loader, caserun, feedback, recompile and retry.
#include <pybind11/pybind11.h>

#include "common/module_init.hpp"
#include "common/argcheck.hpp"
#include "common/pyfunc.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "tools/testing/validate/candidate.hpp"
#include "tools/testing/validate/caserun.hpp"
#include "tools/testing/validate/feedback.hpp"
#include "tools/testing/validate/loader.hpp"
#include "tools/testing/validate/recompile.hpp"
#include "tools/testing/validate/recording.hpp"
#include "tools/testing/validate/retry.hpp"
#include "tools/LLM/llmcommon/settings.hpp"
#include "tools/testing/validate/scriptrun.hpp"

namespace py = pybind11;
using namespace vm;

namespace {

// The checked max_retries as a count: far more retries than any run makes
// are as good as "many", a negative count beyond range as none.
long long retry_count(const py::object& retries) {
  // A Python int outside the range of long long sets overflow to +1 or -1 instead of raising, and
  // the -1 returned then is replaced. max_retries=10**30 gives 2**62, and -10**30 gives 0. An
  // in-range value such as -3 is kept as it is.
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(retries.ptr(), &overflow);
  if (overflow) n = overflow > 0 ? (1LL << 62) : 0;
  return n;
}

// provider, api_key and the three proxyrelay_* parameters, then `last`.
llm::Annotations route_annotations(std::pair<std::string, std::string> last) {
  // Both LLM-facing definitions below use this, so their annotation lists end with the same
  // routing parameters and then their return type.
  return llm::join({{{"provider", "Optional[str]"}, {"api_key", "Optional[str]"}}, llm::proxy_annotations(), {last}});
}

// All three paths are checked as str before validate::recompile_script_from_json is called, so a
// wrong type raises before that call. The returned path comes back through text::fs_to_py as a
// Python str.
py::str recompile_script_from_json(py::handle json_path, py::handle output_root, py::handle summary_root) {
  argcheck::str(json_path, "json_path");
  argcheck::str(output_root, "output_root");
  argcheck::str(summary_root, "summary_root");
  return text::fs_to_py(validate::recompile_script_from_json(text::fspath(json_path), text::fspath(output_root),
                                                             text::fspath(summary_root)));
}

// Example: root /m and json_path /m/pkg/utils.json give the parts ("pkg", "utils.json"). The last
// part is replaced by the stem and the parts are joined as "pkg.utils". Path.relative_to raises
// ValueError when json_path is not below root.
py::str module_path_from_json(py::handle json_path, py::handle root) {
  py::object rel = json_path.attr("relative_to")(root);
  py::list parts(rel.attr("parts"));
  // A json_path equal to root has no parts. It raises the same IndexError, with the same message,
  // that assigning to the last item of an empty list would raise.
  if (PyList_GET_SIZE(parts.ptr()) == 0) py_util::raise(PyExc_IndexError, "list assignment index out of range");
  parts[py::int_(PyList_GET_SIZE(parts.ptr()) - 1)] = json_path.attr("stem");
  return py::str(".").attr("join")(parts);
}

// The sixteen parameters follow the order of the _refactor_with_feedback signature below, where
// the last three are named proxyrelay_backend_url, proxyrelay_runner_id and proxyrelay_token.
// check_feedback_args checks and bundles them before validate::refactor_with_feedback is called.
py::object refactor_with_feedback(py::handle code_lines, py::handle fail_results, py::handle model,
                                  py::handle original_loc, py::handle original_code, py::handle objective,
                                  py::handle previous_attempts, py::handle original_avg_ms, py::handle attempt_timings,
                                  py::handle attempt_passed, py::handle last_passed, py::handle provider,
                                  py::handle api_key, py::handle backend_url, py::handle runner_id, py::handle token) {
  return validate::refactor_with_feedback(validate::check_feedback_args(
      code_lines, fail_results, model, original_loc, original_code, objective, previous_attempts, original_avg_ms,
      attempt_timings, attempt_passed, last_passed, provider, api_key, backend_url, runner_id, token));
}

// The sixteen parameters follow the order of the _explain_attempt signature below, the last three
// again being the proxyrelay_* ones. check_explain_args checks and bundles them before the call.
py::object explain_attempt(py::handle attempt_code, py::handle original_code, py::handle fail_results,
                           py::handle crash_hint, py::handle passed, py::handle objective, py::handle model,
                           py::handle original_ms, py::handle attempt_ms, py::handle original_loc,
                           py::handle attempt_loc, py::handle provider, py::handle api_key, py::handle backend_url,
                           py::handle runner_id, py::handle token) {
  return validate::explain_attempt(validate::check_explain_args(
      attempt_code, original_code, fail_results, crash_hint, passed, objective, model, original_ms, attempt_ms,
      original_loc, attempt_loc, provider, api_key, backend_url, runner_id, token));
}

py::dict validate_and_retry(py::object new_metadata_dir, py::object io_results_path, py::object original_metadata_dir,
                            py::object model, py::object max_retries, py::object failures_output_path) {
  // Only model and max_retries are checked here. The metadata paths and failures_output_path go
  // into the request as they came.
  argcheck::str(model, "model");
  // to_int yields the Python int that retry_count then clamps into a long long.
  py::object retries = argcheck::to_int(max_retries, "max_retries");
  validate::RetryRequest req;
  req.new_metadata_dir = new_metadata_dir;
  req.io_results_path = io_results_path;
  req.original_metadata_dir = original_metadata_dir;
  req.model = model;
  req.max_retries = retry_count(retries);
  req.failures_output_path = failures_output_path;
  return validate::validate_and_retry(req);
}

py::dict validate_via_script(py::object target_functions, py::object new_metadata_dir,
                             py::object original_metadata_dir, py::object repo_root, py::object baseline_io_path,
                             py::object io_output_file, py::object model, py::object max_retries,
                             py::object failures_output_path, py::object timeout_multiplier, py::object objective,
                             py::object generated_tests_dir, py::object lenient_original_failures,
                             py::object provider, py::object api_key, py::object backend_url, py::object runner_id,
                             py::object token) {
  argcheck::list(target_functions, "target_functions");
  argcheck::str(io_output_file, "io_output_file");
  argcheck::str(model, "model");
  argcheck::str(objective, "objective");
  argcheck::str_or_none(provider, "provider");
  argcheck::str_or_none(api_key, "api_key");
  // The three proxy parameters are checked together. The runner_id that this check returns goes
  // into the request, while backend_url and token are stored as passed.
  py::object rid = llm::check_proxy_params(backend_url, runner_id, token).runner_id;
  py::object retries = argcheck::to_int(max_retries, "max_retries");
  double multiplier;
  {
    // PyNumber_Float accepts a float, an int, an object with __float__ and a numeric string, so
    // "5" becomes 5.0. On failure its own error, including the ValueError for "abc", is cleared
    // and replaced by this TypeError naming the type.
    PyObject* f = PyNumber_Float(timeout_multiplier.ptr());
    if (!f) {
      PyErr_Clear();
      py_util::raise(PyExc_TypeError, "timeout_multiplier must be convertible to float, not " +
                                          py_util::type_name(timeout_multiplier.ptr()));
    }
    // f is a new float reference: its value is read and the reference released within this block.
    multiplier = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
  }
  validate::ScriptRequest req;
  req.target_functions = target_functions;
  req.new_metadata_dir = new_metadata_dir;
  req.original_metadata_dir = original_metadata_dir;
  req.repo_root = repo_root;
  req.baseline_io_path = baseline_io_path;
  req.io_output_file = io_output_file;
  req.model = model;
  // The same clamp as in validate_and_retry: 10**30 retries become 2**62, and -10**30 become 0.
  req.max_retries = retry_count(retries);
  req.failures_output_path = failures_output_path;
  req.timeout_multiplier = multiplier;
  req.objective = objective;
  req.generated_tests_dir = generated_tests_dir;
  // to_bool returns a Python bool, which is stored in the request as a C++ bool.
  req.lenient_original_failures = argcheck::to_bool(lenient_original_failures).cast<bool>();
  req.provider = provider;
  req.api_key = api_key;
  req.backend_url = backend_url;
  req.runner_id = rid;
  req.token = token;
  return validate::validate_via_script(req);
}

}  // namespace

VELMORA_MODULE(VELMORA_MODULE_NAME, m) {
  m.doc() = "Run captured IO tests against refactored functions, retry via LLM on failure.";

  // Imports made when the module loads, in this order.
  m.attr("ast") = py::module_::import("ast");
  // The return value is dropped because importing a dotted name gives the submodule itself. The
  // package is bound on the next line.
  py::module_::import("importlib.util");  // binds the package, with its util submodule loaded
  m.attr("importlib") = py::module_::import("importlib");
  m.attr("json") = py::module_::import("json");
  m.attr("os") = py::module_::import("os");
  m.attr("re") = py::module_::import("re");
  m.attr("shutil") = py::module_::import("shutil");
  m.attr("tempfile") = py::module_::import("tempfile");
  m.attr("time") = py::module_::import("time");
  m.attr("threading") = py::module_::import("threading");
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  py::module_ typing = py::module_::import("typing");
  // Each of the four typing names is bound on the module under its own name.
  for (const char* name : {"Any", "Dict", "List", "Optional"}) m.attr(name) = typing.attr(name);
  // This is imported while the module loads, so a failure to import tools.LLM.refactor makes
  // importing this module fail.
  m.attr("_find_fn_in_class") = py::module_::import("tools.LLM.refactor").attr("_find_fn_in_class");
  // The sandboxrun module is imported at load, and its two functions are bound here under the same
  // names.
  py::module_ sandboxrun = py::module_::import("tools.testing.sandboxrun");
  m.attr("build_restricted_env") = sandboxrun.attr("build_restricted_env");
  m.attr("run_collect_subprocess") = sandboxrun.attr("run_collect_subprocess");

  // A back-end answer that is neither a list of lines nor None.
  PyObject* answer_error = PyErr_NewExceptionWithDoc(
      "tools.testing.validate.LLMAnswerTypeError",
      "An LLM back end answered with something other than a list of lines (or None).", PyExc_TypeError, nullptr);
  // PyErr_NewExceptionWithDoc returns NULL with an error set on failure. The dotted name gives the
  // class the module tools.testing.validate and the name LLMAnswerTypeError. With TypeError as its
  // base, code catching TypeError also catches it.
  if (!answer_error) throw py::error_already_set();
  // reinterpret_steal takes over the new reference, so the module attribute owns the class.
  m.attr("LLMAnswerTypeError") = py::reinterpret_steal<py::object>(answer_error);
  // The pointer is read back from the attribute, whose reference keeps the class alive as long as
  // the module holds it.
  validate::set_answer_type_error(m.attr("LLMAnswerTypeError").ptr());

  pyfunc::define(m,
                 {"_recompile_script_from_json", "json_path, output_root, summary_root",
                  {{"json_path", "str"}, {"output_root", "str"}, {"summary_root", "str"}, {"return", "str"}},
                  "Rebuilds one .py file from a metadata document: every function and block at its recorded\n"
                  "lines, gaps filled with empty lines, runs of blank lines reduced to one. Writes it under\n"
                  "output_root in the folder that mirrors the document's folder below summary_root, prints\n"
                  "\"[validate] Rebuilt: <path>\" and returns the path. A document outside summary_root is\n"
                  "refused with ValueError."},
                 py::cpp_function(&recompile_script_from_json));
  // The lambda takes the lines as a plain handle and passes them unchanged to
  // validate::extract_function_name.
  pyfunc::define(m,
                 {"extract_function_name", "code_lines",
                  {{"code_lines", "List[str]"}, {"return", "str"}},
                  "The name of the first 'def name(' found in the lines; ValueError when there is none."},
                 py::cpp_function([](py::handle lines) { return validate::extract_function_name(lines); }));
  // This is bound directly to validate::write_function_to_file. No argument checks are made in
  // this file.
  pyfunc::define(m,
                 {"write_function_to_file", "code_lines, output_dir",
                  {{"code_lines", "List[str]"}, {"output_dir", "Path"}, {"return", "Path"}},
                  "Writes the lines (trailing white space removed, one line feed each) to\n"
                  "<output_dir>/<function name>.py, creating the folder, and returns that path."},
                 py::cpp_function(&validate::write_function_to_file));
  pyfunc::define(m,
                 {"load_function_from_file", "file_path, func_name",
                  {{"file_path", "Path"}, {"func_name", "str"}, {"return", "Any"}},
                  "Executes the file in a new module named func_name (compiled from its present text; no\n"
                  "bytecode cache is read or written) and returns the object bound to func_name."},
                 py::cpp_function(&validate::load_function_from_file));
  pyfunc::define(m,
                 {"call_function", "file_path, code_lines, /, **kwargs",
                  {{"file_path", "Path"}, {"code_lines", "List[str]"}, {"return", "Any"}},
                  "Loads the function the lines name from file_path, as a fresh module, and calls it with\n"
                  "the keyword arguments; returns its result."},
                 py::cpp_function(&validate::call_function));
  pyfunc::define(m,
                 {"_parse_literal", "v", {{"return", "Any"}},
                  "ast.literal_eval of a str, or the value itself when it is no str or no literal."},
                 py::cpp_function(&validate::parse_literal));
  pyfunc::define(m,
                 {"_normalize_expected", "expected",
                  {{"expected", "Dict[str, Any]"}, {"return", "Any"}},
                  "The expected value of a recorded Output mapping: None when empty, the decoded\n"
                  "return_0 alone, else a dict of decoded values."},
                 py::cpp_function(&validate::normalize_expected));
  // Cases are replayed in this process, unlike validate_via_script, which re-runs entry scripts in
  // sandboxed children.
  pyfunc::define(m,
                 {"run_tests_for_function", "code_lines, function_test_blob, temp_dir",
                  {{"code_lines", "List[str]"}, {"function_test_blob", "Dict[str, Any]"}, {"temp_dir", "Path"},
                   {"return", "Dict[str, List[Dict[str, Any]]]"}},
                  "Replays every recorded case of function_test_blob against the lines, in this process,\n"
                  "and returns {\"pass\": [...], \"fail\": [...], \"error\": [...]}."},
                 py::cpp_function(&validate::run_tests_for_function));
  pyfunc::define(m,
                 {"_split_code_lines", "lines", {{"lines", "List[str]"}, {"return", "List[str]"}},
                  "A new list: the lines split where the interpreter ends a line (\"\\r\\n\", \"\\r\", \"\\n\";\n"
                  "an empty line stays one), as validation splits an answer."},
                 py::cpp_function([](py::handle lines) {
                   // The list and every item are checked before any splitting, so ["a", 3] raises
                   // TypeError and nothing is split.
                   argcheck::list(lines, "lines");
                   for (py::handle l : lines)
                     if (!PyUnicode_Check(l.ptr()))
                       py_util::raise(PyExc_TypeError, "lines must hold only str, not " + py_util::type_name(l.ptr()));
                   return validate::split_candidate_lines(lines);
                 }));
  pyfunc::define(m,
                 {"_compare_cases", "recorded, rerun, unchanged=None, again=None",
                  {{"recorded", "Dict[str, Any]"}, {"rerun", "Dict[str, Any]"},
                   {"unchanged", "Optional[Dict[str, Any]]"}, {"again", "Optional[Dict[str, Any]]"},
                   {"return", "Dict[str, Any]"}},
                  "Compares a recorded case with a re-run's case of it as the script re-runs do, leaving out\n"
                  "what the unchanged code's case (when given) does not reproduce, widened by what another run's\n"
                  "case of the unchanged code (`again`) varies in; returns {\"same\": bool,\n"
                  "\"left_out\": [part, ...] or \"case\", \"reason\": str or None}, and \"unsettled\": [part, ...] for a case\n"
                  "the unchanged code does not reproduce in parts that cannot be taken apart (it accepts nothing)."},
                 py::cpp_function([](py::handle recorded, py::handle rerun, py::handle unchanged, py::handle again) {
                   // unchanged and again are optional, and each is checked as a dict only when
                   // given.
                   argcheck::dict(recorded, "recorded");
                   argcheck::dict(rerun, "rerun");
                   if (!unchanged.is_none()) argcheck::dict(unchanged, "unchanged");
                   if (!again.is_none()) argcheck::dict(again, "again");
                   // Each dict goes through json.dumps with its default settings, so compare_cases
                   // works on JSON text. A value json cannot encode raises TypeError here, and a
                   // non-string key such as 1 arrives as "1".
                   py::object dumps = py::module_::import("json").attr("dumps");
                   auto text = [&](py::handle v) { return dumps(v).cast<std::string>(); };
                   // None for unchanged or again becomes an empty optional, so the comparison runs
                   // without that case.
                   auto r = validate::compare_cases(text(recorded), text(rerun),
                                                    unchanged.is_none() ? std::nullopt
                                                                        : std::optional<std::string>(text(unchanged)),
                                                    again.is_none() ? std::nullopt
                                                                    : std::optional<std::string>(text(again)));
                   py::dict out;
                   out["same"] = r.same;
                   // left_out is the string "case" when the whole case is left out and a list of
                   // part names otherwise, so readers must test its type.
                   if (r.whole_case_left_out) {
                     out["left_out"] = py::str("case");
                   } else {
                     py::list parts;
                     for (const auto& l : r.left_out) parts.append(text::to_py(l));
                     out["left_out"] = parts;
                   }
                   // reason is None when compare_cases gave none.
                   out["reason"] = r.reason ? py::object(text::to_py(*r.reason)) : py::object(py::none());
                   // The unsettled key is present only when some part is unsettled, so its absence
                   // means there are none.
                   if (!r.unsettled.empty()) {
                     py::list parts;
                     for (const auto& l : r.unsettled) parts.append(text::to_py(l));
                     out["unsettled"] = parts;
                   }
                   return out;
                 }));
  pyfunc::define(m,
                 {"_loc_no_comments", "lines",
                  {{"lines", "List[str]"}, {"return", "int"}},
                  "Number of lines that are not blank, not comments and not docstring lines."},
                 py::cpp_function([](py::handle lines) { return validate::loc_of(lines); }));
  pyfunc::define(m,
                 {"_module_path_from_json", "json_path, root",
                  {{"json_path", "Path"}, {"root", "Path"}, {"return", "str"}},
                  "The dotted module path of a metadata document below root (pkg/utils.json: pkg.utils)."},
                 py::cpp_function(&module_path_from_json));
  pyfunc::define(m,
                 {"_build_crash_hint", "fail_results",
                  {{"fail_results", "List[Dict[str, Any]]"}, {"return", "str"}},
                  "The hint for the LLM from an attempt's case records: time-out, no output, wrong\n"
                  "return type, in that order; the empty string when none applies."},
                 py::cpp_function(&validate::build_crash_hint));
  // The annotations join the eleven parameters of its own with the routing group, whose return
  // entry comes last.
  pyfunc::define(
      m,
      {"_refactor_with_feedback",
       "code_lines, fail_results, model, original_loc, original_code=None, objective='loc', "
       "previous_attempts=None, original_avg_ms=None, attempt_timings=None, attempt_passed=None, "
       "last_passed=False, provider=None, api_key=None, proxyrelay_backend_url=None, "
       "proxyrelay_runner_id=None, proxyrelay_token=None",
       llm::join({{{"code_lines", "List[str]"}, {"fail_results", "List[Dict[str, Any]]"}, {"model", "str"},
        {"original_loc", "int"}, {"original_code", "Optional[List[str]]"}, {"objective", "str"},
        {"previous_attempts", "Optional[List[List[str]]]"}, {"original_avg_ms", "Optional[float]"},
        {"attempt_timings", "Optional[List[Optional[float]]]"}, {"attempt_passed", "Optional[List[bool]]"},
        {"last_passed", "bool"}},
       route_annotations({"return", "List[str]"})}),
       "Asks the LLM for a corrected version of a failed attempt and returns its lines: through the\n"
       "backend's proxy (runner.proxyrelay) for a non-empty proxyrelay_backend_url, else through\n"
       "tools.LLM.prompts. An answer that is neither a list nor None raises LLMAnswerTypeError."},
      py::cpp_function(&refactor_with_feedback));
  // The eleven parameters of its own are followed by the same routing group as in
  // _refactor_with_feedback.
  pyfunc::define(
      m,
      {"_explain_attempt",
       "attempt_code, original_code, fail_results, crash_hint, passed, objective, model, original_ms=None, "
       "attempt_ms=None, original_loc=None, attempt_loc=None, provider=None, api_key=None, "
       "proxyrelay_backend_url=None, proxyrelay_runner_id=None, proxyrelay_token=None",
       llm::join({{{"attempt_code", "List[str]"}, {"original_code", "List[str]"}, {"fail_results", "List[Dict[str, Any]]"},
        {"crash_hint", "str"}, {"passed", "bool"}, {"objective", "str"}, {"model", "str"},
        {"original_ms", "Optional[float]"}, {"attempt_ms", "Optional[float]"}, {"original_loc", "Optional[int]"},
        {"attempt_loc", "Optional[int]"}},
       route_annotations({"return", "List[str]"})}),
       "Asks the LLM to explain an attempt and returns the explanation's lines (same back-end\n"
       "choice as _refactor_with_feedback)."},
      py::cpp_function(&explain_attempt));
  // The model parameter and its default are text from llm::model_param(llm::kPerFunctionModel),
  // spliced into the signature so that the shown default follows that setting.
  pyfunc::define(
      m,
      {"validate_and_retry",
       "new_metadata_dir, io_results_path, original_metadata_dir=None, " + llm::model_param(llm::kPerFunctionModel) +
           ", max_retries=2, failures_output_path=None",
       {{"new_metadata_dir", "str | Path"}, {"io_results_path", "str | Path"},
        {"original_metadata_dir", "Optional[str | Path]"}, {"model", "str"}, {"max_retries", "int"},
        {"failures_output_path", "Optional[str | Path]"}, {"return", "Dict[str, int]"}},
       "Validates every function of a metadata tree that has recorded calls, in this process,\n"
       "retrying failures with LLM feedback; rewrites changed documents, writes the failures file\n"
       "and validation_retries.json beside it, and returns the counts."},
      py::cpp_function(&validate_and_retry));
  // The model text is the same as for validate_and_retry. The annotations again end with the
  // routing group and the return type Dict[str, int].
  pyfunc::define(
      m,
      {"validate_via_script",
       "target_functions, new_metadata_dir, original_metadata_dir, repo_root, baseline_io_path, io_output_file, " +
           llm::model_param(llm::kPerFunctionModel) + ", max_retries=2, failures_output_path=None, timeout_multiplier=5.0, objective='loc', "
       "generated_tests_dir=None, lenient_original_failures=False, provider=None, api_key=None, "
       "proxyrelay_backend_url=None, proxyrelay_runner_id=None, proxyrelay_token=None",
       llm::join({{{"target_functions", "List[str]"}, {"new_metadata_dir", "str | Path"},
        {"original_metadata_dir", "str | Path"}, {"repo_root", "str | Path"}, {"baseline_io_path", "str | Path"},
        {"io_output_file", "str"}, {"model", "str"}, {"max_retries", "int"},
        {"failures_output_path", "Optional[str | Path]"}, {"timeout_multiplier", "float"}, {"objective", "str"},
        {"generated_tests_dir", "Optional[str | Path]"}, {"lenient_original_failures", "bool"}},
       route_annotations({"return", "Dict[str, int]"})}),
       "Validates each target function's rewrite (its lines split at every line end: exactly one\n"
       "definition of that function with its parameters and decorators, or it is refused unrun,\n"
       "the reason kept in the attempt's failures) by splicing it into its repository file and\n"
       "re-running the entry scripts\n"
       "that exercised it in sandboxed children, in parallel; the outputs must match the baseline\n"
       "recording wherever the unchanged code reproduces it (memory addresses in object texts\n"
       "aside), the generated tests must pass, and the rewrite must be shorter (objective 'loc')\n"
       "or faster ('speed'). Rejected rewrites are retried with LLM feedback; the repository file\n"
       "always gets its original bytes back. Writes the validation records and returns the counts."},
      py::cpp_function(&validate_via_script));
}
