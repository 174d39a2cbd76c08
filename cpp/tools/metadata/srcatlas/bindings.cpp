// tools.metadata.srcatlas: source structure extraction. The binding layer
// checks argument types and hands over to the native core.
#include <pybind11/pybind11.h>

#include "common/module_init.hpp"
#include "common/argcheck.hpp"
#include "common/pyfunc.hpp"
#include "common/pysource.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "tools/metadata/srcatlas/analysis.hpp"
#include "tools/metadata/srcatlas/extract.hpp"
#include "tools/metadata/srcatlas/parseshare.hpp"
#include "common/stackworker.hpp"
#include "tools/metadata/srcatlas/summaries.hpp"
#include "tools/metadata/srcatlas/tree.hpp"

namespace py = pybind11;
using namespace vm;

namespace {

// Python docstring of _find_global_inputs, passed to pyfunc::define in the module set-up below.
const char* kFindGlobalInputsDoc =
    "Return the names read inside a function that are not declared locally, not parameters,\n"
    "not builtins and not covered by an import statement, i.e. the true module-level globals\n"
    "(constants, instances) the function depends on.";

// Shared by _find_global_inputs and _has_return_value. The text is copied to UTF-8 once, and
// analyse_text runs inside stackworker::run_parsing, which is given the source's byte size. The
// lambda captures result by reference, so result holds the analysis once the lambda has run. A
// text that does not parse gives has_return true and no global inputs.
srcatlas::TextAnalysis analyse_source(py::handle func_source, const srcatlas::ImportedTest& imported,
                                      bool want_globals) {
  std::string source = text::to_utf8(func_source);
  std::unordered_set<std::string> builtins;
  // Building the builtin set means reading dir(builtins), and only the global-input analysis needs
  // it; the return-only path leaves the set empty.
  if (want_globals) builtins = srcatlas::builtin_names();
  srcatlas::TextAnalysis result;
  stackworker::run_parsing(source.size(), nullptr,
                        [&] { result = srcatlas::analyse_text(source, builtins, imported, want_globals); });
  return result;
}

// Argument types are checked before any parse. Membership is asked of the caller's set one read
// name at a time, so a name in imported_names is left out of the result. For example, with {"np"}
// a read of np is not reported.
py::list find_global_inputs(py::handle func_source, py::handle imported_names) {
  argcheck::str(func_source, "func_source");
  argcheck::set(imported_names, "imported_names");
  auto imported = [&](std::string_view name) {
    py::str s = text::to_py(name);
    // PySet_Contains returns 1 for present, 0 for absent and -1 with a Python error set; the error
    // is raised rather than read as absent.
    int r = PySet_Contains(imported_names.ptr(), s.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
  };
  py::list out;
  // global_inputs arrives sorted, so the returned list keeps sorted order.
  for (const auto& name : analyse_source(func_source, imported, true).global_inputs) out.append(text::to_py(name));
  return out;
}

// Uses an import test that always answers false and turns off the global analysis, so only the
// return flag is computed and the builtin set is never built.
bool has_return_value(py::handle func_source) {
  argcheck::str(func_source, "func_source");
  return analyse_source(func_source, [](std::string_view) { return false; }, false).has_return;
}

// The count keeps the behaviour of an element that is no str: its own
// strip(), startswith() and count() are used, so their errors surface.
size_t loc_no_comments(py::handle lines) {
  // Exact str elements take a fast path. Every other element goes through its own methods before
  // its str() form is counted.
  argcheck::list(lines, "lines");
  pysource::LocCounter counter;
  py::list items = py::reinterpret_borrow<py::list>(lines);
  for (size_t i = 0; i < items.size(); ++i) {
    py::object line = items[i];
    // Only exact str elements skip the method calls; a str subclass takes the slower path below,
    // so overridden methods still run.
    if (PyUnicode_CheckExact(line.ptr())) {
      counter.feed(text::to_utf8(line));
      continue;
    }
    py::object stripped = line.attr("strip")();
    int truthy = PyObject_IsTrue(stripped.ptr());
    if (truthy < 0) throw py::error_already_set();
    // A line that strips to something falsy is skipped before the counter sees it, so blank lines
    // never count.
    if (!truthy) continue;
    bool dq = py::bool_(stripped.attr("startswith")("\"\"\""));
    bool sq = !dq && py::bool_(stripped.attr("startswith")("'''"));
    // count is called only when the stripped line starts with a triple quote, with the quote kind
    // it starts with; its result is discarded and the counter decides from the text alone.
    if (dq || sq) stripped.attr("count")(dq ? "\"\"\"" : "'''");
    stripped.attr("startswith")("#");
    // The counter gets str(stripped), not the original element, so what it counts is whatever that
    // element's strip and str produce.
    counter.feed(text::to_utf8(py::str(stripped)));
  }
  // The total kept by LocCounter after every line was fed; an empty list gives whatever the
  // counter starts at.
  return counter.count;
}

}  // namespace

VELMORA_MODULE(VELMORA_MODULE_NAME, m) {
  m.doc() = "Source structure extraction: per-file metadata documents of a Python repository and the summaries "
            "of a metadata tree.";
  // os, json, re, ast and textwrap become attributes of the extension module, reachable as
  // module.os and so on.
  for (const char* name : {"os", "json", "re", "ast", "textwrap"}) m.attr(name) = py::module_::import(name);

  // Each definition gives the Python name, the signature text, the annotations and the docstring,
  // then the native callable. Names with a leading underscore are the helper entry points.
  pyfunc::define(m, {"_find_global_inputs", "func_source, imported_names",
                     {{"func_source", "str"}, {"imported_names", "set[str]"}, {"return", "list[str]"}},
                     kFindGlobalInputsDoc},
                 py::cpp_function(&find_global_inputs));
  pyfunc::define(m, {"_loc_no_comments", "lines", {{"lines", "list[str]"}, {"return", "int"}},
                     "Count non-blank, non-comment lines (excludes # comments and docstring lines)."},
                 py::cpp_function(&loc_no_comments));
  pyfunc::define(m, {"_has_return_value", "func_source", {{"func_source", "str"}, {"return", "bool"}}, ""},
                 py::cpp_function(&has_return_value));
  // The last argument of extract_file is passed as nullptr here.
  pyfunc::define(m, {"extract_python_structure_single_output",
                     "input_file, repo_root='.', builtin_methods_file='builtin_methods.txt', "
                     "output_json='output_summary.json'",
                     {{"return", "None"}},
                     "Extract the functions and blocks of one Python file into its metadata document."},
                 py::cpp_function([](py::object input_file, py::object repo_root, py::object builtin_methods_file,
                                     py::object output_json) {
                   srcatlas::extract_file(input_file, repo_root, builtin_methods_file, output_json, nullptr);
                 }));
  // Walks a whole repository into a metadata tree under summary_root; extract_files below does the
  // same for listed relative paths only.
  pyfunc::define(m, {"extract_directory_structure",
                     "script_root, summary_root='Summary', builtin_methods_file='builtin_methods.txt'",
                     {{"return", "None"}}, "Extract every Python file of a repository into a metadata tree."},
                 py::cpp_function([](py::object script_root, py::object summary_root, py::object builtin_methods_file) {
                   srcatlas::extract_tree(script_root, summary_root, builtin_methods_file);
                 }));
  pyfunc::define(m, {"extract_files",
                     "file_paths, script_root, summary_root='Summary', builtin_methods_file='builtin_methods.txt'",
                     {{"return", "None"}},
                     "Extract only the listed Python files (paths relative to script_root) into a metadata tree."},
                 py::cpp_function([](py::object file_paths, py::object script_root, py::object summary_root,
                                     py::object builtin_methods_file) {
                   srcatlas::extract_listed(file_paths, script_root, summary_root, builtin_methods_file);
                 }));
  pyfunc::define(m, {"generate_directory_summary", "summary_root='Summary', output_file='directory_summary.json'",
                     {{"return", "None"}},
                     "Scan all .json files in summary_root and build a dependency-aware summary."},
                 py::cpp_function([](py::object summary_root, py::object output_file) {
                   srcatlas::directory_summary(summary_root, output_file);
                 }));
  pyfunc::define(m, {"generate_launchscan_summary",
                     "summary_root='Summary', output_file='launchscan.json', repo_root=None, "
                     "script_map_file='entry_script_functions.json'",
                     {{"return", "None"}},
                     "Write the testability summary of a metadata tree and, given the repository, its entry-script "
                     "function map."},
                 py::cpp_function([](py::object summary_root, py::object output_file, py::object repo_root,
                                     py::object script_map_file) {
                   srcatlas::launchscan_summary(summary_root, output_file, repo_root, script_map_file);
                 }));

  // text::fspath lets path be any path-like value; the facts kept are the ones the summaries later
  // read.
  pyfunc::define(m, {"_share_file_parse", "path", {{"path", "str"}, {"return", "None"}},
                     "Read and parse one file as the extraction does and keep the facts of its parse for the "
                     "summaries."},
                 py::cpp_function([](py::object path) { srcatlas::share_path(text::fspath(path)); }));

  pyfunc::define(m, {"_parse_facts_stats", "", {{"return", "dict"}},
                     "Counters of the kept whole-file parse facts: parses made, parses shared, look-ups answered, "
                     "entries, bytes."},
                 py::cpp_function([] {
                   // The five counters are copied into a fresh dict on each call, so the dict does
                   // not follow later changes.
                   auto s = srcatlas::parse_facts_api(true)->stats();
                   py::dict d;
                   d["parses"] = s.parses;
                   d["shared"] = s.shared;
                   d["hits"] = s.hits;
                   d["entries"] = s.entries;
                   d["bytes"] = s.bytes;
                   return d;
                 }));
  pyfunc::define(m, {"_parse_facts_clear", "", {{"return", "None"}},
                     "Drop every kept whole-file parse fact and reset the counters."},
                 py::cpp_function([] { srcatlas::parse_facts_api(true)->clear(); }));
  pyfunc::define(m, {"_parse_facts_limit", "max_bytes", {{"max_bytes", "int"}, {"return", "int"}},
                     "Set the memory bound of the kept parse facts (0: the default); return the previous bound."},
                 py::cpp_function([](py::object max_bytes) {
                   // to_index converts the argument to an integer. A negative value raises
                   // ValueError, 0 asks for the default bound, and the bound that was in force
                   // before is returned.
                   long long n = argcheck::to_index(max_bytes, "max_bytes");
                   if (n < 0) py_util::raise(PyExc_ValueError, "max_bytes must not be negative");
                   return srcatlas::parse_facts_api(true)->limit(static_cast<size_t>(n));
                 }));

  // The kept parse facts live in launchscan: reach them now, before anything
  // can stand in for that module.
  srcatlas::parse_facts_api(false);
  // Runs after the parse-facts module has been reached, keeping the order the comment above
  // requires.
  srcatlas::remember_module(m);
}
