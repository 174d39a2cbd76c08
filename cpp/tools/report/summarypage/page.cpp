#include "tools/report/summarypage/page.hpp"

#include "common/fsutil.hpp"
#include "common/json_writer.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "tools/report/summarypage/loaders.hpp"

namespace vm::embedded {
std::string_view report_css();
std::string_view report_js();
}  // namespace vm::embedded

namespace vm::summarypage {

namespace {

constexpr std::string_view kTitle = "Norvane Refactoring Report";
constexpr std::string_view kDash = "\xe2\x80\x94";  // em dash

// highlight.js 11.9.0 from a public CDN. The digests pin the exact release
// files, so the browser runs the library only when it is the expected one;
// without it the page works fully, only uncoloured.
//
// Nothing here may hold the page back: a CDN that never answers (a firewall
// dropping packets) must not delay the statistics, list and cards. The
// stylesheet is fetched as a print sheet, which blocks neither rendering nor
// scripts, and switched on once it has loaded (a <noscript> copy for readers
// without script); the scripts are deferred, so they run in order after the
// page's own script has built everything, which colours the code when (and
// only if) the library has arrived.
constexpr std::string_view kHighlighter =
    "<link rel=\"stylesheet\" href=\"https://cdnjs.cloudflare.com/ajax/libs/highlight.js/11.9.0/styles/"
    "github-dark.min.css\" integrity=\"sha384-wH75j6z1lH97ZOpMOInqhgKzFkAInZPPSPlZpYKYTOqsaizPvhQZmAtLcPKXpLyH\" "
    "crossorigin=\"anonymous\" media=\"print\" onload=\"this.media='all'\">\n"
    "<noscript><link rel=\"stylesheet\" href=\"https://cdnjs.cloudflare.com/ajax/libs/highlight.js/11.9.0/styles/"
    "github-dark.min.css\" integrity=\"sha384-wH75j6z1lH97ZOpMOInqhgKzFkAInZPPSPlZpYKYTOqsaizPvhQZmAtLcPKXpLyH\" "
    "crossorigin=\"anonymous\"></noscript>\n"
    "<script src=\"https://cdnjs.cloudflare.com/ajax/libs/highlight.js/11.9.0/highlight.min.js\" "
    "integrity=\"sha384-F/bZzf7p3Joyp5psL90p/p89AZJsndkSoGwRpXcZhleCWhd8SnRuoYo4d0yirjJp\" "
    "crossorigin=\"anonymous\" defer></script>\n"
    "<script src=\"https://cdnjs.cloudflare.com/ajax/libs/highlight.js/11.9.0/languages/python.min.js\" "
    "integrity=\"sha384-FWJTgPmIGm1+zpNhubuHRC/ulS1UK7hAZ7qiUUmKD8yGfPcn5ZXYBd2qRgi6L8Tu\" "
    "crossorigin=\"anonymous\" defer></script>\n";

constexpr std::string_view kValidationSection =
    "<section id=\"validation\">\n"
    "<h2>Validation Results</h2>\n"
    "<div id=\"filter-bar\">\n"
    "<button class=\"filter-btn active\" data-filter=\"all\">All <span class=\"cnt\"></span></button>\n"
    "<button class=\"filter-btn\" data-filter=\"accepted\">Accepted <span class=\"cnt\"></span>"
    "</button>\n"
    "<button class=\"filter-btn\" data-filter=\"rejected\">Rejected <span class=\"cnt\"></span>"
    "</button>\n"
    "<input id=\"search-input\" type=\"search\" placeholder=\"Search functions\xe2\x80\xa6\">\n"
    "</div>\n"
    "<div id=\"fn-cards\"></div>\n"
    "</section>\n";

std::string utf8_of(py::handle s) { return text::to_utf8(s); }

// str(value)
std::string str_of(py::handle value) {
  PyObject* s = PyObject_Str(value.ptr());
  if (!s) throw py::error_already_set();
  return text::to_utf8(py::reinterpret_steal<py::object>(s));
}

[[noreturn]] void wrong_type(const char* name, const char* expected, py::handle got) {
  py_util::raise(PyExc_TypeError, std::string("Argument '") + name + "' has incorrect type (expected " + expected +
                                      ", got " + py_util::type_name(got.ptr()) + ")");
}

// A data value on its way into markup must be a str, as _esc requires.
std::string esc_str(py::handle s) {
  if (!PyUnicode_CheckExact(s.ptr())) wrong_type("s", "str", s);
  return esc(utf8_of(s));
}

std::string stat(std::string_view label, py::handle value, std::string_view sub = {}, std::string_view color = {}) {
  std::string out = "<div class=\"stat-card";
  if (!color.empty()) {
    out.push_back(' ');
    out += color;
  }
  out += "\"><div class=\"stat-value\">";
  out += esc(str_of(value));
  out += "</div><div class=\"stat-label\">";
  out += esc(label);
  out += "</div>";
  if (!sub.empty()) {
    out += "<div class=\"stat-sub\">";
    out += esc(sub);
    out += "</div>";
  }
  out += "</div>";
  return out;
}

using vm::py_util::truthy;

size_t length(py::handle v) {
  Py_ssize_t n = PyObject_Length(v.ptr());
  if (n < 0) throw py::error_already_set();
  return static_cast<size_t>(n);
}

// <details> with the sorted, escaped entries of a list.
std::string name_list(py::handle items, std::string_view what) {
  py::list sorted = py::module_::import("builtins").attr("sorted")(items);
  std::string out = "<details class=\"script-list\"><summary>Show " + std::to_string(length(items)) + " ";
  out += what;
  out += "</summary><ul>\n";
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i) out.push_back('\n');
    out += "<li>" + esc_str(sorted[i]) + "</li>";
  }
  out += "\n</ul></details>\n";
  return out;
}

std::string entry_script_block(py::handle rs) {
  if (!truthy(rs))
    return "<h3>Entry Scripts</h3><p class=\"placeholder-box\">run_summary.json not found \xe2\x80\x94 re-run "
           "execute1 to generate.</p>\n";
  py::object get = rs.attr("get");
  py::object scope = get("entry_scripts_dir");
  if (!truthy(scope)) scope = py::str("Custom list");
  py::object total = get("total_entry_scripts", text::to_py(kDash));
  py::object succeeded = get("succeeded_entry_scripts", py::list());
  py::object failed = get("failed_entry_scripts", py::list());
  py::object unreachable = get("unreachable_functions", py::list());

  std::string out = "<h3>Entry Scripts <span class=\"scope-label\">" + esc_str(scope) + "</span></h3>\n";
  size_t n_failed = length(failed);
  out += "<div class=\"stat-grid\">";
  out += stat("Total", total);
  out += stat("Succeeded", py::int_(length(succeeded)), {}, "green");
  out += stat("Failed", py::int_(n_failed), {}, n_failed ? "red" : "");
  out += "</div>\n";
  if (n_failed) out += name_list(failed, "failed script(s)");
  if (length(unreachable)) {
    out += "<h3>Unreachable Functions</h3>\n<p class=\"section-meta\">These functions could not be collected "
           "because all their entry scripts failed.</p>\n";
    out += name_list(unreachable, "unreachable function(s)");
  }
  return out;
}

}  // namespace

std::string_view css() { return embedded::report_css(); }
std::string_view js_app() { return embedded::report_js(); }

std::string esc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string section_summary(py::handle ep, py::handle rs) {
  py::object summary = ep.attr("get")("summary", py::dict());
  std::string out = "<section id=\"summary\">\n<h2>Executive Summary</h2>\n<h3>Repository Coverage</h3>\n";
  if (truthy(summary)) {
    py::object get = summary.attr("get");
    py::str dash = text::to_py(kDash);
    out += "<div class=\"stat-grid\">";
    out += stat("Total Functions", get("total_functions", dash));
    out += stat("With Return Value", get("with_return", dash), "testable candidates");
    out += stat("Reachable via Entry Scripts", get("called_functions", dash));
    out += stat("Testable", get("testable", dash), "called + return value");
    out += "</div>\n";
  } else {
    out += "<p class=\"placeholder-box\">launchscan.json not found.</p>\n";
  }
  out += entry_script_block(rs);
  out += "<h3>Refactoring Results</h3>\n<div id=\"refactor-stats\" class=\"stat-grid\"></div>\n</section>\n";
  return out;
}

namespace {

// Everything before the serialised data, appended to `out`.
void append_head(std::string& out, std::string_view title, std::string_view summary_section,
                 std::string_view generated_at) {
  std::string t = esc(title);
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n<title>";
  out += t;
  out += "</title>\n";
  out += kHighlighter;
  out += "<style>\n";
  out += css();
  out += "</style>\n</head>\n<body>\n<header>\n<h1>";
  out += t;
  out += "</h1>\n<p>Generated ";
  out += esc(generated_at);
  out += "</p>\n</header>\n<div class=\"layout\">\n<aside id=\"sidebar\" aria-label=\"Function list\">\n"
         "<div id=\"fn-list\"></div>\n</aside>\n<main>\n";
  out += summary_section;
  out += kValidationSection;
  out += "</main>\n</div>\n<script type=\"application/json\" id=\"report-data\">";
}

// Everything after the serialised data.
void append_tail(std::string& out) {
  out += "</script>\n<script>\n";
  out += js_app();
  out += "</script>\n</body>\n</html>\n";
}

}  // namespace

std::string html_page(std::string_view title, std::string_view summary_section, std::string_view report_data_json,
                      std::string_view generated_at) {
  std::string out;
  out.reserve(report_data_json.size() + summary_section.size() + css().size() + js_app().size() + 4096);
  append_head(out, title, summary_section, generated_at);
  out += report_data_json;
  append_tail(out);
  return out;
}

py::object write_report(py::handle results_dir, py::handle launchscan_path, py::handle output_path) {
  py::object Path = py::module_::import("pathlib").attr("Path");
  py::object rdir = Path(results_dir);

  // The testability document: the caller's path as given, else
  // repo_metadata/launchscan.json beside the folder holding the results
  // folder, when the path has that many ancestors and the file exists.
  py::object ls_path = py::none();
  if (launchscan_path.is_none()) {
    py::list parents(rdir.attr("parents"));
    if (parents.size() >= 2) {
      py::object candidate = parents[1].attr("__truediv__")("repo_metadata").attr("__truediv__")("launchscan.json");
      if (truthy(candidate.attr("exists")())) ls_path = candidate;
    }
  } else if (!(PyUnicode_Check(launchscan_path.ptr()) && PyUnicode_GET_LENGTH(launchscan_path.ptr()) == 0)) {
    ls_path = py::reinterpret_borrow<py::object>(launchscan_path);
  }
  py::object out_path =
      output_path.is_none() ? rdir.attr("__truediv__")("report.html") : Path(output_path);

  std::string dir = text::fspath(rdir);
  py::dict ep = ls_path.is_none() ? py::dict() : load_launchscan(ls_path);
  ValidationMap validation = load_validation(dir);
  TestData test_data = load_test_data(dir);
  py::dict run_summary = load_run_summary(rdir);

  std::string section = section_summary(ep, run_summary);
  // Text that cannot be encoded (a lone surrogate) fails here, before
  // anything is written, with the interpreter's own error.
  if (text::find_invalid_utf8(section) != std::string_view::npos) text::to_py(section).attr("encode")("utf-8");
  std::string generated = utf8_of(py::module_::import("time").attr("strftime")("%Y-%m-%d %H:%M"));

  // The page is assembled in one buffer, the data (ReportData) written into
  // it straight from the parsed documents, each released once written.
  json::Options o = json::Options::python(-1, false);
  o.script_safe = true;
  py::object ls_summary = ep.attr("get")("summary");
  if (!truthy(ls_summary)) ls_summary = py::dict();
  size_t estimate = 65536 + section.size() + css().size() + js_app().size();
  for (const auto& doc : validation.docs) estimate += doc.text_size();
  if (test_data.doc) estimate += test_data.doc->text_size();
  std::string page;
  page.reserve(estimate);
  append_head(page, kTitle, section, generated);
  page += "{\"launchscan\": ";
  json::append_py(page, ls_summary, o, 0);
  page += ", \"validation\": ";
  write_validation(page, validation, o);
  validation = ValidationMap();
  page += ", \"test_data\": ";
  write_test_data(page, test_data, o);
  test_data = TestData();
  page += ", \"run_summary\": ";
  json::append_py(page, run_summary, o, 0);
  page += "}";
  append_tail(page);
  fs::atomic_write(text::fspath(out_path), page);
  py_util::print("[report] Written to " + str_of(out_path));
  return out_path;
}

}  // namespace vm::summarypage
