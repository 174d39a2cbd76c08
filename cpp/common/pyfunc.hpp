// Module-level functions whose arguments the interpreter itself binds.
//
// A function made here is a genuine Python function: a two-line trampoline
// `def name(<params>): return impl(<names>)` compiled once when the module
// loads, whose body hands the bound arguments, in parameter order, to a
// native callable. Missing, surplus, repeated and unexpected arguments
// therefore raise the interpreter's own TypeError texts, and
// `inspect.signature`, `__defaults__`, `__kwdefaults__`, `__doc__` and
// `__annotations__` are what a function written in Python would have. The
// native side never sees a badly shaped call, and no argument value (a
// secret, say) is ever echoed in a binding error.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

namespace vm::pyfunc {

namespace py = pybind11;

struct Function {
  std::string name;
  // The parameter list as written in a def statement, e.g.
  // "url, dest, *, token=None, branch=None, depth=1". Defaults must be
  // literals: they are evaluated once, like a def's.
  std::string params;
  // Annotation texts, parameter name to text; "return" for the result.
  // The dictionary keeps this order.
  std::vector<std::pair<std::string, std::string>> annotations;
  std::string doc;  // empty: no docstring (None)
};

// Defines `fn.name` in module `m`; `impl` is called with every parameter
// positionally, in the order of `fn.params`. Returns the function object.
py::object define(py::module_& m, const Function& fn, py::object impl);

}  // namespace vm::pyfunc
