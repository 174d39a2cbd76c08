// The runner's own top-level packages hidden from customer code that runs
// in this interpreter (a recorded program, a function under test).
//
// The runner's package folder is on the module search path, so its modules
// are the top-level packages `tools`, `runner`, `docker`, `pipeline`, ...
// Those are common names in customer repositories too: code that imports
// its own `tools.helper` must find its own package, not the runner's. While
// such code runs the folder leaves sys.path and the runner's modules leave
// sys.modules (the caller keeps its own references to what it uses); both
// are put back afterwards. Hiding again while hidden does nothing.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

namespace vm::runnerhide {

namespace py = pybind11;

class RunnerPackagesHidden {
 public:
  // Hides them now. Nothing is hidden when the runner's package folder
  // cannot be told (the runner's `tools` is not loaded).
  RunnerPackagesHidden();
  // Restores what restore() has not restored yet.
  ~RunnerPackagesHidden();
  RunnerPackagesHidden(const RunnerPackagesHidden&) = delete;
  RunnerPackagesHidden& operator=(const RunnerPackagesHidden&) = delete;
  // Restores sys.path entries and modules; a pending Python error is kept.
  void restore();

 private:
  bool active_ = false;
  py::set tops_;                                         // the runner's top-level names
  std::vector<std::pair<Py_ssize_t, py::object>> path_;  // removed sys.path entries and their places
  py::dict modules_;                                     // removed sys.modules entries
};

}  // namespace vm::runnerhide
