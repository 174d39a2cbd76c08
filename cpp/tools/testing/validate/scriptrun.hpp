// Script-rerun validation: every target function's rewrite is spliced into
// its repository file, the entry scripts that exercised it are re-run in
// parallel sandboxed children, their recordings are compared with the
// baseline, a generated-test gate runs in its own child, rejected rewrites
// are retried with LLM feedback, and the repository file always gets its
// original bytes back. Accepted code stays in the new metadata tree only.
#pragma once

#include <pybind11/pybind11.h>

namespace vm::validate {

namespace py = pybind11;

struct ScriptRequest {
  py::object target_functions;  // list (checked)
  py::object new_metadata_dir, original_metadata_dir, repo_root, baseline_io_path;
  py::object io_output_file;  // str
  py::object model;           // str
  long long max_retries = 2;
  py::object failures_output_path;  // None or path
  double timeout_multiplier = 5.0;
  py::object objective;  // str
  py::object generated_tests_dir;
  bool lenient_original_failures = false;
  py::object provider, api_key, backend_url, runner_id, token;
};

py::dict validate_via_script(const ScriptRequest& req);

}  // namespace vm::validate
