// Parsing Python source with the interpreter's own parser, guarded against
// very deep nesting.
//
// Turning a deeply nested parse into Python objects recurses on the C stack;
// on CPython 3.10 a long operator chain overflows the default stack and
// kills the process. The work therefore runs on a helper thread with a large
// stack, which the caller waits for without holding the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string_view>

namespace vm::pyparse {

namespace py = pybind11;

// Runs fn (with the GIL held) on a thread with a 1 GiB stack and returns
// when it is done. A Python error raised by fn is raised again here; any
// other C++ exception is reported as RuntimeError. Call with the GIL held.
void with_big_stack(const std::function<void()>& fn);

// ast.parse(source, filename) on the large stack. Any parse error
// propagates (SyntaxError, ValueError for NUL bytes, MemoryError,
// RecursionError).
py::object parse(py::handle source, std::string_view filename = "<unknown>");

// Same, but a source the parser refuses (SyntaxError and its subclasses,
// ValueError, MemoryError, RecursionError) gives nullopt. Other errors
// propagate.
std::optional<py::object> try_parse(py::handle source, std::string_view filename = "<unknown>");

// True for the errors try_parse treats as "does not parse".
bool is_parse_failure(const py::error_already_set& e);

}  // namespace vm::pyparse
