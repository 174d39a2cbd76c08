// The casesmith, refactor and validate steps: each hands the real work to
// its subsystem, passing the run's parameters and folders under the
// callee's own keyword names.
#include <Python.h>

#include <string>

#include "common/fsutil.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "docker/orchestrator/orchestrator.hpp"

namespace vm::orchestrator {

namespace {

bool empty_or_none(py::handle list) { return list.is_none() || PyList_GET_SIZE(list.ptr()) == 0; }

// The first target names the user-edited script's file inside
// generated_tests: it comes from the job record, so it must be one plain
// name that cannot point anywhere else.
void refuse_unsafe_test_name(py::handle first) {
  if (first.is_none()) return;  // generated_test_path refuses it
  std::string name = text::to_utf8(first);
  bool unsafe = name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
                name.find("..") != std::string::npos || name.find('\0') != std::string::npos;
  if (unsafe)
    py_util::raise(PyExc_ValueError, "first target function must be a plain name to name its test script: " +
                                         text::to_utf8(py::repr(first)));
}

// The user-edited script goes directly inside the tests folder, and no
// link may take the write elsewhere. The tests folder is the group's own
// (out_dir/generated_tests), which no customer child may write.
void write_custom_script(py::handle tests_dir, py::handle script_path, py::handle script_text) {
  std::string dir_real = fs::realpath(text::fspath(tests_dir));
  std::string path = text::fspath(script_path);
  if (fs::dirname(fs::realpath(path)) != dir_real || fs::is_dir(path))
    py_util::raise(PyExc_ValueError, "test script path is not a file directly inside " + str_of(tests_dir) + ": " +
                                         str_of(script_path));
  PyObject* bytes = PyUnicode_AsUTF8String(script_text.ptr());
  if (!bytes) throw py::error_already_set();
  py::object keep = py::reinterpret_steal<py::object>(bytes);
  fs::atomic_write(path, std::string_view(PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes)));
}

// Proxy settings, as every callee names them.
void add_proxy(py::dict& kw, const Args& a) {
  kw["proxyrelay_backend_url"] = a.proxyrelay_backend_url;
  kw["proxyrelay_runner_id"] = a.proxyrelay_runner_id;
  kw["proxyrelay_token"] = a.proxyrelay_token;
}

// For each function recorded in the group's recording, the first lines of
// the code its calls ran: where a name stands for several defs of a file, the
// one its calls ran is the one rewritten. None without a readable recording.
py::object recorded_first_lines(const Run& run) {
  try {
    std::string path = text::fspath(join(run.io_results_dir, "results.json"));
    if (!fs::exists(path)) return py::none();
    std::string text = fs::read_bounded(path, fs::kRecordingCap);
    py::object facts = py::module_::import("tools.testing.collect").attr("_recording_facts")(text::to_py(text));
    return facts[py::int_(4)];
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
    return py::none();
  }
}

}  // namespace

void casesmith_step(const Run& run) {
  const Args& a = run.args;
  if (empty_or_none(a.target_functions)) {
    py_util::print("[casesmith] No target functions \u2014 skipping");
    return;
  }
  py::list remaining(a.target_functions);

  bool custom = !a.custom_test_script.is_none() && PyUnicode_GET_LENGTH(a.custom_test_script.ptr()) > 0;
  if (custom) {
    py::object generated_test_path = py::module_::import("tools.LLM.casesmith").attr("generated_test_path");
    py::object first = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(a.target_functions.ptr(), 0));
    expect_str_or_none(first);
    refuse_unsafe_test_name(first);
    py::object tests_dir = join(run.out_dir, "generated_tests");
    mkdirs(tests_dir);
    py::object script_path = generated_test_path(tests_dir, first);
    write_custom_script(tests_dir, script_path, a.custom_test_script);
    py_util::print("[casesmith] " + str_of(first) + ": using user-edited test script (skipping AI generation)");

    remaining = py::list();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(a.target_functions.ptr()); ++i) {
      py::object t = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(a.target_functions.ptr(), i));
      expect_str_or_none(t);
      int same = PyObject_RichCompareBool(t.ptr(), first.ptr(), Py_EQ);
      if (same < 0) throw py::error_already_set();
      if (!same) remaining.append(t);
    }
  }
  if (PyList_GET_SIZE(remaining.ptr()) == 0) return;
  if (!a.unit_tests_enabled) {
    py_util::print("[casesmith] Unit tests not enabled for this run \u2014 skipping");
    return;
  }
  py::dict kw;
  kw["target_functions"] = remaining;
  kw["metadata_dir"] = run.metadata_dir;
  kw["io_results_path"] = join(run.io_results_dir, "results.json");
  kw["out_dir"] = run.out_dir;
  kw["model"] = a.model;
  kw["provider"] = a.llm_provider;
  kw["api_key"] = a.llm_api_key;
  add_proxy(kw, a);
  // The originals run inside their own modules of the repository, which
  // may take as long to load as the job's collection allows.
  kw["repo_root"] = run.repo_dir;
  kw["collect_timeout_s"] = a.collect_timeout_s;
  global(run, "casesmith_for_targets")(**kw);
}

void refactor_step(const Run& run) {
  const Args& a = run.args;
  mkdirs(run.new_metadata_dir);
  const bool targeted = !a.target_functions.is_none();
  py::dict kw;
  if (targeted) kw["target_functions"] = a.target_functions;
  kw["json_root"] = run.metadata_dir;
  kw["output_root"] = run.new_metadata_dir;
  kw["model"] = a.model;
  kw["provider"] = a.llm_provider;
  kw["api_key"] = a.llm_api_key;
  kw["objective"] = a.objective;
  py::object rewrite;
  if (targeted) {
    // Without the repository a class-qualified target would rewrite the
    // first same-named method of its file, while validation judges the
    // named class's method.
    kw["source_root"] = run.repo_dir;
    py::object first_lines = recorded_first_lines(run);
    if (!first_lines.is_none()) kw["first_lines"] = first_lines;
    rewrite = global(run, "refactor_target_functions");
  } else {
    rewrite = py::module_::import("tools.LLM.treerewrite").attr("refactor_directory_jsonsv2");
  }
  add_proxy(kw, a);
  rewrite(**kw);
  py_util::print("[refactor] New metadata written to " + str_of(run.new_metadata_dir));
}

namespace {

// Fq names of the records without an accepted attempt, in document order.
py::list failed_functions(py::handle records_path) {
  py::list failed;
  if (!fs::exists(text::fspath(records_path))) return failed;
  // The records are written as UTF-8 whatever the platform's encoding.
  // Written in the group's folder, where customer code run in-process can
  // write: no link, no pipe, bounded.
  std::string text = text::decode_utf8_strict(fs::read_bounded(text::fspath(records_path), fs::kRecordingCap));
  py::object records = py::module_::import("json").attr("loads")(text::to_py(text));
  py::object accepted = py::str("accepted");
  for (py::handle item : records.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::object fq = pair[0];
    py::object record = pair[1];
    py::object attempts = record.attr("get")("attempts", py::list());
    bool any_accepted = false;
    for (py::handle attempt : attempts) {
      py::object condition = attempt[py::str("condition")];
      int eq = PyObject_RichCompareBool(condition.ptr(), accepted.ptr(), Py_EQ);
      if (eq < 0) throw py::error_already_set();
      if (eq) {
        any_accepted = true;
        break;
      }
    }
    if (!any_accepted) failed.append(fq);
  }
  return failed;
}

}  // namespace

void validate_step(const Run& run) {
  const Args& a = run.args;
  if (empty_or_none(a.target_functions)) {
    py_util::print("[validate] No target functions \u2014 skipping");
    return;
  }
  py::object records_path = join(run.out_dir, "validation_results.json");
  py::dict kw;
  kw["target_functions"] = a.target_functions;
  kw["new_metadata_dir"] = run.new_metadata_dir;
  kw["original_metadata_dir"] = run.metadata_dir;
  kw["repo_root"] = run.repo_dir;
  kw["baseline_io_path"] = join(run.io_results_dir, "results.json");
  kw["io_output_file"] = py::str(join(run.out_dir, "validation_io.json"));
  kw["model"] = a.model;
  kw["max_retries"] = a.max_retries;
  kw["failures_output_path"] = records_path;
  kw["timeout_multiplier"] = a.timeout_multiplier;
  kw["objective"] = a.objective;
  kw["generated_tests_dir"] = join(run.out_dir, "generated_tests");
  kw["lenient_original_failures"] = py::bool_(a.unit_tests_lenient_original_failures);
  kw["provider"] = a.llm_provider;
  kw["api_key"] = a.llm_api_key;
  add_proxy(kw, a);
  py::object counts = global(run, "validate_via_script")(**kw);
  py_util::print("[validate] Validation complete");

  py::list failed = failed_functions(records_path);
  py::object n_pass = counts.attr("get")("pass", 0);
  py::object n_fail = counts.attr("get")("fail", 0);
  int passed = PyObject_RichCompareBool(n_fail.ptr(), py::int_(0).ptr(), Py_EQ);
  if (passed < 0) throw py::error_already_set();
  PyObject* total = PyNumber_Add(n_pass.ptr(), n_fail.ptr());
  if (!total) throw py::error_already_set();

  py::dict summary;
  summary["passed"] = py::bool_(passed == 1);
  summary["total_functions"] = py::reinterpret_steal<py::object>(total);
  summary["failed_functions"] = n_fail;
  summary["failed"] = failed;
  write_json_document(join(run.out_dir, "validation_summary.json"), summary);
  py_util::print("[validate] validation_summary.json written");
}

}  // namespace vm::orchestrator
