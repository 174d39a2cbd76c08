// The collect step: every entry script recorded in a sandboxed child, one
// after the other, and the recordings merged into one document.
//
// Recordings reach hundreds of megabytes. Each is parsed once with the
// shared native reader and kept; the merged document refers to the
// recordings' "types" and cases in place and is written straight from
// them, so no case is ever rebuilt as Python objects.
#include <Python.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/fsutil.hpp"
#include "common/json_writer.hpp"
#include "common/json_reader.hpp"
#include "common/merged_io.hpp"
#include "common/pyutil.hpp"
#include "common/relay.hpp"
#include "common/text.hpp"
#include "docker/orchestrator/orchestrator.hpp"
#include "tools/testing/callrecorder/driver.hpp"

namespace vm::orchestrator {

namespace {

using jsondoc::Document;
using jsondoc::Kind;
using jsondoc::NodeId;

// The merged recorded-IO document, built from the recordings of the
// scripts whose run succeeded.
class Merge {
 public:
  // Adds one script's recording; `entry_script` is the script's str from
  // execute_clients, set on every case.
  void add(Document doc, py::handle entry_script);
  std::string write() const;

 private:
  struct Case {
    uint32_t doc;  // also the index of its entry script
    NodeId node;
  };
  struct Function {
    uint32_t doc;
    NodeId key;
    NodeId types;
    std::vector<Case> cases;
  };
  py::object summed_time(const Function& fn) const;
  void write_case(std::string& out, const Case& c, const json::Options& o) const;

  std::vector<Document> docs_;
  std::vector<py::object> scripts_;  // entry script of each document
  std::vector<std::string> scripts_utf8_;
  std::vector<Function> functions_;
  std::unordered_map<std::string, size_t> index_;
};

[[noreturn]] void key_error(const char* key) {
  PyErr_SetObject(PyExc_KeyError, py::str(key).ptr());
  throw py::error_already_set();
}

// What `case["entry_script"] = ...` raises on a value that is not a dict.
[[noreturn]] void not_assignable(const Document& doc, NodeId node) {
  if (doc.kind(node) == Kind::Array)
    py_util::raise(PyExc_TypeError, "list indices must be integers or slices, not str");
  py_util::raise(PyExc_TypeError, std::string("'") + doc.type_name(node) + "' object does not support item assignment");
}

void Merge::add(Document doc, py::handle entry_script) {
  uint32_t d = static_cast<uint32_t>(docs_.size());
  docs_.push_back(std::move(doc));
  scripts_.push_back(py::reinterpret_borrow<py::object>(entry_script));
  scripts_utf8_.push_back(text::to_utf8(entry_script));
  const Document& D = docs_.back();
  NodeId root = D.root();
  if (!D.is_object(root))
    py_util::raise(PyExc_AttributeError, std::string("'") + D.type_name(root) + "' object has no attribute 'items'");
  std::string scratch;
  for (uint32_t i = 0; i < D.size(root); ++i) {
    NodeId value = D.value(root, i);
    if (!D.is_object(value)) continue;  // the recorder's bare numbers
    NodeId key = D.key(root, i);
    std::string name(D.str_view(key, scratch));
    auto it = index_.find(name);
    size_t f;
    if (it == index_.end()) {
      auto types = D.find(value, "types");
      if (!types) key_error("types");
      f = functions_.size();
      functions_.push_back(Function{d, key, *types, {}});
      index_.emplace(std::move(name), f);
    } else {
      f = it->second;
    }
    auto test = D.find(value, "test");
    if (!test) key_error("test");
    if (!D.is_object(*test))
      py_util::raise(PyExc_AttributeError,
                     std::string("'") + D.type_name(*test) + "' object has no attribute 'items'");
    std::vector<Case>& cases = functions_[f].cases;
    for (uint32_t k = 0; k < D.size(*test); ++k) {
      NodeId c = D.value(*test, k);
      if (!D.is_object(c)) not_assignable(D, c);
      cases.push_back(Case{d, c});
    }
  }
}

// The sum, over the distinct non-empty entry scripts of the cases, of the
// script time of the first case naming it (0 without one), rounded to two
// places; the interpreter's own sum and round keep integers integers.
py::object Merge::summed_time(const Function& fn) const {
  // A script listed twice gives two documents with one text: counted once.
  std::unordered_set<std::string_view> seen;
  py::list times;
  for (const Case& c : fn.cases) {
    const std::string& script = scripts_utf8_[c.doc];
    if (script.empty() || !seen.insert(script).second) continue;
    const Document& D = docs_[c.doc];
    auto t = D.find(c.node, "entry_script_execution_time_ms");
    times.append(t ? D.to_py(*t) : py::object(py::int_(0)));
  }
  py::module_ builtins = py::module_::import("builtins");
  return builtins.attr("round")(builtins.attr("sum")(times), 2);
}

using merged_io::newline;

// One case at nesting level 3, its entry_script replaced in place or added
// as the last key.
void Merge::write_case(std::string& out, const Case& c, const json::Options& o) const {
  const Document& D = docs_[c.doc];
  out.push_back('{');
  bool replaced = false;
  for (uint32_t i = 0; i < D.size(c.node); ++i) {
    if (i) out.push_back(',');
    newline(out, 4);
    NodeId key = D.key(c.node, i);
    D.append_string(out, key, o);
    out += ": ";
    if (!replaced && D.str_equals(key, "entry_script")) {
      json::append_py_string(out, scripts_[c.doc].ptr(), o);
      replaced = true;
    } else {
      D.append(out, D.value(c.node, i), o, 4);
    }
  }
  if (!replaced) {
    if (D.size(c.node)) out.push_back(',');
    newline(out, 4);
    out += "\"entry_script\": ";
    json::append_py_string(out, scripts_[c.doc].ptr(), o);
  }
  newline(out, 3);
  out.push_back('}');
}

// json.dumps(merged, indent=2) with its default ensure_ascii.
std::string Merge::write() const {
  json::Options o = json::Options::python(2, true);
  size_t estimate = 64;
  for (const auto& d : docs_) estimate += d.text_size() + d.text_size() / 2;
  struct Source {
    const Merge& m;
    const json::Options& o;
    void append_name(std::string& out, size_t f) const {
      const Function& fn = m.functions_[f];
      m.docs_[fn.doc].append_string(out, fn.key, o);
    }
    void append_types(std::string& out, size_t f) const {
      const Function& fn = m.functions_[f];
      m.docs_[fn.doc].append(out, fn.types, o, 2);
    }
    size_t case_count(size_t f) const { return m.functions_[f].cases.size(); }
    void append_case(std::string& out, size_t f, size_t i) const { m.write_case(out, m.functions_[f].cases[i], o); }
    py::object summed(size_t f) const { return m.summed_time(m.functions_[f]); }
  };
  return merged_io::write(Source{*this, o}, functions_.size(), o, estimate);
}

// Python's "%.0f" % x (halves to even, inf and nan as the interpreter
// writes them).
std::string no_decimals(py::handle x) {
  double v = PyFloat_AsDouble(x.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  char* s = PyOS_double_to_string(v, 'f', 0, 0, nullptr);
  if (!s) throw py::error_already_set();
  std::string out(s);
  PyMem_Free(s);
  return out;
}

// `timed_out, returncode, stderr = result`
void unpack3(py::handle result, py::object (&out)[3]) {
  PyObject* seq = PySequence_Fast(result.ptr(), "");
  if (!seq) {
    PyErr_Clear();
    py_util::raise(PyExc_TypeError, "cannot unpack non-iterable " + py_util::type_name(result.ptr()) + " object");
  }
  py::object keep = py::reinterpret_steal<py::object>(seq);
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  if (n > 3) py_util::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
  if (n < 3)
    py_util::raise(PyExc_ValueError, "not enough values to unpack (expected 3, got " + std::to_string(n) + ")");
  for (int i = 0; i < 3; ++i) out[i] = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(seq, i));
}

using py_util::truthy;

// What a group's error file keeps of a failure: the end of its text, at
// most kFailureStored bytes as the file stores it (JSON escapes counted: a
// control character written "\u0001" counts six), after a note of how many
// bytes of the whole text went before it. Once the job's failure text is
// spent (relay::keep_failure_text), the end of its last line only, at most
// kFailureLine bytes as stored, after the same note.
constexpr size_t kFailureStored = size_t{64} << 10;
constexpr size_t kFailureLine = size_t{1} << 10;

// The bytes json.dumps (ensure_ascii) writes for the code point that starts
// at `at` in valid UTF-8 `s`, and that code point's length.
size_t stored_size(std::string_view s, size_t at, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[at]);
  len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (at + len > s.size()) len = s.size() - at;
  if (c >= 0x80) return len == 4 ? 12 : 6;  // "\uXXXX", or a surrogate pair
  if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return 2;
  if (c < 0x20 || c == 0x7f) return 6;
  return 1;
}

size_t stored_size(std::string_view s) {
  size_t n = 0;
  for (size_t at = 0, len = 0; at < s.size(); at += len) n += stored_size(s, at, len);
  return n;
}

// Where the last part of `s[from:]` that the file stores in at most `cap`
// bytes starts (a character's start).
size_t stored_tail_start(std::string_view s, size_t from, size_t cap) {
  size_t start = s.size();
  size_t used = 0;
  while (start > from) {
    size_t at = start - 1;
    while (at > from && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    size_t len = 0;
    size_t cost = stored_size(s, at, len);
    if (used + cost > cap) break;
    used += cost;
    start = at;
  }
  return start;
}

std::string with_note(std::string_view s, size_t start, size_t dropped) {
  size_t before = dropped + start;
  if (before == 0) return std::string(s);
  return "[first " + std::to_string(before) + " bytes dropped] " + std::string(s.substr(start));
}

// A failure's text as its group's error file keeps it; `dropped` counts the
// bytes of the whole text before `text` (what the child's kept tail dropped).
py::object kept_failure(std::string_view text, size_t dropped) {
  std::string kept = with_note(text, stored_tail_start(text, 0, kFailureStored), dropped);
  if (!relay::keep_failure_text(stored_size(kept))) {
    size_t nl = text.rfind('\n');
    size_t line = nl == std::string_view::npos ? 0 : nl + 1;
    kept = with_note(text, stored_tail_start(text, line, kFailureLine), dropped);
  }
  return text::to_py(kept);
}

// What the last collection child's kept standard error dropped before the
// text it returned (0 for a stand-in of run_collect_subprocess).
size_t take_stderr_dropped() {
  py::object n = py::module_::import("tools.testing.sandboxrun").attr("_take_stderr_dropped")();
  return n.cast<size_t>();
}

// Whether a recording child's standard error holds the recorder's line for a
// pytest run that found no test in its file.
bool said_no_test(const py::object& stderr_text) {
  if (!PyUnicode_Check(stderr_text.ptr())) return false;
  std::string err = text::to_utf8(stderr_text);
  std::string_view prefix = callrecorder::driver::kNoTestLine;
  for (size_t at = err.find(prefix); at != std::string::npos; at = err.find(prefix, at + 1))
    if (at == 0 || err[at - 1] == '\n') return true;
  return false;
}

}  // namespace

void collect_step(const Run& run) {
  const Args& a = run.args;
  py::object clients = a.execute_clients;
  std::string n_scripts = std::to_string(PyList_GET_SIZE(clients.ptr()));
  if (!a.target_functions.is_none()) {
    py_util::print("[collect] Targeting " + std::to_string(PyList_GET_SIZE(a.target_functions.ptr())) +
                   " functions across " + n_scripts + " entry scripts");
  } else {
    py_util::print("[collect] Full-capture mode \u2014 profiling all repo functions across " + n_scripts +
                   " entry scripts");
  }
  mkdirs(run.io_results_dir);

  Merge merged;
  py::dict errors;
  py::object repo_root = py::str(run.repo_dir);
  bool have_ids = !a.pytest_test_ids.is_none() && PyDict_GET_SIZE(a.pytest_test_ids.ptr()) > 0;

  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(clients.ptr()); ++i) {
    py::object script = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(clients.ptr(), i));
    // The script's name is the customer's: its control characters shown escaped.
    std::string shown = relay::escape_controls(str_of(script));
    py_util::print("[collect] Entry script " + std::to_string(i + 1) + "/" + n_scripts + ": " + shown);
    py::object out_path = join(run.io_results_dir, ("_tmp_entry_" + std::to_string(i) + ".json").c_str());
    py::object out_file = py::str(out_path);
    std::string out_fs = text::fspath(out_file);

    py::object ids = py::none();
    if (have_ids) {
      PyObject* v = PyDict_GetItemWithError(a.pytest_test_ids.ptr(), script.ptr());
      if (!v && PyErr_Occurred()) throw py::error_already_set();
      if (v) ids = py::reinterpret_borrow<py::object>(v);
    }

    // A recording left by an earlier run in this folder must never pass for
    // this run's.
    fs::remove_file(out_fs, true);
    take_stderr_dropped();
    py::object result = global(run, "run_collect_subprocess")(
        script, py::arg("target_functions") = a.target_functions, py::arg("repo_root") = repo_root,
        py::arg("output_file") = out_file, py::arg("pytest_test_ids") = ids,
        py::arg("timeout_s") = a.collect_timeout_s);
    py::object parts[3];
    unpack3(result, parts);
    const py::object& timed_out = parts[0];
    const py::object& rc = parts[1];
    const py::object& stderr_text = parts[2];
    size_t dropped = take_stderr_dropped();

    if (truthy(timed_out)) {
      std::string msg = "Timed out after " + no_decimals(a.collect_timeout_s) + "s";
      errors[script] = kept_failure(msg, 0);
      py_util::print("[collect] FAILED " + shown + ": " + msg);
      continue;
    }
    int nonzero = PyObject_RichCompareBool(rc.ptr(), py::int_(0).ptr(), Py_NE);
    if (nonzero < 0) throw py::error_already_set();
    if (nonzero) {
      std::string err = str_of(stderr_text);
      errors[script] = truthy(stderr_text) ? kept_failure(err, dropped)
                                           : kept_failure("exited with code " + str_of(rc), 0);
      // The standard error follows framed, within the job's budget of
      // customer text in the log (its end stays in the error file).
      py_util::print("[collect] FAILED " + shown + " (exit " + str_of(rc) + "):\n" +
                     relay::budgeted_tail("the script's standard error", err, dropped, "  "));
      continue;
    }
    // A script that ends with os._exit(0) (or otherwise skips the recorder's
    // write) succeeded without a recording: a failure of that script alone.
    if (!fs::exists(out_fs)) {
      std::string msg = "exited with code 0 without writing its recording";
      errors[script] = kept_failure(msg, 0);
      py_util::print("[collect] FAILED " + shown + ": " + msg);
      continue;
    }
    // The recording lies where the script could write: it is read without
    // following a link or waiting on a named pipe, and up to a bound. One
    // that cannot be read fails this script alone, and does not stay in the
    // folder.
    std::string recording;
    try {
      recording = fs::read_bounded(out_fs, fs::kRecordingCap);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
      std::string msg = "its recording could not be read: " + str_of(e.value());
      ::unlink(out_fs.c_str());  // a folder there stays
      errors[script] = kept_failure(msg, 0);
      py_util::print("[collect] FAILED " + shown + ": " + msg);
      continue;
    }
    merged.add(Document::parse(std::move(recording)), script);
    // The run counts (pytest's exit code fails no recording), but a file
    // that gave pytest nothing to run is named.
    if (said_no_test(stderr_text)) py_util::print("[collect] pytest collected no test from " + shown);
  }

  py::object results_path = join(run.io_results_dir, "results.json");
  py::object errors_path = join(run.io_results_dir, "collect_errors.json");
  // The scripts could write in this folder: whatever one left at these names
  // (a named pipe the write would wait on, a link it would follow) is
  // replaced, never written into or through.
  fs::RootDir io_dir(text::fspath(run.io_results_dir));
  fs::BeneathWrite replace;
  replace.replace_special = true;
  fs::write_beneath(io_dir, "results.json", merged.write(), replace);
  py_util::print("[collect] IO results written to " + str_of(results_path));

  if (PyDict_GET_SIZE(errors.ptr()) > 0) {
    fs::write_beneath(io_dir, "collect_errors.json", json::dumps(errors, json::Options::python(2, true)), replace);
    py_util::print("[collect] " + std::to_string(PyDict_GET_SIZE(errors.ptr())) +
                   " script(s) failed \u2014 errors written to " + str_of(errors_path));
  } else {
    // An error list of an earlier run in this folder would be taken for
    // this run's.
    fs::remove_file(text::fspath(errors_path), true);
  }
}

}  // namespace vm::orchestrator
