/*
 * Renders an analysis record, a Python mapping with repo_path, entry_scripts, entry_trees and
 * uncalled, either as a text report printed through sys.stdout or as a JSON document written to a
 * file. Both forms make paths relative to the repository root lexically with Rel, and unpack the
 * record's tuples with the same errors the interpreter would raise. print_report fills an Out
 * buffer through report_body and flushes it even when an error escapes. to_json builds a summary,
 * one tree per entry script, the called functions ranked by how many entry scripts reach them, and
 * the uncalled functions grouped by file; save_json serializes that document and writes it.
 */
#include "report.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/fsutil.hpp"
#include "common/json_writer.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"

namespace vm::launchscan {

namespace {

using vm::text::to_py;
using vm::text::to_utf8;

using PPath = vm::fs::PurePosixPath;
using vm::fs::pure_posix_parts;
using vm::py_util::truthy;

// os.fspath(p) as UTF-8, refusing what pathlib refuses.
std::string path_text(py::handle p) {
  // PyOS_FSPath accepts str, bytes and path-like objects; a bytes result is refused below with the
  // message pathlib gives.
  PyObject* r = PyOS_FSPath(p.ptr());
  if (!r) throw py::error_already_set();
  py::object o = py::reinterpret_steal<py::object>(r);
  if (!PyUnicode_Check(r)) {
    vm::py_util::raise(PyExc_TypeError,
                       "argument should be a str object or an os.PathLike object returning str, not " +
                           std::string("<class '") + vm::py_util::type_name(r) + "'>");
  }
  return to_utf8(o);
}

// Path.relative_to, lexically: nullopt when `p` does not lie under `base`.
std::optional<std::string> relative_to(const PPath& p, const PPath& base) {
  // The root counts as a first component, so "/a/b/c" under "/a" compares ["/", "a", "b", "c"]
  // with ["/", "a"] and gives "b/c"; equal paths give ".". An empty base accepts any relative path
  // whole and no absolute one.
  std::vector<std::string_view> pa, ba;
  if (!p.root.empty()) pa.push_back(p.root);
  for (const auto& x : p.parts) pa.push_back(x);
  if (!base.root.empty()) ba.push_back(base.root);
  for (const auto& x : base.parts) ba.push_back(x);
  if (ba.empty()) {
    if (!p.root.empty()) return std::nullopt;
  } else {
    if (pa.size() < ba.size()) return std::nullopt;
    for (size_t k = 0; k < ba.size(); ++k)
      if (pa[k] != ba[k]) return std::nullopt;
  }
  std::vector<std::string_view> rest(pa.begin() + static_cast<std::ptrdiff_t>(ba.size()), pa.end());
  if (rest.empty()) return std::string(".");
  return vm::text::join(rest, "/");
}

// The report's relative-path function: the text of `p` relative to the root,
// or the full text of `p` when it does not lie under the root.
class Rel {
 public:
  // The root is parsed once here and reused for every path.
  Rel(py::handle root, bool forward_slashes) : root_(pure_posix_parts(path_text(root))), slashes_(forward_slashes) {}
  std::string operator()(py::handle p) const {
    std::optional<std::string> r = relative_to(pure_posix_parts(path_text(p)), root_);
    // Outside the root the fallback is str(p), not the fspath text.
    std::string s = r ? *r : to_utf8(py::str(p));
    // Only the JSON form asks for this, turning each backslash into a forward slash.
    if (slashes_) s = vm::text::replace_all(s, "\\", "/");
    return s;
  }

 private:
  PPath root_;
  bool slashes_;
};

// Tuple unpacking with the interpreter's errors.
std::vector<py::object> unpack(py::handle item, size_t n) {
  // A non-iterable's TypeError is replaced by the interpreter's unpacking message; any other error
  // from getting the iterator passes on.
  PyObject* it = PyObject_GetIter(item.ptr());
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      vm::py_util::raise(PyExc_TypeError,
                         "cannot unpack non-iterable " + vm::py_util::type_name(item.ptr()) + " object");
    }
    throw py::error_already_set();
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> out;
  // At most n + 1 items are drawn, so an overlong or endless iterator stops at the first extra
  // item with a ValueError.
  while (true) {
    PyObject* v = PyIter_Next(it);
    if (!v) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    if (out.size() == n) {
      // v is a new reference not yet wrapped, so it is released by hand before raising.
      Py_DECREF(v);
      vm::py_util::raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    }
    out.push_back(py::reinterpret_steal<py::object>(v));
  }
  if (out.size() < n) {
    vm::py_util::raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                             std::to_string(out.size()) + ")");
  }
  return out;
}

// Works on any mapping through the item protocol; a missing key raises KeyError.
py::object getitem(py::handle o, const char* key) {
  PyObject* v = PyObject_GetItem(o.ptr(), py::str(key).ptr());
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

// Text printed in large pieces through sys.stdout; whatever was produced
// before an error is still printed.
class Out {
 public:
  void line(std::string_view s) {
    buf_.append(s);
    buf_.push_back('\n');
    // Output leaves in pieces of at least 64 KiB (1 << 16 = 65536 bytes), plus what is left at the
    // end.
    if (buf_.size() >= (1u << 16)) flush();
  }
  void flush() {
    if (buf_.empty()) return;
    std::string b;
    // The buffer is emptied before printing, so if print raises, the flush in print_report's
    // handler does not print the same text twice.
    b.swap(buf_);
    vm::py_util::print(b, "", false);
  }

 private:
  std::string buf_;
};

std::string text(py::handle o) { return to_utf8(py::str(o)); }

// Matches Python's two spaces plus two per level: depth 3 gives 8 spaces, a negative depth gives
// 2. The depth goes through __index__, so a non-integer raises the TypeError of sequence
// repetition.
std::string indent_for(py::handle depth) {
  PyObject* idx = PyNumber_Index(depth.ptr());
  if (!idx) {
    PyErr_Clear();
    vm::py_util::raise(PyExc_TypeError,
                       "can't multiply sequence by non-int of type '" + vm::py_util::type_name(depth.ptr()) + "'");
  }
  py::object hold = py::reinterpret_steal<py::object>(idx);
  // A depth too large for Py_ssize_t raises OverflowError.
  Py_ssize_t d = PyNumber_AsSsize_t(idx, PyExc_OverflowError);
  if (d == -1 && PyErr_Occurred()) throw py::error_already_set();
  return std::string(2 + 2 * static_cast<size_t>(std::max<Py_ssize_t>(0, d)), ' ');
}

struct UncalledItem {
  std::string rel;
  py::object file;
  py::object names;
};

// Sorted by relative path text; the stable sort keeps the mapping's order for equal paths.
std::vector<UncalledItem> sorted_uncalled(py::handle uncalled, const Rel& rel) {
  std::vector<UncalledItem> items;
  for (py::handle kv : uncalled.attr("items")()) {
    auto pair = unpack(kv, 2);
    items.push_back({rel(pair[0]), pair[0], pair[1]});
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const UncalledItem& a, const UncalledItem& b) { return a.rel < b.rel; });
  return items;
}

void report_body(py::handle result, Out& out) {
  py::object root = getitem(result, "repo_path");
  Rel rel(root, false);
  const std::string rule(60, '=');
  out.line(rule);
  out.line("ENTRY POINT ANALYSIS");
  out.line("Repo: " + text(root));
  out.line(rule);

  out.line("\n=== Entry Scripts ===");
  py::object scripts = getitem(result, "entry_scripts");
  if (!truthy(scripts)) out.line("  (none found)");
  py::object path_cls = py::module_::import("pathlib").attr("Path");
  for (py::handle item : scripts) {
    auto pr = unpack(item, 2);
    // Entry paths are resolved first so they become absolute and can be made relative to the root.
    py::object resolved = path_cls(pr[0]).attr("resolve")();
    out.line("  " + rel(resolved) + "  [" + text(pr[1]) + "]");
  }

  out.line("\n=== Functions Called Per Entry Script (full call tree) ===");
  for (py::handle tree : getitem(result, "entry_trees")) {
    py::object call_tree = tree.attr("get")("call_tree");
    std::vector<std::vector<py::object>> nodes;
    // The header counts distinct function names, not tree nodes.
    py::set names;
    if (truthy(call_tree)) {
      for (py::handle n : call_tree) {
        nodes.push_back(unpack(n, 3));
        names.add(nodes.back()[1]);
      }
    }
    py::object script = getitem(tree, "script");
    out.line("\n" + rel(script) + "  ->  " + std::to_string(py::len(names)) + " functions");
    PPath script_path = pure_posix_parts(path_text(script));
    py::set seen;
    for (const auto& n : nodes) {
      std::string line = indent_for(n[0]) + text(n[1]);
      // The source file is shown only when set and lexically different from the script's own path.
      if (truthy(n[2]) && !(pure_posix_parts(path_text(n[2])) == script_path)) line += "  (" + rel(n[2]) + ")";
      // A name already printed in this tree is printed again with a marker; seen starts afresh for
      // each script.
      if (seen.contains(n[1])) {
        line += "  [see above]";
      } else {
        seen.add(n[1]);
      }
      out.line(line);
    }
  }

  out.line("\n=== Uncalled Functions (never reached from any entry script) ===");
  py::object uncalled = getitem(result, "uncalled");
  if (!truthy(uncalled)) {
    out.line("  (all functions are reachable)");
  } else {
    size_t total = 0;
    for (const auto& item : sorted_uncalled(uncalled, rel)) {
      out.line("\n  " + item.rel);
      // The total counts function names across all files, not files.
      for (py::handle n : item.names) {
        out.line("    " + text(n));
        ++total;
      }
    }
    out.line("\nTotal uncalled: " + std::to_string(total));
  }
  out.line("");
}

}  // namespace

// On any exception the text produced so far is printed and then the exception is thrown on.
void print_report(py::handle result) {
  Out out;
  try {
    report_body(result, out);
  } catch (...) {
    out.flush();
    throw;
  }
  out.flush();
}

py::dict to_json(py::handle result) {
  py::object root = getitem(result, "repo_path");
  Rel rel(root, true);
  py::dict index;      // name -> CalledFunctionRecord
  py::dict called_by;  // name -> set of entry paths already listed
  // Keeps first-met order, which the stable sort below preserves for equal counts.
  std::vector<std::pair<py::object, py::object>> order;  // (name, record) in first-met order
  py::list entries;
  for (py::handle tree : getitem(result, "entry_trees")) {
    py::str script_rel = to_py(rel(getitem(tree, "script")));
    py::list nodes;
    py::set seen;
    for (py::handle n : getitem(tree, "call_tree")) {
      auto t = unpack(n, 3);
      // A falsy source file becomes None rather than a path.
      py::object source_rel = truthy(t[2]) ? py::object(to_py(rel(t[2]))) : py::object(py::none());
      py::dict node;
      node["function"] = t[1];
      node["source_file"] = source_rel;
      node["depth"] = t[0];
      node["first_occurrence"] = py::bool_(!seen.contains(t[1]));
      nodes.append(node);
      // A function's record keeps the source file of its first sighting in any tree.
      if (!index.contains(t[1])) {
        py::dict rec;
        rec["function"] = t[1];
        rec["source_file"] = source_rel;
        rec["called_by_count"] = 0;
        rec["called_by"] = py::list();
        index[t[1]] = rec;
        called_by[t[1]] = py::set();
        order.emplace_back(t[1], rec);
      }
      // listed and rec refer to the objects held in called_by and index, so appending and adding
      // here update those entries in place.
      py::set listed = called_by[t[1]];
      if (!listed.contains(script_rel)) {
        py::object rec = index[t[1]];
        rec["called_by"].cast<py::list>().append(script_rel);
        // The count is the number of distinct entry scripts reaching the function, one script
        // being added now.
        rec["called_by_count"] = py::int_(py::len(listed) + 1);
        listed.add(script_rel);
      }
      seen.add(t[1]);
    }
    // total_functions_in_tree counts distinct names, so a repeated call adds one node but no
    // count.
    py::set distinct;
    for (py::handle node : nodes) distinct.add(node["function"]);
    py::dict rec;
    rec["path"] = script_rel;
    rec["reason"] = getitem(tree, "reason");
    rec["total_functions_in_tree"] = py::len(distinct);
    rec["call_tree"] = nodes;
    entries.append(rec);
  }
  std::vector<std::pair<size_t, py::object>> counted;
  for (auto& [name, rec] : order) counted.emplace_back(py::len(called_by[name]), rec);
  // Descending by count; with counts [1, 3, 1] the order becomes [3, 1, 1], the two ones kept in
  // first-met order.
  std::stable_sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  py::list called;
  for (auto& c : counted) called.append(c.second);

  py::list uncalled_out;
  size_t total = 0;
  for (const auto& item : sorted_uncalled(getitem(result, "uncalled"), rel)) {
    // The names are gathered into a list, so any iterable value works and its length is known.
    py::list names(item.names);
    py::dict rec;
    rec["file"] = to_py(item.rel);
    rec["functions"] = names;
    rec["count"] = py::len(names);
    total += py::len(names);
    uncalled_out.append(rec);
  }

  py::dict summary;
  // The repository is given as its full text with backslashes turned into forward slashes, not
  // relative.
  summary["repo"] = to_py(vm::text::replace_all(text(root), "\\", "/"));
  summary["entry_script_count"] = py::len(entries);
  summary["total_called_functions"] = py::len(called);
  summary["total_uncalled_functions"] = total;
  summary["total_uncalled_files"] = py::len(uncalled_out);
  py::dict doc;
  doc["summary"] = summary;
  doc["entry_scripts"] = entries;
  doc["called_functions"] = called;
  doc["uncalled"] = uncalled_out;
  return doc;
}

void save_json(py::handle result, py::handle output_path) {
  py::dict doc = to_json(result);
  std::string body = vm::json::dumps(doc, vm::json::Options::python(2, true));
  std::string target = vm::text::fspath(output_path);
  struct stat st;
  // A missing target fails stat and takes the atomic write, as does an existing regular file.
  if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    // A device or pipe named on purpose: written in place.
    vm::fs::write_file(target, body);
  } else {
    vm::fs::atomic_write(target, body);
  }
  vm::py_util::print("JSON saved to: " + text(output_path));
}

}  // namespace vm::launchscan
