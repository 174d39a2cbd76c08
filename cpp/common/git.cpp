#include "common/git.hpp"

#include <cerrno>
#include <string_view>

#include "common/proc.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"

namespace vm::git {

namespace {

void check_no_nul(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) py_util::raise(PyExc_ValueError, "embedded null byte");
}

}  // namespace

Output run(const Call& call) {
  if (call.argv.empty()) py_util::raise(PyExc_IndexError, "list index out of range");
  for (const auto& a : call.argv) check_no_nul(a);
  proc::Spec spec;
  spec.argv = call.argv;
  if (call.env) {
    for (const auto& e : *call.env) check_no_nul(e);
    spec.env = call.env;
  }
  if (call.cwd) {
    check_no_nul(*call.cwd);
    // subprocess changes into cwd="" and fails; an empty folder name is not
    // "the current folder".
    if (call.cwd->empty()) py_util::raise_oserror(ENOENT, "");
    spec.cwd = *call.cwd;
  }
  spec.in = proc::Redirect::inherit();
  spec.out = call.capture_out ? proc::Redirect::pipe() : proc::Redirect::null();
  spec.err = proc::Redirect::pipe();
  proc::Result r = proc::run(spec);
  return {r.returncode, std::move(r.out), std::move(r.err)};
}

void refuse_option_like(py::handle ref, const char* what) {
  if (PyUnicode_GET_LENGTH(ref.ptr()) > 0 && PyUnicode_READ_CHAR(ref.ptr(), 0) == '-')
    py_util::raise(PyExc_ValueError, std::string(what) + " must not start with '-': " + text::to_utf8(py::repr(ref)));
}

}  // namespace vm::git
