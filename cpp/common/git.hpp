// Running git: the one runner every module that calls git uses, and the
// check that keeps a ref taken from outside from being read as an option.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

namespace vm::git {

namespace py = pybind11;

// One git child process. Texts are file-system bytes.
struct Call {
  std::vector<std::string> argv;                // argv[0] is "git"
  std::optional<std::string> cwd;               // nullopt: the current folder
  std::optional<std::vector<std::string>> env;  // nullopt: allowed_environ()
  bool capture_out = true;                      // false: standard output discarded
};

// Exit code and captured output (raw bytes).
struct Output {
  int returncode = 0;
  std::string out;
  std::string err;
};

// Runs git with the runner's standard input; standard error is always
// captured. An argument, folder or environment entry holding NUL raises
// ValueError("embedded null byte") and an empty folder name the OSError of
// changing into it, before anything runs; an error starting the process (no
// git, a missing folder) propagates as the interpreter's OSError.
Output run(const Call& call);

// What git gets of the runner's environment: what it needs to run and reach
// its host (search path, home and its configuration, locale, temporary
// folder, proxies, certificates, ssh agent and ssh command, askpass and the
// machine's own GIT_CONFIG_* entries), never the runner's token, LLM keys or
// anything else.
std::vector<std::string> allowed_environ();

// A commit id, ref or branch from outside must not be taken for an option:
// ValueError "<what> must not start with '-': '<ref>'" when it does.
void refuse_option_like(py::handle ref, const char* what);

}  // namespace vm::git
