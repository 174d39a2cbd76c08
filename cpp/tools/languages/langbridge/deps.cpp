// Dependency installation: pip in a child process of the running
// interpreter, its output captured and shown, its failure only reported.
//
// The entries come from the customer's repository. pip reads an option
// anywhere in its argument list, so an entry such as "--index-url=..." or
// "--target=/" would change where packages come from or go: only the three
// file options a requirements list may hold pass, each split into option and
// value the way pip reads them from a file.
#include <cstring>
#include <string>
#include <string_view>

#include "common/proc.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "tools/languages/langbridge/langbridge.hpp"

namespace vm::langbridge {

const char* const kSecretVariables[] = {"VELMORA_RUNNER_TOKEN", "VELMORA_RUNNER_GIT_PAT", "OPENAI_API_KEY",
                                        "ANTHROPIC_API_KEY"};
const size_t kSecretVariableCount = sizeof(kSecretVariables) / sizeof(kSecretVariables[0]);

namespace {

struct FileOption {
  const char* short_form;
  const char* long_form;
};
constexpr FileOption kFileOptions[] = {
    {"-r", "--requirement"},
    {"-c", "--constraint"},
    {"-e", "--editable"},
};

py::str slice_from(const py::str& s, Py_ssize_t start) {
  PyObject* r = PyUnicode_Substring(s.ptr(), start, PyUnicode_GET_LENGTH(s.ptr()));
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(r);
}

bool starts_with(const py::str& s, const char* prefix) {
  Py_ssize_t n = static_cast<Py_ssize_t>(std::strlen(prefix));
  if (PyUnicode_GET_LENGTH(s.ptr()) < n) return false;
  for (Py_ssize_t i = 0; i < n; ++i)
    if (PyUnicode_READ_CHAR(s.ptr(), i) != static_cast<Py_UCS4>(prefix[i])) return false;
  return true;
}

std::vector<py::object> option_and_value(const char* option, const py::str& value) {
  std::vector<py::object> out{py::str(option)};
  py::str v = value.attr("strip")();
  if (PyUnicode_GET_LENGTH(v.ptr()) > 0) out.push_back(v);
  return out;
}

[[noreturn]] void refuse(const py::str& entry) {
  py_util::raise(PyExc_ValueError, "refusing the pip option " + text::to_utf8(py::repr(entry)) +
                                       ": only -r/--requirement, -c/--constraint and -e/--editable entries are "
                                       "installed");
}

}  // namespace

std::vector<py::object> pip_arguments(const py::str& entry) {
  if (!starts_with(entry, "-")) return {entry};
  for (const FileOption& o : kFileOptions) {
    Py_ssize_t long_len = static_cast<Py_ssize_t>(std::strlen(o.long_form));
    if (starts_with(entry, o.long_form)) {
      if (PyUnicode_GET_LENGTH(entry.ptr()) == long_len) return {entry};
      Py_UCS4 next = PyUnicode_READ_CHAR(entry.ptr(), long_len);
      if (next == '=') return {py::str(o.long_form), slice_from(entry, long_len + 1)};
      if (Py_UNICODE_ISSPACE(next)) return option_and_value(o.long_form, slice_from(entry, long_len));
      refuse(entry);  // a longer option name ("--requirements", "--editable-mode")
    }
    if (starts_with(entry, o.short_form) && !starts_with(entry, "--")) {
      if (PyUnicode_GET_LENGTH(entry.ptr()) == 2) return {entry};
      return option_and_value(o.short_form, slice_from(entry, 2));
    }
  }
  refuse(entry);
}

py::object install_dependencies(py::object, py::object packages) {
  check_list(packages, "packages", false);
  py::list list = py::reinterpret_borrow<py::list>(packages);
  if (list.empty()) return py::none();

  py::str joined = py::str(", ").attr("join")(list);  // TypeError for an entry that is not text
  std::vector<py::object> args;
  for (py::handle item : list) {
    std::vector<py::object> part = pip_arguments(py::reinterpret_borrow<py::str>(item));
    args.insert(args.end(), part.begin(), part.end());
  }

  py_util::print("[deps] Installing " + std::to_string(list.size()) + " package(s): " + text::to_utf8(joined));

  py::object executable = py::module_::import("sys").attr("executable");
  proc::Spec spec;
  spec.argv = {text::fspath(executable), "-m", "pip", "install", "-q", "--no-warn-script-location"};
  for (const py::object& a : args) spec.argv.push_back(text::fspath(a));
  std::vector<std::string> env;
  for (std::string& var : proc::current_environ()) {
    std::string_view name = std::string_view(var).substr(0, var.find('='));
    bool secret = false;
    for (size_t i = 0; i < kSecretVariableCount; ++i) secret = secret || name == kSecretVariables[i];
    if (!secret) env.push_back(std::move(var));
  }
  spec.env = std::move(env);
  spec.in = proc::Redirect::inherit();
  spec.out = proc::Redirect::pipe();
  spec.err = proc::Redirect::pipe();
  proc::Result r = proc::run(spec);

  // Text as subprocess gives it (the locale's encoding, universal newlines),
  // except that bytes the encoding cannot decode become U+FFFD instead of
  // raising: pip's output must never make the install fail.
  py::str encoding = py::module_::import("locale").attr("getpreferredencoding")(false);
  std::string enc = text::to_utf8(encoding);
  PyObject* decoded = PyUnicode_Decode(r.err.data(), static_cast<Py_ssize_t>(r.err.size()), enc.c_str(), "replace");
  if (!decoded) throw py::error_already_set();
  py::str err = py::reinterpret_steal<py::str>(decoded);
  err = err.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");
  if (PyUnicode_GET_LENGTH(err.ptr()) > 0)
    py_util::print("[deps] pip stderr:\n" + text::to_utf8(err.attr("strip")()));
  if (r.returncode != 0) {
    py_util::print("[deps] pip install exited " + std::to_string(r.returncode) + " \u2014 continuing");
  } else {
    py_util::print("[deps] Install complete");
  }
  return py::none();
}

}  // namespace vm::langbridge
