/*
 * Starts git child processes for the rest of the program. run() checks each argument, the working
 * folder and any given environment for NUL bytes, falls back to allowed_environ() when the caller
 * gives no environment, and hands a proc::Spec to proc::run with standard input inherited and
 * standard error piped. allowed_environ() filters the runner's environment by exact name or by
 * name prefix. refuse_option_like() rejects refs that git would read as options.
 */
#include "common/git.hpp"

#include <cerrno>
#include <string_view>

#include "common/proc.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"

namespace vm::git {

namespace {

// A NUL would cut a C string short when it is passed to the child, so such text is refused before
// anything starts.
void check_no_nul(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) py_util::raise(PyExc_ValueError, "embedded null byte");
}

const char* const kAllowedNames[] = {
    "PATH", "HOME", "USER", "LOGNAME", "LANG", "LANGUAGE", "TZ", "TMPDIR", "XDG_CONFIG_HOME",
    "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY",
    "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "GIT_SSL_CAINFO", "GIT_SSL_CAPATH", "GIT_SSL_NO_VERIFY",
    "GIT_SSH", "GIT_SSH_COMMAND", "GIT_SSH_VARIANT", "SSH_AUTH_SOCK", "GIT_ASKPASS", "SSH_ASKPASS",
    "GIT_TERMINAL_PROMPT", "GIT_PROXY_COMMAND", "GIT_EXEC_PATH", "GIT_CONFIG_NOSYSTEM", "GIT_CONFIG_GLOBAL",
    "GIT_CONFIG_SYSTEM", "GIT_CONFIG_COUNT"};
// GIT_TRACE*: diagnostics the developer asks for (what git prints is redacted).
const char* const kAllowedPrefixes[] = {"LC_", "GIT_CONFIG_KEY_", "GIT_CONFIG_VALUE_", "GIT_TRACE", "GIT_CURL_VERBOSE",
                                        "GIT_HTTP_"};

}  // namespace

std::vector<std::string> allowed_environ() {
  std::vector<std::string> out;
  for (std::string& e : proc::current_environ()) {
    // An entry without '=' gets npos from find, so substr takes the whole entry as its name.
    std::string_view name = std::string_view(e).substr(0, e.find('='));
    bool keep = false;
    for (const char* n : kAllowedNames) keep = keep || name == n;
    // rfind(p, 0) == 0 is a starts-with test. For example, LC_ALL and GIT_TRACE_PACKET pass by
    // prefix, while GIT_DIR matches neither table and is dropped.
    for (const char* p : kAllowedPrefixes) keep = keep || name.rfind(p, 0) == 0;
    if (keep) out.push_back(std::move(e));
  }
  return out;
}

Output run(const Call& call) {
  // Raises the same exception type and message as indexing an empty list, before any other check
  // runs.
  if (call.argv.empty()) py_util::raise(PyExc_IndexError, "list index out of range");
  for (const auto& a : call.argv) check_no_nul(a);
  proc::Spec spec;
  spec.argv = call.argv;
  if (call.env) {
    for (const auto& e : *call.env) check_no_nul(e);
    // A caller's env replaces the filter entirely; it is not merged with allowed_environ().
    spec.env = call.env;
  } else {
    spec.env = allowed_environ();
  }
  if (call.cwd) {
    check_no_nul(*call.cwd);
    // subprocess changes into cwd="" and fails; an empty folder name is not
    // "the current folder".
    if (call.cwd->empty()) py_util::raise_oserror(ENOENT, "");
    spec.cwd = *call.cwd;
  }
  spec.in = proc::Redirect::inherit();
  // Output that is not captured goes to the null device, not to the runner's own standard output.
  spec.out = call.capture_out ? proc::Redirect::pipe() : proc::Redirect::null();
  spec.err = proc::Redirect::pipe();
  proc::Result r = proc::run(spec);
  return {r.returncode, std::move(r.out), std::move(r.err)};
}

void refuse_option_like(py::handle ref, const char* what) {
  // Only the first code point is examined, and an empty string passes. ref must be a str, since
  // the PyUnicode macros read it directly.
  if (PyUnicode_GET_LENGTH(ref.ptr()) > 0 && PyUnicode_READ_CHAR(ref.ptr(), 0) == '-')
    py_util::raise(PyExc_ValueError, std::string(what) + " must not start with '-': " + text::to_utf8(py::repr(ref)));
}

}  // namespace vm::git
