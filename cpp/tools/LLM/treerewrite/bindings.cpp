// tools.LLM.treerewrite: the document rewrites applied to a whole metadata
// tree or to the documents of a list of target functions.
#include <pybind11/pybind11.h>

#include "common/module_init.hpp"
#include "common/argcheck.hpp"
#include "common/pyfunc.hpp"
#include "common/pyutil.hpp"
#include "tools/LLM/treerewrite/tree.hpp"

namespace py = pybind11;
using namespace vm;
using vm::llm::Settings;
using vm::py_util::borrow;

// Initialises the module: its docstring, three re-exported rewrite functions and three tree
// functions.
VELMORA_MODULE(VELMORA_MODULE_NAME, m) {
  m.doc() =
      "Refactoring of a whole metadata tree, or of a list of target functions.\n\n"
      "refactor_directory_jsonsv2 copies every '.json' document of json_root to the same place\n"
      "under output_root and rewrites every function of the copy; refactor_target_functions finds\n"
      "the document of each fully-qualified name, copies it once and rewrites that function in the\n"
      "copy; refactor_directory_jsons writes a minimal document of rewritten functions per input\n"
      "document. A failing document or target, LLMProviderError included, is printed and skipped.";

  // Bound when the module loads; a failing import fails the load.
  py::module_ jsonrewrite = py::module_::import("tools.LLM.jsonrewrite");
  // The three jsonrewrite functions become attributes of this module. The import runs once at
  // load, so a broken jsonrewrite fails the import of this module.
  m.attr("refactor_json_via_module") = jsonrewrite.attr("refactor_json_via_module");
  m.attr("refactor_json_via_modulev2") = jsonrewrite.attr("refactor_json_via_modulev2");
  m.attr("refactor_single_function") = jsonrewrite.attr("refactor_single_function");

  // Each lambda captures this object by value, so every bound function keeps a reference to the
  // module. The module itself is what is handed to the tree calls.
  py::object module = borrow(m);

  using llm::Annotations;
  using llm::join;
  // The settings and proxy annotation sets are shared by the first two signatures. returns_none is
  // always placed last in each join.
  const Annotations& settings = llm::settings_annotations();
  const Annotations& proxy = llm::proxy_annotations();
  const Annotations returns_none = {{"return", "None"}};

  // Everything after the "*" in the signature text is keyword-only. The model default comes from
  // kDefaultModel, while the per-target function below uses kPerFunctionModel.
  pyfunc::define(
      m,
      {"refactor_directory_jsonsv2",
       "json_root, output_root='Refactored', *, " + llm::model_param(llm::kDefaultModel) +
           ", api_key=None, provider=None, verbose=True, objective='loc', "
           "proxyrelay_backend_url=None, proxyrelay_runner_id=None, proxyrelay_token=None",
       join({{{"json_root", "str | Path"}, {"output_root", "str | Path"}}, settings, proxy, returns_none}),
       "Copies every '.json' document under json_root to the same relative place under output_root\n"
       "and rewrites every function of each copy with refactor_json_via_modulev2."},
      py::cpp_function([module](py::handle json_root, py::handle output_root, py::handle model, py::handle api_key,
                                py::handle provider, py::handle verbose, py::handle objective,
                                py::handle backend_url, py::handle runner_id, py::handle token) {
        // Settings::check validates every setting before refactor_tree runs, so a bad model,
        // provider, objective or proxy value raises before any document is copied.
        Settings s = Settings::check(model, api_key, provider, objective, verbose, backend_url, runner_id, token);
        // false selects the copy-then-rewrite-each-function mode. The true passed by
        // refactor_directory_jsons selects the minimal-document mode.
        treerewrite::refactor_tree(module, json_root, output_root, s, false);
      }));

  pyfunc::define(
      m,
      {"refactor_target_functions",
       "target_functions, json_root, output_root, *, " + llm::model_param(llm::kPerFunctionModel) +
           ", api_key=None, provider=None, verbose=True, "
       "objective='loc', source_root=None, proxyrelay_backend_url=None, proxyrelay_runner_id=None, "
       "proxyrelay_token=None, first_lines=None",
       join({{{"target_functions", "list[str]"}, {"json_root", "str | Path"}, {"output_root", "str | Path"}},
             settings, {{"source_root", "Optional[str | Path]"}}, proxy,
             {{"first_lines", "Optional[dict[str, list[int]]]"}}, returns_none}),
       "For each fully-qualified name, finds the document of its longest existing module prefix\n"
       "under json_root, copies it once to output_root and rewrites the one function in the copy\n"
       "with refactor_single_function. first_lines maps a name to the first lines of the code its\n"
       "recorded calls ran: where that is one line, the def of the name that begins it is rewritten."},
      py::cpp_function([module](py::handle target_functions, py::handle json_root, py::handle output_root,
                                py::handle model, py::handle api_key, py::handle provider, py::handle verbose,
                                py::handle objective, py::handle source_root, py::handle backend_url,
                                py::handle runner_id, py::handle token, py::handle first_lines) {
        // target_functions must be a list, and this is checked before the settings, so a wrong
        // type here is reported first.
        argcheck::list(target_functions, "target_functions");
        Settings s = Settings::check(model, api_key, provider, objective, verbose, backend_url, runner_id, token);
        // Only None or a dict (subclasses included) pass. The keys and the lists of line numbers
        // inside are not checked here.
        if (!first_lines.is_none() && !PyDict_Check(first_lines.ptr()))
          py_util::raise(PyExc_TypeError, "first_lines must be a dict or None, not " +
                                              py_util::type_name(first_lines.ptr()));
        // source_root goes through as given, with no type check in this wrapper.
        treerewrite::refactor_targets(module, target_functions, json_root, output_root, source_root, s, first_lines);
      }));

  // This entry takes no key, provider, objective or proxy parameters, only model and verbose.
  pyfunc::define(
      m,
      {"refactor_directory_jsons",
       "json_root, output_root='Refactored', *, " + llm::model_param(llm::kDefaultModel) + ", verbose=True",
       {{"json_root", "str | Path"}, {"output_root", "str | Path"}, {"model", "str"}, {"verbose", "bool"},
        {"return", "None"}},
       "Writes, for every '.json' document under json_root, a minimal document of its rewritten\n"
       "functions at the same relative place under output_root (refactor_json_via_module)."},
      py::cpp_function([module](py::handle json_root, py::handle output_root, py::handle model, py::handle verbose) {
        // api_key and provider are None and objective is "loc", matching what the signature text
        // omits.
        Settings s = Settings::check(model, py::none(), py::none(), py::str("loc"), verbose);
        // true makes the tree call write one minimal document of rewritten functions per input
        // document instead of a full copy.
        treerewrite::refactor_tree(module, json_root, output_root, s, true);
      }));
}
