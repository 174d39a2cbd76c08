// tools.LLM.jsonrewrite: LLM-rewritten functions written back into metadata
// documents, for one named function or for every function of a document.
#include <pybind11/pybind11.h>

#include "common/argcheck.hpp"
#include "common/pyfunc.hpp"
#include "tools/LLM/jsonrewrite/document.hpp"
#include "tools/LLM/jsonrewrite/rewrite.hpp"
#include "tools/LLM/refactor/support.hpp"

namespace py = pybind11;
using namespace vm;
using vm::jsonrewrite::Context;
using vm::jsonrewrite::Request;

namespace {

py::object borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

// The checks shared by the rewrite operations: model and objective str;
// provider, proxy URL and token str or None; the runner id an int or None.
Request make_request(py::handle model, py::handle api_key, py::handle provider, py::handle verbose,
                     py::handle objective) {
  argcheck::str(model, "model");
  argcheck::str_or_none(provider, "provider");
  argcheck::str(objective, "objective");
  Request r;
  r.verbose = argcheck::to_bool(verbose);
  r.kwargs["model"] = borrow(model);
  r.kwargs["api_key"] = borrow(api_key);
  r.kwargs["provider"] = borrow(provider);
  r.kwargs["objective"] = borrow(objective);
  return r;
}

void add_proxy(Request& r, py::handle backend_url, py::handle runner_id, py::handle token) {
  argcheck::str_or_none(backend_url, "proxyrelay_backend_url");
  py::object rid = argcheck::to_int_or_none(runner_id, "proxyrelay_runner_id");
  argcheck::str_or_none(token, "proxyrelay_token");
  r.kwargs["proxyrelay_backend_url"] = borrow(backend_url);
  r.kwargs["proxyrelay_runner_id"] = rid;
  r.kwargs["proxyrelay_token"] = borrow(token);
}

}  // namespace

PYBIND11_MODULE(jsonrewrite, m) {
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
  py::module_ refactor_mod = py::module_::import("tools.LLM.refactor");
  m.attr("simplify_function_from_file") = refactor_mod.attr("simplify_function_from_file");
  m.attr("_find_fn_in_class") = refactor_mod.attr("_find_fn_in_class");

  Context ctx{borrow(m), borrow(refactor_mod)};

  const std::vector<std::pair<std::string, std::string>> llm_annotations = {
      {"model", "str"}, {"api_key", "Optional[str]"}, {"provider", "Optional[str]"}, {"verbose", "bool"},
      {"objective", "str"}};
  auto with = [&](std::vector<std::pair<std::string, std::string>> head,
                  std::vector<std::pair<std::string, std::string>> tail) {
    head.insert(head.end(), llm_annotations.begin(), llm_annotations.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::vector<std::pair<std::string, std::string>> proxy_annotations = {
      {"proxyrelay_backend_url", "Optional[str]"}, {"proxyrelay_runner_id", "Optional[int]"},
      {"proxyrelay_token", "Optional[str]"}, {"return", "None"}};

  pyfunc::define(
      m,
      {"refactor_single_function",
       "input_json_path, output_json_path, func_name, *, model='gpt-4o', api_key=None, provider=None, "
       "verbose=True, objective='loc', class_name=None, source_py_path=None, proxyrelay_backend_url=None, "
       "proxyrelay_runner_id=None, proxyrelay_token=None",
       with({{"input_json_path", "str | Path"}, {"output_json_path", "str | Path"}, {"func_name", "str"}},
            [&] {
              auto t = std::vector<std::pair<std::string, std::string>>{
                  {"class_name", "Optional[str]"}, {"source_py_path", "Optional[str | Path]"}};
              t.insert(t.end(), proxy_annotations.begin(), proxy_annotations.end());
              return t;
            }()),
       "Rewrites the function func_name of the input document with the LLM and stores the new code,\n"
       "spanning [start, start + n - 1] from its recorded start, in the existing output document.\n"
       "A failed rewrite keeps the function's own code; LLMProviderError is raised again."},
      py::cpp_function([ctx](py::handle input_json_path, py::handle output_json_path, py::handle func_name,
                             py::handle model, py::handle api_key, py::handle provider, py::handle verbose,
                             py::handle objective, py::handle class_name, py::handle source_py_path,
                             py::handle backend_url, py::handle runner_id, py::handle token) {
        argcheck::str(func_name, "func_name");
        Request r = make_request(model, api_key, provider, verbose, objective);
        argcheck::str_or_none(class_name, "class_name");
        add_proxy(r, backend_url, runner_id, token);
        r.kwargs["verbose"] = py::bool_(r.verbose);
        jsonrewrite::refactor_single_function(ctx, input_json_path, output_json_path, func_name, class_name,
                                              source_py_path, r);
      }));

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
        argcheck::list(new_code, "new_code");
        argcheck::str_or_none(class_name, "class_name");
        jsonrewrite::update_function_in_json(ctx, json_path, func_name, new_lines, new_code, class_name,
                                             source_py_path);
      }));

  pyfunc::define(m,
                 {"_to_lines", "obj", {{"return", "List[str]"}},
                  "The refactorer's answer as a new list of str (None gives an empty list; a text is split\n"
                  "into lines)."},
                 py::cpp_function(&jsonrewrite::to_lines));

  pyfunc::define(m,
                 {"_strip_trailing_blanks", "lines", {{"lines", "List[str]"}, {"return", "List[str]"}},
                  "A new list: lines without its trailing empty or white-space-only lines."},
                 py::cpp_function(&refactor::strip_trailing_blank_lines));

  pyfunc::define(
      m,
      {"refactor_json_via_modulev2",
       "input_json_path, output_json_path, *, model='gpt-5', api_key=None, provider=None, verbose=True, "
       "objective='loc', proxyrelay_backend_url=None, proxyrelay_runner_id=None, proxyrelay_token=None",
       with({{"input_json_path", "str | Path"}, {"output_json_path", "str | Path"}}, proxy_annotations),
       "Rewrites every function of the input document with the LLM into the output document (an\n"
       "existing copy of it), giving each a new line span so that a function that grew pushes the\n"
       "following ones (and the blocks after it) down and at least two blank lines stay between them."},
      py::cpp_function([ctx](py::handle input_json_path, py::handle output_json_path, py::handle model,
                             py::handle api_key, py::handle provider, py::handle verbose, py::handle objective,
                             py::handle backend_url, py::handle runner_id, py::handle token) {
        argcheck::str_or_none(api_key, "api_key");
        Request r = make_request(model, api_key, provider, verbose, objective);
        add_proxy(r, backend_url, runner_id, token);
        jsonrewrite::rewrite_document(ctx, input_json_path, output_json_path, r, false);
      }));

  pyfunc::define(
      m,
      {"refactor_json_via_module",
       "input_json_path, output_json_path, *, model='gpt-5', api_key=None, provider=None, verbose=True, "
       "objective='loc'",
       with({{"input_json_path", "str | Path"}, {"output_json_path", "str | Path"}}, {{"return", "None"}}),
       "Rewrites every function of the input document with the LLM and writes them alone, with\n"
       "their new spans, into a new minimal document at the output path."},
      py::cpp_function([ctx](py::handle input_json_path, py::handle output_json_path, py::handle model,
                             py::handle api_key, py::handle provider, py::handle verbose, py::handle objective) {
        argcheck::str_or_none(api_key, "api_key");
        Request r = make_request(model, api_key, provider, verbose, objective);
        jsonrewrite::rewrite_document(ctx, input_json_path, output_json_path, r, true);
      }));
}
