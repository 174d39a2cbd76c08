// runner.agent: binds the runner's functions; the work is in the other
// files of this folder.
#include <pybind11/pybind11.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>

#include "common/modpath.hpp"
#include "common/module_init.hpp"
#include "common/pyfunc.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "runner/agent/agent.hpp"

namespace py = pybind11;
using namespace vm;

namespace vm::agent {

namespace {
py::module_* g_module = nullptr;
}

py::module_& module() { return *g_module; }
void set_module(py::module_ m) { g_module = new py::module_(std::move(m)); }

}  // namespace vm::agent

namespace {

// The runner's environment and memory hold the runner token and LLM keys
// from its first moment; a process of the same user can read a dumpable
// process's /proc/<pid>/environ and memory. So the process closes them
// (non-dumpable) as soon as this library is loaded, before the module
// object exists, before any setting is read and before the pipeline and
// its collaborators are imported. The module body checks the outcome.
int g_dumpable_errno = 0;

__attribute__((constructor)) void close_proc_files_at_load() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) g_dumpable_errno = errno;
}

// `python -m` puts the folder the runner was started from first on the
// module search path (no entry with -P or PYTHONSAFEPATH). Whatever lies
// there (a json.py, a sitecustomize.py a job left behind) would shadow the
// standard library for the runner, its workers and, through PYTHONPATH, its
// children. The entry goes before this module imports anything, together
// with any empty entry (the current folder); the rest of the path stays.
void drop_start_folder() {
  py::module_ sys = py::module_::import("sys");
  py::list argv = sys.attr("argv");
  bool run_by_m = py::len(argv) > 0 && py_util::equal(argv[0], py::str("-m"));
  bool safe_path = py_util::truthy(py::getattr(sys.attr("flags"), "safe_path", py::bool_(false)));
  py::list path = sys.attr("path");
  if (run_by_m && !safe_path) {
    // It is the first entry, or the second behind the package folder that
    // importing velmora_saas put first.
    py::object cwd = py::module_::import("os").attr("getcwd")();
    py::object package_dir = py::module_::import("velmora_saas").attr("PACKAGE_DIR");
    for (Py_ssize_t i = 0; i < std::min<Py_ssize_t>(2, py::len(path)); ++i) {
      py::object entry = path[static_cast<size_t>(i)];
      if (py_util::equal(entry, cwd)) {
        if (PySequence_DelItem(path.ptr(), i) != 0) throw py::error_already_set();
        break;
      }
      if (!py_util::equal(entry, package_dir)) break;
    }
  }
  for (Py_ssize_t i = py::len(path); i-- > 0;) {
    py::object entry = path[static_cast<size_t>(i)];
    if (PyUnicode_Check(entry.ptr()) && PyUnicode_GET_LENGTH(entry.ptr()) == 0) {
      if (PySequence_DelItem(path.ptr(), i) != 0) throw py::error_already_set();
    }
  }
}

std::string module_doc() {
  return "Velmora runner agent.\n"
         "\n"
         "Install this package on your own machine. The runner connects out to the velmora backend,\n"
         "picks up the optimisation jobs assigned to it and runs each one locally through the\n"
         "package's pipeline module, in a folder of its own, then posts the job's result back.\n"
         "\n"
         "Setup (environment variables):\n" +
         agent::settings_text() +
         "\n"
         "Start:\n"
         "    python -m velmora_saas.runner.agent\n"
         "    (-h or --help prints these settings and exits; the runner takes no other argument)\n"
         "\n"
         "Clone credentials, for each job, in this order: VELMORA_RUNNER_GIT_PAT when set; else the\n"
         "job's github_token supplied by the backend; else the machine's own git configuration (SSH\n"
         "keys, credential managers), exactly as if you cloned by hand. A backend-supplied token is used\n"
         "only for that job's clone step, is never written to disk, and reaches git in an HTTP header,\n"
         "never in the clone URL.\n"
         "\n"
         "Results are reported as the raw contents of the validation files found (validation_results.json,\n"
         "validation_io.json and the generated tests); the backend stores them as they are.\n";
}

}  // namespace

VELMORA_MODULE(VELMORA_MODULE_NAME, m) {
  if (g_dumpable_errno != 0) py_util::raise_oserror(g_dumpable_errno);
  drop_start_folder();
  m.doc() = module_doc();

  // 1. The standard modules.
  for (const char* name : {"json", "os", "sys", "time", "traceback"}) m.attr(name) = py::module_::import(name);
  py::module_::import("urllib.error");
  py::module_::import("urllib.request");
  m.attr("urllib") = py::module_::import("urllib");
  py::object path_type = py::module_::import("pathlib").attr("Path");
  m.attr("Path") = path_type;

  // 2. The package folder: this module is runner/agent/__init__.<ext>, so
  // three levels up (the path as the import system gives it, not resolved).
  py::object repo_root = path_type(modpath::module_file(m)).attr("parent").attr("parent").attr("parent");
  m.attr("_REPO_ROOT") = repo_root;

  // 3. The package folder on the search path, unless that exact entry is there.
  py::list sys_path = py::module_::import("sys").attr("path");
  py::str root_text = py::str(repo_root);
  if (!sys_path.contains(root_text)) sys_path.insert(0, root_text);

  // 4. The outside pipeline; its failure stops the load.
  py::module_ pipeline = py::module_::import("pipeline");
  for (const char* name : {"PipelineConfig", "run_steps"}) {
    if (!py::hasattr(pipeline, name)) {
      std::string where = py::hasattr(pipeline, "__file__") ? " (" + text::to_utf8(py::str(pipeline.attr("__file__"))) + ")" : "";
      py_util::raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from 'pipeline'" + where);
    }
    m.attr(name) = pipeline.attr(name);
  }

  m.attr("_REQUEST_TIMEOUT_S") = py::float_(agent::kRequestTimeoutSeconds);
  m.attr("_MAX_REPLY_BYTES") = py::int_(agent::kMaxReplyBytes);
  agent::set_module(m);
  agent::prepare_log_factory();

  // 5. The functions.
  pyfunc::define(m,
                 {"_env", "name, default=None, required=False", {},
                  "The text of environment variable name, or default when it is not set. With required,\n"
                  "a missing or empty value ends the process with a message naming the variable."},
                 py::cpp_function(&agent::env));
  pyfunc::define(m,
                 {"_load_config", "", {},
                  "Reads the runner's settings from the environment into a new configuration mapping\n"
                  "(backend_url, runner_id, token, workdir, poll_seconds)."},
                 py::cpp_function([]() { return agent::load_config(); }));
  pyfunc::define(m,
                 {"_request", "cfg, method, path, body=None", {},
                  "One exchange with the backend: method on backend_url + path, body (when not None) sent\n"
                  "as JSON, the reply parsed as JSON and returned."},
                 py::cpp_function(&agent::request));
  pyfunc::define(m,
                 {"poll_next_job", "cfg", {},
                  "Asks the backend for this runner's next job; returns the reply's \"job\" value."},
                 py::cpp_function(&agent::poll_next_job));
  pyfunc::define(m,
                 {"report_result", "cfg, runner_job_id, result", {},
                  "Posts a job's result document to the backend."},
                 py::cpp_function([](py::handle cfg, py::handle id, py::handle result) {
                   agent::report_result(cfg, id, result);
                 }));
  pyfunc::define(m,
                 {"run_job", "job, workdir, cfg",
                  {{"job", "dict"}, {"workdir", "Path"}, {"cfg", "dict"}, {"return", "dict"}},
                  "Runs one job through the pipeline in its own folder under workdir and returns the\n"
                  "complete result document."},
                 py::cpp_function(&agent::run_job));
  pyfunc::define(m,
                 {"_collect_json_files", "results_dir, filename",
                  {{"results_dir", "Path"}, {"filename", "str"}, {"return", "list"}},
                  "Every file named filename under results_dir, read and parsed, or the reason it could\n"
                  "not be."},
                 py::cpp_function(&agent::collect_json_files));
  pyfunc::define(m,
                 {"_collect_generated_tests", "results_dir",
                  {{"results_dir", "Path"}, {"return", "list"}},
                  "Every generated test script under results_dir with its cases document."},
                 py::cpp_function(&agent::collect_generated_tests));
  pyfunc::define(m,
                 {"_command_line", "argv", {},
                  "Checks the runner's command line (the arguments after the module name): -h or --help\n"
                  "prints the usage and every setting and exits with status 0; any other argument exits\n"
                  "with a usage line and status 2; no argument returns None."},
                 py::cpp_function([](py::handle argv) { agent::command_line(argv); }));
  pyfunc::define(m,
                 {"main", "", {},
                  "The runner: read the settings, then poll, run and report jobs for ever."},
                 py::cpp_function([]() { agent::main_loop(); }));
}
