// The runner's settings, read from the environment once per start.
#include <cmath>

#include "common/pyutil.hpp"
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
    if (empty) exit_with(text::to_utf8(py::str(name)) + " must be set - see runner/agent's module docstring");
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

py::dict load_config() {
  py::module_ builtins = py::module_::import("builtins");
  py::dict cfg;
  py::object url = env_text("VELMORA_SAAS_BACKEND_URL", py::none(), true);
  // Only http and https reach the backend; anything else would first show
  // as an error at the first poll (or, for file:, read a local file).
  bool usable = false;
  try {
    py::object parts = py::module_::import("urllib.parse").attr("urlsplit")(url);
    std::string scheme = text::to_utf8(parts.attr("scheme").attr("lower")());
    usable = (scheme == "http" || scheme == "https") && py_util::truthy(parts.attr("hostname"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;  // "Invalid IPv6 URL" and the like
  }
  if (!usable)
    exit_with("VELMORA_SAAS_BACKEND_URL must be an http:// or https:// URL with a host, got " +
              text::to_utf8(py::repr(url)));
  cfg["backend_url"] = url.attr("rstrip")("/");
  cfg["runner_id"] = builtins.attr("int")(env_text("VELMORA_RUNNER_ID", py::none(), true));
  cfg["token"] = env_text("VELMORA_RUNNER_TOKEN", py::none(), true);

  py::object path_type = py::module_::import("pathlib").attr("Path");
  // The default is computed on every start, also when the variable is set:
  // a home folder that cannot be found stops the start either way.
  py::object home_default = py::str(path_type.attr("home")().attr("__truediv__")(".velmora-saas-runner").attr("__truediv__")("jobs"));
  cfg["workdir"] = path_type(env_text("VELMORA_RUNNER_WORKDIR", home_default, false));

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
  if (!std::isfinite(seconds) || seconds < 0)
    exit_with("VELMORA_RUNNER_POLL_SECONDS must be a finite number of seconds >= 0, got '" +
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
  return cfg;
}

}  // namespace vm::agent
