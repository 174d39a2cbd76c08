// tools.requirements.reqsniff: module set-up; the work is in declared,
// inferred and combine.
#include <pybind11/pybind11.h>

#include <utility>

#include "common/module_init.hpp"
#include "common/pyfunc.hpp"
#include "tools/requirements/reqsniff/reqsniff.hpp"

namespace py = pybind11;
using namespace vm;

namespace {

// Folder names that neither walk enters. They are published as the SKIP_DIRS set, and Walk reads
// that set through the module attribute, so a caller can replace it.
constexpr const char* kSkipDirs[] = {".git", ".venv", "venv", "env", "__pycache__", "node_modules", ".mypy_cache"};

// Import names whose pip package is named differently. They are published as IMPORT_TO_PIP, which
// infer_requirements checks only after standard-library and in-repository names are removed. For
// example, `import cv2` yields "opencv-python", and an import missing from the table keeps its own
// name.
constexpr std::pair<const char*, const char*> kImportToPip[] = {
    {"PIL", "Pillow"},
    {"cv2", "opencv-python"},
    {"sklearn", "scikit-learn"},
    {"bs4", "beautifulsoup4"},
    {"yaml", "PyYAML"},
    {"dotenv", "python-dotenv"},
    {"dateutil", "python-dateutil"},
    {"Crypto", "pycryptodome"},
    {"jwt", "PyJWT"},
    {"serial", "pyserial"},
    {"magic", "python-magic"},
    {"skimage", "scikit-image"},
    {"tf", "tensorflow"},
    {"torch", "torch"},
    {"boto3", "boto3"},
    {"botocore", "botocore"},
    {"wx", "wxPython"},
    {"gi", "PyGObject"},
    {"mpl_toolkits", "matplotlib"},
    {"pylab", "matplotlib"},
    {"vtkmodules", "vtk"},
    {"cupy_backends", "cupy"},
    {"cupyx", "cupy"},
    {"skopt", "scikit-optimize"},
};

}  // namespace

VELMORA_MODULE(VELMORA_MODULE_NAME, m) {
  m.doc() = "Detect a repository's pip requirements: declared in its dependency files and inferred from its imports.";

  // These names become attributes of the module. They are the same names that the annotation
  // strings below use ("Path", "List[str]", "Set[str]").
  m.attr("ast") = py::module_::import("ast");
  m.attr("re") = py::module_::import("re");
  m.attr("sys") = py::module_::import("sys");
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  py::module_ typing = py::module_::import("typing");
  m.attr("List") = typing.attr("List");
  m.attr("Set") = typing.attr("Set");

  py::set skip;
  for (const char* name : kSkipDirs) skip.add(py::str(name));
  m.attr("SKIP_DIRS") = skip;
  py::dict table;
  for (const auto& [imp, pip] : kImportToPip) table[py::str(imp)] = py::str(pip);
  m.attr("IMPORT_TO_PIP") = table;

  // The lambdas capture this handle. infer_requirements and build_requirements reach the other
  // functions through module attributes, not directly, so an attribute replaced on the module
  // takes effect.
  py::module_ mod = m;
  pyfunc::define(m, {"get_declared_requirements", "repo_path", {{"repo_path", "Path"}, {"return", "List[str]"}},
                     "Read requirements from existing dependency files in the repo."},
                 py::cpp_function([](py::object repo_path) { return reqsniff::get_declared_requirements(repo_path); }));
  pyfunc::define(m, {"_get_stdlib_names", "", {{"return", "Set[str]"}}, ""},
                 py::cpp_function([mod]() { return reqsniff::get_stdlib_names(mod); }));
  pyfunc::define(m, {"_get_internal_modules", "repo_path", {{"repo_path", "Path"}, {"return", "Set[str]"}},
                     "Return module names that exist as .py files or packages inside the repo."},
                 py::cpp_function([mod](py::object repo_path) { return reqsniff::get_internal_modules(mod, repo_path); }));
  py::object scan = pyfunc::define(
      m, {"get_imports_from_file", "file_path", {{"file_path", "Path"}, {"return", "Set[str]"}},
          "Extract top-level module names from a Python file using ast.parse."},
      py::cpp_function([](py::object file_path) { return reqsniff::get_imports_from_file(file_path); }));
  // The native scan is recorded here. infer_requirements compares the current
  // get_imports_from_file with it by identity. If it is unchanged, all files are parsed in batches
  // on one large-stack worker. If it was replaced, the replacement is called once per file.
  reqsniff::set_native_get_imports(scan);
  pyfunc::define(m, {"infer_requirements", "repo_path", {{"repo_path", "Path"}, {"return", "List[str]"}},
                     "Infer pip package names by scanning all .py files for imports."},
                 py::cpp_function([mod](py::object repo_path) { return reqsniff::infer_requirements(mod, repo_path); }));
  pyfunc::define(m, {"build_requirements", "repo_path, output_path=None",
                     {{"repo_path", "Path"}, {"output_path", "Path | None"}, {"return", "List[str]"}},
                     "Combine declared and inferred requirements, deduplicating by package name."},
                 py::cpp_function([mod](py::object repo_path, py::object output_path) {
                   return reqsniff::build_requirements(mod, repo_path, output_path);
                 }));
}
