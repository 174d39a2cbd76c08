// tools.testing.callrecorder: records the inputs and outputs of target
// functions while an entry script or pytest file runs.
#include <pybind11/pybind11.h>

#include <climits>
#include <optional>
#include <string>

#include "capture.hpp"
#include "common/module_init.hpp"
#include "common/argcheck.hpp"
#include "common/fsutil.hpp"
#include "common/pyfunc.hpp"
#include "driver.hpp"
#include "hook.hpp"
#include "naming.hpp"
#include "statedigest.hpp"
#include "targets.hpp"
#include "tempplaces.hpp"

namespace py = pybind11;
using namespace vm::callrecorder;
using namespace vm;

namespace {

// Path(repo_root) as pathlib normalises it (used unchanged, not resolved).
std::optional<std::string> root_arg(py::handle root) {
  // None means no root, which lets `_resolve_target_names` run without the repo_root_path filter.
  if (root.is_none()) return std::nullopt;
  // The path is normalised only lexically, as PurePosixPath would; links are not followed.
  return vm::fs::pure_posix_path(naming::path_bytes(root));
}

// The docstring of collect_function_io; the signature and defaults shown to callers are given
// separately at its definition.
const char* kCollectDoc =
    "Run a Python script and record inputs/outputs ONLY for selected functions.\n"
    "\n"
    "script_path: the entry script, or a pytest file (run through pytest.main,\n"
    "    limited to pytest_test_ids when given).\n"
    "target_functions: an iterable of fully-qualified function names\n"
    "    (\"pkg.module.func\"), or a dict of which only the keys are used; None\n"
    "    records every function defined under repo_root.\n"
    "output_file: where the document is written (one JSON document, whatever\n"
    "    the suffix); repo_root: defaults to the script's folder.\n"
    "max_cases_per_function: the most calls recorded per function.\n"
    "\n"
    "The output is written as one file at the end of the run:\n"
    "    {\n"
    "      \"<fq_name>\": {\n"
    "        \"types\": {\"Input vars\": [...], \"Input data types\": {...},\n"
    "                  \"Output vars\": [...], \"Output data types\": {...}},\n"
    "        \"test\": {\"1\": {\"Input\": {...}, \"Output\": {\"return_0\": ...},\n"
    "                         \"function_execution_time_ms\": ..., ...}, ...}\n"
    "      },\n"
    "      \"_entry_script_time_ms\": ...\n"
    "    }\n"
    "Returns the absolute path of the output file.";

}  // namespace

// Each function is registered through pyfunc::define with a signature text and return annotations,
// and each takes raw handles whose types the lambda checks itself.
VELMORA_MODULE(VELMORA_MODULE_NAME, m) {
  m.doc() =
      "Call input/output recording: runs one entry script or pytest file under a\n"
      "profiling hook and writes the recorded inputs, outputs, types, object\n"
      "states, globals and timings of the target functions to one JSON document.";

  hook::register_type(m);
  // The module keeps its own reference to the hook's sentinel, so Python code can compare recorded
  // values against it by identity.
  m.attr("_MISSING") = py::reinterpret_borrow<py::object>(hook::missing_sentinel());

  // The default shown in the signature text is built from capture::kMaxRepr, so it always matches
  // the limit safe_repr uses elsewhere.
  pyfunc::define(m, {"_safe_repr", "obj, maxlen=" + std::to_string(capture::kMaxRepr), {{"return", "str"}},
                     "Best-effort repr that truncates long outputs and survives repr() failures."},
                 py::cpp_function([](py::handle obj, py::handle maxlen) {
                   // Before safe_repr runs, maxlen is checked and converted by argcheck::to_index,
                   // so a non-integer raises here.
                   return capture::safe_repr(obj.ptr(), static_cast<Py_ssize_t>(argcheck::to_index(maxlen, "maxlen")));
                 }));

  pyfunc::define(m, {"_reads_as_literal", "obj", {{"return", "bool"}},
                     "Whether the value text of obj, as an object's state records it, reads\n"
                     "back as a literal (ast.literal_eval would accept it)."},
                 py::cpp_function([](py::handle obj) {
                   // A fresh StateCapture is made per call: it imports ast.literal_eval and
                   // inspect.signature, and its constructor-signature cache lasts only for this
                   // call.
                   capture::StateCapture cap;
                   // A literal container whose repr is whole and does not start with "<" answers
                   // True at once. Other text is decided by its shape where possible, and
                   // otherwise by ast.literal_eval.
                   return cap.value_reads_as_literal(obj.ptr());
                 }));

  pyfunc::define(m, {"_state_digest", "obj", {{"return", "str"}},
                     "The digest of obj's whole state, as the recorder keeps it for the comparison of a\n"
                     "call's effects: 32 hex digits, then \"~\" where the walk was cut short (such a\n"
                     "digest settles nothing)."},
                 py::cpp_function([](py::handle obj) { return statedigest::of(obj.ptr()).hex(); }));

  pyfunc::define(m, {"_is_under_root", "filename, repo_root", {{"return", "bool"}},
                     "Return True if 'filename' is inside repo_root (or equal), False otherwise.\n"
                     "Defensive against weird paths."},
                 py::cpp_function([](py::handle filename, py::handle repo_root) {
                   // repo_root is normalised the same way root_arg does it, but None is not mapped
                   // to "no root" here; filename is passed on unchanged.
                   return naming::is_under_root(filename, vm::fs::pure_posix_path(naming::path_bytes(repo_root)));
                 }));

  pyfunc::define(m, {"_resolve_target_names", "targets, repo_root_path=None", {{"return", "set[str]"}},
                     "Normalise targets into a set of fully-qualified function names.\n"
                     "\n"
                     "A dict gives its keys unchanged. Otherwise every name is kept, and for a\n"
                     "name that is no attribute of its module, every class of that module with\n"
                     "a method of that name (defined under repo_root_path) adds the name under\n"
                     "which calls of the method run: module.Class.method."},
                 py::cpp_function([](py::handle targets, py::handle repo_root_path) {
                   // repo_root_path=None gives std::nullopt, so classes are not filtered by where
                   // they are defined.
                   return targets::resolve_target_names(targets, root_arg(repo_root_path));
                 }));

  pyfunc::define(m, {"_report_to", "fd", {{"fd", "int"}, {"return", "None"}},
                     "In a collection child, before customer code runs: collect_function_io writes its\n"
                     "own line (the targets it records) to the pipe at descriptor fd, the runner's\n"
                     "report channel, instead of standard output, and closes it. OSError when fd is\n"
                     "no pipe."},
                 py::cpp_function([](py::handle fd) {
                   long long n = argcheck::to_index(fd, "fd");
                   // A descriptor is an int, so the range is checked before narrowing: fd=2**31,
                   // for example, raises ValueError instead of wrapping.
                   if (n < 0 || n > INT_MAX) throw py::value_error("fd out of range");
                   driver::report_to(static_cast<int>(n));
                 }));

  pyfunc::define(m, {"_time_from_start", "", {{"return", "None"}},
                     "In a collection child, before customer code runs: collect_function_io times the\n"
                     "run from this process's start (the interpreter's start and the imports of the\n"
                     "targets' modules included), not from its own start."},
                 py::cpp_function([]() { driver::time_from_process_start(); }));

  // The function object is kept so that `_own_temporary_places` can give `restrict_to_own` the
  // very callable registered as `_own_temporary_candidates`.
  py::object own_candidates = pyfunc::define(
      m, {"_own_temporary_candidates", "", {{"return", "list[str]"}},
          "The folders TMPDIR, TEMP and TMP name now, in that order, the empty and unset left\n"
          "out: where tempfile looks for a temporary folder in a child that runs customer\n"
          "code (_own_temporary_places), never the machine's folders or the current one."},
      py::cpp_function([]() { return tempplaces::candidates(); }));

  pyfunc::define(m, {"_own_temporary_places", "", {{"return", "None"}},
                     "In a child that runs customer code, before that code runs, where TMPDIR is set:\n"
                     "the standard library's tempfile looks for a temporary folder only among the\n"
                     "child's own (_own_temporary_candidates), loaded now or imported later, and raises\n"
                     "its FileNotFoundError when none is usable. Processes forked from the child keep\n"
                     "this; a new interpreter does not. Once per process."},
                 py::cpp_function([own_candidates]() { tempplaces::restrict_to_own(own_candidates); }));

  pyfunc::define(m, {"_recording_mechanism", "force=None", {{"return", "str"}},
                     "How the next recording is told of calls: \"monitoring\" or \"profile\".\n"
                     "force=\"profile\" keeps to the profile function where the monitoring\n"
                     "API exists; force=\"auto\" lifts that."},
                 py::cpp_function([](py::handle force) {
                   // A null choice lets the hook pick the mechanism without any forcing.
                   if (force.is_none()) return std::string(hook::choose_mechanism(nullptr));
                   // The type is checked before the cast, so a non-string raises the argument
                   // check's error rather than a cast error.
                   argcheck::str(force, "force");
                   std::string f = force.cast<std::string>();
                   // Only the two forcing words are accepted: "monitoring", although it is a
                   // possible result, raises ValueError.
                   if (f != "profile" && f != "auto") throw py::value_error("force must be 'profile' or 'auto'");
                   return std::string(hook::choose_mechanism(f.c_str()));
                 }));

  pyfunc::define(m, {"_name_by_classes", "force=None", {{"return", "bool"}},
                     "Whether the next recording finds the function that runs each code object\n"
                     "among the module's functions and classes, as it must where code objects\n"
                     "keep no qualified name (3.10). force=True does so where they keep one;\n"
                     "force=False lifts that."},
                 py::cpp_function([](py::handle force) {
                   // -1 asks the hook for its own choice, 1 forces the class walk, and 0 lifts it.
                   if (force.is_none()) return hook::walk_classes(-1);
                   // PyBool_Check rejects plain ints, so force=1 raises TypeError even though 1 ==
                   // True.
                   if (!PyBool_Check(force.ptr())) throw py::type_error("force must be bool or None");
                   return hook::walk_classes(force.ptr() == Py_True ? 1 : 0);
                 }));

  pyfunc::define(m, {"_is_pytest_script", "path", {{"return", "bool"}},
                     "True when the file is run through pytest: its text mentions \"import pytest\"\n"
                     "or \"from pytest\", or its name follows pytest's default test-file patterns\n"
                     "and it has no `if __name__ == \"__main__\":` block at module level."},
                 py::cpp_function([](py::handle path) { return driver::is_pytest_script(path); }));

  pyfunc::define(m, {"collect_function_io",
                     "script_path, *, target_functions=None, output_file='logs/function_io.jsonl', repo_root=None, "
                     "pytest_test_ids=None, max_cases_per_function=50",
                     {{"return", "str"}}, kCollectDoc},
                 py::cpp_function([](py::handle script_path, py::handle target_functions, py::handle output_file,
                                     py::handle repo_root, py::handle pytest_test_ids,
                                     py::handle max_cases_per_function) {
                   // max_cases_per_function is converted to an index before the driver runs, so a
                   // bad value fails before any script starts; the other arguments reach the
                   // driver as raw handles.
                   return driver::collect_function_io(script_path, target_functions, output_file, repo_root,
                                                      pytest_test_ids,
                                                      argcheck::to_index(max_cases_per_function,
                                                                         "max_cases_per_function"));
                 }));
}
