// A function inside its own module: where its module's source is, and the
// run of the original on all invented inputs of a suite in one child.
//
// A function normally needs its module: its imports, constants, helpers and
// the names of its annotations. So the original runs in its module as the
// customer's code loads it: imported through the interpreter's import
// system by its dotted name, with the repository first on the search path
// and as the working folder, so that the package is imported first and
// import cycles, relative imports, declared encodings, line ends and files
// read at import behave as in the customer's own runs. The function is then
// called once per input, in the order of the inputs, all in that one
// module. The generated-test gate runs the tests later the same way (the
// package imported, one module, tests in script order), so a function with
// state (a mutable default, a module-level cache) passes its own tests.
//
// The child is bounded: a time-out per call and one for loading the module
// (a watchdog in the child; the load may take the job's collection time-out,
// as an entry script importing the module may), and a hard time-out for the
// whole child. A result without a literal text that reads back as itself
// is expected by its digest (originalrun.cpp), where a second run of the
// original in a fresh child agrees on it; an error it raises is expected by
// its class (module and qualified name) and its message, where the second
// run raises the same. A call that does not return,
// whose result has neither (or a digest the runs do not agree on), or whose answer is larger than kAnswerMax (the
// child's own cap, held here too: the child's code may write its report)
// gets no test, named in the step's line and list; the inputs after it are
// run again without it, so that no later expected value depends on a call
// the tests will not make.
#include <pybind11/pybind11.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "common/fsutil.hpp"
#include "common/modulectx.hpp"
#include "common/proc.hpp"
#include "common/pysource.hpp"
#include "common/srcdecode.hpp"
#include "common/pyutil.hpp"
#include "common/relay.hpp"
#include "common/text.hpp"
#include "tools/LLM/casesmith/casesmith.hpp"

namespace vm::casesmith {

namespace {

// The rest of the child: one JSON line per call in the result file (sent
// as originalrun.cpp says), written as each call ends. Beyond the opening's
// one function it imports nothing of the runner: the runner's package folder
// leaves the search path and the repository comes first on it.
const std::string kBatchProgram = original_child_program(R"PY(    import importlib, threading, time, types
    hide_runner()
    ctx = req["module"]
    repo = ctx.get("repo")
    if repo:
        sys.path.insert(0, repo)
    dumps = json.dumps
    def report(obj):
        send(dumps(obj) + "\n")
    def text_of(exc):
        try:
            return "%s: %s" % (type(exc).__name__, exc)
        except BaseException:
            return type(exc).__name__
    name = ctx["name"]
    def within_repo(path):
        real = os.path.realpath(path)
        return real.startswith(os.path.join(os.path.realpath(repo), ""))
    def imported():
        # A module of that name (or of one of its packages) that this
        # program loaded from elsewhere for itself (json, ast, ...) gives
        # way to the repository's own, as it would in the customer's run.
        # One the interpreter loads before any script does not, in the
        # customer's run either: the check below then says so.
        parts = name.split(".")
        for k in range(1, len(parts) + 1):
            prefix = ".".join(parts[:k])
            where = getattr(sys.modules.get(prefix), "__file__", None)
            if isinstance(where, str) and not within_repo(where) and prefix not in loaded_at_start:
                del sys.modules[prefix]
        mod = importlib.import_module(name)
        where = getattr(mod, "__file__", None)
        if not isinstance(where, str) or os.path.realpath(where) != os.path.realpath(ctx["file"]):
            where = where or "the interpreter itself"
            raise ImportError("%s is imported from %s, not from %s" % (name, where, ctx["file"]))
        return mod
    def standalone():
        mod = types.ModuleType(name)
        mod.__file__ = ctx["file"]
        mod.__package__ = ctx.get("package") or ""
        sys.modules[name] = mod
        exec(compile(ctx["source"], ctx["file"], "exec", dont_inherit=True), mod.__dict__)
        return mod
    limit = req["timeout"]
    load_limit = req["load_timeout"]
    deadline = [None]
    def watch():
        while True:
            time.sleep(0.02)
            d = deadline[0]
            if d is not None and time.monotonic() > d:
                _exit(124)
    threading.Thread(target=watch, daemon=True).start()
    deadline[0] = time.monotonic() + load_limit if load_limit >= 0 else None
    try:
        mod = imported() if repo else standalone()
        fn = mod.__dict__[ctx["function"]]
    except BaseException as exc:
        deadline[0] = None
        report({"load_failed": clipped(text_of(exc))})
        return
    deadline[0] = None
    report({"loaded": True})
    for index, args in req["calls"]:
        kwargs = kwargs_of(args)
        deadline[0] = time.monotonic() + limit if limit >= 0 else None
        try:
            value = fn(**kwargs)
        except BaseException as exc:
            deadline[0] = None
            report(dict(raised_of(exc), i=index))
            continue
        deadline[0] = None
        report(dict(result_of(value), i=index))
)PY");

// What the child reported for one call.
struct CallOutcome {
  enum Kind { None, Raised, Returned, ReprFailed, TooLarge } kind = None;
  std::string raised, returned, repr_message;
  bool returned_none = false;  // a result without literal text
  std::string digest, shown;   // such a result's digest (whole) and repr
  // A raised error as the gate judges it: its class's module and qualified
  // name, its message text, and the nearest builtin class it derives from;
  // `typed` when the child could take all of them.
  std::string module, qualname, message, base;
  bool typed = false;
  bool message_too_large = false;
  bool same_raise(const CallOutcome& o) const {
    return kind == Raised && o.kind == Raised && typed && o.typed && raised == o.raised && module == o.module &&
           qualname == o.qualname && message == o.message;
  }
};

}  // namespace

// The number of code lines without the blank lines at their end.
static Py_ssize_t code_length(py::handle code_lines) {
  Py_ssize_t n = PyList_GET_SIZE(code_lines.ptr());
  while (n > 0) {
    PyObject* last = PyList_GET_ITEM(code_lines.ptr(), n - 1);
    if (!PyUnicode_Check(last) || !text::strip(text::to_utf8(last)).empty()) break;
    --n;
  }
  return n;
}

bool lines_hold_code(const std::vector<std::string>& lines, long long start, py::handle code_lines) {
  Py_ssize_t n = code_length(code_lines);
  if (start < 1 || n == 0 || start - 1 + n > static_cast<long long>(lines.size())) return false;
  for (Py_ssize_t k = 0; k < n; ++k) {
    PyObject* want = PyList_GET_ITEM(code_lines.ptr(), k);
    if (!PyUnicode_Check(want)) return false;
    if (text::rstrip(pysource::chomp(text::to_utf8(want))) != text::rstrip(pysource::chomp(lines[start - 1 + k]))) return false;
  }
  return true;
}

py::object find_module_context(py::handle repo_root, const std::string& fq, py::handle code_lines) {
  if (repo_root.is_none() || !PyList_Check(code_lines.ptr())) return py::none();
  size_t dot = fq.rfind('.');
  if (dot == std::string::npos) return py::none();
  std::string func = fq.substr(dot + 1);
  std::string module = fq.substr(0, dot);
  std::string root = text::fspath(repo_root);
  std::string rel;
  for (auto p : text::split(module, ".")) {
    if (!fs::is_safe_name_part(p)) return py::none();
    if (!rel.empty()) rel.push_back('/');
    rel.append(p);
  }
  std::string file = fs::join(root, rel + ".py");
  if (!fs::is_regular_file_within(fs::realpath(root), file)) return py::none();
  // Decoded and split as the extraction that recorded the code lines reads
  // the file: its declared encoding, universal line ends.
  std::optional<std::string> decoded;
  try {
    decoded = srcdecode::read(file);
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
    return py::none();
  }
  if (!decoded) return py::none();
  const std::string& source = *decoded;
  std::vector<std::string> lines = pysource::file_lines(source);
  Py_ssize_t n = code_length(code_lines);
  for (long long start = 1; start + n - 1 <= static_cast<long long>(lines.size()); ++start) {
    if (lines_hold_code(lines, start, code_lines))
      return modulectx::describe(module, fs::abspath(file), source, start, start + n - 1, text::fs_to_py(fs::abspath(root)),
                            func);
  }
  return py::none();
}

py::dict standalone_context(py::handle function_code_lines, py::handle temp_dir, const std::string& func) {
  std::string source;
  for (py::handle line : function_code_lines) source += std::string(text::rstrip(text::to_utf8(line))) + "\n";
  std::string file = fs::join(text::fspath(temp_dir), func + ".py");
  return modulectx::describe(func, file, source, 1, static_cast<long long>(py::len(function_code_lines)), py::none(), func);
}

py::list materialize_cases(py::handle inputs, py::handle temp_dir, const py::dict& ctx, size_t* too_large,
                           std::optional<double> load_timeout,
                           std::vector<std::pair<std::string, std::string>>* untested) {
  py::module_ validate = py::module_::import("tools.testing.validate");
  py::object parse_literal = validate.attr("_parse_literal");
  std::string func = text::to_utf8(ctx["function"]);

  size_t n = static_cast<size_t>(py::len(inputs));
  std::vector<py::dict> parsed(n), reprs(n);
  std::vector<py::list> args(n);
  std::vector<bool> active(n, false);
  std::vector<std::string> why_none(n);
  for (size_t i = 0; i < n; ++i) {
    py::handle input = py::reinterpret_borrow<py::list>(inputs)[i];
    for (auto kv : py::reinterpret_borrow<py::dict>(input)) parsed[i][kv.first] = parse_literal(kv.second);
    active[i] = true;
    for (auto kv : parsed[i]) {
      py::object text = safe_literal_repr(kv.second);
      if (text.is_none()) {
        active[i] = false;
        why_none[i] = "its argument " + text::to_utf8(kv.first) + " has no literal text";
        break;
      }
      reprs[i][kv.first] = text;
      args[i].append(py::make_tuple(kv.first, text));
    }
  }

  // The customer's code runs in the repository's root, as in its own runs;
  // a function without one in the scratch folder.
  py::object repo = get_or(ctx, "repo", py::none());
  std::string cwd = fs::abspath(text::fspath(repo.is_none() ? py::handle(temp_dir) : py::handle(repo)));

  std::vector<CallOutcome> outcome(n);
  double timeout = py::float_(py::module_::import(kModuleName).attr("_MATERIALIZE_TIMEOUT_S"));
  if (!std::isfinite(timeout) || timeout < 0) timeout = -1;
  // The module may take as long to load as the job's collection gives an
  // entry script (which imports it too); each call its own bound.
  double load = load_timeout ? *load_timeout : timeout;
  if (!std::isfinite(load) || load < 0) load = -1;

  // One run of the original on the active inputs in one child: each
  // call's outcome in `into`, the child's result returned. A module that
  // does not load, or whose code took the child's channel, raises.
  auto run_batch = [&](const py::list& calls, size_t count, std::vector<CallOutcome>& into) {
    for (size_t i = 0; i < n; ++i) into[i] = CallOutcome();
    py::dict request;
    request["module"] = ctx;
    request["calls"] = calls;
    request["timeout"] = py::float_(timeout);
    request["load_timeout"] = py::float_(load);
    // Every call has its own bound in the child, and so has the module's
    // load; the child's own holds whatever the watchdog cannot stop.
    // One report line for the module's load, one per call.
    ChildRun run = run_original_child(kBatchProgram, request, temp_dir, ".jsonl",
                                      timeout < 0 || load < 0 ? -1.0
                                                              : load + timeout * static_cast<double>(count) + 1.0,
                                      cwd, count + 1);
    proc::Result res = run.res;
    const std::string& report = run.report;
    // The module's code took the child's channel away: nothing it reported
    // tells which inputs would have given a test.
    if (run.lost)
      py_util::raise(PyExc_RuntimeError, "the module " + text::to_utf8(ctx["name"]) + " " + kBrokeTheRun + ": " +
                                             kResultTaken);

    // The report: one JSON object per line; a line cut short ends it.
    py::object loads = py::module_::import("json").attr("loads");
    bool loaded = false;
    for (std::string_view line : text::split(report, "\n")) {
      if (line.empty()) continue;
      py::object obj;
      try {
        obj = loads(py::bytes(std::string(line)));
      } catch (py::error_already_set& e) {
        if (!py_util::is_exception_family(e)) throw;
        break;
      }
      if (!PyDict_CheckExact(obj.ptr())) break;
      py::dict d = obj;
      if (d.contains("load_failed")) {
        py_util::raise(PyExc_RuntimeError, "the module " + text::to_utf8(ctx["name"]) +
                                               " could not be loaded: " + text::to_utf8(py::str(d["load_failed"])));
      }
      if (d.contains("loaded")) {
        loaded = true;
        continue;
      }
      if (!loaded || !d.contains("i") || !PyLong_CheckExact(py::object(d["i"]).ptr())) break;
      long long i = py::cast<long long>(d["i"]);
      if (i < 0 || static_cast<size_t>(i) >= n || !active[i]) break;
      CallOutcome& o = into[i];
      // Each text held to the child's own cap: a longer one was not the
      // child program's, and is never parsed here.
      auto str_of = [&](const char* key, std::string& into) {
        py::object v = d[key];
        if (!PyUnicode_CheckExact(v.ptr())) return false;
        into = text::to_utf8(v);
        return into.size() <= kAnswerMax;
      };
      if (d.contains("too_large")) {
        o.kind = CallOutcome::TooLarge;
      } else if (d.contains("raised") && str_of("raised", o.raised)) {
        o.kind = CallOutcome::Raised;
        o.message_too_large = d.contains("message_too_large");
        o.typed = !o.message_too_large && d.contains("module") && d.contains("qualname") && d.contains("message") &&
                  d.contains("base") && str_of("module", o.module) && str_of("qualname", o.qualname) &&
                  str_of("message", o.message) && str_of("base", o.base);
      } else if (d.contains("repr_failed") && d.contains("message") && str_of("repr_failed", o.raised) &&
                 str_of("message", o.repr_message)) {
        o.kind = CallOutcome::ReprFailed;
      } else if (d.contains("returned")) {
        py::object v = d["returned"];
        if (v.is_none()) {
          o.kind = CallOutcome::Returned;
          o.returned_none = true;
          std::string digest, shown;
          if (d.contains("digest") && d.contains("shown") && str_of("digest", digest) && whole_digest(digest) &&
              str_of("shown", shown)) {
            o.digest = std::move(digest);
            o.shown = relay::clipped(std::move(shown), kShownMax * 4);
          }
        } else if (str_of("returned", o.returned)) {
          o.kind = CallOutcome::Returned;
        } else if (PyUnicode_CheckExact(v.ptr())) {
          o.kind = CallOutcome::TooLarge;
        }
      }
    }

    // A module that does not load in its time gets no tests at all.
    if (!loaded) {
      bool hung = res.timed_out || res.returncode == 124;
      py_util::raise(PyExc_RuntimeError, "the module " + text::to_utf8(ctx["name"]) +
                                             (hung ? " did not load within " + text::to_utf8(py::str(py::float_(load))) + " s"
                                              : res.memory_exceeded ? " " + proc::memory_stop_text(res.memory_bound_mb)
                                                                    : " ended without loading (exit status " +
                                                                          std::to_string(res.returncode) + ")"));
    }
    return res;
  };

  // Results expected by their digest are taken again in a second run: a
  // digest two runs of the original do not agree on (an object holding a
  // time or a random value) gives no test.
  for (;;) {
    py::list calls;
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!active[i]) continue;
      calls.append(py::make_tuple(py::int_(i), args[i]));
      ++count;
    }
    if (count == 0) {
      for (auto& o : outcome) o = CallOutcome();
      break;
    }
    proc::Result res = run_batch(calls, count, outcome);

    // The first call in order that gets no test: it leaves the set, and the
    // calls after it run again without it.
    std::optional<size_t> dropped;
    for (size_t i = 0; i < n && !dropped; ++i) {
      if (!active[i]) continue;
      const CallOutcome& o = outcome[i];
      if (o.kind == CallOutcome::ReprFailed) {
        // The repr of the result raised: passed on as that error, as a repr
        // failure in this process would be.
        raise_repr_failure(text::to_py(o.raised), text::to_py(o.repr_message));
      }
      if (o.kind == CallOutcome::None) {
        bool hung = res.timed_out || res.returncode == 124;
        std::string why = hung                  ? "did not return within " + text::to_utf8(py::str(py::float_(timeout))) + " s"
                          : res.memory_exceeded ? proc::memory_stop_text(res.memory_bound_mb)
                                                : "ended without a result (exit status " + std::to_string(res.returncode) + ")";
        py_util::print(std::string(kPrefix) + func + ": the original " + why + " on an invented input - no test for it");
        why_none[i] = "the original " + why;
        dropped = i;
      } else if (o.kind == CallOutcome::TooLarge) {
        py_util::print(std::string(kPrefix) + func + ": " + too_large_line());
        if (too_large) ++*too_large;
        why_none[i] = std::string("its expected result is larger than ") + kAnswerMaxText;
        dropped = i;
      } else if (o.kind == CallOutcome::Returned && o.returned_none && o.digest.empty()) {
        why_none[i] = "its expected result has neither a literal text nor a digest of its whole state";
        dropped = i;
      } else if (o.kind == CallOutcome::Raised && !o.typed) {
        // An error is expected by its class and its message: one whose
        // message is over the bound, or could not be taken, gives no test.
        if (o.message_too_large) {
          py_util::print(std::string(kPrefix) + func + ": the message of the original's error on an invented "
                                                       "input is larger than " + kAnswerMaxText + " - no test for it");
          why_none[i] = std::string("its expected error's message is larger than ") + kAnswerMaxText;
        } else {
          why_none[i] = "its expected error's class or message could not be read";
        }
        dropped = i;
      }
    }
    if (!dropped) {
      // A raised error is taken again too: an error two runs of the
      // original do not raise the same way (another class, a message that
      // holds an id or a time) gives no test, as such a result does.
      auto twice = [](const CallOutcome& o) { return !o.digest.empty() || o.kind == CallOutcome::Raised; };
      bool any = false;
      for (size_t i = 0; i < n; ++i) any = any || (active[i] && twice(outcome[i]));
      if (any) {
        std::vector<CallOutcome> again(n);
        run_batch(calls, count, again);
        for (size_t i = 0; i < n && !dropped; ++i) {
          if (!active[i] || !twice(outcome[i])) continue;
          if (outcome[i].kind == CallOutcome::Raised ? outcome[i].same_raise(again[i])
                                                     : again[i].digest == outcome[i].digest)
            continue;
          why_none[i] = "its result differs between two runs of the original";
          py_util::print(std::string(kPrefix) + func + ": the original's result on an invented input differs "
                                                       "between two runs - no test for it");
          dropped = i;
        }
      }
    }
    if (!dropped) break;
    active[*dropped] = false;
    bool later = false;
    for (size_t i = *dropped + 1; i < n; ++i) later = later || active[i];
    if (!later) break;
  }

  py::list out;
  for (size_t i = 0; i < n; ++i) {
    const CallOutcome& o = outcome[i];
    if (!active[i] || o.kind == CallOutcome::None || o.kind == CallOutcome::TooLarge ||
        (o.kind == CallOutcome::Returned && o.returned_none && o.digest.empty()) ||
        (o.kind == CallOutcome::Raised && !o.typed)) {
      if (untested) {
        std::string why = why_none[i].empty() ? std::string("the original gave no result") : why_none[i];
        untested->emplace_back(input_text(parsed[i]), why);
      }
      out.append(unrepresentable(parsed[i]));
      continue;
    }
    py::dict d;
    d["input"] = parsed[i];
    d["input_reprs"] = reprs[i];
    if (o.kind == CallOutcome::Raised) {
      d["expected_exception"] = text::to_py(o.raised);
      d["expected_exception_module"] = text::to_py(o.module);
      d["expected_exception_qualname"] = text::to_py(o.qualname);
      d["expected_exception_message"] = text::to_py(o.message);
      d["exception_base"] = text::to_py(o.base);
      d["original_also_fails"] = py::bool_(true);
    } else if (o.returned_none) {
      d["expected_output_repr"] = py::none();
      d["expected_digest"] = text::to_py(o.digest);
      d["expected_output_shown"] = text::to_py(o.shown);
      d["original_also_fails"] = py::bool_(false);
    } else {
      d["expected_output_repr"] = text::to_py(o.returned);
      d["original_also_fails"] = py::bool_(false);
    }
    out.append(d);
  }
  return out;
}

}  // namespace vm::casesmith
