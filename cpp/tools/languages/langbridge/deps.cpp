// Dependency installation: pip in a child process, its output captured
// (bounded) and shown, its failure only reported.
//
// The customer's dependencies go into the job's own virtual environment
// (proc::kJobEnvVariable), never into the runner's interpreter environment:
// a package's .pth hook then runs in the job's children only. The
// environment is made without pip; pip runs from the runner's installation
// under the environment's interpreter, so it installs there.
//
// The entries reach pip through a requirements file written for the run:
// pip's own parser accepts what such a file may hold (index options, -r,
// -c, -e, hashes) and refuses anything else, which fails the install, never
// the job. pip gets the collection children's allow-listed environment plus
// its own settings (PIP_*, proxies, certificates), and a time-out.
//
// One pip command resolves every entry together: one name no index has (an
// import of a module the repository builds or gets elsewhere, a private
// package) fails it, and none of the others is installed. So when the whole
// install fails, each entry is installed on its own, in the order given
// (the pipeline gives the declared ones first), every option line (index
// settings, constraints) going with each, all within one more time-out; the
// lines say which could not be installed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "common/fsutil.hpp"
#include "common/proc.hpp"
#include "common/pyutil.hpp"
#include "common/relay.hpp"
#include "common/text.hpp"
#include "tools/languages/langbridge/langbridge.hpp"

namespace vm::langbridge {

using namespace pybind11::literals;

namespace {

constexpr const char* kModuleName = "tools.languages.langbridge";
constexpr double kVenvTimeoutS = 120.0;

// The runner's variables pip may see besides the children's allow-list.
const char* const kPipNames[] = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR", "REQUESTS_CA_BUNDLE",
                                 "CURL_CA_BUNDLE", "NETRC", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"};

bool pip_variable(std::string_view name) {
  if (name.rfind("PIP_", 0) == 0) return true;
  for (const char* n : kPipNames)
    if (name == n) return true;
  return false;
}

std::vector<std::string> pip_environment() {
  py::dict env = py::module_::import("tools.testing.sandboxrun").attr("build_restricted_env")();
  std::vector<std::string> out;
  for (auto item : env) out.push_back(text::fspath(item.first) + "=" + text::fspath(item.second));
  for (std::string& e : proc::current_environ()) {
    std::string_view name = std::string_view(e).substr(0, e.find('='));
    if (pip_variable(name) && !env.contains(py::str(std::string(name)))) out.push_back(std::move(e));
  }
  return out;
}

py::str decoded(const std::string& raw) {
  // Text as subprocess gives it (the locale's encoding, universal newlines),
  // except that bytes the encoding cannot decode become U+FFFD instead of
  // raising: pip's output must never make the install fail.
  py::str encoding = py::module_::import("locale").attr("getpreferredencoding")(false);
  std::string enc = text::to_utf8(encoding);
  PyObject* d = PyUnicode_Decode(raw.data(), static_cast<Py_ssize_t>(raw.size()), enc.c_str(), "replace");
  if (!d) throw py::error_already_set();
  py::str s = py::reinterpret_steal<py::str>(d);
  return s.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");
}

// The job's environment folder: the job's (set by the pipeline), or, for a
// caller outside a job, a fresh folder in the temporary folder kept for the
// rest of this process and named in the variable so the children find it.
bool truthy(py::handle h) { return vm::py_util::truthy(h); }

std::string job_env_folder() {
  py::module_ os = py::module_::import("os");
  py::object environ = os.attr("environ");
  py::object folder = environ.attr("get")(proc::kJobEnvVariable);
  if (!folder.is_none() && truthy(folder)) return text::fspath(folder);
  py::object made = py::module_::import("tempfile").attr("mkdtemp")("prefix"_a = "job-env-");
  environ[py::str(proc::kJobEnvVariable)] = made;
  py::module_::import("atexit").attr("register")(py::module_::import("shutil").attr("rmtree"), made, true);
  return text::fspath(made);
}

// A line of the requirements file that installs something (a requirement,
// a path or URL, -e, -r), rather than an option for every entry (an index
// setting, -c) or nothing (a blank line, a comment).
bool installs_something(std::string_view line) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos || line[start] == '#') return false;
  line.remove_prefix(start);
  if (line[0] != '-') return true;
  for (std::string_view opt : {"--editable", "--requirement", "-e", "-r"})
    if (line.rfind(opt, 0) == 0) {
      std::string_view rest = line.substr(opt.size());
      // "-e path", "-epath", "--editable=path"; not "--editable-something"
      if (opt.size() == 2 || rest.empty() || rest[0] == ' ' || rest[0] == '\t' || rest[0] == '=') return true;
    }
  return false;
}

bool is_option(std::string_view line) {
  size_t start = line.find_first_not_of(" \t");
  return start != std::string_view::npos && line[start] == '-' && !installs_something(line);
}

// One pip run over the given requirement lines, in the job's environment.
proc::Result run_pip(const std::string& python, const std::string& folder, const std::string& requirements,
                     double timeout) {
  // The environment's folder is customer code's to write: the file replaces
  // whatever stands at its name (a link, a named pipe), never written through.
  std::string req_file = folder + "/requirements-for-run.txt";
  {
    fs::BeneathWrite how;
    how.replace_special = true;
    fs::write_beneath(folder, "requirements-for-run.txt", requirements, how);
  }
  proc::Spec spec;
  spec.argv = {python, "-m", "pip", "install", "-q", "--no-warn-script-location", "-r", req_file};
  spec.env = pip_environment();
  spec.cwd = folder;
  // pip's cache is the job environment's own: a cache shared between jobs
  // would let one job's build code plant wheels that the next job installs.
  std::erase_if(*spec.env, [](const std::string& e) { return e.rfind("PIP_CACHE_DIR=", 0) == 0; });
  spec.env->push_back("PIP_CACHE_DIR=" + folder + "/pip-cache");
  spec.out = proc::Redirect::pipe();
  spec.err = proc::Redirect::pipe();
  spec.keep_tail = proc::kCustomerTail;
  spec.timeout = timeout;
  // Building a package runs its own code (setup.py, build back-ends): pip
  // may write into the job's environment and temporary folders only.
  spec.sandbox = true;
  spec.writable = proc::job_writable();
  spec.writable.push_back(folder);
  // In a process group of its own: build code that stops or signals its
  // group (os.kill(0, ...)) reaches pip and itself, never the runner, also
  // where Landlock cannot scope signals.
  spec.new_session = true;
  proc::Result r = proc::run(spec);
  fs::remove_file(req_file, true);
  return r;
}

std::string shown_entry(const std::string& entry) { return relay::escape_controls(entry); }

// After the whole install failed: each entry on its own, in order, with the
// option lines, all within `timeout` seconds (negative: none).
void install_each(const std::string& python, const std::string& folder, const std::vector<std::string>& lines,
                  double timeout) {
  std::string options;
  std::vector<std::string> entries;
  for (const std::string& line : lines) {
    if (is_option(line)) options += line + "\n";
    else if (installs_something(line)) entries.push_back(line);
  }
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  std::vector<std::string> failed, not_tried;
  size_t installed = 0;
  for (const std::string& entry : entries) {
    double left = timeout;
    if (timeout >= 0) {
      left = timeout - std::chrono::duration<double>(clock::now() - start).count();
      if (left <= 0 || !not_tried.empty()) {
        not_tried.push_back(entry);
        continue;
      }
    }
    proc::Result r = run_pip(python, folder, options + entry + "\n", left);
    if (r.returncode == 0 && !r.timed_out) {
      ++installed;
      continue;
    }
    if (r.timed_out) {
      py_util::print("[deps] could not install " + shown_entry(entry) + ": the install's time ran out and pip was "
                     "stopped");
      not_tried.push_back(entry);  // it and every entry after it
      continue;
    }
    failed.push_back(entry);
    // pip's last line names the cause ("No matching distribution found for ...").
    std::string err = text::to_utf8(decoded(r.err).attr("strip")());
    size_t cut = err.find_last_of('\n');
    std::string last = cut == std::string::npos ? err : err.substr(cut + 1);
    std::string shown = relay::budgeted("pip's standard error", last);
    py_util::print("[deps] could not install " + shown_entry(entry) + " (pip exited " +
                   std::to_string(r.returncode) + ")" + (shown.empty() ? std::string() : ":\n" + shown));
  }
  auto joined = [](const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + shown_entry(n);
    return out;
  };
  std::string line = "[deps] installed " + std::to_string(installed) + " of " + std::to_string(entries.size()) +
                     " package(s) on their own";
  if (!failed.empty()) line += "; could not install: " + joined(failed);
  if (!not_tried.empty()) line += "; not installed, the install's time having run out: " + joined(not_tried);
  py_util::print(line + " \u2014 continuing");
}

}  // namespace

py::object install_dependencies(py::object, py::object packages) {
  check_list(packages, "packages", false);
  py::list list = py::reinterpret_borrow<py::list>(packages);
  if (list.empty()) return py::none();

  py::str joined = py::str(", ").attr("join")(list);  // TypeError for an entry that is not text
  // The entries come from the customer's requirement files (local paths among them): shown escaped.
  py_util::print("[deps] Installing " + std::to_string(list.size()) + " package(s): " +
                 relay::escape_controls(text::to_utf8(joined)));

  // Absolute: pip and venv do not run in the runner's working folder.
  py::object abspath = py::module_::import("os").attr("path").attr("abspath");
  std::string folder = text::fspath(abspath(text::fs_to_py(job_env_folder())));
  std::string python = folder + "/bin/python";
  if (!fs::is_file(python)) {
    proc::Spec make;
    make.argv = {text::fspath(py::module_::import("sys").attr("executable")), "-m", "venv", "--without-pip", folder};
    make.env = pip_environment();
    // `-m` puts the working folder first on the module search path: never
    // the runner's own, which may hold anything (the environment's folder
    // need not exist yet).
    make.cwd = "/";
    make.out = proc::Redirect::pipe();
    make.err = proc::Redirect::pipe();
    make.keep_tail = proc::kCustomerTail;
    make.timeout = kVenvTimeoutS;
    proc::Result r = proc::run(make);
    if (r.returncode != 0 || r.timed_out || !fs::is_file(python)) {
      std::string why = text::to_utf8(decoded(r.err).attr("strip")());
      py_util::print("[deps] could not make the job environment" + (why.empty() ? std::string() : ":\n" + why) +
                     " \u2014 continuing without the packages");
      return py::none();
    }
  }

  // One entry per line: a line break inside an entry cannot start another.
  std::vector<std::string> lines;
  std::string requirements;
  for (py::handle item : list) {
    std::string line = text::fspath(item);
    for (char& c : line)
      if (c == '\n' || c == '\r') c = ' ';
    requirements += line + "\n";
    lines.push_back(std::move(line));
  }

  double timeout = py::float_(py::module_::import(kModuleName).attr("_PIP_TIMEOUT_S"));
  double limit = std::isfinite(timeout) ? std::max(timeout, 0.0) : -1.0;
  proc::Result r = run_pip(python, folder, requirements, limit);

  py::str err = decoded(r.err);
  if (PyUnicode_GET_LENGTH(err.ptr()) > 0) {
    // Build code of the customer's packages writes there too: framed, within
    // the job's budget of customer text in the log, after what went before
    // the kept tail.
    std::string shown =
        relay::budgeted_tail("pip's standard error", text::to_utf8(err.attr("strip")()), r.err_dropped, "[deps] ");
    py_util::print("[deps] pip stderr:" + (shown.empty() ? std::string() : "\n" + shown));
  }
  if (r.timed_out) {
    py_util::print("[deps] pip install timed out after " + text::to_utf8(py::str(py::float_(timeout))) +
                   " s and was stopped \u2014 continuing");
  } else if (r.returncode != 0) {
    const std::string stopped =
        r.memory_exceeded ? " (it " + proc::memory_stop_text(r.memory_bound_mb) + ")" : std::string();
    size_t installable = std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return installs_something(l); });
    if (installable > 1) {
      py_util::print("[deps] pip install exited " + std::to_string(r.returncode) + stopped +
                     " \u2014 installing each package on its own");
      install_each(python, folder, lines, limit);
    } else {
      py_util::print("[deps] pip install exited " + std::to_string(r.returncode) + stopped + " \u2014 continuing");
    }
  } else {
    py_util::print("[deps] Install complete");
  }
  return py::none();
}

}  // namespace vm::langbridge
