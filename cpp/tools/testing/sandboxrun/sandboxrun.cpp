#include "tools/testing/sandboxrun/sandboxrun.hpp"

#include <Python.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "common/coreslots.hpp"
#include "common/fsutil.hpp"
#include "common/json_writer.hpp"
#include "common/proc.hpp"
#include "common/pyutil.hpp"
#include "common/relay.hpp"
#include "common/text.hpp"
#include "tools/testing/callrecorder/driver.hpp"

namespace vm::sandboxrun {

namespace {

const char* const kAllowed[] = {"PATH", "HOME", "LANG", "LC_ALL", "TMPDIR", "TEMP", "TMP"};
const char* const kAllowedWindows[] = {"SYSTEMROOT", "SYSTEMDRIVE", "COMSPEC", "PATHEXT",
                                       "USERPROFILE", "APPDATA", "LOCALAPPDATA"};

bool is_win32(const py::module_& sys) {
  return py::str(sys.attr("platform")).equal(py::str("win32"));
}

// The arguments' object, with json.dump's defaults.
std::string collect_args_json(const CollectRequest& req) {
  json::Writer w(json::Options::python(-1));
  w.begin_object();
  w.key("script");
  w.py_value(req.script);
  w.key("target_functions");
  w.py_value(req.target_functions);
  w.key("repo_root");
  w.py_value(req.repo_root);
  w.key("output_file");
  w.py_value(req.output_file);
  w.key("pytest_test_ids");
  w.py_value(req.pytest_test_ids);
  w.end_object();
  return w.take();
}

// The environment as "NAME=value" entries, with subprocess's checks.
std::vector<std::string> env_entries(const py::dict& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (auto item : env) {
    std::string k = text::fspath(item.first);
    if (k.find('=') != std::string::npos) throw py::value_error("illegal environment variable name");
    std::string v = text::fspath(item.second);
    std::string entry = k + "=" + v;
    if (entry.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    out.push_back(std::move(entry));
  }
  return out;
}

// What the last run_collect of this thread dropped of the child's standard
// error before the text it returned (see take_stderr_dropped).
thread_local size_t stderr_dropped = 0;
// The memory bound in MB at which the last run_collect of this thread was
// stopped, 0 when it was not (see take_memory_stop).
thread_local long memory_stop_mb = 0;
// What the last run_collect of this thread showed (see take_shown).
thread_local std::optional<Shown> last_shown;

// The child's standard error as text: its kept tail (the last
// proc::kCustomerTail bytes, more than any message shows), as UTF-8 with
// replacement, universal newlines, stripped. A tail whose beginning was
// dropped starts at the next whole character; `dropped` counts the bytes
// before the text (the tail's white space stripped at its start too).
py::str stderr_text_of(const proc::Result& result, size_t& dropped) {
  std::string_view data(result.err);
  dropped = 0;
  if (result.err_dropped > 0) {
    size_t skip = 0;
    while (skip < data.size() && skip < 3 && (static_cast<unsigned char>(data[skip]) & 0xC0) == 0x80) ++skip;
    data.remove_prefix(skip);
    dropped = result.err_dropped + skip;
  }
  std::string text = text::universal_newlines(data);
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (!s) throw py::error_already_set();
  py::str whole = py::reinterpret_steal<py::str>(s);
  py::str stripped = whole.attr("strip")();
  if (dropped > 0) {
    py::str rest = whole.attr("lstrip")();
    dropped += text.size() - text::to_utf8(rest).size();
  }
  return stripped;
}

// The last lines a failed child printed, shown under its failure: framed,
// and charged to the job's budget of customer text in the log.
constexpr size_t kShownLines = 20;

// The recorder reports the targets it records on a channel of its own (the
// child's proc::kReportFd), never among what the script prints: a line of
// the customer's, however shaped, stays customer text. Of the report, the
// runner keeps at most kReportCap bytes and shows at most kOwnLineShown of
// the recorder's line.
constexpr size_t kReportCap = size_t{1} << 20;
constexpr size_t kOwnLineShown = size_t{4} << 10;

// The recorder's own line: the child's whole report when it is exactly the
// one line the recorder writes in this mode (the fixed line when it records
// every function; else "[callrecorder] target_names resolved (N): [...]"),
// nothing otherwise (customer code wrote there too).
std::optional<std::string_view> own_line(const proc::Result& result, bool all_functions) {
  const std::string& report = result.report;
  if (result.report_dropped > 0 || report.empty() || report.back() != '\n') return std::nullopt;
  std::string_view line(report.data(), report.size() - 1);
  if (line.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  if (all_functions)
    return line == callrecorder::driver::kAllFunctionsLine ? std::optional(line) : std::nullopt;
  std::string_view prefix = callrecorder::driver::kTargetsLine;
  if (line.substr(0, prefix.size()) != prefix) return std::nullopt;
  size_t at = prefix.size();
  while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
  if (at == prefix.size() || line.substr(at, 4) != "): [" || line.back() != ']') return std::nullopt;
  return line;
}

void show_last_lines(const proc::Result& result, bool all_functions) {
  std::string text = text::universal_newlines(result.out);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  size_t from = 0;
  size_t lines = 0;
  for (size_t nl = text.size(); nl > 0 && lines < kShownLines;) {
    nl = text.rfind('\n', nl - 1);
    if (nl == std::string::npos) break;
    if (++lines == kShownLines) from = nl + 1;
  }
  std::string shown = "  last output lines:";
  // The recorder's own line is the runner's: shown first (escaped, cut
  // short past kOwnLineShown), neither framed nor charged. A report that is
  // not that one line is no line of the runner's, nor shown.
  if (!result.report.empty() || result.report_dropped > 0) {
    if (auto own = own_line(result, all_functions)) {
      shown += "\n" + relay::clipped(relay::escape_controls(*own), kOwnLineShown);
    } else {
      shown += "\n  [the recorder's report left out (" +
               std::to_string(result.report.size() + result.report_dropped) + " bytes): not the one line it writes]";
    }
  }
  // Shown as text: what is not UTF-8 becomes U+FFFD before it is framed.
  PyObject* s = PyUnicode_DecodeUTF8(text.data() + from, static_cast<Py_ssize_t>(text.size() - from), "replace");
  if (!s) throw py::error_already_set();
  std::string lines_shown =
      relay::budgeted("the script's output", text::to_utf8(py::reinterpret_steal<py::str>(s)));
  if (!lines_shown.empty()) shown += "\n" + lines_shown;
  // Printed from the threads of parallel re-runs: the block goes out whole.
  py_util::print_whole_line(shown);
}

}  // namespace

size_t take_stderr_dropped() {
  size_t n = stderr_dropped;
  stderr_dropped = 0;
  return n;
}

std::optional<Shown> take_shown() {
  std::optional<Shown> s = std::move(last_shown);
  last_shown.reset();
  return s;
}

long take_memory_stop() {
  long mb = memory_stop_mb;
  memory_stop_mb = 0;
  return mb;
}

py::dict build_restricted_env() {
  py::module_ sys = py::module_::import("sys");
  py::object environ = py::module_::import("os").attr("environ");
  py::str sep(is_win32(sys) ? ";" : ":");

  std::vector<const char*> names(std::begin(kAllowed), std::end(kAllowed));
  if (is_win32(sys)) names.insert(names.end(), std::begin(kAllowedWindows), std::end(kAllowedWindows));

  py::dict env;
  for (const char* name : names) {
    py::str key(name);
    if (environ.contains(key)) env[key] = environ[key];
  }
  // A fixed hash seed keeps recorded set and dict orders the same from run
  // to run; no bytecode caches, and no pytest cache folder of a pytest entry
  // script, are written into the customer's repository.
  env["PYTHONHASHSEED"] = py::str("0");
  env["PYTHONDONTWRITEBYTECODE"] = py::str("1");
  env["PYTEST_ADDOPTS"] = py::str("-p no:cacheprovider");

  py::list entries;
  for (py::handle p : sys.attr("path")) {
    int truth = PyObject_IsTrue(p.ptr());
    if (truth < 0) throw py::error_already_set();
    if (truth) entries.append(p);
  }
  PyObject* joined = PyUnicode_Join(sep.ptr(), entries.ptr());
  if (!joined) throw py::error_already_set();
  env["PYTHONPATH"] = py::reinterpret_steal<py::object>(joined);
  return env;
}

py::tuple run_collect(const CollectRequest& req) {
  stderr_dropped = 0;
  memory_stop_mb = 0;
  last_shown.reset();
  py::dict env = req.env.is_none() ? build_restricted_env() : py::reinterpret_borrow<py::dict>(req.env);

  // The argument object is encoded first, so that a value JSON cannot hold
  // leaves no file behind.
  std::string args = collect_args_json(req);

  // The arguments go through the child's standard input, read before the
  // customer's script starts: no file of the runner's lies in the temporary
  // folder, where other customer children could swap it.
  // The child starts in the repository's root folder, which "-c" would put
  // first on its search path: a customer package named like one of the
  // runner's (tools, runner) must not shadow the recorder. The recorder puts
  // the repository on the path itself. The run is timed from the child's
  // start (_time_from_start): the imports of the targets' modules the
  // recorder makes before the script runs count, as the re-runs' time-outs
  // must allow for them. Python's tempfile looks for a temporary folder
  // only among the child's own (_own_temporary_places), never the machine's
  // /tmp or the current folder, where what it makes would outlive the child.
  std::string program = "import sys; '' in sys.path and sys.path.remove(''); "
                        "import json; d = json.loads(sys.stdin.buffer.read()); "
                        "from tools.testing.callrecorder import _report_to, _time_from_start, "
                        "_own_temporary_places, collect_function_io; "
                        "_report_to(" + std::to_string(proc::kReportFd) + "); _time_from_start(); "
                        "_own_temporary_places(); "
                        "collect_function_io(d['script'], target_functions=d['target_functions'], "
                        "repo_root=d['repo_root'], output_file=d['output_file'], "
                        "pytest_test_ids=d.get('pytest_test_ids') or None)";

  // The recording's folder must exist: the child may write only there (and
  // in its checkout and temporary folders), and could leave no recording.
  std::string out_dir = fs::dirname(fs::abspath(text::fspath(req.output_file)));

  proc::Result result;
  {
    struct stat st;
    if (::stat(out_dir.c_str(), &st) != 0) py_util::raise_oserror(errno, out_dir);
    if (!S_ISDIR(st.st_mode)) py_util::raise_oserror(ENOTDIR, out_dir);

    proc::Spec spec;
    spec.argv = {proc::child_python(), "-c",
                 text::fspath(text::to_py(program))};
    spec.env = env_entries(env);
    // The customer's script reads nothing from the runner (its standard
    // input is at its end once the arguments are read: input() ends at once
    // with EOFError) and starts in the repository's root folder. What
    // it prints is not streamed into the runner's output: its last 1 MiB is
    // kept, and its last lines are shown when the run fails. Its standard
    // error goes through a pipe too, of which the last 1 MiB is kept in
    // memory: never a file the child could swap for a named pipe or fill
    // without end.
    spec.in = proc::Redirect::pipe();
    spec.input = args;
    spec.out = proc::Redirect::pipe();
    spec.err = proc::Redirect::pipe();
    spec.keep_tail = proc::kCustomerTail;
    spec.digest_lines = true;
    // The recorder's own line comes on a channel of its own (see own_line).
    spec.report_cap = kReportCap;
    std::string root = text::fspath(req.repo_root);
    if (fs::is_dir(root)) spec.cwd = root;
    // wait(timeout=...) semantics: a negative time-out acts as zero, and
    // one that is not finite never expires.
    spec.timeout = std::isfinite(req.timeout_s) ? std::max(req.timeout_s, 0.0) : -1.0;
    // Processes the customer's script starts go with the child when it ends
    // or is killed.
    spec.new_session = true;
    // The script is customer code: it may write in its checkout of the
    // repository, the job's temporary folders, and the folder of its
    // recording (written there atomically, through a temporary file).
    spec.sandbox = true;
    spec.writable = proc::job_writable();
    spec.writable.push_back(root);
    spec.writable.push_back(out_dir);
    // A timed run keeps a core of its own while workers run side by side.
    coreslots::Slot slot;
    result = proc::run(spec);
  }
  size_t dropped = 0;
  py::str stderr_text = stderr_text_of(result, dropped);
  stderr_dropped = dropped;
  memory_stop_mb = result.memory_exceeded ? result.memory_bound_mb : 0;
  if (!result.timed_out && !result.memory_exceeded && !result.killed_at_other_limit) {
    // The kept tails from their first line that begins in them: the line
    // before is known by its digest with the others before the tail.
    Shown shown{result.returncode,
                result.out.substr(result.out_line_rest),
                result.err.substr(result.err_line_rest),
                result.out_dropped + result.out_line_rest,
                result.err_dropped + result.err_line_rest,
                result.out_digest,
                result.err_digest,
                std::move(result.out_lines),
                std::move(result.err_lines),
                result.out_lines_known,
                result.err_lines_known};
    last_shown = std::move(shown);
  }

  if ((result.timed_out || result.returncode != 0) &&
      (!result.out.empty() || !result.report.empty() || result.report_dropped > 0))
    show_last_lines(result, req.target_functions.is_none());

  py::object returncode = result.timed_out ? py::object(py::none()) : py::object(py::int_(result.returncode));
  return py::make_tuple(py::bool_(result.timed_out), returncode, stderr_text);
}

}  // namespace vm::sandboxrun
