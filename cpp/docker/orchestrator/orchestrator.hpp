// The step orchestrator: package installation, then the steps collect,
// casesmith, refactor and validate, in the order given, inside one output
// folder.
//
// Everything the module sets up when it loads (the language adapter, the
// bound callees, the collection time-out) lives on the module object itself
// and is looked up there at each call, as a module written in Python would
// look up its globals. The module is loaded by file path, once per load of
// the job executor, and every load gets a module object of its own.
#pragma once

#include <pybind11/pybind11.h>

namespace vm::orchestrator {

namespace py = pybind11;

// The arguments of run_orchestrator after binding: checked and converted
// (floats, ints and flags in their final form).
struct Args {
  py::object steps;             // exactly a list
  py::object execute_clients;   // exactly a list
  py::object model;             // str
  py::object repo_dir, metadata_dir, out_dir;  // as given
  py::object target_functions;  // list or None
  py::object timeout_multiplier;  // float
  py::object max_retries;       // int
  py::object collect_timeout_s;   // float
  py::object objective;         // str
  py::object pytest_test_ids;   // dict or None
  py::object packages;          // list or None
  py::object llm_provider, llm_api_key;
  py::object proxyrelay_backend_url, proxyrelay_runner_id, proxyrelay_token;
  bool unit_tests_enabled = false;
  bool unit_tests_lenient_original_failures = false;
  py::object custom_test_script;  // str or None
};

// What every step works with: the arguments and the folders derived from
// them (path values).
struct Run {
  py::module_ module;
  const Args& args;
  py::object repo_dir, metadata_dir, out_dir;
  py::object io_results_dir, new_metadata_dir;
};

// Load-time set-up of a fresh module object.
void setup_module(py::module_ m);

// _install_packages: the module's `_adapter` installs the list.
void install_packages(py::module_ m, py::handle packages);
// run_orchestrator after argument binding.
void run_orchestrator(py::module_ m, const Args& args);

void collect_step(const Run& run);
void casesmith_step(const Run& run);
void refactor_step(const Run& run);
void validate_step(const Run& run);

// ---- small shared helpers ---------------------------------------------------
// A module global, looked up at the moment of use.
py::object global(const Run& run, const char* name);
// str(obj) as UTF-8.
std::string str_of(py::handle obj);
// pathlib's `/`.
py::object join(py::handle path, const char* part);
// Path.mkdir(parents=True, exist_ok=True)
void mkdirs(py::handle path);
// json.dumps(obj, indent=2) (ASCII only, no final line break), written over
// whatever the file held.
void write_json_document(py::handle path, py::handle obj);
// TypeError "Expected str, got <type>" unless the value is a str or None.
void expect_str_or_none(py::handle v);

}  // namespace vm::orchestrator
