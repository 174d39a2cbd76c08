/*
 * Replays, in this interpreter, each function of a new metadata tree that has recorded calls, and
 * retries failing ones with the LLM. validate_and_retry reads the IO results document and, from
 * the original tree, each function's code and line-count target. It then walks every document of
 * the new tree in json_files order. Code that passes is kept; failing code gets up to max_retries
 * answers from refactor_with_feedback, each checked by answer_problem, run by
 * run_tests_for_function and logged. The first answer that passes within the target is stored with
 * store_code; otherwise the function reverts. Changed documents, failures and the retry log are
 * written atomically at the end.
 */
#include "tools/testing/validate/retry.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/argcheck.hpp"
#include "common/fsutil.hpp"
#include "common/json_writer.hpp"
#include "common/json_reader.hpp"
#include "common/pysource.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "tools/testing/validate/candidate.hpp"
#include "tools/testing/validate/caserun.hpp"
#include "tools/testing/validate/feedback.hpp"
#include "tools/testing/validate/loader.hpp"
#include "tools/testing/validate/recompile.hpp"
#include "tools/testing/validate/records.hpp"

namespace vm::validate {

namespace {

using py_util::borrow;
using py_util::truthy;

std::string utf8(py::handle s) { return text::to_utf8(py::str(s)); }

void say(const std::string& line) { py_util::print(line); }

// A metadata document found below a tree root.
struct DocFile {
  // The last component is the file name itself; sorting and module_path both use this vector.
  std::vector<std::string> rel;  // components below the root (file-system bytes)
  std::string path;
};

// Every "*.json" file below root at any depth (links to folders not
// entered), ordered as sorted path objects are: component by component.
std::vector<DocFile> json_files(const std::string& root) {
  std::vector<DocFile> out;
  if (!fs::is_dir(root)) return out;
  fs::walk(root, [&](const std::string& dir, std::vector<std::string>&, std::vector<std::string>& files) {
    for (const auto& name : files) {
      if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
      DocFile d;
      d.path = fs::join(dir, name);
      // Example: root "/m", dir "/m/a/b", file "c.json" gives rel "/a/b" and then ["a", "b",
      // "c.json"]; the empty part before the leading slash is dropped.
      std::string rel = dir.size() > root.size() ? dir.substr(root.size()) : std::string();
      for (std::string_view part : text::split(rel, "/"))
        if (!part.empty()) d.rel.emplace_back(part);
      d.rel.push_back(name);
      out.push_back(std::move(d));
    }
    return true;
  });
  // Vectors compare component by component, so ["a", "z.json"] sorts before ["a.json"] because "a"
  // is a prefix of "a.json".
  std::sort(out.begin(), out.end(), [](const DocFile& a, const DocFile& b) { return a.rel < b.rel; });
  return out;
}

py::object load_json(const std::string& path) {
  jsondoc::Document doc = jsondoc::Document::load_file(path);
  return doc.to_py(doc.root());
}

// Uses the mapping's own get, so a key that is present with value None yields None rather than the
// fallback.
py::object get(py::handle mapping, const char* key, py::object fallback) {
  return mapping.attr("get")(key, fallback);
}

// fq name: "<module path>.<name>" with the name's text form.
py::str fq_name(const std::string& module, py::handle name) {
  // Example: module "pkg.mod" and name "f" give "pkg.mod.f", the key looked up in the IO document.
  return text::to_py(module + "." + utf8(name));
}

// PyLong_Check also accepts bool, so true and false count as numbers here.
bool is_number(PyObject* v) { return PyLong_Check(v) || PyFloat_Check(v); }

py::list concat(py::handle a, py::handle b) {
  py::list out;
  for (py::handle x : a) out.append(x);
  for (py::handle x : b) out.append(x);
  return out;
}

// The fail list comes first, then the error list; the feedback and the failures file see them in
// that order.
py::list failing_of(const py::dict& results) { return concat(results["fail"], results["error"]); }

// Reads the list size without a type check, so the results must hold lists under "pass", "fail"
// and "error".
size_t count_of(const py::dict& results, const char* key) { return PyList_GET_SIZE(py::object(results[key]).ptr()); }

// entry["function_code"] = code; entry["lines"][1] = entry["lines"][0] + len(code) - 1
void store_code(py::handle entry, py::handle code) {
  // Changes the entry's own "lines" list in place. Example: lines [10, 14] with 3 code lines
  // becomes [10, 12].
  PyObject* l = PyObject_GetItem(entry.ptr(), py::str("lines").ptr());
  if (!l) throw py::error_already_set();
  py::object lines = py::reinterpret_steal<py::object>(l);
  py::object first = lines[py::int_(0)];
  PyObject* last = PyNumber_Add(first.ptr(), py::int_(static_cast<long long>(PyObject_Length(code.ptr())) - 1).ptr());
  if (!last) throw py::error_already_set();
  py::object held = py::reinterpret_steal<py::object>(last);
  if (PyObject_SetItem(lines.ptr(), py::int_(1).ptr(), last) < 0) throw py::error_already_set();
  if (PyObject_SetItem(entry.ptr(), py::str("function_code").ptr(), code.ptr()) < 0) throw py::error_already_set();
}

// A document as written: indent 2, non-ASCII text as it is, a lone
// surrogate (which no UTF-8 file holds) as its \u escape.
std::string dump(py::handle value) {
  json::Options o = json::Options::python(2, false);
  o.escape_surrogates = true;
  return json::dumps(value, o);
}

// The text of a path object made from the argument (str(Path(p))).
py::object as_path(py::handle p) { return py::module_::import("pathlib").attr("Path")(p); }

// Why an answer cannot be tested (nullopt for a usable one); `lines_ok`
// tells whether it is at least a list of text lines.
struct Problem {
  std::string text;
  bool lines_ok;
};

// Falls back to "TypeError" when answer_type_error gives no type.
std::string answer_error_name() {
  PyObject* t = answer_type_error();
  return t ? utf8(py::handle(t).attr("__name__")) : std::string("TypeError");
}

// Why code lines cannot stand in for the function `name` whose original
// (`original`) has `original_lines` lines (nullopt for usable ones).
std::optional<Problem> answer_problem(py::handle answer, const std::string& name, size_t original_lines,
                                      py::handle original) {
  // A None answer is not a list of lines (lines_ok false), so the caller records an empty code
  // list for it.
  if (answer.is_none()) return Problem{answer_error_name() + ": the LLM gave no code lines (None)", false};
  py::list lines = py::reinterpret_borrow<py::list>(answer);
  // Stops at the first non-str line and names its index and type.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.ptr()); ++i) {
    PyObject* line = PyList_GET_ITEM(lines.ptr(), i);
    if (!PyUnicode_Check(line)) {
      return Problem{answer_error_name() + ": answer line " + std::to_string(i) + " is " +
                         py_util::type_name(line) + ", not str",
                     false};
    }
  }
  // The lines are all text here, so a structural refusal keeps lines_ok true and the answer is
  // still recorded.
  if (auto why = candidate_problem(answer, name, original_lines, original))
    return Problem{"ValueError: " + *why, true};
  return std::nullopt;
}

bool is_text_list(py::handle v) {
  if (!PyList_Check(v.ptr())) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v.ptr()); ++i)
    if (!PyUnicode_Check(PyList_GET_ITEM(v.ptr(), i))) return false;
  return true;
}

// pass and fail count test cases, error counts reverted functions, retried counts answers actually
// tested.
struct Counts {
  long long pass = 0, fail = 0, error = 0, retried = 0;
  py::dict to_py() const {
    py::dict d;
    d["pass"] = pass;
    d["fail"] = fail;
    d["error"] = error;
    d["retried"] = retried;
    return d;
  }
};

struct TempDir {
  std::string path;
  // Also removes the scratch folder when an exception leaves validate_and_retry; the normal path
  // clears `path` first so it is removed only once.
  ~TempDir() {
    if (!path.empty()) fs::rmtree_quiet(path);
  }
};

}  // namespace

size_t loc_of(py::handle lines) {
  // Any non-list raises through argcheck, and each item must be str; the count itself is whatever
  // LocCounter makes of the fed lines.
  argcheck::list(lines, "lines");
  pysource::LocCounter counter;
  py::list l = py::reinterpret_borrow<py::list>(lines);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(l.ptr()); ++i) {
    PyObject* line = PyList_GET_ITEM(l.ptr(), i);
    if (!PyUnicode_Check(line))
      py_util::raise(PyExc_TypeError, "lines must hold only str, not " + py_util::type_name(line));
    counter.feed(text::to_utf8(line));
  }
  return counter.count;
}

// Its documents are written where the caller says, with plain atomic writes:
// the functions run in this very process, so no folder is out of their reach
// here, and a job's validation goes through validate_via_script instead.
py::dict validate_and_retry(const RetryRequest& req) {
  py::object new_root = as_path(req.new_metadata_dir);
  py::object io_path = as_path(req.io_results_path);
  std::string io_fs = text::fspath(io_path);
  if (!fs::exists(io_fs)) {
    say("[validate] No IO results found at " + utf8(io_path) + ", skipping.");
    // A missing IO file returns an empty dict, not a dict of zero counts.
    return py::dict();
  }
  py::object io = load_json(io_fs);
  if (!PyDict_Check(io.ptr()))
    py_util::raise(PyExc_TypeError, "the IO results document must be a JSON object, not " +
                                        py_util::type_name(io.ptr()));

  // Code and line-count targets of the tree before refactoring.
  py::dict original_code_by_fq, original_loc_by_fq;
  // A None or falsy original tree leaves both maps empty, so every target falls back to the loc of
  // the code read from the new tree.
  if (!req.original_metadata_dir.is_none() && truthy(req.original_metadata_dir)) {
    std::string orig_fs = text::fspath(as_path(req.original_metadata_dir));
    for (const DocFile& f : json_files(orig_fs)) {
      std::string module = module_path(f.rel);
      py::object doc = load_json(f.path);
      for (py::handle entry : get(doc, "functions", py::list())) {
        py::object name = get(entry, "name", py::none());
        if (!truthy(name)) continue;
        py::str fq = fq_name(module, name);
        py::object code = get(entry, "function_code", py::none());
        // Code from the original tree is both the true original sent to the LLM and the source of
        // the target.
        if (truthy(code)) {
          original_code_by_fq[fq] = code;
          original_loc_by_fq[fq] = py::int_(loc_of(code));
          continue;
        }
        py::object lines = get(entry, "lines", py::none());
        if (PyList_Check(lines.ptr()) && PyList_GET_SIZE(lines.ptr()) == 2 &&
            is_number(PyList_GET_ITEM(lines.ptr(), 0)) && is_number(PyList_GET_ITEM(lines.ptr(), 1))) {
          // last - first - 1: one short of the range's line count, as the targets have always been set.
          PyObject* d = PyNumber_Subtract(PyList_GET_ITEM(lines.ptr(), 1), PyList_GET_ITEM(lines.ptr(), 0));
          if (!d) throw py::error_already_set();
          py::object diff = py::reinterpret_steal<py::object>(d);
          PyObject* t = PyNumber_Subtract(diff.ptr(), py::int_(1).ptr());
          if (!t) throw py::error_already_set();
          // Example: lines [10, 14] give 14 - 10 - 1 = 3; a float bound gives a float target.
          original_loc_by_fq[fq] = py::reinterpret_steal<py::object>(t);
        }
      }
    }
  }

  Counts counts;
  py::dict failed_functions, retried_functions;
  TempDir tmp;
  // Scratch folder for run_tests_for_function, shared by every test run of this call.
  tmp.path = text::fspath(py::module_::import("tempfile").attr("mkdtemp")());
  py::object temp_dir = as_path(text::fs_to_py(tmp.path));
  // Both the explanations and the feedback requests are made with the "loc" objective.
  const py::str objective("loc");

  auto explain = [&](py::handle attempt_code, py::handle true_original, const py::list& failing, bool passed,
                     py::handle target) -> py::object {
    // Only the attempt code, failing cases, crash hint, pass flag, target and attempt loc are
    // filled; the other arguments stay None.
    ExplainArgs a = check_explain_args(attempt_code, true_original, failing, build_crash_hint(failing),
                                       py::bool_(passed), objective, req.model, py::none(), py::none(), target,
                                       py::int_(loc_of(attempt_code)), py::none(), py::none(), py::none(),
                                       py::none(), py::none());
    return kept_explanation_of([&] { return explain_answer(a); });
  };
  // A refused answer's record carries the reason it was not run.
  auto attempt_record = [&](long long number, py::handle code, const py::dict& results, py::object explanation,
                            const std::optional<Problem>& refused = std::nullopt) {
    // "fail" adds fail and error counts; "all_tests" lists pass, fail and error cases in that
    // order.
    py::dict rec;
    rec["attempt"] = number;
    rec["code"] = code;
    rec["pass"] = count_of(results, "pass");
    rec["fail"] = count_of(results, "fail") + count_of(results, "error");
    py::list all = concat(results["pass"], results["fail"]);
    for (py::handle x : py::list(results["error"])) all.append(x);
    rec["all_tests"] = all;
    rec["explanation"] = explanation;
    if (refused) {
      py::dict why;
      why["reason"] = text::to_py(refused->text);
      py::list failures;
      failures.append(why);
      rec["failures"] = failures;
    }
    return rec;
  };

  for (const DocFile& f : json_files(text::fspath(new_root))) {
    py::object doc = load_json(f.path);
    py::object functions = get(doc, "functions", py::list());
    // A document with no functions, or a non-list, is neither tested nor rewritten.
    if (!PyList_Check(functions.ptr()) || PyList_GET_SIZE(functions.ptr()) == 0) continue;
    std::string module = module_path(f.rel);
    bool changed = false;
    py::list entries(functions);
    for (py::handle entry : entries) {
      py::object name = get(entry, "name", py::none());
      if (!truthy(name)) continue;
      py::str fq = fq_name(module, name);
      // Functions that have no recorded IO under their full name are left untouched.
      if (!PyDict_Contains(io.ptr(), fq.ptr())) continue;
      py::object code = get(entry, "function_code", py::list());
      if (!truthy(code)) continue;
      // The code is its lines split at every line break: what is run is what
      // is recorded and kept.
      py::list original_code = is_text_list(code) ? split_candidate_lines(code) : py::list(code);
      // The original tree's target wins; otherwise the target is the loc of the code about to be
      // tested.
      py::object target = original_loc_by_fq.contains(fq) ? py::object(original_loc_by_fq[fq])
                                                          : py::object(py::int_(loc_of(original_code)));
      py::object blob = io[fq];
      std::string fq_text = utf8(fq);
      std::string func_name = utf8(py::str(name));
      bool has_original = original_code_by_fq.contains(fq);
      py::object true_original = has_original ? py::object(original_code_by_fq[fq]) : py::object(original_code);
      Py_ssize_t n_original = PyObject_Length(true_original.ptr());
      // Code without a length counts as 0 original lines for candidate_problem.
      if (n_original < 0) {
        PyErr_Clear();
        n_original = 0;
      }
      size_t original_lines = static_cast<size_t>(n_original);
      say("[validate] Testing " + fq_text + " ...");

      // Code that is more than the one function (or another function) is
      // never replayed: its other parts would go unjudged.
      std::optional<Problem> read_problem;
      // Only a list of text is checked; any other shape goes straight to run_tests_for_function.
      if (is_text_list(original_code)) read_problem = answer_problem(original_code, func_name, original_lines, true_original);
      // Refused code is not run: every recorded case becomes an error carrying the reason.
      py::dict first = read_problem ? all_error_results(blob, read_problem->text)
                                    : run_tests_for_function(original_code, blob, temp_dir);
      size_t pass_n = count_of(first, "pass");
      size_t fail_n = count_of(first, "fail") + count_of(first, "error");
      // A first run with no failures is accepted without any line-count check.
      if (fail_n == 0) {
        say("  ✅ " + std::to_string(pass_n) + " tests passed");
        counts.pass += static_cast<long long>(pass_n);
        // The split lines are written back only when splitting changed the code, so an unchanged
        // function leaves its document as read.
        if (!original_code.equal(code)) {
          store_code(entry, original_code);
          changed = true;
        }
        continue;
      }
      // A line promises a retry only where one follows.
      if (req.max_retries >= 1)
        say("  ❌ " + std::to_string(fail_n) + " failures — retrying with LLM feedback (target: <" + utf8(target) +
            " lines)");
      else
        say("  ❌ " + std::to_string(fail_n) + " failures — no retry (max_retries " + std::to_string(req.max_retries) +
            ")");
      // Only the first run's failing cases are added here; retries never add to fail.
      counts.fail += static_cast<long long>(fail_n);

      // The LLM gets a separate original only when the original tree had this function.
      py::object original_for_request = has_original ? true_original : py::object(py::none());

      py::list attempts;
      // Refused code is stored in its bounded kept form; attempt 0 is always the code as read.
      py::object first_code = read_problem ? kept_answer(original_code) : py::object(original_code);
      attempts.append(attempt_record(0, first_code, first,
                                     explain(first_code, true_original, failing_of(first), false, target),
                                     read_problem));
      // `previous` lists answers already given; it is sent as None while empty.
      py::list previous;
      py::object current_code = first_code;
      py::dict current = first;
      bool accepted = false;

      // With max_retries 0 or less the loop never runs, and the function is logged and reverted.
      for (long long r = 1; r <= req.max_retries; ++r) {
        py::list failing = failing_of(current);
        py::object answer;
        std::optional<Problem> problem;
        try {
          FeedbackArgs fa = check_feedback_args(
              current_code, failing, req.model, target, original_for_request, objective,
              PyList_GET_SIZE(previous.ptr()) ? py::object(previous) : py::object(py::none()), py::none(),
              py::none(), py::none(), py::bool_(false), py::none(), py::none(), py::none(), py::none(), py::none());
          answer = refactor_with_feedback(fa);
        } catch (py::error_already_set& e) {
          // Only the answer type error becomes a refusal; any other exception propagates, and
          // TempDir still removes the scratch folder.
          if (!answer_type_error() || !e.matches(answer_type_error())) throw;
          problem = Problem{error_text(e), false};
          answer = py::none();
        }
        if (!problem && is_text_list(answer)) answer = split_candidate_lines(answer);
        // An unchanged answer is not tested and not counted in retried, but it still uses up one
        // retry.
        if (!problem && PyList_Check(answer.ptr()) && answer.equal(current_code)) {
          say("  ⚠️  Retry " + std::to_string(r) + ": LLM returned unchanged code — not testing");
          previous.append(answer);
          continue;
        }
        if (!problem) problem = answer_problem(answer, func_name, original_lines, true_original);
        // An answer that is a list of text but refused is recorded; any other unusable answer is
        // recorded as an empty list and never becomes current_code.
        bool usable_lines = !problem || problem->lines_ok;
        if (problem && usable_lines) answer = kept_answer(answer);
        py::object attempt_code = usable_lines ? answer : py::object(py::list());
        py::dict results = problem ? all_error_results(blob, problem->text) : run_tests_for_function(answer, blob, temp_dir);
        counts.retried += 1;
        size_t p = count_of(results, "pass");
        size_t fl = count_of(results, "fail") + count_of(results, "error");
        bool passed = fl == 0 && !problem;
        attempts.append(attempt_record(r, attempt_code, results,
                                       explain(attempt_code, true_original, failing_of(results), passed, target),
                                       problem));
        if (passed) {
          size_t loc = loc_of(answer);
          // Comparison uses Python rules, so an int loc meets a float target. Example: loc 3
          // against target 3 passes because the test is at most.
          int le = PyObject_RichCompareBool(py::int_(loc).ptr(), target.ptr(), Py_LE);
          if (le < 0) throw py::error_already_set();
          if (le) {
            say("  ✅ Passed and reduced LOC (" + std::to_string(loc) + " ≤ " + utf8(target) + ") after retry " +
                std::to_string(r));
            store_code(entry, answer);
            counts.pass += static_cast<long long>(p);
            accepted = changed = true;
            break;
          }
          say("  ⚠️  Passed but LOC increased (" + std::to_string(loc) + " > " + utf8(target) + ") — retrying");
          // A passing but longer answer still becomes current_code, so the next feedback gets it
          // with no failing cases.
          previous.append(answer);
        } else {
          say("  ⚠️  Retry " + std::to_string(r) + " still has " + std::to_string(fl) + " failures");
          if (usable_lines) previous.append(answer);
        }
        if (usable_lines) current_code = answer;
        current = results;
      }

      // Every function whose first run failed is logged, accepted or not.
      py::dict log;
      log["true_original_code"] = true_original;
      log["original_loc"] = target;
      log["accepted"] = py::bool_(accepted);
      log["attempts"] = attempts;
      retried_functions[fq] = log;
      if (accepted) continue;

      say("  ✗ " + fq_text + " could not pass tests with reduced LOC — reverting to original");
      // The function goes back to the code of the tree before refactoring
      // when that tree has it, else it keeps the code it was read with.
      store_code(entry, has_original ? py::object(py::list(true_original)) : py::object(py::list(original_code)));
      counts.error += 1;
      py::dict failed;
      // The failing tests are those of the last attempt tested, or of the first run when no answer
      // was tested.
      failed["original_code"] = original_code;
      failed["failing_tests"] = failing_of(current);
      failed_functions[fq] = failed;
      changed = true;
    }
    // The whole document is rewritten atomically, with the changes of all its functions at once.
    if (changed) {
      // The new metadata tree and the failures files are the group's own, in
      // its output folder, which no child may write.
      fs::atomic_write(f.path, dump(doc));
      say("[validate] Updated " + text::to_utf8(text::fs_to_py(f.rel.back())));
    }
  }
  fs::rmtree_quiet(tmp.path);
  // Cleared so that TempDir's destructor does not remove the folder a second time.
  tmp.path.clear();

  // Without a failures path neither the failures file nor the retry log is written.
  if (!req.failures_output_path.is_none() && truthy(req.failures_output_path)) {
    py::object out = as_path(req.failures_output_path);
    py::object parent = out.attr("parent");
    fs::makedirs(text::fspath(parent), true);
    // Each file is written only when it has entries; json_safe turns values JSON cannot hold into
    // their repr text.
    if (PyDict_GET_SIZE(failed_functions.ptr()) > 0) {
      fs::atomic_write(text::fspath(out), dump(json_safe(failed_functions)));
      say("[validate] Failed functions written to " + utf8(out));
    }
    if (PyDict_GET_SIZE(retried_functions.ptr()) > 0) {
      // The retry log always goes beside the failures file, under the fixed name
      // "validation_retries.json".
      py::object log_path = parent.attr("__truediv__")("validation_retries.json");
      fs::atomic_write(text::fspath(log_path), dump(json_safe(retried_functions)));
      say("[validate] Retry log written to " + utf8(log_path));
    }
  }
  py::dict result = counts.to_py();
  say("\n[validate] Summary: " + utf8(py::repr(result)));
  return result;
}

}  // namespace vm::validate
