// tools.LLM.refactor: the refactor core, the function lookup, the
// single-function simplifier and its command line.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "common/module_init.hpp"
#include "common/argcheck.hpp"
#include "common/pyfunc.hpp"
#include "common/pysource.hpp"
#include "common/text.hpp"
#include "tools/LLM/refactor/core.hpp"
#include "tools/LLM/refactor/lookup.hpp"
#include "tools/LLM/llmcommon/entries.hpp"
#include "tools/LLM/refactor/simplify.hpp"

namespace py = pybind11;
using namespace vm;

namespace {

// func_lines is checked as a list before any setting, then all settings are checked; the elements
// of the list are not checked here.
py::object refactor_function_lines(py::handle func_lines, py::handle model, py::handle api_key, py::handle provider,
                                   py::handle objective, py::handle verbose, py::handle backend_url,
                                   py::handle runner_id, py::handle token) {
  argcheck::list(func_lines, "func_lines");
  llm::Settings s = llm::Settings::check(model, api_key, provider, objective, verbose, backend_url, runner_id, token);
  return refactor::refactor_function_lines(func_lines, s);
}

// The check order decides which TypeError is raised first: function_name, then the eight settings,
// then class_name; analytics_file and source_py_path go on to the C++ helper unchecked.
py::object simplify_function_from_file(py::handle analytics_file, py::handle function_name, py::handle model,
                                       py::handle api_key, py::handle provider, py::handle objective,
                                       py::handle class_name, py::handle source_py_path, py::handle verbose,
                                       py::handle backend_url, py::handle runner_id, py::handle token) {
  argcheck::str_or_none(function_name, "function_name");
  llm::Settings s = llm::Settings::check(model, api_key, provider, objective, verbose, backend_url, runner_id, token);
  argcheck::str_or_none(class_name, "class_name");
  return refactor::simplify_function_from_file(analytics_file, function_name, class_name, source_py_path, s);
}

// Any iterable of str is counted, not only a list, and a non-str raises TypeError before any
// counting. Each line is copied to UTF-8 first so the views handed to the counter point at storage
// this function owns.
size_t loc_no_comments(py::handle lines) {
  std::vector<std::string> held;
  for (py::handle line : py::iter(lines)) {
    if (!PyUnicode_Check(line.ptr())) throw py::type_error("lines must hold only str");
    held.push_back(text::to_utf8(line));
  }
  // The views are made only after held stops growing: push_back can reallocate and move short
  // strings, which would leave earlier views dangling.
  std::vector<std::string_view> views(held.begin(), held.end());
  return pysource::loc_no_comments(views);
}

}  // namespace

VELMORA_MODULE(VELMORA_MODULE_NAME, m) {
  m.doc() =
      "Refactoring of one function by a large language model.\n\n"
      "refactor_function_lines sends a function's source lines to the backend's LLM proxy (when a\n"
      "backend URL is given) or to the local prompt module, importing the chosen back end at every\n"
      "call, and returns the rewritten lines. _find_fn_in_class picks one entry among metadata\n"
      "entries of the same name by the class that holds it in the source file.\n"
      "simplify_function_from_file reads one function out of a metadata document ('analytics\n"
      "JSON') and rewrites it; run as a program, the module does this for one function and prints\n"
      "the result.";

  // The standard modules the module works with.
  m.attr("ast") = py::module_::import("ast");
  m.attr("json") = py::module_::import("json");
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  py::module_ typing = py::module_::import("typing");
  m.attr("List") = typing.attr("List");
  m.attr("Optional") = typing.attr("Optional");

  // The displayed default model comes from kDefaultModel through model_param, so the signature
  // follows the constant; everything after func_lines is keyword-only.
  pyfunc::define(
      m,
      {"refactor_function_lines",
       "func_lines, *, " + llm::model_param(llm::kDefaultModel) +
           ", api_key=None, provider=None, objective='loc', verbose=False, "
           "proxyrelay_backend_url=None, proxyrelay_runner_id=None, proxyrelay_token=None",
       {{"func_lines", "List[str]"}, {"model", "str"}, {"api_key", "Optional[str]"}, {"provider", "Optional[str]"},
        {"objective", "str"}, {"verbose", "bool"}, {"proxyrelay_backend_url", "Optional[str]"},
        {"proxyrelay_runner_id", "Optional[int]"}, {"proxyrelay_token", "Optional[str]"},
        {"return", "Optional[List[str]]"}},
       "Rewrites one function's source lines with the LLM and returns the new lines (None when the\n"
       "back end answers None). A non-empty proxyrelay_backend_url sends the request through the\n"
       "backend's LLM proxy (runner.proxyrelay); otherwise tools.LLM.prompts.run_refactor is called.\n"
       "The back end is imported at every call; its errors reach the caller unchanged."},
      py::cpp_function(&refactor_function_lines));

  // Bound straight to refactor::find_fn_in_class, with no argument checks in this file; only
  // func_name, class_name and first_line carry annotations.
  pyfunc::define(
      m,
      {"_find_fn_in_class", "functions, func_name, class_name=None, source_py_path=None, first_line=None",
       {{"func_name", "str"}, {"class_name", "Optional[str]"}, {"first_line", "Optional[int]"}},
       "Returns the entry of functions named func_name (the object itself), or None. Among the\n"
       "entries of that name, the one whose enclosing class in the source file is class_name (or,\n"
       "failing that, one of its bases defined in the same file) is chosen; when no such class holds\n"
       "one, None. Without a usable source file or class name, the first entry of that name.\n"
       "With first_line, the first line of the code object whose calls were recorded, and several\n"
       "entries of that name in a readable source file: the entry whose def begins that code object\n"
       "(its def line or its first decorator's line), or None where none does."},
      py::cpp_function(&refactor::find_fn_in_class));

  pyfunc::define(
      m,
      {"_code_first_lines", "source_py_path",
       {{"source_py_path", "str | Path"}, {"return", "Optional[Dict[int, int]]"}},
       "For each function of the source file, its def line mapped to the first line of its code\n"
       "object (its first decorator's line, as co_firstlineno gives it); None where the file is\n"
       "missing or does not parse."},
      py::cpp_function([](py::handle source_py_path) { return refactor::code_first_lines(source_py_path); }));

  pyfunc::define(
      m,
      {"_def_last_lines", "source_py_path",
       {{"source_py_path", "str | Path"}, {"return", "Optional[Dict[int, int]]"}},
       "For each function of the source file, its def line mapped to the last line of the def\n"
       "(nested defs and classes included); None where the file is missing or does not parse."},
      py::cpp_function([](py::handle source_py_path) { return refactor::def_last_lines(source_py_path); }));

  // Unlike refactor_function_lines, function_name may be given by position; the signature text
  // again takes its model default from kDefaultModel.
  pyfunc::define(
      m,
      {"simplify_function_from_file",
       "analytics_file, function_name=None, *, " + llm::model_param(llm::kDefaultModel) +
           ", api_key=None, provider=None, objective='loc', class_name=None, source_py_path=None, verbose=False, "
           "proxyrelay_backend_url=None, proxyrelay_runner_id=None, proxyrelay_token=None",
       {{"analytics_file", "str | Path"}, {"function_name", "Optional[str]"}, {"model", "str"},
        {"api_key", "Optional[str]"}, {"provider", "Optional[str]"}, {"objective", "str"},
        {"class_name", "Optional[str]"}, {"source_py_path", "Optional[str | Path]"}, {"verbose", "bool"},
        {"proxyrelay_backend_url", "Optional[str]"}, {"proxyrelay_runner_id", "Optional[int]"},
        {"proxyrelay_token", "Optional[str]"}, {"return", "Optional[List[str]]"}},
       "Reads one function (function_name, or the first function) out of a metadata document and\n"
       "returns its lines rewritten by refactor_function_lines."},
      py::cpp_function(&simplify_function_from_file));

  // Bound directly, so analytics_file, function_name and source_py_path reach the C++ helper
  // without checks in this file.
  pyfunc::define(
      m,
      {"_load_function_code", "analytics_file, function_name, class_name=None, source_py_path=None",
       {{"function_name", "Optional[str]"}, {"class_name", "Optional[str]"}, {"return", "List[str]"}},
       "The function_code of the chosen entry of a metadata document: the first function when\n"
       "function_name is None, else the entry _find_fn_in_class picks."},
      py::cpp_function(&refactor::load_function_code));

  // For ["a", "  ", ""] the scan starts at index 2, passes the two blank lines and stops at "a",
  // giving ["a"]; an all-blank list gives []. A non-list raises through argcheck, and a non-str
  // element reached by the scan raises AttributeError.
  pyfunc::define(m,
                 {"_strip_trailing_blank", "lines",
                  {{"lines", "List[str]"}, {"return", "List[str]"}},
                  "A copy of lines without its trailing empty or white-space-only lines."},
                 py::cpp_function(&llm::strip_trailing_blank_lines));

  // Backed by the wrapper above, so unlike _strip_trailing_blank it accepts any iterable and
  // raises TypeError, not AttributeError, for a line that is not a str.
  pyfunc::define(m,
                 {"_loc_no_comments", "lines",
                  {{"lines", "List[str]"}, {"return", "int"}},
                  "Number of lines that are not blank, not comments and not docstring lines."},
                 py::cpp_function(&loc_no_comments));

  // The lambda discards whatever refactor::main returns, so the Python main always returns None;
  // argv is passed through unchecked.
  pyfunc::define(m,
                 {"main", "argv=None", {},
                  "Command line: refactor one function of a metadata document and print the new lines."},
                 py::cpp_function([](py::object argv) { refactor::main(argv); }));
}
