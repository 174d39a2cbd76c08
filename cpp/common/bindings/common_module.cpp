// Internal module that exposes the shared native helpers to the test suite,
// so that each one is checked once against the interpreter itself.
#include <pybind11/pybind11.h>
#include <functional>
#include <pybind11/stl.h>

#include "common/module_init.hpp"
#include "common/argcheck.hpp"
#include "common/fsutil.hpp"
#include "common/json_writer.hpp"
#include "common/json_reader.hpp"
#include "common/cgroup.hpp"
#include "common/proc.hpp"
#include "common/sandbox.hpp"
#include "common/pyfunc.hpp"
#include "common/pyparse.hpp"
#include "common/pysource.hpp"
#include "common/stackworker.hpp"
#include "common/pyutil.hpp"
#include "common/relay.hpp"
#include "common/linedigest.hpp"
#include "common/shownoutput.hpp"
#include "common/text.hpp"
#include "common/textmode.hpp"

namespace py = pybind11;
using namespace vm;

namespace {
// Wraps a byte string as Python bytes, for helpers whose result is raw bytes rather than text.
py::bytes b(const std::string& s) { return py::bytes(s); }
// UTF-8 text of a Python object through text::to_utf8; every text parameter below that is not a
// path passes through it.
std::string s_of(py::handle h) { return text::to_utf8(h); }
// Each view becomes a Python str while the list is built, so views into a temporary string (such
// as the result of s_of inside the same call expression) are read before that string is destroyed.
py::list str_list(const std::vector<std::string_view>& v) {
  py::list out;
  for (auto x : v) out.append(text::to_py(x));
  return out;
}
}  // namespace

VELMORA_MODULE(VELMORA_MODULE_NAME, m) {
  m.doc() = "Shared native helpers, exposed for tests.";

  pyfunc::define(m, {"json_dumps", "obj, indent=None, ensure_ascii=True, escape_del=True, separators=None, script_safe=False", {}, ""}, py::cpp_function([](py::handle obj, py::object indent, bool ensure_ascii, bool escape_del, py::object separators,
                         bool script_safe) {
    // An indent of None is passed on as -1, as the other entries here do for no indentation;
    // ensure_ascii goes to Options::python, and escape_del and script_safe are set on the result
    // afterwards.
    json::Options o = json::Options::python(indent.is_none() ? -1 : indent.cast<int>(), ensure_ascii);
    o.escape_del = escape_del;
    o.script_safe = script_safe;
    // separators, when given, is cast to a tuple whose first item becomes the item separator and
    // second the key separator, in json.dumps's order.
    if (!separators.is_none()) {
      auto t = separators.cast<py::tuple>();
      o.item_sep = s_of(t[0]);
      o.key_sep = s_of(t[1]);
    }
    return text::to_py(json::dumps(obj, o));
  }));
  pyfunc::define(m, {"json_writer_demo", "indent", {}, ""}, py::cpp_function([](int indent) {
    // A fixed document built through the streaming writer.
    json::Writer w(json::Options::python(indent));
    // Each value inside an object follows a key() call, and every begin_ call is closed by its
    // end_ call in reverse order of opening.
    w.begin_object();
    w.key("name");
    // Non-ASCII UTF-8 bytes, so the text goes through the writer's handling of multi-byte
    // characters.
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
    // A whole-valued float, written through number() rather than integer().
    w.number(100.0);
    w.key("y");
    w.boolean(false);
    w.key("z");
    w.null();
    w.key("py");
    // A tuple holding a dict goes through py_value, the writer's path for arbitrary Python values
    // rather than its typed calls.
    w.py_value(py::make_tuple(1, py::dict(py::arg("a") = py::list())));
    w.end_object();
    w.end_object();
    // take() is called once, after the outermost object is closed, and its text is returned as a
    // Python str.
    return text::to_py(w.take());
  }));
  pyfunc::define(m, {"float_repr", "x", {}, ""}, py::cpp_function(&json::float_repr));
  pyfunc::define(m, {"json_write_file", "path, obj, indent, chunk", {}, ""}, py::cpp_function([](py::handle path, py::handle obj, int indent, size_t chunk) {
    // `obj` written through the file writer: dicts with str keys and lists
    // as structure, str/int/float/bool/None natively, anything else (and
    // every tuple) as a Python value, which may raise half-way through.
    json::FileWriter w(json::Options::python(indent), text::fspath(path), chunk);
    // A std::function so the lambda can call itself for nested dicts and lists; it captures the
    // writer by reference, so every level writes into the same file writer.
    std::function<void(py::handle)> put = [&](py::handle v) {
      // A dict becomes a JSON object only when every key is an exact str; a single other key, as
      // in {1: 2}, sends the whole dict to py_value.
      bool str_keys = PyDict_CheckExact(v.ptr());
      if (str_keys)
        for (auto kv : py::reinterpret_borrow<py::dict>(v)) str_keys = str_keys && PyUnicode_CheckExact(kv.first.ptr());
      if (str_keys) {
        w.begin_object();
        for (auto [k, x] : py::reinterpret_borrow<py::dict>(v)) {
          w.key(s_of(k));
          put(x);
        }
        w.end_object();
      } else if (PyList_CheckExact(v.ptr())) {
        w.begin_array();
        for (py::handle x : v) put(x);
        w.end_array();
      } else if (PyUnicode_CheckExact(v.ptr())) {
        w.string(s_of(v));
      } else if (PyBool_Check(v.ptr())) {
        w.boolean(v.ptr() == Py_True);
      } else if (v.is_none()) {
        w.null();
      } else if (PyFloat_CheckExact(v.ptr())) {
        w.number(PyFloat_AS_DOUBLE(v.ptr()));
      } else if (int over = 0; PyLong_CheckExact(v.ptr()) && (PyLong_AsLongLongAndOverflow(v.ptr(), &over), !over)) {
        w.integer(PyLong_AsLongLong(v.ptr()));
      } else {
        w.py_value(v);
      }
    };
    put(obj);
    // An exception from put leaves before this line, so commit() runs only once the whole value
    // has been written.
    w.commit();
  }));

  pyfunc::define(m, {"strip", "s", {}, ""}, py::cpp_function([](py::handle s) { return text::to_py(text::strip(s_of(s))); }));
  pyfunc::define(m, {"lstrip", "s", {}, ""}, py::cpp_function([](py::handle s) { return text::to_py(text::lstrip(s_of(s))); }));
  pyfunc::define(m, {"rstrip", "s", {}, ""}, py::cpp_function([](py::handle s) { return text::to_py(text::rstrip(s_of(s))); }));
  pyfunc::define(m, {"splitlines", "s, keepends=False", {}, ""}, py::cpp_function([](py::handle s, bool keepends) { return str_list(text::splitlines(s_of(s), keepends)); }));
  pyfunc::define(m, {"split_source_lines", "s, keepends=False", {}, ""}, py::cpp_function([](py::handle s, bool keepends) { return str_list(text::split_source_lines(s_of(s), keepends)); }));
  pyfunc::define(m, {"split_ws", "s", {}, ""}, py::cpp_function([](py::handle s) { return str_list(text::split_ws(s_of(s))); }));
  // The code point arrives as an int and is cast to char32_t as given.
  pyfunc::define(m, {"isspace", "cp", {}, ""}, py::cpp_function([](int cp) { return text::is_space(static_cast<char32_t>(cp)); }));
  pyfunc::define(m, {"isword", "cp", {}, ""}, py::cpp_function([](int cp) { return text::is_word(static_cast<char32_t>(cp)); }));
  pyfunc::define(m, {"isidentifier", "s", {}, ""}, py::cpp_function([](py::handle s) { return text::is_identifier(s_of(s)); }));
  pyfunc::define(m, {"indent_width", "s", {}, ""}, py::cpp_function([](py::handle s) { return text::indent_width(s_of(s)); }));
  pyfunc::define(m, {"cp_len", "s", {}, ""}, py::cpp_function([](py::handle s) { return text::cp_len(s_of(s)); }));
  // universal_newlines takes and returns bytes; decode_utf8_strict below takes bytes and returns
  // str.
  pyfunc::define(m, {"universal_newlines", "s", {}, ""}, py::cpp_function([](py::bytes s) { return b(text::universal_newlines(std::string(s))); }));
  pyfunc::define(m, {"decode_utf8_strict", "s", {}, ""}, py::cpp_function([](py::bytes s) { return text::to_py(text::decode_utf8_strict(std::string(s))); }));

  // Path arguments go through text::fspath and path results come back through text::fs_to_py,
  // unlike the text helpers above, which use s_of and to_py.
  pyfunc::define(m, {"normpath", "p", {}, ""}, py::cpp_function([](py::handle p) { return text::fs_to_py(fs::normpath(text::fspath(p))); }));
  pyfunc::define(m, {"abspath", "p", {}, ""}, py::cpp_function([](py::handle p) { return text::fs_to_py(fs::abspath(text::fspath(p))); }));
  pyfunc::define(m, {"realpath", "p", {}, ""}, py::cpp_function([](py::handle p) { return text::fs_to_py(fs::realpath(text::fspath(p))); }));
  pyfunc::define(m, {"relpath", "p, start", {}, ""}, py::cpp_function([](py::handle p, py::handle start) {
    return text::fs_to_py(fs::relpath(text::fspath(p), text::fspath(start)));
  }));
  pyfunc::define(m, {"splitext", "p", {}, ""}, py::cpp_function([](py::handle p) {
    // The two parts come back as a 2-tuple in the order splitext returns them.
    auto [a, e] = fs::splitext(text::fspath(p));
    return py::make_tuple(text::fs_to_py(a), text::fs_to_py(e));
  }));
  pyfunc::define(m, {"join", "a, c", {}, ""}, py::cpp_function([](py::handle a, py::handle c) { return text::fs_to_py(fs::join(text::fspath(a), text::fspath(c))); }));
  pyfunc::define(m, {"dirname", "p", {}, ""}, py::cpp_function([](py::handle p) { return text::fs_to_py(fs::dirname(text::fspath(p))); }));
  pyfunc::define(m, {"basename", "p", {}, ""}, py::cpp_function([](py::handle p) { return text::fs_to_py(fs::basename(text::fspath(p))); }));
  pyfunc::define(m, {"pure_posix_path", "p", {}, ""}, py::cpp_function([](py::handle p) {
    return text::fs_to_py(fs::pure_posix_path(text::fspath(p)));
  }));
  // The name part is read as text through s_of, not as a path.
  pyfunc::define(m, {"is_safe_name_part", "p", {}, ""}, py::cpp_function([](py::handle p) { return fs::is_safe_name_part(s_of(p)); }));
  pyfunc::define(m, {"is_within", "root, p", {}, ""}, py::cpp_function([](py::handle root, py::handle p) { return fs::is_within(text::fspath(root), text::fspath(p)); }));
  pyfunc::define(m, {"is_regular_file_within", "root, p", {}, ""}, py::cpp_function([](py::handle root, py::handle p) {
    // Only root is passed through realpath before the check; p is passed as given, whereas
    // is_within above receives both unchanged.
    return fs::is_regular_file_within(fs::realpath(text::fspath(root)), text::fspath(p));
  }));
  pyfunc::define(m, {"read_text", "p", {}, ""}, py::cpp_function([](py::handle p) { return text::to_py(fs::read_text(text::fspath(p))); }));
  pyfunc::define(m, {"read_bounded", "p, cap", {}, ""}, py::cpp_function([](py::handle p, size_t cap) {
    // cap is handed to read_bounded with the path; the result is returned as bytes, not decoded.
    std::string data = fs::read_bounded(text::fspath(p), cap);
    return py::bytes(data);
  }));
  // fn() called during this process's turn at the collection's shared count.
  pyfunc::define(m, {"with_collect_turn", "fn", {}, ""}, py::cpp_function([](py::object fn) {
    // The turn is a scoped object, so fn runs while it exists and it is destroyed on leaving the
    // lambda, by return or by exception.
    fs::CollectTurn turn;
    return fn();
  }));
  pyfunc::define(m, {"read_bounded_beneath", "root, rel, cap", {}, ""},
                 py::cpp_function([](py::handle root, py::handle rel, size_t cap) {
                   // rel is read through the opened RootDir rather than joined onto the root path
                   // as text.
                   fs::RootDir dir(text::fspath(root));
                   return py::bytes(fs::read_bounded(dir, text::fspath(rel), cap));
                 }));
  pyfunc::define(m, {"relay_frame", "text", {}, ""}, py::cpp_function([](py::bytes t) { return py::bytes(relay::frame(std::string(t))); }));
  pyfunc::define(m, {"relay_budgeted", "what, text", {}, ""}, py::cpp_function([](std::string what, py::bytes t) {
    return py::bytes(relay::budgeted(what, std::string(t)));
  }));
  pyfunc::define(m, {"relay_budgeted_tail", "what, text, dropped", {}, ""},
                 py::cpp_function([](std::string what, py::bytes t, size_t dropped) {
                   // The fourth argument is the fixed string of two spaces for every call made
                   // here.
                   return py::bytes(relay::budgeted_tail(what, std::string(t), dropped, "  "));
                 }));
  pyfunc::define(m, {"relay_clipped", "text, n", {}, ""}, py::cpp_function([](py::bytes t, size_t n) {
    return py::bytes(relay::clipped(std::string(t), n));
  }));
  pyfunc::define(m, {"relay_escape_lines", "text", {}, ""}, py::cpp_function([](py::bytes t) { return py::bytes(relay::escape_lines(std::string(t))); }));
  // relay_left and relay_set_left expose relay::left and relay::set_left so a test can read and
  // set that value around the relay calls above.
  pyfunc::define(m, {"relay_left", "", {}, ""}, py::cpp_function([]() { return relay::left(); }));
  pyfunc::define(m, {"relay_set_left", "n", {}, ""}, py::cpp_function([](size_t n) { relay::set_left(n); }));
  pyfunc::define(m, {"write_file", "p, data", {}, ""}, py::cpp_function([](py::handle p, py::bytes data) { fs::write_file(text::fspath(p), std::string(data)); }));
  pyfunc::define(m, {"atomic_write", "p, data", {}, ""}, py::cpp_function([](py::handle p, py::bytes data) { fs::atomic_write(text::fspath(p), std::string(data)); }));
  pyfunc::define(m, {"write_beneath", "root, rel, data, replace_special=False, mode=None, walk_only=False", {}, ""},
                 py::cpp_function([](py::handle root, py::handle rel, py::bytes data, bool replace_special, py::object mode,
                                     bool walk_only) {
                   fs::BeneathWrite how;
                   how.replace_special = replace_special;
                   // With mode None, the mode field keeps BeneathWrite's default; otherwise the
                   // Python value is cast to unsigned.
                   if (!mode.is_none()) how.mode = py::cast<unsigned>(mode);
                   how.walk_only = walk_only;
                   fs::write_beneath(text::fspath(root), text::fspath(rel), std::string(data), how);
                 }));
  pyfunc::define(m, {"makedirs", "p, exist_ok=True", {}, ""}, py::cpp_function([](py::handle p, bool exist_ok) { fs::makedirs(text::fspath(p), exist_ok); }));
  pyfunc::define(m, {"copy2", "a, c", {}, ""}, py::cpp_function([](py::handle a, py::handle c) { fs::copy2(text::fspath(a), text::fspath(c)); }));
  pyfunc::define(m, {"copytree", "a, c, exist_ok", {}, ""}, py::cpp_function([](py::handle a, py::handle c, bool exist_ok) {
    fs::copytree(text::fspath(a), text::fspath(c), exist_ok);
  }));
  pyfunc::define(m, {"rmtree_quiet", "p", {}, ""}, py::cpp_function([](py::handle p) { fs::rmtree_quiet(text::fspath(p)); }));
  pyfunc::define(m, {"walk", "top", {}, ""}, py::cpp_function([](py::handle top) {
    py::list out;
    // Each directory visit appends one (dir, dirs, files) tuple, with the names copied into fresh
    // lists; the callback returns true for every directory.
    fs::walk(text::fspath(top), [&](const std::string& d, std::vector<std::string>& dirs, std::vector<std::string>& files) {
      py::list pd, pf;
      for (auto& x : dirs) pd.append(text::fs_to_py(x));
      for (auto& x : files) pf.append(text::fs_to_py(x));
      out.append(py::make_tuple(text::fs_to_py(d), pd, pf));
      return true;
    });
    return out;
  }));

  pyfunc::define(m, {"run", "argv, env=None, cwd='', input='', timeout=-1.0, capture=True, stderr_file='', new_session=False, keep_tail=-1, writable=None, hidden=None, digest_lines=False", {}, "With digest_lines: also the digests of the lines before stdout's tail (None past their count) and the bytes of the tail the last of them takes."}, py::cpp_function([](std::vector<std::string> argv, std::optional<std::vector<std::string>> env, std::string cwd,
                  std::string input, double timeout, bool capture, std::string stderr_file, bool new_session, long long keep_tail,
                  std::optional<std::vector<std::string>> writable, std::optional<std::vector<std::string>> hidden, bool digest_lines) {
    proc::Spec s;
    // Passing writable, even as an empty list, turns the sandbox on; hidden alone only sets the
    // hidden list.
    if (writable) {
      s.sandbox = true;
      s.writable = std::move(*writable);
    }
    if (hidden) s.hidden = std::move(*hidden);
    s.argv = std::move(argv);
    s.env = std::move(env);
    s.cwd = std::move(cwd);
    // An empty input sets up no stdin pipe, so input='' is the same as giving no input.
    if (!input.empty()) {
      s.in = proc::Redirect::pipe();
      s.input = std::move(input);
    }
    s.timeout = timeout;
    // capture pipes both streams; a stderr_file given as well replaces only the stderr redirect
    // set here, so stdout stays piped and stderr goes to the file.
    if (capture) {
      s.out = proc::Redirect::pipe();
      s.err = proc::Redirect::pipe();
    }
    if (!stderr_file.empty()) s.err = proc::Redirect::file(stderr_file);
    s.new_session = new_session;
    // A negative keep_tail, such as the default -1, leaves keep_tail at Spec's default.
    if (keep_tail >= 0) s.keep_tail = static_cast<size_t>(keep_tail);
    s.digest_lines = digest_lines;
    proc::Result r = proc::run(s);
    // Without digest_lines the result is (returncode, timed_out, out, err); with it, two more
    // items follow, the line digests or None and out_line_rest.
    if (!digest_lines) return py::object(py::make_tuple(r.returncode, r.timed_out, py::bytes(r.out), py::bytes(r.err)));
    py::object lines = py::none();
    // lines stays None unless out_lines_known is set.
    if (r.out_lines_known) lines = py::cast(r.out_lines);
    return py::object(py::make_tuple(r.returncode, r.timed_out, py::bytes(r.out), py::bytes(r.err), lines, r.out_line_rest));
  }));

  pyfunc::define(m, {"landlock_abi", "", {}, ""}, py::cpp_function([]() { return sandbox::abi(); }));
  pyfunc::define(m, {"kernel_landlock_abi", "", {}, ""}, py::cpp_function([]() { return sandbox::kernel_abi(); }));
  pyfunc::define(m, {"mount_view", "", {}, ""}, py::cpp_function([]() {
    sandbox::View v = sandbox::view();
    // Any view other than Own or Inherited is reported as "off".
    return std::string(v == sandbox::View::Own ? "own" : v == sandbox::View::Inherited ? "inherited" : "off");
  }));
  pyfunc::define(m, {"view_refusal", "", {}, ""}, py::cpp_function([]() { return sandbox::view_refusal(); }));
  // How children's memory bounds are held here: ("cgroup v1", "", the folder
  // their groups are made in) or ("", why none, "").
  pyfunc::define(m, {"memory_cgroup", "", {}, ""}, py::cpp_function([]() {
    const cgroup::Support& s = cgroup::support();
    // With Kind::None the third item is empty whatever base holds, so only a usable kind reports a
    // folder.
    return py::make_tuple(std::string(cgroup::kind_name(s.kind)), s.refusal,
                          s.kind == cgroup::Kind::None ? std::string() : s.base);
  }));
  // Where children's groups also hold their tasks (a pids controller): the
  // folder their pids groups are made in, or "" (their keepers count alone).
  pyfunc::define(m, {"pids_cgroup", "", {}, ""}, py::cpp_function([]() {
    const cgroup::Support& s = cgroup::support();
    // Empty when the kind is None, even if pids_base holds text.
    return s.kind == cgroup::Kind::None ? std::string() : s.pids_base;
  }));
  pyfunc::define(m, {"child_memory_mb", "", {}, ""}, py::cpp_function([]() { return proc::child_memory_mb(); }));
  pyfunc::define(m, {"child_memory_source", "", {}, ""},
                 py::cpp_function([]() { return proc::default_child_memory_source(); }));
  pyfunc::define(m, {"child_descriptor_limit", "mb", {}, ""},
                 py::cpp_function([](long mb) { return proc::child_descriptor_limit(mb); }));
  pyfunc::define(m, {"try_parse", "src", {}, ""}, py::cpp_function([](py::handle src) -> py::object {
    auto t = pyparse::try_parse(src);
    // An empty result from try_parse is returned as None.
    return t ? *t : py::none();
  }));
  pyfunc::define(m, {"parse", "src", {}, ""}, py::cpp_function([](py::handle src) { return pyparse::parse(src); }));
  pyfunc::define(m, {"in_big_stack", "f", {}, ""}, py::cpp_function([](py::function f) {
    py::object r;
    // with_big_stack receives a callback with no result, so f's result is carried out through r,
    // captured by reference.
    pyparse::with_big_stack([&] { r = f(); });
    return r;
  }));
  pyfunc::define(m, {"stack_worker_parse", "sources", {}, ""}, py::cpp_function([](py::list sources) {
    // One worker is built per call and reused for every source; a failed parse puts None in its
    // slot, so the output list lines up with the input.
    stackworker::StackWorker worker;
    py::list out;
    for (py::handle s : sources) {
      auto t = worker.try_parse(s);
      out.append(t ? *t : py::none());
    }
    return out;
  }));
  pyfunc::define(m, {"stack_worker_run", "fns", {}, ""}, py::cpp_function([](py::list fns) {
    stackworker::StackWorker worker;
    py::list out;
    for (py::handle f : fns) {
      py::object r;
      // Each handle is borrowed into an object so it can be called; the call runs on the worker
      // and its result is carried out through r.
      worker.run([&] { r = py::reinterpret_borrow<py::object>(f)(); });
      out.append(r);
    }
    return out;
  }));
  pyfunc::define(m, {"def_line_name", "line", {}, ""}, py::cpp_function([](py::handle line) -> py::object {
    // l is held in a named string for the whole call, and n is read from it and converted before l
    // is destroyed.
    std::string l = s_of(line);
    auto n = pysource::def_line_name(l);
    if (!n) return py::none();
    return text::to_py(*n);
  }));
  pyfunc::define(m, {"file_lines", "text", {}, ""}, py::cpp_function([](py::handle t) {
    py::list out;
    for (const auto& line : pysource::file_lines(s_of(t))) out.append(text::to_py(line));
    return out;
  }));
  pyfunc::define(m, {"loc_no_comments", "lines", {}, ""}, py::cpp_function([](std::vector<std::string> lines) {
    // The views point into lines, which lives until loc_no_comments has returned.
    std::vector<std::string_view> v(lines.begin(), lines.end());
    return pysource::loc_no_comments(v);
  }));
  pyfunc::define(m, {"print_line", "s", {}, ""}, py::cpp_function([](py::handle s) { py_util::print(s_of(s)); }));
  pyfunc::define(m, {"require_list", "o", {}, ""}, py::cpp_function([](py::handle o) {
    // Only an exact list passes; a list subclass raises TypeError too.
    if (!PyList_CheckExact(o.ptr())) py_util::raise(PyExc_TypeError, "value must be a list");
  }));

  // argcheck: one entry point per check, selected by name.
  pyfunc::define(m, {"argcheck", "kind, v", {}, ""}, py::cpp_function([](const std::string& kind, py::handle v) -> py::object {
    // Every check is given the parameter name "x", so a refusal reads "x must be ...". The pure
    // checks return None, the conversions return their converted value, and an unknown kind raises
    // ValueError naming it.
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
  }));

  // The signature text gives a default to b and makes c keyword-only, and the lambda takes the
  // four bound values in order and returns them as a tuple.
  pyfunc::define(m, {"pyfunc_demo", "a, b=2, *, c, d=None", {{"a", "int"}, {"c", "str | None"}, {"return", "tuple"}},
                     "Hands its bound arguments back."},
                 py::cpp_function([](py::object a, py::object b, py::object c, py::object d) {
                   return py::make_tuple(a, b, c, d);
                 }));
  pyfunc::define(m, {"textmode_decode", "data", {}, ""}, py::cpp_function([](py::bytes data) { return textmode::decode(std::string(data)); }));
  // decode_lenient_utf8's text is returned as str, while textmode_decode above returns
  // textmode::decode's result unchanged.
  pyfunc::define(m, {"textmode_decode_lenient", "data", {}, ""}, py::cpp_function([](py::bytes data) { return text::to_py(textmode::decode_lenient_utf8(std::string(data))); }));

  // The native JSON document reader: loads as json.loads, and a parsed
  // document written back with json.dumps's layout.
  pyfunc::define(m, {"jsondoc_loads", "data", {}, ""}, py::cpp_function([](py::bytes data) {
    auto doc = jsondoc::Document::parse(std::string(data));
    // The root is converted back to Python objects by the same document that parsed it.
    return doc.to_py(doc.root());
  }));
  pyfunc::define(m, {"jsondoc_loads_bounded", "data, max_values", {}, "None past max_values values."},
                 py::cpp_function([](py::bytes data, size_t max_values) -> py::object {
                   auto doc = jsondoc::Document::parse_bounded(std::string(data), max_values);
                   // A null document, which the docstring says happens past max_values values,
                   // becomes None.
                   if (!doc) return py::none();
                   return doc->to_py(doc->root());
                 }));
  pyfunc::define(m, {"jsondoc_dumps", "data, indent=None, ensure_ascii=True, escape_del=True, script_safe=False", {}, ""}, py::cpp_function([](py::bytes data, py::object indent, bool ensure_ascii, bool escape_del, bool script_safe) {
    auto doc = jsondoc::Document::parse(std::string(data));
    // The options are built as in json_dumps, but separators cannot be passed here; the parsed
    // root is appended to out from depth 0.
    json::Options o = json::Options::python(indent.is_none() ? -1 : indent.cast<int>(), ensure_ascii);
    o.escape_del = escape_del;
    o.script_safe = script_safe;
    std::string out;
    doc.append(out, doc.root(), o, 0);
    return text::to_py(out);
  }));
  // What a re-run shows, against two runs of the unchanged code (standard
  // output only): None when the line cannot be aligned.
  pyfunc::define(m, {"shown_line_matches", "a, b, c", {}, ""},
                 py::cpp_function([](py::handle a, py::handle b, py::handle c) -> py::object {
                   bool aligned = false;
                   // aligned is an out-parameter; when it stays false the boolean result is
                   // discarded and None returned.
                   bool ok = shownout::line_matches(s_of(a), s_of(b), s_of(c), &aligned);
                   if (!aligned) return py::none();
                   return py::bool_(ok);
                 }));
  pyfunc::define(m, {"line_digest", "line", {}, ""},
                 py::cpp_function([](py::bytes line) { return linedigest::of(std::string(line)); }));
  pyfunc::define(m, {"shown_without_test_run_time", "text", {}, ""},
                 py::cpp_function([](py::handle t) { return text::to_py(shownout::without_test_run_time(s_of(t))); }));
  pyfunc::define(m, {"shown_compare", "unchanged, cand, path='', first=0, last=0, placed=0, work=0, tail=0", {},
                     "With tail: each run's standard output kept as a child's is, its last `tail` bytes "
                     "as text and the lines before them by their digests."},
                 py::cpp_function([](py::list unchanged, py::handle cand, py::handle path, long long first,
                                     long long last, long long placed, size_t work, size_t tail) {
                   // Builds a ShownRun from text. With tail set and the text longer than tail, the
                   // bytes before the last tail go to a linedigest::Lines and only part of the
                   // tail is kept as text: for 100 bytes and tail 30, cut is 70, bytes 0 to 69 go
                   // to dropped(), kept is bytes 70 to 99, and end(kept) returns rest, the bytes
                   // of the tail the last digested line takes, so out becomes kept after rest and
                   // out_dropped is 70 + rest.
                   auto run_of = [&](py::handle h) {
                     shownout::ShownRun r;
                     r.out = s_of(h);
                     if (tail && r.out.size() > tail) {
                       linedigest::Lines lines;
                       size_t cut = r.out.size() - tail;
                       lines.dropped(r.out.data(), cut);
                       std::string kept = r.out.substr(cut);
                       size_t rest = lines.end(kept);
                       // The digest is taken over the whole text before r.out is replaced on the
                       // next line.
                       r.out_digest = linedigest::of(r.out);
                       r.out = kept.substr(rest);
                       r.out_dropped = cut + rest;
                       r.out_lines_known = lines.known();
                       r.out_lines = lines.take();
                     }
                     return r;
                   };
                   std::vector<shownout::ShownRun> runs;
                   for (py::handle u : unchanged) runs.push_back(run_of(u));
                   // Pointers are taken only after runs is complete; adding to runs afterwards
                   // could move its elements and leave these pointers dangling.
                   std::vector<const shownout::ShownRun*> ptrs;
                   for (const auto& r : runs) ptrs.push_back(&r);
                   shownout::LineMoves um, cm;
                   // With no path both LineMoves stay default. With a path the unchanged runs get
                   // last - first + 1 as their count, e.g. first 3 and last 5 give 3, while the
                   // candidate gets placed.
                   if (!s_of(path).empty()) {
                     um = shownout::LineMoves{{s_of(path)}, first, last, last - first + 1};
                     cm = shownout::LineMoves{{s_of(path)}, first, last, placed};
                   }
                   shownout::ShownRun c = run_of(cand);
                   // A work of 0 selects Comparer::kJobWork.
                   shownout::Comparer comparer(work ? work : shownout::Comparer::kJobWork);
                   // The file name passed to compare is always "main.py", whatever path was given.
                   shownout::ShownVerdict v = comparer.compare("main.py", ptrs, um, c, cm);
                   py::list left, unsettled, over;
                   for (const auto& x : v.left_out) left.append(text::to_py(x));
                   for (const auto& x : v.unsettled) unsettled.append(text::to_py(x));
                   for (const auto& x : v.over_bound) over.append(text::to_py(x));
                   // The result is (difference or None, left_out, unsettled, over_bound), each
                   // list converted to Python str.
                   return py::make_tuple(v.difference ? py::object(text::to_py(*v.difference)) : py::object(py::none()),
                                         left, unsettled, over);
                 }));
}
