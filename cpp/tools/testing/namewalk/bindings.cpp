// tools.testing.namewalk: argument checks and conversion only.
#include <pybind11/pybind11.h>

#include "common/module_init.hpp"
#include "common/argcheck.hpp"
#include "common/pyfunc.hpp"
#include "common/text.hpp"
#include "tools/testing/namewalk/namewalk.hpp"

namespace py = pybind11;
using namespace vm;

namespace {

// A package_prefix of None becomes the empty string, which adds no prefix. metadata_root is turned
// into a Path, so rglob and relative_to are there for suffixes with glob syntax.
py::list collect_function_paths(py::object metadata_root, py::object package_prefix, py::object suffix) {
  argcheck::str_or_none(package_prefix, "package_prefix");
  argcheck::str(suffix, "suffix");
  py::object root = py::module_::import("pathlib").attr("Path")(metadata_root);
  std::string prefix = package_prefix.is_none() ? std::string() : text::to_utf8(package_prefix);
  return namewalk::collect_function_paths(root, prefix, py::reinterpret_borrow<py::str>(suffix));
}

}  // namespace

VELMORA_MODULE(VELMORA_MODULE_NAME, m) {
  m.doc() = "Lists the fully-qualified names of the functions a metadata tree holds.";
  pyfunc::define(m, {"collect_function_paths", "metadata_root, package_prefix=None, suffix='.json'",
                     {{"metadata_root", "str | Path"}, {"package_prefix", "str | None"}, {"suffix", "str"},
                      {"return", "list[str]"}},
                     "Returns '<package_prefix.>module.path.function' for every named function of every "
                     "metadata document under metadata_root, in walk order."},
                 py::cpp_function(&collect_function_paths));
}
