// Test generation: edge-case inputs invented by the LLM, their true results
// taken from the original function, the test script and cases document that
// hold them, and the gate that runs such a script against candidate code.
//
//   step.cpp         the per-run step, file naming, source lookup, cases document
//   suite.cpp        one function's suite, the LLM back-end switch, prompt helpers
//   materialize.cpp  running the original on one input (in a bounded child) and
//                    templating the test functions
//   originalrun.cpp  the bounded child both kinds of run of the original use
//   gate.cpp         splitting a script into test blocks and running them, or
//                    running its calls and judging their answers
//   modulectx.cpp    a function's module (its source and place in it), and the
//                    original run on all invented inputs in that module
//
// Every function here is entered with the interpreter's argument binding
// (pyfunc); the checks of declared kinds happen at the top of each.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/proc.hpp"
#include "common/pyutil.hpp"

namespace vm::casesmith {

namespace py = pybind11;

// The module's own name: its globals (the time-out constant, the split
// function) are read through the module object at each call.
inline constexpr const char* kModuleName = "tools.LLM.casesmith";
inline constexpr const char* kPrefix = "[casesmith] ";
inline constexpr double kMaterializeTimeoutS = 30.0;
// In the step's output folder, beside the tests folder: the functions left
// without generated tests and why, a JSON list of {"function", "reason"}.
inline constexpr const char* kNotGeneratedName = "tests_not_generated.json";
// An answer of the original (the literal text of what it returned, the name
// of what it raised) is kept up to this many bytes of UTF-8; a larger one
// gives no test for its input. Texts that only explain (an error's message)
// are cut to it.
inline constexpr size_t kAnswerMax = size_t{64} << 10;
inline constexpr const char* kAnswerMaxText = "64 KiB";
// The repr of an expected value that has no literal text, kept for the
// reasons that show it: cut to this many code points.
inline constexpr size_t kShownMax = 200;
// Whether a text a child reported is the digest of a value's whole state
// (tools.testing.callrecorder._state_digest): 32 hex digits, not cut short.
bool whole_digest(std::string_view s);
// A generated test that expects a value by its digest:
//     assert _state_digest(f(...)) == '<digest>'
// its script imports the function so.
inline constexpr const char* kDigestFunction = "_state_digest";
inline constexpr const char* kDigestImport = "from tools.testing.callrecorder import _state_digest";
// A generated test that expects an error names what pytest.raises gives
// so (the function's own name aside: then with "_" after it):
//     with pytest.raises(<builtin base>) as excinfo:
//         f(...)
//     assert (excinfo.type.__module__, excinfo.type.__qualname__) == ('<module>', '<qualname>')
//     assert str(excinfo.value) == '<message>'
inline constexpr const char* kRaisedInfo = "excinfo";
// One line of a child's report: at most two bounded texts, each of whose
// UTF-8 bytes JSON may write as up to six bytes, and the keys around them.
inline constexpr size_t kReportLineMax = 12 * kAnswerMax + 4096;
// The line printed (after "[casesmith] <function>: ") for an input whose
// answer is over the bound.
inline std::string too_large_line() {
  return std::string("the original's result on an invented input is larger than ") + kAnswerMaxText +
         " - no test for it";
}

// Where a function's lines lie in the customer's repository: its file as
// the run summary names repository files (relative to the repository's
// root, "/" between folders) and the number of its first line there.
struct Origin {
  std::string file;
  long long first_line = 1;
};

// ---- step.cpp ---------------------------------------------------------------
void casesmith_for_targets(py::handle target_functions, py::handle metadata_dir, py::handle io_results_path,
                           py::handle out_dir, py::handle model, py::handle provider, py::handle api_key,
                           py::handle max_edge_cases, py::handle backend_url, py::handle runner_id,
                           py::handle token, py::handle repo_root, py::handle collect_timeout_s);
// The bound of loading a function's module in test generation's child: the
// job's collection time-out (`collect_timeout_s`, seconds, checked finite,
// above 0 and at most a day), else kMaterializeTimeoutS's module constant.
// A module that takes as long to import as collection allows gets its tests.
double module_load_bound(py::handle collect_timeout_s);
// The stem of a function's files (see step.cpp): one-to-one with names.
std::string file_stem(std::string_view fq);
py::object generated_test_path(py::handle generated_tests_dir, py::handle fq_name);
py::object load_function_code(py::handle metadata_dir, py::handle fq_name);
// The repository file of a function's module: "pkg/mod.py" for
// "pkg.mod.f" (a package's "pkg.__init__.f": "pkg/__init__.py"), as the
// metadata tree names it; empty when a part of the name cannot be a path
// part.
std::string source_file_of(const std::string& fq);
// The cases document text: indent 2, ASCII escapes, NaN/Infinity tokens,
// values JSON cannot hold written as their repr text.
std::string cases_document(py::handle cases);

// ---- suite.cpp --------------------------------------------------------------
// What a suite's records alone do not tell the step: why it holds no case
// at all, and how many inputs got no test because their answer was over
// kAnswerMax.
struct SuiteNotes {
  std::string no_case;  // empty when the suite holds a case
  size_t too_large = 0;
  // Each input left without a test: which (input_text), and why.
  std::vector<std::pair<std::string, std::string>> untested;
};
struct LlmArgs {
  py::object model, provider, api_key, max_edge_cases, backend_url, runner_id, token;
  static LlmArgs check(py::handle model, py::handle provider, py::handle api_key, py::handle max_edge_cases,
                       py::handle backend_url, py::handle runner_id, py::handle token);
};
// `origin`: where the lines lie when no repository is given (the step
// takes it from the metadata tree); a syntax error of the lines names that
// file and line. With a repository, the place the lines are found in their
// module's file is named.
py::dict build_function_test_suite(py::handle fq_name, py::handle function_code_lines, py::handle captured_cases,
                                   py::handle temp_dir, const LlmArgs& llm, py::handle repo_root,
                                   const std::optional<Origin>& origin = std::nullopt,
                                   SuiteNotes* notes = nullptr, std::optional<double> load_timeout = std::nullopt);
py::object generate_test_script(py::handle function_name, py::handle function_code, py::handle captured_cases,
                                const LlmArgs& llm);
py::str format_examples(py::handle captured_cases);
py::dict empty_result();
py::dict coerce_result(py::handle data);
// An argument name that may be spliced into generated code: a str that is
// an identifier, not a keyword and not __debug__.
bool is_safe_argument_name(py::handle key);

// ---- materialize.cpp --------------------------------------------------------
py::object safe_literal_repr(py::handle value);
py::dict materialize_novel_case(py::handle function_code_lines, py::handle inputs, py::handle temp_dir);
py::str assemble_edge_case_functions(py::handle fq_name, py::handle materialized);
// A parsed input as a line names it: "(x=1, y='a')", each value's repr,
// the whole cut to a few hundred bytes.
std::string input_text(const py::dict& input);
// The unrepresentable MaterializedCase of a parsed input.
py::dict unrepresentable(const py::dict& input);
// The repr of a result raised in the child: raised here as that builtin
// exception class (an ordinary one) with its message, else RuntimeError.
[[noreturn]] void raise_repr_failure(py::handle name, py::handle message);
// The lines as the function file holds them (each right-stripped, "\n"
// after each), compiled once as lines of `origin.file` from its line
// `origin.first_line` on: a SyntaxError reaches the caller, naming that
// file and the line in it.
void compile_original(py::handle function_code_lines, const Origin& origin);

// ---- originalrun.cpp --------------------------------------------------------
// A child program: run_body is the rest of the body of its `_run()`
// (indented four spaces), which finds in scope `req` (the request), `own`
// (the runner's package folder), `hide_runner()`, `literal_text(value)`,
// `result_of(value)` ({"returned": text}, {"returned": None, "digest":
// digest or None, "shown": repr cut to kShownMax} for a value without a
// literal text that reads back as itself, {"repr_failed": class name,
// "message": text} or {"too_large": True}), `raised_of(exc)`
// ({"raised": class name} or {"too_large": True}), `clipped(text)` (cut to
// the answer bound), `kwargs_of(args)` (argument texts back to values) and
// `loaded_at_start` (the modules loaded before the program began); `sys`,
// `os`, `ast` and `json` are imported.
std::string original_child_program(std::string_view run_body);
// The child environment as "NAME=value" entries.
std::vector<std::string> env_entries(const py::dict& env);
struct ChildRun {
  proc::Result res;
  std::string report;  // the result file's text
  // The customer's code broke the run: the result file was removed or
  // replaced, or the child could no longer open it as its own (and ended
  // with kResultLostStatus).
  // What the report holds then says nothing of the calls not in it.
  bool lost = false;
};
// The status a child ends with when its result file is no longer the one
// the runner made.
inline constexpr int kResultLostStatus = 121;
// Runs the program in a bounded child (see originalrun.cpp) in the folder
// `cwd` with the request, to which "result" (a file made in a fresh folder
// of the child's own in the runner's scratch folder, removed afterwards),
// "lost_status", "answer_max" and "package_dir" are added; timeout is
// proc::Spec's (< 0: none). The result file is read back up to what
// `report_lines` report lines can hold; a larger one, or one that is not a
// regular file, raises a RuntimeError saying so.
ChildRun run_original_child(const std::string& program, py::dict request, py::handle temp_dir,
                            const char* result_suffix, double timeout, const std::string& cwd,
                            size_t report_lines);
// What a reason says of a run broken so (ChildRun::lost): "<the module or
// the original> broke test generation's run" and why.
inline constexpr const char* kBrokeTheRun = "broke test generation's run";
inline constexpr const char* kResultTaken =
    "its code removed or replaced the runner's result file, or kept the child from opening it";

// ---- gate.cpp ---------------------------------------------------------------
// A test line: "^def\s+(test_\w*)\s*\(" with the interpreter's Unicode
// classes, anchored at the start. Returns the name (group 1).
std::optional<std::string_view> test_def_name(std::string_view line);
std::vector<std::string> split_test_blocks(std::string_view script);
// The script's top-level import statements (column 0, "import " or "from ",
// with their continuation lines), except `import pytest` itself and
// __future__ imports.
std::vector<std::string> script_imports(std::string_view script);
py::list split_test_blocks_py(py::handle script);
// The names of the script's test functions (those split_test_blocks
// finds), each once, in script order: the tests a gate run must report on.
py::list test_names_py(py::handle script);
py::dict run_generated_tests(py::handle candidate_code_lines, py::handle test_script, py::handle temp_dir,
                             py::handle module);
// The same run with what the gate's reasons need: {"outcomes": the
// outcomes, "failures": test name -> what the function gave (text),
// "build_error": why the candidate's module does not build, or None}, and
// "skipped": why no test ran, where the combined file builds with neither
// the candidate nor the original.
py::dict run_generated_tests_detailed(py::handle candidate_code_lines, py::handle test_script, py::handle temp_dir,
                                      py::handle module);

// The gate's calls. A script of generated tests (each test one call of the
// function: `assert f(...) == <literal>` or `with pytest.raises(<name>):
// f(...)`, its arguments literals or expressions) is run as its calls: the
// runner keeps the expectations, the child that runs the candidate gets only
// the calls and answers with what each returned or raised (evaluating the
// argument expressions in the candidate's module, as the test would); the
// runner judges the answers.
//
// A test may also expect a value by its digest: `assert _state_digest(f(...))
// == '<digest>'` (the script then imports the function from the recorder).
//
// The calls of such a script, in test order: [{"test", "args": [text],
// "kwargs": [(name, text)], "expect": "returns", "digest" or "raises",
// "expected": literal text, digest or class name}], a starred argument's text after a `*`, a
// `**` argument's under the name None; None for any other script (it runs
// whole). A test that expects an error exactly (kRaisedInfo's form) adds
// "module", "qualname" and "message": the class it must be, by its module
// and qualified name, and its message text.
py::object gate_calls(py::handle script, py::handle function);
// In the gate's child: the runner's answers file (made by the runner in a
// fresh folder of the child's own), known by its path and identity from
// now on; gate_send writes one JSON line to it (a child whose file is gone
// or replaced ends with kResultLostStatus).
void gate_channel(py::handle path);
void gate_send(py::handle obj);
// In the gate's child: builds the candidate's module as the script run does
// and sends {"built": true}, then one answer per call ({"i", "returned":
// literal text or None, "shown", "digest": the value's digest or None} or {"i", "raised", "resolves", "shown"}),
// or {"build_error": why} / {"skipped": why} where the module does not
// build. A raised answer also holds "module", "qualname" and "message" (each
// None where it could not be taken or is longer than kAnswerMax).
void run_generated_calls(py::handle candidate_code_lines, py::handle function, py::handle calls, py::handle temp_dir,
                         py::handle module);
// In the runner: the answers judged against the calls' expectations, as
// run_generated_tests_detailed reports ({"outcomes", "failures",
// "build_error"[, "skipped"]}); a call without an answer has no outcome.
// Answers that are not the gate's own (a line of another shape, a call not
// asked for, a second answer for a call) give no outcome at all and
// "not_own": what was wrong. A value text longer than kAnswerMax (the
// length the child sends) is such an answer: it is never parsed.
py::dict judge_gate_answers(py::handle calls, py::handle answers);

// ---- modulectx.cpp ----------------------------------------------------------
// A module context (common/modulectx.hpp): a dict {"name", "file", "source",
// "start", "end", "repo", "function", "package", "is_package"}.

// Whether lines start.. hold the code lines (line ends and trailing white
// space aside).
bool lines_hold_code(const std::vector<std::string>& lines, long long start, py::handle code_lines);
// The context of `fq` in the repository at repo_root: its module's file,
// and the first place in it that holds the code lines; None when there is
// none (no repository given, no such file, the code not in it).
py::object find_module_context(py::handle repo_root, const std::string& fq, py::handle code_lines);
// The function's lines alone as a module of its bare name.
py::dict standalone_context(py::handle function_code_lines, py::handle temp_dir, const std::string& func);
// The MaterializedCase of every input (a list of dicts of argument texts),
// the original run in one child, in its module, calls in input order.
// `too_large`, when given, counts the inputs left without a test because
// their answer is over kAnswerMax. `load_timeout`: the bound of the
// module's load in seconds (module_load_bound); none given: the bound of
// one call (_MATERIALIZE_TIMEOUT_S).
// `untested`, when given, receives each input left without a test (its
// input_text) and why.
py::list materialize_cases(py::handle inputs, py::handle temp_dir, const py::dict& ctx,
                           size_t* too_large = nullptr, std::optional<double> load_timeout = std::nullopt,
                           std::vector<std::pair<std::string, std::string>>* untested = nullptr);

// ---- shared small helpers ---------------------------------------------------
using py_util::borrow;
using py_util::truthy;
// mapping.get(key, default) for a dict, or through .get for other mappings.
py::object get_or(py::handle mapping, const char* key, py::handle dflt);

}  // namespace vm::casesmith
