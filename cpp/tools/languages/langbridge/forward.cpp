/*
 * Holds the argument checks shared by the adapter's methods, and the seven forwarding methods
 * themselves. Each method checks exactly the arguments it must type, looks its target function up
 * in the target module at the moment of the call through import_from, and calls it with the
 * arguments, some by keyword. Only discover_launchscan and discover_pytest_ids pass a result back,
 * after checked_list refuses anything but a list or None; the others return None. A Python
 * exception from an import or from a target function passes through unchanged.
 */
#include <string>

#include "common/pyutil.hpp"
#include "tools/languages/langbridge/langbridge.hpp"

namespace vm::langbridge {

// Always raises (declared [[noreturn]] in the header). The message names the argument, the
// expected type and the type name of what arrived.
void wrong_type(const char* name, const char* expected, py::handle got) {
  py_util::raise(PyExc_TypeError, std::string("Argument '") + name + "' has incorrect type (expected " + expected +
                                      ", got " + py_util::type_name(got.ptr()) + ")");
}

void check_str(py::handle v, const char* name) {
  // An exact check: a subclass of str is refused just like any other type.
  if (!PyUnicode_CheckExact(v.ptr())) wrong_type(name, "str", v);
}

void check_list(py::handle v, const char* name, bool none_ok) {
  // Exact as well: a list subclass or a tuple is refused, and None passes only where none_ok is
  // true.
  if (PyList_CheckExact(v.ptr()) || (none_ok && v.is_none())) return;
  wrong_type(name, "list", v);
}

namespace {

// from <module> import <name>, at the moment of the call.
py::object import_from(const char* module, const char* name) {
  py::module_ m = py::module_::import(module);
  // A lookup failure other than a missing attribute propagates unchanged. A missing attribute is
  // cleared and becomes the ImportError text that a from-import gives.
  PyObject* v = PyObject_GetAttrString(m.ptr(), name);
  if (!v) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    py_util::raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" + module + "'");
  }
  return py::reinterpret_steal<py::object>(v);
}

// A result that must be a list (or None).
py::object checked_list(py::object result) {
  // An exact check like check_list, so a list subclass returned by the target is refused with
  // TypeError.
  if (!result.is_none() && !PyList_CheckExact(result.ptr()))
    py_util::raise(PyExc_TypeError, "Expected list, got " + py_util::type_name(result.ptr()));
  return result;
}

py::object str_of(const py::object& v) {
  // str(v) as Python computes it, so a Path argument reaches the target as its text.
  PyObject* s = PyObject_Str(v.ptr());
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

}  // namespace

py::object discover_functions(py::object, py::object repo_dir, py::object metadata_dir,
                              py::object builtin_methods_file) {
  check_str(builtin_methods_file, "builtin_methods_file");
  py::object fn = import_from("tools.metadata.srcatlas", "extract_directory_structure");
  fn(repo_dir, metadata_dir, builtin_methods_file);
  return py::none();
}

py::object generate_directory_summary(py::object, py::object metadata_dir) {
  py::object fn = import_from("tools.metadata.srcatlas", "generate_directory_summary");
  fn(metadata_dir);
  return py::none();
}

py::object discover_launchscan(py::object, py::object repo_dir, py::object scan_dir) {
  py::object fn = import_from("tools.requirements.launchscan", "get_entry_scripts");
  // scan_dir is passed by keyword even when it is None, so the target's own default for it never
  // applies.
  return checked_list(fn(repo_dir, py::arg("scan_dir") = scan_dir));
}

py::object generate_launchscan_summary(py::object, py::object metadata_dir, py::object repo_dir) {
  py::object fn = import_from("tools.metadata.srcatlas", "generate_launchscan_summary");
  // The target's keyword names differ from the adapter's parameter names, and both values are sent
  // as text rather than as the objects given.
  fn(py::arg("summary_root") = str_of(metadata_dir), py::arg("repo_root") = str_of(repo_dir));
  return py::none();
}

py::object discover_pytest_ids(py::object, py::object script_path) {
  py::object fn = import_from("tools.requirements.launchscan", "extract_pytest_test_ids");
  return checked_list(fn(script_path));
}

py::object capture_io(py::object, py::object entry_script, py::object target_functions, py::object repo_root,
                      py::object output_file, py::object pytest_test_ids) {
  // All five checks come before the import, so a wrong type raises TypeError without loading the
  // recording module.
  check_str(entry_script, "entry_script");
  check_list(target_functions, "target_functions", true);
  check_str(repo_root, "repo_root");
  check_str(output_file, "output_file");
  check_list(pytest_test_ids, "pytest_test_ids", true);
  py::object fn = import_from("tools.testing.callrecorder", "collect_function_io");
  fn(entry_script, py::arg("target_functions") = target_functions, py::arg("repo_root") = repo_root,
     py::arg("output_file") = output_file, py::arg("pytest_test_ids") = pytest_test_ids);
  return py::none();
}

py::object rebuild_source(py::object, py::object json_root, py::object output_root) {
  py::object fn = import_from("tools.rebuild.rebuild", "recompile_all_jsons");
  fn(json_root, output_root);
  return py::none();
}

}  // namespace vm::langbridge
