// tools.testing.namewalk: argument checks and conversion only.
#include <pybind11/pybind11.h>

#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "tools/testing/namewalk/namewalk.hpp"

namespace py = pybind11;

namespace {

py::list collect_function_paths(py::object metadata_root, py::object package_prefix, py::object suffix) {
  using vm::py_util::raise;
  using vm::py_util::type_name;
  if (!package_prefix.is_none() && !PyUnicode_CheckExact(package_prefix.ptr()))
    raise(PyExc_TypeError, "package_prefix must be a str or None, not " + type_name(package_prefix.ptr()));
  if (!PyUnicode_CheckExact(suffix.ptr())) raise(PyExc_TypeError, "suffix must be a str, not " + type_name(suffix.ptr()));
  py::object root = py::module_::import("pathlib").attr("Path")(metadata_root);
  std::string prefix = package_prefix.is_none() ? std::string() : vm::text::to_utf8(package_prefix);
  return vm::namewalk::collect_function_paths(root, prefix, py::reinterpret_borrow<py::str>(suffix));
}

}  // namespace

PYBIND11_MODULE(namewalk, m) {
  m.doc() = "Lists the fully-qualified names of the functions a metadata tree holds.";
  m.def("collect_function_paths", &collect_function_paths, py::arg("metadata_root"),
        py::arg("package_prefix") = py::none(), py::arg("suffix") = ".json",
        "Returns '<package_prefix.>module.path.function' for every named function of every metadata "
        "document under metadata_root, in walk order.");
}
