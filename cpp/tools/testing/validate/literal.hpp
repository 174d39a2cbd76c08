// A native reader for the common shapes of recorded repr texts: None, True,
// False, decimal integers, floats, quoted text without escapes, and lists,
// tuples, dicts and sets of those. It gives exactly what ast.literal_eval
// gives for such a text; any text outside that subset (escapes, prefixes,
// underscores, complex numbers, white space at either end, set(), deep
// nesting, ...) is not read here and goes to ast.literal_eval.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

namespace vm::validate {

namespace py = pybind11;

// The value of `text` (a str), or nullopt when the text is outside the
// subset or does not read (the caller then asks ast.literal_eval).
std::optional<py::object> read_simple_literal(PyObject* text);

}  // namespace vm::validate
