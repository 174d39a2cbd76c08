#include "tools/testing/validate/scriptrun.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/fsutil.hpp"
#include "common/modulectx.hpp"
#include "common/json_writer.hpp"
#include "common/json_reader.hpp"
#include "common/proc.hpp"
#include "common/pysource.hpp"
#include "common/pyutil.hpp"
#include "common/recorded_time.hpp"
#include "common/relay.hpp"
#include "common/shownoutput.hpp"
#include "common/srcdecode.hpp"
#include "common/text.hpp"
#include "common/textmode.hpp"
#include "tools/testing/validate/candidate.hpp"
#include "tools/testing/validate/feedback.hpp"
#include "tools/testing/validate/keptruns.hpp"
#include "tools/testing/validate/pytestids.hpp"
#include "tools/testing/validate/records.hpp"
#include "tools/testing/validate/recording.hpp"
#include "tools/testing/validate/retry.hpp"

namespace vm::validate {

using shownout::LineMoves;
using shownout::ShownRun;
using shownout::ShownVerdict;

namespace {

using namespace pybind11::literals;

std::string utf8(py::handle s) { return text::to_utf8(py::str(s)); }
// Re-runs print from threads of their own: every line goes out whole.
void say(const std::string& line) { py_util::print_whole_line(line); }

using py_util::truthy;

// str(exc) of the exception being handled.
std::string message_of(const py::error_already_set& e) {
  PyObject* s = PyObject_Str(e.value().ptr());
  if (!s) {
    PyErr_Clear();
    return "<exception str() failed>";
  }
  return text::to_utf8(py::reinterpret_steal<py::str>(s));
}

// The shortest text that reads back as the same double ("12.0", "None").
std::string ms_text(py::handle v) { return v.is_none() ? "None" : utf8(py::repr(v)); }

std::string fixed0(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

py::module_ self_module() { return py::module_::import("tools.testing.validate"); }

// What the calling thread's last collection child showed, where the
// sandboxed runner ran it (a stand-in of it shows nothing). pytest's own
// measures of time are left out wherever pytest runs: with test ids, and a
// test file run whole (whose cases carry none) or a script that runs
// pytest itself alike.
std::optional<ShownRun> shown_of_last_run([[maybe_unused]] bool under_pytest) {
  py::object t = py::module_::import("tools.testing.sandboxrun").attr("_take_shown")();
  if (t.is_none()) return std::nullopt;
  ShownRun s;
  s.returncode = py::cast<int>(t[py::int_(0)]);
  s.out = py::cast<std::string>(t[py::int_(1)]);
  s.out_dropped = py::cast<size_t>(t[py::int_(2)]);
  s.out_digest = py::cast<uint64_t>(t[py::int_(3)]);
  s.err = py::cast<std::string>(t[py::int_(4)]);
  s.err_dropped = py::cast<size_t>(t[py::int_(5)]);
  s.err_digest = py::cast<uint64_t>(t[py::int_(6)]);
  auto lines = [&](int at, std::vector<uint64_t>& into, bool& known) {
    py::object b = t[py::int_(at)];
    known = !b.is_none();
    if (!known) return;
    std::string raw = py::cast<std::string>(b);
    into.resize(raw.size() / sizeof(uint64_t));
    std::memcpy(into.data(), raw.data(), into.size() * sizeof(uint64_t));
  };
  lines(7, s.out_lines, s.out_lines_known);
  lines(8, s.err_lines, s.err_lines_known);
  s.out = shownout::without_test_run_time(s.out);
  s.err = shownout::without_test_run_time(s.err);
  return s;
}

// A document as written: indent 2, non-ASCII text as it is, a lone
// surrogate (which no UTF-8 file holds) as its \u escape.
std::string dump_text(py::handle value) {
  json::Options o = json::Options::python(2, false);
  o.escape_surrogates = true;
  return json::dumps(value, o);
}

bool is_str_list(py::handle v) {
  if (!PyList_Check(v.ptr())) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v.ptr()); ++i)
    if (!PyUnicode_Check(PyList_GET_ITEM(v.ptr(), i))) return false;
  return true;
}

// The lines put in place for an answer: split at every line break inside a
// line (anything else is left to the rebuild, which refuses it).
py::object spliced(py::handle code) {
  if (!is_str_list(code)) return py::reinterpret_borrow<py::object>(code);
  return split_candidate_lines(code);
}

// Code lines as they are compared for sameness: split at every line break,
// without the blank lines that end them.
py::list as_sent(py::handle code) {
  py::list lines = split_candidate_lines(code);
  Py_ssize_t n = PyList_GET_SIZE(lines.ptr());
  while (n > 0 && text::strip(text::to_utf8(PyList_GET_ITEM(lines.ptr(), n - 1))).empty()) --n;
  PyObject* head = PyList_GetSlice(lines.ptr(), 0, n);
  if (!head) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(head);
}

using pysource::chomp;
// A file's lines, each with its line end (the last one without it when the
// file does not end in one).
std::vector<std::string> lines_of(const std::string& text_) { return pysource::file_lines(text_); }

// Whether lines start..end (1-based, inclusive) are the recorded code, line
// ends aside.
bool holds_code(const std::vector<std::string>& lines, long long start, long long end, py::handle code,
                const srcdecode::Encoding& enc) {
  bool same = start >= 1 && end >= start && end <= static_cast<long long>(lines.size()) &&
              PyList_Check(code.ptr()) && PyList_GET_SIZE(code.ptr()) == end - start + 1;
  for (long long k = 0; same && k <= end - start; ++k) {
    PyObject* want = PyList_GET_ITEM(code.ptr(), k);
    if (!PyUnicode_Check(want)) return false;
    std::optional<std::string> have = srcdecode::decode_as(chomp(lines[start - 1 + k]), enc);
    same = have && chomp(text::to_utf8(want)) == *have;
  }
  return same;
}

// The candidate's base indent moved onto the original's, relative
// indentation kept (a column-0 original takes the candidate as it is).
py::list match_indent(py::handle new_lines, py::handle orig_lines) {
  auto first_indent = [](py::handle lines) -> std::optional<std::string> {
    for (py::handle l : lines) {
      std::string s = utf8(l);
      if (text::strip(s).empty()) continue;
      std::string_view rest = text::lstrip(s);
      return s.substr(0, s.size() - rest.size());
    }
    return std::nullopt;
  };
  std::string orig_indent = first_indent(orig_lines).value_or("");
  if (orig_indent.empty()) return py::reinterpret_borrow<py::list>(new_lines);
  std::string new_indent = first_indent(new_lines).value_or("");
  if (new_indent == orig_indent) return py::reinterpret_borrow<py::list>(new_lines);
  py::list out;
  for (py::handle l : new_lines) {
    std::string s = utf8(l);
    if (text::strip(s).empty()) {
      out.append(l);
      continue;
    }
    if (!new_indent.empty() && text::starts_with(s, new_indent)) s = s.substr(new_indent.size());
    out.append(text::to_py(orig_indent + s));
  }
  return out;
}

struct Info {
  py::object name, lines, function_code;
  std::string json_path;   // file-system bytes
  Py_ssize_t pos = -1;     // place of the entry in the document's functions
  std::string doc_module;  // dotted path of the document below its root
};

struct Target {
  std::optional<Info> orig, neu;
  std::string key;  // the name the baseline and the recordings use
  // Why the recorded cases of `key` are not those of the function found
  // (a method, where a module-level function of the same name holds the
  // cases): nothing then judges a rewrite of it.
  std::optional<std::string> not_its_cases;
  // The decorators the file puts above the function's lines (as
  // file_decorators gives them): an answer that repeats them is taken
  // without them.
  Decorators file_decorators;
};

// The run's folders, made in the runner's scratch folder (see run()).
// Removes what the run made on every way out; a backup folder that holds
// an unrestored original stays.
struct Folders {
  std::string backup, gate, priv;
  bool keep_backup = false;
  ~Folders() {
    if (!priv.empty()) fs::rmtree_quiet(priv);
    if (!gate.empty()) fs::rmtree_quiet(gate);
    if (!backup.empty() && !keep_backup) fs::rmtree_quiet(backup);
  }
};

struct RunResult {
  std::map<std::string, std::string> outcomes;
  std::set<std::string> timed_out;
  // The entry scripts whose re-run was stopped by its time-out, each with
  // that time-out in seconds.
  std::map<std::string, double> stopped_scripts;
  std::map<std::string, std::string> stderr_text;
  // Why the run is rejected whatever its recordings hold: a recording that
  // could not be taken (missing, no regular file, over the budget).
  std::map<std::string, std::string> rejected;
  double max_timeout = 30;
  // What each script's re-run showed (its exit and output); nothing where
  // it could not be seen (a time-out, a stop at a limit).
  std::map<std::string, std::optional<ShownRun>> shown;
  bool reused = false;  // the unchanged code's results taken over, nothing run
};

// Per-call state shared with the worker threads.
struct CallState {
  std::vector<std::string> scripts;
  ScriptPlan plan;
  py::list keys;
  std::set<std::string> key_set;
  double scale = 1.0;
  std::mutex lock;
  // The run's folder, made for it in the runner's scratch folder, and in it
  // each re-run's own fresh output folder, opened when it was made: the
  // recording is read from it without following a link anywhere.
  std::string run_dir;
  std::vector<std::string> out_dirs;
  std::vector<fs::RootDir> out_fds;
  std::vector<bool> timed_out;
  std::vector<std::optional<std::string>> stderr_text;
  // The memory bound (MB) at which each re-run was stopped, 0 when it was not.
  std::vector<long> memory_stop;
  std::vector<double> timeouts;
  std::vector<std::optional<ShownRun>> shown;
  // Re-run threads that have finished (guarded by `lock`).
  size_t finished = 0;
  std::condition_variable finished_cv;
  // Taken one recording at a time (each parsed, reduced to its piece and
  // dropped), within one budget for all of them. Guarded by `merging`,
  // which is waited for with the GIL released.
  std::mutex merging;
  std::vector<std::optional<RecordingPiece>> pieces;
  // The budget, once for the recordings as read and once for what the merge
  // takes of them, as it would stand indented (RecordingPiece::indented).
  size_t budget_left = fs::kRerunRecordingBudget, merged_left = fs::kRerunRecordingBudget;
  std::optional<std::string> rejected;  // the first reason the run is rejected
  bool original = false;                // the unchanged code's re-run, no attempt's
  ~CallState() {
    if (!run_dir.empty()) fs::rmtree_quiet(run_dir);
  }
};

class ScriptRun {
 public:
  explicit ScriptRun(const ScriptRequest& r) : req(r) {}
  py::dict run();

 private:
  const ScriptRequest& req;
  // The collection's time limit per entry script (recorded_time.hpp): what
  // bounds the recorded times, and so every re-run's time-out.
  double limit_s = recorded_time::collect_limit_s();
  py::object Path;
  std::string new_root, orig_root, repo_root, repo_real, io_output;
  py::object generated_test_path, test_names;
  std::optional<Document> baseline;
  std::map<std::string, Target> targets;
  py::object env;
  Folders folders;
  // The checkout, the attempts' folder and the backup folder, opened once:
  // every write of the runner there goes through fs::write_beneath, which
  // follows no link and writes into no pipe that customer code left.
  fs::RootDir repo_dir, priv_dir, backup_dir;
  std::string capture;  // the current capture file
  // The current function's module file as it was before its first splice,
  // and its status: the backup's bytes, held here, so that nothing the
  // re-runs leave anywhere is read in their place.
  std::string orig_fq, orig_bytes;
  struct ::stat orig_st {};
  std::optional<Document> capture_doc;
  std::string capture_doc_path;
  bool capture_doc_valid = false;
  std::set<std::string> unrestored;  // repository files whose restore failed
  // The folders on the way to each target's module, and the module, noted
  // as the runner's own places (own_module_way) for the length of the run.
  std::vector<std::unique_ptr<proc::OwnPlace>> owned;
  std::set<std::string> owned_paths;
  py::dict io_acc;
  size_t attempt_seq = 0;
  double gate_timeout = 30;
  // The current function's re-run of its unchanged code and the capture
  // file it wrote; a candidate identical to that code takes them over.
  std::optional<RunResult> orig_run;
  std::string orig_capture;
  // The scripts the latest re-run stopped at their time-outs (RunResult::stopped_scripts).
  std::map<std::string, double> last_stopped;
  // The current function's baseline cases that the unchanged code does not
  // reproduce (whole cases, and parts of the others): they take no part in
  // any comparison.
  LeftOut left_out;
  // Why the current function is not rewritten where its unchanged code's
  // re-run leaves nothing to compare with (the line's reason), and, where it
  // is compared, what its line says was left out: both go into its record.
  std::optional<std::string> not_rewritten;
  std::vector<std::string> left_out_said;
  // The functions test generation left without tests, and why.
  std::map<std::string, std::string> not_generated;
  // What the unchanged code's latest runs of each script showed (the same
  // program for every function of the run: each file is put back before
  // the next), by shown_key, the runs made for the current function to tell
  // what varies, and what of a script's output a line has named as not
  // compared.
  std::map<std::string, std::vector<ShownRun>> unchanged_shown;
  std::map<std::string, int> shown_runs_made;
  // The job's kept further runs of the unchanged code (keptruns.hpp), where
  // the runner names a place for them: the runs this call made go there, and
  // those other groups made are read from there before another is made. The
  // files already read or written, and the scripts whose reuse a line said.
  std::optional<keptruns::Store> kept_store;
  std::set<std::string> kept_seen;
  std::set<std::string> kept_said;
  std::set<std::string> shown_said;
  static constexpr size_t kShownRunsKept = 4;
  static constexpr int kShownRunsPerFunction = 2;
  // What the kept runs' texts may take together; a run past it is kept by
  // its lengths and digests alone (and compared so).
  static constexpr size_t kShownBudget = size_t{64} << 20;
  size_t shown_bytes = 0;
  static size_t kept_size(const ShownRun& r) {
    return r.out.size() + r.err.size() + (r.out_lines.size() + r.err_lines.size()) * sizeof(uint64_t);
  }
  void keep_unchanged_shown(const std::string& script, ShownRun run) {
    size_t size = kept_size(run);
    if (shown_bytes + size > kShownBudget) {
      run.out_dropped += run.out.size();
      run.err_dropped += run.err.size();
      run.out.clear();
      run.err.clear();
      run.out_lines.clear();
      run.err_lines.clear();
      run.out_lines_known = run.err_lines_known = false;
      size = 0;
    }
    shown_bytes += size;
    auto& runs = unchanged_shown[script];
    runs.push_back(std::move(run));
    if (runs.size() > kShownRunsKept) {
      shown_bytes -= kept_size(runs.front());
      runs.erase(runs.begin());
    }
  }

  // What a script's runs are kept by: the script as the repository names
  // it and the recorded tests the re-runs of `key` select in it (a pytest
  // script selecting other tests shows other output); the same in every
  // group and worker of the job.
  std::string shown_key(const ScriptPlan& plan, const std::string& script) {
    std::string k = script_name(script);
    if (auto it = plan.pytest_ids.find(script); it != plan.pytest_ids.end())
      for (const auto& id : it->second) k += std::string("\0", 1) + id;
    return k;
  }
  // Reads the runs of `skey` other groups of the job made that this call
  // has not seen yet, and keeps them; a line says so once a script.
  void take_kept_runs(const std::string& script, const std::string& skey) {
    if (!kept_store) return;
    auto runs = kept_store->take_new(skey, kept_seen, kShownRunsKept);
    if (runs.empty()) return;
    if (kept_said.insert(skey).second)
      say("  [output] " + relay::escape_controls(script_name(script)) +
          ": the unchanged code's further runs made earlier in the job reused (" + std::to_string(runs.size()) +
          " run(s), not run again)");
    for (auto& r : runs) keep_unchanged_shown(skey, std::move(r));
  }
  // The unchanged code's further runs for the candidate `rr` of `t`: made
  // where its run is none of theirs and no two of them let it pass, unless
  // the job's kept runs already settle it (at most kShownRunsPerFunction a
  // function and script); the rewrite put back in place after them.
  std::optional<std::string> further_unchanged_runs(
      const std::string& fq, const Target& t, const RunResult& rr, py::handle code,
      const std::map<std::string, std::string>& skeys,
      const std::function<bool(const std::string&, const ShownRun&)>& settled);

  std::string path_str(py::handle p) { return text::fspath(p); }
  py::str show(const std::string& fs_path) { return text::fs_to_py(fs_path); }
  // An entry script as the repository names it ("main.py"), not where the
  // runner's checkout of it lies; a path outside the checkout as it is.
  std::string script_name(const std::string& script) {
    if (auto rel = fs::rel_below(repo_root, script)) return *rel;
    return script;
  }

  void resolve(const std::string& fq);
  std::optional<Info> find_in(const std::string& root, const std::vector<std::string>& parts,
                              const std::string& func, py::object cls, std::string* source_out,
                              py::handle first_line);
  py::object recorded_first_line(const std::string& fq);
  std::string holding_class(const std::string& source, py::handle lines);
  bool defines_at_module_level(const std::string& source, const std::string& func);

  // capture readers
  const Document* capture_now();
  py::dict read_outputs(const std::string& key);
  std::pair<py::dict, py::object> read_timing(const std::string& key);
  py::list fail_results(const std::string& fq, const std::string& key, bool timed_out, py::object last_stderr);
  py::list refusal_results(const std::string& key, const std::string& reason);
  py::list case_failures(const std::string& fq, const std::string& key, bool timed_out, py::object last_stderr);
  // The entry script of `key`'s baseline case `id`, when it names one.
  std::optional<std::string> script_of_case(const std::string& key, const std::string& id);
  // "the re-run of main.py timed out after 30s" for a script the latest
  // re-run stopped at its time-out; nullopt for any other.
  std::optional<std::string> stopped_text(const std::map<std::string, double>& stopped, const std::string& script);

  RunResult run_and_compare(const std::vector<std::string>& keys, double scale);
  void run_one_script(const std::shared_ptr<CallState>& st, size_t i);
  void take_recording(CallState& st, size_t i);
  double timeout_for(const ScriptPlan& plan, const std::string& script, double scale);
  double announce(const ScriptPlan& plan, const std::string& script, double scale);
  RunResult run_candidate(const std::string& fq, const Target& t, py::handle code);
  std::optional<std::string> refusal(const std::string& fq, const Target& t, py::handle code);
  std::optional<srcdecode::Encoding> file_encoding(const std::string& fq, std::string* why);
  std::optional<std::string> unencodable(const std::string& fq, py::handle code);
  bool leave_out_unreproduced(const std::string& fq, const Target& t);
  // Why the candidate's re-run shows other than the unchanged code's runs;
  // nullopt when it shows the same.
  std::optional<std::string> shown_difference(const std::string& fq, const Target& t, const RunResult& rr,
                                              py::handle code);
  // The job's comparisons of what re-runs show: the templates of the
  // unchanged code's runs, made once, and the bound of their work.
  shownout::Comparer shown_compare;
  // `recording`: receives the run's recording of `key` (empty where none
  // could be read), for what the unchanged code's recorded values vary in.
  std::optional<ShownRun> run_unchanged_again(const std::string& script, const std::string& key,
                                              std::string* recording = nullptr);
  // One more run of the unchanged code, once a function, where the
  // candidate's cases differ beside a stretch of a text left out: what it
  // varies in widens what is left out (`widened` says whether anything
  // was). The reason where the rewrite could not be put back.
  std::optional<std::string> widen_by_another_run(const std::string& fq, const Target& t, py::handle code,
                                                  bool& widened);
  bool widened_once = false;
  // "the re-run of main.py ended with exit status 1, the unchanged code's
  // with 0" for the first script of `rr` whose exit status is not the one
  // every kept run of the unchanged code ended with; nullopt for none.
  std::optional<std::string> exit_difference(const Target& t, const RunResult& rr);
  LineMoves moves_of(const std::string& fq, const Target& t, long long placed);

  std::optional<std::string> py_path_for(const std::string& fq);
  void own_module_way(const std::string& fq);
  std::optional<std::string> replaced_on_way(const std::string& fq);
  std::string backup_path(const std::string& fq);
  bool backup_orig(const std::string& fq, std::string* why);
  bool rebuild_from_new(const std::string& fq, py::handle code_lines);
  std::optional<std::string> rebuild_from_orig(const std::string& fq);
  void reject_unrestored(const std::string& fq, const std::string& error, bool accepted, py::dict& summary,
                         py::dict& record);
  void put_back_original(const std::string& fq);

  py::str load_test_script(const std::string& fq);
  void load_not_generated();
  py::list load_cases(const std::string& fq);
  std::set<std::string> lenient_names(const py::list& cases);
  py::object gate_module(const std::string& fq, const Target& t);
  // The places the gate's child must not read (proc::Spec::hidden).
  std::vector<std::string> gate_hidden();
  // The gate's verdict, and a failure record for every reason it rejects.
  bool passes_generated_tests(const std::string& fq, const Target& t, py::handle code, const std::string& script,
                              py::list& reasons);

  py::object explain(py::handle code, py::handle orig_code, py::handle fails, py::handle hint, bool passed,
                     py::handle orig_ms, py::handle attempt_ms, long long orig_loc, long long attempt_loc);

  void validate_one(const std::string& fq, py::dict& summary, py::dict& results_data);
  bool evaluate(const std::string& fq, const Target& t, const std::string& script, long long orig_loc,
                py::object orig_avg, py::dict& summary, py::dict record, std::optional<std::string> refused);
  std::string new_capture(const char* prefix);
  void write_attempt_file(const std::string& path, std::string_view data);
  std::optional<std::string> module_path(const std::string& fq);
  std::optional<std::string> module_rel(const std::string& fq);
};

// ---- set-up ------------------------------------------------------------------

// The first line of the code that every recorded case of `fq` ran, or None
// where its cases hold none, or several (a name that several defs share is
// told apart only by the one that ran).
py::object ScriptRun::recorded_first_line(const std::string& fq) {
  if (!baseline) return py::none();
  auto test = test_map(*baseline, fq, false);
  if (!test) return py::none();
  std::optional<long long> line;
  for (uint32_t i = 0; i < baseline->size(*test); ++i) {
    NodeId c = baseline->value(*test, i);
    if (!baseline->is_object(c)) continue;
    auto f = baseline->find(c, "first_line");
    if (!f || baseline->kind(*f) != jsondoc::Kind::Int) continue;
    std::optional<long long> n = baseline->as_int64(*f);
    if (!n || *n <= 0) continue;
    if (line && *line != *n) return py::none();
    line = n;
  }
  return line ? py::object(py::int_(*line)) : py::object(py::none());
}

std::optional<Info> ScriptRun::find_in(const std::string& root, const std::vector<std::string>& parts,
                                       const std::string& func, py::object cls, std::string* source_out,
                                       py::handle first_line) {
  for (size_t i = parts.size(); i >= 1; --i) {
    std::string doc = root;
    std::string src = repo_root;
    for (size_t k = 0; k + 1 < i; ++k) {
      doc = fs::join(doc, parts[k]);
      src = fs::join(src, parts[k]);
    }
    doc = fs::join(doc, parts[i - 1] + ".json");
    src = fs::join(src, parts[i - 1] + ".py");
    if (!fs::exists(doc)) continue;
    if (!fs::is_within(root, doc)) return std::nullopt;
    py::object parsed;
    try {
      Document d = Document::load_file(doc);
      parsed = d.to_py(d.root());
    } catch (py::error_already_set& e) {
      if (!py_util::is_exception_family(e)) throw;
      return std::nullopt;
    }
    if (!PyDict_Check(parsed.ptr())) return std::nullopt;
    py::object functions = parsed.attr("get")("functions", py::list());
    py::object src_arg = fs::is_within(repo_root, src) ? Path(show(src)) : py::object(py::none());
    // A nested class is named by its path (Outer.Inner), as its calls are.
    py::object owner = cls;
    if (parts.size() >= i + 3) {
      std::vector<std::string> path(parts.begin() + static_cast<long>(i), parts.end() - 1);
      owner = text::to_py(text::join(path, "."));
    }
    py::object entry =
        self_module().attr("_find_fn_in_class")(functions, text::to_py(func), owner, src_arg, first_line);
    if (entry.is_none()) return std::nullopt;
    Info info;
    info.name = entry.attr("get")("name", py::none());
    py::object lines = entry.attr("get")("lines", py::none());
    info.lines = lines.is_none() ? py::object(py::list()) : lines;
    py::object code = entry.attr("get")("function_code", py::none());
    info.function_code = code.is_none() ? py::object(py::list()) : code;
    info.json_path = doc;
    if (PyList_Check(functions.ptr()))
      for (Py_ssize_t k = 0; k < PyList_GET_SIZE(functions.ptr()); ++k)
        if (PyList_GET_ITEM(functions.ptr(), k) == entry.ptr()) info.pos = k;
    std::vector<std::string> mod(parts.begin(), parts.begin() + static_cast<long>(i));
    info.doc_module = text::join(mod, ".");
    if (source_out) *source_out = src;
    return info;
  }
  return std::nullopt;
}

// The class of the source whose lines hold the entry's first line, with the
// classes that hold it in turn ("Outer.Inner"), as recorded names give it.
std::string ScriptRun::holding_class(const std::string& source, py::handle lines) {
  try {
    if (!PyList_Check(lines.ptr()) || PyList_GET_SIZE(lines.ptr()) < 1) return {};
    long long start = py::cast<long long>(PyList_GET_ITEM(lines.ptr(), 0));
    py::module_ ast = py::module_::import("ast");
    std::optional<std::string> decoded = srcdecode::read(source);
    if (!decoded) return {};
    py::object tree = ast.attr("parse")(text::to_py(*decoded));
    std::map<long long, std::string> holders;  // by first line: outermost first
    for (py::handle node : ast.attr("walk")(tree)) {
      if (!py::isinstance(node, ast.attr("ClassDef"))) continue;
      long long a = py::cast<long long>(node.attr("lineno"));
      py::object e = node.attr("end_lineno");
      long long b = e.is_none() ? a : py::cast<long long>(e);
      if (a <= start && start <= b) holders[a] = utf8(node.attr("name"));
    }
    std::vector<std::string> path;
    for (const auto& [line, name] : holders) path.push_back(name);
    return text::join(path, ".");
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
    return {};
  } catch (py::cast_error&) {
    return {};
  }
}

// Whether the source defines `func` as a function of the module itself.
bool ScriptRun::defines_at_module_level(const std::string& source, const std::string& func) {
  try {
    std::optional<std::string> decoded = srcdecode::read(source);
    if (!decoded) return false;
    py::module_ ast = py::module_::import("ast");
    py::object tree = ast.attr("parse")(text::to_py(*decoded));
    py::object kinds = py::make_tuple(ast.attr("FunctionDef"), ast.attr("AsyncFunctionDef"));
    for (py::handle node : tree.attr("body"))
      if (py::isinstance(node, kinds) && utf8(node.attr("name")) == func) return true;
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
  }
  return false;
}

void ScriptRun::resolve(const std::string& fq) {
  Target t;
  t.key = fq;
  std::vector<std::string> parts;
  bool safe = true;
  for (std::string_view p : text::split(fq, ".")) {
    if (!fs::is_safe_name_part(p)) safe = false;
    parts.emplace_back(p);
  }
  if (safe) {
    const std::string& func = parts.back();
    py::object cls = parts.size() >= 2 ? py::object(text::to_py(parts[parts.size() - 2])) : py::object(py::none());
    // Among defs that share the name, the one its recorded calls ran.
    py::object first_line = recorded_first_line(fq);
    t.neu = find_in(new_root, parts, func, cls, nullptr, first_line);
    std::string source;
    t.orig = find_in(orig_root, parts, func, cls, &source, first_line);
    NodeId root = baseline->root();
    bool has = baseline->is_object(root) && baseline->find(root, fq).has_value();
    // The cases compared are those of the very function rewritten: a method
    // is judged by the cases recorded under its class, also where its name
    // without the class names a module-level function of the same name too,
    // whose cases are never a method's.
    if (t.orig && t.neu && PyList_Check(t.orig->lines.ptr()) && PyList_GET_SIZE(t.orig->lines.ptr()) >= 1) {
      try {
        long long start = py::cast<long long>(PyList_GET_ITEM(t.orig->lines.ptr(), 0));
        if (std::optional<std::string> text = srcdecode::read(source)) t.file_decorators = file_decorators(*text, start);
      } catch (py::error_already_set& e) {
        if (!py_util::is_exception_family(e)) throw;
      } catch (py::cast_error&) {
      }
      t.neu->function_code = without_kept_decorators(t.neu->function_code, t.file_decorators.dump);
    }
    std::string plain = t.orig ? t.orig->doc_module + "." + func : std::string();
    if (t.orig && (!has || fq == plain)) {
      std::string c = holding_class(source, t.orig->lines);
      std::string key = t.orig->doc_module + "." + c + "." + func;
      if (!c.empty() && baseline->is_object(root) && baseline->find(root, key)) {
        t.key = key;
      } else if (!c.empty() && has && defines_at_module_level(source, func)) {
        t.not_its_cases = "the recorded cases of " + fq + " are those of the module-level function " + func +
                          ", not of the method " + c + "." + func + " that was rewritten, and no case of that " +
                          "method is recorded";
      }
    }
  }
  targets[fq] = std::move(t);
}

// ---- capture readers ---------------------------------------------------------

const Document* ScriptRun::capture_now() {
  if (capture_doc_valid && capture_doc_path == capture) return capture_doc ? &*capture_doc : nullptr;
  capture_doc.reset();
  try {
    // The merged capture, written by this run in the attempts' folder: read
    // back like any file all the same (no link, no pipe, bounded).
    capture_doc = Document::parse(fs::read_bounded(capture, fs::kRecordingCap));
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
  }
  capture_doc_path = capture;
  capture_doc_valid = true;
  return capture_doc ? &*capture_doc : nullptr;
}

py::dict ScriptRun::read_outputs(const std::string& key) {
  py::dict out;
  const Document* d = capture_now();
  if (!d) return out;
  auto test = test_map(*d, key, false);
  if (!test) return out;
  for (uint32_t i = 0; i < d->size(*test); ++i) {
    NodeId c = d->value(*test, i);
    if (!d->is_object(c)) continue;
    auto o = d->find(c, "Output");
    out[d->key_to_py(d->key(*test, i))] = o ? d->to_py(*o) : py::object(py::dict());
  }
  return out;
}

std::pair<py::dict, py::object> ScriptRun::read_timing(const std::string& key) {
  py::dict per_case;
  const Document* d = capture_now();
  if (!d) return {per_case, py::none()};
  auto test = test_map(*d, key, false);
  if (!test) return {per_case, py::none()};
  py::list numeric;
  // A function's time within a re-run is within the longest time-out a
  // re-run has: a number past it (or no finite one) is no time.
  double longest_s = recorded_time::rerun_timeout_s(INFINITY, req.timeout_multiplier, 2.0, limit_s);
  for (uint32_t i = 0; i < d->size(*test); ++i) {
    NodeId c = d->value(*test, i);
    if (!d->is_object(c)) continue;
    auto t = d->find(c, "function_execution_time_ms");
    py::object v = t ? d->to_py(*t) : py::object(py::none());
    if (t && (d->kind(*t) == jsondoc::Kind::Int || d->kind(*t) == jsondoc::Kind::Float)) {
      bool is_float = d->kind(*t) == jsondoc::Kind::Float;
      auto i64 = is_float ? std::nullopt : d->as_int64(*t);
      double ms = is_float ? d->as_double(*t) : i64 ? static_cast<double>(*i64) : INFINITY;
      if (!recorded_time::within(ms, longest_s)) v = py::none();
    }
    per_case[d->key_to_py(d->key(*test, i))] = v;
    if (!v.is_none()) numeric.append(v);
  }
  if (py::len(numeric) == 0) return {per_case, py::none()};
  try {
    py::object builtins = py::module_::import("builtins");
    py::object total = builtins.attr("sum")(numeric);
    PyObject* q = PyNumber_TrueDivide(total.ptr(), py::int_(py::len(numeric)).ptr());
    if (!q) throw py::error_already_set();
    py::object avg = builtins.attr("round")(py::reinterpret_steal<py::object>(q), 2);
    return {per_case, avg};
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
    return {py::dict(), py::none()};
  }
}

py::list ScriptRun::fail_results(const std::string& fq, const std::string& key, bool timed_out,
                                 py::object last_stderr) {
  (void)fq;
  py::list out;
  auto test = test_map(*baseline, key, true);
  if (!test) return out;
  const Document* d = capture_now();
  std::optional<NodeId> mine = d ? test_map(*d, key, false) : std::nullopt;
  std::string err = last_stderr.is_none() ? std::string() : utf8(last_stderr);
  for (uint32_t i = 0; i < baseline->size(*test); ++i) {
    NodeId c = baseline->value(*test, i);
    if (!baseline->is_object(c)) continue;
    std::string scratch;
    std::string id(baseline->str_view(baseline->key(*test, i), scratch));
    if (left_out.cases.count(id)) continue;
    py::dict entry;
    entry["test_id"] = baseline->key_to_py(baseline->key(*test, i));
    auto exp = baseline->find(c, "Output");
    entry["expected"] = exp ? baseline->to_py(*exp) : py::object(py::none());
    py::object actual = py::none();
    std::optional<std::string> args_differ;
    if (mine) {
      if (auto rc = d->find(*mine, id); rc && d->is_object(*rc)) {
        if (auto o = d->find(*rc, "Output")) actual = d->to_py(*o);
        args_differ = effect_difference(*baseline, c, *d, *rc, left_out.parts_of(id));
      }
    }
    entry["actual"] = actual;
    if (args_differ) entry["reason"] = text::to_py(*args_differ);
    if (timed_out) {
      entry["timed_out"] = true;
    } else if (actual.is_none() && !err.empty()) {
      py::str s = text::to_py(err);
      entry["stderr"] = s[py::slice(0, 3000, 1)];
    }
    out.append(entry);
  }
  return out;
}

// The failing cases of an answer that was refused before it ran: every
// compared baseline case, with nothing recorded and the reason.
py::list ScriptRun::refusal_results(const std::string& key, const std::string& reason) {
  py::list out;
  auto test = test_map(*baseline, key, true);
  if (!test) return out;
  py::str why = text::to_py(reason);
  for (uint32_t i = 0; i < baseline->size(*test); ++i) {
    NodeId c = baseline->value(*test, i);
    if (!baseline->is_object(c)) continue;
    std::string scratch;
    if (left_out.cases.count(std::string(baseline->str_view(baseline->key(*test, i), scratch)))) continue;
    py::dict entry;
    entry["test_id"] = baseline->key_to_py(baseline->key(*test, i));
    auto exp = baseline->find(c, "Output");
    entry["expected"] = exp ? baseline->to_py(*exp) : py::object(py::none());
    entry["actual"] = py::none();
    entry["error"] = why;
    out.append(entry);
  }
  return out;
}

// The failure records of the compared cases the latest run did not
// reproduce, each its case's id and the reason: what the call gave where
// the recorded call gave otherwise, what it left in its arguments, or why
// the call was not made at all. The values themselves stand in the
// attempt's and the original's outputs under the same id; in a reason they
// are quoted, escaped and cut, so that a record stays small.
py::list ScriptRun::case_failures(const std::string& fq, const std::string& key, bool timed_out,
                                  py::object last_stderr) {
  py::list out;
  const Document* d = capture_now();
  std::set<std::string> differ;
  for (auto& id : unreproduced_cases(*baseline, key, d, nullptr, &left_out))
    if (!left_out.cases.count(id)) differ.insert(id);
  if (differ.empty()) return out;
  std::optional<NodeId> mine = d ? test_map(*d, key, false) : std::nullopt;
  constexpr size_t kValueShown = 300, kReasonShown = 4096;
  std::string crash;
  if (!last_stderr.is_none()) {
    std::string err(text::strip(utf8(last_stderr)));
    size_t nl = err.rfind('\n');
    crash = nl == std::string::npos ? err : err.substr(nl + 1);
  }
  for (py::handle e : fail_results(fq, key, timed_out, last_stderr)) {
    std::string id = utf8(py::str(e["test_id"]));
    if (!differ.count(id)) continue;
    py::object expected = e["expected"], actual = e["actual"];
    std::string why = "recorded case " + id;
    auto rc = mine ? d->find(*mine, id) : std::nullopt;
    std::optional<std::string> stopped;
    if (auto script = script_of_case(key, id)) stopped = stopped_text(last_stopped, *script);
    if ((!rc || !d->is_object(*rc)) && stopped) {
      // Its script's re-run was stopped by its time-out, which leaves no
      // recording: the call was not reached, not found to differ.
      why += " was not reached: " + *stopped;
    } else if (!rc || !d->is_object(*rc)) {
      why += " was not reproduced: ";
      if (timed_out) why += "the re-run timed out";
      else if (!crash.empty()) why += "the re-run failed: " + relay::quoted(crash, kValueShown);
      else why += "the re-run made no such call";
    } else {
      // What the call gave where it differs, or where nothing else tells
      // the difference; then what the comparison says beyond the results.
      // Texts that differ only in addresses do not differ.
      std::vector<std::string> parts;
      py::object more = e.attr("get")("reason");
      std::optional<std::string> gave;
      if (auto test = test_map(*baseline, key, true))
        if (auto c = baseline->find(*test, id); c && baseline->is_object(*c))
          gave = output_text_difference(*baseline, *c, *d, *rc);
      if (gave)
        parts.push_back(*gave);
      else if (!PyUnicode_Check(more.ptr()))
        parts.push_back("the call gave " + relay::quoted(utf8(py::repr(actual)), kValueShown) +
                        ", the recorded call " + relay::quoted(utf8(py::repr(expected)), kValueShown));
      if (PyUnicode_Check(more.ptr())) parts.push_back(relay::quoted(utf8(more), kReasonShown));
      why += ": " + text::join(parts, "; ");
    }
    py::dict r;
    r["test_id"] = e["test_id"];
    r["reason"] = text::to_py(why);
    out.append(r);
  }
  return out;
}

std::optional<std::string> ScriptRun::script_of_case(const std::string& key, const std::string& id) {
  auto test = test_map(*baseline, key, false);
  if (!test) return std::nullopt;
  auto c = baseline->find(*test, id);
  if (!c || !baseline->is_object(*c)) return std::nullopt;
  auto s = baseline->find(*c, "entry_script");
  if (!s || baseline->kind(*s) != jsondoc::Kind::String) return std::nullopt;
  return baseline->str(*s);
}

std::optional<std::string> ScriptRun::stopped_text(const std::map<std::string, double>& stopped,
                                                   const std::string& script) {
  auto it = stopped.find(script);
  if (it == stopped.end()) return std::nullopt;
  return "the re-run of " + relay::escape_controls(script_name(script)) + " timed out after " + fixed0(it->second) +
         "s";
}

// ---- parallel re-run -----------------------------------------------------------

// The child's time-out for one script: its baseline time scaled, never
// under 30 seconds nor past the collection's limit scaled the same way.
double ScriptRun::timeout_for(const ScriptPlan& plan, const std::string& script, double scale) {
  double script_ms = 0;
  if (auto it = plan.times_ms.find(script); it != plan.times_ms.end()) script_ms = it->second;
  return recorded_time::rerun_timeout_s(script_ms, req.timeout_multiplier, scale, limit_s);
}

// The child's time-out for one script, with the progress lines of a run
// that starts now.
double ScriptRun::announce(const ScriptPlan& plan, const std::string& script, double scale) {
  double script_ms = 0;
  if (auto it = plan.times_ms.find(script); it != plan.times_ms.end()) script_ms = it->second;
  double timeout = timeout_for(plan, script, scale);
  // The script's name is the customer's: shown escaped, line breaks included.
  say("  [timeout] " + fixed0(timeout) + "s (" + json::float_repr(req.timeout_multiplier) + "× baseline " +
      fixed0(script_ms) + "ms) — " + relay::escape_controls(script));
  if (auto it = plan.pytest_ids.find(script); it != plan.pytest_ids.end() && !it->second.empty()) {
    size_t slash = script.rfind('/');
    say("  [pytest_test_ids] " + std::to_string(it->second.size()) + " test ID(s) for validation — " +
        relay::escape_controls(slash == std::string::npos ? script : script.substr(slash + 1)));
  }
  return timeout;
}

void ScriptRun::run_one_script(const std::shared_ptr<CallState>& st, size_t i) {
  const std::string& script = st->scripts[i];
  // The child writes its recording, and nothing else of the runner's, into
  // a fresh folder of its own.
  std::string out_file = fs::join(st->out_dirs[i], "recording.json");
  double timeout = announce(st->plan, script, st->scale);
  st->timeouts[i] = timeout;
  py::object ids = py::none();
  if (auto it = st->plan.pytest_ids.find(script); it != st->plan.pytest_ids.end() && !it->second.empty()) {
    py::list l;
    for (const auto& id : rerun_pytest_ids(script, it->second)) l.append(text::to_py(id));
    ids = l;
  }
  // A rewrite's re-run (never the unchanged code's): the recorder computes,
  // in a copy of its process, the cached properties the rewrite left
  // uncomputed on the object a method ran on (callrecorder's cachefill).
  py::object run_env = env;
  if (!st->original && PyDict_Check(env.ptr())) {
    py::dict e = env.attr("copy")();
    e["_VELMORA_FILL_CACHES"] = "1";
    run_env = e;
  }
  py::tuple r = self_module().attr("run_collect_subprocess")(
      text::to_py(script), "target_functions"_a = st->keys, "repo_root"_a = show(repo_root),
      "output_file"_a = show(out_file), "pytest_test_ids"_a = ids, "timeout_s"_a = timeout, "env"_a = run_env);
  bool timed_out = truthy(r[0]);
  py::object rc = r[1];
  const long memory_stop = py::cast<long>(py::module_::import("tools.testing.sandboxrun").attr("_take_memory_stop")());
  if (auto shown = shown_of_last_run(!ids.is_none())) {
    std::lock_guard<std::mutex> g(st->lock);
    st->shown[i] = std::move(shown);
  }
  if (memory_stop) {
    say("  ⚠️  Stopped at its memory bound of " + std::to_string(memory_stop) + " MB (" +
        proc::kChildMemoryVariable + ") — " + relay::escape_controls(script));
    std::lock_guard<std::mutex> g(st->lock);
    st->memory_stop[i] = memory_stop;
  }
  if (timed_out) {
    say("  ⚠️  Timed out after " + fixed0(timeout) + "s — " + relay::escape_controls(script));
    std::lock_guard<std::mutex> g(st->lock);
    st->timed_out[i] = true;
  } else if (!rc.is_none() && !py::int_(rc).equal(py::int_(0)) && truthy(r[2])) {
    std::string err = utf8(r[2]);
    std::lock_guard<std::mutex> g(st->lock);
    st->stderr_text[i] = std::move(err);
  }
  // The child may have taken the rights off its folder: what it left is
  // read (or refused) as if it had not.
  fs::give_back_rights(st->run_dir, false);
  fs::give_back_rights(st->out_dirs[i], false);
  if (!rc.is_none() && py::int_(rc).equal(py::int_(0))) take_recording(*st, i);
  fs::rmtree_quiet(st->out_dirs[i]);
}

// One re-run's recording, read back from its folder without following a
// link or waiting on a named pipe, with what is left of the re-run's budget
// as its bound; reduced to the functions under validation and dropped.
// Anything else there (no recording, a folder or a pipe in its place, a
// recording past the budget, no JSON) rejects the run, with the reason.
void ScriptRun::take_recording(CallState& st, size_t i) {
  std::unique_lock<std::mutex> one_at_a_time(st.merging, std::defer_lock);
  {
    py::gil_scoped_release nogil;
    one_at_a_time.lock();
  }
  if (st.rejected) return;  // said once: nothing more of this run is taken
  // Named as the repository names it: the reason reaches the post.
  std::string shown = relay::escape_controls(script_name(st.scripts[i]));
  std::string why, line;
  std::string verdict = st.original ? "the unchanged code's re-run rejected" : "attempt rejected";
  std::string budget = std::to_string(fs::kRerunRecordingBudget >> 20) + " MiB";
  auto past_budget = [&](const char* as) {
    why = "the re-run's recordings pass the re-run's budget of " + budget + " " + as + " (at " + shown + ")";
    line = "  ⚠️  Re-run of " + shown + ": the recordings pass the re-run's budget of " + budget + " " + as + " — " +
           verdict;
  };
  try {
    std::string text = fs::read_bounded(st.out_fds[i], "recording.json", st.budget_left);
    st.budget_left -= text.size();
    RecordingPiece piece = recording_piece(Document::parse(std::move(text)), st.key_set);
    if (piece.indented > st.merged_left) {
      past_budget("as merged");
    } else {
      st.merged_left -= piece.indented;
      st.pieces[i] = std::move(piece);
      return;
    }
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
    py::object no = py::getattr(e.value(), "errno", py::none());
    if (e.matches(PyExc_OSError) && PyLong_Check(no.ptr()) && py::cast<long>(no) == EFBIG) {
      past_budget("as read");
    } else {
      // An OSError without the file's name: that is the runner's own folder.
      std::string error = message_of(e);
      py::object strerror = py::getattr(e.value(), "strerror", py::none());
      if (e.matches(PyExc_OSError) && PyLong_Check(no.ptr()) && PyUnicode_Check(strerror.ptr()))
        error = "[Errno " + std::to_string(py::cast<long>(no)) + "] " + text::to_utf8(strerror);
      why = "the recording of " + shown + " could not be read: " + error;
      line = "  ⚠️  Re-run of " + shown + ": its recording could not be read: " + error + " — " + verdict;
    }
  }
  say(line);
  if (!st.rejected) st.rejected = why;
}

RunResult ScriptRun::run_and_compare(const std::vector<std::string>& keys, double scale) {
  RunResult res;
  auto st = std::make_shared<CallState>();
  st->plan = plan_scripts(*baseline, keys, limit_s);
  st->original = !orig_run;  // set once the unchanged code's re-run is done
  st->scripts = st->plan.scripts;
  for (const auto& k : keys) {
    st->keys.append(text::to_py(k));
    st->key_set.insert(k);
  }
  st->scale = scale;
  auto nothing_ran = [&](const std::optional<std::string>& why) {
    for (const auto& k : keys) {
      res.outcomes[k] = "error";
      if (why) res.rejected[k] = *why;
    }
    // Nothing ran: the readers must not see an earlier run's recording.
    fs::remove_file(capture, true);
    capture_doc_valid = false;
    return res;
  };
  if (st->scripts.empty()) return nothing_ran(std::nullopt);
  size_t n = st->scripts.size();
  st->pieces.resize(n);
  st->timed_out.assign(n, false);
  st->memory_stop.assign(n, 0);
  st->stderr_text.resize(n);
  st->timeouts.assign(n, 30);
  st->shown.resize(n);
  // A fresh folder for each re-run's recording, in a folder of this run's
  // own in the runner's scratch folder, which no child may write; each is
  // opened as it is made.
  try {
    st->run_dir = path_str(py::module_::import("tempfile").attr("mkdtemp")(
        "prefix"_a = "nv_reruns_", "dir"_a = show(proc::runner_scratch())));
    for (size_t i = 0; i < n; ++i) {
      std::string dir = fs::join(st->run_dir, std::to_string(i));
      fs::makedirs(dir, false);
      st->out_dirs.push_back(dir);
      st->out_fds.emplace_back(dir);
    }
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
    std::string error = message_of(e);
    say("  ⚠️  The re-runs' folders could not be made: " + error + " — attempt rejected");
    return nothing_ran("the re-runs' folders could not be made: " + error);
  }

  py::module_ threading = py::module_::import("threading");
  std::vector<py::object> threads;
  ScriptRun* self = this;
  // An interrupt (Ctrl-C, SIGTERM) while the re-runs go on: they end now,
  // before the caller restores the repository. Thread.join interrupted by
  // the signal can mark a thread stopped while it still runs, so the wait
  // is on the threads' own count of finished runs; children are stopped
  // again meanwhile, in case a thread started one after the first stop.
  auto stop_and_wait = [&]() {
    {
      py::gil_scoped_release nogil;
      std::unique_lock<std::mutex> g(st->lock);
      while (st->finished < threads.size()) {
        g.unlock();
        proc::stop_children();
        g.lock();
        st->finished_cv.wait_for(g, std::chrono::milliseconds(100));
      }
    }
    for (auto& t : threads) t.attr("join")();
  };
  try {
    for (size_t i = 0; i < n; ++i) {
      py::cpp_function target([self, st](size_t idx) {
        struct Finished {
          CallState* s;
          ~Finished() {
            std::lock_guard<std::mutex> g(s->lock);
            ++s->finished;
            s->finished_cv.notify_all();
          }
        } finished{st.get()};
        self->run_one_script(st, idx);
      });
      py::object t = threading.attr("Thread")("target"_a = target, "args"_a = py::make_tuple(i), "daemon"_a = true);
      threads.push_back(t);
      try {
        t.attr("start")();
      } catch (py::error_already_set&) {
        threads.pop_back();
        throw;
      }
    }
  } catch (py::error_already_set&) {
    stop_and_wait();
    throw;
  }
  try {
    for (auto& t : threads) t.attr("join")();
  } catch (py::error_already_set&) {
    stop_and_wait();
    throw;
  }

  // A rejected run compares nothing: its capture is empty.
  std::string merged = st->rejected ? std::string("{}") : merge_pieces(st->pieces);
  // Kept in memory as well: a recording the runner cannot write to the
  // attempts' folder fails nothing here.
  try {
    write_attempt_file(capture, merged);
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
    say("  ⚠️  The re-runs' recording could not be written: " + message_of(e));
  }
  capture_doc = Document::parse(std::move(merged));
  capture_doc_path = capture;
  capture_doc_valid = true;

  std::map<std::string, std::string> stopped;  // why a function's re-run was stopped at its memory bound
  last_stopped.clear();
  for (size_t i = 0; i < n; ++i) {
    res.max_timeout = std::max(res.max_timeout, st->timeouts[i]);
    res.shown[st->scripts[i]] = st->memory_stop[i] ? std::nullopt : st->shown[i];
    if (st->timed_out[i]) res.stopped_scripts[st->scripts[i]] = st->timeouts[i];
    for (const auto& k : keys) {
      auto test = test_map(*baseline, k, true);
      if (!test) continue;
      bool serves = false;
      for (uint32_t c = 0; c < baseline->size(*test) && !serves; ++c) {
        NodeId v = baseline->value(*test, c);
        if (!baseline->is_object(v)) continue;
        auto s = baseline->find(v, "entry_script");
        serves = s && baseline->kind(*s) == jsondoc::Kind::String && baseline->str(*s) == st->scripts[i];
      }
      if (!serves) continue;
      if (st->timed_out[i]) res.timed_out.insert(k);
      if (st->stderr_text[i]) res.stderr_text[k] = *st->stderr_text[i];
      if (st->memory_stop[i] && !stopped.count(k))
        stopped[k] = "the re-run of " + relay::escape_controls(script_name(st->scripts[i])) + " " +
                     proc::memory_stop_text(st->memory_stop[i]);
    }
  }
  last_stopped = res.stopped_scripts;
  for (const auto& k : keys) {
    if (st->rejected) {
      res.outcomes[k] = "fail";
      res.rejected[k] = *st->rejected;
      continue;
    }
    size_t compared = 0;
    res.outcomes[k] = outputs_match(*baseline, k, &*capture_doc, &left_out, &compared) ? "pass" : "fail";
    if (res.outcomes[k] == "pass" && compared == 0) {
      // Nothing reproduced is nothing shown: the run judges no rewrite.
      res.outcomes[k] = "fail";
      res.rejected[k] = "none of the recorded cases of " + k + " was reproduced and compared";
    }
    // A re-run stopped at its memory bound rejects the run, whatever it
    // recorded before.
    if (auto m = stopped.find(k); m != stopped.end()) {
      res.outcomes[k] = "fail";
      res.rejected[k] = m->second;
    }
  }
  return res;
}

// A candidate whose lines are the unchanged code's as it was sent to the LLM
// (once put in place: split at line breaks, indented as the original; the
// trailing blank lines, which the answer never brings back, left aside)
// would give that code's re-run again: it takes the results validation
// holds (the recording, the outcome, the error texts) and no child runs, so
// one line says so in place of the lines of runs that do not happen. A
// re-run in which a script timed out is not taken over: the candidate's
// longer time-out could end differently.
RunResult ScriptRun::run_candidate(const std::string& fq, const Target& t, py::handle code) {
  bool same = orig_run && orig_run->timed_out.empty() &&
              (code.equal(t.orig->function_code) ||
               (is_str_list(code) && is_str_list(t.orig->function_code) &&
                as_sent(match_indent(spliced(code), t.orig->function_code)).equal(as_sent(t.orig->function_code))));
  if (!same) return run_and_compare({t.key}, 2.0);
  ScriptPlan plan = plan_scripts(*baseline, {t.key}, limit_s);
  if (!plan.scripts.empty()) {
    // The unchanged code's capture is taken over; one that cannot be read
    // back is made again.
    try {
      std::string kept = fs::read_bounded(orig_capture, fs::kRecordingCap);
      write_attempt_file(capture, kept);
    } catch (py::error_already_set& e) {
      if (!py_util::is_exception_family(e)) throw;
      say("  ⚠️  The original's re-run of " + fq + " cannot be reused: " + message_of(e));
      return run_and_compare({t.key}, 2.0);
    }
    capture_doc_valid = false;
  }
  RunResult res = *orig_run;
  res.reused = true;
  say("  [reused] " + fq + ": the answer is the original code — the original's re-run results reused, no script run");
  // The generated tests get the time-out the candidate's own re-run would have had.
  for (const auto& script : plan.scripts) res.max_timeout = std::max(res.max_timeout, timeout_for(plan, script, 2.0));
  return res;
}

// Why an answer cannot be tried for the target; nullopt when it can (an
// answer that is no list of text is left to the rebuild, which refuses it).
std::optional<std::string> ScriptRun::refusal(const std::string& fq, const Target& t, py::handle code) {
  if (!is_str_list(code)) return std::nullopt;
  if (auto why = unencodable(fq, code)) return why;
  py::object name = t.orig->name;
  std::string func = PyUnicode_Check(name.ptr()) ? utf8(name) : t.key.substr(t.key.rfind('.') + 1);
  size_t orig_lines = PyList_Check(t.orig->function_code.ptr())
                          ? static_cast<size_t>(PyList_GET_SIZE(t.orig->function_code.ptr()))
                          : 0;
  return candidate_problem(code, func, orig_lines, t.orig->function_code, t.file_decorators.text);
}

// Leaves out of the comparison the baseline cases that the unchanged code's
// re-run (the current capture) does not reproduce; false when none is left
// to compare.
bool ScriptRun::leave_out_unreproduced(const std::string& fq, const Target& t) {
  if (orig_run)
    if (auto why = orig_run->rejected.find(t.key); why != orig_run->rejected.end()) {
      // Its recordings were not taken (past a budget, unreadable): that,
      // not the code, leaves nothing to compare with.
      not_rewritten = "the unchanged code's re-run of it gives nothing to compare with: " + why->second;
      say("  ⚠️  The unchanged code's re-run of " + fq + " gives nothing to compare with: " + why->second +
          " — not rewritten");
      return false;
    }
  size_t total = 0;
  left_out = unreproduced(*baseline, t.key, capture_now(), &total);
  const size_t missed = left_out.cases.size();
  // The cases whose script's re-run was stopped by its time-out were not
  // reached: that, not the code, is named for them.
  std::set<std::string> stopped;  // each stopped re-run, as the line names it
  size_t not_reached = 0;
  if (orig_run)
    for (const auto& id : left_out.cases)
      if (auto script = script_of_case(t.key, id))
        if (auto why = stopped_text(orig_run->stopped_scripts, *script)) {
          stopped.insert(*why);
          ++not_reached;
        }
  const std::string stopped_said = text::join(std::vector<std::string>(stopped.begin(), stopped.end()), "; ");
  if (missed == total && total) {
    if (not_reached == missed)
      not_rewritten = "the unchanged code's re-run reached none of its " + std::to_string(total) +
                      " recorded case(s): " + stopped_said;
    else if (not_reached)
      not_rewritten = "none of its " + std::to_string(total) + " recorded case(s) is reproduced by the unchanged code (" +
                      std::to_string(not_reached) + " not reached: " + stopped_said + ")";
    else
      not_rewritten = "none of its " + std::to_string(total) + " recorded case(s) is reproduced by the unchanged code";
    if (not_reached == missed)
      say("  ⚠️  The unchanged code's re-run reached none of the " + std::to_string(total) + " recorded case(s) of " +
          fq + ": " + stopped_said + " — not rewritten");
    else if (not_reached)
      say("  ⚠️  None of the " + std::to_string(total) + " recorded case(s) of " + fq +
          " is reproduced by the unchanged code (" + std::to_string(not_reached) + " not reached: " + stopped_said +
          ") — not rewritten");
    else
      say("  ⚠️  None of the " + std::to_string(total) + " recorded case(s) of " + fq +
          " is reproduced by the unchanged code — not rewritten");
    return false;
  }
  if (!left_out.unsettled.empty()) {
    // A difference the recording cannot take apart down to what differs:
    // leaving out more than that could hide a wrong rewrite.
    constexpr size_t kNamed = 8;
    std::set<std::string> labels;
    for (const auto& [id, parts] : left_out.unsettled) labels.insert(parts.begin(), parts.end());
    std::vector<std::string> named;
    for (const auto& l : labels) {
      if (named.size() == kNamed) break;
      named.push_back(relay::quoted(l, 200));
    }
    std::string list = text::join(named, ", ");
    if (labels.size() > kNamed) list += " and " + std::to_string(labels.size() - kNamed) + " more";
    not_rewritten = std::to_string(left_out.unsettled.size()) + " of its " + std::to_string(total) +
                    " recorded case(s) not reproduced by the unchanged code in " + list +
                    ", which the recording cannot take apart down to what differs";
    say("  ⚠️  " + std::to_string(left_out.unsettled.size()) + " of " + std::to_string(total) + " recorded case(s) of " +
        fq + " not reproduced by the unchanged code in " + list +
        ", which the recording cannot take apart down to what differs — not rewritten");
    return false;
  }
  if (missed > not_reached) {
    left_out_said.push_back(std::to_string(missed - not_reached) + " of " + std::to_string(total) +
                            " recorded case(s) not reproduced by the unchanged code");
    say("  [original] " + left_out_said.back() + " — left out of the comparison");
  }
  if (not_reached) {
    left_out_said.push_back(std::to_string(not_reached) + " of " + std::to_string(total) +
                            " recorded case(s) not reached by the unchanged code's re-run: " + stopped_said);
    say("  [original] " + left_out_said.back() + " — left out of the comparison");
  }
  if (!left_out.parts.empty()) {
    // Parts of the other cases: each named, at most a few, escaped.
    constexpr size_t kNamed = 8;
    std::set<std::string> labels;
    for (const auto& [id, parts] : left_out.parts)
      for (auto& l : parts.labels()) labels.insert(std::move(l));
    std::vector<std::string> named;
    for (const auto& l : labels) {
      if (named.size() == kNamed) break;
      named.push_back(relay::quoted(l, 200));
    }
    std::string list = text::join(named, ", ");
    if (labels.size() > kNamed) list += " and " + std::to_string(labels.size() - kNamed) + " more";
    left_out_said.push_back(std::to_string(left_out.parts.size()) + " of " + std::to_string(total) +
                            " recorded case(s) reproduced by the unchanged code but for " + list);
    say("  [original] " + left_out_said.back() + " — that part left out of the comparison");
  }
  return true;
}

// ---- what a re-run shows ----------------------------------------------------------

// How the rewrite moves the lines of its file: the replaced span and the
// count of lines put there (the unchanged code's own count where `placed`
// is negative); nothing mapped where the span is not known.
LineMoves ScriptRun::moves_of(const std::string& fq, const Target& t, long long placed) {
  LineMoves mv;
  py::object range = t.orig->lines;
  if (!PyList_Check(range.ptr()) || PyList_GET_SIZE(range.ptr()) != 2) return mv;
  try {
    mv.first = py::cast<long long>(PyList_GET_ITEM(range.ptr(), 0));
    mv.last = py::cast<long long>(PyList_GET_ITEM(range.ptr(), 1));
  } catch (py::cast_error&) {
    return mv;
  }
  mv.placed = placed < 0 ? mv.last - mv.first + 1 : placed;
  if (auto path = module_path(fq)) {
    mv.paths.push_back(*path);
    std::string real = fs::realpath(*path);
    if (real != *path) mv.paths.push_back(real);
  }
  return mv;
}

// One more run of a script with the unchanged code in place, for what it
// shows alone: nothing where it could not be seen.
std::optional<ShownRun> ScriptRun::run_unchanged_again(const std::string& script, const std::string& key,
                                                      std::string* recording) {
  ScriptPlan plan = plan_scripts(*baseline, {key}, limit_s);
  std::string dir;
  try {
    dir = path_str(py::module_::import("tempfile").attr("mkdtemp")("prefix"_a = "nv_shown_",
                                                                   "dir"_a = show(proc::runner_scratch())));
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
    return std::nullopt;
  }
  struct Gone {
    std::string d;
    ~Gone() { fs::rmtree_quiet(d); }
  } gone{dir};
  py::object ids = py::none();
  if (auto it = plan.pytest_ids.find(script); it != plan.pytest_ids.end() && !it->second.empty()) {
    py::list l;
    for (const auto& id : it->second) l.append(text::to_py(id));
    ids = l;
  }
  py::list keys;
  keys.append(text::to_py(key));
  say("  [" + std::string(recording ? "original" : "output") + "] " + relay::escape_controls(script_name(script)) +
      ": one more run of the unchanged code, to tell what its " +
      (recording ? "recorded values do" : "output does") + " not reproduce");
  self_module().attr("run_collect_subprocess")(
      text::to_py(script), "target_functions"_a = keys, "repo_root"_a = show(repo_root),
      "output_file"_a = show(fs::join(dir, "recording.json")), "pytest_test_ids"_a = ids,
      "timeout_s"_a = timeout_for(plan, script, 1.0), "env"_a = env);
  const long memory_stop = py::cast<long>(py::module_::import("tools.testing.sandboxrun").attr("_take_memory_stop")());
  std::optional<ShownRun> shown = shown_of_last_run(!ids.is_none());
  fs::give_back_rights(dir, false);
  if (memory_stop) return std::nullopt;
  if (recording) {
    try {
      *recording = fs::read_bounded(fs::RootDir(dir), "recording.json", fs::kRerunRecordingBudget);
    } catch (py::error_already_set& e) {
      if (!py_util::is_exception_family(e)) throw;
      recording->clear();
    }
  }
  return shown;
}

std::optional<std::string> ScriptRun::widen_by_another_run(const std::string& fq, const Target& t, py::handle code,
                                                           bool& widened) {
  widened = false;
  if (widened_once) return std::nullopt;
  // Only a case that differs where a stretch of a text is left out beside
  // what differs: another run may show that stretch to be wider.
  bool beside = false;
  for (const auto& id : unreproduced_cases(*baseline, t.key, capture_now(), nullptr, &left_out))
    if (!left_out.cases.count(id) && leaves_out_text(left_out, id)) beside = true;
  if (!beside) return std::nullopt;
  widened_once = true;
  ScriptPlan plan = plan_scripts(*baseline, {t.key}, limit_s);
  if (plan.scripts.empty()) return std::nullopt;
  if (auto error = rebuild_from_orig(fq)) return "the unchanged code could not be put back for another run: " + *error;
  // Every script of the function, in the order the re-runs merge them, so
  // that its cases are numbered as the baseline's are.
  std::vector<std::string> texts(plan.scripts.size());
  std::vector<std::optional<ShownRun>> got(plan.scripts.size());
  std::vector<py::object> threads;
  py::module_ threading = py::module_::import("threading");
  ScriptRun* self = this;
  const std::string key = t.key;
  const auto& scripts = plan.scripts;
  try {
    for (size_t i = 0; i < scripts.size(); ++i) {
      py::cpp_function body(
          [self, &scripts, &got, &texts, key](size_t k) { got[k] = self->run_unchanged_again(scripts[k], key, &texts[k]); });
      threads.push_back(threading.attr("Thread")("target"_a = body, "args"_a = py::make_tuple(i), "daemon"_a = true));
      threads.back().attr("start")();
    }
    for (auto& th : threads) th.attr("join")();
  } catch (py::error_already_set&) {
    proc::stop_children();
    for (auto& th : threads)
      if (truthy(th.attr("is_alive")())) th.attr("join")();
    throw;
  }
  for (size_t i = 0; i < scripts.size(); ++i)
    if (got[i]) keep_unchanged_shown(shown_key(plan, scripts[i]), std::move(*got[i]));
  if (!rebuild_from_new(fq, spliced(code)))
    return std::string("the rewrite could not be put back in place after another run of the unchanged code");
  // A script that recorded nothing readable gives the run nothing to widen by.
  std::vector<std::optional<RecordingPiece>> pieces;
  size_t merged_left = fs::kRerunRecordingBudget;
  for (auto& text : texts) {
    if (text.empty()) return std::nullopt;
    try {
      RecordingPiece piece = recording_piece(Document::parse(std::move(text)), {t.key});
      if (piece.indented > merged_left) return std::nullopt;
      merged_left -= piece.indented;
      pieces.push_back(std::move(piece));
    } catch (py::error_already_set& e) {
      if (!py_util::is_exception_family(e)) throw;
      return std::nullopt;
    }
  }
  Document again = Document::parse(merge_pieces(pieces));
  LeftOut before = left_out;
  const size_t n = widen(left_out, unreproduced(*baseline, t.key, &again, nullptr));
  if (!n) return std::nullopt;
  widened = true;
  std::set<std::string> labels;
  for (const auto& [id, parts] : left_out.parts)
    if (before.parts_of(id) == nullptr || before.parts_of(id)->paths != parts.paths)
      for (auto& l : parts.labels()) labels.insert(std::move(l));
  std::vector<std::string> named;
  for (const auto& l : labels) {
    if (named.size() == 8) break;
    named.push_back(relay::quoted(l, 200));
  }
  std::string list = text::join(named, ", ");
  if (labels.size() > 8) list += " and " + std::to_string(labels.size() - 8) + " more";
  left_out_said.push_back(std::to_string(n) + " recorded case(s) widened by one more run of the unchanged code to " +
                          list);
  say("  [original] " + left_out_said.back() + " — left out of the comparison");
  return std::nullopt;
}

std::optional<std::string> ScriptRun::exit_difference(const Target& t, const RunResult& rr) {
  const ScriptPlan plan = plan_scripts(*baseline, {t.key}, limit_s);
  for (const auto& [script, cand] : rr.shown) {
    if (!cand) continue;
    auto u = unchanged_shown.find(shown_key(plan, script));
    if (u == unchanged_shown.end() || u->second.empty()) continue;
    const int theirs = u->second.front().returncode;
    bool agree = std::all_of(u->second.begin(), u->second.end(), [&](const ShownRun& r) { return r.returncode == theirs; });
    if (agree && cand->returncode != theirs)
      return "the re-run of " + relay::escape_controls(script_name(script)) + " ended with exit status " +
             std::to_string(cand->returncode) + ", the unchanged code's with " + std::to_string(theirs);
  }
  return std::nullopt;
}

std::optional<std::string> ScriptRun::further_unchanged_runs(
    const std::string& fq, const Target& t, const RunResult& rr, py::handle code,
    const std::map<std::string, std::string>& skeys,
    const std::function<bool(const std::string&, const ShownRun&)>& settled) {
  auto key_of = [&](const std::string& script) { return skeys.at(script); };
  // More runs of the unchanged code, with it back in place for the while.
  auto run_again = [&](const std::vector<std::string>& scripts) -> std::optional<std::string> {
    if (scripts.empty()) return std::nullopt;
    if (auto error = rebuild_from_orig(fq)) return "the unchanged code could not be put back for another run: " + *error;
    // Side by side, as the re-runs go.
    std::vector<std::optional<ShownRun>> got(scripts.size());
    std::vector<py::object> threads;
    py::module_ threading = py::module_::import("threading");
    ScriptRun* self = this;
    const std::string key = t.key;
    auto join_all = [&]() {
      for (auto& th : threads) th.attr("join")();
    };
    try {
      for (size_t i = 0; i < scripts.size(); ++i) {
        py::cpp_function body([self, &scripts, &got, key](size_t k) { got[k] = self->run_unchanged_again(scripts[k], key); });
        threads.push_back(threading.attr("Thread")("target"_a = body, "args"_a = py::make_tuple(i), "daemon"_a = true));
        threads.back().attr("start")();
      }
      join_all();
    } catch (py::error_already_set&) {
      // Interrupted: the runs end now, before the repository is restored.
      proc::stop_children();
      for (auto& th : threads)
        if (truthy(th.attr("is_alive")())) th.attr("join")();
      throw;
    }
    for (size_t i = 0; i < scripts.size(); ++i) {
      if (!got[i]) continue;
      const std::string skey = key_of(scripts[i]);
      std::string why;
      if (kept_store && !kept_store->put(skey, *got[i], kept_seen, &why))
        say("  [output] " + relay::escape_controls(script_name(scripts[i])) +
            ": the unchanged code's further run could not be kept for the job: " + relay::quoted(why));
      keep_unchanged_shown(skey, std::move(*got[i]));
    }
    if (!rebuild_from_new(fq, spliced(code)))
      return std::string("the rewrite could not be put back in place after another run of the unchanged code");
    return std::nullopt;
  };
  // The scripts whose candidate run the runs at hand do not settle, and that
  // may be run again for this function.
  auto unsettled = [&](const std::vector<std::string>& scripts) {
    std::vector<std::string> more;
    for (const auto& script : scripts) {
      auto c = rr.shown.find(script);
      if (c == rr.shown.end() || !c->second) continue;
      const std::string skey = key_of(script);
      auto u = unchanged_shown.find(skey);
      if (u == unchanged_shown.end() || u->second.empty()) continue;
      if (shown_runs_made[skey] >= kShownRunsPerFunction) continue;
      if (settled(script, *c->second)) continue;
      // What other groups of the job made meanwhile may settle it.
      take_kept_runs(script, skey);
      if (!settled(script, *c->second)) more.push_back(script);
    }
    return more;
  };
  std::vector<std::string> all;
  for (const auto& [script, cand] : rr.shown) all.push_back(script);
  // A candidate run that is none of the unchanged code's, and that no two
  // of them let pass, gets the unchanged code run again (at most twice a
  // function): the runs it has may share by chance what varies.
  for (int round = 0; round < kShownRunsPerFunction; ++round) {
    std::vector<std::string> more = unsettled(all);
    if (more.empty()) break;
    // Once for the job: a group side by side that is making the same runs
    // is waited for, and what it made read, before this one makes any.
    std::optional<keptruns::Store::Hold> hold;
    if (kept_store) {
      std::vector<std::string> keys;
      for (const auto& script : more) keys.push_back(key_of(script));
      hold.emplace(kept_store->hold(keys));
      more = unsettled(more);
      if (more.empty()) break;
    }
    for (const auto& script : more) ++shown_runs_made[key_of(script)];
    if (auto why = run_again(more)) return why;
  }
  return std::nullopt;
}

std::optional<std::string> ScriptRun::shown_difference(const std::string& fq, const Target& t, const RunResult& rr,
                                                       py::handle code) {
  const LineMoves um = moves_of(fq, t, -1);
  const LineMoves cm = moves_of(fq, t, static_cast<long long>(py::len(match_indent(spliced(code), t.orig->function_code))));
  const ScriptPlan plan = plan_scripts(*baseline, {t.key}, limit_s);
  std::map<std::string, std::string> skeys;
  for (const auto& [script, cand] : rr.shown) skeys[script] = shown_key(plan, script);
  auto once = [&](const std::string& what, const std::string& line) {
    if (shown_said.insert(what).second) say(line);
  };
  auto same_as_one = [&](const std::string& script, const ShownRun& cand) {
    for (const auto& run : unchanged_shown[skeys.at(script)])
      if (shownout::same_as(run, um, cand, cm)) return true;
    return false;
  };
  // The candidate's run against each two of the unchanged code's runs: what
  // one pair shows to vary may vary (each pair's template is what those two
  // runs do not share); the first pair's verdict where none lets it pass.
  auto verdict = [&](const std::string& script, const ShownRun& cand) {
    const auto& runs = unchanged_shown[skeys.at(script)];
    const std::string name = relay::escape_controls(script_name(script));
    if (runs.size() == 1) return shown_compare.compare(name, {&runs[0]}, um, cand, cm);
    std::optional<ShownVerdict> first;
    for (size_t i = 0; i < runs.size(); ++i)
      for (size_t j = i + 1; j < runs.size(); ++j) {
        ShownVerdict v = shown_compare.compare(name, {&runs[i], &runs[j]}, um, cand, cm);
        if (!v.difference) return v;
        if (!first) first = std::move(v);
      }
    return *first;
  };
  if (auto why = further_unchanged_runs(fq, t, rr, code, skeys, [&](const std::string& script, const ShownRun& cand) {
        const auto& runs = unchanged_shown[skeys.at(script)];
        return same_as_one(script, cand) || (runs.size() >= 2 && !verdict(script, cand).difference);
      }))
    return why;
  for (const auto& [script, cand] : rr.shown) {
    const std::string shown_name = relay::escape_controls(script_name(script));
    auto u = unchanged_shown.find(skeys.at(script));
    if (!cand || u == unchanged_shown.end() || u->second.empty()) {
      once(script, "  [output] what the re-run of " + shown_name +
                       " shows cannot be seen here — judged by its recordings alone");
      continue;
    }
    if (same_as_one(script, *cand)) continue;
    ShownVerdict v = verdict(script, *cand);
    for (const auto& part : v.left_out)
      once(script + "\n" + part, "  [output] " + shown_name + ": " + part +
                                      " differs between runs of the unchanged code — left out of the comparison");
    for (const auto& part : v.unsettled)
      once(script + "\n" + part, "  [output] " + shown_name + ": the unchanged code's runs show different " + part +
                                      ", which cannot be aligned — it settles nothing");
    for (const auto& part : v.over_bound)
      once(script + "\n" + part + "\nbound", "  [output] " + shown_name + ": lining up its " + part +
                                                  " would take more than the job's bound of work — it settles nothing");
    if (v.difference) return v.difference;
  }
  return std::nullopt;
}

// ---- repository file ------------------------------------------------------------

namespace {

// The entry set-up found, at its place in `functions`, or None when that place
// now holds something else (another function, or nothing).
py::object entry_in(py::handle functions, const Info& info) {
  if (info.pos < 0 || !PyList_Check(functions.ptr()) || info.pos >= PyList_GET_SIZE(functions.ptr()))
    return py::none();
  py::handle entry = PyList_GET_ITEM(functions.ptr(), info.pos);
  if (!PyDict_Check(entry.ptr())) return py::none();
  py::object lines = entry.attr("get")("lines", py::none());
  if (lines.is_none()) lines = py::list();
  if (!entry.attr("get")("name", py::none()).equal(info.name) || !lines.equal(info.lines)) return py::none();
  return py::reinterpret_borrow<py::object>(entry);
}

}  // namespace

// The target's module file in the checkout, as its recording names it (no
// link resolved).
std::optional<std::string> ScriptRun::module_path(const std::string& fq) {
  auto it = targets.find(fq);
  if (it == targets.end() || !it->second.orig) return std::nullopt;
  std::string rel = fs::relpath(fs::abspath(it->second.orig->json_path), fs::abspath(orig_root));
  std::string dir = fs::dirname(rel);
  return fs::join(dir.empty() ? repo_root : fs::join(repo_root, dir), fs::splitext(fs::basename(rel)).first + ".py");
}

// Customer code may take the rights off the folders of the checkout and
// the files in them (the runner's user owns them): a script that takes them
// off its package's folder at exit would leave the runner unable to read,
// splice or restore a module there. Each folder from the checkout down to
// the target's module, and the module, gets its owner's rights back where
// it lacks them, each reached from the checkout's descriptor without
// following a link, and is noted as a place of the runner's own: after every
// child from then on it gets back the mode it has now (proc::own_place),
// for as long as it is that same folder or file.
void ScriptRun::own_module_way(const std::string& fq) {
  auto py = module_path(fq);
  if (!py) return;
  auto rel = fs::rel_below(repo_root, *py);
  if (!rel) return;
  for (const auto& at : fs::own_way_beneath(repo_dir, *rel))
    if (owned_paths.insert(at).second) owned.push_back(std::make_unique<proc::OwnPlace>(at));
}

// The folder on the way to the target's module that a child replaced since
// the runner noted it (a link or another folder in its place): the module
// there is no longer the one the runner holds. (The module file itself is
// put back whatever took its name: the restore replaces the entry.)
std::optional<std::string> ScriptRun::replaced_on_way(const std::string& fq) {
  auto py = module_path(fq);
  if (!py) return std::nullopt;
  auto rel = fs::rel_below(repo_root, *py);
  if (!rel) return std::nullopt;
  proc::take_back_places();  // each noted place looked at now
  std::string at = repo_real;
  for (size_t from = 0; from <= rel->size();) {
    size_t slash = rel->find('/', from);
    if (slash == std::string::npos) slash = rel->size();
    if (slash == rel->size()) break;  // the module file
    at = fs::join(at, rel->substr(from, slash - from));
    from = slash + 1;
    if (proc::place_replaced(at)) return at;
  }
  return std::nullopt;
}

std::optional<std::string> ScriptRun::py_path_for(const std::string& fq) {
  auto py = module_path(fq);
  if (!py || !fs::is_within_resolved(repo_real, fs::realpath(*py))) return std::nullopt;
  return py;
}

// Where the splice and the restore write the target's module: below the
// checkout's resolved root, the file a link of the repository's own leads
// to (inside the checkout); otherwise the path as named, which the write
// then refuses for the link on it.
std::optional<std::string> ScriptRun::module_rel(const std::string& fq) {
  auto py = module_path(fq);
  if (!py) return std::nullopt;
  if (auto rel = fs::rel_below(repo_real, fs::realpath(*py))) return rel;
  return fs::rel_below(repo_root, *py);
}

// Named by the generated-tests rule, which gives every name its own stem.
std::string ScriptRun::backup_path(const std::string& fq) {
  std::string named = path_str(generated_test_path(show(folders.backup), text::to_py(fq)));
  return named.substr(0, named.size() - 8) + ".py";
}

bool ScriptRun::backup_orig(const std::string& fq, std::string* why) {
  orig_fq.clear();
  std::string().swap(orig_bytes);
  own_module_way(fq);
  auto py = py_path_for(fq);
  if (!py || !fs::exists(*py)) return false;
  // A file whose original is lost must not have a candidate saved as its original.
  if (unrestored.count(fs::realpath(*py))) return false;
  auto rel = module_rel(fq);
  if (!rel) return false;
  try {
    // Read from the checkout, which customer code can write (an earlier
    // function's re-runs may have left anything there): without following
    // a link, a regular file, bounded.
    struct ::stat st;
    std::string data = fs::read_bounded(repo_dir, *rel, fs::kResultFileCap, &st);
    // A copy in the backup folder, which no child may write, kept when the
    // restore fails; the bytes themselves are held for the splice, the gate
    // and the restore.
    fs::BeneathWrite how;
    how.replace_special = true;
    how.mode = st.st_mode & 07777;
    how.times = &st;
    std::string backup = backup_path(fq);
    auto brel = fs::rel_below(folders.backup, backup);
    if (!brel) py_util::raise(PyExc_ValueError, "the backup of " + fq + " lies outside its folder");
    fs::write_beneath(backup_dir, *brel, data, how);
    orig_bytes = std::move(data);
    orig_st = st;
    orig_fq = fq;
    return true;
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
    if (why) *why = message_of(e);
    return false;
  }
}

// The encoding the target's file is written back in, read from its
// original bytes; nullopt with the reason when it has none usable.
std::optional<srcdecode::Encoding> ScriptRun::file_encoding(const std::string& fq, std::string* why) {
  if (orig_fq != fq) return srcdecode::Encoding{};  // the rebuild reports a missing original
  return srcdecode::detect(orig_bytes, why);
}

// Why candidate lines cannot be written into the target's file: a character
// its encoding has no form for. UTF-8 files take any text.
std::optional<std::string> ScriptRun::unencodable(const std::string& fq, py::handle code) {
  std::string why;
  std::optional<srcdecode::Encoding> enc = file_encoding(fq, &why);
  if (!enc) return "its file's encoding cannot be written: " + why;
  if (enc->utf8()) return std::nullopt;
  for (py::handle l : spliced(code)) {
    if (!PyUnicode_Check(l.ptr())) continue;
    if (!srcdecode::encode(chomp(utf8(l)), *enc, &why))
      return "the rewrite cannot be written in its file's encoding " + enc->name + ": " + why;
  }
  return std::nullopt;
}

bool ScriptRun::rebuild_from_new(const std::string& fq, py::handle code_lines) {
  const Target& t = targets.at(fq);
  const Info& neu = *t.neu;
  try {
    if (!is_str_list(code_lines)) py_util::raise(PyExc_TypeError, "the candidate lines must be a list of str");
    Document d = Document::load_file(neu.json_path);
    py::object doc = d.to_py(d.root());
    py::object functions = PyDict_Check(doc.ptr()) ? doc.attr("get")("functions", py::none()) : py::none();
    py::object entry = entry_in(functions, neu);
    if (entry.is_none())
      py_util::raise(PyExc_LookupError, "the function's entry is gone from " + utf8(show(neu.json_path)));
    py::list fitted = match_indent(code_lines, t.orig->function_code);

    // The repository file: the original text with only the function's
    // recorded lines replaced, in the file's own line ending.
    own_module_way(fq);
    if (auto swapped = replaced_on_way(fq))
      py_util::raise(PyExc_OSError, utf8(show(*swapped)) + " was replaced by the code under test (a link or another "
                                    "entry in its place): nothing is written there");
    auto py = py_path_for(fq);
    if (!py) py_util::raise(PyExc_LookupError, "no repository file for " + fq);
    // Written in the file's own encoding: only the replaced lines are
    // encoded, every other line keeps its bytes, and a byte-order mark stays.
    if (orig_fq != fq) py_util::raise(PyExc_LookupError, "no original kept for " + fq);
    const std::string& orig = orig_bytes;
    std::string why;
    std::optional<srcdecode::Encoding> enc = srcdecode::detect(orig, &why);
    if (!enc) py_util::raise(PyExc_ValueError, utf8(show(*py)) + ": its encoding cannot be written: " + why);
    std::string bom = enc->bom ? orig.substr(0, 3) : std::string();
    std::vector<std::string> lines = lines_of(orig.substr(bom.size()));
    // The first line's end: "\r\n", a lone "\r" or "\n".
    std::string eol = "\n";
    if (!lines.empty() && text::ends_with(lines[0], "\r\n")) eol = "\r\n";
    else if (!lines.empty() && text::ends_with(lines[0], "\r")) eol = "\r";
    py::object range = t.orig->lines;
    if (!PyList_Check(range.ptr()) || PyList_GET_SIZE(range.ptr()) != 2)
      py_util::raise(PyExc_ValueError, "the original entry of " + fq + " has no line range");
    long long start = py::cast<long long>(PyList_GET_ITEM(range.ptr(), 0));
    long long end = py::cast<long long>(PyList_GET_ITEM(range.ptr(), 1));
    if (!holds_code(lines, start, end, t.orig->function_code, *enc))
      py_util::raise(PyExc_ValueError, "lines " + std::to_string(start) + "-" + std::to_string(end) + " of " +
                                           utf8(show(*py)) + " are not the recorded code");
    bool last_open = end == static_cast<long long>(lines.size()) && !text::ends_with(lines.back(), "\n") &&
                     !text::ends_with(lines.back(), "\r");
    std::string out = bom;
    for (long long k = 0; k < start - 1; ++k) out += lines[k];
    Py_ssize_t nfit = PyList_GET_SIZE(fitted.ptr());
    for (Py_ssize_t k = 0; k < nfit; ++k) {
      std::string line = chomp(text::to_utf8(PyList_GET_ITEM(fitted.ptr(), k)));
      if (!enc->utf8()) {
        std::optional<std::string> bytes = srcdecode::encode(line, *enc, &why);
        if (!bytes)
          py_util::raise(PyExc_ValueError, "the rewrite cannot be written in its file's encoding " + enc->name + ": " + why);
        line = std::move(*bytes);
      }
      out += line;
      if (!(last_open && k + 1 == nfit)) out += eol;
    }
    for (size_t k = static_cast<size_t>(end); k < lines.size(); ++k) out += lines[k];
    if (enc->utf8()) require_encodable(out);
    // A rewrite of the first two lines must not change how the file is read.
    if (start <= 2) {
      std::optional<srcdecode::Encoding> after = srcdecode::detect(out);
      if (!after || after->name != enc->name)
        py_util::raise(PyExc_ValueError, "the rewrite changes the coding declaration of " + utf8(show(*py)));
    }

    if (PyObject_SetItem(entry.ptr(), py::str("function_code").ptr(), fitted.ptr()) < 0)
      throw py::error_already_set();
    // The checkout is customer code's to write: the candidate replaces the
    // module file, reached without following a link; a module file that is
    // no regular file (a named pipe, a link out of the checkout) is refused
    // and the attempt with it.
    auto rel = module_rel(fq);
    if (!rel) py_util::raise(PyExc_LookupError, "no repository file for " + fq);
    fs::BeneathWrite how;
    how.keep_folder_times = true;
    fs::write_beneath(repo_dir, *rel, out, how);
    // The new metadata tree is the group's own (out_dir/new_metadata), out
    // of the re-run and gate children's reach.
    fs::atomic_write(neu.json_path, dump_text(doc));
    say("[validate] Rebuilt: " + utf8(show(*py)));
    return true;
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
    say("  ⚠️  Rebuild (new) failed for " + fq + ": " + message_of(e));
    return false;
  } catch (py::cast_error& e) {
    say("  ⚠️  Rebuild (new) failed for " + fq + ": " + e.what());
    return false;
  }
}

// Returns the error text when the repository file could not be put back.
std::optional<std::string> ScriptRun::rebuild_from_orig(const std::string& fq) {
  std::string backup = backup_path(fq);
  own_module_way(fq);
  auto py = module_path(fq);
  if (!py || orig_fq != fq) {
    say("  ⚠️  No backup found for " + fq + " — cannot restore");
    return std::nullopt;
  }
  try {
    // The original goes back in place of whatever the re-runs left at the
    // module's name (a named pipe, a link), never written into it or through
    // it; a link on the way to it is refused, and the restore fails with the
    // reason.
    fs::BeneathWrite how;
    how.replace_special = true;
    how.mode = orig_st.st_mode & 07777;
    how.times = &orig_st;
    how.keep_folder_times = true;
    auto rel = module_rel(fq);
    if (!rel) py_util::raise(PyExc_ValueError, utf8(show(*py)) + " lies outside the repository");
    fs::write_beneath(repo_dir, *rel, orig_bytes, how);
    // A folder on the way that a child replaced by another folder (a link
    // there is refused by the write above) is not the runner's: its
    // function is not delivered.
    if (auto swapped = replaced_on_way(fq))
      py_util::raise(PyExc_OSError, utf8(show(*swapped)) + " was replaced by the code under test (a link or another "
                                    "entry in its place)");
    return std::nullopt;
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
    std::string error = message_of(e);
    say("  ⚠️  Restore failed for " + fq + ": " + error);
    unrestored.insert(fs::realpath(*py));
    folders.keep_backup = true;
    say("  ⚠️  Original kept in " + utf8(show(backup)) + " — later targets of " + utf8(show(*py)) + " are skipped");
    return error;
  }
}

// A function whose file could not be put back is not delivered: whatever its
// attempts showed was measured in a repository the run no longer controls.
void ScriptRun::reject_unrestored(const std::string& fq, const std::string& error, bool accepted, py::dict& summary,
                                  py::dict& record) {
  py::str why = text::to_py("its file could not be restored after validation: " + error);
  record["restore_error"] = why;
  if (!accepted) return;
  py::list attempts = record["attempts"];
  Py_ssize_t n = PyList_GET_SIZE(attempts.ptr());
  if (n > 0) {
    // The attempt says why it is rejected after all.
    py::object last = attempts[n - 1];
    last["condition"] = py::str("rejected");
    py::list failures = last.attr("get")("failures", py::list());
    py::dict r;
    r["reason"] = why;
    failures.append(r);
    last["failures"] = failures;
  }
  summary["pass"] = py::int_(py::cast<long long>(summary["pass"]) - 1);
  summary["fail"] = py::int_(py::cast<long long>(summary["fail"]) + 1);
  say("❌ Rejected: " + fq + " — its file could not be restored after validation");
}

// A target that ends without an accepted attempt leaves its original code
// in the new tree.
void ScriptRun::put_back_original(const std::string& fq) {
  const Target& t = targets.at(fq);
  try {
    Document d = Document::load_file(t.neu->json_path);
    py::object doc = d.to_py(d.root());
    py::object functions = PyDict_Check(doc.ptr()) ? doc.attr("get")("functions", py::none()) : py::none();
    py::object entry = entry_in(functions, *t.neu);
    if (entry.is_none()) return;
    py::object code = entry.attr("get")("function_code", py::none());
    if (!code.is_none() && code.equal(t.orig->function_code)) return;
    if (PyObject_SetItem(entry.ptr(), py::str("function_code").ptr(), t.orig->function_code.ptr()) < 0)
      throw py::error_already_set();
    fs::atomic_write(t.neu->json_path, dump_text(doc));
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
    say("  ⚠️  Could not put the original code of " + fq + " back: " + message_of(e));
  }
}

// ---- generated-test gate -----------------------------------------------------------

py::str ScriptRun::load_test_script(const std::string& fq) {
  if (req.generated_tests_dir.is_none() || !truthy(req.generated_tests_dir)) return py::str("");
  py::object p = generated_test_path(req.generated_tests_dir, text::to_py(fq));
  std::string path = path_str(p);
  if (!fs::exists(path)) return py::str("");
  // The tests folder is the group's own (out_dir/generated_tests), written by
  // test generation and out of every child's reach.
  return text::to_py(fs::read_text(path));
}

// The list test generation writes beside the tests folder (casesmith's
// "tests_not_generated.json": {"function", "reason"} items). Nothing when
// there is none or it cannot be read.
void ScriptRun::load_not_generated() {
  not_generated.clear();
  if (req.generated_tests_dir.is_none() || !truthy(req.generated_tests_dir)) return;
  std::string tests_dir = fs::abspath(path_str(req.generated_tests_dir));
  std::string path = fs::join(fs::dirname(tests_dir), "tests_not_generated.json");
  if (fs::is_link(path) || !fs::is_file(path)) return;
  try {
    Document d = Document::load_file(path);
    py::object items = d.to_py(d.root());
    if (!PyList_Check(items.ptr())) return;
    for (py::handle item : items) {
      // An item naming one input left without a test: the function has
      // tests all the same.
      if (!PyDict_Check(item.ptr()) || item.attr("__contains__")("input").cast<bool>()) continue;
      py::object fq = item.attr("get")("function"), reason = item.attr("get")("reason");
      if (PyUnicode_Check(fq.ptr()) && PyUnicode_Check(reason.ptr())) not_generated[utf8(fq)] = utf8(reason);
    }
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
  }
}

// The cases document beside the script: the script's name without
// "_test.py", with ".json". An empty list when there is none or it cannot
// be read.
py::list ScriptRun::load_cases(const std::string& fq) {
  py::list out;
  if (req.generated_tests_dir.is_none() || !truthy(req.generated_tests_dir)) return out;
  std::string script = path_str(generated_test_path(req.generated_tests_dir, text::to_py(fq)));
  if (!text::ends_with(script, "_test.py")) return out;
  std::string cases = script.substr(0, script.size() - 8) + ".json";
  if (!fs::exists(cases)) return out;
  try {
    Document d = Document::load_file(cases);
    py::object parsed = d.to_py(d.root());
    if (PyList_Check(parsed.ptr())) out = parsed;
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
  }
  return out;
}

std::set<std::string> ScriptRun::lenient_names(const py::list& cases) {
  std::set<std::string> out;
  if (!req.lenient_original_failures) return out;
  for (py::handle c : cases) {
    if (!PyDict_Check(c.ptr())) continue;
    py::object also = c.attr("get")("original_also_fails");
    py::object name = c.attr("get")("test_function_name");
    if (truthy(also) && truthy(name) && PyUnicode_Check(name.ptr())) out.insert(utf8(name));
  }
  return out;
}

// The function's module for the gate: the pristine copy of its file (the
// backup), the recorded lines of the original in it, the module's name.
// None when the copy does not hold the recorded code there: the tests then
// run with the candidate alone.
py::object ScriptRun::gate_module(const std::string& fq, const Target& t) {
  auto py = py_path_for(fq);
  if (!py || orig_fq != fq) return py::none();
  py::object range = t.orig->lines;
  py::object code = t.orig->function_code;
  if (!PyList_Check(range.ptr()) || PyList_GET_SIZE(range.ptr()) != 2 || !PyList_Check(code.ptr())) return py::none();
  long long start, end;
  try {
    start = py::cast<long long>(PyList_GET_ITEM(range.ptr(), 0));
    end = py::cast<long long>(PyList_GET_ITEM(range.ptr(), 1));
  } catch (py::cast_error&) {
    return py::none();
  }
  std::string source;
  try {
    // Decoded as the interpreter decodes it (its own encoding, universal
    // line ends): the gate compiles the text itself, never the bytes.
    std::optional<std::string> decoded = srcdecode::decode(orig_bytes);
    if (!decoded) return py::none();
    source = std::move(*decoded);
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
    return py::none();
  }
  if (!holds_code(lines_of(source), start, end, code, srcdecode::Encoding{})) return py::none();
  std::string func = fq.substr(fq.rfind('.') + 1);
  return modulectx::describe(t.orig->doc_module, fs::abspath(*py), source, start, end, show(fs::abspath(repo_root)),
                             func);
}

// The gate's child. Its request arrives on standard input and is kept in
// no global: the candidate's code finds no path of the runner's there. A
// script of generated tests runs as its calls (casesmith's _gate_calls):
// the child gets the calls alone, never the expected values, and answers
// with what each call returned or raised; any other script (a user's own)
// runs whole and sends its outcomes. Either goes to the answers file made
// for the child (casesmith's _gate_channel), and the runner takes from it
// only what it asked for, in the gate's own format. The files the runner
// judges by are out of the child's reach where the sandbox can keep them so
// (gate_hidden, proc::Spec::hidden). Python's tempfile looks for a
// temporary folder only among the child's own (_own_temporary_places).
constexpr const char* kGateProgram =
    "import sys\n"
    "if '' in sys.path:\n"  // the working folder is the repository: the runner's own modules come first
    "    sys.path.remove('')\n"
    "def _gate():\n"
    "    import json\n"
    "    d = json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
    "    try:\n"
    "        import pytest\n"
    "    except BaseException as exc:\n"
    "        sys.stderr.write('pytest cannot be imported: %r\\n' % (exc,))\n"
    "        sys.exit(3)\n"
    "    from tools.LLM.casesmith import _gate_channel, _gate_send, _run_generated_calls, "
    "_run_generated_tests_detailed\n"
    "    from tools.testing.callrecorder import _own_temporary_places\n"
    "    _gate_channel(d.pop('answers'))\n"
    "    _own_temporary_places()\n"
    "    sys.path.insert(0, d['repo'])\n"
    "    if d['calls'] is not None:\n"
    "        _run_generated_calls(d['code'], d['function'], d['calls'], d['tmp'], module=d['module'])\n"
    "    else:\n"
    "        _gate_send(_run_generated_tests_detailed(d['code'], d['script'], d['tmp'], module=d['module']))\n"
    "_gate()\n";

// The status the gate's child ends with when its answers file is no longer
// the one the runner made (casesmith's kResultLostStatus).
constexpr int kAnswersLostStatus = 121;

namespace {

py::dict gate_record(const std::string& test_id, py::handle input, py::handle expected, py::handle actual,
                     const std::string& reason) {
  py::dict r;
  r["test_id"] = text::to_py(test_id);
  r["input"] = input;
  r["expected"] = expected;
  r["actual"] = actual;
  r["reason"] = text::to_py(reason);
  return r;
}

py::dict run_failure(const std::string& reason) {
  return gate_record("generated_tests", py::dict(), py::none(), py::none(), reason);
}

// What the generated tests' run gave, kept for the results: at most 64 KiB
// of UTF-8 (cut at a character), as test generation keeps the original's
// answers, with a note of how much was cut.
constexpr size_t kGateTextMax = size_t{64} << 10;
// One test's outcome and failure text in the gate's outcomes file: its
// bounded texts, each UTF-8 byte of which JSON may write as up to six.
constexpr size_t kGateEntryMax = 12 * kGateTextMax + 1024;

std::string bounded_gate_text(std::string s) { return relay::clipped(std::move(s), kGateTextMax); }

// Test names in a reason: the first few, then how many more.
std::string listed(const std::vector<std::string>& names) {
  constexpr size_t kShown = 5;
  std::vector<std::string> shown(names.begin(), names.begin() + static_cast<long>(std::min(names.size(), kShown)));
  std::string out = text::join(shown, ", ");
  if (names.size() > kShown) out += " and " + std::to_string(names.size() - kShown) + " more";
  return out;
}

}  // namespace

std::vector<std::string> ScriptRun::gate_hidden() {
  std::vector<std::string> out;
  if (!req.generated_tests_dir.is_none() && truthy(req.generated_tests_dir))
    out.push_back(fs::abspath(path_str(req.generated_tests_dir)));
  std::string base = path_str(req.baseline_io_path);
  if (!base.empty()) out.push_back(fs::dirname(fs::abspath(base)));
  if (!io_output.empty()) {
    // The group's folder; where it lies in the results of a job's run (beside
    // the collection's recordings, `collect_run`), those, with the job's
    // earlier runs.
    std::string group = fs::dirname(fs::abspath(io_output));
    out.push_back(group);
    std::string run = fs::dirname(group);
    if (fs::is_dir(fs::join(run, "collect_run"))) {
      out.push_back(run);
      if (fs::basename(fs::dirname(run)) == "results") out.push_back(fs::dirname(run));
    }
  }
  return out;
}

bool ScriptRun::passes_generated_tests(const std::string& fq, const Target& t, py::handle code,
                                       const std::string& script, py::list& reasons) {
  if (script.empty()) return true;
  // The tests the runner wrote: a script without any is no gate.
  std::vector<std::string> names;
  for (py::handle n : test_names(text::to_py(script))) names.push_back(utf8(n));
  if (names.empty()) return true;
  // The candidate and its tests run in a sandboxed child, never here. Their
  // arguments go through the child's standard input: no file of the runner's
  // lies where the re-runs or the tests could swap it for a link or a pipe.
  // The child writes its outcomes into a fresh folder of its own, made in
  // the runner's scratch folder, which no child may write, and opened as it
  // is made.
  struct RemoveAfter {
    std::string dir;
    ~RemoveAfter() {
      if (!dir.empty()) fs::rmtree_quiet(dir);
    }
  } remove_after;
  fs::RootDir out_fd;
  try {
    remove_after.dir = path_str(py::module_::import("tempfile").attr("mkdtemp")(
        "prefix"_a = "nv_gate_", "dir"_a = show(proc::runner_scratch())));
    out_fd = fs::RootDir(remove_after.dir);
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
    std::string error = message_of(e);
    say("  ⚠️  Generated tests cannot run for " + fq + ": their folder could not be made: " + error);
    reasons.append(run_failure("generated tests cannot run: their folder could not be made: " + error));
    return false;
  }
  const std::string& out_dir = remove_after.dir;
  // The answers file, made here before the child starts: the child may
  // only append to it, and it must still be this file when read back. It is
  // held open until then, so that no file made in its place can take its
  // identity (a freed inode number is given again).
  constexpr const char* kAnswers = "answers";
  struct ::stat made {};
  struct HeldOpen {
    int fd = -1;
    ~HeldOpen() {
      if (fd >= 0) ::close(fd);
    }
  } held;
  {
    held.fd = ::openat(out_fd.fd(), kAnswers, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    int rc = held.fd < 0 ? -1 : ::fstat(held.fd, &made);
    int err = errno;
    if (rc != 0) {
      std::string error = std::strerror(err);
      say("  ⚠️  Generated tests cannot run for " + fq + ": their answers file could not be made: " + error);
      reasons.append(run_failure("generated tests cannot run: their answers file could not be made: " + error));
      return false;
    }
  }
  // A script of generated tests runs as its calls, its expectations kept
  // here; any other runs whole.
  py::module_ casesmith = py::module_::import("tools.LLM.casesmith");
  std::string func = fq.substr(fq.rfind('.') + 1);
  py::object calls = casesmith.attr("_gate_calls")(text::to_py(script), text::to_py(func));
  py::dict a;
  // The candidate takes the original's place in a copy of its module, with
  // the original's indentation.
  a["code"] = match_indent(code, t.orig->function_code);
  if (calls.is_none()) {
    a["calls"] = py::none();
    a["script"] = text::to_py(script);
  } else {
    py::list asked;
    for (py::handle c : calls) {
      py::dict one;
      one["args"] = c[py::str("args")];
      one["kwargs"] = c[py::str("kwargs")];
      asked.append(one);
    }
    a["calls"] = asked;
    a["function"] = text::to_py(func);
  }
  a["tmp"] = show(folders.gate);
  // The candidate imports the repository's modules as the re-runs do: with
  // the repository first on the search path (after the runner's own import).
  a["repo"] = show(repo_root);
  a["module"] = gate_module(fq, t);
  a["answers"] = show(fs::join(out_dir, kAnswers));
  proc::Spec spec;
  spec.argv = {proc::child_python(), "-c", kGateProgram};
  spec.in = proc::Redirect::pipe();
  spec.input = json::dumps(a, json::Options::python(-1, true));
  std::vector<std::string> envl;
  for (auto item : py::reinterpret_borrow<py::dict>(env)) envl.push_back(path_str(item.first) + "=" + path_str(item.second));
  spec.env = envl;
  // The tests import the candidate's module as the re-runs do, from the
  // repository's root folder; their output is bounded like any customer
  // child's.
  spec.cwd = repo_root;
  spec.out = proc::Redirect::pipe();
  spec.err = proc::Redirect::pipe();
  spec.keep_tail = proc::kCustomerTail;
  spec.timeout = gate_timeout;
  spec.new_session = true;
  // The tests and the candidate are customer code (or the LLM's): they may
  // write in the repository's checkout and the job's temporary folders.
  spec.sandbox = true;
  spec.writable = proc::job_writable();
  for (const std::string& w : {repo_root, folders.gate, out_dir}) spec.writable.push_back(w);
  // What the runner keeps to judge the candidate stays out of its reach:
  // the generated tests, the recordings, and the folder of the job's results
  // that holds them (left readable when it holds a place of the child's own).
  spec.hidden = gate_hidden();
  proc::Result r = proc::run(spec);
  // What the tests and the candidate printed is customer text: framed and
  // charged to the job's budget (relay.hpp), after the runner's own line
  // saying how much went before the kept tail.
  if (!r.out.empty()) {
    std::string shown = relay::budgeted_tail("the generated tests' output", textmode::decode_lenient_utf8(r.out),
                                             r.out_dropped, "  ");
    if (!shown.empty()) say(shown);
  }
  if (r.timed_out) {
    say("  ⚠️  Generated tests timed out after " + fixed0(gate_timeout) + "s for " + fq);
    reasons.append(run_failure("generated tests timed out after " + fixed0(gate_timeout) + "s"));
    return false;
  }
  if (r.memory_exceeded) {
    std::string bound = "memory bound of " + std::to_string(r.memory_bound_mb) + " MB (" +
                        proc::kChildMemoryVariable + ")";
    std::string why = "generated tests were stopped at their " + bound;
    say("  ⚠️  Generated tests stopped at their " + bound + " for " + fq);
    reasons.append(run_failure(why));
    return false;
  }
  if (r.returncode == 3 && r.err.find("pytest cannot be imported") != std::string::npos) {
    say("  ⚠️  Generated tests cannot run for " + fq + ": pytest cannot be imported");
    reasons.append(run_failure("generated tests cannot run: pytest cannot be imported"));
    return false;
  }
  struct ::stat now {};
  if (r.returncode == kAnswersLostStatus &&
      (::fstatat(out_fd.fd(), kAnswers, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != made.st_dev ||
       now.st_ino != made.st_ino)) {
    std::string why = "generated tests lost their answers file: the candidate's code removed or replaced it";
    say("  ⚠️  Generated tests for " + fq + " lost their answers file: the candidate's code removed or replaced it");
    reasons.append(run_failure(why));
    return false;
  }
  if (r.returncode != 0) {
    std::string last(text::strip(textmode::decode_lenient_utf8(r.err)));
    size_t nl = last.rfind('\n');
    if (nl != std::string::npos) last = last.substr(nl + 1);
    last = bounded_gate_text(std::move(last));
    std::string why = "generated tests crashed (exit code " + std::to_string(r.returncode) + ")" +
                      (last.empty() ? "" : ": " + last);
    say("  ⚠️  Generated tests crashed for " + fq + " (exit code " + std::to_string(r.returncode) + ")" +
        (last.empty() ? "" : ", its last line of standard error:"));
    if (!last.empty()) {
      std::string shown = relay::budgeted("the generated tests' standard error", last);
      if (!shown.empty()) say(shown);
    }
    reasons.append(run_failure(why));
    return false;
  }
  py::object detailed;
  try {
    // Written by the tests' child in its own folder: no link, no pipe, and no
    // more than the outcomes of the script's tests with their bounded texts
    // fill.
    size_t tests = 0;
    for (size_t at = script.find("def "); at != std::string::npos; at = script.find("def ", at + 4)) ++tests;
    size_t cap = (size_t{1} << 20) + 2 * script.size() + tests * kGateEntryMax;
    fs::give_back_rights(out_dir, false);  // the child may have taken them off its folder
    struct ::stat got {};
    std::string answers = fs::read_bounded(out_fd, kAnswers, cap, &got);
    if (got.st_dev != made.st_dev || got.st_ino != made.st_ino) answers.clear();
    if (!calls.is_none()) {
      detailed = casesmith.attr("_judge_gate_answers")(calls, text::to_py(textmode::decode_lenient_utf8(answers)));
    } else {
      // The whole script's outcomes: one line.
      while (!answers.empty() && answers.back() == '\n') answers.pop_back();
      if (answers.find('\n') == std::string::npos) {
        Document d = Document::parse(answers);
        detailed = d.to_py(d.root());
      }
    }
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
  }
  // The verdict rests on the tests the runner wrote, each of which must
  // report an outcome of its own, true or false: no outcome at all, a test
  // left without one, or one for a test the runner did not write rejects
  // the candidate, whatever the others say.
  py::dict outcomes;
  if (detailed && PyDict_Check(detailed.ptr())) {
    py::object o = detailed.attr("get")("outcomes");
    if (PyDict_Check(o.ptr())) outcomes = o;
  }
  std::vector<std::string> missing, unknown, failed;
  py::list cases = load_cases(fq);
  std::set<std::string> lenient = lenient_names(cases);
  std::set<std::string> wrote(names.begin(), names.end());
  for (const auto& name : names) {
    PyObject* v = PyDict_GetItemWithError(outcomes.ptr(), text::to_py(name).ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    if (!v || !PyBool_Check(v)) missing.push_back(name);
    else if (v == Py_False && !lenient.count(name)) failed.push_back(name);
  }
  for (auto item : outcomes) {
    std::string name = PyUnicode_Check(item.first.ptr()) ? utf8(item.first) : utf8(py::repr(item.first));
    if (!wrote.count(name)) unknown.push_back(name);
  }
  py::object not_own = detailed && PyDict_Check(detailed.ptr()) ? detailed.attr("get")("not_own") : py::none();
  if (PyUnicode_Check(not_own.ptr())) {
    std::string why = "generated tests' answers were not the gate's own: " + utf8(not_own);
    say("  ⚠️  " + relay::quoted("Generated tests' answers for " + fq + " were not the gate's own: " + utf8(not_own)));
    reasons.append(run_failure(relay::quoted(why)));
  }
  if (!missing.empty()) {
    std::string why = "generated tests gave no outcome for " + listed(missing);
    py::object skipped = detailed && PyDict_Check(detailed.ptr()) ? detailed.attr("get")("skipped") : py::none();
    if (PyUnicode_Check(skipped.ptr())) why += ": " + bounded_gate_text(utf8(skipped));
    say("  ⚠️  " + relay::quoted("Generated tests gave no outcome for " + fq + ": " + listed(missing)));
    reasons.append(run_failure(why));
  }
  if (!unknown.empty()) {
    std::string why = "generated tests reported outcomes of tests the runner did not write: " + listed(unknown);
    say("  ⚠️  " + relay::quoted("Generated tests for " + fq + " reported outcomes of tests the runner did not "
                                 "write: " + listed(unknown)));
    reasons.append(run_failure(relay::quoted(why)));
  }
  if (failed.empty()) return missing.empty() && unknown.empty() && !PyUnicode_Check(not_own.ptr());
  say("  ⚠️  Generated test(s) failed for " + fq + ": " + text::join(failed, ", "));

  py::object build_error = detailed.attr("get")("build_error");
  if (!build_error.is_none()) {
    std::string error =
        bounded_gate_text(PyUnicode_Check(build_error.ptr()) ? utf8(build_error) : utf8(py::str(build_error)));
    reasons.append(gate_record("generated_tests", py::dict(), py::none(), text::to_py(error),
                               "generated tests could not run the candidate: " + error));
    return false;
  }
  py::object failures = detailed.attr("get")("failures");
  for (const auto& name : failed) {
    py::object input = py::dict(), expected = py::none();
    std::string call;
    for (py::handle c : cases) {
      if (!PyDict_Check(c.ptr())) continue;
      py::object n = c.attr("get")("test_function_name");
      if (!PyUnicode_Check(n.ptr()) || utf8(n) != name) continue;
      py::object in = c.attr("get")("input");
      if (PyDict_Check(in.ptr())) input = in;
      py::object exc = c.attr("get")("expected_exception");
      expected = truthy(c.attr("get")("original_also_fails")) && !exc.is_none()
                     ? py::object(py::str("raises ") + py::str(exc))
                     : py::object(c.attr("get")("expected_output_repr"));
      // A value without a literal text is expected by its digest: the
      // reason shows its repr.
      py::object shown = c.attr("get")("expected_output_shown");
      if (expected.is_none() && PyUnicode_Check(shown.ptr())) expected = shown;
      break;
    }
    py::object actual = PyDict_Check(failures.ptr()) ? failures.attr("get")(text::to_py(name)) : py::none();
    if (!actual.is_none())
      actual = text::to_py(bounded_gate_text(PyUnicode_Check(actual.ptr()) ? utf8(actual) : utf8(py::str(actual))));
    std::string reason = "generated test " + name + " failed";
    if (PyDict_GET_SIZE(input.ptr()) > 0 || !expected.is_none()) {
      std::vector<std::string> kw;
      for (auto item : py::reinterpret_borrow<py::dict>(input)) kw.push_back(utf8(item.first) + "=" + utf8(py::repr(item.second)));
      reason += ": " + func + "(" + text::join(kw, ", ") + ")";
      if (!expected.is_none()) reason += " expected " + utf8(expected);
      if (!actual.is_none()) reason += ", got " + utf8(actual);
    } else if (!actual.is_none()) {
      reason += ": got " + utf8(actual);
    }
    reasons.append(gate_record(name, input, expected, actual, reason));
  }
  return false;
}

// ---- evaluation and retries ---------------------------------------------------------

// The explanation of an attempt as it is kept: never fatal for an answer of
// the wrong shape, and bounded.
py::object ScriptRun::explain(py::handle code, py::handle orig_code, py::handle fails, py::handle hint, bool passed,
                              py::handle orig_ms, py::handle attempt_ms, long long orig_loc, long long attempt_loc) {
  ExplainArgs args = check_explain_args(code, orig_code, fails, hint, py::bool_(passed), req.objective, req.model,
                                        orig_ms, attempt_ms, py::int_(orig_loc), py::int_(attempt_loc), req.provider,
                                        req.api_key, req.backend_url, req.runner_id, req.token);
  return kept_explanation_of([&] { return explain_answer(args); });
}

// The attempts' folder is the runner's own (a child writes only beneath the
// fresh folder made for it there); where no sandbox keeps customer code out,
// whatever it left at the name of a capture about to be written (a named
// pipe the write would wait on, a link it would follow) is replaced, never
// written into.
void ScriptRun::write_attempt_file(const std::string& path, std::string_view data) {
  if (!priv_dir.open() || fs::dirname(path) != folders.priv) {
    fs::atomic_write(path, data);
    return;
  }
  fs::BeneathWrite how;
  how.replace_special = true;
  fs::write_beneath(priv_dir, fs::basename(path), data, how);
}

std::string ScriptRun::new_capture(const char* prefix) {
  return fs::join(folders.priv, prefix + std::to_string(++attempt_seq) + ".attempt.json");
}

// An attempt's record; the failure records of the rules beyond the
// comparison, when there are any, follow as "failures".
py::dict attempt_record(py::handle code, py::handle outputs, py::handle timings, py::handle avg, const char* cond,
                        long long loc, py::handle explanation, py::handle failures = py::list()) {
  py::dict r;
  r["code"] = code;
  r["outputs"] = outputs;
  r["timings"] = timings;
  r["avg_execution_time_ms"] = avg;
  r["condition"] = cond;
  r["loc_no_comments"] = loc;
  r["explanation"] = explanation;
  if (py::len(failures) > 0) r["failures"] = failures;
  return r;
}

// The failure record of an answer refused before it ran.
py::dict refusal_record(const std::string& why) {
  py::dict r;
  r["reason"] = text::to_py(why);
  return r;
}

// The lines-of-code rule's failure record.
py::dict loc_record(long long orig_loc, long long new_loc) {
  py::dict r;
  r["test_id"] = "lines_of_code";
  r["expected"] = "fewer than " + std::to_string(orig_loc);
  r["actual"] = new_loc;
  r["reason"] = text::to_py("lines of code not reduced (" + std::to_string(orig_loc) + " \u2192 " +
                            std::to_string(new_loc) + ")");
  return r;
}

// An attempt's reasons in its log line: the first, quoted, and how many
// more its record holds.
std::string failure_summary(const py::list& failures) {
  Py_ssize_t n = PyList_GET_SIZE(failures.ptr());
  if (n == 0) return "no reason recorded";
  py::handle first = PyList_GET_ITEM(failures.ptr(), 0);
  py::object reason = PyDict_Check(first.ptr()) ? first.attr("get")("reason") : py::none();
  std::string text_ = PyUnicode_Check(reason.ptr()) ? utf8(reason) : utf8(py::repr(first));
  std::string out = relay::quoted(text_);
  if (n > 1) out += " (and " + std::to_string(n - 1) + " more)";
  return out;
}

py::list with_reasons(const py::list& reasons, const py::list& compared) {
  py::list out;
  for (py::handle r : reasons) out.append(r);
  for (py::handle c : compared) out.append(c);
  return out;
}

bool less_than(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

void bump(py::dict& summary, const char* key) { summary[key] = py::int_(summary[key]) + py::int_(1); }

// The candidate run, its verdict and the retries; true when an attempt was
// accepted. `refused`: why the first candidate was not put in place.
bool ScriptRun::evaluate(const std::string& fq, const Target& t, const std::string& script, long long orig_loc,
                         py::object orig_avg, py::dict& summary, py::dict record, std::optional<std::string> refused) {
  const bool speed = utf8(req.objective) == "speed";
  const bool loc_mode = utf8(req.objective) == "loc";
  py::list attempts = record["attempts"];
  py::object orig_code = t.orig->function_code;
  // The answer is its lines split at every line break, as they are run,
  // recorded and delivered; a refused one is kept (and sent back) bounded
  // in size.
  py::object cand = refused ? kept_answer(spliced(t.neu->function_code)) : spliced(t.neu->function_code);

  // The latest tried answer: how its run ended, or why it was not run.
  bool last_timed_out = false;
  py::object last_stderr = py::none();
  std::optional<std::string> last_refusal;
  py::list last_reasons;
  py::object last_exit;  // its exit status record, where that differs from the unchanged code's

  struct Judged {
    std::string status;  // the comparison outcome; "refused" for an answer that never ran
    long long loc = 0;
    bool passed = false;
    py::dict outputs;
    py::object timings, avg, explanation;
    py::list reasons;  // failure records of the rules beyond the comparison
    // Every reason the attempt was rejected for, the compared cases that
    // differ first: the attempt record's "failures".
    py::list failures;
  };
  // Runs (or refuses) one answer already in place, judges it and asks for
  // its explanation.
  auto judge = [&](py::handle code, const std::optional<std::string>& why) {
    Judged j;
    j.loc = static_cast<long long>(loc_of(code));
    last_refusal = why;
    std::optional<std::string> rejected;  // why its run was rejected
    py::object exit_record;               // its exit status, where that differs from the unchanged code's
    if (why) {
      j.status = "refused";
      last_timed_out = false;
      last_stderr = py::none();
      j.timings = py::dict();
      j.avg = py::none();
    } else {
      RunResult rr = run_candidate(fq, t, code);
      gate_timeout = rr.max_timeout;
      last_timed_out = rr.timed_out.count(t.key) > 0;
      last_stderr = rr.stderr_text.count(t.key) ? py::object(text::to_py(rr.stderr_text[t.key])) : py::none();
      j.status = rr.outcomes.count(t.key) ? rr.outcomes[t.key] : "error";
      if (auto r = rr.rejected.find(t.key); r != rr.rejected.end()) rejected = r->second;
      // Cases that differ beside a stretch of a text left out: the unchanged
      // code's two runs may share by chance what varies there.
      if (j.status == "fail" && !rejected && !rr.reused) {
        bool widened = false;
        if (auto error = widen_by_another_run(fq, t, code, widened)) {
          rejected = error;
        } else if (widened) {
          size_t compared = 0;
          if (outputs_match(*baseline, t.key, capture_now(), &left_out, &compared) && compared > 0) j.status = "pass";
        }
      }
      // What the program shows is judged too: its recordings can miss state
      // no digest knows, its output cannot.
      if (j.status == "pass" && !rejected && !rr.reused)
        if (auto differs = shown_difference(fq, t, rr, code)) {
          j.status = "fail";
          rejected = differs;
        }
      // A run whose recorded cases differ says first how the script ended,
      // where that is not how the unchanged code's runs of it end: a call
      // that raised, or that the re-run never made, tells less than that.
      if (j.status != "pass" && !rejected && !rr.reused)
        if (auto exit_why = exit_difference(t, rr)) exit_record = refusal_record(*exit_why);
      auto td = read_timing(t.key);
      j.timings = td.first;
      j.avg = td.second;
    }
    bool loc_ok = !loc_mode || j.loc < orig_loc;
    // Why the rules beyond the comparison rejected the attempt: records that
    // go ahead of the compared cases to the LLM and into the attempt record.
    // A refused answer's record is the reason it was not run.
    if (why) j.reasons.append(refusal_record(*why));
    if (rejected) j.reasons.append(refusal_record(*rejected));
    if (!why && !loc_ok) j.reasons.append(loc_record(orig_loc, j.loc));
    j.passed = j.status == "pass" && loc_ok && passes_generated_tests(fq, t, spliced(code), script, j.reasons);
    last_reasons = j.reasons;
    last_exit = exit_record;
    if (exit_record) j.failures.append(exit_record);
    if (!why && !rejected && j.status != "pass")
      for (py::handle r : case_failures(fq, t.key, last_timed_out, last_stderr)) j.failures.append(r);
    for (py::handle r : j.reasons) j.failures.append(r);
    if (!j.passed && py::len(j.failures) == 0)
      j.failures.append(refusal_record("no recorded case of " + t.key + " was re-run and compared"));
    py::list fails;
    py::str hint("");
    if (why) {
      fails = refusal_results(t.key, *why);
      hint = text::to_py("IMPORTANT: The answer was not used: " + *why +
                         ". Answer with exactly one definition of the function and nothing else.\n\n");
    } else if (!j.passed) {
      py::list compared = fail_results(fq, t.key, last_timed_out, last_stderr);
      fails = with_reasons(j.reasons, compared);
      if (exit_record) fails.append(exit_record);  // after the cases, which hold the error text
      hint = build_crash_hint(compared);
    }
    j.explanation = explain(code, orig_code, fails, hint, j.passed, orig_avg, j.avg, orig_loc, j.loc);
    if (!why) j.outputs = read_outputs(t.key);
    return j;
  };

  if (refused) say("  ⚠️  Candidate refused for " + fq + ": " + *refused);
  Judged first = judge(cand, refused);
  py::dict first_record = attempt_record(cand, first.outputs, first.timings, first.avg,
                                         first.passed && !speed ? "accepted" : "rejected", first.loc,
                                         first.explanation, first.failures);
  attempts.append(first_record);
  py::object best = py::none();
  py::object best_record = py::none();  // the best passing attempt's record (speed)
  py::list speed_attempts;
  if (first.passed && !speed) {
    say("✅ Pass: " + fq);
    bump(summary, "pass");
    return true;
  }
  if (first.passed) {
    say("✅ Pass (testing all retries): " + fq + " — avg " + ms_text(first.avg) + " ms");
    py::dict b;
    b["code"] = cand;
    b["avg_ms"] = first.avg;
    b["outputs"] = first.outputs;
    b["timings"] = first.timings;
    b["loc"] = first.loc;
    b["explanation"] = first.explanation;
    best = b;
    best_record = first_record;
    speed_attempts.append(py::make_tuple(cand, first.avg, true, first.explanation));
  } else {
    // A line promises a retry only where one follows.
    bool retried = req.max_retries >= 1;
    if (first.status == "pass" && loc_mode && first.loc >= orig_loc)
      say("  ⚠️  Pass but LOC not reduced (" + std::to_string(first.loc) + " > " + std::to_string(orig_loc) +
          " non-comment lines)" + (retried ? " — retrying for shorter version" : ""));
    say("❌ Fail: " + fq + " — " + failure_summary(first.failures) +
        (retried ? " — retrying with LLM feedback" : " — no retry (max_retries 0)"));
    speed_attempts.append(py::make_tuple(cand, first.avg, first.status == "pass", first.explanation));
  }

  py::object prev = cand;
  py::list failed_attempts;
  failed_attempts.append(cand);
  bool accepted = false;
  for (long long attempt = 1; attempt <= req.max_retries; ++attempt) {
    py::list fails_now = last_refusal ? refusal_results(t.key, *last_refusal)
                                      : with_reasons(last_reasons, fail_results(fq, t.key, last_timed_out, last_stderr));
    if (!last_refusal && last_exit) fails_now.append(last_exit);
    py::object answer;
    std::optional<std::string> unusable;
    try {
      py::list prev_codes, timings_col, passed_col;
      for (py::handle e : speed_attempts) {
        prev_codes.append(e[py::int_(0)]);
        timings_col.append(e[py::int_(1)]);
        passed_col.append(e[py::int_(2)]);
      }
      FeedbackArgs fa = speed ? check_feedback_args(prev, fails_now, req.model, py::int_(orig_loc), orig_code,
                                                    req.objective, prev_codes, orig_avg, timings_col, passed_col,
                                                    py::bool_(!best.is_none()), req.provider, req.api_key,
                                                    req.backend_url, req.runner_id, req.token)
                              : check_feedback_args(prev, fails_now, req.model, py::int_(orig_loc), orig_code,
                                                    req.objective, failed_attempts, py::none(), py::none(),
                                                    py::none(), py::bool_(false), req.provider, req.api_key,
                                                    req.backend_url, req.runner_id, req.token);
      answer = refactor_with_feedback(fa);
      if (answer.is_none()) unusable = "the LLM gave no code lines (None)";
    } catch (py::error_already_set& e) {
      if (!answer_type_error() || !e.matches(answer_type_error())) throw;
      unusable = message_of(e);
    }
    bump(summary, "retried");
    if (unusable) {
      say("  ⚠️  Retry " + std::to_string(attempt) + ": unusable LLM answer — " + *unusable + " — stopping");
      break;
    }
    answer = without_kept_decorators(spliced(answer), t.file_decorators.dump);
    if (answer.equal(prev)) {
      say("  ⚠️  Retry " + std::to_string(attempt) + ": LLM returned unchanged code — not testing");
      if (!speed) failed_attempts.append(answer);
      prev = answer;
      continue;
    }
    std::optional<std::string> why = refusal(fq, t, answer);
    if (why) {
      say("  ⚠️  Retry " + std::to_string(attempt) + ": answer refused — " + *why);
      answer = kept_answer(answer);
    } else if (!rebuild_from_new(fq, spliced(answer))) {
      break;
    }
    Judged j = judge(answer, why);
    if (j.passed && !speed) {
      say("✅ Pass: " + fq + " (retry " + std::to_string(attempt) + ")");
      attempts.append(attempt_record(answer, j.outputs, j.timings, j.avg, "accepted", j.loc, j.explanation, j.failures));
      accepted = true;
      break;
    }
    py::dict rec = attempt_record(answer, j.outputs, j.timings, j.avg, "rejected", j.loc, j.explanation, j.failures);
    if (j.passed) {
      say("✅ Pass (retry " + std::to_string(attempt) + "): " + fq + " — avg " + ms_text(j.avg) + " ms");
      speed_attempts.append(py::make_tuple(answer, j.avg, true, j.explanation));
      bool replace = best.is_none();
      if (!replace && !j.avg.is_none()) {
        py::object bm = best["avg_ms"];
        replace = bm.is_none() || less_than(j.avg, bm);
      }
      if (replace) {
        py::dict b;
        b["code"] = answer;
        b["avg_ms"] = j.avg;
        b["outputs"] = j.outputs;
        b["timings"] = j.timings;
        b["loc"] = j.loc;
        b["explanation"] = j.explanation;
        best = b;
        best_record = rec;
      }
    } else {
      say("❌ Fail: " + fq + " (retry " + std::to_string(attempt) + ") — " + failure_summary(j.failures));
      if (!speed) failed_attempts.append(answer);
      else speed_attempts.append(py::make_tuple(answer, j.avg, false, j.explanation));
    }
    attempts.append(rec);
    prev = answer;
  }

  if (speed) {
    py::object best_ms = best.is_none() ? py::object(py::none()) : py::object(best["avg_ms"]);
    bool take = !best.is_none() && (orig_avg.is_none() || best_ms.is_none() || less_than(best_ms, orig_avg));
    if (take) {
      // The best code goes into the new tree before it is recorded as accepted.
      if (rebuild_from_new(fq, spliced(best["code"]))) {
        say("✅ Best: " + fq + " — " + ms_text(best_ms) + " ms (original: " + ms_text(orig_avg) + " ms)");
        attempts.append(attempt_record(best["code"], best["outputs"], best["timings"], best_ms, "accepted",
                                       py::cast<long long>(best["loc"]), best["explanation"]));
        bump(summary, "pass");
        return true;
      }
    } else if (!best.is_none()) {
      say("⚠️  Best attempt (" + ms_text(best_ms) + " ms) not faster than original (" + ms_text(orig_avg) +
          " ms) — reverting");
      // The best attempt says why it is not delivered.
      py::list failures = best_record.attr("get")("failures", py::list());
      failures.append(refusal_record("not faster than the original (" + ms_text(best_ms) + " ms, the original " +
                                     ms_text(orig_avg) + " ms)"));
      best_record["failures"] = failures;
    }
  } else if (accepted) {
    bump(summary, "pass");
    return true;
  }
  say("❌ Fail: " + fq + " — could not fix, reverting");
  bump(summary, "fail");
  return false;
}

void ScriptRun::validate_one(const std::string& fq, py::dict& summary, py::dict& results_data) {
  auto it = targets.find(fq);
  if (it == targets.end() || !it->second.neu || !it->second.orig) {
    say("  ⚠️  " + fq + " not found in metadata — skipping");
    return;
  }
  const Target& t = it->second;
  std::string script = utf8(load_test_script(fq));
  long long orig_loc = static_cast<long long>(loc_of(t.orig->function_code));
  say("\nTesting: " + fq);
  if (auto why = not_generated.find(fq); why != not_generated.end())
    say("  [generated tests] no generated tests for " + fq + " (" + why->second +
        ") — judged by its recordings alone");
  py::dict record;
  record["original_code"] = t.orig->function_code;
  py::dict original_outputs;
  if (auto test = test_map(*baseline, t.key, true)) {
    for (uint32_t i = 0; i < baseline->size(*test); ++i) {
      NodeId c = baseline->value(*test, i);
      if (!baseline->is_object(c)) continue;
      auto o = baseline->find(c, "Output");
      original_outputs[baseline->key_to_py(baseline->key(*test, i))] = o ? baseline->to_py(*o) : py::object(py::dict());
    }
  }
  record["original_outputs"] = original_outputs;
  record["attempts"] = py::list();
  record["original_avg_ms_local"] = py::none();
  py::str fq_py = text::to_py(fq);
  results_data[fq_py] = record;
  if (t.not_its_cases) {
    // No case judges the rewrite: it is rejected, with the reason, unrun.
    say("  ⚠️  " + *t.not_its_cases + " — rejected");
    py::list failures;
    failures.append(refusal_record(*t.not_its_cases));
    py::list explanation;
    explanation.append(text::to_py("- Not judged: " + *t.not_its_cases + "."));
    py::object cand = spliced(t.neu->function_code);
    py::list(record["attempts"]).append(attempt_record(cand, py::dict(), py::dict(), py::none(), "rejected",
                                                       static_cast<long long>(loc_of(cand)), explanation, failures));
    say("❌ Fail: " + fq + " — not judged, reverting");
    bump(summary, "fail");
    put_back_original(fq);
    return;
  }

  std::string unreadable;
  if (!backup_orig(fq, &unreadable)) {
    if (!unreadable.empty()) say("  ⚠️  The original of " + fq + " cannot be read: " + unreadable);
    say("  ⚠️  Could not backup original for " + fq + " — skipping");
    return;
  }
  bool accepted = false;
  orig_run.reset();
  left_out.clear();
  widened_once = false;
  not_rewritten.reset();
  left_out_said.clear();
  shown_runs_made.clear();
  shown_said.clear();
  try {
    capture = new_capture("original_");
    orig_run = run_and_compare({t.key}, 1.0);
    orig_capture = capture;
    {
      const ScriptPlan plan = plan_scripts(*baseline, {t.key}, limit_s);
      for (auto& [script, shown] : orig_run->shown)
        if (shown) keep_unchanged_shown(shown_key(plan, script), std::move(*shown));
    }
    orig_run->shown.clear();
    auto td = read_timing(t.key);
    py::dict original;
    original["timings"] = td.first;
    original["avg_execution_time_ms"] = td.second;
    original["loc_no_comments"] = orig_loc;
    original["outputs"] = read_outputs(t.key);
    record["original"] = original;
    say("  [original] baseline: " + ms_text(td.second) + " ms");

    // The unchanged-code re-run of every function goes to io_output_file.
    if (const Document* d = capture_now()) {
      NodeId root = d->root();
      if (d->is_object(root))
        if (auto e = d->find(root, t.key)) {
          io_acc[text::to_py(t.key)] = d->to_py(*e);
          std::string parent = fs::dirname(io_output);
          if (!parent.empty()) fs::makedirs(parent, true);
          fs::atomic_write(io_output, json::dumps(io_acc, json::Options::python(2, true)));
        }
    }
    bool comparable = leave_out_unreproduced(fq, t);
    // What the comparison makes of the unchanged code's re-run now: every
    // case still compared is one it reproduced.
    if (orig_run->outcomes[t.key] != "error") orig_run->outcomes[t.key] = "pass";
    capture = new_capture("");
    py::object cand = t.neu->function_code;
    std::optional<std::string> refused = refusal(fq, t, cand);
    if (!comparable) {
      // Nothing to judge a rewrite by: the function is not attempted, and
      // its record says why.
      if (not_rewritten) record["not_attempted"] = text::to_py(*not_rewritten);
    } else if (!refused && !rebuild_from_new(fq, spliced(cand))) {
      say("  ⚠️  Could not rebuild " + fq + " — skipping");
    } else {
      accepted = evaluate(fq, t, script, orig_loc, py::object(record["original"]["avg_execution_time_ms"]), summary,
                          record, refused);
      py::list attempts = record["attempts"];
      if (accepted && !left_out_said.empty() && py::len(attempts) > 0) {
        // What the comparison left out is said with the accepted attempt,
        // as its line says it.
        py::dict last = attempts[py::len(attempts) - 1];
        py::list said;
        for (const auto& l : left_out_said) said.append(text::to_py(l));
        last["left_out"] = said;
        py::object points = last["explanation"];
        if (PyList_Check(points.ptr())) {
          py::list own;  // the attempt's own copy: another attempt may hold the same list
          for (py::handle p : points) own.append(p);
          for (const auto& l : left_out_said) own.append(text::to_py("- Left out of the comparison: " + l + "."));
          last["explanation"] = own;
        }
      }
    }
  } catch (...) {
    rebuild_from_orig(fq);
    put_back_original(fq);
    throw;
  }
  if (auto error = rebuild_from_orig(fq)) {
    reject_unrestored(fq, *error, accepted, summary, record);
    accepted = false;
  }
  if (!accepted) put_back_original(fq);
}

py::dict ScriptRun::run() {
  py::module_ casesmith = py::module_::import("tools.LLM.casesmith");
  generated_test_path = casesmith.attr("generated_test_path");
  test_names = casesmith.attr("_test_names");
  (void)casesmith.attr("run_generated_tests");
  Path = py::module_::import("pathlib").attr("Path");
  py::object new_p = Path(req.new_metadata_dir), orig_p = Path(req.original_metadata_dir),
             repo_p = Path(req.repo_root), base_p = Path(req.baseline_io_path);
  new_root = path_str(new_p);
  orig_root = path_str(orig_p);
  repo_root = path_str(repo_p);
  repo_real = fs::realpath(repo_root);
  io_output = path_str(req.io_output_file);
  std::string base = path_str(base_p);
  if (!fs::exists(base)) {
    say("[validate_via_script] No baseline IO at " + utf8(base_p) + ", skipping.");
    return py::dict();
  }
  baseline = Document::load_file(base);

  std::vector<std::string> names;
  for (py::handle fq : req.target_functions) {
    if (!PyUnicode_Check(fq.ptr()))
      py_util::raise(PyExc_TypeError, "target_functions must hold only str, not " + py_util::type_name(fq.ptr()));
    names.push_back(utf8(fq));
  }
  for (const auto& fq : names) resolve(fq);
  load_not_generated();
  say("[validate_via_script] " + std::to_string(names.size()) + " function(s) to validate");

  py::dict summary;
  summary["pass"] = 0;
  summary["fail"] = 0;
  summary["retried"] = 0;
  py::dict results_data;
  env = self_module().attr("build_restricted_env")();
  // A pytest entry script must not leave its cache in the customer's repository.
  if (PyDict_Check(env.ptr()) && !env.contains("PYTEST_ADDOPTS")) env["PYTEST_ADDOPTS"] = "-p no:cacheprovider";
  capture = io_output;
  // The runner's own scratch: in a job, its scratch folder, which no child
  // may write (the gate's children write beneath the generated-tests run
  // folder, each re-run and gate child beneath a fresh folder of its own in
  // the attempts' folder); outside a job, the system's temporary folder.
  py::object mkdtemp = py::module_::import("tempfile").attr("mkdtemp");
  py::str scratch = show(proc::runner_scratch());
  folders.backup = path_str(mkdtemp("prefix"_a = "nv_backup_", "dir"_a = scratch));
  folders.gate = path_str(mkdtemp("prefix"_a = "nv_generated_tests_run_", "dir"_a = scratch));
  folders.priv = path_str(mkdtemp("prefix"_a = "nv_attempts_", "dir"_a = scratch));  // 0700
  repo_dir = fs::RootDir(repo_real);
  std::string no_store;
  kept_store = keptruns::Store::from_environment(&no_store);
  if (!no_store.empty())
    say("[validate_via_script] The unchanged code's further runs cannot be kept for the job (" +
        relay::quoted(no_store) + "): each group makes its own");
  priv_dir = fs::RootDir(folders.priv);
  backup_dir = fs::RootDir(folders.backup);

  for (const auto& fq : names) validate_one(fq, summary, results_data);

  py::object out = req.failures_output_path;
  if (!out.is_none() && truthy(out) && PyDict_GET_SIZE(results_data.ptr()) > 0) {
    py::object p = Path(out);
    fs::makedirs(path_str(p.attr("parent")), true);
    fs::atomic_write(path_str(p), dump_text(results_data));
    say("[validate_via_script] Results written to " + utf8(p));
  }
  if (folders.keep_backup) say("[validate_via_script] Backup folder kept: " + utf8(show(folders.backup)));
  say("\n[validate_via_script] Summary: " + utf8(py::repr(summary)));
  return summary;
}

}  // namespace

py::dict validate_via_script(const ScriptRequest& req) {
  ScriptRun run(req);
  return run.run();
}

}  // namespace vm::validate
