// Fully-qualified function names listed by a metadata tree.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vm::namewalk {

namespace py = pybind11;

// Walks the tree under `root` (a path object) for entries named "*" + suffix,
// depth first, and returns "<prefix.>dotted.module.name" for every named
// entry of each document's "functions".
py::list collect_function_paths(py::object root, const std::string& prefix_utf8, py::str suffix);

}  // namespace vm::namewalk
