// The runner's command line and the description of its settings, shared by
// the module docstring and the help text so that the two never disagree.
#include <string>

#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "tools/LLM/llmcommon/settings.hpp"
#include "runner/agent/agent.hpp"

namespace vm::agent {

namespace {

// The start command as users type it; both the usage line and the error message name the runner by
// it.
constexpr const char* kStart = "python -m velmora_saas.runner.agent";

// Sets SystemExit with the status as the pending Python exception and throws it as a pybind11
// error, so it leaves the bound function like a Python `sys.exit(status)`. The process ends with
// that status only if no Python caller catches it.
[[noreturn]] void exit_status(int status) {
  PyErr_SetObject(PyExc_SystemExit, py::int_(status).ptr());
  throw py::error_already_set();
}

}  // namespace

// The first literal is wrapped in std::string so that the model name and the later literals can be
// joined to it with `+`. The model default shown is llm::kPerFunctionModel, so the text follows
// that constant and does not repeat its value.
std::string settings_text() {
  return std::string(
             "    VELMORA_SAAS_BACKEND_URL     required: base URL of the backend, http:// or https://, ASCII\n"
             "                                 only, no white space, user name, password, query or fragment,\n"
             "                                 e.g. https://api.velmora.example\n"
             "    VELMORA_RUNNER_ID            required: the runner id issued when the runner was registered\n"
             "                                 with the backend (POST /runners/register)\n"
             "    VELMORA_RUNNER_TOKEN         required: the runner token issued with the id; it is shown only\n"
             "                                 once and must stay secret (Latin-1 text, no control characters)\n"
             "    VELMORA_RUNNER_WORKDIR       optional, default ~/.velmora-saas-runner/jobs (in the home folder):\n"
             "                                 the folder of the job folders, made absolute against the folder\n"
             "                                 the runner starts in; a ~ in a value you set is kept as written\n"
             "    VELMORA_RUNNER_POLL_SECONDS  optional, default 10: the pause between polls, 0 to 86400 seconds\n"
             "    VELMORA_RUNNER_GIT_PAT       optional, default unset: your own personal access token for the\n"
             "                                 code host; it overrides the clone credential the backend supplies\n"
             "    LLM_MODEL                    optional, default ") +
         llm::kPerFunctionModel +
         ": the model asked for in every LLM request\n"
         "    REFACTOR_GROUPS              optional, default 20: at most this many groups of target\n"
         "                                 functions, 1 to 100\n"
         "    ENTRY_SCRIPT_GROUPS          optional, default 20: at most this many groups of entry scripts,\n"
         "                                 1 to 100\n"
         "    VELMORA_RUNNER_WORKERS       optional, default the cores the runner may use: how many groups\n"
         "                                 of a job run at once, each in a worker process; 1 runs them\n"
         "                                 one after another in the runner itself; a whole number of at\n"
         "                                 least 1 (not empty)\n"
         "    VELMORA_RUNNER_CHILD_MEMORY_MB optional, default the machine's memory / (workers + 1):\n"
         "                                 the memory in MB (64 to 16777216) that each child running\n"
         "                                 customer code (a collection script, test generation, a re-run,\n"
         "                                 the generated-test gate, pip's builds, a worker) may use\n"
         "                                 together with every process it starts: the pages they map and\n"
         "                                 the files they keep in memory; held by a cgroup of its own where\n"
         "                                 the runner can make one, else by the child's keeper (the start\n"
         "                                 prints which, and what it counts). The machine's memory is the\n"
         "                                 runner's cgroup limit where lower (shared without a floor),\n"
         "                                 else the default is at least 512;\n"
         "                                 past it the child is stopped and its script or attempt fails\n"
         "                                 with a reason naming the bound. Held by its keeper, each\n"
         "                                 process of the child may hold one open descriptor for each\n"
         "                                 share of the bound a socket may hold queued, at least 1024\n"
         "                                 (the start prints the figure): a larger bound raises it\n";
}

// Yields "usage: python -m velmora_saas.runner.agent [-h]". It heads both the help text and the
// error output.
std::string usage_line() { return std::string("usage: ") + kStart + " [-h]"; }

// The whole list is scanned before anything is printed, so help takes precedence wherever it
// appears. ["x", "--help"] prints the help and exits 0, ["x"] exits 2, and [] returns with no
// output.
void command_line(py::handle argv) {
  // Any other sequence, such as a bare str, is refused before iteration; otherwise a str would be
  // walked character by character.
  if (!PyList_Check(argv.ptr()) && !PyTuple_Check(argv.ptr()))
    py_util::raise(PyExc_TypeError, "argv must be a list of texts");
  // Two flags record what was seen rather than the arguments themselves, so no argument text is
  // kept or printed afterwards.
  bool help = false, other = false;
  for (py::handle arg : argv) {
    // An element that is not a str becomes the empty string, which matches neither help spelling
    // and so counts as an unexpected argument.
    std::string a = PyUnicode_Check(arg.ptr()) ? text::to_utf8(arg) : std::string();
    if (a == "-h" || a == "--help")
      help = true;
    else
      other = true;
  }
  // The help goes to standard output and combines the usage line, the description, the same
  // settings block as the module docstring, and the options list.
  if (help) {
    // Nothing is read from the environment: the help never starts a runner.
    py_util::print(usage_line() + "\n\n"
                   "Runs the velmora runner: it polls the backend for the jobs assigned to this runner and\n"
                   "runs each one through the package's pipeline in a folder of its own under the work\n"
                   "folder, one job at a time, until it is stopped (Ctrl-C or SIGTERM). It takes no\n"
                   "arguments; its settings come from the environment:\n\n" +
                   settings_text() +
                   "\n"
                   "options:\n"
                   "  -h, --help  show this help and exit");
    // The exit status is 0 even when unexpected arguments came with -h, because the help branch
    // ends the call before the `other` check.
    exit_status(0);
  }
  // Reached only without -h/--help and with at least one argument.
  if (other) {
    // The arguments are not repeated: a misplaced secret stays out of the log.
    py::object err = py::module_::import("sys").attr("stderr");
    // Writes straight to sys.stderr rather than through the print helper, so the message lands on
    // standard error in the argparse-like "usage / prog: error:" shape.
    err.attr("write")(text::to_py(usage_line() + "\n" + kStart +
                                  ": error: the runner takes no arguments; its settings come from the "
                                  "environment (-h lists them)\n"));
    // Flushes so that the message is out before SystemExit starts the interpreter's shutdown.
    err.attr("flush")();
    // Status 2 marks a command-line usage error, as opposed to the help's 0.
    exit_status(2);
  }
}

}  // namespace vm::agent
