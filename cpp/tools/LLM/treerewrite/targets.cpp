// The targets-only rewrite: for each fully-qualified name, the document of
// its longest existing module prefix is copied once into the output tree and
// the one function is rewritten there.
#include <string>
#include <vector>

#include "common/fsutil.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "tools/LLM/llmcommon/entries.hpp"
#include "tools/LLM/treerewrite/tree.hpp"

namespace vm::treerewrite {

namespace {

std::string shown(const std::string& fs_path) { return text::to_utf8(text::fs_to_py(fs_path)); }

std::string joined(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out.push_back('/');
    out += parts[i];
  }
  return out;
}

}  // namespace

void refactor_targets(const py::object& module, py::handle target_functions, py::handle json_root,
                      py::handle output_root, py::handle source_root, const Settings& s,
                      py::handle first_lines) {
  std::string root = llm::path_of(json_root);
  std::string out = llm::path_of(output_root);
  bool has_source = py_util::truthy(source_root);
  std::string src_root = has_source ? llm::path_of(source_root) : std::string();
  refuse_overlap(root, out);
  std::string root_real = fs::realpath(root);
  std::string out_real = fs::realpath(out);
  std::string src_real = has_source ? fs::realpath(src_root) : std::string();
  py::object make_path = py::module_::import("pathlib").attr("Path");

  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(target_functions.ptr()); ++i) {
    py::object fq = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(target_functions.ptr(), i));
    if (fq.is_none()) py_util::raise(PyExc_AttributeError, "'NoneType' object has no attribute 'split'");
    if (!PyUnicode_Check(fq.ptr()))
      py_util::raise(PyExc_TypeError, "target function names must be str, not " + py_util::type_name(fq.ptr()));
    std::string name = text::to_utf8(fq);

    // Names come from the job record: every part must be a plain name part
    // for the name to find a document, and the document must be a regular
    // file inside the metadata tree (a folder named like one is passed over).
    py::list parts = fq.attr("split")(".");
    std::vector<std::string> fs_parts;
    bool safe = true;
    for (py::handle p : parts) {
      std::string bytes;
      try {
        bytes = text::fspath(p);
      } catch (py::error_already_set& e) {
        if (!py_util::is_exception_family(e)) throw;
        safe = false;  // not representable as a file name
      }
      if (!fs::is_safe_name_part(bytes)) safe = false;
      fs_parts.push_back(std::move(bytes));
    }
    size_t found = 0;
    std::string json_path;
    if (safe) {
      for (size_t k = fs_parts.size(); k >= 1; --k) {
        std::string cand = fs::pure_posix_path(fs::join(root, joined(fs_parts, k) + ".json"));
        if (fs::is_regular_file_within(root_real, cand)) {
          found = k;
          json_path = cand;
          break;
        }
      }
    }
    if (!found) {
      if (s.verbose) py_util::print("  ! No JSON found for " + name + " \u2014 skipping");
      continue;
    }

    Py_ssize_t count = PyList_GET_SIZE(parts.ptr());
    py::object func_name = parts[py::int_(count - 1)];
    py::object class_name = count >= 2 ? py::object(parts[py::int_(count - 2)]) : py::object(py::none());
    // A nested class is named by its path (Outer.Inner), as its calls are.
    if (count - static_cast<Py_ssize_t>(found) >= 3) {
      PyObject* path = PyList_GetSlice(parts.ptr(), static_cast<Py_ssize_t>(found), count - 1);
      if (!path) throw py::error_already_set();
      class_name = py::str(".").attr("join")(py::reinterpret_steal<py::object>(path));
    }
    std::string rel = joined(fs_parts, found);
    py::object source_py_path = py::none();
    if (has_source) {
      std::string py_path = fs::pure_posix_path(fs::join(src_root, rel + ".py"));
      // A customer file is read only when it is a regular file inside the
      // source tree.
      if (fs::is_regular_file_within(src_real, py_path)) source_py_path = make_path(text::fs_to_py(py_path));
    }
    // The one first line of the code its recorded calls ran, if it is one.
    py::object first_line = py::none();
    if (!first_lines.is_none()) {
      PyObject* lines = PyDict_GetItemWithError(first_lines.ptr(), fq.ptr());
      if (!lines && PyErr_Occurred()) throw py::error_already_set();
      if (lines && PyList_Check(lines) && PyList_GET_SIZE(lines) == 1 && PyLong_CheckExact(PyList_GET_ITEM(lines, 0)))
        first_line = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(lines, 0));
    }
    std::string out_json = fs::pure_posix_path(fs::join(out, rel + ".json"));
    if (!fs::is_within_resolved(out_real, fs::realpath(out_json))) {
      py_util::print("  ! Skipped " + name + " due to error: '" + shown(out_json) + "' lies outside '" + shown(out) +
                     "'");
      continue;
    }
    if (!fs::exists(out_json)) {
      std::string parent = fs::dirname(out_json);
      if (!parent.empty()) fs::makedirs(parent, true);
      copy_replace(json_path, out_json);
    }
    if (s.verbose) py_util::print("\u2192 " + name);
    try {
      py::dict kw;
      kw["model"] = s.model;
      kw["api_key"] = s.api_key;
      kw["provider"] = s.provider;
      kw["verbose"] = s.verbose;
      kw["objective"] = s.objective;
      kw["class_name"] = class_name;
      kw["source_py_path"] = source_py_path;
      kw["proxyrelay_backend_url"] = s.proxy.backend_url;
      kw["proxyrelay_runner_id"] = s.proxy.runner_id;
      kw["proxyrelay_token"] = s.proxy.token;
      if (!first_line.is_none()) kw["first_line"] = first_line;
      module.attr("refactor_single_function")(make_path(text::fs_to_py(json_path)), make_path(text::fs_to_py(out_json)),
                                              func_name, **kw);
      py_util::print("\u2705 Refactored: " + name);
    } catch (py::error_already_set& e) {
      if (!py_util::is_exception_family(e)) throw;
      py_util::print("  ! Skipped " + name + " due to error: " + error_text(e, s));
    }
  }

  py_util::print("\u2705 Finished refactoring " + std::to_string(PyList_GET_SIZE(target_functions.ptr())) +
                 " target function(s)\n\U0001F4C1 Outputs saved to '" + shown(out) + "'");
}

}  // namespace vm::treerewrite
