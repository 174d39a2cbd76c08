// The runner's own top-level packages hidden from the recorded program.
//
// The runner's package folder is on the module search path, so its modules
// are the top-level packages `tools`, `runner`, `docker`, `pipeline`, ...
// Those are common names in customer repositories too: a program that
// imports its own `tools.helper` must find its own package, not the
// runner's. For the duration of a recording the folder leaves sys.path and
// the runner's modules leave sys.modules (the recorder keeps its own
// references to what it uses); both are put back afterwards.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

namespace vm::callrecorder::isolation {

namespace py = pybind11;

class RunnerPackagesHidden {
 public:
  // Hides them now. Nothing is hidden when the runner's package folder
  // cannot be told (the recorder loaded from elsewhere).
  RunnerPackagesHidden();
  // Restores sys.path entries and modules; a pending Python error is kept.
  void restore();

 private:
  bool active_ = false;
  py::set tops_;                                         // the runner's top-level names
  std::vector<std::pair<Py_ssize_t, py::object>> path_;  // removed sys.path entries and their places
  py::dict modules_;                                     // removed sys.modules entries
};

}  // namespace vm::callrecorder::isolation
