// Metadata documents as the rewrites read and write them, and the update of
// one function entry.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vm::jsonrewrite {

namespace py = pybind11;

// What the rewrites look up on their own module at call time (the names
// bound when the module loaded: LLMProviderError, _find_fn_in_class) and the
// refactor core of tools.LLM.refactor.
struct Context {
  py::object module;        // tools.LLM.jsonrewrite
  py::object refactor_mod;  // tools.LLM.refactor

  py::object provider_error() const { return module.attr("LLMProviderError"); }
  // With first_line (the first line of the code whose calls were recorded),
  // the def among several of the name that begins that code.
  py::object find_fn(py::handle functions, py::handle name, py::handle class_name, py::handle source,
                     py::handle first_line = py::none()) const;
  // refactor_function_lines(lines, **kwargs) of tools.LLM.refactor.
  py::object refactor(py::handle lines, const py::dict& kwargs) const;
};

// The text of a document file as open(path, encoding="utf-8").read() gives
// it (strict UTF-8, universal newlines), as UTF-8 bytes.
std::string read_document_text(const std::string& path);
// json.loads of such a text.
py::object parse_json(const std::string& text);
// open(path, encoding="utf-8") + json.load.
py::object read_json(const std::string& path);
// doc.get("functions", []).
py::object functions_of(py::handle doc);
// The document as UTF-8 JSON text, indented by two spaces, non-ASCII
// characters as they are; a lone surrogate raises UnicodeEncodeError.
std::string text_indent2(py::handle doc);
// The minimal document's layout: four spaces, every non-ASCII character
// escaped.
std::string text_indent4_ascii(py::handle doc);
// Replaces the file whole (temporary file beside it, then rename).
void replace_file(const std::string& path, const std::string& text);

// Sets lines and function_code of a found entry (new_code[0] must be a list
// or None; an empty new_code raises IndexError).
void set_entry(py::handle entry, py::handle new_lines, py::handle new_code);

// update_function_in_json after its argument checks.
void update_function_in_json(const Context& ctx, py::handle json_path, py::handle func_name, py::handle new_lines,
                             py::handle new_code, py::handle class_name, py::handle source_py_path,
                             py::handle first_line = py::none());

// Prints through sys.stdout.
void say(const std::string& text);

// str(obj) as UTF-8.
std::string str_of(py::handle obj);

}  // namespace vm::jsonrewrite
