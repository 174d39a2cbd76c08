// Internal module that exposes the shared native helpers to the test suite,
// so that each one is checked once against the interpreter itself.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/argcheck.hpp"
#include "common/fsutil.hpp"
#include "common/json.hpp"
#include "common/jsondoc.hpp"
#include "common/proc.hpp"
#include "common/pyfunc.hpp"
#include "common/pyparse.hpp"
#include "common/pysource.hpp"
#include "common/stackworker.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "common/textmode.hpp"

namespace py = pybind11;
using namespace vm;

namespace {
py::bytes b(const std::string& s) { return py::bytes(s); }
std::string s_of(py::handle h) { return text::to_utf8(h); }
py::list str_list(const std::vector<std::string_view>& v) {
  py::list out;
  for (auto x : v) out.append(text::to_py(x));
  return out;
}
}  // namespace

PYBIND11_MODULE(_common, m) {
  m.doc() = "Shared native helpers, exposed for tests.";

  m.def("json_dumps", [](py::handle obj, py::object indent, bool ensure_ascii, bool escape_del, py::object separators,
                         bool script_safe) {
    json::Options o = json::Options::python(indent.is_none() ? -1 : indent.cast<int>(), ensure_ascii);
    o.escape_del = escape_del;
    o.script_safe = script_safe;
    if (!separators.is_none()) {
      auto t = separators.cast<py::tuple>();
      o.item_sep = s_of(t[0]);
      o.key_sep = s_of(t[1]);
    }
    return text::to_py(json::dumps(obj, o));
  }, py::arg("obj"), py::arg("indent") = py::none(), py::arg("ensure_ascii") = true, py::arg("escape_del") = true,
     py::arg("separators") = py::none(), py::arg("script_safe") = false);
  m.def("json_writer_demo", [](int indent) {
    // A fixed document built through the streaming writer.
    json::Writer w(json::Options::python(indent));
    w.begin_object();
    w.key("name");
    w.string("caf\xc3\xa9 \xf0\x9f\x98\x80");
    w.key("lines");
    w.begin_array();
    w.integer(1);
    w.integer(-20);
    w.end_array();
    w.key("empty");
    w.begin_array();
    w.end_array();
    w.key("obj");
    w.begin_object();
    w.end_object();
    w.key("nested");
    w.begin_object();
    w.key("x");
    w.number(100.0);
    w.key("y");
    w.boolean(false);
    w.key("z");
    w.null();
    w.key("py");
    w.py_value(py::make_tuple(1, py::dict(py::arg("a") = py::list())));
    w.end_object();
    w.end_object();
    return text::to_py(w.take());
  });
  m.def("float_repr", &json::float_repr);

  m.def("strip", [](py::handle s) { return text::to_py(text::strip(s_of(s))); });
  m.def("lstrip", [](py::handle s) { return text::to_py(text::lstrip(s_of(s))); });
  m.def("rstrip", [](py::handle s) { return text::to_py(text::rstrip(s_of(s))); });
  m.def("splitlines", [](py::handle s, bool keepends) { return str_list(text::splitlines(s_of(s), keepends)); },
        py::arg("s"), py::arg("keepends") = false);
  m.def("split_ws", [](py::handle s) { return str_list(text::split_ws(s_of(s))); });
  m.def("isspace", [](int cp) { return text::is_space(static_cast<char32_t>(cp)); });
  m.def("isword", [](int cp) { return text::is_word(static_cast<char32_t>(cp)); });
  m.def("isidentifier", [](py::handle s) { return text::is_identifier(s_of(s)); });
  m.def("indent_width", [](py::handle s) { return text::indent_width(s_of(s)); });
  m.def("cp_len", [](py::handle s) { return text::cp_len(s_of(s)); });
  m.def("universal_newlines", [](py::bytes s) { return b(text::universal_newlines(std::string(s))); });
  m.def("decode_utf8_strict", [](py::bytes s) { return text::to_py(text::decode_utf8_strict(std::string(s))); });

  m.def("normpath", [](py::handle p) { return text::fs_to_py(fs::normpath(text::fspath(p))); });
  m.def("abspath", [](py::handle p) { return text::fs_to_py(fs::abspath(text::fspath(p))); });
  m.def("realpath", [](py::handle p) { return text::fs_to_py(fs::realpath(text::fspath(p))); });
  m.def("relpath", [](py::handle p, py::handle start) {
    return text::fs_to_py(fs::relpath(text::fspath(p), text::fspath(start)));
  });
  m.def("splitext", [](py::handle p) {
    auto [a, e] = fs::splitext(text::fspath(p));
    return py::make_tuple(text::fs_to_py(a), text::fs_to_py(e));
  });
  m.def("join", [](py::handle a, py::handle c) { return text::fs_to_py(fs::join(text::fspath(a), text::fspath(c))); });
  m.def("dirname", [](py::handle p) { return text::fs_to_py(fs::dirname(text::fspath(p))); });
  m.def("basename", [](py::handle p) { return text::fs_to_py(fs::basename(text::fspath(p))); });
  m.def("is_safe_name_part", [](py::handle p) { return fs::is_safe_name_part(s_of(p)); });
  m.def("is_within", [](py::handle root, py::handle p) { return fs::is_within(text::fspath(root), text::fspath(p)); });
  m.def("is_regular_file_within", [](py::handle root, py::handle p) {
    return fs::is_regular_file_within(fs::realpath(text::fspath(root)), text::fspath(p));
  });
  m.def("read_text", [](py::handle p) { return text::to_py(fs::read_text(text::fspath(p))); });
  m.def("write_file", [](py::handle p, py::bytes data) { fs::write_file(text::fspath(p), std::string(data)); });
  m.def("atomic_write", [](py::handle p, py::bytes data) { fs::atomic_write(text::fspath(p), std::string(data)); });
  m.def("makedirs", [](py::handle p, bool exist_ok) { fs::makedirs(text::fspath(p), exist_ok); },
        py::arg("p"), py::arg("exist_ok") = true);
  m.def("copy2", [](py::handle a, py::handle c) { fs::copy2(text::fspath(a), text::fspath(c)); });
  m.def("copytree", [](py::handle a, py::handle c, bool exist_ok) { fs::copytree(text::fspath(a), text::fspath(c), exist_ok); });
  m.def("rmtree_quiet", [](py::handle p) { fs::rmtree_quiet(text::fspath(p)); });
  m.def("walk", [](py::handle top) {
    py::list out;
    fs::walk(text::fspath(top), [&](const std::string& d, std::vector<std::string>& dirs, std::vector<std::string>& files) {
      py::list pd, pf;
      for (auto& x : dirs) pd.append(text::fs_to_py(x));
      for (auto& x : files) pf.append(text::fs_to_py(x));
      out.append(py::make_tuple(text::fs_to_py(d), pd, pf));
      return true;
    });
    return out;
  });

  m.def("run", [](std::vector<std::string> argv, std::optional<std::vector<std::string>> env, std::string cwd,
                  std::string input, double timeout, bool capture, std::string stderr_file, bool new_session) {
    proc::Spec s;
    s.argv = std::move(argv);
    s.env = std::move(env);
    s.cwd = std::move(cwd);
    if (!input.empty()) {
      s.in = proc::Redirect::pipe();
      s.input = std::move(input);
    }
    s.timeout = timeout;
    if (capture) {
      s.out = proc::Redirect::pipe();
      s.err = proc::Redirect::pipe();
    }
    if (!stderr_file.empty()) s.err = proc::Redirect::file(stderr_file);
    s.new_session = new_session;
    proc::Result r = proc::run(s);
    return py::make_tuple(r.returncode, r.timed_out, py::bytes(r.out), py::bytes(r.err));
  }, py::arg("argv"), py::arg("env") = py::none(), py::arg("cwd") = "", py::arg("input") = "",
     py::arg("timeout") = -1.0, py::arg("capture") = true, py::arg("stderr_file") = "", py::arg("new_session") = false);

  m.def("try_parse", [](py::handle src) -> py::object {
    auto t = pyparse::try_parse(src);
    return t ? *t : py::none();
  });
  m.def("parse", [](py::handle src) { return pyparse::parse(src); });
  m.def("in_big_stack", [](py::function f) {
    py::object r;
    pyparse::with_big_stack([&] { r = f(); });
    return r;
  });
  m.def("stack_worker_parse", [](py::list sources) {
    stackworker::StackWorker worker;
    py::list out;
    for (py::handle s : sources) {
      auto t = worker.try_parse(s);
      out.append(t ? *t : py::none());
    }
    return out;
  });
  m.def("stack_worker_run", [](py::list fns) {
    stackworker::StackWorker worker;
    py::list out;
    for (py::handle f : fns) {
      py::object r;
      worker.run([&] { r = py::reinterpret_borrow<py::object>(f)(); });
      out.append(r);
    }
    return out;
  });
  m.def("def_line_name", [](py::handle line) -> py::object {
    std::string l = s_of(line);
    auto n = pysource::def_line_name(l);
    if (!n) return py::none();
    return text::to_py(*n);
  });
  m.def("loc_no_comments", [](std::vector<std::string> lines) {
    std::vector<std::string_view> v(lines.begin(), lines.end());
    return pysource::loc_no_comments(v);
  });
  m.def("print_line", [](py::handle s) { py_util::print(s_of(s)); });
  m.def("require_list", [](py::handle o) { py_util::require_list(o, "value must be a list"); });

  // argcheck: one entry point per check, selected by name.
  m.def("argcheck", [](const std::string& kind, py::handle v) -> py::object {
    if (kind == "str") { argcheck::str(v, "x"); return py::none(); }
    if (kind == "str_or_none") { argcheck::str_or_none(v, "x"); return py::none(); }
    if (kind == "list") { argcheck::list(v, "x"); return py::none(); }
    if (kind == "list_or_none") { argcheck::list_or_none(v, "x"); return py::none(); }
    if (kind == "dict") { argcheck::dict(v, "x"); return py::none(); }
    if (kind == "int") return argcheck::to_int(v, "x");
    if (kind == "int_or_none") return argcheck::to_int_or_none(v, "x");
    if (kind == "float") return argcheck::to_float(v, "x");
    if (kind == "float_or_none") return argcheck::to_float_or_none(v, "x");
    if (kind == "bool") return argcheck::to_bool(v);
    throw py::value_error("unknown check " + kind);
  });

  pyfunc::define(m, {"pyfunc_demo", "a, b=2, *, c, d=None", {{"a", "int"}, {"c", "str | None"}, {"return", "tuple"}},
                     "Hands its bound arguments back."},
                 py::cpp_function([](py::object a, py::object b, py::object c, py::object d) {
                   return py::make_tuple(a, b, c, d);
                 }));
  m.def("textmode_decode", [](py::bytes data) { return textmode::decode(std::string(data)); });
  m.def("textmode_decode_lenient",
        [](py::bytes data) { return text::to_py(textmode::decode_lenient_utf8(std::string(data))); });

  // The native JSON document reader: loads as json.loads, and a parsed
  // document written back with json.dumps's layout.
  m.def("jsondoc_loads", [](py::bytes data) {
    auto doc = jsondoc::Document::parse(std::string(data));
    return doc.to_py(doc.root());
  });
  m.def("jsondoc_dumps", [](py::bytes data, py::object indent, bool ensure_ascii, bool escape_del, bool script_safe) {
    auto doc = jsondoc::Document::parse(std::string(data));
    json::Options o = json::Options::python(indent.is_none() ? -1 : indent.cast<int>(), ensure_ascii);
    o.escape_del = escape_del;
    o.script_safe = script_safe;
    std::string out;
    doc.append(out, doc.root(), o, 0);
    return text::to_py(out);
  }, py::arg("data"), py::arg("indent") = py::none(), py::arg("ensure_ascii") = true, py::arg("escape_del") = true,
     py::arg("script_safe") = false);
}
