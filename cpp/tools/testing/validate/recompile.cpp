#include "tools/testing/validate/recompile.hpp"

#include <algorithm>

#include "common/fsutil.hpp"
#include "common/jsondoc.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "tools/rebuild/rebuild/layout.hpp"

namespace vm::validate {

namespace {

py::object getitem(py::handle o, py::handle key) {
  PyObject* v = PyObject_GetItem(o.ptr(), key.ptr());
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

int64_t bound(py::handle lines, int index) {
  py::object v = getitem(lines, py::int_(index));
  PyObject* as_int = PyNumber_Long(v.ptr());
  if (!as_int) throw py::error_already_set();
  py::object held = py::reinterpret_steal<py::object>(as_int);
  long long r = PyLong_AsLongLong(as_int);
  if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
  return r;
}

void add_entries(std::vector<rebuild::Item>& out, py::handle entries, bool block) {
  py::str lines_key("lines"), code_key("function_code");
  for (py::handle entry : entries) {
    py::object lines = getitem(entry, lines_key);
    rebuild::Item it;
    it.block = block;
    it.start = bound(lines, 0);
    it.end = bound(lines, 1);
    it.code = entry.attr("get")(code_key, py::list());
    out.push_back(std::move(it));
  }
}

std::vector<std::string> components(std::string_view p) {
  std::vector<std::string> out;
  for (std::string_view part : text::split(p, "/"))
    if (!part.empty() && part != ".") out.emplace_back(part);
  return out;
}

}  // namespace

std::string recompile_text(py::handle document) {
  py::object get = document.attr("get");
  std::vector<rebuild::Item> items;
  add_entries(items, get("functions", py::list()), false);
  add_entries(items, get("blocks", py::list()), true);
  std::stable_sort(items.begin(), items.end(),
                   [](const rebuild::Item& a, const rebuild::Item& b) { return a.start < b.start; });
  rebuild::NormalizingSink sink;
  rebuild::materialize(items, sink);
  return sink.take();
}

std::string recompile_script_from_json(const std::string& json_path, const std::string& output_root,
                                       const std::string& summary_root) {
  jsondoc::Document doc = jsondoc::Document::load_file(json_path);
  py::object data = doc.to_py(doc.root());
  std::string body = recompile_text(data);

  std::vector<std::string> doc_parts = components(fs::normpath(fs::abspath(json_path)));
  std::vector<std::string> root_parts = components(fs::normpath(fs::abspath(summary_root)));
  if (doc_parts.size() <= root_parts.size() || !std::equal(root_parts.begin(), root_parts.end(), doc_parts.begin())) {
    py_util::raise(PyExc_ValueError, "'" + json_path + "' does not lie inside the metadata root '" + summary_root +
                                         "': nothing rebuilt");
  }
  std::vector<std::string> rel_dir;
  for (size_t i = root_parts.size(); i + 1 < doc_parts.size(); ++i) {
    // A backslash separates folders too; a part that then climbs out is refused.
    for (std::string_view part : text::split(text::replace_all(doc_parts[i], "\\", "/"), "/")) {
      if (part == "..") py_util::raise(PyExc_ValueError, "'" + json_path + "' has a folder that leaves the root");
      if (!part.empty()) rel_dir.emplace_back(part);
    }
  }
  std::string stem = fs::splitext(doc_parts.back()).first;
  std::string out_dir = output_root;
  for (const auto& part : rel_dir) out_dir = fs::join(out_dir, part);
  if (!rel_dir.empty() || !out_dir.empty()) fs::makedirs(out_dir.empty() ? "." : out_dir, true);
  std::string out_path = fs::join(out_dir, stem + ".py");
  fs::write_file(out_path, body);
  py_util::print("[validate] Rebuilt: " + text::to_utf8(text::fs_to_py(out_path)));
  return out_path;
}

std::string module_path(const std::vector<std::string>& rel_parts) {
  std::vector<std::string> parts = rel_parts;
  parts.back() = fs::splitext(parts.back()).first;
  return text::join(parts, ".");
}

}  // namespace vm::validate
