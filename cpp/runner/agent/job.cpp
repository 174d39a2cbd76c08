// One job: its folder, the pipeline configuration, the pipeline run with a
// log function that keeps every message, and the complete result document.
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>

#include "common/fsutil.hpp"
#include "common/proc.hpp"
#include "common/pyutil.hpp"
#include "common/recorded_time.hpp"
#include "common/text.hpp"
#include "common/typedargs.hpp"
#include "tools/LLM/llmcommon/settings.hpp"
#include "runner/agent/agent.hpp"

namespace vm::agent {

namespace {

// The code host's web address that a repository's full name is appended to.
constexpr const char* kCodeHostPrefix = "https://github.com/";
constexpr Py_ssize_t kLogTail = 200;
constexpr double kMaxCollectTimeoutSeconds = recorded_time::kMaxCollectSeconds;  // one day
constexpr double kMaxTimeoutMultiplier = recorded_time::kMaxTimeoutMultiplier;

// Compiled once: makes the job's log function, a real Python function
// `log(msg)` whose qualified name says where it belongs.
py::object& log_factory() {
  static py::object* f = nullptr;
  if (!f) f = new py::object();
  return *f;
}

py::object log_impl(py::list lines, py::handle msg) {
  typedargs::str(msg, "msg");
  py::module_::import("builtins").attr("print")(msg);
  lines.append(msg);
  return py::none();
}

py::object make_log(py::list lines) {
  py::cpp_function impl([lines](py::handle msg) { return log_impl(lines, msg); });
  py::object log = log_factory()(impl);
  log.attr("__qualname__") = py::str("run_job.<locals>.log");
  log.attr("__module__") = module().attr("__name__");
  return log;
}

// A job id names one folder under the work folder, never a path.
void check_job_id(py::handle job_id) {
  if (!PyUnicode_Check(job_id.ptr())) return;  // the path join gives its own error
  std::string id = text::to_utf8(job_id);
  if (!fs::is_safe_name_part(id))
    py_util::raise(PyExc_ValueError,
                   "job_id must name a single folder, got " + text::to_utf8(py::repr(job_id)));
}

// ---- job record checks -------------------------------------------------------
// A job record comes from outside: a field of the wrong shape must fail the
// job at once, naming the field, before anything is cloned or run. A string
// where a list belongs would otherwise be taken character by character, and
// a time limit of NaN, infinity, 0 or less, or an absurd size, would leave a
// looping script running for ever or kill every script at once.

[[noreturn]] void bad_field(const char* field, const std::string& expected, py::handle value) {
  py::str shown = py::repr(value);
  if (PyUnicode_GET_LENGTH(shown.ptr()) > 200) shown = py::str(shown[py::slice(0, 200, 1)]) + py::str("...");
  py_util::raise(PyExc_ValueError,
                 std::string("job field '") + field + "' must be " + expected + ", got " + text::to_utf8(shown));
}

// A list of texts, or None (missing or null) for none.
void check_text_list(py::handle job, const char* field) {
  py::object v = py::reinterpret_borrow<py::dict>(job).attr("get")(field);
  if (v.is_none()) return;
  bool ok = PyList_Check(v.ptr());
  if (ok)
    for (py::handle item : py::reinterpret_borrow<py::list>(v))
      if (!PyUnicode_Check(item.ptr())) ok = false;
  if (!ok) bad_field(field, "a list of texts", v);
}

bool compare(py::handle a, py::handle b, int op) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool is_number(py::handle v) {
  return !PyBool_Check(v.ptr()) && (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()));
}

// A number above 0 and at most `hi` (NaN and infinities fail the
// comparisons), or None for the default.
void check_positive(py::handle v, const char* field, double hi, const char* what) {
  if (v.is_none()) return;
  if (is_number(v) && compare(v, py::int_(0), Py_GT) && compare(v, py::float_(hi), Py_LE)) return;
  bad_field(field, what, v);
}

// A whole number from 0 to 10 (an integral float is taken as that integer),
// or None for the default.
py::object checked_retries(py::object v) {
  if (v.is_none()) return v;
  if (PyFloat_Check(v.ptr())) {
    double d = PyFloat_AS_DOUBLE(v.ptr());
    if (std::isfinite(d) && d == std::floor(d) && d >= 0 && d <= 10) return py::int_(static_cast<long>(d));
  } else if (is_number(v) && compare(v, py::int_(0), Py_GE) && compare(v, py::int_(10), Py_LE)) {
    return v;
  }
  bad_field("max_retries", "a whole number from 0 to 10", v);
}

py::object env_get(const char* name, py::object default_value) {
  return py::module_::import("os").attr("environ").attr("get")(name, default_value);
}

using py_util::truthy;

py::object or_none(py::object v) { return truthy(v) ? v : py::none(); }

py::object or_default(py::object v, py::object d) { return v.is_none() ? d : v; }

// Where customer code gets no read-only view of the file system, a child may
// take every right off the work folder, the job's folder or a folder on the
// way to them, which the runner's user owns: the runner gives each of its
// own folders back the mode it had at the start before each job (and after
// each child; the pipeline does after each step), and the rights it needs
// to the work and job folders, so that one job cannot stop the ones after
// it. Where it cannot (a folder of another user), the job fails with a line
// that names the folder it could not pass.
void take_back_rights(py::handle folder, const char* what) {
  std::string path = text::fspath(folder);
  proc::take_back_places();
  for (const auto& u : fs::give_back_rights(path, false)) {
    if (::access(path.c_str(), R_OK | W_OK | X_OK) == 0) continue;
    std::string blocked = proc::first_unreachable(path);
    if (!blocked.empty() && blocked != path) {
      int err = ::access(blocked.c_str(), X_OK) == 0 ? u.err : errno;
      py_util::raise(PyExc_PermissionError,
                     std::string("the runner lacks its rights on ") + text::to_utf8(text::fs_to_py(blocked)) +
                         ", on the way to its " + what + " " + text::to_utf8(text::fs_to_py(path)) +
                         ", and cannot give them back: " + std::strerror(err));
    }
    py_util::raise(PyExc_PermissionError,
                   std::string("the runner lacks its rights on its ") + what + " " +
                       text::to_utf8(text::fs_to_py(u.path)) + " and cannot give them back: " + std::strerror(u.err));
  }
}

}  // namespace

void prepare_log_factory() {
  py::dict ns;
  ns["__builtins__"] = py::module_::import("builtins");
  const char* src =
      "def _make_log(impl):\n"
      "    def log(msg):\n"
      "        return impl(msg)\n"
      "    return log\n";
  PyObject* code = Py_CompileString(src, "<runner.agent>", Py_file_input);
  if (!code) throw py::error_already_set();
  py::object code_obj = py::reinterpret_steal<py::object>(code);
  PyObject* res = PyEval_EvalCode(code_obj.ptr(), ns.ptr(), ns.ptr());
  if (!res) throw py::error_already_set();
  Py_DECREF(res);
  log_factory() = ns["_make_log"];
}

py::dict run_job(py::handle job_h, py::handle workdir, py::handle cfg_h) {
  typedargs::dict(job_h, "job");
  typedargs::dict(cfg_h, "cfg");
  py::dict job = py::reinterpret_borrow<py::dict>(job_h);
  py::dict cfg = py::reinterpret_borrow<py::dict>(cfg_h);

  py::object job_id = job[py::str("job_id")];
  check_job_id(job_id);
  PyObject* joined = PyNumber_TrueDivide(workdir.ptr(), job_id.ptr());  // workdir / job_id
  if (!joined) throw py::error_already_set();
  py::object job_dir = py::reinterpret_steal<py::object>(joined);

  check_text_list(job, "targets");
  check_text_list(job, "entry_scripts");
  py::object collect_timeout_s = job.attr("get")("collect_timeout_s");
  py::object timeout_multiplier = job.attr("get")("timeout_multiplier");
  check_positive(collect_timeout_s, "collect_timeout_s", kMaxCollectTimeoutSeconds,
                 "a number of seconds above 0 and at most 86400");
  check_positive(timeout_multiplier, "timeout_multiplier", kMaxTimeoutMultiplier, "a number above 0 and at most 100");
  py::object max_retries = checked_retries(job.attr("get")("max_retries"));
  // Read now, so that a value that changed since the start fails here too.
  py::object refactor_groups = group_count("REFACTOR_GROUPS");
  py::object entry_script_groups = group_count("ENTRY_SCRIPT_GROUPS");

  take_back_rights(workdir, "work folder");
  take_back_rights(job_dir, "job's folder");
  job_dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  // A work folder made just now is the runner's own from here on, with the
  // mode it was made with.
  proc::own_place(text::fspath(workdir), true);

  bool explore = truthy(job.attr("get")("explore"));

  py::dict kw;
  kw["github_repo_url"] = py::str(kCodeHostPrefix) + py::str(job[py::str("repo_full_name")]);
  py::object pat = env_get("VELMORA_RUNNER_GIT_PAT", py::none());
  py::object job_token = job.attr("get")("github_token");
  py::object github_token = py::str("");
  if (truthy(pat))
    github_token = pat;
  else if (truthy(job_token))
    github_token = job_token;
  kw["github_token"] = github_token;
  kw["branch"] = job[py::str("branch")];
  kw["image_dir"] = job_dir;
  kw["objective"] = job[py::str("objective")];
  kw["model"] = env_get("LLM_MODEL", py::str(llm::kPerFunctionModel));
  kw["refactor_groups"] = refactor_groups;
  kw["entry_script_groups"] = entry_script_groups;
  kw["job_id"] = job[py::str("job_id")];
  kw["target_functions"] = or_none(job.attr("get")("targets"));
  kw["entry_scripts"] = or_none(job.attr("get")("entry_scripts"));
  kw["unit_tests_enabled"] = job.attr("get")("unit_tests_enabled", false);
  kw["unit_tests_lenient_original_failures"] = job.attr("get")("unit_tests_lenient_original_failures", false);
  kw["custom_test_script"] = or_none(job.attr("get")("custom_test_script"));
  kw["collect_timeout_s"] = or_default(collect_timeout_s, py::float_(300.0));
  // The job's limit per entry script bounds every time read from its
  // recordings in this process too (the merge across groups).
  recorded_time::ScopedCollectLimit limit(py::cast<double>(py::float_(kw["collect_timeout_s"])));
  kw["timeout_multiplier"] = or_default(timeout_multiplier, py::float_(5.0));
  kw["max_retries"] = or_default(max_retries, py::int_(2));
  kw["explore"] = py::bool_(explore);
  kw["llm_provider"] = job.attr("get")("llm_provider");
  kw["llm_api_key"] = job.attr("get")("llm_api_key");
  kw["proxyrelay_backend_url"] = cfg[py::str("backend_url")];
  kw["proxyrelay_runner_id"] = cfg[py::str("runner_id")];
  kw["proxyrelay_token"] = cfg[py::str("token")];
  py::object config = module().attr("PipelineConfig")(**kw);

  py::list steps;
  for (const char* s : {"clone", "metadata", "execute1"}) steps.append(py::str(s));
  if (!explore)
    for (const char* s : {"build_tests", "execute2", "rebuild"}) steps.append(py::str(s));

  py::list log_lines;
  py::object log = make_log(log_lines);
  py::object state = module().attr("run_steps")(config, steps, py::arg("log_fn") = log);

  py::object path_type = py::module_::import("pathlib").attr("Path");
  py::object results_dir = path_type(state[py::str("results_dir")]);
  py::object target_fns = state.attr("get")("target_fns");

  py::dict result;
  result["status"] = py::str("complete");
  Py_ssize_t n = PyList_GET_SIZE(log_lines.ptr());
  PyObject* tail = PyList_GetSlice(log_lines.ptr(), n > kLogTail ? n - kLogTail : 0, n);
  if (!tail) throw py::error_already_set();
  result["log"] = py::reinterpret_steal<py::object>(tail);
  result["target_fns"] = target_fns;
  result["validation_results"] = collect_json_files(results_dir, py::str("validation_results.json"));
  result["validation_io"] = collect_json_files(results_dir, py::str("validation_io.json"));
  result["generated_tests"] = collect_generated_tests(results_dir);
  // Which entry scripts failed and why, and the items folded out of the log;
  // only when the pipeline left a summary, so that the six keys stay as they were.
  py::object run_summary = read_run_summary(results_dir);
  if (!run_summary.is_none()) result["run_summary"] = run_summary;
  return result;
}

}  // namespace vm::agent
