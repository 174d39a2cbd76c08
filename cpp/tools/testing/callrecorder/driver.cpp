#include "driver.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/fsutil.hpp"
#include "common/pyparse.hpp"
#include "common/pyutil.hpp"
#include "common/runnerhide.hpp"
#include "common/text.hpp"
#include "cachefill.hpp"
#include "document.hpp"
#include "hook.hpp"
#include "naming.hpp"
#include "targets.hpp"
#include "pyref.hpp"

namespace vm::callrecorder::driver {

namespace {

// The bytes of the file with every byte that is not part of a valid UTF-8
// sequence dropped (a decode with errors="ignore"); valid non-ASCII
// sequences are kept as they are.
std::string drop_undecodable(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  size_t i = 0;
  while (i < b.size()) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    bool ok = len > 0 && i + len <= b.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(b[i + k]) & 0xC0) == 0x80;
    if (ok && len >= 3) {
      unsigned char c1 = static_cast<unsigned char>(b[i + 1]);
      if (c == 0xE0 && c1 < 0xA0) ok = false;   // overlong
      if (c == 0xED && c1 >= 0xA0) ok = false;  // surrogate
      if (c == 0xF0 && c1 < 0x90) ok = false;   // overlong
      if (c == 0xF4 && c1 >= 0x90) ok = false;  // above U+10FFFF
    }
    if (ok) {
      out.append(b.substr(i, len));
      i += len;
    } else {
      ++i;
    }
  }
  return out;
}

bool pytest_file_name(std::string_view name) {
  // pytest's default python_files: test_*.py and *_test.py
  auto ends = [&](std::string_view s) { return name.size() >= s.size() && name.substr(name.size() - s.size()) == s; };
  return (name.substr(0, 5) == "test_" && ends(".py")) || ends("_test.py");
}

bool is_name(py::handle node, const py::object& name_type, std::string_view id) {
  if (PyObject_IsInstance(node.ptr(), name_type.ptr()) != 1) return false;
  py::object v = node.attr("id");
  return PyUnicode_Check(v.ptr()) && vm::text::to_utf8(v) == id;
}

bool is_text(py::handle node, const py::object& constant_type, std::string_view value) {
  if (PyObject_IsInstance(node.ptr(), constant_type.ptr()) != 1) return false;
  py::object v = node.attr("value");
  return PyUnicode_CheckExact(v.ptr()) && vm::text::to_utf8(v) == value;
}

// Whether one of the module's own statements is `if __name__ == "__main__":`
// (either operand first; quotes and parentheses as written): the block a
// script runs only when started as a program. The interpreter's parser reads
// the file's bytes (its coding declaration honoured), so a guard that only
// appears in a comment or a string does not count, nor does one inside a
// function or a class. A file that does not parse has none. The parser's
// warnings (an invalid escape sequence) are silenced: the run that follows
// gives them once.
bool has_main_guard(const std::string& data) {
  if (data.find("__main__") == std::string::npos || data.find('\0') != std::string::npos) return false;
  py::object tree;
  py::object quiet = py::module_::import("warnings").attr("catch_warnings")();
  quiet.attr("__enter__")();
  try {
    py::module_::import("warnings").attr("simplefilter")("ignore");
    vm::pyparse::with_big_stack([&] {
      PyCompilerFlags flags;
      flags.cf_flags = PyCF_ONLY_AST;
      flags.cf_feature_version = PY_MINOR_VERSION;
      tree = steal(Py_CompileStringExFlags(data.c_str(), "<entry script>", Py_file_input, &flags, -1));
    });
  } catch (py::error_already_set& e) {
    quiet.attr("__exit__")(py::none(), py::none(), py::none());
    if (vm::pyparse::is_parse_failure(e)) return false;
    throw;
  }
  quiet.attr("__exit__")(py::none(), py::none(), py::none());
  py::module_ nodes = py::module_::import("_ast");
  py::object if_type = nodes.attr("If"), compare_type = nodes.attr("Compare"), eq_type = nodes.attr("Eq");
  py::object name_type = nodes.attr("Name"), constant_type = nodes.attr("Constant");
  for (py::handle stmt : tree.attr("body")) {
    if (PyObject_IsInstance(stmt.ptr(), if_type.ptr()) != 1) continue;
    py::object test = stmt.attr("test");
    if (PyObject_IsInstance(test.ptr(), compare_type.ptr()) != 1) continue;
    py::list ops = test.attr("ops"), right = test.attr("comparators");
    if (ops.size() != 1 || right.size() != 1 || PyObject_IsInstance(ops[0].ptr(), eq_type.ptr()) != 1) continue;
    py::object left = test.attr("left");
    if ((is_name(left, name_type, "__name__") && is_text(right[0], constant_type, "__main__")) ||
        (is_text(left, constant_type, "__main__") && is_name(right[0], name_type, "__name__")))
      return true;
  }
  return false;
}

py::str path_text(const std::string& fs_bytes) { return vm::text::fs_to_py(fs_bytes); }

// The pytest plugins (entry points of the "pytest11" group) that this
// interpreter sees only because the runner is installed: a child that runs
// customer code gets the runner's module search path through PYTHONPATH, so
// the runner's own site-packages (anyio from the LLM extras, hypothesis from
// the test extras, ...) lie on its search path beside the job environment's,
// and pytest would load their plugins into the customer's run. A plugin
// whose distribution lies in a folder of PYTHONPATH is the runner's; one
// that another distribution outside it (the job environment, the
// repository) also offers by that name is the customer's. Without
// PYTHONPATH (a caller in its own interpreter) every plugin is that
// interpreter's own, and none is returned.
py::list runner_only_plugins() {
  py::module_ os = py::module_::import("os");
  py::object os_path = os.attr("path");
  py::object realpath = os_path.attr("realpath");
  py::list out;
  py::object value = os.attr("environ").attr("get")("PYTHONPATH");
  if (value.is_none() || !vm::py_util::truthy(value)) return out;
  py::set runner_folders;
  for (py::handle entry : value.attr("split")(os.attr("pathsep")))
    if (vm::py_util::truthy(entry)) runner_folders.add(realpath(entry));

  py::str group("pytest11");
  py::set runners, customers;
  for (py::handle dist : py::module_::import("importlib.metadata").attr("distributions")()) {
    // A distribution whose metadata cannot be read is left to pytest, which
    // reads it the same way.
    try {
      bool runner_side = runner_folders.contains(realpath(os.attr("fspath")(dist.attr("locate_file")(""))));
      for (py::handle ep : dist.attr("entry_points")) {
        if (!py::reinterpret_borrow<py::object>(ep.attr("group")).equal(group)) continue;
        (runner_side ? runners : customers).add(ep.attr("name"));
      }
    } catch (py::error_already_set& e) {
      if (!vm::py_util::is_exception_family(e)) throw;
    }
  }
  // pytest refuses to leave out its essential plugins; a plugin named like
  // one is never loaded anyway (the name is taken).
  py::object essential = py::getattr(py::module_::import("_pytest.config"), "essential_plugins", py::tuple());
  for (py::handle name : steal(PySequence_List(runners.ptr()))) {
    if (!customers.contains(name) && !essential.contains(name)) out.append(name);
  }
  out.attr("sort")();
  return out;
}

// The report channel set by report_to: the descriptor and the pipe it was
// (device and inode), so that a descriptor customer code closed and reused
// meanwhile is never written into.
struct ReportChannel {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};
ReportChannel g_report;

// The recorder's own line: on the report channel when one is set (then
// closed), else on standard output.
void say_own_line(const std::string& line) {
  if (g_report.fd < 0) {
    vm::py_util::print(line, "\n", true);
    return;
  }
  ReportChannel ch = g_report;
  g_report = ReportChannel{};
  struct stat st;
  if (::fstat(ch.fd, &st) != 0 || st.st_dev != ch.dev || st.st_ino != ch.ino) return;
  std::string data = line + "\n";
  {
    py::gil_scoped_release nogil;
    for (size_t at = 0; at < data.size();) {
      ssize_t n = ::write(ch.fd, data.data() + at, data.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(ch.fd);
  }
}

bool g_from_process_start = false;

// The wall-clock time at which this process started (its creation, before
// the interpreter was loaded), from its start time in /proc (clock ticks
// since boot) and the time since boot now; nullopt where that cannot be
// read or makes no sense.
std::optional<double> process_start_wall() {
  std::string stat;
  try {
    stat = vm::fs::read_file("/proc/self/stat");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    return std::nullopt;
  }
  // The fields after the command's name, which may hold spaces and ")":
  // the state is field 3, the start time field 22.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest(stat);
  rest.remove_prefix(close + 1);
  for (size_t at = 0; at < rest.size();) {
    size_t end = rest.find(' ', at);
    if (end == std::string_view::npos) end = rest.size();
    if (end > at) fields.push_back(rest.substr(at, end - at));
    at = end + 1;
  }
  constexpr size_t kStartTime = 22 - 3;
  if (fields.size() <= kStartTime) return std::nullopt;
  unsigned long long ticks = 0;
  for (char c : fields[kStartTime]) {
    if (c < '0' || c > '9') return std::nullopt;
    ticks = ticks * 10 + static_cast<unsigned long long>(c - '0');
  }
  long hz = ::sysconf(_SC_CLK_TCK);
  struct timespec boot;
  if (hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
  double since_boot = static_cast<double>(boot.tv_sec) + static_cast<double>(boot.tv_nsec) * 1e-9;
  double age = since_boot - static_cast<double>(ticks) / static_cast<double>(hz);
  // The start time counts whole ticks: a process younger than one may read
  // as started a little after now.
  if (!(age > -1.0)) return std::nullopt;
  return document::wall_clock() - std::max(age, 0.0);
}

}  // namespace

void time_from_process_start() { g_from_process_start = true; }

void report_to(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) vm::py_util::raise_oserror(errno);
  if (!S_ISFIFO(st.st_mode)) vm::py_util::raise_oserror(ESPIPE);
  // Not handed on to programs the script starts.
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) vm::py_util::raise_oserror(errno);
  g_report = ReportChannel{fd, st.st_dev, st.st_ino};
}

bool is_pytest_script(py::handle path) {
  std::string p = naming::path_bytes(path);
  std::string data;
  try {
    data = vm::fs::read_file(p);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    return false;
  }
  std::string text = drop_undecodable(data);
  if (text.find("import pytest") != std::string::npos || text.find("from pytest") != std::string::npos) return true;
  // A test file by name is a pytest file unless it is a script: one with a
  // main guard is run as the program it is, whatever its name.
  return pytest_file_name(vm::fs::basename(p)) && !has_main_guard(data);
}

py::str collect_function_io(py::handle script_path_arg, py::handle target_functions, py::handle output_file,
                            py::handle repo_root, py::handle pytest_test_ids, long long max_cases_per_function) {
  // The run's time covers the imports the set-up makes (resolving the
  // targets imports their modules), and in a collection child all of it
  // from the process's start.
  double run_start = document::wall_clock();
  if (g_from_process_start)
    if (auto started = process_start_wall(); started && *started <= run_start) run_start = *started;

  // ---- set-up: nothing here is undone later
  cachefill::take_setting();
  std::string script_path = naming::resolve(naming::path_bytes(script_path_arg));
  std::string root = repo_root.is_none() ? vm::fs::dirname(script_path)
                                         : naming::resolve(naming::path_bytes(repo_root));
  if (root.empty()) root = "/";
  py::str root_text = path_text(root);
  PyObject* sys_path = PySys_GetObject("path");  // borrowed
  if (!sys_path) {
    PyErr_SetString(PyExc_RuntimeError, "lost sys.path");
    fail();
  }
  int on_path = PySequence_Contains(sys_path, root_text.ptr());
  if (on_path < 0) fail();
  if (!on_path) {
    py::object hold = py::reinterpret_borrow<py::object>(sys_path);
    if (PyList_Check(sys_path)) {
      if (PyList_Insert(sys_path, 0, root_text.ptr()) < 0) fail();
    } else {
      steal(PyObject_CallMethod(sys_path, "insert", "nO", Py_ssize_t{0}, root_text.ptr()));
    }
  }

  std::string output_path = naming::resolve(naming::path_bytes(output_file));
  std::string output_dir = vm::fs::dirname(output_path);
  if (!output_dir.empty()) vm::fs::makedirs(output_dir, true);

  hook::RunSettings settings;
  settings.root = root;
  settings.max_cases = max_cases_per_function;
  if (target_functions.is_none()) {
    settings.record_all = true;
    say_own_line(kAllFunctionsLine);
  } else {
    py::set names = targets::resolve_target_names(target_functions, root);
    for (py::handle n : names)
      if (PyUnicode_Check(n.ptr())) settings.targets.insert(vm::text::to_utf8(n));
    py::object sorted = steal(PySequence_List(names.ptr()));
    if (PyList_Sort(sorted.ptr()) < 0) fail();
    py::object shown = steal(PyObject_Str(sorted.ptr()));
    say_own_line(kTargetsLine + std::to_string(PySet_GET_SIZE(names.ptr())) + "): " + vm::text::to_utf8(shown));
  }

  // The hook object owns the recorder; this reference is dropped once the
  // document is taken, and threads still inside the hook keep it alive.
  py::object hook = hook::Recorder::create(std::move(settings));
  hook::Recorder& recorder = hook::Recorder::of(hook);
  py::object run_path = py::module_::import("runpy").attr("run_path");
  py::str script_text = path_text(script_path);

  PyObject* argv = PySys_GetObject("argv");  // borrowed
  if (!argv) {
    PyErr_SetString(PyExc_RuntimeError, "lost sys.argv");
    fail();
  }
  py::object saved_argv = steal(PySequence_List(argv));
  py::list run_argv;
  run_argv.append(script_text);
  if (PySys_SetObject("argv", run_argv.ptr()) < 0) fail();

  runnerhide::RunnerPackagesHidden hidden;
  recorder.install();

  // ---- run: whatever it raises, the document is written first
  std::exception_ptr run_error;
  bool collected_nothing = false;
  try {
    if (is_pytest_script(script_text)) {
      // The customer's run loads the plugins of its own environment and
      // pytest's, never those present only because the runner is installed:
      // each is left out as "-p no:NAME" would (before the plugins are
      // loaded; the customer's conftest files and its own "-p" options of
      // other plugins keep working).
      py::list args;
      for (py::handle name : runner_only_plugins()) {
        args.append(py::str("-p"));
        args.append(py::str("no:") + py::reinterpret_borrow<py::str>(name));
      }
      if (!pytest_test_ids.is_none() && PyObject_IsTrue(pytest_test_ids.ptr()) == 1) {
        for (py::handle tid : pytest_test_ids)
          args.append(steal(PyUnicode_FromFormat("%U::%S", script_text.ptr(), tid.ptr())));
      } else {
        if (PyErr_Occurred()) fail();
        args.append(script_text);
      }
      args.append(py::str("--tb=no"));
      args.append(py::str("-q"));
      py::object code = py::module_::import("pytest").attr("main")(args);
      // pytest's exit code 5: it found no test in the file.
      int none_ran = PyObject_RichCompareBool(code.ptr(), py::int_(5).ptr(), Py_EQ);
      if (none_ran < 0) fail();
      collected_nothing = none_ran == 1;
    } else {
      run_path(script_text, py::arg("run_name") = "__main__");
    }
  } catch (...) {
    run_error = std::current_exception();
  }

  // ---- finish, in this order, after a normal end and an exception alike
  recorder.finish();
  hidden.restore();
  {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    int rc = PySys_SetObject("argv", saved_argv.ptr());
    if (rc < 0) PyErr_Clear();
    PyErr_Restore(t, v, tb);
  }
  const double entry_time_ms = document::round2((document::wall_clock() - run_start) * 1000.0);

  try {
    document::IoResults& doc = recorder.results();
    doc.stamp(entry_time_ms);
    // Serialised whole before the file is touched, then written to a
    // temporary file renamed over the output: a run never leaves a
    // truncated recording behind, even when it is killed while writing.
    std::string data = doc.serialise();
    hook = py::object();
    vm::fs::atomic_write(output_path, data);
  } catch (py::error_already_set& write_error) {
    if (run_error) {
      try {
        std::rethrow_exception(run_error);
      } catch (py::error_already_set& e) {
        PyException_SetContext(write_error.value().ptr(), e.value().inc_ref().ptr());
      } catch (...) {
      }
    }
    throw;
  }
  // The run still counts as a recording (pytest's exit code fails nothing),
  // but a file that gave pytest nothing to run must not pass unnoticed: a
  // line on standard error, which a collection run hands back to its
  // caller. A file name that is not UTF-8 is shown with its bytes escaped.
  if (collected_nothing) {
    std::string line = std::string(kNoTestLine) + script_path;
    py::object err = py::reinterpret_borrow<py::object>(PySys_GetObject("stderr"));
    py::print(steal(PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "backslashreplace")),
              py::arg("file") = err.ptr() ? err : py::object(py::none()), py::arg("flush") = true);
  }
  if (run_error) std::rethrow_exception(run_error);
  return path_text(output_path);
}

}  // namespace vm::callrecorder::driver
