// tools.report.summarypage: the HTML report of a run's results folder. The
// binding layer checks argument types and hands over to the loaders and the
// page writer.
#include <pybind11/pybind11.h>

#include "common/module_init.hpp"
#include "common/pyfunc.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "tools/report/summarypage/loaders.hpp"
#include "tools/report/summarypage/page.hpp"

namespace py = pybind11;
using namespace vm;
using namespace vm::summarypage;

namespace {

// An exact type comparison, so subclasses of str or dict are refused as well, e.g. "Argument
// 'title' has incorrect type (expected str, got int)".
void require(py::handle v, PyTypeObject* type, const char* name, const char* expected) {
  if (Py_TYPE(v.ptr()) == type) return;
  py_util::raise(PyExc_TypeError, std::string("Argument '") + name + "' has incorrect type (expected " + expected +
                                      ", got " + py_util::type_name(v.ptr()) + ")");
}

// Turns the UTF-8 text the page functions return back into a Python str.
py::str to_str(const std::string& utf8) { return text::to_py(utf8); }

}  // namespace

VELMORA_MODULE(VELMORA_MODULE_NAME, m) {
  m.doc() =
      "The HTML report of a run: summarypage(results_dir) reads the results folder (recorded test\n"
      "data, run summary, validation records of every group, testability summary) and writes one\n"
      "self-contained, interactive page, report.html. Only the syntax highlighter is loaded from a\n"
      "CDN, pinned by its digests; the page works without it.";

  // CSS and JS_APP expose the page's stylesheet and script text as module attributes, computed
  // once when the module is initialised.
  m.attr("CSS") = text::to_py(css());
  m.attr("JS_APP") = text::to_py(js_app());

  pyfunc::define(
      m,
      {"summarypage", "results_dir, launchscan_path=None, output_path=None",
       {{"results_dir", "str | Path"}, {"launchscan_path", "Optional[str | Path]"},
        {"output_path", "Optional[str | Path]"}, {"return", "Path"}},
       "Writes the report page of a results folder (by default results_dir/report.html, replacing\n"
       "it only once the whole page is built) and returns its path. Without launchscan_path the\n"
       "testability summary is taken from repo_metadata/launchscan.json beside the folder that holds\n"
       "the results folder, when it exists."},
      py::cpp_function([](py::handle results_dir, py::handle launchscan_path, py::handle output_path) {
        // The three arguments reach write_report as untouched handles, with no type checks at this
        // layer.
        return write_report(results_dir, launchscan_path, output_path);
      }));

  // Two steps: results_dir goes through text::fspath, load_test_data parses and shape-checks
  // results.json natively, and test_data_to_py builds the per-function dicts.
  pyfunc::define(
      m,
      {"_load_test_data", "results_dir", {{"results_dir", "Path"}, {"return", "dict"}},
       "The recorded cases of collect_run/io_results/results.json per function: {fq: {types, cases:\n"
       "[{case, inputs, outputs, function_time_ms, entry_script}]}}; {} when the file is missing."},
      py::cpp_function([](py::handle results_dir) { return test_data_to_py(load_test_data(text::fspath(results_dir))); }));

  // The handle is passed on as it is, and load_run_summary converts it outside its quiet loading,
  // so a bad path argument still raises.
  pyfunc::define(
      m,
      {"_load_run_summary", "results_dir", {{"results_dir", "Path"}, {"return", "dict"}},
       "The parsed run_summary.json, or {} when it is missing, unreadable, not JSON or not an object."},
      py::cpp_function([](py::handle results_dir) { return load_run_summary(results_dir); }));

  // Merging and the three derived keys are done natively in load_validation; validation_to_py then
  // sets those keys again on the Python copies of the records.
  pyfunc::define(
      m,
      {"_load_validation_results", "results_dir", {{"results_dir", "Path"}, {"return", "dict"}},
       "The validation records of every execute2_group_* folder, merged by name (the group whose\n"
       "path sorts last wins), each with avg_refactored_time_ms, refactored_timings and\n"
       "original_avg_ms_local set from its last attempt."},
      py::cpp_function([](py::handle results_dir) {
        return validation_to_py(load_validation(text::fspath(results_dir)));
      }));

  // Any failure in the Exception family, including converting the path, gives {}.
  pyfunc::define(
      m,
      {"_load_launchscan", "launchscan_path", {{"launchscan_path", "Path"}, {"return", "dict"}},
       "The parsed testability document, or {} on any failure."},
      py::cpp_function([](py::handle path) { return load_launchscan(path); }));

  pyfunc::define(
      m,
      {"_html_page", "title, summary_section, report_data_json, generated_at",
       {{"title", "str"}, {"summary_section", "str"}, {"report_data_json", "str"}, {"generated_at", "str"},
        {"return", "str"}},
       "The whole page from its title, the rendered summary section, the serialised report data and\n"
       "the generation time."},
      py::cpp_function([](py::handle title, py::handle section, py::handle data, py::handle generated_at) {
        // All four arguments are checked in parameter order before any conversion, so the first
        // wrong one is the one reported.
        require(title, &PyUnicode_Type, "title", "str");
        require(section, &PyUnicode_Type, "summary_section", "str");
        require(data, &PyUnicode_Type, "report_data_json", "str");
        require(generated_at, &PyUnicode_Type, "generated_at", "str");
        return to_str(html_page(text::to_utf8(title), text::to_utf8(section), text::to_utf8(data),
                                text::to_utf8(generated_at)));
      }));

  pyfunc::define(
      m,
      {"_section_summary", "ep, run_summary", {{"ep", "dict"}, {"run_summary", "dict"}, {"return", "str"}},
       "The Executive Summary section: repository coverage cards from the testability document's\n"
       "summary, and the entry-script cards and lists from the run summary (placeholders when empty)."},
      py::cpp_function([](py::handle ep, py::handle run_summary) {
        // ep and run_summary reach section_summary as the dicts themselves, without conversion.
        require(ep, &PyDict_Type, "ep", "dict");
        require(run_summary, &PyDict_Type, "run_summary", "dict");
        return to_str(section_summary(ep, run_summary));
      }));

  pyfunc::define(m,
                 {"_esc", "s", {{"s", "str"}, {"return", "str"}},
                  "HTML escaping: &, <, >, \" and ' as character references."},
                 py::cpp_function([](py::handle s) {
                   // Only an exact str is accepted; the escaped UTF-8 text is turned back into a
                   // str.
                   require(s, &PyUnicode_Type, "s", "str");
                   return to_str(esc(text::to_utf8(s)));
                 }));
}
