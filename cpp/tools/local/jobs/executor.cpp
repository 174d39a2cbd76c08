/*
 * Runs a step orchestrator inside the current Python interpreter and copies what it writes.
 * `load_container_orchestrator` finds the orchestrator as source or as a compiled module in a
 * docker folder three levels above this module's file. It executes that file as a fresh module and
 * leaves `sys.modules` as it found it. `run_orchestrator` checks the three required folders,
 * creates the output folder and seeds it from `io_results_prefix`, then calls
 * `_run_orchestrator_local` on the module with the arguments as keywords. `retrieve_results` later
 * copies that output folder elsewhere. `set_module` must run before anything else, because
 * `module()` and `own_file` dereference the stored module pointer.
 */
#include "tools/local/jobs/executor.hpp"

#include <string>

#include "common/fsutil.hpp"
#include "common/modpath.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"

namespace vm::jobs {

namespace {

// Set by `set_module`; `module()`, `own_file` and `run_orchestrator` all dereference it.
py::module_* g_module = nullptr;

// Wraps any str or path-like value in `pathlib.Path`, so callers may pass either.
py::object path_of(py::handle v) { return py::module_::import("pathlib").attr("Path")(v); }

py::object join(py::handle p, const char* name) { return p.attr("__truediv__")(py::str(name)); }

bool exists(py::handle p) { return py::cast<bool>(p.attr("exists")()); }

// With parents and exist_ok, missing ancestors are created and an existing folder is not an error.
void makedirs(py::handle p) { p.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true); }

void log(py::handle log_fn, py::object message) { py::reinterpret_borrow<py::object>(log_fn)(message); }

py::object own_file() { return modpath::module_file(*g_module); }

// The glob generator is turned into a list so `len` and indexing work; the first element is the
// one used.
py::list glob(py::handle folder, const char* pattern) {
  return py::list(folder.attr("glob")(py::str(pattern)));
}

}  // namespace

py::module_& module() { return *g_module; }
void set_module(py::module_ m) { g_module = new py::module_(std::move(m)); }

py::object load_container_orchestrator() {
  // Third ancestor of the module's folder. For example, with the file at
  // /x/pkg/tools/local/jobs/m.so, the parents are jobs, then local, then tools, so the search
  // folder is /x/pkg/tools/docker.
  py::object search = join(path_of(own_file()).attr("parent").attr("parent").attr("parent"), "docker");
  py::object path, name;
  py::list source = glob(search, "orchestrator.py");
  // A source file wins over any compiled module and is loaded under a private module name.
  if (py::len(source) > 0) {
    path = source[0];
    name = py::str("_velmora_saas_container_orchestrator");
  } else {
    // A `.so` is looked for only when no `.pyd` matches.
    py::list compiled = glob(search, "orchestrator.*.pyd");
    if (py::len(compiled) == 0) compiled = glob(search, "orchestrator.*.so");
    if (py::len(compiled) == 0)
      py_util::raise(PyExc_ImportError,
                     "orchestrator module (source or compiled) not found under " + text::to_utf8(py::str(search)));
    path = compiled[0];
    name = py::str("orchestrator");
  }

  py::module_ util = py::module_::import("importlib.util");
  py::dict modules = py::module_::import("sys").attr("modules");
  // The entry is remembered before loading, so it can be put back afterwards.
  py::object before = modules.attr("get")(name);
  // The module is built from the file location directly, bypassing the normal import search, and
  // its body runs in `exec_module`.
  py::object spec = util.attr("spec_from_file_location")(name, path);
  py::object mod = util.attr("module_from_spec")(spec);
  spec.attr("loader").attr("exec_module")(mod);
  // A compiled module of the older kind registers itself in sys.modules as
  // it initialises; the orchestrator belongs to this module alone.
  if (modules.attr("get")(name).is(mod) && !before.is(mod)) {
    // If there was no earlier entry, the one the load added is removed; otherwise the earlier
    // module is restored.
    if (before.is_none())
      modules.attr("pop")(name, py::none());
    else
      modules[name] = before;
  }
  return mod;
}

py::tuple run_orchestrator(const RunArgs& a) {
  // All three folders must be given; any one of them being None raises ValueError.
  if (a.repo_dir.is_none() || a.metadata_dir.is_none() || a.out_dir.is_none())
    py_util::raise(PyExc_ValueError,
                   "local execution_mode requires repo_dir, metadata_dir, and out_dir to be passed to "
                   "run_orchestrator()");
  py::object out = path_of(a.out_dir);
  makedirs(out);
  // The run id is just the output folder's path text; it is passed as `out_dir` and returned
  // twice.
  py::str run_id = py::str(out);

  // Seeding happens only for a non-empty Python str; None, a Path or an empty string skips it.
  if (PyUnicode_Check(a.io_results_prefix.ptr()) && PyUnicode_GET_LENGTH(a.io_results_prefix.ptr()) > 0) {
    py::object prefix = path_of(a.io_results_prefix);
    py::object results = join(join(prefix, "io_results"), "results.json");
    if (exists(results)) {
      py::object dest_dir = join(out, "io_results");
      makedirs(dest_dir);
      // `copy2` copies `prefix/io_results/results.json` into `out/io_results/`, file contents and
      // metadata alike.
      fs::copy2(text::fspath(results), text::fspath(join(dest_dir, "results.json")));
      log(a.log_fn, py::str("[local] Seeded io_results/results.json from ") + py::str(results));
    }
    py::object tests = join(prefix, "generated_tests");
    if (exists(tests)) {
      fs::copytree(text::fspath(tests), text::fspath(join(out, "generated_tests")), true);
      log(a.log_fn, py::str("[local] Seeded generated_tests/ from ") + py::str(tests));
    }
  }

  log(a.log_fn, py::str("[local] Running orchestrator in-process -> ") + run_id);

  py::dict kw;
  kw["steps"] = a.steps;
  // `PyObject_IsTrue` returns -1 when `__bool__` raises, and that Python error is propagated. A
  // falsy value such as None or an empty sequence is replaced by an empty list.
  int has_clients = PyObject_IsTrue(a.execute_clients.ptr());
  if (has_clients < 0) throw py::error_already_set();
  kw["execute_clients"] = has_clients ? a.execute_clients : py::object(py::list());
  kw["model"] = a.model;
  // The folders are passed as strings, whatever path type the caller gave.
  kw["repo_dir"] = py::str(a.repo_dir);
  kw["metadata_dir"] = py::str(a.metadata_dir);
  kw["out_dir"] = run_id;
  kw["target_functions"] = a.target_functions;
  kw["timeout_multiplier"] = a.timeout_multiplier;
  kw["max_retries"] = a.max_retries;
  kw["collect_timeout_s"] = a.collect_timeout_s;
  kw["objective"] = a.objective;
  kw["pytest_test_ids"] = a.pytest_test_ids;
  kw["packages"] = a.packages;
  kw["llm_provider"] = a.llm_provider;
  kw["llm_api_key"] = a.llm_api_key;
  kw["proxyrelay_backend_url"] = a.proxyrelay_backend_url;
  kw["proxyrelay_runner_id"] = a.proxyrelay_runner_id;
  kw["proxyrelay_token"] = a.proxyrelay_token;
  kw["unit_tests_enabled"] = a.unit_tests_enabled;
  kw["unit_tests_lenient_original_failures"] = a.unit_tests_lenient_original_failures;
  kw["custom_test_script"] = a.custom_test_script;
  // Looked up at every call: a replaced orchestrator is the one run.
  module().attr("_run_orchestrator_local")(**kw);
  return py::make_tuple(run_id, run_id);
}

void retrieve_results(py::handle run_id, py::handle local_dir, py::handle log_fn) {
  py::object src = path_of(run_id);
  py::object dest = path_of(local_dir);
  // Both paths are resolved, so the same folder reached through a symlink or a relative spelling
  // is detected and nothing is copied.
  if (src.attr("resolve")().equal(dest.attr("resolve")())) return;
  makedirs(dest);
  std::string src_text = text::fspath(src);
  // Only the top level is walked: subfolders are copied whole with `copytree`, and files with
  // `copy2`.
  for (py::handle entry : src.attr("iterdir")()) {
    py::object target = dest.attr("__truediv__")(entry.attr("name"));
    if (py::cast<bool>(entry.attr("is_dir")()))
      fs::copytree(text::fspath(entry), text::fspath(target), true);
    else
      fs::copy2(text::fspath(entry), text::fspath(target));
  }
  log(log_fn, py::str("[local] Copied results from ") + py::str(src) + py::str(" to ") + py::str(dest));
}

}  // namespace vm::jobs
