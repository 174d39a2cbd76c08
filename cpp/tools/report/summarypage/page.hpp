// The report page: HTML escaping, the server-rendered summary section, the
// page frame, and the whole report written from a results folder.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace vm::summarypage {

namespace py = pybind11;

// The page's stylesheet and script, kept as their own files in the source
// tree and compiled in.
std::string_view css();
std::string_view js_app();

// "&", "<", ">", '"' and "'" as character references.
std::string esc(std::string_view utf8);

// The "Executive Summary" section from the whole testability document and
// the run summary (both dicts).
std::string section_summary(py::handle ep, py::handle run_summary);

// The whole page; every argument but the section and the data is escaped.
std::string html_page(std::string_view title, std::string_view summary_section, std::string_view report_data_json,
                      std::string_view generated_at);

// Writes report.html (or output_path) for a results folder and returns its
// path as a pathlib.Path.
py::object write_report(py::handle results_dir, py::handle launchscan_path, py::handle output_path);

}  // namespace vm::summarypage
