// The description of a function's module that the child programs running
// customer code inside that module receive (test generation's run of the
// original and the generated-test gate): its import name, package, file,
// text and the recorded lines of the function in it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "common/fsutil.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"

namespace vm::modulectx {

// `doc_module`: the dotted module form of the file (a package's
// "pkg.__init__" names the package "pkg"); `file`: file-system bytes.
inline pybind11::dict describe(const std::string& doc_module, const std::string& file, const std::string& source,
                               long long start, long long end, pybind11::handle repo, const std::string& function) {
  namespace py = pybind11;
  std::string name = doc_module;
  if (name != "__init__" && text::ends_with(name, ".__init__")) name.resize(name.size() - 9);
  bool is_package = fs::basename(file) == "__init__.py" && name != "__init__";
  size_t dot = name.rfind('.');
  py::dict ctx;
  ctx["name"] = text::to_py(name);
  ctx["file"] = text::fs_to_py(file);
  ctx["source"] = text::to_py(source);
  ctx["start"] = py::int_(start);
  ctx["end"] = py::int_(end);
  ctx["repo"] = py_util::borrow(repo);
  ctx["function"] = text::to_py(function);
  ctx["package"] = is_package ? text::to_py(name) : text::to_py(dot == std::string::npos ? "" : name.substr(0, dot));
  ctx["is_package"] = py::bool_(is_package);
  return ctx;
}

}  // namespace vm::modulectx
