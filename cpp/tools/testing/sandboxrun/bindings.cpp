// tools.testing.sandboxrun: argument checks and conversion only.
#include <pybind11/pybind11.h>

#include "common/pyutil.hpp"
#include "tools/testing/sandboxrun/sandboxrun.hpp"

namespace py = pybind11;
using vm::py_util::type_name;

namespace {

[[noreturn]] void refuse(const char* name, const char* expected, py::handle given) {
  vm::py_util::raise(PyExc_TypeError, std::string(name) + " must be " + expected + ", not " + type_name(given.ptr()));
}

py::str need_str(py::handle v, const char* name) {
  if (!PyUnicode_CheckExact(v.ptr())) refuse(name, "str", v);
  return py::reinterpret_borrow<py::str>(v);
}

py::object need_list_or_none(py::handle v, const char* name) {
  if (!v.is_none() && !PyList_CheckExact(v.ptr())) refuse(name, "a list or None", v);
  return py::reinterpret_borrow<py::object>(v);
}

double need_real(py::handle v, const char* name) {
  if (!PyFloat_Check(v.ptr()) && !PyLong_Check(v.ptr())) {
    py::object real = py::module_::import("numbers").attr("Real");
    if (!py::isinstance(v, real)) refuse(name, "a real number", v);
  }
  double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

py::tuple run_collect_subprocess(py::object script, py::object target_functions, py::object repo_root,
                                 py::object output_file, py::object pytest_test_ids, py::object timeout_s,
                                 py::object env) {
  vm::sandboxrun::CollectRequest req{
      need_str(script, "script"),
      need_list_or_none(target_functions, "target_functions"),
      need_str(repo_root, "repo_root"),
      need_str(output_file, "output_file"),
      need_list_or_none(pytest_test_ids, "pytest_test_ids"),
      need_real(timeout_s, "timeout_s"),
      env,
  };
  if (!env.is_none() && !PyDict_CheckExact(env.ptr())) refuse("env", "a dict or None", env);
  return vm::sandboxrun::run_collect(req);
}

}  // namespace

PYBIND11_MODULE(sandboxrun, m) {
  m.doc() =
      "Sandboxed collection runs: the call recorder on one entry script in a child interpreter with an "
      "allow-listed environment and a hard time-out.";
  m.def("build_restricted_env", &vm::sandboxrun::build_restricted_env,
        "The default environment of a collection child: the allow-listed variables of this process, fixed "
        "interpreter settings, and PYTHONPATH from the module search path.");
  m.def("run_collect_subprocess", &run_collect_subprocess, py::arg("script"), py::kw_only(),
        py::arg("target_functions"), py::arg("repo_root"), py::arg("output_file"), py::arg("pytest_test_ids"),
        py::arg("timeout_s"), py::arg("env") = py::none(),
        "Runs collect_function_io on one script in a child interpreter and returns "
        "(timed_out, returncode, stderr_text).");
}
