// tools.local.jobs: the in-process job executor and the loading of the step
// orchestrator it runs.
#pragma once

#include <pybind11/pybind11.h>

namespace vm::jobs {

namespace py = pybind11;

py::module_& module();
void set_module(py::module_ m);

// Loads the orchestrator from the package's docker folder (source first,
// then a compiled module) into a module object that no name refers to.
py::object load_container_orchestrator();

struct RunArgs {
  py::object steps, execute_clients, model, target_functions, io_results_prefix, timeout_multiplier, max_retries,
      collect_timeout_s, objective, pytest_test_ids, packages, log_fn, llm_provider, llm_api_key, repo_dir,
      metadata_dir, out_dir, proxyrelay_backend_url, proxyrelay_runner_id, proxyrelay_token, unit_tests_enabled,
      unit_tests_lenient_original_failures, custom_test_script;
};

// Runs the orchestrator for one group of work; returns (run id, run id).
py::tuple run_orchestrator(const RunArgs& a);
// Copies a finished run's folder to local_dir unless both are one folder.
void retrieve_results(py::handle run_id, py::handle local_dir, py::handle log_fn);

}  // namespace vm::jobs
