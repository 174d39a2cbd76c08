#include "tools/testing/validate/loader.hpp"

#include <string_view>
#include <unordered_map>

#include "common/argcheck.hpp"
#include "common/fsutil.hpp"
#include "common/pyutil.hpp"
#include "common/runnerhide.hpp"
#include "common/text.hpp"
#include "tools/testing/validate/literal.hpp"

namespace vm::validate {

namespace {

// Interpreter objects looked up once and kept for the life of the process
// (never released: they outlive every call, and releasing them during
// interpreter shutdown would run after the interpreter is gone).
PyObject* cached_attr(PyObject*& slot, const char* module, const char* name) {
  if (!slot) slot = py::object(py::module_::import(module).attr(name)).release().ptr();
  return slot;
}

PyObject* literal_eval_fn() {
  static PyObject* fn = nullptr;
  return cached_attr(fn, "ast", "literal_eval");
}

bool is_ascii_ident_start(Py_UCS4 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// Searches one line for  def\s+([A-Za-z_]\w*)\s*\(  with re's Unicode
// classes. Returns the name's span or (-1, -1).
std::pair<Py_ssize_t, Py_ssize_t> find_def(PyObject* s) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  auto at = [&](Py_ssize_t i) -> Py_UCS4 { return i < n ? PyUnicode_READ(kind, data, i) : 0; };
  for (Py_ssize_t i = 0; i + 3 <= n; ++i) {
    if (at(i) != 'd' || at(i + 1) != 'e' || at(i + 2) != 'f') continue;
    Py_ssize_t j = i + 3;
    if (j >= n || !text::is_space(at(j))) continue;
    while (j < n && text::is_space(at(j))) ++j;
    if (j >= n || !is_ascii_ident_start(at(j))) continue;
    Py_ssize_t k = j + 1;
    while (k < n && text::is_word(at(k))) ++k;
    Py_ssize_t m = k;
    while (m < n && text::is_space(at(m))) ++m;
    if (m < n && at(m) == '(') return {j, k};
  }
  return {-1, -1};
}

// The line without trailing white space (str.rstrip()), as UTF-8 bytes;
// lone surrogates raise UnicodeEncodeError as the utf-8 file would.
void append_rstripped(std::string& out, PyObject* s) {
  Py_ssize_t end = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  while (end > 0 && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1))) --end;
  PyObject* sub = PyUnicode_Substring(s, 0, end);
  if (!sub) throw py::error_already_set();
  py::object hold = py::reinterpret_steal<py::object>(sub);
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(sub, &len);
  if (!utf8) throw py::error_already_set();
  out.append(utf8, static_cast<size_t>(len));
}

// ---- compiled code, kept while the file's bytes are unchanged ------------

struct CodeEntry {
  std::string source;
  PyObject* code = nullptr;  // owned
  PyObject* spec = nullptr;  // owned: the module spec made for `name`
  std::string name;
};

std::unordered_map<std::string, CodeEntry>& code_cache() {
  static auto* cache = new std::unordered_map<std::string, CodeEntry>();
  return *cache;
}

constexpr size_t kMaxCachedFiles = 256;

PyObject* spec_from_file_location() {
  static PyObject* fn = nullptr;
  return cached_attr(fn, "importlib.util", "spec_from_file_location");
}

// The module spec and the code object of the file's present text. The code
// is compiled as the source loader compiles it (bytes, so a coding
// declaration counts; dont_inherit) but straight from the text just read.
std::pair<py::object, py::object> spec_and_code(py::handle file_path, py::handle func_name) {
  std::string path = text::fspath(file_path);
  std::string name = text::to_utf8(func_name);
  // The file was written a moment ago, but into a folder customer code may
  // write (and, in the in-process checks, customer code ran since): read
  // without following a link or waiting on a pipe, and bounded.
  std::string source = fs::read_bounded(path, fs::kResultFileCap);
  auto& cache = code_cache();
  auto it = cache.find(path);
  if (it != cache.end() && it->second.source == source && it->second.name == name)
    return {py::reinterpret_borrow<py::object>(it->second.spec), py::reinterpret_borrow<py::object>(it->second.code)};

  PyObject* spec_raw = PyObject_CallFunctionObjArgs(spec_from_file_location(), func_name.ptr(), file_path.ptr(), nullptr);
  if (!spec_raw) throw py::error_already_set();
  py::object spec = py::reinterpret_steal<py::object>(spec_raw);
  if (spec.is_none()) py_util::raise(PyExc_AttributeError, "'NoneType' object has no attribute 'loader'");
  py::object origin = spec.attr("origin");
  py::object code;
  if (it != cache.end() && it->second.source == source) {
    code = py::reinterpret_borrow<py::object>(it->second.code);
  } else {
    py::object compile = py::module_::import("builtins").attr("compile");
    code = compile(py::bytes(source), origin, "exec", py::arg("dont_inherit") = true);
  }
  if (it == cache.end() && cache.size() >= kMaxCachedFiles) {
    for (auto& [k, e] : cache) {
      Py_XDECREF(e.code);
      Py_XDECREF(e.spec);
    }
    cache.clear();
  }
  CodeEntry& e = cache[path];
  Py_XDECREF(e.code);
  Py_XDECREF(e.spec);
  e.source = std::move(source);
  e.name = std::move(name);
  e.code = code.inc_ref().ptr();
  e.spec = spec.inc_ref().ptr();
  return {spec, code};
}

// A new module for the spec, with the attributes importlib.util.module_from_spec
// gives a source file's module; not entered in sys.modules.
py::object new_module(py::handle func_name, const py::object& spec) {
  PyObject* m = PyModule_NewObject(func_name.ptr());
  if (!m) throw py::error_already_set();
  py::object module = py::reinterpret_steal<py::object>(m);
  module.attr("__loader__") = spec.attr("loader");
  module.attr("__package__") = spec.attr("parent");
  module.attr("__spec__") = spec;
  module.attr("__file__") = spec.attr("origin");
  module.attr("__cached__") = spec.attr("cached");
  return module;
}

}  // namespace

py::str extract_function_name(py::handle code_lines) {
  argcheck::list(code_lines, "code_lines");
  py::list lines = py::reinterpret_borrow<py::list>(code_lines);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.ptr()); ++i) {
    PyObject* line = PyList_GET_ITEM(lines.ptr(), i);
    if (!PyUnicode_Check(line)) {
      py_util::raise(PyExc_TypeError,
                     "expected string or bytes-like object, got '" + py_util::type_name(line) + "'");
    }
    auto [b, e] = find_def(line);
    if (b >= 0) {
      PyObject* name = PyUnicode_Substring(line, b, e);
      if (!name) throw py::error_already_set();
      return py::reinterpret_steal<py::str>(name);
    }
  }
  py_util::raise(PyExc_ValueError, "No function definition found in provided code.");
}

py::object write_function_to_file(py::handle code_lines, py::handle output_dir) {
  argcheck::list(code_lines, "code_lines");
  output_dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  py::str name = extract_function_name(code_lines);
  py::object path = output_dir.attr("__truediv__")(py::str(name) + py::str(".py"));
  if (path.ptr() == Py_NotImplemented) path = output_dir.attr("joinpath")(py::str(name) + py::str(".py"));
  // The folder may be a scratch folder customer code can write (test
  // generation's): the file replaces whatever stands at its name, reached
  // without following a link, and never written into a pipe.
  std::string root = fs::realpath(text::fspath(output_dir));
  std::string leaf = text::fspath(py::str(name) + py::str(".py"));
  fs::BeneathWrite how;
  how.replace_special = true;
  std::string content;
  py::list lines = py::reinterpret_borrow<py::list>(code_lines);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.ptr()); ++i) {
    PyObject* line = PyList_GET_ITEM(lines.ptr(), i);
    if (!PyUnicode_Check(line)) {
      // The lines before the bad one are written, as a line-by-line writer leaves them.
      fs::write_beneath(root, leaf, content, how);
      py_util::raise(PyExc_TypeError, "code line " + std::to_string(i) + " must be str, not " +
                                          py_util::type_name(line));
    }
    try {
      append_rstripped(content, line);
    } catch (py::error_already_set&) {
      fs::write_beneath(root, leaf, content, how);
      throw;
    }
    content.push_back('\n');
  }
  fs::write_beneath(root, leaf, content, how);
  return path;
}

py::object load_function_from_file(py::handle file_path, py::handle func_name) {
  argcheck::str(func_name, "func_name");
  auto [spec, code] = spec_and_code(file_path, func_name);
  py::object module = new_module(func_name, spec);
  PyObject* ns = PyModule_GetDict(module.ptr());  // borrowed
  if (!ns) throw py::error_already_set();
  // The file's top-level imports are the customer's: they find the
  // repository's own `tools`, `pipeline`, ... rather than the runner's.
  runnerhide::RunnerPackagesHidden hidden;
  PyObject* r = PyEval_EvalCode(code.ptr(), ns, ns);
  hidden.restore();
  if (!r) throw py::error_already_set();
  Py_DECREF(r);

  PyObject* fn = PyObject_GetAttr(module.ptr(), func_name.ptr());
  if (!fn) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    std::string where = text::to_utf8(py::str(file_path));
    py_util::raise(PyExc_AttributeError,
                   "Function '" + text::to_utf8(func_name) + "' not found in " + where);
  }
  return py::reinterpret_steal<py::object>(fn);
}

py::object load_named(py::handle file_path, py::handle code_lines) {
  py::str name = extract_function_name(code_lines);
  return load_function_from_file(file_path, name);
}

py::object call_function(py::handle file_path, py::handle code_lines, py::handle kwargs) {
  // Imports made by the call itself are the customer's too.
  runnerhide::RunnerPackagesHidden hidden;
  py::object fn = load_named(file_path, code_lines);
  PyObject* copy = PyDict_Copy(kwargs.ptr());
  if (!copy) throw py::error_already_set();
  py::object kw = py::reinterpret_steal<py::object>(copy);
  PyObject* r = PyObject_Call(fn.ptr(), py::tuple().ptr(), kw.ptr());
  hidden.restore();
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object parse_literal(py::handle v) {
  if (!PyUnicode_Check(v.ptr()) || PyUnicode_GET_LENGTH(v.ptr()) > kLiteralTextMax)
    return py::reinterpret_borrow<py::object>(v);
  if (auto simple = read_simple_literal(v.ptr())) return std::move(*simple);
  PyObject* r = PyObject_CallOneArg(literal_eval_fn(), v.ptr());
  if (r) return py::reinterpret_steal<py::object>(r);
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  PyErr_Clear();
  return py::reinterpret_borrow<py::object>(v);
}

py::object normalize_expected(py::handle expected) {
  argcheck::dict(expected, "expected");
  PyObject* d = expected.ptr();
  Py_ssize_t n = PyDict_GET_SIZE(d);
  if (n == 0) return py::none();
  if (n == 1) {
    PyObject* v = PyDict_GetItemString(d, "return_0");
    if (v) return parse_literal(v);
  }
  py::dict out;
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(d, &pos, &k, &v)) {
    py::object hold = py::reinterpret_borrow<py::object>(v);
    py::object value = parse_literal(hold);
    if (PyDict_SetItem(out.ptr(), k, value.ptr()) < 0) throw py::error_already_set();
  }
  return out;
}

std::string error_text(const py::error_already_set& e) {
  std::string name = py_util::type_name(e.value().ptr());
  PyObject* s = PyObject_Str(e.value().ptr());
  std::string msg;
  if (s) {
    msg = text::to_utf8(py::reinterpret_steal<py::str>(s));
  } else {
    PyErr_Clear();
    msg = "<exception str() failed>";
  }
  return name + ": " + msg;
}

}  // namespace vm::validate
