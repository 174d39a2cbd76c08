// tools.repofetch: argument checks and conversions; the work is in gitfetch.
#include <pybind11/pybind11.h>

#include "common/module_init.hpp"
#include "common/git.hpp"
#include "common/pyfunc.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "common/typedargs.hpp"
#include "tools/repofetch/gitfetch.hpp"

namespace py = pybind11;
using namespace vm;

namespace {



// An int parameter: an int stays, any other number goes through int().
py::object convert_int(py::handle v, const char* name) {
  // None and exact ints pass through untouched, so depth=None later means no --depth option and
  // depth=3 stays 3; int subclasses such as bool take the int() path below, so True becomes 1.
  if (v.is_none() || PyLong_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
  PyNumberMethods* nb = Py_TYPE(v.ptr())->tp_as_number;
  // Counted as numeric: any int subclass, or a type filling nb_index, nb_int or nb_float; anything
  // else goes to typedargs::refuse with the parameter name and "int".
  bool number = PyLong_Check(v.ptr()) || (nb && (nb->nb_index || nb->nb_int || nb->nb_float));
  if (!number) typedargs::refuse(v, name, "int");
  // PyNumber_Long behaves as int(v), so 2.7 becomes 2; a NULL result leaves the interpreter's
  // error set, rethrown as error_already_set.
  PyObject* r = PyNumber_Long(v.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// Expects None or a str, which every caller has checked with typedargs first, because
// PyUnicode_GET_LENGTH does no type check; None and "" both count as absent.
bool non_empty(py::handle s) { return !s.is_none() && PyUnicode_GET_LENGTH(s.ptr()) > 0; }

// The UTF-8 bytes of "x-access-token:" + token, Base64-encoded. A token
// that UTF-8 cannot encode raises the interpreter's UnicodeEncodeError.
std::string credentials_b64(py::handle token) {
  // The concatenation is done on Python str objects and then encoded as a whole, so the header
  // carries exactly the UTF-8 of the prefix plus the token.
  py::object joined = py::str("x-access-token:") + py::reinterpret_borrow<py::object>(token);
  PyObject* b = PyUnicode_AsUTF8String(joined.ptr());
  if (!b) throw py::error_already_set();
  // `bytes` owns the new reference, keeping b's buffer alive while base64 reads it and releasing
  // it on every exit.
  py::bytes bytes = py::reinterpret_steal<py::bytes>(b);
  return repofetch::base64(std::string_view(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b))));
}

// A None or empty token gives a remote with no header and no secrets; otherwise both the raw token
// and its Base64 credentials go to repofetch::remote, so both are redacted from failure texts.
repofetch::Remote remote_of(py::handle url, py::handle token) {
  if (!non_empty(token)) return repofetch::remote(text::to_utf8(url), "", "");
  return repofetch::remote(text::to_utf8(url), text::to_utf8(token), credentials_b64(token));
}

std::optional<std::string> depth_text(const py::object& depth) {
  if (depth.is_none()) return std::nullopt;
  // str() of the already converted int, e.g. 1 gives "1", later written as --depth=1.
  return std::string(py::str(depth));
}

py::object git_clone(py::object url, py::object dest, py::object token, py::object branch, py::object depth) {
  // depth is converted before the other arguments are type-checked, so a bad depth is the error
  // reported first.
  depth = convert_int(depth, "depth");
  typedargs::str(url, "url");
  typedargs::str(dest, "dest");
  typedargs::str_or_none(token, "token");
  typedargs::str_or_none(branch, "branch");
  std::optional<std::string> branch_arg;
  // An empty branch is treated like None and adds no --branch option; a non-empty one is screened
  // by git::refuse_option_like before it reaches argv.
  if (non_empty(branch)) {
    git::refuse_option_like(branch, "branch");
    branch_arg = text::fspath(branch);
  }
  repofetch::clone(remote_of(url, token), text::fspath(dest), branch_arg, depth_text(depth));
  return py::none();
}

py::object git_fetch(py::object url, py::object dest, py::object ref, py::object token, py::object depth) {
  depth = convert_int(depth, "depth");
  typedargs::str(url, "url");
  typedargs::str(dest, "dest");
  typedargs::str(ref, "ref");
  typedargs::str_or_none(token, "token");
  // ref is required and screened; repofetch::fetch fetches from the clone's origin remote, so here
  // url only scopes the header and supplies the secrets.
  git::refuse_option_like(ref, "ref");
  repofetch::fetch(remote_of(url, token), text::fspath(dest), text::fspath(ref), depth_text(depth));
  return py::none();
}

py::object extraheader_config(py::object url, py::object token) {
  typedargs::str(url, "url");
  typedargs::str(token, "token");
  // Unlike git_clone, token may not be None here, and an empty token still yields a header whose
  // value is the Base64 of "x-access-token:" alone.
  repofetch::HeaderSetting h = repofetch::extraheader_config(text::to_utf8(url), credentials_b64(token));
  return py::make_tuple(text::to_py(h.key), text::to_py(h.value));
}

py::object run(py::object cmd, py::object cwd, py::object action) {
  typedargs::list(cmd, "cmd");
  typedargs::str_or_none(cwd, "cwd");
  typedargs::str(action, "action");
  // A bare GitCall: no header, transfer_limits false and no secrets, so no GIT_CONFIG_* entries
  // are added and failure text is not redacted.
  repofetch::GitCall call;
  call.action = text::to_utf8(action);
  // Every element of cmd, including the program name, is converted by text::fspath and used as
  // argv in order.
  for (py::handle a : cmd) call.argv.push_back(text::fspath(a));
  if (!cwd.is_none()) call.cwd = text::fspath(cwd);
  repofetch::run_git(call);
  return py::none();
}

}  // namespace

VELMORA_MODULE(VELMORA_MODULE_NAME, m) {
  m.doc() = "git clone and fetch with the access token sent as an HTTP header, never in the URL.";

  // The declared parameter order matches the C++ functions: url, dest, token, branch, depth for
  // git_clone, and likewise for git_fetch and _run.
  pyfunc::define(m, {"git_clone", "url, dest, *, token=None, branch=None, depth=1",
                     {{"url", "str"}, {"dest", "str"}, {"token", "str | None"}, {"branch", "str | None"},
                      {"depth", "int | None"}, {"return", "None"}},
                     "Clone `url` (a plain https URL - no embedded credentials) into `dest`."},
                 py::cpp_function(&git_clone));
  pyfunc::define(m, {"git_fetch", "url, dest, ref, *, token=None, depth=1",
                     {{"url", "str"}, {"dest", "str"}, {"ref", "str"}, {"token", "str | None"},
                      {"depth", "int | None"}, {"return", "None"}},
                     "Fetch `ref` from `url` into the repo already cloned at `dest`."},
                 py::cpp_function(&git_fetch));
  // _extraheader_config returns the same key and value that remote() places in the header setting,
  // as str rather than file-system bytes.
  pyfunc::define(m, {"_extraheader_config", "url, token",
                     {{"url", "str"}, {"token", "str"}, {"return", "tuple[str, str]"}}, ""},
                 py::cpp_function(&extraheader_config));
  pyfunc::define(m, {"_run", "cmd, *, cwd=None, action",
                     {{"cmd", "list[str]"}, {"cwd", "str | None"}, {"action", "str"}, {"return", "None"}}, ""},
                 py::cpp_function(&run));
}
