/*
 * Builds a module-level Python function from a def parameter list. It compiles a two-line def
 * whose body passes every bound parameter, in order, to a native callable. param_names produces
 * the names for that forwarding call. define runs the source in a fresh namespace, takes the
 * function back out, sets its metadata and binds it on the module.
 */
#include "common/pyfunc.hpp"

#include "common/text.hpp"

namespace vm::pyfunc {

namespace {

// The parameter names of a def parameter list, in order (variadic ones
// without their stars).
std::vector<std::string> param_names(std::string_view params) {
  std::vector<std::string> names;
  for (std::string_view item : text::split(params, ",")) {
    item = text::strip(item);
    if (item.empty() || item == "*" || item == "/") continue;
    // A name ends at its default or its annotation, so "depth=1" gives "depth" and "token: str"
    // gives "token".
    size_t end = item.find_first_of("=:");
    std::string_view name = text::strip(item.substr(0, end));
    // *args and **kwargs reach the native side as the tuple and the dict the
    // interpreter collected.
    while (!name.empty() && name[0] == '*') name.remove_prefix(1);
    names.emplace_back(name);
  }
  return names;
}

}  // namespace

py::object define(py::module_& m, const Function& fn, py::object impl) {
  std::string module_name = py::str(m.attr("__name__"));
  std::vector<std::string> names = param_names(fn.params);
  std::string call = text::join(names, ", ");
  // For params "url, dest, *, token=None" the body is "return __impl(url, dest, token)", so
  // keyword-only parameters still reach impl positionally.
  std::string src = "def " + fn.name + "(" + fn.params + "):\n    return __impl(" + call + ")\n";

  py::dict ns;
  ns["__builtins__"] = py::module_::import("builtins");
  ns["__name__"] = py::str(module_name);
  ns["__impl"] = impl;
  std::string filename = "<" + module_name + ">";
  PyObject* code = Py_CompileString(src.c_str(), filename.c_str(), Py_file_input);
  if (!code) throw py::error_already_set();
  py::object code_obj = py::reinterpret_steal<py::object>(code);
  // ns serves as both globals and locals, so the def stores the function in ns, where __impl
  // resolves as a global at call time.
  PyObject* res = PyEval_EvalCode(code_obj.ptr(), ns.ptr(), ns.ptr());
  if (!res) throw py::error_already_set();
  Py_DECREF(res);

  py::object f = ns[fn.name.c_str()];
  f.attr("__module__") = py::str(module_name);
  f.attr("__qualname__") = py::str(fn.name);
  f.attr("__doc__") = fn.doc.empty() ? py::object(py::none()) : py::object(text::to_py(fn.doc));
  py::dict ann;
  for (const auto& [k, v] : fn.annotations) ann[text::to_py(k)] = text::to_py(v);
  f.attr("__annotations__") = ann;
  m.attr(fn.name.c_str()) = f;
  return f;
}

}  // namespace vm::pyfunc
