// The original function run in a bounded child interpreter: what the one-
// input materialisation and the whole-suite run in the function's module
// have in common.
//
// The child is the job's interpreter (proc::child_python: the customer's
// dependencies are installed there) with the restricted environment of
// collection runs (no runner token, no LLM keys), a new session and a hard
// time-out. It runs in the folder the customer's code runs in (the
// repository's root). Its request arrives through its standard input,
// which customer code then finds at its end; its report goes to a result
// file in a fresh folder of its own in the runner's scratch folder, because
// the customer's code owns stdout and any descriptor it finds. Neither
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
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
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
// is cut to that size instead. A value whose repr does not read back as
// itself (a NaN, a Decimal, an object, a subclass of str) is reported by
// the digest the gate judges answers by (_state_digest: its type at every
// level, NaN equal to NaN), with its repr cut to req["shown_max"] code
// points for the reasons.
//
// send(text) appends to the result file, the runner's channel. The child
// holds no descriptor of it while customer code runs: each report opens the
// file again by its name (no link followed, never waiting on a pipe) and
// checks that it is still the file the runner made, so customer code that
// closes, replaces or writes the child's descriptors (as code tidying up
// inherited ones does) neither stops the reports nor writes among them. The
// os functions it uses are taken before any customer code runs. Where the
// file is gone, another stands at its name or it cannot be opened any more,
// the child ends at once with req["lost_status"]: the module's code broke
// the run.
//
// Python's tempfile then looks for a temporary folder only among the
// child's own (_own_temporary_places, imported from the runner's package
// folder first on the search path; hide_runner() takes both away again).
constexpr const char* kOpening = R"PY(import sys, os
if sys.path and sys.path[0] == "":
    del sys.path[0]
loaded_at_start = frozenset(sys.modules)
def _run():
    import ast, builtins, json
    req = json.loads(sys.stdin.buffer.read())
    own = req["package_dir"]
    def hide_runner():
        sys.path[:] = [p for p in sys.path if not p or os.path.abspath(p) != own]
        for name in list(sys.modules):
            if name.partition(".")[0] in ("tools", "runner", "docker", "pipeline"):
                del sys.modules[name]
    answer_max = req["answer_max"]
    shown_max = req["shown_max"]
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
    def faithful(value, text):
        back = special[text] if text in special else ast.literal_eval(text)
        want, got = _state_digest(value), _state_digest(back)
        return want == got or want.endswith("~") or got.endswith("~")
    def shown_of(value):
        try:
            text = repr(value)
        except BaseException:
            return "<unprintable %s>" % type(value).__name__
        # An object without a repr of its own shows its attributes, not its
        # address: a reason then shows which of them differs.
        try:
            cls = type(value)
            if cls.__repr__ is object.__repr__:
                state = object.__getattribute__(value, "__dict__")
                if type(state) is dict and state and all(type(k) is str for k in state):
                    text = "<%s.%s object: %s>" % (cls.__module__, cls.__qualname__,
                                                   ", ".join("%s=%r" % item for item in state.items()))
        except BaseException:
            pass
        return text if len(text) <= shown_max else text[:shown_max] + "..."
    def result_of(value):
        try:
            text = literal_text(value)
            # A text that reads back as another value (a NaN, which == never
            # finds equal; a subclass of str or int, which reads back as the
            # plain type) is no expected value: the digest is.
            if isinstance(text, str) and (text == "float('nan')" or not faithful(value, text)):
                text = None
        except BaseException as exc:
            try:
                msg = clipped(str(exc))
            except BaseException:
                msg = ""
            return {"repr_failed": clipped(type(exc).__name__), "message": msg}
        if text is too_large:
            return too_large
        if text is not None:
            return {"returned": text}
        # No literal text: the value as the gate judges answers, by the
        # digest of its whole state (its type at every level, NaN equal to
        # NaN), with its repr cut short for the reasons that show it.
        try:
            digest = _state_digest(value)
        except BaseException:
            digest = None
        return {"returned": None, "digest": digest, "shown": shown_of(value)}
    def raised_of(exc):
        cls = type(exc)
        name = cls.__name__
        if over_size(name):
            return too_large
        out = {"raised": name}
        # The error as the gate judges it: its class by qualified name (its
        # module and qualified name, each exactly), its message text, and the
        # nearest builtin class it derives from (what a generated test's
        # pytest.raises names).
        try:
            module, qualname, message = cls.__module__, cls.__qualname__, str(exc)
            base = next(c.__name__ for c in cls.__mro__
                        if getattr(c, "__module__", None) == "builtins" and vars(builtins).get(c.__name__) is c)
        except BaseException:
            return out
        if type(module) is not str or type(qualname) is not str or type(message) is not str:
            return out
        # Held to one answer's bound together, so that the report line stays
        # within what the runner reads back.
        if over_size(module + qualname + message + name + base):
            out["message_too_large"] = True
            return out
        out.update(module=module, qualname=qualname, message=message, base=base)
        return out
    special = {"float('nan')": float("nan"), "float('inf')": float("inf"), "float('-inf')": float("-inf")}
    def kwargs_of(args):
        return {k: special[t] if t in special else ast.literal_eval(t) for k, t in args}
    _open, _write, _close, _fstat, _exit = os.open, os.write, os.close, os.fstat, os._exit
    result_path = req["result"]
    result_flags = os.O_WRONLY | os.O_APPEND | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
    fd = _open(result_path, result_flags)
    st = _fstat(fd)
    _close(fd)
    result_ident = (st.st_dev, st.st_ino)
    lost = req["lost_status"]
    def send(text):
        data = text.encode("utf-8")
        try:
            fd = _open(result_path, result_flags)
        except OSError:
            _exit(lost)
        try:
            st = _fstat(fd)
            if (st.st_dev, st.st_ino) != result_ident:
                _exit(lost)
            while data:
                data = data[_write(fd, data):]
        finally:
            _close(fd)
    sys.path.insert(0, own)
    from tools.testing.callrecorder import _own_temporary_places, _state_digest
    _own_temporary_places()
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

struct RemoveAfter {
  std::string path;
  ~RemoveAfter() {
    if (!path.empty()) fs::rmtree_quiet(path);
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
  // The result file lies in a fresh folder of the child's own in the
  // runner's scratch folder, which no other child may write (never in the
  // job's temporary folders, where every customer child writes), made here
  // before the child starts; the folder is held open from the start.
  RemoveAfter folder;
  folder.path = text::fspath(py::module_::import("tempfile").attr("mkdtemp")(
      "prefix"_a = "casesmith_", "dir"_a = text::fs_to_py(proc::runner_scratch())));
  fs::RootDir root(folder.path);
  const std::string name = std::string("result") + result_suffix;
  // The file is held open until it is read back, so that no file made in
  // its place can take its identity (a freed inode number is given again).
  struct ::stat made;
  struct HeldOpen {
    int fd = -1;
    ~HeldOpen() {
      if (fd >= 0) ::close(fd);
    }
  } held;
  {
    held.fd = ::openat(root.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (held.fd < 0) py_util::raise_oserror(errno, fs::join(folder.path, name));
    if (::fstat(held.fd, &made) != 0) py_util::raise_oserror(errno, fs::join(folder.path, name));
  }
  request["result"] = text::fs_to_py(fs::join(folder.path, name));
  request["lost_status"] = py::int_(kResultLostStatus);
  request["answer_max"] = py::int_(kAnswerMax);
  request["shown_max"] = py::int_(kShownMax);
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
  // folders, the step's scratch folder, the repository it runs from and the
  // folder of its result file.
  spec.sandbox = true;
  spec.writable = proc::job_writable();
  spec.writable.push_back(text::fspath(os.attr("fspath")(temp_dir)));
  spec.writable.push_back(folder.path);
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
  // The child may write its folder: the result file is read from the folder
  // as it was made, without following a link or waiting on a pipe, and no
  // more than the bounded answers of `report_lines` lines can fill. It must
  // still be the file made here.
  size_t cap = report_lines * kReportLineMax + kReportLineMax;
  auto same_file = [&made](const struct ::stat& st) { return st.st_dev == made.st_dev && st.st_ino == made.st_ino; };
  struct ::stat got;
  if (::fstatat(root.fd(), name.c_str(), &got, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(got)) {
    run.lost = true;
  } else {
    try {
      run.report = fs::read_bounded(root, name, cap, &got);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
      // The reason without the scratch file's name, which says nothing to
      // the customer.
      py::object why = py::getattr(e.value(), "strerror", py::none());
      if (!PyUnicode_Check(why.ptr())) why = py::str(e.value());
      py_util::raise(PyExc_RuntimeError, "the original's results could not be read back: " + text::to_utf8(why));
    }
    if (!same_file(got)) {
      run.report.clear();
      run.lost = true;
    }
  }
  if (!run.res.timed_out && run.res.returncode == kResultLostStatus) run.lost = true;
  return run;
}

}  // namespace vm::casesmith
