// runner.agent: configuration, backend client, job execution, result
// gathering and the main loop of the runner.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace vm::agent {

namespace py = pybind11;

// The agent module itself: the job run and the loop read the collaborators
// (PipelineConfig, run_steps, run_job) from it at call time, so that a
// replaced attribute is the one used.
py::module_& module();
void set_module(py::module_ m);

// ---- configuration ----------------------------------------------------------
py::object env(py::handle name, py::handle default_value, py::handle required);
py::dict load_config();
// The same, adding to `warnings` the lines the start prints after its banner
// (a work folder whose first part is "~", which is never expanded).
py::dict load_config(std::vector<std::string>* warnings);
// The integer value of REFACTOR_GROUPS or ENTRY_SCRIPT_GROUPS (default 20),
// read now; ValueError naming the variable unless it is a whole number from
// 1 to 100.
py::object group_count(const char* name);

// ---- command line -------------------------------------------------------------
// Every setting with its default, indented, one block (the module docstring
// and the help text both show it).
std::string settings_text();
// The start's lines on the memory bound of children: the bound in force,
// how it is held, and where their private /tmp lies when that is memory.
std::vector<std::string> memory_lines(py::handle cfg);
std::string usage_line();
// The arguments after the module name: -h/--help prints the usage and ends
// the process with status 0, any other argument ends it with a usage line on
// standard error and status 2; no argument returns.
void command_line(py::handle argv);

// ---- backend client ---------------------------------------------------------
// Seconds that one whole exchange may take, and the largest reply body kept.
constexpr double kRequestTimeoutSeconds = 300.0;
constexpr Py_ssize_t kMaxReplyBytes = 64 * 1024 * 1024;
py::object request(py::handle cfg, py::handle method, py::handle path, py::handle body);
py::object poll_next_job(py::handle cfg);
void report_result(py::handle cfg, py::handle runner_job_id, py::handle result);

// ---- one job ------------------------------------------------------------------
py::dict run_job(py::handle job, py::handle workdir, py::handle cfg);
// Why a job record's fields cannot be used ("job field 'X' must be ..."), or
// empty when they can; `job` is a dict holding "job_id". Checked at the
// pickup, before any work, and again by run_job.
std::string job_field_fault(py::handle job);
// The same for "runner_job_id", which names where the result is posted.
std::string runner_job_id_fault(py::handle job);
// Gives the runner's user its rights back on `folder` (the work folder or a
// job's) and the folders on the way; a PermissionError that names the
// folder in the way when it cannot. `what` names `folder` in that text.
void take_back_rights(py::handle folder, const char* what);
// Compiles the source of the per-job log function once (module load).
void prepare_log_factory();

// ---- result gathering ---------------------------------------------------------
py::list collect_json_files(py::handle results_dir, py::handle filename);
py::list collect_generated_tests(py::handle results_dir);
// The run summary the pipeline left at the top of the results folder, or None.
py::object read_run_summary(py::handle results_dir);

// ---- main loop ------------------------------------------------------------------
[[noreturn]] void main_loop();

}  // namespace vm::agent
