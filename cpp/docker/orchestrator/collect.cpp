// The collect step: every entry script recorded in a sandboxed child, one
// after the other, and the recordings merged into one document.
//
// Recordings reach hundreds of megabytes. Each is parsed once with the
// shared native reader, written at once into the merged document's pieces
// and dropped, so no case is ever rebuilt as Python objects. The job's
// collection has one budget for recordings (fs::kCollectRecordingBudget),
// which its groups draw from as they go, side by side in workers included:
// each recording takes what it adds to its group's merged document, so that
// the runner, which holds every group's document at once, stays within
// about nine times the budget. What the job has left when a recording
// comes bounds its read, and the values it may hold while parsed; groups
// side by side take their recordings in turn (fs::CollectTurn), so that
// their workers together hold one recording being taken in at a time.
#include <Python.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/fsutil.hpp"
#include "common/json_writer.hpp"
#include "common/json_reader.hpp"
#include "common/merged_io.hpp"
#include "common/proc.hpp"
#include "common/pyutil.hpp"
#include "common/recorded_time.hpp"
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
// scripts whose run succeeded. Each recording is written at once into the
// pieces of the merged document (each function's name, "types" and cases as
// they stand in it) and then dropped: the group holds its merged document,
// all of it drawn from the job's budget, and one recording at a time.
class Merge {
 public:
  // Adds one script's recording; `entry_script` is the script's str from
  // execute_clients, set on every case. What it adds to the document is
  // drawn from the job's budget once it is whole. Returns why the recording
  // fails its script instead (an entry new to the group without "types", or
  // more than the job has left), and then keeps nothing of it; raises for a
  // shape the merge cannot take at all.
  std::optional<std::string> add(const Document& doc, py::handle entry_script);
  std::string write();

 private:
  struct Function {
    std::string name;   // its key, as written
    std::string types;  // at nesting level 2
    std::string cases;  // its cases as merged_io::case_entry writes them
    size_t count = 0;
    // Per distinct entry script, the script time of its first case.
    std::vector<py::object> times;
    std::unordered_set<std::string> scripts;
  };
  void write_case(std::string& out, const Document& D, NodeId node, py::handle script,
                  const json::Options& o) const;

  std::vector<Function> functions_;
  std::unordered_map<std::string, size_t> index_;
  double limit_s_ = recorded_time::collect_limit_s();
  size_t used_ = 0;  // bytes of the pieces, and of each function's frame
};

// What the merged document writes around a function's pieces (merged_io::
// write: its braces, line ends and indentation, the "types" and "test" keys,
// the summed time's key and 32 bytes for its number), counted with the
// pieces, so that no flood of functions with tiny pieces passes the budget.
constexpr size_t kFunctionFrame = 94 + 32;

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

// Why a recording fails its script once it passes the budget; `left` is
// what the job had left of it.
std::string past_budget(size_t left) {
  return "its recording passes the job's budget for recordings (" +
         std::to_string(fs::kCollectRecordingBudget >> 20) + " MiB, of which " + std::to_string(left) +
         " bytes were left)";
}

std::optional<std::string> Merge::add(const Document& D, py::handle entry_script) {
  NodeId root = D.root();
  if (!D.is_object(root))
    py_util::raise(PyExc_AttributeError, std::string("'") + D.type_name(root) + "' object has no attribute 'items'");
  std::string scratch;
  // The shape first, entry by entry: a function new to the group without
  // "types" fails this script alone; a "test" that is missing or no object,
  // or a case that is no object, fails the group as before.
  {
    std::unordered_set<std::string> here;
    for (uint32_t i = 0; i < D.size(root); ++i) {
      NodeId value = D.value(root, i);
      if (!D.is_object(value)) continue;  // the recorder's bare numbers
      std::string name(D.str_view(D.key(root, i), scratch));
      if (!index_.count(name) && here.insert(name).second && !D.find(value, "types"))
        return "its recording's entry for " + relay::escape_controls(name) + " has no \"types\"";
      auto test = D.find(value, "test");
      if (!test) key_error("test");
      if (!D.is_object(*test))
        py_util::raise(PyExc_AttributeError,
                       std::string("'") + D.type_name(*test) + "' object has no attribute 'items'");
      for (uint32_t k = 0; k < D.size(*test); ++k)
        if (!D.is_object(D.value(*test, k))) not_assignable(D, D.value(*test, k));
    }
  }
  json::Options o = json::Options::python(2, true);
  std::string script = text::to_utf8(entry_script);
  // What this recording adds, to be taken back when the budget
  // cannot hold it.
  struct Before {
    size_t f, cases, count, times;
    bool script_added;
  };
  std::vector<Before> touched;
  std::unordered_set<size_t> seen;
  const size_t functions_before = functions_.size(), used_before = used_;
  // What the job has left as the recording comes: the bound while it is
  // written in. The draw at the end takes it from the job's count, all or
  // nothing (groups side by side draw in turn; a caller without its turn
  // still takes no more than is left).
  const size_t allowed = fs::collect_budget_left();
  auto take_back = [&]() {
    for (const Before& b : touched) {
      if (b.f >= functions_before) continue;
      Function& fn = functions_[b.f];
      fn.cases.resize(b.cases);
      fn.count = b.count;
      fn.times.resize(b.times);
      if (b.script_added) fn.scripts.erase(script);
    }
    while (functions_.size() > functions_before) functions_.pop_back();
    for (auto it = index_.begin(); it != index_.end();) it = it->second >= functions_before ? index_.erase(it) : ++it;
    used_ = used_before;
    return past_budget(fs::collect_budget_left());
  };
  for (uint32_t i = 0; i < D.size(root); ++i) {
    NodeId value = D.value(root, i);
    if (!D.is_object(value)) continue;
    NodeId key = D.key(root, i);
    std::string name(D.str_view(key, scratch));
    auto it = index_.find(name);
    size_t f;
    if (it == index_.end()) {
      Function fn;
      D.append_string(fn.name, key, o);
      D.append(fn.types, *D.find(value, "types"), o, 2);
      used_ += fn.name.size() + fn.types.size() + kFunctionFrame;
      f = functions_.size();
      functions_.push_back(std::move(fn));
      index_.emplace(std::move(name), f);
    } else {
      f = it->second;
    }
    Function& fn = functions_[f];
    if (seen.insert(f).second) touched.push_back(Before{f, fn.cases.size(), fn.count, fn.times.size(), false});
    NodeId test = *D.find(value, "test");
    for (uint32_t k = 0; k < D.size(test); ++k) {
      NodeId c = D.value(test, k);
      // The script time of its first case, once per distinct script.
      if (!script.empty() && !fn.scripts.count(script)) {
        fn.scripts.insert(script);
        for (Before& b : touched)
          if (b.f == f) b.script_added = true;
        // A value that is no time within the collection's limit (a text, a
        // number out of range) counts as none.
        auto t = D.find(c, "entry_script_execution_time_ms");
        bool none = !t || recorded_time::no_time(D, *t, limit_s_);
        fn.times.push_back(none ? py::object(py::int_(0)) : D.to_py(*t));
      }
      size_t before = fn.cases.size();
      merged_io::case_entry(fn.cases, ++fn.count,
                            [&](std::string& out) { write_case(out, D, c, entry_script, o); });
      used_ += fn.cases.size() - before;
      if (used_ - used_before > allowed) return take_back();
    }
    if (used_ - used_before > allowed) return take_back();
  }
  if (!fs::take_collect_budget(used_ - used_before)) return take_back();
  return std::nullopt;
}

using merged_io::newline;

// One case at nesting level 3, its entry_script replaced in place or added
// as the last key.
void Merge::write_case(std::string& out, const Document& D, NodeId node, py::handle script,
                       const json::Options& o) const {
  out.push_back('{');
  bool replaced = false;
  for (uint32_t i = 0; i < D.size(node); ++i) {
    if (i) out.push_back(',');
    newline(out, 4);
    NodeId key = D.key(node, i);
    D.append_string(out, key, o);
    out += ": ";
    if (!replaced && D.str_equals(key, "entry_script")) {
      json::append_py_string(out, script.ptr(), o);
      replaced = true;
    } else {
      D.append(out, D.value(node, i), o, 4);
    }
  }
  if (!replaced) {
    if (D.size(node)) out.push_back(',');
    newline(out, 4);
    out += "\"entry_script\": ";
    json::append_py_string(out, script.ptr(), o);
  }
  newline(out, 3);
  out.push_back('}');
}

// json.dumps(merged, indent=2) with its default ensure_ascii; each
// function's pieces are let go once written.
std::string Merge::write() {
  json::Options o = json::Options::python(2, true);
  size_t estimate = 64 + used_ + 128 * functions_.size();
  struct Source {
    std::vector<Function>& fns;
    void append_name(std::string& out, size_t f) const { out += fns[f].name; }
    void append_types(std::string& out, size_t f) const { out += fns[f].types; }
    void append_cases(std::string& out, size_t f) const {
      out += fns[f].cases;
      std::string().swap(fns[f].cases);
    }
    // The sum, over the distinct non-empty entry scripts of the cases, of the
    // script time of the first case naming it (0 without one), rounded to
    // two places; the interpreter's own sum and round keep integers integers.
    py::object summed(size_t f) const {
      py::list times;
      for (const auto& t : fns[f].times) times.append(t);
      py::module_ builtins = py::module_::import("builtins");
      return builtins.attr("round")(builtins.attr("sum")(times), 2);
    }
  };
  return merged_io::write(Source{functions_}, functions_.size(), o, estimate);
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
  const std::string io_results_fs = text::fspath(run.io_results_dir);
  proc::OwnPlace io_results_place(io_results_fs);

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
    // The script could take the rights off the folder it writes in: the
    // runner gives them back (it owns the folder) before it reads what the
    // script left, and before the next script runs; the same for the
    // group's output folder it lies in, and the runner's other places.
    proc::take_back_places();
    fs::give_back_rights(io_results_fs, false);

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
    // following a link or waiting on a named pipe, and up to a bound, what
    // the job has left of its budget for recordings. One that cannot be read
    // fails this script alone, and does not stay in the folder. Groups side
    // by side take their recordings in turn, from the read to the draw.
    fs::CollectTurn turn;
    const size_t left = fs::collect_budget_left();
    std::string recording;
    try {
      recording = fs::read_bounded(out_fs, left);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
      py::object no = py::getattr(e.value(), "errno", py::none());
      std::string msg = PyLong_Check(no.ptr()) && py::cast<long>(no) == EFBIG
                            ? past_budget(left)
                            : "its recording could not be read: " + str_of(e.value());
      ::unlink(out_fs.c_str());  // a folder there stays
      errors[script] = kept_failure(msg, 0);
      py_util::print("[collect] FAILED " + shown + ": " + msg);
      continue;
    }
    // Parsed only while its values, each a node of the reader's while
    // parsed, fit in what is left too: a recording of many tiny values
    // (a flat list of zeros) would take many times its size.
    std::optional<Document> doc =
        Document::parse_bounded(std::move(recording), left / sizeof(jsondoc::Node));
    // Taken into the group's merged document and dropped; a recording the
    // merge refuses (an entry without "types", past the budget) fails this
    // script alone.
    std::optional<std::string> refused = doc ? merged.add(*doc, script) : past_budget(left);
    doc.reset();
    if (refused) {
      errors[script] = kept_failure(*refused, 0);
      py_util::print("[collect] FAILED " + shown + ": " + *refused);
      continue;
    }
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
