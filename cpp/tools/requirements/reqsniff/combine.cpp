// The declared requirements plus the inferred packages no declared entry
// names, sorted, optionally written as a requirements file.
#include "common/fsutil.hpp"
#include "common/text.hpp"
#include "tools/requirements/reqsniff/reqsniff.hpp"

namespace vm::reqsniff {

namespace {

// re.split("[>=<!;]", entry)[0].strip().lower()
py::object name_key(const py::object& split_pattern, py::handle entry) {
  // The entry is cut at its first ">", "=", "<", "!" or ";". For example, "Requests >= 2.0;
  // python_version>'3'" gives "requests".
  py::object pieces = split_pattern.attr("split")(entry);
  return pieces[py::int_(0)].attr("strip")().attr("lower")();
}

}  // namespace

// Both sources are fetched through module attributes, so replacements set on the module are used.
py::list build_requirements(const py::object& module, const py::object& repo_path, const py::object& output_path) {
  py::object declared = module.attr("get_declared_requirements")(repo_path);
  py::object inferred = module.attr("infer_requirements")(repo_path);

  // The pattern is compiled once and kept for the interpreter's lifetime.
  static py::object* split_pattern = new py::object(py::module_::import("re").attr("compile")("[>=<!;]"));
  py::set declared_names;
  for (py::handle entry : declared) declared_names.add(name_key(*split_pattern, entry));

  py::set distinct;
  for (py::handle entry : declared) distinct.add(entry);
  // An inferred package is dropped when its lowercase form equals a declared name key. For
  // example, declared "PyYAML==6.0" has the key "pyyaml", which hides inferred "PyYAML". Declared
  // entries stay as written, and only identical strings merge in the set.
  for (py::handle pkg : inferred) {
    py::object key = pkg.attr("lower")();
    int r = PySet_Contains(declared_names.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    if (r == 0) distinct.add(pkg);
  }
  PyObject* l = PySequence_List(distinct.ptr());
  if (!l) throw py::error_already_set();
  py::list combined = py::reinterpret_steal<py::list>(l);
  // The list is sorted by code point, so uppercase sorts first: "PyYAML" comes before "numpy".
  if (PyList_Sort(combined.ptr()) < 0) throw py::error_already_set();

  // Writing depends on truthiness, so None skips it.
  int wanted = PyObject_IsTrue(output_path.ptr());
  if (wanted < 0) throw py::error_already_set();
  if (wanted) {
    // Everything that can fail is done before the file is touched, and the
    // file is replaced whole.
    py::object parent = output_path.attr("parent");
    py::str body = py::str("\n").attr("join")(combined);
    body = py::str(body + py::str("\n"));
    PyObject* encoded = PyUnicode_AsEncodedString(body.ptr(), "utf-8", "strict");
    if (!encoded) throw py::error_already_set();
    py::bytes data = py::reinterpret_steal<py::bytes>(encoded);
    std::string path = text::fspath(output_path);
    // The parent folder is created only after encoding and path conversion have succeeded.
    parent.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    fs::atomic_write(path, std::string_view(PyBytes_AS_STRING(data.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(data.ptr()))));
  }
  return combined;
}

}  // namespace vm::reqsniff
