/*
 * Reads an analytics JSON document, picks one entry from its "functions" list and passes that
 * entry's function_code to the refactor core. load_function_code does the reading and the choice.
 * simplify_function_from_file adds the existence check and the LLM call. main wraps both in an
 * argparse command line that prints the returned lines joined by newlines.
 */
#include "tools/LLM/refactor/simplify.hpp"

#include <string>

#include "common/argcheck.hpp"
#include "common/fsutil.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "tools/LLM/refactor/lookup.hpp"
#include "tools/LLM/llmcommon/entries.hpp"

namespace vm::refactor {

using llm::entry_get;
using llm::path_of;
using py_util::truthy;

using namespace pybind11::literals;

py::object load_function_code(py::handle analytics_file, py::handle function_name, py::handle class_name,
                              py::handle source_py_path) {
  argcheck::str_or_none(function_name, "function_name");
  argcheck::str_or_none(class_name, "class_name");
  // A file that cannot be read, or text that is not JSON, raises from here unchanged.
  std::string text = fs::read_text(text::fspath(analytics_file));
  py::object doc = py::module_::import("json").attr("loads")(text::to_py(text));
  // A top-level JSON value that is not an object has no get method, so it raises AttributeError
  // here.
  py::object functions = doc.attr("get")("functions", py::list());
  // A missing "functions" key and an empty list both reach this ValueError.
  if (!truthy(functions)) py_util::raise(PyExc_ValueError, "No functions found in analytics JSON.");
  // With no name, the first entry is taken and no class or source lookup runs.
  if (function_name.is_none()) return functions[py::int_(0)]["function_code"];
  // No first_line is passed, so among several entries of the name only the class and its bases
  // decide.
  py::object entry = find_fn_in_class(functions, function_name, class_name, source_py_path);
  if (entry.is_none()) {
    py::list names;
    // The message lists every entry's name; an entry without one shows as None.
    for (py::handle f : py::iter(functions)) names.append(entry_get(f, "name"));
    std::string msg = "Function '" + text::to_utf8(function_name) +
                      "' not found. Available: " + text::to_utf8(py::repr(names));
    py_util::raise(PyExc_ValueError, msg);
  }
  return entry["function_code"];
}

py::object simplify_function_from_file(py::handle analytics_file, py::handle function_name, py::handle class_name,
                                       py::handle source_py_path, const llm::Settings& s) {
  std::string path = path_of(analytics_file);
  // Existence is checked on the normalized path text, which is also what the error message and the
  // load below use.
  if (!fs::exists(path)) {
    // The exception is built as an instance carrying the message, then set as the current error so
    // pybind11 rethrows it unchanged.
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_FileNotFoundError)(
        text::to_py("Analytics file not found: ") + text::fs_to_py(path));
    PyErr_SetObject(PyExc_FileNotFoundError, exc.ptr());
    throw py::error_already_set();
  }
  py::object lines = load_function_code(text::fs_to_py(path), function_name, class_name, source_py_path);
  return refactor_function_lines(lines, s);
}

void main(py::handle argv) {
  py::object argparse = py::module_::import("argparse");
  py::object parser =
      argparse.attr("ArgumentParser")("description"_a = "LLM-powered function simplifier (reads Analytics JSON).");
  parser.attr("add_argument")("analytics", "help"_a = "Path to analytics.json");
  parser.attr("add_argument")("--name", "default"_a = py::none(), "help"_a = "Function name (default: first function)");
  parser.attr("add_argument")("--model", "default"_a = llm::kDefaultModel,
                              "help"_a = "OpenAI model (e.g., gpt-5, gpt-4.1, gpt-4o-mini)");
  py::object args = parser.attr("parse_args")(argv);
  py::object model = args.attr("model");
  // The command line has no key, provider or proxy options: objective is fixed at "loc" and
  // verbose is off.
  llm::Settings s = llm::Settings::check(model, py::none(), py::none(), py::str("loc"), py::bool_(false));
  py::object name = args.attr("name");
  argcheck::str_or_none(name, "function_name");
  // No class name or source path is given, so the first entry with the name wins.
  py::object lines = simplify_function_from_file(args.attr("analytics"), name, py::none(), py::none(), s);
  // str.join needs a list of str; a None answer from the back end raises TypeError here.
  py::object text = py::str("\n").attr("join")(lines);
  py::module_::import("builtins").attr("print")(text);
}

}  // namespace vm::refactor
