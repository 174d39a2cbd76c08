// Loading one function from its source lines and calling it in this
// interpreter, and decoding the recorded repr texts of a recorded-IO
// document back into values.
//
// Every load executes the function's file in a new module object, so module
// state created by the lines starts afresh each time. The file is compiled
// from the text it holds now: no bytecode cache is read or written (a cache
// entry of an earlier text of the same size and second would otherwise be
// run in its place). A code object is kept only while the file's bytes stay
// the same.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vm::validate {

namespace py = pybind11;

// The name of the first `def name(` found in the lines (exactly a list of
// str), as a Python str. ValueError when there is none.
py::str extract_function_name(py::handle code_lines);

// Writes <output_dir>/<name>.py (output_dir a path object) and returns that
// path object.
py::object write_function_to_file(py::handle code_lines, py::handle output_dir);

// Executes the file in a new module named func_name and returns the object
// bound to func_name in it.
py::object load_function_from_file(py::handle file_path, py::handle func_name);

// load_function_from_file(file_path, extract_function_name(code_lines))
py::object load_named(py::handle file_path, py::handle code_lines);

// Loads the function named by the lines and calls it with kwargs only.
py::object call_function(py::handle file_path, py::handle code_lines, py::handle kwargs);

// The longest text parse_literal reads as a value, in code points. Its
// texts come from children (recordings, answers): reading one builds at
// most this much (a set of equal-hash members costs the square of its
// length, some 0.2 s at this bound), and a longer one is never parsed.
inline constexpr Py_ssize_t kLiteralTextMax = Py_ssize_t{64} << 10;

// ast.literal_eval of a str, or the value itself (also when evaluating
// raises an ordinary exception, and for a text longer than
// kLiteralTextMax).
py::object parse_literal(py::handle v);

// The expected value of a recorded Output mapping (exactly a dict): None
// when empty, the decoded "return_0" alone, else a dict of decoded values.
py::object normalize_expected(py::handle expected);

// "<ClassName>: <message>" of the exception being handled.
std::string error_text(const py::error_already_set& e);

}  // namespace vm::validate
