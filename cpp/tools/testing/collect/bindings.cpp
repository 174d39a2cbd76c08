// tools.testing.collect: argument checks and conversion only.
#include <pybind11/pybind11.h>

#include "common/module_init.hpp"
#include "common/argcheck.hpp"
#include "common/pyfunc.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "tools/testing/collect/collect.hpp"

namespace py = pybind11;
using namespace vm;

namespace {

// Only group_dirs is checked, and it must be a list. log_fn is called with the warning for a group
// without io_results/results.json and with the final count. When merged_local_dir is None, the
// generated_tests/ gathering is skipped.
py::str merge_collect_results(py::object group_dirs, py::object log_fn, py::object merged_local_dir) {
  argcheck::list(group_dirs, "group_dirs");
  // The borrow relies on the list check above, which has already passed; it hands the collect
  // layer the same list object as a py::list, without any conversion.
  return collect::merge_collect_results(py::reinterpret_borrow<py::list>(group_dirs), log_fn, merged_local_dir);
}

py::list get_functions_with_test_data(py::object io_results_path, py::object filter_none_returns,
                                      py::object also_include) {
  // also_include must be a set or None, because the selection reads its size with PySet_GET_SIZE,
  // which needs a set.
  argcheck::set_or_none(also_include, "also_include");
  bool filter = argcheck::to_bool(filter_none_returns);
  // io_results_path is not checked here; it is turned into a file-system path when the document is
  // loaded.
  return collect::get_functions_with_test_data(io_results_path, filter, also_include);
}

// The blob is passed on as it is. The collect side calls blob.get("types"), so it must at least
// have a get method.
bool returns_only_none(py::object blob) { return collect::returns_only_none(blob); }

py::tuple recording_facts(py::object text, py::object limit_s) {
  argcheck::str(text, "text");
  // limit_s is a number of seconds and becomes a double. recording_facts multiplies it by 1000 to
  // compare it with millisecond times, so the default 86400.0 accepts times from 0 up to 86400000
  // ms.
  return collect::recording_facts(vm::text::to_utf8(text), argcheck::to_float(limit_s, "limit_s").cast<double>());
}

}  // namespace

VELMORA_MODULE(VELMORA_MODULE_NAME, m) {
  m.doc() = "Recorded-IO documents after collection: merging run groups and selecting functions with test data.";
  pyfunc::define(m, {"merge_collect_results", "group_dirs, log_fn=print, merged_local_dir=None",
                     {{"group_dirs", "list[Path]"}, {"log_fn", "Callable[[str], None]"},
                      {"merged_local_dir", "Path | str | None"}, {"return", "str"}},
                     "Merges the groups' io_results/results.json documents in list order, renumbering the "
                     "cases and recomputing each function's summed entry-script time, gathers their "
                     "generated_tests/ under merged_local_dir when given, and returns the merged document as "
                     "JSON text."},
                 py::cpp_function(&merge_collect_results));
  pyfunc::define(m, {"get_functions_with_test_data", "io_results_path, filter_none_returns=False, also_include=None",
                     {{"io_results_path", "Path | str"}, {"filter_none_returns", "bool"},
                      {"also_include", "set[str] | None"}, {"return", "list[str]"}},
                     "Names of the functions of a recorded-IO document that have recorded cases, optionally "
                     "without those that only return None, plus the named members of also_include."},
                 py::cpp_function(&get_functions_with_test_data));
  // The annotated tuple order must stay that of the make_tuple at the end of recording_facts:
  // cases, scripts, selected or None, empty, first_lines.
  pyfunc::define(m, {"_recording_facts", "text, limit_s=86400.0",
                     {{"text", "str"}, {"limit_s", "float"},
                      {"return", "tuple[dict[str, int], dict[str, dict[str, float | None]], list[str] | None, bool, "
                                  "dict[str, list[int]]]"}},
                     "What choosing targets needs of a merged recording's JSON text, in one pass: per function "
                     "with a 'test' object its number of cases, and the entry scripts that recorded it in case "
                     "order, each with the first run time within 0 and limit_s seconds its cases give (else "
                     "None); the functions with test data that do not only return None (None when an entry is "
                     "no object); whether the recording is empty; per function with a 'test' object the first "
                     "lines of the code its cases ran (their 'first_line'), sorted, each once."},
                 py::cpp_function(&recording_facts));
  // A missing or non-dict 'types', and an empty 'Output data types', give False.
  pyfunc::define(m, {"_returns_only_none", "blob", {{"blob", "dict"}, {"return", "bool"}},
                     "True when the entry's 'Output data types' is non-empty and every value is 'NoneType'."},
                 py::cpp_function(&returns_only_none));
}
