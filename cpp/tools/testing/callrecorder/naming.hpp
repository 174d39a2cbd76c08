// Runtime function names and the repository-root test.
//
// Paths here are file-system bytes (text::fspath); module parts and names
// are UTF-8 text (lone surrogates in their generalised form).
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vm::callrecorder::naming {

namespace py = pybind11;

// os.fspath(p) as pathlib accepts it (str or a path-like giving str; bytes
// are refused with TypeError), as file-system bytes.
std::string path_bytes(py::handle p);

// Path(p).resolve() (not strict): absolute, links resolved, relative names
// taken from the current working folder. Raises ValueError for an embedded
// NUL and the OSError of a lost working folder.
std::string resolve(std::string_view p);

// Path(p).relative_to(root) for normalised paths, lexical and component-wise:
// nullopt when p is not root or below it; "" when p is root itself.
std::optional<std::string> relative_to(std::string_view p, std::string_view root);

// The module part of a relative path: its components, the last suffix of
// the last one removed, joined by "."; nullopt when rel is empty (pathlib
// refuses to drop the suffix of an empty name). The result is UTF-8 text.
std::optional<std::string> module_part(std::string_view rel);

// _is_under_root: whether `filename` (resolved) is `root` or lies below it.
// Every ordinary failure to build or resolve the path gives false.
bool is_under_root(py::handle filename, std::string_view root);

// Resolves a file name for the root test; false (error cleared) when it
// cannot be resolved. Errors outside the Exception family propagate.
bool try_resolve(py::handle filename, std::string& out);

// ---- which function runs a code object
//
// A call is named by the function whose code ran: the module part, then
// the code's qualified name ("Outer.Inner.method", "Cls.static_method",
// "function"), whatever the function's parameters are called. Reading what
// a decorator wraps runs no code of the program: only objects' own
// dictionaries and the interpreter's method types are looked at.

// Wrappers followed to the function they wrap, at most.
constexpr int kMaxHops = 16;

// obj.__dict__[name] read from the object's own dictionary, without an
// attribute look-up; borrowed, or null. Never for a class.
PyObject* own_dict_item(PyObject* obj, const char* name);

// What `v` stands for one step further in: the function a static or class
// method holds, or what a wrapper names as `__wrapped__` (functools.wraps,
// lru_cache) or a cached property as `func`; borrowed, or null. A
// property is opened by `property_parts`.
PyObject* inner_callable(PyObject* v);

// fget, fset and fdel of an exact property (new references, those present).
std::vector<py::object> property_parts(PyObject* v);

// The innermost function behind `v` (a function, a static or class method,
// a property's getter, a decorator's wrapper); borrowed, or null.
PyObject* underlying_function(PyObject* v);

// The qualified name of a function's code: co_qualname where the code
// keeps it (and `from_code`), else the function's __qualname__; a null
// object when neither is text.
py::object function_qualname(PyObject* fn, bool from_code = true);

}  // namespace vm::callrecorder::naming
