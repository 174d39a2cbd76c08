// The runner's settings, read from the environment once per start.
#include <algorithm>
#include <cmath>

#include <sched.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "common/cgroup.hpp"
#include "common/fsutil.hpp"
#include "common/proc.hpp"
#include "common/pyutil.hpp"
#include "common/sandbox.hpp"
#include "common/text.hpp"
#include "runner/agent/agent.hpp"

namespace vm::agent {

namespace {

[[noreturn]] void exit_with(const std::string& message) {
  py::object exc = py::reinterpret_borrow<py::object>(PyExc_SystemExit)(text::to_py(message));
  PyErr_SetObject(PyExc_SystemExit, exc.ptr());
  throw py::error_already_set();
}

py::object env_text(const char* name, py::object default_value, bool required) {
  return env(py::str(name), default_value, py::bool_(required));
}

// The reason a setting's text cannot be used, in one scan of it: `hard` at
// the first character `is_hard` refuses, else `soft` when some character
// `is_soft` refuses, else none. The text itself is never part of it.
template <typename Hard, typename Soft>
const char* char_fault(py::handle s, Hard is_hard, const char* hard, Soft is_soft, const char* soft) {
  PyObject* o = s.ptr();
  if (!PyUnicode_Check(o)) return nullptr;
  Py_ssize_t n = PyUnicode_GET_LENGTH(o);
  int kind = PyUnicode_KIND(o);
  const void* data = PyUnicode_DATA(o);
  const char* fault = nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (is_hard(c)) return hard;
    if (is_soft(c)) fault = soft;
  }
  return fault;
}

bool is_control(Py_UCS4 c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// The token travels in a header of every request. A line break (or any
// other C0/C1 control character) or a character beyond Latin-1 would pass
// the start and then end the runner at its first request.
const char* token_fault(py::handle s) {
  return char_fault(
      s, is_control, "must not hold a line break or other control character",
      [](Py_UCS4 c) { return c > 0xff; }, "must hold only Latin-1 characters (it is sent in an HTTP header)");
}

// The URL is the start of every request line and is printed in the start
// banner: white space or a control character in it would pass the start and
// then fail every poll, for ever (and a line break would split the banner);
// so would any other character beyond ASCII (an 'é' in the path, a
// zero-width space), which the request line cannot carry.
const char* url_char_fault(py::handle s) {
  return char_fault(
      s, [](Py_UCS4 c) { return is_control(c) || text::is_space(static_cast<char32_t>(c)); },
      "must not hold white space or a control character", [](Py_UCS4 c) { return c > 0x7f; },
      "must hold only ASCII characters (write others percent-encoded, a host name in its xn-- form)");
}

// The scheme of a URL as urllib.parse.urlsplit takes it (a letter, then
// letters, digits, '+', '-' or '.', up to the first ':'), lower-cased; empty
// when there is none.
std::string url_scheme(const std::string& url) {
  size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return "";
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(url[0])) return "";
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return "";
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return scheme;
}

// VELMORA_RUNNER_WORKERS: unset for the cores the runner may use, else a
// whole number of at least 1 as int() reads it (the pipeline's rule). An
// empty or blank value is refused, as for every other numeric setting: it is
// more likely a template left unfilled than a wish for the default.
std::string workers_fault() {
  py::object value = py::module_::import("os").attr("environ").attr("get")("VELMORA_RUNNER_WORKERS");
  if (value.is_none()) return {};
  py::object stripped = value.attr("strip")();
  try {
    py::object count = py::module_::import("builtins").attr("int")(stripped);
    int ok = PyObject_RichCompareBool(count.ptr(), py::int_(1).ptr(), Py_GE);
    if (ok < 0) throw py::error_already_set();
    if (ok) return {};
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
  }
  // The value as it was given: a blank one shown stripped would read as empty.
  return "VELMORA_RUNNER_WORKERS must be a whole number of at least 1, got " + text::to_utf8(py::repr(value));
}

// The longest pause between polls: a day. Far longer values overflow the
// sleep's clock after the first job, and no operator means them.
constexpr double kMaxPollSeconds = 86400.0;

}  // namespace

py::object env(py::handle name, py::handle default_value, py::handle required) {
  // os.environ is read at every call: a test, or the process itself, may
  // change it between jobs.
  py::object value = py::module_::import("os").attr("environ").attr("get")(name);
  if (value.is_none()) value = py::reinterpret_borrow<py::object>(default_value);
  int req = PyObject_IsTrue(required.ptr());
  if (req < 0) throw py::error_already_set();
  if (req) {
    bool empty = value.is_none() || (PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0);
    if (empty)
      exit_with(text::to_utf8(py::str(name)) + " must be set - see python -m velmora_saas.runner.agent --help, "
                "which lists the settings");
  }
  return value;
}

py::object group_count(const char* name) {
  py::object text = env_text(name, py::str("20"), false);
  py::object count;
  try {
    count = py::module_::import("builtins").attr("int")(text);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
  }
  long n = count ? PyLong_AsLong(count.ptr()) : -1;
  if (n == -1 && PyErr_Occurred()) PyErr_Clear();  // too large for a long: out of range
  if (n < 1 || n > 100)
    py_util::raise(PyExc_ValueError,
                   std::string(name) + " must be a whole number from 1 to 100, got " + text::to_utf8(py::repr(text)));
  return count;
}

py::dict load_config() { return load_config(nullptr); }

py::dict load_config(std::vector<std::string>* warnings) {
  py::module_ builtins = py::module_::import("builtins");
  py::dict cfg;
  py::object url = env_text("VELMORA_SAAS_BACKEND_URL", py::none(), true);
  // Refused before anything else, and never shown.
  if (const char* fault = url_char_fault(url))
    exit_with(std::string("VELMORA_SAAS_BACKEND_URL ") + fault);
  std::string url_text = text::to_utf8(url);
  // Only http and https reach the backend; anything else would first show
  // as an error at the first poll (or, for file:, read a local file).
  bool usable = false;
  std::string netloc;
  try {
    py::object parts = py::module_::import("urllib.parse").attr("urlsplit")(url);
    std::string scheme = text::to_utf8(parts.attr("scheme").attr("lower")());
    usable = (scheme == "http" || scheme == "https") && py_util::truthy(parts.attr("hostname"));
    netloc = text::to_utf8(parts.attr("netloc"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;  // "Invalid IPv6 URL" and the like
  }
  if (!usable) {
    // Shown only when it is not meant as http or https at all (such as a
    // host name without a scheme): an http(s) URL that does not parse or has
    // no host may still carry a secret in it. A text holding '@' may carry a
    // password, and one holding '?' or '#' a key in its query or fragment:
    // it is not repeated either.
    std::string scheme = url_scheme(url_text);
    bool show = scheme != "http" && scheme != "https" && url_text.find_first_of("@?#") == std::string::npos;
    std::string shown = show ? text::to_utf8(py::repr(url)) : std::string("a URL that is not shown");
    exit_with("VELMORA_SAAS_BACKEND_URL must be an http:// or https:// URL with a host, got " + shown);
  }
  // From here on the URL is never shown: what it holds may be a secret.
  // A user name or password in the URL would be printed in the banner and
  // the runner never signs in with it (its token does that). A password
  // holding an unencoded '/', '?' or '#' ends the host part early, which
  // leaves its '@' further on: so '@' is refused anywhere in the URL.
  if (url_text.find('@') != std::string::npos)
    exit_with(netloc.find('@') != std::string::npos
                  ? "VELMORA_SAAS_BACKEND_URL must not hold a user name or password (the runner signs in with "
                    "VELMORA_RUNNER_TOKEN)"
                  : "VELMORA_SAAS_BACKEND_URL must not hold '@' anywhere: a user name or password is never taken, "
                    "also not one holding '/', '?' or '#' (the runner signs in with VELMORA_RUNNER_TOKEN)");
  // Every request path is appended to the URL: after a query or a fragment
  // (even an empty '?' or '#') it would name the wrong place, and a query
  // may carry a key.
  if (url_text.find_first_of("?#") != std::string::npos)
    exit_with("VELMORA_SAAS_BACKEND_URL must not hold a query or a fragment ('?' or '#'): request paths are "
              "appended to it");
  // The port, when the host part has one, is a number the connection can use:
  // everything after the host's first ':' (after "]" for an IPv6 address,
  // where anything but ":" and the port is refused too).
  std::string port;
  if (!netloc.empty() && netloc[0] == '[') {
    std::string rest = netloc.substr(std::min(netloc.find(']'), netloc.size() - 1) + 1);
    if (!rest.empty()) port = rest[0] == ':' ? rest.substr(1) : rest;
  } else if (size_t colon = netloc.find(':'); colon != std::string::npos) {
    port = netloc.substr(colon + 1);
  }
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
      (!port.empty() && std::stoi(port) > 65535))
    exit_with("VELMORA_SAAS_BACKEND_URL must have a port that is a number from 0 to 65535, or none");
  cfg["backend_url"] = url.attr("rstrip")("/");
  cfg["runner_id"] = builtins.attr("int")(env_text("VELMORA_RUNNER_ID", py::none(), true));
  py::object token = env_text("VELMORA_RUNNER_TOKEN", py::none(), true);
  if (const char* fault = token_fault(token))  // the value itself is never shown
    exit_with(std::string("VELMORA_RUNNER_TOKEN ") + fault);
  cfg["token"] = token;

  py::object path_type = py::module_::import("pathlib").attr("Path");
  // The default is computed on every start, also when the variable is set:
  // a home folder that cannot be found stops the start either way.
  py::object home_default = py::str(path_type.attr("home")().attr("__truediv__")(".velmora-saas-runner").attr("__truediv__")("jobs"));
  // Made absolute against the start folder now: every job, the pipeline and
  // every child it starts (in other folders) then see the same place. The
  // empty text keeps meaning the start folder. "~" is a plain name here, as
  // in any path the runner is given; a first part "~" is nearly always a
  // service file expecting a shell, so the start says so.
  py::object workdir = path_type(env_text("VELMORA_RUNNER_WORKDIR", home_default, false));
  py::tuple parts = workdir.attr("parts");
  if (warnings && py::len(parts) > 0 && text::to_utf8(py::str(parts[0])).rfind("~", 0) == 0)
    warnings->push_back("[runner] warning: VELMORA_RUNNER_WORKDIR starts with '~', which is not expanded to a "
                        "home folder: it names a folder '" + text::to_utf8(py::str(parts[0])) +
                        "' in the start folder; give a full path");
  cfg["workdir"] = workdir.attr("absolute")();

  py::object poll_text = env_text("VELMORA_RUNNER_POLL_SECONDS", py::str("10"), false);
  py::object poll;
  try {
    poll = builtins.attr("float")(poll_text);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
  }
  double seconds = poll ? PyFloat_AsDouble(poll.ptr()) : -1.0;
  // A pause that sleep() refuses would end the runner at its first idle
  // moment, possibly after a job: refuse it at the start instead.
  if (!std::isfinite(seconds) || seconds < 0 || seconds > kMaxPollSeconds)
    exit_with("VELMORA_RUNNER_POLL_SECONDS must be a number of seconds from 0 to 86400, got '" +
              text::to_utf8(poll_text) + "'");
  cfg["poll_seconds"] = poll;

  // Read again by every job; checked here so that a bad value stops the
  // start rather than failing every job.
  for (const char* name : {"REFACTOR_GROUPS", "ENTRY_SCRIPT_GROUPS"}) {
    try {
      group_count(name);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      exit_with(text::to_utf8(py::str(e.value())));
    }
  }
  // Read by the pipeline at every job (and by each child's memory bound):
  // a value it refuses would otherwise fail every job until a restart.
  if (std::string fault = workers_fault(); !fault.empty()) exit_with(fault);
  // The memory bound of every child that runs customer code: read by each
  // child's start (the workers' too, which inherit it).
  // Unset, the default applies; an empty value is refused like any other.
  py::object memory = py::module_::import("os").attr("environ").attr("get")(proc::kChildMemoryVariable);
  if (!memory.is_none())
    if (std::string fault = proc::child_memory_fault(text::to_utf8(memory)); !fault.empty()) exit_with(fault);
  return cfg;
}

std::vector<std::string> memory_lines(py::handle cfg) {
  std::vector<std::string> out;
  const char* set = ::getenv(proc::kChildMemoryVariable);
  const long mb = proc::child_memory_mb();
  const cgroup::Support& cg = cgroup::support();
  std::string line = "[runner] each child running customer code may use " + std::to_string(mb) +
                     " MB with all it starts (" + proc::kChildMemoryVariable +
                     (set ? std::string() : ", " + proc::default_child_memory_source()) + "), ";
  // What a keeper counts, where it holds a child alone, and the
  // descriptors each process then may hold (for the sockets in flight it
  // cannot see; a child in a cgroup keeps the runner's).
  // System V segments left detached count where children share the
  // runner's IPC namespace (no view), or where their keeper may join theirs
  // (as root: their view's and any they make for themselves).
  const bool root = ::geteuid() == 0, shared = sandbox::view() != sandbox::View::Own;
  const std::string keeper_counts =
      std::string("the pages they map, the files in memory they hold") +
      (root     ? ", what their sockets hold queued and the System V segments they leave detached"
       : shared ? ", what their sockets hold queued and the System V segments they leave detached in the runner's "
                  "IPC namespace (not in IPC namespaces of their own, which only a root runner may join)"
                : " and what their sockets hold queued (not the System V segments they leave detached in their "
                  "own IPC namespaces, which only a root runner may join)") +
      "; each process may hold " + std::to_string(proc::child_descriptor_limit(mb)) +
      " descriptors (one for each " + proc::socket_most_text() +
      " of the bound, at least 1024), for the sockets in flight it cannot see";
  if (cg.kind != cgroup::Kind::None) {
    line += std::string("held by a cgroup of its own (") + cgroup::kind_name(cg.kind) +
            "): its pages, files in memory and socket buffers count" +
            (cg.kind == cgroup::Kind::V1 ? " (TCP's and UDP's apart from the rest under cgroup v1: its keeper holds "
                                           "the two together to the bound)"
                                         : "");
    // A worker makes its children's groups in the one the runner hands it
    // down, only where Landlock keeps those children out of it.
    long workers = 0;
    if (const char* w = ::getenv("VELMORA_RUNNER_WORKERS")) workers = std::strtol(w, nullptr, 10);
    cpu_set_t cpus;
    if (workers <= 0) workers = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    if (workers > 1 && sandbox::abi() <= 0)
      line += "; a worker's children by their keeper (" + std::to_string(workers) +
              " workers, no Landlock to keep them out of the worker's group), which counts " + keeper_counts;
  } else {
    line += "held by its keeper (no cgroup: " + cg.refusal + "), which counts " + keeper_counts;
  }
  out.push_back(line);
  // A bound the runner's own cgroup cannot give: the kernel kills a child
  // at the group's limit before it reaches its own bound.
  if (const proc::DefaultMemory d = proc::default_child_memory(); set && d.from_group && mb > d.total_mb)
    out.push_back("[runner] warning: " + std::string(proc::kChildMemoryVariable) + " is " + std::to_string(mb) +
                  " MB, above the runner's own cgroup limit of " + std::to_string(d.total_mb) +
                  " MB: a child may be killed at that limit before it reaches its bound");
  // The children's private /tmp and /dev/shm (and the job's temporary
  // folder) lie in the work folder: on a tmpfs, that is memory.
  std::string place = text::fspath(cfg[py::str("workdir")]);
  while (!place.empty() && place != "/" && !fs::exists(place)) place = fs::dirname(place);
  struct statfs st;
  if (::statfs(place.c_str(), &st) == 0 && static_cast<long>(st.f_type) == 0x01021994)
    out.push_back("[runner] the work folder lies on a tmpfs (" + place +
                  "): the private /tmp and /dev/shm of each child, and the job's temporary folder, lie there in "
                  "memory, which counts against the child's memory bound");
  return out;
}

}  // namespace vm::agent
