// Load-time set-up and the driver: package installation, then each step in
// the order given.
#include <Python.h>

#include <string>

#include "common/fsutil.hpp"
#include "common/json_writer.hpp"
#include "common/proc.hpp"
#include "common/pyutil.hpp"
#include "common/recorded_time.hpp"
#include "common/text.hpp"
#include "docker/orchestrator/orchestrator.hpp"

namespace vm::orchestrator {

namespace {

// `from <module> import <name>`, with the ImportError that statement raises
// when the module has no such name.
py::object from_import(const char* module, const char* name) {
  py::module_ mod = py::module_::import(module);
  PyObject* v = PyObject_GetAttrString(mod.ptr(), name);
  if (v) return py::reinterpret_steal<py::object>(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  py::object file = py::getattr(mod, "__file__", py::none());
  std::string where = file.is_none() ? std::string("unknown location") : str_of(file);
  std::string msg = std::string("cannot import name '") + name + "' from '" + module + "' (" + where + ")";
  py::object err = py::handle(PyExc_ImportError)(text::to_py(msg), py::arg("name") = module,
                                                 py::arg("path") = file);
  PyErr_SetObject(PyExc_ImportError, err.ptr());
  throw py::error_already_set();
}

}  // namespace

py::object global(const Run& run, const char* name) { return run.module.attr(name); }

std::string str_of(py::handle obj) { return text::to_utf8(py::str(obj)); }

py::object join(py::handle path, const char* part) { return path.attr("__truediv__")(py::str(part)); }

void mkdirs(py::handle path) { path.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true); }

// The group's documents land in its output folder, beside io_results: no
// customer child may write there (a recording child may write only beneath
// io_results), so a plain atomic write is enough.
void write_json_document(py::handle path, py::handle obj) {
  fs::atomic_write(text::fspath(path), json::dumps(obj, json::Options::python(2, true)));
}

void expect_str_or_none(py::handle v) {
  if (!v.is_none() && !PyUnicode_CheckExact(v.ptr()))
    py_util::raise(PyExc_TypeError, "Expected str, got " + py_util::type_name(v.ptr()));
}

void setup_module(py::module_ m) {
  m.attr("json") = py::module_::import("json");
  py::module_ sys = py::module_::import("sys");
  m.attr("sys") = sys;
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  // Every load puts it first again, even when it is already on the path.
  sys.attr("path").attr("insert")(0, "/app");
  m.attr("get_adapter") = from_import("tools.languages", "get_adapter");
  m.attr("refactor_target_functions") = from_import("tools.LLM.treerewrite", "refactor_target_functions");
  m.attr("casesmith_for_targets") = from_import("tools.LLM.casesmith", "casesmith_for_targets");
  m.attr("validate_via_script") = from_import("tools.testing.validate", "validate_via_script");
  m.attr("run_collect_subprocess") = from_import("tools.testing.sandboxrun", "run_collect_subprocess");
  m.attr("_adapter") = m.attr("get_adapter")("python");
  m.attr("_COLLECT_TIMEOUT_S") = py::float_(300.0);
}

void install_packages(py::module_ m, py::handle packages) {
  m.attr("_adapter").attr("install_dependencies")(packages);
}

void run_orchestrator(py::module_ m, const Args& args) {
  py::object path_type = m.attr("Path");
  Run run{m, args, path_type(args.repo_dir), path_type(args.metadata_dir), path_type(args.out_dir),
          py::none(), py::none()};
  run.io_results_dir = join(run.out_dir, "io_results");
  run.new_metadata_dir = join(run.out_dir, "new_metadata");

  // The collection's time limit per entry script bounds every time read
  // from its recordings, in this process's every module (recorded_time.hpp).
  double limit_s = PyFloat_AsDouble(args.collect_timeout_s.ptr());
  if (limit_s == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  recorded_time::ScopedCollectLimit limit(limit_s);

  // The group's output folder is the runner's own: rights customer code took
  // off it are given back after each child and before each step.
  proc::OwnPlace out_place(text::fspath(run.out_dir));

  bool have_packages = !args.packages.is_none() && PyList_GET_SIZE(args.packages.ptr()) > 0;
  m.attr("_install_packages")(have_packages ? args.packages : py::object(py::list()));

  // A list may change while the steps run (the caller's own list): it is
  // walked by index, as a for loop walks it.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(args.steps.ptr()); ++i) {
    py::object step = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(args.steps.ptr(), i));
    expect_str_or_none(step);
    std::string name = str_of(step);
    py_util::print("\n=== Step: " + name + " ===");
    proc::take_back_places();
    bool is_str = !step.is_none();
    if (is_str && name == "collect") {
      collect_step(run);
    } else if (is_str && name == "casesmith") {
      casesmith_step(run);
    } else if (is_str && name == "refactor") {
      refactor_step(run);
    } else if (is_str && name == "validate") {
      validate_step(run);
    } else {
      py_util::raise(PyExc_ValueError,
                     "Unknown step '" + name + "'. Allowed: collect, casesmith, refactor, validate");
    }
  }
  py_util::print("\n[OK] Orchestrator complete.");
}

}  // namespace vm::orchestrator
