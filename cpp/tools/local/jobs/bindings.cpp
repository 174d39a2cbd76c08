// tools.local.jobs: argument checks and module set-up; the work is in
// executor.cpp.
#include <pybind11/pybind11.h>

#include <cstring>

#include "common/module_init.hpp"
#include "common/argcheck.hpp"
#include "common/fsutil.hpp"
#include "common/proc.hpp"
#include "common/procstate.hpp"
#include "common/pyfunc.hpp"
#include "common/relay.hpp"
#include "common/sandbox.hpp"
#include "common/text.hpp"
#include "common/typedargs.hpp"
#include "tools/LLM/llmcommon/settings.hpp"
#include "tools/local/jobs/executor.hpp"
#include "tools/local/jobs/workers.hpp"

namespace py = pybind11;
using namespace vm;

namespace {

using H = py::handle;

// Turns a borrowed handle into an owning reference, raising its count, so a RunArgs field keeps
// the argument alive on its own.
py::object own(H h) { return py::reinterpret_borrow<py::object>(h); }

// OSError(errno, strerror, path) for each entry, its subclass as the errno gives.
py::list unremoved_errors(const std::vector<fs::Unremoved>& left) {
  // Each entry becomes one exception object in the returned list, and none is raised. Each object
  // carries errno u.err, a text, and the path turned back into a Python path by fs_to_py.
  py::list out;
  for (const auto& u : left) {
    py::object path = text::fs_to_py(u.path);
    // A place found replaced says so, rather than the errno's own text.
    const char* why = u.replaced ? "replaced since it was noted (a link or another entry in its place): left as it is"
                                 : std::strerror(u.err);
    // The format "isO" passes an int, a C string and an object. Calling OSError with an errno and
    // further arguments lets Python pick the subclass, e.g. ENOENT gives FileNotFoundError. A
    // replaced entry keeps its errno but gets the fixed text instead of the errno's own.
    PyObject* e = PyObject_CallFunction(PyExc_OSError, "isO", u.err, why, path.ptr());
    // A null result means the call itself failed with a Python error set. It is thrown, and the
    // entries built so far are dropped with the local list.
    if (!e) throw py::error_already_set();
    out.append(py::reinterpret_steal<py::object>(e));
  }
  return out;
}

// The Python-facing run_orchestrator. Its handles arrive in the order of the parameter text given
// to pyfunc::define below, and are checked or converted in that order. The values kept go into a
// RunArgs for jobs::run_orchestrator, which is reached only after every check has run.
py::tuple run_orchestrator(H steps, H execute_clients, H model, H target_functions, H io_results_prefix,
                           H metadata_prefix, H timeout_multiplier, H max_retries, H collect_timeout_s, H objective,
                           H pytest_test_ids, H github_repo_url, H github_token, H branch, H packages, H job_name,
                           H log_fn, H llm_provider, H llm_api_key, H repo_dir, H metadata_dir, H out_dir,
                           H proxyrelay_backend_url, H proxyrelay_runner_id, H proxyrelay_token, H unit_tests_enabled,
                           H unit_tests_lenient_original_failures, H custom_test_script) {
  jobs::RunArgs a;
  typedargs::list(steps, "steps");
  typedargs::list_or_none(execute_clients, "execute_clients");
  typedargs::str(model, "model");
  typedargs::list_or_none(target_functions, "target_functions");
  typedargs::str_or_none(io_results_prefix, "io_results_prefix");
  typedargs::str_or_none(metadata_prefix, "metadata_prefix");
  // Numbers and flags are stored as converted values. Text, list and dict arguments are only
  // checked here and are stored further down as the caller's own objects.
  a.timeout_multiplier = typedargs::to_float(timeout_multiplier);
  a.max_retries = typedargs::to_int(max_retries, "max_retries");
  a.collect_timeout_s = typedargs::to_float(collect_timeout_s);
  typedargs::str(objective, "objective");
  typedargs::dict_or_none(pytest_test_ids, "pytest_test_ids");
  typedargs::str_or_none(github_repo_url, "github_repo_url");
  typedargs::str_or_none(github_token, "github_token");
  typedargs::str_or_none(branch, "branch");
  typedargs::list_or_none(packages, "packages");
  typedargs::str_or_none(job_name, "job_name");
  typedargs::str_or_none(llm_provider, "llm_provider");
  typedargs::str_or_none(llm_api_key, "llm_api_key");
  typedargs::str_or_none(proxyrelay_backend_url, "proxyrelay_backend_url");
  // May be None; the field takes whatever to_int_or_none returns for it.
  a.proxyrelay_runner_id = typedargs::to_int_or_none(proxyrelay_runner_id, "proxyrelay_runner_id");
  typedargs::str_or_none(proxyrelay_token, "proxyrelay_token");
  a.unit_tests_enabled = typedargs::to_bool(unit_tests_enabled);
  a.unit_tests_lenient_original_failures = typedargs::to_bool(unit_tests_lenient_original_failures);
  typedargs::str_or_none(custom_test_script, "custom_test_script");

  // Each stored object is a new reference to the caller's object, not a copy, so a list such as
  // steps stays shared with the caller.
  a.steps = own(steps);
  a.execute_clients = own(execute_clients);
  a.model = own(model);
  a.target_functions = own(target_functions);
  a.io_results_prefix = own(io_results_prefix);
  a.objective = own(objective);
  a.pytest_test_ids = own(pytest_test_ids);
  a.packages = own(packages);
  a.log_fn = own(log_fn);
  a.llm_provider = own(llm_provider);
  a.llm_api_key = own(llm_api_key);
  a.repo_dir = own(repo_dir);
  a.metadata_dir = own(metadata_dir);
  a.out_dir = own(out_dir);
  a.proxyrelay_backend_url = own(proxyrelay_backend_url);
  a.proxyrelay_token = own(proxyrelay_token);
  a.custom_test_script = own(custom_test_script);
  // The executor's tuple is returned unchanged; per the docstring, both of its items are the run
  // id.
  return jobs::run_orchestrator(a);
}

// Only checks its arguments. A run has finished before run_orchestrator returns, so there is
// nothing to wait on, and the unnamed third handle takes log_fn without calling it.
py::object wait_for_execution(H execution_name, H job_name, H) {
  typedargs::str(execution_name, "execution_name");
  typedargs::str_or_none(job_name, "job_name");
  return py::none();
}

// A new list on each call, so a caller that appends to the result changes nothing shared.
py::list wait_for_all_executions(H execution_names, H job_name, H) {
  typedargs::list(execution_names, "execution_names");
  typedargs::str_or_none(job_name, "job_name");
  return py::list();
}

// run_id and blob_container are checked as text; local_dir and log_fn go on to
// jobs::retrieve_results as given.
py::object retrieve_results(H run_id, H local_dir, H blob_container, H log_fn) {
  typedargs::str(run_id, "run_id");
  typedargs::str(blob_container, "blob_container");
  jobs::retrieve_results(run_id, local_dir, log_fn);
  return py::none();
}

py::object run_workers(H commands, H max_workers, H on_exit) {
  typedargs::list(commands, "commands");
  // max_workers is converted first, then refused below 1 with ValueError, e.g. 0 or -3. A value of
  // 4 lets at most four workers run at once.
  long long most = py::cast<long long>(typedargs::to_int(max_workers, "max_workers"));
  if (most < 1) throw py::value_error("max_workers must be at least 1");
  // The count reaches the worker pool as size_t, which the check above keeps positive.
  jobs::run_workers(commands, static_cast<std::size_t>(most), on_exit);
  return py::none();
}

// A process-wide budget as Python sees it: `left`, when given, sets what is
// left first (negative as 0); what is left is returned.
py::cpp_function budget_accessor(size_t (*get)(), void (*set)(size_t)) {
  // The accessor takes one parameter. When it is given, the budget is set before it is read, and a
  // value below 1 sets 0: left=-5 sets 0, while left=None only reads. Either way, the call returns
  // what get reports afterwards.
  return py::cpp_function([get, set](py::handle left) {
    if (!left.is_none()) {
      long long n = argcheck::to_index(left, "left");
      set(n > 0 ? static_cast<size_t>(n) : 0);
    }
    return get();
  });
}

}  // namespace

// Module set-up runs in this order: imports, handing the module to the executor, loading the
// orchestrator, then the functions and constants Python reads.
VELMORA_MODULE(VELMORA_MODULE_NAME, m) {
  m.doc() =
      "In-process job executor.\n\n"
      "The pipeline hands each group of orchestration work to run_orchestrator, which seeds the\n"
      "output folder from an earlier run when asked to and runs the step orchestrator in this\n"
      "process, synchronously. The wait functions therefore have nothing to wait for, and\n"
      "retrieve_results is at most a copy between two local folders. The orchestrator is loaded by\n"
      "file path from the package's docker folder when this module loads.";

  // Importing a submodule binds it on its package, so after this import importlib.util is
  // reachable through the importlib attribute set next.
  py::module_::import("importlib.util");
  m.attr("importlib") = py::module_::import("importlib");
  m.attr("shutil") = py::module_::import("shutil");
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  // This comes before the loader is defined and called below.
  jobs::set_module(m);

  pyfunc::define(m,
                 {"_load_container_orchestrator", "", {},
                  "Loads and returns a new orchestrator module from the package's docker folder: the source\n"
                  "orchestrator.py, else the first orchestrator.*.pyd, else the first orchestrator.*.so."},
                 py::cpp_function(&jobs::load_container_orchestrator));
  // The loader runs once, while this module loads. An exception from it, or from importing the
  // orchestrator, makes importing this module fail; later calls use the run_orchestrator stored
  // here.
  m.attr("_run_orchestrator_local") = m.attr("_load_container_orchestrator")().attr("run_orchestrator");

  // The parameter text lists the same 28 parameters in the same order as the C++ run_orchestrator
  // above. The model parameter's text, default included, comes from llm::model_param, and log_fn
  // has a default but no annotation.
  pyfunc::define(
      m,
      {"run_orchestrator",
       "steps, execute_clients=None, " + llm::model_param(llm::kPerFunctionModel) +
           ", target_functions=None, io_results_prefix=None, "
       "metadata_prefix=None, timeout_multiplier=5.0, max_retries=2, collect_timeout_s=300.0, objective='loc', "
       "pytest_test_ids=None, github_repo_url=None, github_token=None, branch=None, packages=None, job_name=None, "
       "log_fn=print, llm_provider=None, llm_api_key=None, repo_dir=None, metadata_dir=None, out_dir=None, "
       "proxyrelay_backend_url=None, proxyrelay_runner_id=None, proxyrelay_token=None, unit_tests_enabled=False, "
       "unit_tests_lenient_original_failures=False, custom_test_script=None",
       {{"steps", "list[str]"},
        {"execute_clients", "list[str] | None"},
        {"model", "str"},
        {"target_functions", "list[str] | None"},
        {"io_results_prefix", "str | None"},
        {"metadata_prefix", "str | None"},
        {"timeout_multiplier", "float"},
        {"max_retries", "int"},
        {"collect_timeout_s", "float"},
        {"objective", "str"},
        {"pytest_test_ids", "dict | None"},
        {"github_repo_url", "str | None"},
        {"github_token", "str | None"},
        {"branch", "str | None"},
        {"packages", "list[str] | None"},
        {"job_name", "str | None"},
        {"llm_provider", "str | None"},
        {"llm_api_key", "str | None"},
        {"repo_dir", "str | Path | None"},
        {"metadata_dir", "str | Path | None"},
        {"out_dir", "str | Path | None"},
        {"proxyrelay_backend_url", "str | None"},
        {"proxyrelay_runner_id", "int | None"},
        {"proxyrelay_token", "str | None"},
        {"unit_tests_enabled", "bool"},
        {"unit_tests_lenient_original_failures", "bool"},
        {"custom_test_script", "str | None"},
        {"return", "tuple[str, str]"}},
       "Runs the step orchestrator for one group of work in out_dir, in this process, after seeding\n"
       "out_dir from io_results_prefix (an earlier run's folder) when one is given. Returns\n"
       "(run id, run id), the run id being the output folder's path text."},
      py::cpp_function(&run_orchestrator));
  // The parameter text has three parameters with log_fn last, matching the unnamed third handle of
  // the C++ function; wait_for_all_executions below is built the same way.
  pyfunc::define(m,
                 {"wait_for_execution", "execution_name, job_name=None, log_fn=print",
                  {{"execution_name", "str"}, {"job_name", "str | None"}, {"return", "None"}},
                  "Nothing to wait for: the run finished inside run_orchestrator."},
                 py::cpp_function(&wait_for_execution));
  pyfunc::define(m,
                 {"wait_for_all_executions", "execution_names, job_name=None, log_fn=print",
                  {{"execution_names", "list[str]"}, {"job_name", "str | None"}, {"return", "list[str]"}},
                  "Nothing to wait for; returns a new empty list."},
                 py::cpp_function(&wait_for_all_executions));
  // The parameter text gives blob_container the default 'runs' and log_fn the default print; both
  // arrive at the C++ function as handles.
  pyfunc::define(m,
                 {"retrieve_results", "run_id, local_dir, blob_container='runs', log_fn=print",
                  {{"run_id", "str"}, {"local_dir", "Path"}, {"blob_container", "str"}, {"return", "None"}},
                  "Copies the run's folder into local_dir (merging, same-named files replaced), unless both\n"
                  "name one folder."},
                 py::cpp_function(&retrieve_results));
  // This module checks only that commands is a list and that max_workers is at least 1. on_exit
  // and each command's contents go to jobs::run_workers unchecked here.
  pyfunc::define(
      m,
      {"run_workers", "commands, max_workers, on_exit",
       {{"commands", "list[dict]"}, {"max_workers", "int"}, {"return", "None"}},
       "Runs worker processes side by side, at most max_workers at once, in list order. Each command\n"
       "is a dict: argv (list of str), env (dict), input (bytes, written to the worker's standard\n"
       "input) and output (file path receiving its standard output and error). Each worker leads a\n"
       "session of its own. When one ends, on_exit(index, returncode, error) is called on this thread;\n"
       "error is the text of the error that kept it from starting, else None; a worker stopped at its\n"
       "memory bound gets a fourth argument, the bound in MB. Ctrl-C, or an exception\n"
       "of on_exit, kills every worker still running, with what it started, and is passed on. A\n"
       "command with a writable list (paths) runs its worker in the sandbox of customer code, able\n"
       "to write only there (and where every process may), with the memory bound of such a child.\n"
       "A command with pass_fd (an open descriptor of this process) gives its worker that\n"
       "descriptor as descriptor 3."},
      py::cpp_function(&run_workers));
  // Takes no argument and returns None; the claim itself is process state kept by proc.
  pyfunc::define(m,
                 {"_claim_children", "", {{"return", "None"}},
                  "Declares that this process (the runner, a worker) starts every child of its own through\n"
                  "the package's process runner, so that _end_strays may end any other child."},
                 py::cpp_function([]() { proc::claim_children(); }));
  // The ABI number as a Python int, 0 when there is no sandbox.
  pyfunc::define(m,
                 {"_landlock_abi", "", {{"return", "int"}},
                  "The Landlock ABI customer code is sandboxed with in this process (0: no sandbox)."},
                 py::cpp_function([]() { return sandbox::abi(); }));
  pyfunc::define(m,
                 {"_mount_view", "", {{"return", "str"}},
                  "How customer children of this process see the file system: 'own' (each makes a\n"
                  "read-only view of its own), 'inherited' (this process runs in such a view, which its\n"
                  "children keep) or 'off' (as the runner's user sees it)."},
                 py::cpp_function([]() {
                   // Any view other than Own or Inherited falls to the default and reads 'off'.
                   switch (sandbox::view()) {
                     case sandbox::View::Own: return std::string("own");
                     case sandbox::View::Inherited: return std::string("inherited");
                     default: return std::string("off");
                   }
                 }));
  pyfunc::define(m,
                 {"_sandbox_self", "writable, private",
                  {{"writable", "list[str]"}, {"private", "str"}, {"return", "None"}},
                  "Puts this process (a worker at its start, before it reads a secret) in the sandbox of\n"
                  "customer code: its own read-only view of the file system, writable beneath `writable`\n"
                  "only, Landlock and no privilege; its children keep that view. `private` holds the\n"
                  "folders `tmp` and `shm` bound at /tmp and /dev/shm in it (made by the runner, out of\n"
                  "this process's places)."},
                 py::cpp_function([](py::handle writable, py::handle private_root) {
                   // writable must be a list. Each entry, and private_root as well, becomes a
                   // file-system path string before sandbox_self is reached.
                   std::vector<std::string> places;
                   argcheck::list(writable, "writable");
                   for (py::handle w : writable) places.push_back(text::fspath(w));
                   sandbox::sandbox_self(places, text::fspath(private_root));
                 }));
  // What a job may relay of customer text, and the prefix of each such line.
  m.attr("_RELAY_JOB_BUDGET") = py::int_(relay::kJobBudget);
  // The frame is handed to Python as bytes built from relay::kFrame.
  m.attr("_RELAY_FRAME") = py::bytes(std::string(relay::kFrame));
  // Each budget below pairs a whole-job constant with an accessor that budget_accessor builds over
  // that budget's getter and setter.
  pyfunc::define(m,
                 {"_relay_budget", "left=None", {{"left", "int | None"}, {"return", "int"}},
                  "The bytes of customer text this process may still relay to its output; `left` sets them\n"
                  "first (a job's start, a worker's start). A job may relay 8 MiB in all."},
                 budget_accessor(&relay::left, &relay::set_left));
  m.attr("_FAILURE_JOB_BUDGET") = py::int_(relay::kJobFailureText);
  pyfunc::define(m,
                 {"_failure_budget", "left=None", {{"left", "int | None"}, {"return", "int"}},
                  "The failure text this process may still keep whole in the collect step's error files;\n"
                  "sets it first when `left` is given (a job's start, a worker's start). A job keeps\n"
                  "16 MiB in all; past them each failure keeps only its last line, cut short."},
                 budget_accessor(&relay::failures_left, &relay::set_failures_left));
  // The whole-job size of the collection budget, paired with _collect_budget below.
  m.attr("_COLLECT_JOB_BUDGET") = py::int_(fs::kCollectRecordingBudget);
  pyfunc::define(m,
                 {"_collect_budget", "left=None", {{"left", "int | None"}, {"return", "int"}},
                  "What the job's collection may still take of its budget for recordings, as they stand\n"
                  "in the groups' merged documents; sets it first when `left` is given (a job's start). A\n"
                  "job's collection takes 64 MiB in all, drawn by its groups as they go; a recording past\n"
                  "what is left fails its entry script."},
                 budget_accessor(&fs::collect_budget_left, &fs::set_collect_budget_left));
  // None ends the sharing and counts in this process again. An int is checked as an index,
  // narrowed to int and handed to share_collect_budget. Either way, what is left afterwards is
  // returned.
  pyfunc::define(m,
                 {"_collect_budget_share",
                  "fd",
                  {{"fd", "int | None"}, {"return", "int"}},
                  "Draws the job's collection budget from the count shared by the runner and its workers\n"
                  "while groups collect side by side: `fd` is the descriptor of it a worker was started\n"
                  "with (mapped, then closed). None brings the count back into this process. Returns what\n"
                  "is left."},
                 py::cpp_function([](py::handle fd) {
                   if (fd.is_none())
                     fs::unshare_collect_budget();
                   else
                     fs::share_collect_budget(static_cast<int>(argcheck::to_index(fd, "fd")));
                   return fs::collect_budget_left();
                 }));
  // The returned number is the descriptor from share_new_collect_budget. A worker started with it
  // passes it to _collect_budget_share.
  pyfunc::define(m,
                 {"_collect_budget_shared", "", {{"return", "int"}},
                  "Puts what this process has left of the job's collection budget into a count shared\n"
                  "with the workers it starts, and draws from it from now on. Returns the count's\n"
                  "descriptor (close-on-exec), to pass to each worker whose group collects: no path names\n"
                  "it, so no customer child can open it."},
                 py::cpp_function([]() { return fs::share_new_collect_budget(); }));
  pyfunc::define(m,
                 {"_relay", "what, text", {{"what", "str"}, {"text", "str"}, {"return", "str"}},
                  "Customer text as it may reach the runner's output: its lines framed (\"  | \", control\n"
                  "characters but tab shown as \\xNN), charged to this process's budget, with a line saying\n"
                  "how much of `what` was left out once the budget is spent; '' when there is nothing to show."},
                 py::cpp_function([](py::handle what, py::handle text) {
                   // Both arguments must be str. They travel as UTF-8 and the framed result comes
                   // back as a Python str, the empty one included.
                   typedargs::str(what, "what");
                   typedargs::str(text, "text");
                   return text::to_py(relay::budgeted(text::to_utf8(what), text::to_utf8(text)));
                 }));
  // The byte limit to pass as _escape's limit for a failure's text.
  m.attr("_QUOTED") = py::int_(relay::kQuoted);
  pyfunc::define(m,
                 {"_escape", "text, limit=None", {{"text", "str"}, {"limit", "int | None"}, {"return", "str"}},
                  "One line of customer text as it may stand inside a line of the runner's: its control\n"
                  "characters but tab (line ends included) shown as \\xNN, the line and paragraph\n"
                  "separators as \\u2028 and \\u2029. With a limit (_QUOTED for a failure's text), at most\n"
                  "that many bytes of it, cut before a character or an escape, then \"... (N more bytes)\"."},
                 py::cpp_function([](py::handle text, py::handle limit) {
                   typedargs::str(text, "text");
                   std::string t = text::to_utf8(text);
                   // Without a limit, only the escaping applies and the length is not capped.
                   if (limit.is_none()) return text::to_py(relay::escape_controls(t));
                   long long n = argcheck::to_index(limit, "limit");
                   // A limit below 1 counts as 0, so limit=-1 behaves as limit=0.
                   return text::to_py(relay::quoted(t, n > 0 ? static_cast<size_t>(n) : 0));
                 }));
  pyfunc::define(m,
                 {"_left_out_line", "what, left_out", {{"what", "str"}, {"left_out", "int"}, {"return", "str"}},
                  "The line that stands in the runner's output for `left_out` bytes of `what` left out once\n"
                  "the job's budget of customer text is spent."},
                 py::cpp_function([](py::handle what, py::handle left_out) {
                   typedargs::str(what, "what");
                   long long n = argcheck::to_index(left_out, "left_out");
                   // A left_out count below 1 is passed on as 0.
                   return text::to_py(relay::left_out_line(text::to_utf8(what), n > 0 ? static_cast<size_t>(n) : 0));
                 }));
  // Failures are never raised: each entry left behind becomes an OSError in the returned list
  // through unremoved_errors, and the list is empty when everything went.
  pyfunc::define(m,
                 {"_remove_tree", "path", {{"path", "str | os.PathLike[str]"}, {"return", "list[OSError]"}},
                  "Removes path (a file, a link, or a folder with all it holds) whatever modes customer code\n"
                  "left: no link followed, each folder given back its owner's rights before it is listed.\n"
                  "Nothing when path does not exist. Returns an OSError for each entry it still could not\n"
                  "remove (its errno, text and path); raises nothing."},
                 py::cpp_function([](py::handle path) { return unremoved_errors(fs::remove_tree(text::fspath(path))); }));
  pyfunc::define(m,
                 {"_give_back_rights", "path, below=False",
                  {{"path", "str | os.PathLike[str]"}, {"below", "bool"}, {"return", "list[OSError]"}},
                  "Gives the owner's rights (u+rwx, other bits kept) back to the folder path where it lacks\n"
                  "them, and with below to every folder beneath it (no link followed there). Returns an\n"
                  "OSError for each folder whose rights could not be given back."},
                 py::cpp_function([](py::handle path, py::handle below) {
                   // below is converted by to_bool. The folders whose rights could not be given
                   // back come back as OSError objects through unremoved_errors.
                   return unremoved_errors(fs::give_back_rights(text::fspath(path), static_cast<bool>(typedargs::to_bool(below))));
                 }));
  pyfunc::define(m,
                 {"_own_place", "path, parents=False, own=True",
                  {{"path", "str | os.PathLike[str]"}, {"parents", "bool"}, {"own", "bool"}, {"return", "None"}},
                  "Notes path (a folder or file of this process's user: the work folder, a job's folder)\n"
                  "as a place of its own, with the mode it has now, which it is given back exactly where\n"
                  "customer code changed it: after every sandboxed child, and by\n"
                  "_take_back_places. With parents, every folder of the user on the way to it too; with\n"
                  "own false, path is forgotten again."},
                 py::cpp_function([](py::handle path, py::handle parents, py::handle own) {
                   // parents and own are converted by to_bool; with own false, the note kept for
                   // path is removed.
                   proc::own_place(text::fspath(path), typedargs::to_bool(parents), typedargs::to_bool(own));
                 }));
  // The ELOOP entries are the ones marked replaced. unremoved_errors turns them into OSError
  // objects with its fixed text in place of the errno's.
  pyfunc::define(m,
                 {"_take_back_places", "", {{"return", "list[OSError]"}},
                  "Gives each place noted by _own_place exactly the mode it had back where its mode differs,\n"
                  "outermost first, each reached without following a link and only while it is the file\n"
                  "noted. Returns an OSError for each that could not be given back, and one (ELOOP) for\n"
                  "each found replaced (a link or another entry in its place), which is forgotten."},
                 py::cpp_function([]() { return unremoved_errors(proc::take_back_places()); }));
  // Sets a flag in the process-wide state to true; nothing in this module sets it back.
  pyfunc::define(m,
                 {"_ipc_left_to_runner", "", {{"return", "None"}},
                  "For a worker: the System V IPC objects its children leave in the runner's IPC namespace\n"
                  "(children without their own view) are the runner's to remove, once every worker has ended;\n"
                  "in the worker's own namespace (its view) it removes them itself."},
                 py::cpp_function([]() { proc::process_state().ipc_left_to_parent = true; }));
  // The count from proc::end_strays, returned as a Python int.
  pyfunc::define(m,
                 {"_end_strays", "", {{"return", "int"}},
                  "Kills and reaps, with all they started, the children of this process that are not keepers\n"
                  "it started and still waits for (processes re-parented to it after their keeper was\n"
                  "killed); returns how many. Nothing unless _claim_children was called."},
                 py::cpp_function([]() { return proc::end_strays(); }));
}
