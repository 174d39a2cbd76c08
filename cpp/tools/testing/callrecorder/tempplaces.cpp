#include "tempplaces.hpp"

#include "common/pyutil.hpp"

namespace vm::callrecorder::tempplaces {

namespace {

// The variables tempfile reads first, in its order.
constexpr const char* kVariables[] = {"TMPDIR", "TEMP", "TMP"};

// Whether a module file lies in the standard library's folder (that of os,
// which every interpreter has loaded): the customer's own tempfile, found
// first on the search path, is not the one restricted.
bool in_standard_library(py::handle file) {
  if (!PyUnicode_Check(file.ptr())) return false;
  py::module_ os = py::module_::import("os");
  py::object os_file = py::getattr(os, "__file__", py::none());
  if (!PyUnicode_Check(os_file.ptr())) return false;
  py::object dirname = os.attr("path").attr("dirname");
  return py_util::equal(dirname(file), dirname(os_file));
}

void restrict_module(py::handle tempfile, py::handle candidates_fn) {
  py::setattr(tempfile, "_candidate_tempdir_list", candidates_fn);
}

// The module as the import system would have left it: its loader and its
// spec's the one that found it.
void give_back_loader(py::handle module, py::handle real) {
  py::setattr(module, "__loader__", real);
  py::object spec = py::getattr(module, "__spec__", py::none());
  if (!spec.is_none()) py::setattr(spec, "loader", real);
}

// The loader of the standard library's tempfile while it is imported: the
// real one's work, then the restriction.
py::object restricting_loader(py::object real, py::object candidates_fn) {
  py::object loader = py::module_::import("types").attr("SimpleNamespace")();
  loader.attr("create_module") = py::cpp_function(
      [real](py::object spec) -> py::object {
        py::object create = py::getattr(real, "create_module", py::none());
        return create.is_none() ? py::object(py::none()) : create(spec);
      },
      py::name("create_module"), py::arg("spec"));
  loader.attr("exec_module") = py::cpp_function(
      [real, candidates_fn](py::object module) {
        try {
          real.attr("exec_module")(module);
        } catch (...) {
          give_back_loader(module, real);
          throw;
        }
        give_back_loader(module, real);
        restrict_module(module, candidates_fn);
      },
      py::name("exec_module"), py::arg("module"));
  return loader;
}

// The finder's one question: the spec of `name` as the finders after this
// one (`self`) on sys.meta_path give it, with the restricting loader where
// it is the standard library's tempfile; None for every other name.
py::object find_spec(PyObject* self, const py::object& candidates_fn, py::handle name, py::handle path,
                     py::handle target) {
  if (!PyUnicode_Check(name.ptr()) || PyUnicode_CompareWithASCIIString(name.ptr(), "tempfile") != 0)
    return py::none();
  // A copy: a finder asked may change the list.
  PyObject* copied = PySequence_List(py::module_::import("sys").attr("meta_path").ptr());
  if (!copied) throw py::error_already_set();
  py::list finders = py::reinterpret_steal<py::list>(copied);
  bool after_self = false;
  for (py::handle finder : finders) {
    if (finder.ptr() == self) {
      after_self = true;
      continue;
    }
    if (!after_self) continue;
    py::object find = py::getattr(finder, "find_spec", py::none());
    if (find.is_none()) continue;
    py::object spec = find(name, path, target);
    if (spec.is_none()) continue;
    py::object loader = py::getattr(spec, "loader", py::none());
    if (!loader.is_none() && py::hasattr(loader, "exec_module") &&
        in_standard_library(py::getattr(spec, "origin", py::none())))
      py::setattr(spec, "loader", restricting_loader(loader, candidates_fn));
    return spec;
  }
  return py::none();
}

}  // namespace

py::list candidates() {
  py::object environ = py::module_::import("os").attr("environ");
  py::list out;
  for (const char* variable : kVariables) {
    py::object folder = environ.attr("get")(variable);
    if (py_util::truthy(folder)) out.append(folder);
  }
  return out;
}

void restrict_to_own(py::handle candidates_fn) {
  static bool done = false;
  if (done) return;
  if (!py_util::truthy(py::module_::import("os").attr("environ").attr("get")("TMPDIR"))) return;
  py::object fn = py_util::borrow(candidates_fn);
  py::module_ sys = py::module_::import("sys");
  py::object loaded = sys.attr("modules").attr("get")("tempfile");
  if (!loaded.is_none() && in_standard_library(py::getattr(loaded, "__file__", py::none())))
    restrict_module(loaded, fn);
  py::object finder = py::module_::import("types").attr("SimpleNamespace")();
  PyObject* self = finder.ptr();
  finder.attr("find_spec") = py::cpp_function(
      [self, fn](py::object name, py::object path, py::object target) {
        return find_spec(self, fn, name, path, target);
      },
      py::name("find_spec"), py::arg("fullname"), py::arg("path") = py::none(), py::arg("target") = py::none());
  sys.attr("meta_path").attr("insert")(0, finder);
  done = true;
}

}  // namespace vm::callrecorder::tempplaces
