// tools.LLM.casesmith: argument binding and module set-up only; the work is
// in step.cpp, suite.cpp, materialize.cpp and gate.cpp.
#include <pybind11/pybind11.h>

#include "common/module_init.hpp"
#include "common/pyfunc.hpp"
#include "common/argcheck.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "tools/LLM/casesmith/casesmith.hpp"
#include "tools/LLM/llmcommon/settings.hpp"

namespace py = pybind11;
using namespace vm;
using namespace vm::casesmith;

namespace {

// The keyword-only LLM parameters with their defaults, for generate_test_script, which takes no
// repository; kLlmParams is the same text with repo_root added. The bound lambdas take their
// handles in this same order, with proxyrelay_backend_url, proxyrelay_runner_id and
// proxyrelay_token arriving as url, rid and token.
const std::string kLlmOnlyParams = llm::model_param(llm::kPerFunctionModel) +
                                   ", provider=None, api_key=None, max_edge_cases=5, proxyrelay_backend_url=None, "
                                   "proxyrelay_runner_id=None, proxyrelay_token=None";
// Used by casesmith_for_targets, where collect_timeout_s follows it, and by
// build_function_test_suite, where it ends the parameter list.
const std::string kLlmParams = llm::model_param(llm::kPerFunctionModel) +
                               ", provider=None, api_key=None, max_edge_cases=5, proxyrelay_backend_url=None, "
                               "proxyrelay_runner_id=None, proxyrelay_token=None, repo_root=None";

// truststore.inject_into_ssl() when the package is there; its absence (an
// import error from either step) changes nothing.
void use_system_trust_store() {
  // Runs at module load, so any error other than an import error, such as a failing
  // inject_into_ssl, stops the module from loading. ModuleNotFoundError is a subclass of
  // ImportError, so a missing package also matches.
  try {
    py::module_::import("truststore").attr("inject_into_ssl")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
}

}  // namespace

// The error class is imported first, so a missing tools.LLM.errors stops the load before anything
// is defined. The annotation texts given to pyfunc::define below use Path, Any, Dict, List and
// Optional, and all five are set here as module attributes.
VELMORA_MODULE(VELMORA_MODULE_NAME, m) {
  m.doc() =
      "Test generation.\n\n"
      "casesmith_for_targets has the LLM invent edge-case inputs for every target function, runs the\n"
      "original function on each (in a bounded child interpreter) to learn its true result, and\n"
      "writes <out_dir>/generated_tests/<stem>_test.py with its cases document <stem>.json.\n"
      "run_generated_tests runs such a script against candidate code and reports each test's outcome.";

  // An account-level LLM failure ends the step; without the error module the
  // module does not load.
  m.attr("LLMProviderError") = py::module_::import("tools.LLM.errors").attr("LLMProviderError");
  use_system_trust_store();
  // The pattern test_def_name documents in casesmith.hpp, compiled with re so \w and \s take
  // Python's Unicode classes. Without MULTILINE, ^ matches only at the start of the string it is
  // given, so it has to be applied one line at a time; group 1 is the test name.
  m.attr("_TEST_DEF_RE") = py::module_::import("re").attr("compile")(R"(^def\s+(test_\w*)\s*\()");
  // Hard bound, in seconds, on one run of the original on an invented input.
  m.attr("_MATERIALIZE_TIMEOUT_S") = py::float_(kMaterializeTimeoutS);
  // The typing names are stored by value at load time, so later changes to typing do not reach
  // this module.
  py::module_ typing = py::module_::import("typing");
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  m.attr("Any") = typing.attr("Any");
  m.attr("Dict") = typing.attr("Dict");
  m.attr("List") = typing.attr("List");
  m.attr("Optional") = typing.attr("Optional");

  // The lambda only forwards its 13 handles; per casesmith.hpp, the kind checks happen at the top
  // of casesmith_for_targets. With collect_timeout_s None, the module's load is bounded by
  // _MATERIALIZE_TIMEOUT_S, 30 seconds by the constant set above.
  pyfunc::define(
      m,
      {"casesmith_for_targets",
       std::string("target_functions, metadata_dir, io_results_path, out_dir, *, ") + kLlmParams +
           ", collect_timeout_s=None",
       {{"target_functions", "List[str]"}, {"metadata_dir", "str | Path"}, {"io_results_path", "str | Path"},
        {"out_dir", "str | Path"}, {"model", "str"}, {"provider", "Optional[str]"}, {"api_key", "Optional[str]"},
        {"max_edge_cases", "int"}, {"proxyrelay_backend_url", "Optional[str]"},
        {"proxyrelay_runner_id", "Optional[int]"}, {"proxyrelay_token", "Optional[str]"},
        {"repo_root", "str | Path | None"}, {"collect_timeout_s", "Optional[float]"}, {"return", "None"}},
       "Writes the generated test script and cases document of every target function into\n"
       "<out_dir>/generated_tests. A function without code or whose suite fails is printed and\n"
       "skipped; a method, a nested function or one defined inside a statement of its module\n"
       "gets no generated tests; LLMProviderError ends the step, earlier\n"
       "functions' files kept. With repo_root the original runs inside its own module, which may\n"
       "take collect_timeout_s seconds to load (the job's collection time-out; None:\n"
       "_MATERIALIZE_TIMEOUT_S)."},
      py::cpp_function([](py::handle targets, py::handle metadata_dir, py::handle io_path, py::handle out_dir,
                          py::handle model, py::handle provider, py::handle api_key, py::handle max_edge_cases,
                          py::handle url, py::handle rid, py::handle token, py::handle repo_root,
                          py::handle collect_timeout_s) {
        // The lambda returns nothing, so the Python call returns None, as the declared return
        // says.
        casesmith_for_targets(targets, metadata_dir, io_path, out_dir, model, provider, api_key, max_edge_cases, url,
                              rid, token, repo_root, collect_timeout_s);
      }));

  // Bound directly, with no wrapper. For fq_name "pkg.mod.f" the docstring's rule gives
  // generated_tests_dir / "pkg__mod__f_test.py"; the file is not created.
  pyfunc::define(m,
                 {"generated_test_path", "generated_tests_dir, fq_name",
                  {{"generated_tests_dir", "str | Path"}, {"fq_name", "str"}, {"return", "Path"}},
                  "generated_tests_dir / (<fq_name with '.' as '__'> + '_test.py'); touches nothing on disk.\n"
                  "A name that would hold a path separator is refused with ValueError."},
                 py::cpp_function(&generated_test_path));

  // For "pkg.mod.f" the entry looked up is the first one named "f" in the metadata document of
  // pkg.mod, and the result is None when there is no such entry.
  pyfunc::define(m,
                 {"_load_function_code", "metadata_dir, fq_name",
                  {{"metadata_dir", "str | Path"}, {"fq_name", "str"}, {"return", "Optional[List[str]]"}},
                  "The function_code of the first entry named after fq_name's last part in the metadata\n"
                  "document of its module path, or None."},
                 py::cpp_function(&load_function_code));

  // The suite for one function, without the step's bookkeeping: its files are not written and
  // failures are not printed and skipped as in casesmith_for_targets.
  pyfunc::define(
      m,
      {"build_function_test_suite", std::string("fq_name, function_code_lines, captured_cases, temp_dir, *, ") +
                                        kLlmParams,
       {{"fq_name", "str"}, {"function_code_lines", "List[str]"}, {"captured_cases", "Dict[str, Any]"},
        {"temp_dir", "Path"}, {"model", "str"}, {"provider", "Optional[str]"}, {"api_key", "Optional[str]"},
        {"max_edge_cases", "int"}, {"proxyrelay_backend_url", "Optional[str]"},
        {"proxyrelay_runner_id", "Optional[int]"}, {"proxyrelay_token", "Optional[str]"},
        {"repo_root", "str | Path | None"}, {"return", "Dict[str, Any]"}},
       "One function's generated tests: {'script': text, 'cases': [GeneratedTestCase, ...]}.\n"
       "At most max_edge_cases of the LLM's inputs are used. With repo_root the original runs inside\n"
       "its own module of that repository (all inputs in one module, in order)."},
      py::cpp_function([](py::handle fq, py::handle lines, py::handle cases, py::handle temp_dir, py::handle model,
                          py::handle provider, py::handle api_key, py::handle max_edge_cases, py::handle url,
                          py::handle rid, py::handle token, py::handle repo_root) {
        // The seven LLM arguments are checked here, before any work, whereas casesmith_for_targets
        // receives them unchecked; repo_root is passed on as given.
        LlmArgs llm = LlmArgs::check(model, provider, api_key, max_edge_cases, url, rid, token);
        // origin, notes and load_timeout keep their defaults, so no origin file is named and, with
        // a repository, the module's load gets the per-call bound (_MATERIALIZE_TIMEOUT_S) rather
        // than a collection time-out.
        return build_function_test_suite(fq, lines, cases, temp_dir, llm, repo_root);
      }));

  // No repository here, so it takes kLlmOnlyParams. The back end is chosen per call: a non-empty
  // proxyrelay_backend_url sends the request through runner.proxyrelay, and anything else goes to
  // tools.LLM.prompts.
  pyfunc::define(
      m,
      {"generate_test_script", std::string("function_name, function_code, captured_cases, *, ") + kLlmOnlyParams,
       {{"function_name", "str"}, {"function_code", "str"}, {"captured_cases", "Dict[str, Any]"},
        {"model", "str"}, {"provider", "Optional[str]"}, {"api_key", "Optional[str]"}, {"max_edge_cases", "int"},
        {"proxyrelay_backend_url", "Optional[str]"}, {"proxyrelay_runner_id", "Optional[int]"},
        {"proxyrelay_token", "Optional[str]"}, {"return", "Optional[Dict[str, Any]]"}},
       "Asks the LLM for edge-case inputs: through runner.proxyrelay when proxyrelay_backend_url is a\n"
       "non-empty text, else through tools.LLM.prompts.run_generate_test_script (imported at each call)."},
      py::cpp_function([](py::handle name, py::handle code, py::handle cases, py::handle model, py::handle provider,
                          py::handle api_key, py::handle max_edge_cases, py::handle url, py::handle rid,
                          py::handle token) {
        // The same checks as build_function_test_suite, so both entry points reject the same bad
        // LLM arguments.
        LlmArgs llm = LlmArgs::check(model, provider, api_key, max_edge_cases, url, rid, token);
        return generate_test_script(name, code, cases, llm);
      }));

  pyfunc::define(m,
                 {"_format_examples", "captured_cases",
                  {{"captured_cases", "Dict[str, Any]"}, {"return", "str"}},
                  "One line '- Input: {...} -> Output: ...' per recorded case, or '(none captured)'."},
                 py::cpp_function(&format_examples));
  // It takes no parameters, hence the empty signature text.
  pyfunc::define(m,
                 {"_empty_result", "", {{"return", "Dict[str, Any]"}},
                  "{'novel_edge_case_inputs': []}"},
                 py::cpp_function(&empty_result));
  // For example, data {} or {'novel_edge_case_inputs': []} both give {'novel_edge_case_inputs':
  // []}.
  pyfunc::define(m,
                 {"_coerce_result", "data",
                  {{"data", "Dict[str, Any]"}, {"return", "Dict[str, Any]"}},
                  "{'novel_edge_case_inputs': data's list, or [] when absent or empty}."},
                 py::cpp_function(&coerce_result));

  // Non-finite floats have no literal form, so float('nan') comes back as the text "float('nan')";
  // a value with no text that ast.literal_eval accepts gives None.
  pyfunc::define(m,
                 {"_safe_literal_repr", "value",
                  {{"value", "Any"}, {"return", "Optional[str]"}},
                  "Source text that ast.literal_eval accepts for value (float('nan'), float('inf') and\n"
                  "float('-inf') for those floats), or None."},
                 py::cpp_function(&safe_literal_repr));
  // The child runs the function alone, with no module context, and is bounded by
  // _MATERIALIZE_TIMEOUT_S (30 seconds).
  pyfunc::define(
      m,
      {"_materialize_novel_case", "function_code_lines, inputs, temp_dir",
       {{"function_code_lines", "List[str]"}, {"inputs", "Dict[str, Any]"}, {"temp_dir", "Path"},
        {"return", "Dict[str, Any]"}},
       "Runs the original function on one invented input in a child interpreter (restricted\n"
       "environment, _MATERIALIZE_TIMEOUT_S seconds) and returns the returned, raised or\n"
       "unrepresentable MaterializedCase."},
      py::cpp_function(&materialize_novel_case));
  // Cases that are not representable are skipped, so the numbered test functions match the
  // representable cases only.
  pyfunc::define(m,
                 {"_assemble_edge_case_functions", "fq_name, materialized",
                  {{"fq_name", "str"}, {"materialized", "List[Dict[str, Any]]"}, {"return", "str"}},
                  "The text of one test_edge_case_<i> function per representable materialised case."},
                 py::cpp_function(&assemble_edge_case_functions));

  // module is keyword-only and defaults to None; without it, the candidate's code and the tests
  // are written together to temp_dir/combined_generated_test.py. Callers treat an empty dict as
  // having no gate, not as a pass.
  pyfunc::define(m,
                 {"run_generated_tests", "candidate_code_lines, test_script, temp_dir, *, module=None",
                  {{"candidate_code_lines", "List[str]"}, {"test_script", "str"}, {"temp_dir", "str | Path"},
                   {"module", "Optional[Dict[str, Any]]"}, {"return", "Dict[str, bool]"}},
                  "Runs the script's top-level test functions together with the candidate's code in one\n"
                  "fresh module (written to temp_dir/combined_generated_test.py) and returns test name to\n"
                  "passed. An empty result means no gate. With a module context (name, file, source,\n"
                  "start, end, repo, function) the candidate takes the function's lines in a copy of its\n"
                  "module's source and the tests run in that module; when that module does not build but\n"
                  "the original's does, every test fails."},
                 py::cpp_function(&run_generated_tests));
  // Same parameters as run_generated_tests; 'skipped' appears only when the combined file builds
  // with neither the candidate nor the original.
  pyfunc::define(m,
                 {"_run_generated_tests_detailed", "candidate_code_lines, test_script, temp_dir, *, module=None",
                  {{"candidate_code_lines", "List[str]"}, {"test_script", "str"}, {"temp_dir", "str | Path"},
                   {"module", "Optional[Dict[str, Any]]"}, {"return", "Dict[str, Any]"}},
                  "run_generated_tests with reasons: {'outcomes': ..., 'failures': {test name: what the\n"
                  "function gave}, 'build_error': why the candidate's module does not build, or None}, and\n"
                  "'skipped': why no test ran, when the combined file builds with neither the candidate nor\n"
                  "the original."},
                 py::cpp_function(&run_generated_tests_detailed));
  // The runner's first step in the call-based gate. A None result means the script is not made
  // only of single calls with literal expectations, and it has to run whole through
  // run_generated_tests.
  pyfunc::define(m,
                 {"_gate_calls", "script, function",
                  {{"script", "str"}, {"function", "str"}, {"return", "Optional[List[Dict[str, Any]]]"}},
                  "The calls of a script of generated tests, each with its test's name and expectation, or\n"
                  "None when a test is not one call of the function with a literal expected value."},
                 py::cpp_function(&gate_calls));
  // In the child this has to come before _gate_send, which writes to the file named here.
  pyfunc::define(m,
                 {"_gate_channel", "path",
                  {{"path", "str"}, {"return", "None"}},
                  "The gate's child: the runner's answers file, from now on known by its path and identity."},
                 py::cpp_function(&gate_channel));
  pyfunc::define(m,
                 {"_gate_send", "obj",
                  {{"obj", "Any"}, {"return", "None"}},
                  "The gate's child: one JSON line to the runner's answers file."},
                 py::cpp_function(&gate_send));
  // In the child: after _gate_channel, this builds the candidate, makes each call and reports
  // through _gate_send. Expectations never reach the child; the runner keeps them for
  // _judge_gate_answers.
  pyfunc::define(m,
                 {"_run_generated_calls", "candidate_code_lines, function, calls, temp_dir, *, module=None",
                  {{"candidate_code_lines", "List[str]"}, {"function", "str"}, {"calls", "List[Dict[str, Any]]"},
                   {"temp_dir", "str | Path"}, {"module", "Optional[Dict[str, Any]]"}, {"return", "None"}},
                  "The gate's child: the candidate built in its module, each call made, and what it returned\n"
                  "or raised sent to the answers file."},
                 py::cpp_function(&run_generated_calls));
  // The runner's last step. Answers of the wrong shape, for calls not asked for, or repeated for a
  // call give no outcomes at all, only 'not_own'.
  pyfunc::define(m,
                 {"_judge_gate_answers", "calls, answers",
                  {{"calls", "List[Dict[str, Any]]"}, {"answers", "str"}, {"return", "Dict[str, Any]"}},
                  "The gate's answers judged against the calls' expectations: {'outcomes', 'failures',\n"
                  "'build_error'} (and 'skipped', or 'not_own' for answers that are not the gate's own)."},
                 py::cpp_function(&judge_gate_answers));
  pyfunc::define(m,
                 {"_module_context", "repo_root, fq_name, function_code_lines",
                  {{"repo_root", "str | Path"}, {"fq_name", "str"}, {"function_code_lines", "List[str]"},
                   {"return", "Optional[Dict[str, Any]]"}},
                  "The module context of a function in a repository, or None."},
                 py::cpp_function([](py::handle root, py::handle fq, py::handle lines) {
                   // The only binding that checks its arguments itself, because
                   // find_module_context takes a std::string and does not check fq_name.
                   argcheck::str(fq, "fq_name");
                   argcheck::list(lines, "function_code_lines");
                   // repo_root is passed unchecked; per casesmith.hpp, None comes back when no
                   // repository is given, the file is missing or the code is not in it.
                   return find_module_context(root, text::to_utf8(fq), lines);
                 }));
  // Duplicated test names are kept here: a script that defines test_a twice gives two blocks.
  pyfunc::define(m,
                 {"_split_test_blocks", "script",
                  {{"script", "str"}, {"return", "List[str]"}},
                  "The script's top-level test functions, each as its text, in script order."},
                 py::cpp_function(&split_test_blocks_py));
  // Unlike _split_test_blocks, repeats collapse: two definitions of test_a give ['test_a'], the
  // list of tests a gate run must report on.
  pyfunc::define(m,
                 {"_test_names", "script",
                  {{"script", "str"}, {"return", "List[str]"}},
                  "The names of the script's top-level test functions, each once, in script order."},
                 py::cpp_function(&test_names_py));
}
