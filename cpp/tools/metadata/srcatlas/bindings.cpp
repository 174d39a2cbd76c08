// tools.metadata.srcatlas: source structure extraction. The binding layer
// checks argument types and hands over to the native core.
#include <pybind11/pybind11.h>

#include "common/pysource.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "tools/metadata/srcatlas/analysis.hpp"
#include "tools/metadata/srcatlas/extract.hpp"
#include "common/stackworker.hpp"
#include "tools/metadata/srcatlas/summaries.hpp"
#include "tools/metadata/srcatlas/tree.hpp"

namespace py = pybind11;
using namespace vm;

namespace {

const char* kFindGlobalInputsDoc =
    "Return the names read inside a function that are not declared locally, not parameters,\n"
    "not builtins and not covered by an import statement, i.e. the true module-level globals\n"
    "(constants, instances) the function depends on.";

srcatlas::TextAnalysis analyse_source(py::handle func_source, const srcatlas::ImportedTest& imported,
                                      bool want_globals) {
  std::string source = text::to_utf8(func_source);
  std::unordered_set<std::string> builtins;
  if (want_globals) builtins = srcatlas::builtin_names();
  srcatlas::TextAnalysis result;
  stackworker::run_parsing(source.size(), nullptr,
                        [&] { result = srcatlas::analyse_text(source, builtins, imported, want_globals); });
  return result;
}

py::list find_global_inputs(py::handle func_source, py::handle imported_names) {
  py_util::require_str(func_source, "func_source must be a str");
  py_util::require_exact(imported_names, &PySet_Type, "imported_names must be a set");
  auto imported = [&](std::string_view name) {
    py::str s = text::to_py(name);
    int r = PySet_Contains(imported_names.ptr(), s.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
  };
  py::list out;
  for (const auto& name : analyse_source(func_source, imported, true).global_inputs) out.append(text::to_py(name));
  return out;
}

bool has_return_value(py::handle func_source) {
  py_util::require_str(func_source, "func_source must be a str");
  return analyse_source(func_source, [](std::string_view) { return false; }, false).has_return;
}

// The count keeps the behaviour of an element that is no str: its own
// strip(), startswith() and count() are used, so their errors surface.
size_t loc_no_comments(py::handle lines) {
  py_util::require_list(lines, "lines must be a list");
  pysource::LocCounter counter;
  py::list items = py::reinterpret_borrow<py::list>(lines);
  for (size_t i = 0; i < items.size(); ++i) {
    py::object line = items[i];
    if (PyUnicode_CheckExact(line.ptr())) {
      counter.feed(text::to_utf8(line));
      continue;
    }
    py::object stripped = line.attr("strip")();
    int truthy = PyObject_IsTrue(stripped.ptr());
    if (truthy < 0) throw py::error_already_set();
    if (!truthy) continue;
    bool dq = py::bool_(stripped.attr("startswith")("\"\"\""));
    bool sq = !dq && py::bool_(stripped.attr("startswith")("'''"));
    if (dq || sq) stripped.attr("count")(dq ? "\"\"\"" : "'''");
    stripped.attr("startswith")("#");
    counter.feed(text::to_utf8(py::str(stripped)));
  }
  return counter.count;
}

}  // namespace

PYBIND11_MODULE(srcatlas, m) {
  m.doc() = "Source structure extraction: per-file metadata documents of a Python repository and the summaries "
            "of a metadata tree.";
  for (const char* name : {"os", "json", "re", "ast", "textwrap"}) m.attr(name) = py::module_::import(name);

  py::options options;
  options.disable_function_signatures();

  m.def("_find_global_inputs", &find_global_inputs, kFindGlobalInputsDoc, py::arg("func_source"),
        py::arg("imported_names"));
  m.def("_loc_no_comments", &loc_no_comments,
        "Count non-blank, non-comment lines (excludes # comments and docstring lines).", py::arg("lines"));
  m.def("_has_return_value", &has_return_value, py::arg("func_source"));
  m.def(
      "extract_python_structure_single_output",
      [](py::object input_file, py::object repo_root, py::object builtin_methods_file, py::object output_json) {
        srcatlas::extract_file(input_file, repo_root, builtin_methods_file, output_json, nullptr);
      },
      "Extract the functions and blocks of one Python file into its metadata document.", py::arg("input_file"),
      py::arg("repo_root") = ".", py::arg("builtin_methods_file") = "builtin_methods.txt",
      py::arg("output_json") = "output_summary.json");
  m.def(
      "extract_directory_structure",
      [](py::object script_root, py::object summary_root, py::object builtin_methods_file) {
        srcatlas::extract_tree(script_root, summary_root, builtin_methods_file);
      },
      "Extract every Python file of a repository into a metadata tree.", py::arg("script_root"),
      py::arg("summary_root") = "Summary", py::arg("builtin_methods_file") = "builtin_methods.txt");
  m.def(
      "extract_files",
      [](py::object file_paths, py::object script_root, py::object summary_root, py::object builtin_methods_file) {
        srcatlas::extract_listed(file_paths, script_root, summary_root, builtin_methods_file);
      },
      "Extract only the listed Python files (paths relative to script_root) into a metadata tree.",
      py::arg("file_paths"), py::arg("script_root"), py::arg("summary_root") = "Summary",
      py::arg("builtin_methods_file") = "builtin_methods.txt");
  m.def(
      "generate_directory_summary",
      [](py::object summary_root, py::object output_file) { srcatlas::directory_summary(summary_root, output_file); },
      "Scan all .json files in summary_root and build a dependency-aware summary.",
      py::arg("summary_root") = "Summary", py::arg("output_file") = "directory_summary.json");
  m.def(
      "generate_launchscan_summary",
      [](py::object summary_root, py::object output_file, py::object repo_root, py::object script_map_file) {
        srcatlas::launchscan_summary(summary_root, output_file, repo_root, script_map_file);
      },
      "Write the testability summary of a metadata tree and, given the repository, its entry-script function map.",
      py::arg("summary_root") = "Summary", py::arg("output_file") = "launchscan.json",
      py::arg("repo_root") = py::none(), py::arg("script_map_file") = "entry_script_functions.json");

  srcatlas::remember_module(m);
}
