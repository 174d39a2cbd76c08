// tools.testing.collect: argument checks and conversion only.
#include <pybind11/pybind11.h>

#include "common/pyutil.hpp"
#include "tools/testing/collect/collect.hpp"

namespace py = pybind11;

namespace {

using vm::py_util::raise;
using vm::py_util::type_name;

py::str merge_collect_results(py::object group_dirs, py::object log_fn, py::object merged_local_dir) {
  if (!PyList_CheckExact(group_dirs.ptr()))
    raise(PyExc_TypeError, "group_dirs must be a list, not " + type_name(group_dirs.ptr()));
  return vm::collect::merge_collect_results(py::reinterpret_borrow<py::list>(group_dirs), log_fn, merged_local_dir);
}

py::list get_functions_with_test_data(py::object io_results_path, py::object filter_none_returns,
                                      py::object also_include) {
  if (!also_include.is_none() && !PySet_CheckExact(also_include.ptr()))
    raise(PyExc_TypeError, "also_include must be a set or None, not " + type_name(also_include.ptr()));
  int filter = PyObject_IsTrue(filter_none_returns.ptr());
  if (filter < 0) throw py::error_already_set();
  return vm::collect::get_functions_with_test_data(io_results_path, filter != 0, also_include);
}

}  // namespace

PYBIND11_MODULE(collect, m) {
  m.doc() = "Recorded-IO documents after collection: merging run groups and selecting functions with test data.";
  m.def("merge_collect_results", &merge_collect_results, py::arg("group_dirs"),
        py::arg("log_fn") = py::module_::import("builtins").attr("print"), py::arg("merged_local_dir") = py::none(),
        "Merges the groups' io_results/results.json documents in list order, renumbering the cases and "
        "recomputing each function's summed entry-script time, gathers their generated_tests/ under "
        "merged_local_dir when given, and returns the merged document as JSON text.");
  m.def("get_functions_with_test_data", &get_functions_with_test_data, py::arg("io_results_path"),
        py::arg("filter_none_returns") = false, py::arg("also_include") = py::none(),
        "Names of the functions of a recorded-IO document that have recorded cases.");
  m.def("_returns_only_none", [](py::handle blob) { return vm::collect::returns_only_none(blob); }, py::arg("blob"),
        "True when the entry's 'Output data types' is non-empty and every value is 'NoneType'.");
}
