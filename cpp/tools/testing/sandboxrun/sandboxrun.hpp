// Collection runs of the call recorder in a child interpreter with an
// allow-listed environment and a hard time-out.
#pragma once

#include <pybind11/pybind11.h>

namespace vm::sandboxrun {

namespace py = pybind11;

// The child's default environment: the allow-listed variables the runner
// has, fixed interpreter settings, and PYTHONPATH from the module search
// path.
py::dict build_restricted_env();

struct CollectRequest {
  py::str script;
  py::object target_functions;  // list or None
  py::str repo_root;
  py::str output_file;
  py::object pytest_test_ids;   // list or None
  double timeout_s;
  py::object env;               // dict or None
};

// Runs the recorder on one script in a child interpreter and returns
// (timed_out, returncode or None, stripped standard error).
py::tuple run_collect(const CollectRequest& req);

}  // namespace vm::sandboxrun
