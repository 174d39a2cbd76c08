// The original function run in a bounded child interpreter: what the one-
// input materialisation and the whole-suite run in the function's module
// have in common.
//
// The child is the job's interpreter (proc::child_python: the customer's
// dependencies are installed there) with the restricted environment of
// collection runs (no runner token, no LLM keys), a new session and a hard
// time-out. It runs in the folder the customer's code runs in (the
// repository's root), with standard input from the null device. Its
// request arrives as a JSON file named by its one argument; its report
// goes to a result file, because the customer's code owns stdout. Neither
// of the child's output streams is the runner's: each goes to a pipe of
// which the last 1 MiB is kept (a module may write without end at import,
// and every run of the original imports it again). After the child ends
// the kept part of each reaches the runner's own stream of the same kind
// in one piece, after a line saying how much went before it, so what the
// customer's code said before failing is still seen. It arrives framed
// (every line behind "  | ", control characters escaped) and charged to
// the job's budget of customer text (relay.hpp). The kinds stay apart: a
// runner alone keeps the customer's errors on its error stream, where an
// operator's redirection or journal priority puts them, and a worker's
// two streams already share one file, in the order they were written.
#include <pybind11/pybind11.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/fsutil.hpp"
#include "common/json_writer.hpp"
#include "common/proc.hpp"
#include "common/pyutil.hpp"
#include "common/relay.hpp"
#include "common/text.hpp"
#include "common/textmode.hpp"
#include "tools/LLM/casesmith/casesmith.hpp"

namespace vm::casesmith {

using namespace pybind11::literals;

namespace {

// Every child program opens with this: its request read, and the helpers
// both kinds of run share. The runner's package folder ("package_dir") is
// what hide_runner() takes off the search path, together with whatever of
// the runner's top-level packages the child loaded, so that the customer's
// code finds its own `tools` or `pipeline`. The working folder (the
// repository) leaves the search path before anything is imported: the
// child's own imports are never the customer's modules of the same name.
// literal_text is _safe_literal_repr's rule, written out here: importing
// the module would cost the child more than the calls it makes.
// loaded_at_start: the modules the interpreter itself loaded before the
// program began (as it does before any customer script).
// An answer (the literal text of a result, the name of a raised class) is
// kept only up to req["answer_max"] bytes of UTF-8: a larger one is never
// written, the report says {"too_large": true} in its place, so that
// neither the result file nor anything made from it grows with what the
// customer's code returns. A text that only explains (an error's message)
// is cut to that size instead.
constexpr const char* kOpening = R"PY(import sys, os
if sys.path and sys.path[0] == "":
    del sys.path[0]
loaded_at_start = frozenset(sys.modules)
def _run():
    import ast, json
    req = json.loads(sys.stdin.buffer.read())
    own = req["package_dir"]
    def hide_runner():
        sys.path[:] = [p for p in sys.path if not p or os.path.abspath(p) != own]
        for name in list(sys.modules):
            if name.partition(".")[0] in ("tools", "runner", "docker", "pipeline"):
                del sys.modules[name]
    answer_max = req["answer_max"]
    def over_size(text):
        return len(text) > answer_max or len(text.encode("utf-8", "surrogatepass")) > answer_max
    def clipped(text):
        data = text.encode("utf-8", "surrogatepass")
        if len(data) <= answer_max:
            return text
        return "%s... (%d more bytes)" % (data[:answer_max].decode("utf-8", "ignore"), len(data) - answer_max)
    too_large = {"too_large": True}
    def literal_text(value):
        if isinstance(value, float) and (value != value or value in (float("inf"), float("-inf"))):
            return "float(%r)" % str(value)
        text = repr(value)
        if over_size(text):
            return too_large
        try:
            ast.literal_eval(text)
        except Exception:
            return None
        return text
    def result_of(value):
        try:
            text = None if isinstance(value, float) and value != value else literal_text(value)
        except BaseException as exc:
            try:
                msg = clipped(str(exc))
            except BaseException:
                msg = ""
            return {"repr_failed": clipped(type(exc).__name__), "message": msg}
        if text is too_large:
            return too_large
        return {"returned": text}
    def raised_of(exc):
        name = type(exc).__name__
        return too_large if over_size(name) else {"raised": name}
    special = {"float('nan')": float("nan"), "float('inf')": float("inf"), "float('-inf')": float("-inf")}
    def kwargs_of(args):
        return {k: special[t] if t in special else ast.literal_eval(t) for k, t in args}
)PY";

// It leaves with os._exit, so that threads or exit handlers the customer's
// code left behind cannot hold it.
constexpr const char* kClosing = R"PY(_run()
try:
    sys.stdout.flush()
    sys.stderr.flush()
finally:
    os._exit(0)
)PY";

// A kept tail as text: a cut inside a UTF-8 sequence starts at the next
// character; the bytes before it are dropped; invalid bytes replaced.
std::string tail_text(std::string_view tail, size_t dropped) {
  if (dropped > 0) {
    size_t skip = 0;
    while (skip < tail.size() && skip < 3 && (static_cast<unsigned char>(tail[skip]) & 0xC0) == 0x80) ++skip;
    tail.remove_prefix(skip);
  }
  return textmode::decode_lenient_utf8(tail);
}

// The child's kept output on the runner's stream `stream` ("stdout" or
// "stderr"), after the line that says how much was dropped before it.
void pass_on(const std::string& tail, size_t dropped, const char* stream, const char* what) {
  if (tail.empty()) return;
  py::object file = py::module_::import("sys").attr(stream);
  if (file.is_none()) return;  // print would take sys.stdout for it
  py::object print = py::module_::import("builtins").attr("print");
  std::string name = std::string("the original's ") + what;
  std::string shown = relay::budgeted_tail(name, tail_text(tail, dropped), dropped, kPrefix);
  if (!shown.empty()) print(text::to_py(shown), "file"_a = file, "flush"_a = true);
}

struct Unlink {
  std::string path;
  ~Unlink() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

std::string original_child_program(std::string_view run_body) {
  return std::string(kOpening) + std::string(run_body) + kClosing;
}

std::vector<std::string> env_entries(const py::dict& env) {
  std::vector<std::string> out;
  for (auto item : env) {
    std::string entry = text::fspath(item.first) + "=" + text::fspath(item.second);
    if (entry.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    out.push_back(std::move(entry));
  }
  return out;
}

ChildRun run_original_child(const std::string& program, py::dict request, py::handle temp_dir,
                            const char* result_suffix, double timeout, const std::string& cwd, size_t report_lines) {
  py::module_ os = py::module_::import("os");
  py::object mkstemp = py::module_::import("tempfile").attr("mkstemp");
  py::tuple made = mkstemp("prefix"_a = ".casesmith_result_", "suffix"_a = result_suffix,
                           "dir"_a = os.attr("fspath")(temp_dir));
  os.attr("close")(made[0]);
  Unlink result_file{text::fspath(made[1])};
  request["result"] = made[1];
  request["answer_max"] = py::int_(kAnswerMax);
  py::module_ os_path = py::module_::import("os.path");
  request["package_dir"] =
      os_path.attr("dirname")(os_path.attr("dirname")(os_path.attr("abspath")(py::module_::import("tools").attr("__file__"))));

  proc::Spec spec;
  // The request goes through the child's standard input, never a file the
  // customer's code could swap for a link or a pipe; the customer's code
  // then finds its standard input at its end.
  spec.argv = {proc::child_python(), "-c", program};
  spec.input = json::dumps(request, json::Options::python(-1, true));
  spec.env = env_entries(py::module_::import("tools.testing.sandboxrun").attr("build_restricted_env")());
  spec.in = proc::Redirect::pipe();
  spec.cwd = cwd;
  spec.out = proc::Redirect::pipe();
  spec.err = proc::Redirect::pipe();
  spec.keep_tail = proc::kCustomerTail;  // the original may print without end
  spec.timeout = timeout;
  spec.new_session = true;
  // The original is customer code: it may write in the job's temporary
  // folders (its result file among them) and in the repository it runs from.
  spec.sandbox = true;
  spec.writable = proc::job_writable();
  spec.writable.push_back(text::fspath(os.attr("fspath")(temp_dir)));
  if (request.contains("module")) {
    py::object ctx = request["module"];
    if (PyDict_Check(ctx.ptr())) {
      PyObject* repo = PyDict_GetItemString(ctx.ptr(), "repo");  // borrowed
      if (repo && PyUnicode_Check(repo)) spec.writable.push_back(text::fspath(py::handle(repo)));
    }
  }
  ChildRun run;
  run.res = proc::run(spec);
  pass_on(run.res.out, run.res.out_dropped, "stdout", "standard output");
  pass_on(run.res.err, run.res.err_dropped, "stderr", "standard error");
  // The result file lies where the customer's code may write: read without
  // following a link or waiting on a pipe, and no more than the bounded
  // answers of `report_lines` lines can fill.
  size_t cap = report_lines * kReportLineMax + kReportLineMax;
  try {
    run.report = fs::read_bounded(result_file.path, cap);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    // The reason without the scratch file's name, which says nothing to the
    // customer.
    py::object why = py::getattr(e.value(), "strerror", py::none());
    if (!PyUnicode_Check(why.ptr())) why = py::str(e.value());
    py_util::raise(PyExc_RuntimeError, "the original's results could not be read back: " + text::to_utf8(why));
  }
  return run;
}

}  // namespace vm::casesmith
