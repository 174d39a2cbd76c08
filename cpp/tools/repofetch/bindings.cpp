// tools.repofetch: argument checks and conversions; the work is in gitfetch.
#include <pybind11/pybind11.h>

#include "common/pyfunc.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "tools/repofetch/gitfetch.hpp"

namespace py = pybind11;
using namespace vm;

namespace {

[[noreturn]] void wrong_type(const char* name, const char* expected, py::handle got) {
  py_util::raise(PyExc_TypeError, std::string("Argument '") + name + "' has incorrect type (expected " + expected +
                                      ", got " + py_util::type_name(got.ptr()) + ")");
}

void check_str(py::handle v, const char* name, bool none_ok = false) {
  if (PyUnicode_CheckExact(v.ptr()) || (none_ok && v.is_none())) return;
  wrong_type(name, "str", v);
}

// An int parameter: an int stays, any other number goes through int().
py::object convert_int(py::handle v, const char* name) {
  if (v.is_none() || PyLong_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
  PyNumberMethods* nb = Py_TYPE(v.ptr())->tp_as_number;
  bool number = PyLong_Check(v.ptr()) || (nb && (nb->nb_index || nb->nb_int || nb->nb_float));
  if (!number) wrong_type(name, "int", v);
  PyObject* r = PyNumber_Long(v.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

bool non_empty(py::handle s) { return !s.is_none() && PyUnicode_GET_LENGTH(s.ptr()) > 0; }

// A ref or branch from outside must not be taken for an option.
void refuse_option_like(py::handle ref, const char* what) {
  if (PyUnicode_GET_LENGTH(ref.ptr()) > 0 && PyUnicode_READ_CHAR(ref.ptr(), 0) == '-')
    py_util::raise(PyExc_ValueError, std::string(what) + " must not start with '-': " + text::to_utf8(py::repr(ref)));
}

// The UTF-8 bytes of "x-access-token:" + token, Base64-encoded. A token
// that UTF-8 cannot encode raises the interpreter's UnicodeEncodeError.
std::string credentials_b64(py::handle token) {
  py::object joined = py::str("x-access-token:") + py::reinterpret_borrow<py::object>(token);
  PyObject* b = PyUnicode_AsUTF8String(joined.ptr());
  if (!b) throw py::error_already_set();
  py::bytes bytes = py::reinterpret_steal<py::bytes>(b);
  return repofetch::base64(std::string_view(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b))));
}

std::string fs(std::string_view utf8) { return text::fspath(text::to_py(utf8)); }

// The header setting and the secrets to redact, when a token is given.
void add_token(repofetch::GitCall& call, py::handle url, py::handle token) {
  if (!non_empty(token)) return;
  std::string b64 = credentials_b64(token);
  repofetch::HeaderSetting h = repofetch::extraheader_config(text::to_utf8(url), b64);
  call.header = repofetch::HeaderSetting{fs(h.key), fs(h.value)};
  call.secrets = {text::to_utf8(token), b64};
}

std::string depth_arg(const py::object& depth) { return "--depth=" + std::string(py::str(depth)); }

py::object git_clone(py::object url, py::object dest, py::object token, py::object branch, py::object depth) {
  depth = convert_int(depth, "depth");
  check_str(url, "url");
  check_str(dest, "dest");
  check_str(token, "token", true);
  check_str(branch, "branch", true);
  if (non_empty(branch)) refuse_option_like(branch, "branch");
  repofetch::GitCall call;
  call.action = "git clone";
  call.transfer_limits = true;
  add_token(call, url, token);
  call.argv = {"git", "clone"};
  if (!depth.is_none()) call.argv.push_back(depth_arg(depth));
  if (non_empty(branch)) {
    call.argv.push_back("--branch");
    call.argv.push_back(text::fspath(branch));
  }
  call.argv.push_back("--");
  call.argv.push_back(text::fspath(url));
  call.argv.push_back(text::fspath(dest));
  repofetch::run_git(call);
  return py::none();
}

py::object git_fetch(py::object url, py::object dest, py::object ref, py::object token, py::object depth) {
  depth = convert_int(depth, "depth");
  check_str(url, "url");
  check_str(dest, "dest");
  check_str(ref, "ref");
  check_str(token, "token", true);
  refuse_option_like(ref, "ref");
  repofetch::GitCall call;
  call.action = "git fetch";
  call.transfer_limits = true;
  add_token(call, url, token);
  call.argv = {"git", "fetch"};
  if (!depth.is_none()) call.argv.push_back(depth_arg(depth));
  call.argv.push_back("--");
  call.argv.push_back("origin");
  call.argv.push_back(text::fspath(ref));
  call.cwd = text::fspath(dest);
  repofetch::run_git(call);
  return py::none();
}

py::object extraheader_config(py::object url, py::object token) {
  check_str(url, "url");
  check_str(token, "token");
  repofetch::HeaderSetting h = repofetch::extraheader_config(text::to_utf8(url), credentials_b64(token));
  return py::make_tuple(text::to_py(h.key), text::to_py(h.value));
}

py::object run(py::object cmd, py::object cwd, py::object action) {
  if (!PyList_CheckExact(cmd.ptr())) wrong_type("cmd", "list", cmd);
  check_str(cwd, "cwd", true);
  check_str(action, "action");
  repofetch::GitCall call;
  call.action = text::to_utf8(action);
  for (py::handle a : cmd) call.argv.push_back(text::fspath(a));
  if (!cwd.is_none()) call.cwd = text::fspath(cwd);
  repofetch::run_git(call);
  return py::none();
}

}  // namespace

PYBIND11_MODULE(repofetch, m) {
  m.doc() = "git clone and fetch with the access token sent as an HTTP header, never in the URL.";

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
  pyfunc::define(m, {"_extraheader_config", "url, token",
                     {{"url", "str"}, {"token", "str"}, {"return", "tuple[str, str]"}}, ""},
                 py::cpp_function(&extraheader_config));
  pyfunc::define(m, {"_run", "cmd, *, cwd=None, action",
                     {{"cmd", "list[str]"}, {"cwd", "str | None"}, {"action", "str"}, {"return", "None"}}, ""},
                 py::cpp_function(&run));
}
