// tools.languages.langbridge: the module's load-time imports and the class
// Langbridge, made by the base's own metaclass from eight functions that
// bind as methods. The work is in forward and deps.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "common/module_init.hpp"
#include "common/pyfunc.hpp"
#include "tools/languages/langbridge/langbridge.hpp"

namespace py = pybind11;
using namespace vm;

namespace {

// Fixed module name, used both for the scratch module below and for the class body's __module__,
// so the functions and the class name tools.languages.langbridge as their module whatever
// VELMORA_MODULE_NAME expands to.
constexpr const char* kModuleName = "tools.languages.langbridge";

// One method of the class. It pairs its Python-facing description with the C++ function that does
// the work: the name, parameter text beginning with self, annotations, and a fourth field left
// empty in the table below.
struct Method {
  pyfunc::Function fn;
  py::cpp_function impl;
};

}  // namespace

VELMORA_MODULE(VELMORA_MODULE_NAME, m) {
  m.doc() = "The Python implementation of the language adapter.";

  // Imported once, while the module loads, and kept as attributes of the module; a failing import
  // makes loading this module fail.
  m.attr("subprocess") = py::module_::import("subprocess");
  m.attr("sys") = py::module_::import("sys");
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  m.attr("Optional") = py::module_::import("typing").attr("Optional");
  // The base class is kept both as an attribute and locally, because its type is the metaclass
  // used at the end.
  py::object base = py::module_::import("tools.languages.base").attr("LanguageAdapter");
  m.attr("LanguageAdapter") = base;
  // The C++ constant becomes a Python float attribute. install_dependencies reads this attribute
  // back at each call, so setting it from Python changes the time-out of later installs.
  m.attr("_PIP_TIMEOUT_S") = py::float_(langbridge::kPipTimeoutS);

  // Every parameter text starts with self, and each C++ function takes it as its first argument.
  // That is what lets these plain functions bind as methods once they sit in the class body.
  const std::vector<Method> methods = {
      {{"discover_functions", "self, repo_dir, metadata_dir, builtin_methods_file",
        {{"repo_dir", "Path"}, {"metadata_dir", "Path"}, {"builtin_methods_file", "str"}, {"return", "None"}},
        ""},
       py::cpp_function(&langbridge::discover_functions)},
      {{"generate_directory_summary", "self, metadata_dir", {{"metadata_dir", "Path"}, {"return", "None"}}, ""},
       py::cpp_function(&langbridge::generate_directory_summary)},
      {{"discover_launchscan", "self, repo_dir, scan_dir=None",
        {{"repo_dir", "Path"}, {"scan_dir", "Optional[Path]"}, {"return", "list[str]"}},
        ""},
       py::cpp_function(&langbridge::discover_launchscan)},
      {{"generate_launchscan_summary", "self, metadata_dir, repo_dir",
        {{"metadata_dir", "Path"}, {"repo_dir", "Path"}, {"return", "None"}},
        ""},
       py::cpp_function(&langbridge::generate_launchscan_summary)},
      {{"discover_pytest_ids", "self, script_path", {{"script_path", "Path"}, {"return", "list[str]"}}, ""},
       py::cpp_function(&langbridge::discover_pytest_ids)},
      {{"capture_io", "self, entry_script, target_functions, repo_root, output_file, pytest_test_ids=None",
        {{"entry_script", "str"},
         {"target_functions", "Optional[list[str]]"},
         {"repo_root", "str"},
         {"output_file", "str"},
         {"pytest_test_ids", "Optional[list[str]]"},
         {"return", "None"}},
        ""},
       py::cpp_function(&langbridge::capture_io)},
      {{"rebuild_source", "self, json_root, output_root",
        {{"json_root", "str | Path"}, {"output_root", "str | Path"}, {"return", "None"}},
        ""},
       py::cpp_function(&langbridge::rebuild_source)},
      {{"install_dependencies", "self, packages", {{"packages", "list[str]"}, {"return", "None"}}, ""},
       py::cpp_function(&langbridge::install_dependencies)},
  };

  // The functions are made in a scratch module of this module's name, so
  // that they report this module as theirs without becoming its attributes.
  py::module_ scratch = py::reinterpret_borrow<py::module_>(
      py::module_::import("types").attr("ModuleType")(kModuleName));
  // The class namespace as a class statement would fill it: __module__ and __qualname__ first,
  // then one entry per method under its own name, in table order.
  py::dict body;
  body["__module__"] = py::str(kModuleName);
  body["__qualname__"] = py::str("Langbridge");
  for (const Method& method : methods) {
    // Each function is defined in the scratch module, then its __qualname__ is rewritten from the
    // bare name to Langbridge.<name>, e.g. Langbridge.capture_io, to match its place in the class.
    py::object f = pyfunc::define(scratch, method.fn, method.impl);
    f.attr("__qualname__") = py::str("Langbridge." + method.fn.name);
    body[py::str(method.fn.name)] = f;
  }
  // type(base), with its reference count raised. Calling it as metaclass(name, bases, namespace)
  // gives Langbridge the same metaclass a class statement deriving from LanguageAdapter would
  // pick.
  py::object metaclass = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(base.ptr())));
  m.attr("Langbridge") = metaclass(py::str("Langbridge"), py::make_tuple(base), body);
}
