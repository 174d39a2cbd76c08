// The runner's main loop: poll, run, report, for ever, one job at a time.
#include <sys/prctl.h>
#include <sys/statvfs.h>

#include <cerrno>

#include <algorithm>
#include <string>
#include <vector>

#include "common/fsutil.hpp"
#include "common/proc.hpp"
#include "common/pyutil.hpp"
#include "common/relay.hpp"
#include "common/sandbox.hpp"
#include "common/text.hpp"
#include "runner/agent/agent.hpp"

namespace vm::agent {

namespace {

void say(py::handle text) { py::module_::import("builtins").attr("print")(text); }

// The pause releases the interpreter (time.sleep), so an interrupt ends it.
// An interrupt that arrived while native code ran, with no Python code in
// between to act on it, would otherwise wait for the whole pause: handle it
// first.
//
// After a failed exchange the pause is at least kMinRetrySeconds, whatever
// the poll interval: with an interval of 0 and the backend down, the loop
// would otherwise spin and print tens of thousands of lines a second.
constexpr double kMinRetrySeconds = 1.0;

void pause(py::handle cfg, bool after_failure) {
  if (PyErr_CheckSignals() < 0) throw py::error_already_set();
  py::object seconds = py::reinterpret_borrow<py::object>(cfg)["poll_seconds"];
  if (after_failure && !(PyFloat_AsDouble(seconds.ptr()) >= kMinRetrySeconds)) {
    if (PyErr_Occurred()) throw py::error_already_set();
    seconds = py::float_(kMinRetrySeconds);
  }
  py::module_::import("time").attr("sleep")(seconds);
}

bool is_url_error(py::error_already_set& e) {
  return e.matches(py::module_::import("urllib.error").attr("URLError").ptr());
}

// A poll reply the runner cannot read: a body that is not UTF-8 or not JSON
// (ValueError), nested deeper than the reader goes (RecursionError), or not
// an object holding "job" (KeyError, TypeError from poll_next_job).
bool is_unreadable_reply(py::error_already_set& e) {
  return e.matches(PyExc_ValueError) || e.matches(PyExc_RecursionError) || e.matches(PyExc_KeyError) ||
         e.matches(PyExc_TypeError);
}

// Why a job record cannot be taken, or empty when it can: it must be a
// mapping that names the job and the path its result is posted to.
std::string job_shape_fault(py::handle job) {
  if (!PyDict_Check(job.ptr())) return std::string("the job is ") + Py_TYPE(job.ptr())->tp_name + ", not an object";
  for (const char* key : {"job_id", "runner_job_id"}) {
    int has = PyDict_Contains(job.ptr(), py::str(key).ptr());
    if (has < 0) throw py::error_already_set();
    if (!has) return std::string("the job has no \"") + key + "\"";
  }
  return {};
}

// A job's id in a runner line: its text, control characters and line
// separators escaped (a refused record's id may hold anything).
py::str shown_id(py::handle id) {
  try {
    return text::to_py(relay::escape_controls(text::to_utf8(py::str(id))));
  } catch (py::error_already_set& e) {
    // (a value nested deeper than its text form goes)
    if (!py_util::is_exception_family(e)) throw;
    return py::str(std::string("<") + Py_TYPE(id.ptr())->tp_name + ">");
  }
}

void not_understood(py::handle why) { say(py::str("[runner] backend reply not understood: ") + py::str(why)); }

// A failed job's traceback names the runner's own files (and those of the
// libraries installed beside it) relative to the folder that holds them,
// "velmora_saas/pipeline.py", never where the runner is installed on its
// machine: the post leaves the machine. The text is changed as a whole, so
// that the tracebacks a worker passed on inside its error's message are
// changed too.
py::object relative_to_package(py::object text) {
  py::module_ os_path = py::module_::import("os.path");
  py::object paths = py::module_::import("sysconfig").attr("get_paths")();
  std::vector<std::string> folders;
  auto add = [&](py::object folder) {
    if (!py::isinstance<py::str>(folder)) return;
    for (py::object form : {os_path.attr("abspath")(folder), os_path.attr("realpath")(folder)}) {
      std::string name = text::fspath(form);
      if (name.size() > 1 && std::find(folders.begin(), folders.end(), name) == folders.end())
        folders.push_back(name);
    }
  };
  add(os_path.attr("dirname")(py::module_::import("velmora_saas").attr("PACKAGE_DIR")));
  for (const char* key : {"purelib", "platlib"}) add(paths.attr("get")(key));
  // Deeper folders first: one inside another is named from the inner one.
  std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& folder : folders) text = text.attr("replace")(text::fs_to_py(folder + "/"), py::str(""));
  return text;
}

// The failed form of the result document for the exception being handled.
py::dict failed_result(py::error_already_set& e, py::handle job) {
  py::object provider_error = py::module_::import("tools.LLM.errors").attr("LLMProviderError");
  py::object lines = py::module_::import("traceback").attr("format_exception")(e.type(), e.value(), e.trace());
  py::object tb = relative_to_package(py::str("").attr("join")(lines));
  py::object error_text = tb;
  int is_provider = PyObject_IsInstance(e.value().ptr(), provider_error.ptr());
  if (is_provider < 0) throw py::error_already_set();
  if (is_provider) error_text = py::str(e.value().attr("user_message")) + py::str("\n\n") + tb;
  py::dict result;
  result["status"] = py::str("failed");
  result["error"] = error_text;
  // The error's text may quote customer text (an exception message, a file
  // name with a line break): each of its lines is shown framed, with its
  // control characters escaped, so none passes for a line of the runner's.
  // The post keeps the text as it was.
  std::string shown = relay::frame(text::to_utf8(py::str(error_text)));
  say(py::str("[runner] job ") + py::str(py::reinterpret_borrow<py::object>(job)["job_id"]) + py::str(" failed:\n") +
      text::to_py(shown));
  return result;
}

// The runner's lines reach its log as they happen, whatever its standard
// output is. Under a service manager it is a pipe or a socket, which the
// interpreter block-buffers: the lines would wait for the runner to end, and
// a SIGKILL would lose them. So both streams flush at every line end (what
// the runner prints, the pipeline's lines and the workers' relayed output
// alike). A stream that cannot be set so (replaced, closed) is left as it is.
void flush_every_line() {
  py::module_ sys = py::module_::import("sys");
  for (const char* name : {"stdout", "stderr"}) {
    py::object stream = py::getattr(sys, name, py::none());
    if (stream.is_none() || !py::hasattr(stream, "reconfigure")) continue;
    try {
      stream.attr("reconfigure")(py::arg("line_buffering") = true);
    } catch (py::error_already_set& e) {
      if (!py_util::is_exception_family(e)) throw;
    }
  }
}

// SIGTERM takes the road of Ctrl-C (KeyboardInterrupt in the main thread):
// the running child and everything it started are killed, the repository is
// restored and temporary folders are removed before the runner ends. Only
// the first of them is raised: Ctrl-C pressed twice, `timeout -s INT` (which
// signals the runner, then its whole process group) or a service manager's
// stop may deliver several at once, and a second KeyboardInterrupt would cut
// that clean-up short, or end the runner with a traceback after its last
// line. Where SIGINT was ignored when the runner started (started in the
// background), it stays ignored. The runner is a child subreaper from the
// start, so a descendant whose parent ends is re-parented to it rather than
// escaping to init; every child it starts itself runs under a keeper, so any
// other child is such a stray and is ended between steps. The sandbox's ABI
// is read here, once.
int prepare_process() {
  py::module_ signal = py::module_::import("signal");
  py::object once = py::cpp_function([](py::handle, py::handle) {
    static bool raised = false;
    if (raised) return;
    raised = true;
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
  });
  signal.attr("signal")(signal.attr("SIGTERM"), once);
  if (signal.attr("getsignal")(signal.attr("SIGINT")).is(signal.attr("default_int_handler")))
    signal.attr("signal")(signal.attr("SIGINT"), once);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  proc::claim_children();
  return sandbox::abi();
}

// The view of the file system customer code gets is decided here, with a
// throwaway child, once the settings are known to be good.
void say_sandbox(int abi) {
  bool own_view = sandbox::view() != sandbox::View::Off;
  if (abi > 0) {
    say(py::str("[runner] customer code runs in a Landlock sandbox (ABI " + std::to_string(abi) + ")"));
  } else if (own_view) {
    say(py::str("[runner] no Landlock on this kernel: customer code sees the file system read-only outside its "
                "own places, but can signal any process of the runner's user"));
  } else {
    say(py::str("[runner] no Landlock on this kernel: customer code can write wherever the runner's user can"));
  }
  if (!own_view)
    say(text::to_py("[runner] no read-only view of the file system for customer code (" + sandbox::view_refusal() +
                    "): it can change the mode, times and extended attributes of any file the runner's "
                    "user owns, and write in /tmp and /dev/shm beside the machine's other users; allow "
                    "unprivileged user namespaces (sysctl user.max_user_namespaces above 0, and "
                    "kernel.unprivileged_userns_clone=1 or kernel.apparmor_restrict_unprivileged_userns=0 where "
                    "they exist) to prevent it"));
}

// The sandbox leaves a few places writable to every child (/tmp, /dev/shm).
// A work folder there holds the pristine copies and other jobs' folders, and
// an installation there holds the code the runner and its workers import:
// customer code could change either, so the start says so.
void say_open_places(py::handle cfg, int abi) {
  if (abi <= 0) return;  // the line before says that customer code can write anywhere
  // In its own view, /tmp and /dev/shm are private to each child, and the
  // entries there that hold its places read-only.
  if (sandbox::view() != sandbox::View::Off) return;
  std::string prefix = text::fspath(py::module_::import("sys").attr("prefix"));
  std::string package =
      text::fspath(py::module_::import("os.path").attr("dirname")(py::module_::import("velmora_saas").attr("__file__")));
  std::vector<std::pair<const char*, std::string>> ours = {
      {"the work folder", text::fspath(cfg[py::str("workdir")])}, {"the runner's environment", prefix}};
  if (!fs::is_within(prefix, package)) ours.push_back({"the runner's package", package});
  // The home folder holds what the runner's user starts with (shell start-up
  // files, the user's site packages), which customer code could change there.
  try {
    ours.push_back({"the home folder", text::fspath(py::module_::import("pathlib").attr("Path").attr("home")())});
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
  }
  for (const auto& [what, path] : ours) {
    for (const char* const* place = sandbox::kCommonWritable; *place; ++place) {
      if (!fs::is_dir(*place) || !fs::is_within(*place, path)) continue;
      say(text::fs_to_py("[runner] warning: " + std::string(what) + " " + path + " lies beneath " + *place +
                         ", which the sandbox leaves writable: customer code can write there"));
      break;
    }
  }
}

// The work folder, or the nearest folder above it that exists (the first
// job makes the rest), is written into once at the start: a folder the
// runner cannot make or write (a mistyped path, one under /proc, a file in
// the way) would otherwise fail every job in turn. A folder of its own that
// customer code left without rights gets them back, as at every job. Where
// it cannot, the start stops with one line. Nothing is left behind.
void check_workdir(py::handle cfg) {
  py::object workdir = py::reinterpret_borrow<py::object>(cfg)["workdir"];
  auto probe_write = [&] {
    py::module_ os = py::module_::import("os");
    py::object place = workdir;
    while (!py_util::truthy(os.attr("path").attr("lexists")(place)) &&
           !place.equal(place.attr("parent")))
      place = place.attr("parent");
    if (!py_util::truthy(os.attr("path").attr("isdir")(place))) {
      py::object exc = py::reinterpret_borrow<py::object>(PyExc_NotADirectoryError)(
          py::int_(ENOTDIR), os.attr("strerror")(ENOTDIR), place);
      PyErr_SetObject(PyExc_NotADirectoryError, exc.ptr());
      throw py::error_already_set();
    }
    // Written into for real: access() answers yes to root on a read-only
    // file system.
    py::object probe =
        py::module_::import("tempfile").attr("mkdtemp")(py::arg("prefix") = ".start-", py::arg("dir") = place);
    os.attr("rmdir")(probe);
  };
  try {
    try {
      probe_write();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_PermissionError)) throw;
      // Rights customer code took off a folder of the runner's come back
      // (a PermissionError naming the folder in the way where they cannot).
      take_back_rights(workdir, "work folder");
      probe_write();
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    // The path as repr shows it: its control characters and undecodable
    // bytes escaped.
    py::object why = e.value().attr("strerror");
    std::string message = "VELMORA_RUNNER_WORKDIR names a work folder the runner cannot make or write: " +
                          text::to_utf8(py::repr(workdir.attr("__str__")())) + " (" +
                          (why.is_none() ? text::to_utf8(py::str(e.value())) : text::to_utf8(py::str(why))) + ")";
    PyErr_SetObject(PyExc_SystemExit, text::to_py(message).ptr());
    throw py::error_already_set();
  }
  // Every document of a job names its folder in UTF-8: a path holding bytes
  // that are not (kept by the file system's decoding as surrogates) would
  // fail every job in turn, so the start refuses it.
  {
    py::str name(workdir);
    PyObject* utf8 = PyUnicode_AsUTF8String(name.ptr());
    if (!utf8) {
      PyErr_Clear();
      std::string message = "VELMORA_RUNNER_WORKDIR names a work folder whose path is not UTF-8: " +
                            text::to_utf8(py::repr(name)) + " (rename it, or choose another)";
      PyErr_SetObject(PyExc_SystemExit, text::to_py(message).ptr());
      throw py::error_already_set();
    }
    Py_DECREF(utf8);
  }
}

// A work folder on a file system that is (nearly) full passes the check
// above but fails every job that clones there: the start says so. A job that
// runs out of space says what it found and took (job.cpp).
constexpr long long kLowSpace = 256LL << 20;

std::string low_space_warning(py::handle cfg) {
  py::module_ os = py::module_::import("os");
  py::object place = py::reinterpret_borrow<py::object>(cfg)["workdir"];
  while (!py_util::truthy(os.attr("path").attr("isdir")(place)) && !place.equal(place.attr("parent")))
    place = place.attr("parent");
  struct statvfs st {};
  if (::statvfs(text::fspath(place).c_str(), &st) != 0) return "";
  long long free = static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize);
  if (free >= kLowSpace) return "";
  char mb[32];
  std::snprintf(mb, sizeof mb, "%.1f MB", static_cast<double>(free) / (1 << 20));
  return "[runner] warning: the work folder's file system has only " + std::string(mb) +
         " free: a job needs about three times its repository's size there, so most jobs will fail for want of "
         "space until some is freed";
}

[[noreturn]] void serve(py::dict cfg, const std::vector<std::string>& warnings, int abi);

}  // namespace

// Ctrl-C (and whatever else raises KeyboardInterrupt: between polls, during
// a job, during a post) ends the runner with one line and the conventional
// status for an interrupt, not a traceback. A job interrupted this way is
// not reported.
void main_loop() {
  try {
    flush_every_line();
    int abi = prepare_process();
    std::vector<std::string> warnings;
    py::dict cfg = load_config(&warnings);
    check_workdir(cfg);
    if (std::string low = low_space_warning(cfg); !low.empty()) warnings.push_back(low);
    serve(cfg, warnings, abi);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    say(py::str("[runner] stopped"));
    // From here on nothing is started: a later signal is ignored outright,
    // also while the interpreter ends (which would put the default action
    // back in place of a handler).
    py::module_ signal = py::module_::import("signal");
    for (const char* name : {"SIGINT", "SIGTERM"})
      if (!signal.attr("getsignal")(signal.attr(name)).is(signal.attr("SIG_DFL")))
        signal.attr("signal")(signal.attr(name), signal.attr("SIG_IGN"));
    PyErr_SetObject(PyExc_SystemExit, py::int_(130).ptr());
    throw py::error_already_set();
  }
}

namespace {

[[noreturn]] void serve(py::dict cfg, const std::vector<std::string>& warnings, int abi) {
  say(py::str("[runner] connected to ") + py::str(cfg["backend_url"]) + py::str(" as runner #") +
      py::str(cfg["runner_id"]));
  say(py::str("[runner] polling every ") + py::str(cfg["poll_seconds"]) + py::str("s, jobs stage under ") +
      py::str(cfg["workdir"]));
  say_sandbox(abi);
  say_open_places(cfg, abi);
  for (const auto& line : memory_lines(cfg)) say(text::to_py(line));
  // The folders of the runner's user on the way to the work folder, with
  // the modes they have now: what customer code takes off them is given
  // back (proc::own_place).
  proc::own_place(text::fspath(cfg["workdir"]), true);
  for (const auto& line : warnings) say(text::to_py(line));
  while (true) {
    py::object job;
    try {
      job = poll_next_job(cfg);
    } catch (py::error_already_set& e) {
      if (is_url_error(e)) {
        say(py::str("[runner] could not reach backend: ") + py::str(e.value()));
      } else if (is_unreadable_reply(e)) {
        // The exception's text, never the reply itself: it may be huge.
        py::object why = e.value();
        if (e.matches(PyExc_KeyError)) why = py::str("no \"job\" in the reply");
        else if (e.matches(PyExc_TypeError)) why = py::str("the reply is not an object holding \"job\"");
        not_understood(why);
      } else {
        throw;
      }
      pause(cfg, true);
      continue;
    }
    int has_job = PyObject_IsTrue(job.ptr());
    if (has_job < 0) throw py::error_already_set();
    if (!has_job) {
      pause(cfg, false);
      continue;
    }
    std::string fault = job_shape_fault(job);
    // A result needs a place to be posted to: without a usable runner job
    // id, the record is not understood.
    if (fault.empty()) fault = runner_job_id_fault(job);
    if (!fault.empty()) {
      not_understood(text::to_py(fault));
      pause(cfg, true);
      continue;
    }
    say(py::str("[runner] picked up job ") + shown_id(job[py::str("job_id")]) + py::str(" (runner_job ") +
        shown_id(job[py::str("runner_job_id")]) + py::str(")"));

    py::object result;
    // Every field is checked before any work: a field the runner cannot use
    // fails the job at once, with one line and the reason in the post.
    if (std::string refused = job_field_fault(job); !refused.empty()) {
      say(py::str("[runner] job ") + shown_id(job[py::str("job_id")]) + py::str(" refused: ") + text::to_py(refused));
      py::dict failed;
      failed["status"] = py::str("failed");
      failed["error"] = text::to_py(refused);
      result = failed;
    } else {
      try {
        // Through the module attribute: the call then shows in a failed job's
        // traceback, and a replaced run_job is the one used.
        result = module().attr("run_job")(job, cfg["workdir"], cfg);
      } catch (py::error_already_set& e) {
        if (!py_util::is_exception_family(e)) throw;
        result = failed_result(e, job);
      }
    }

    try {
      report_result(cfg, job[py::str("runner_job_id")], result);
    } catch (py::error_already_set& e) {
      if (!is_url_error(e)) throw;
      say(py::str("[runner] could not report result to backend: ") + py::str(e.value()));
      pause(cfg, true);
    }
  }
}

}  // namespace

}  // namespace vm::agent
