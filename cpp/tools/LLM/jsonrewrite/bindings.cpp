// tools.LLM.jsonrewrite: LLM-rewritten functions written back into metadata
// documents, for one named function or for every function of a document.
#include <pybind11/pybind11.h>

#include "common/module_init.hpp"
#include "common/argcheck.hpp"
#include "common/pyfunc.hpp"
#include "common/pyutil.hpp"
#include "tools/LLM/jsonrewrite/document.hpp"
#include "tools/LLM/jsonrewrite/rewrite.hpp"
#include "tools/LLM/llmcommon/entries.hpp"
#include "tools/LLM/llmcommon/settings.hpp"

namespace py = pybind11;
using namespace vm;
using vm::jsonrewrite::Context;
using vm::py_util::borrow;

// The body runs once, at import; each function defined below captures ctx by value and reaches the
// Python helpers only through it.
VELMORA_MODULE(VELMORA_MODULE_NAME, m) {
  m.doc() =
      "LLM-rewritten functions written back into metadata documents.\n\n"
      "refactor_single_function rewrites one named function into an existing output document;\n"
      "refactor_json_via_modulev2 rewrites every function of a document into its copy, re-spacing\n"
      "the functions so that at least two blank lines stay between them; refactor_json_via_module\n"
      "writes the rewritten functions alone into a new minimal document. update_function_in_json\n"
      "replaces one entry's line span and code in a document on disk. Documents are replaced whole\n"
      "(a temporary file beside them, then a rename).";

  // Bound when the module loads; a missing module fails the load.
  m.attr("LLMProviderError") = py::module_::import("tools.LLM.errors").attr("LLMProviderError");
  // Besides re-exporting two names, the refactor module itself goes into ctx, where
  // Context::refactor calls its refactor_function_lines for every rewrite.
  py::module_ refactor_mod = py::module_::import("tools.LLM.refactor");
  m.attr("simplify_function_from_file") = refactor_mod.attr("simplify_function_from_file");
  // Context::find_fn fetches _find_fn_in_class from this module at each call, so assigning a new
  // one to the module attribute changes the look-up used by every rewrite.
  m.attr("_find_fn_in_class") = refactor_mod.attr("_find_fn_in_class");

  // ctx pairs this module with the refactor module.
  Context ctx{borrow(m), borrow(refactor_mod)};

  using llm::Annotations;
  // Appended last to every annotation list built with llm::join, so each function declares that it
  // returns None.
  const Annotations kReturnsNone = {{"return", "None"}};

  // This per-function entry point takes its model default from kPerFunctionModel, while the two
  // document-wide rewrites below use kDefaultModel.
  pyfunc::define(
      m,
      {"refactor_single_function",
       "input_json_path, output_json_path, func_name, *, " + llm::model_param(llm::kPerFunctionModel) +
           ", api_key=None, provider=None, "
       "verbose=True, objective='loc', class_name=None, source_py_path=None, proxyrelay_backend_url=None, "
       "proxyrelay_runner_id=None, proxyrelay_token=None, first_line=None",
       llm::join({{{"input_json_path", "str | Path"}, {"output_json_path", "str | Path"}, {"func_name", "str"}},
                  llm::settings_annotations(),
                  {{"class_name", "Optional[str]"}, {"source_py_path", "Optional[str | Path]"}},
                  llm::proxy_annotations(), {{"first_line", "Optional[int]"}}, kReturnsNone}),
       "Rewrites the function func_name of the input document with the LLM and stores the new code,\n"
       "spanning [start, start + n - 1] from its recorded start, in the existing output document.\n"
       "A failed rewrite keeps the function's own code; LLMProviderError is raised again. With\n"
       "first_line, the first line of the code whose calls were recorded, the def among several of\n"
       "that name in source_py_path that begins that code is the one rewritten."},
      py::cpp_function([ctx](py::handle input_json_path, py::handle output_json_path, py::handle func_name,
                             py::handle model, py::handle api_key, py::handle provider, py::handle verbose,
                             py::handle objective, py::handle class_name, py::handle source_py_path,
                             py::handle backend_url, py::handle runner_id, py::handle token,
                             py::handle first_line) {
        // func_name is checked first, so a non-str name raises TypeError before any setting is
        // validated.
        argcheck::str(func_name, "func_name");
        // Model, key, provider, objective, verbosity and the three proxy arguments are validated
        // together into one Settings value that the rewrite reads from.
        llm::Settings s =
            llm::Settings::check(model, api_key, provider, objective, verbose, backend_url, runner_id, token);
        argcheck::str_or_none(class_name, "class_name");
        if (!first_line.is_none() && !PyLong_CheckExact(first_line.ptr()))
          py_util::raise(PyExc_TypeError, "first_line must be an int or None, not " +
                                              py_util::type_name(first_line.ptr()));
        // The two document paths and source_py_path are not checked here; the rewrite converts
        // them with llm::path_of and fspath.
        jsonrewrite::refactor_single_function(ctx, input_json_path, output_json_path, func_name, class_name,
                                              source_py_path, s, first_line);
      }));

  // No first_line is exposed, so the C++ default None is passed and the entry look-up runs without
  // it.
  pyfunc::define(
      m,
      {"update_function_in_json", "json_path, func_name, new_lines, new_code, class_name=None, source_py_path=None",
       {{"json_path", "str | Path"}, {"func_name", "str"}, {"new_lines", "list"}, {"new_code", "list"},
        {"class_name", "Optional[str]"}, {"source_py_path", "Optional[str | Path]"}, {"return", "None"}},
       "Sets lines = new_lines and function_code = new_code[0] on the function's entry and writes\n"
       "the whole document back (two-space indentation, non-ASCII characters unescaped)."},
      py::cpp_function([ctx](py::handle json_path, py::handle func_name, py::handle new_lines, py::handle new_code,
                             py::handle class_name, py::handle source_py_path) {
        argcheck::str(func_name, "func_name");
        argcheck::list(new_lines, "new_lines");
        // Only the list type is checked here; new_code being non-empty with a list or None first
        // item is checked in set_entry, after the document has been read.
        argcheck::list(new_code, "new_code");
        argcheck::str_or_none(class_name, "class_name");
        // If no entry matches, the document is still written back in the two-space layout.
        jsonrewrite::update_function_in_json(ctx, json_path, func_name, new_lines, new_code, class_name,
                                             source_py_path);
      }));

  // Bound directly to the C++ function, with no argument checks of its own.
  pyfunc::define(m,
                 {"_to_lines", "obj", {{"return", "List[str]"}},
                  "The refactorer's answer as a new list of str (None gives an empty list; a text is split\n"
                  "into lines)."},
                 py::cpp_function(&jsonrewrite::to_lines));

  // Bound directly; the result is a new list, and the argument is left unchanged.
  pyfunc::define(m,
                 {"_strip_trailing_blanks", "lines", {{"lines", "List[str]"}, {"return", "List[str]"}},
                  "A new list: lines without its trailing empty or white-space-only lines."},
                 py::cpp_function(&llm::strip_trailing_blank_lines));

  // Copy mode: the output document must already exist, and its entries are updated in place.
  pyfunc::define(
      m,
      {"refactor_json_via_modulev2",
       "input_json_path, output_json_path, *, " + llm::model_param(llm::kDefaultModel) +
           ", api_key=None, provider=None, verbose=True, objective='loc', "
           "proxyrelay_backend_url=None, proxyrelay_runner_id=None, proxyrelay_token=None",
       llm::join({{{"input_json_path", "str | Path"}, {"output_json_path", "str | Path"}}, llm::settings_annotations(),
                  llm::proxy_annotations(), kReturnsNone}),
       "Rewrites every function of the input document with the LLM into the output document (an\n"
       "existing copy of it), giving each a new line span so that a function that grew pushes the\n"
       "following ones (and the blocks after it) down and at least two blank lines stay between them."},
      py::cpp_function([ctx](py::handle input_json_path, py::handle output_json_path, py::handle model,
                             py::handle api_key, py::handle provider, py::handle verbose, py::handle objective,
                             py::handle backend_url, py::handle runner_id, py::handle token) {
        llm::Settings s =
            llm::Settings::check(model, api_key, provider, objective, verbose, backend_url, runner_id, token);
        // false keeps the output's own entries and block spans, shifting the blocks that follow a
        // function that grew.
        jsonrewrite::rewrite_document(ctx, input_json_path, output_json_path, s, false);
      }));

  // Takes no proxyrelay arguments, unlike the copy-mode rewrite.
  pyfunc::define(
      m,
      {"refactor_json_via_module",
       "input_json_path, output_json_path, *, " + llm::model_param(llm::kDefaultModel) +
           ", api_key=None, provider=None, verbose=True, objective='loc'",
       llm::join({{{"input_json_path", "str | Path"}, {"output_json_path", "str | Path"}}, llm::settings_annotations(),
                  kReturnsNone}),
       "Rewrites every function of the input document with the LLM and writes them alone, with\n"
       "their new spans, into a new minimal document at the output path."},
      py::cpp_function([ctx](py::handle input_json_path, py::handle output_json_path, py::handle model,
                             py::handle api_key, py::handle provider, py::handle verbose, py::handle objective) {
        // Settings::check is called here without the three proxy arguments.
        llm::Settings s = llm::Settings::check(model, api_key, provider, objective, verbose);
        // true writes only name, lines and simplified_code for each function, into a fresh
        // four-space, ASCII-escaped document.
        jsonrewrite::rewrite_document(ctx, input_json_path, output_json_path, s, true);
      }));
}
