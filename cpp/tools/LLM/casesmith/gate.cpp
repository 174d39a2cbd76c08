// The generated-tests gate: a script's top-level test functions run
// together with the candidate's code in one fresh module, each called
// directly, each reported as passed or not.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <set>
#include <string>
#include <vector>

#include "common/argcheck.hpp"
#include "common/fsutil.hpp"
#include "common/pysource.hpp"
#include "common/pyutil.hpp"
#include "common/relay.hpp"
#include "common/runnerhide.hpp"
#include "common/srcdecode.hpp"
#include "common/text.hpp"
#include "tools/LLM/casesmith/casesmith.hpp"

namespace vm::casesmith {

using namespace pybind11::literals;

namespace {

constexpr const char* kCombinedName = "combined_generated_test.py";
constexpr const char* kCombinedModule = "_combined_generated_test";

bool is_blank(std::string_view line) { return text::strip(line).empty(); }

// The parenthesis balance of one import line (comments cut off; an import
// statement holds no string literal).
int paren_balance(std::string_view line) {
  int depth = 0;
  for (char c : line) {
    if (c == '#') break;
    if (c == '(') ++depth;
    if (c == ')') --depth;
  }
  return depth;
}

bool ends_with_backslash(std::string_view line) {
  size_t hash = line.find('#');
  std::string_view code = text::rstrip(hash == std::string_view::npos ? line : line.substr(0, hash));
  return !code.empty() && code.back() == '\\';
}

// The exceptions a test may raise and still count as a plain failure: the
// ordinary family, and pytest's outcome exceptions (a failed pytest.raises,
// pytest.fail, pytest.skip, pytest.xfail), which derive from BaseException
// only.
struct FailureFamily {
  py::tuple outcome;
  FailureFamily() {
    try {
      py::module_ pytest = py::module_::import("pytest");
      outcome = py::make_tuple(pytest.attr("fail").attr("Exception"), pytest.attr("skip").attr("Exception"),
                               pytest.attr("xfail").attr("Exception"));
    } catch (py::error_already_set& e) {
      if (!py_util::is_exception_family(e)) throw;
      outcome = py::tuple();
    }
  }
  bool contains(const py::error_already_set& e) const {
    if (py_util::is_exception_family(e)) return true;
    return py::len(outcome) > 0 && PyObject_IsInstance(e.value().ptr(), outcome.ptr()) == 1;
  }
};

}  // namespace

std::optional<std::string_view> test_def_name(std::string_view line) {
  if (!text::starts_with(line, "def")) return std::nullopt;
  size_t i = 3;
  size_t spaces = 0;
  while (i < line.size()) {
    size_t j = i;
    if (!text::is_space(text::next_cp(line, j))) break;
    i = j;
    ++spaces;
  }
  if (spaces == 0 || !text::starts_with(line.substr(i), "test_")) return std::nullopt;
  size_t start = i;
  i += 5;
  while (i < line.size()) {
    size_t j = i;
    if (!text::is_word(text::next_cp(line, j))) break;
    i = j;
  }
  size_t end = i;
  while (i < line.size()) {
    size_t j = i;
    if (!text::is_space(text::next_cp(line, j))) break;
    i = j;
  }
  if (i >= line.size() || line[i] != '(') return std::nullopt;
  return line.substr(start, end - start);
}

std::vector<std::string> split_test_blocks(std::string_view script) {
  std::vector<std::string> blocks;
  std::vector<std::string_view> current;
  auto finish = [&] {
    if (!current.empty()) blocks.push_back(text::join(current, "\n"));
    current.clear();
  };
  for (std::string_view line : text::splitlines(script, false)) {
    if (test_def_name(line)) {
      finish();
      current.push_back(line);
    } else if (!current.empty() && (is_blank(line) || line[0] == ' ' || line[0] == '\t')) {
      current.push_back(line);
    } else {
      finish();
    }
  }
  finish();
  return blocks;
}

std::vector<std::string> script_imports(std::string_view script) {
  std::vector<std::string_view> lines = text::splitlines(script, false);
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!text::starts_with(line, "import ") && !text::starts_with(line, "from ")) continue;
    std::vector<std::string_view> stmt{line};
    int depth = paren_balance(line);
    bool cont = ends_with_backslash(line);
    while ((depth > 0 || cont) && i + 1 < lines.size()) {
      std::string_view next = lines[++i];
      stmt.push_back(next);
      depth += paren_balance(next);
      cont = ends_with_backslash(next);
    }
    std::string text_ = text::join(stmt, "\n");
    std::vector<std::string_view> words = text::split_ws(text_);
    // `import pytest` is the combined module's own first line, and a
    // __future__ import is only valid at the top of a module.
    if (text::strip(text_) == "import pytest") continue;
    if (words.size() >= 2 && words[0] == "from" && words[1] == "__future__") continue;
    out.push_back(std::move(text_));
  }
  return out;
}

py::list split_test_blocks_py(py::handle script) {
  argcheck::str(script, "script");
  py::list out;
  for (const auto& b : split_test_blocks(text::to_utf8(script))) out.append(text::to_py(b));
  return out;
}

py::list test_names_py(py::handle script) {
  argcheck::str(script, "script");
  py::list out;
  std::set<std::string> seen;
  for (const auto& b : split_test_blocks(text::to_utf8(script))) {
    auto name = test_def_name(b);
    if (name && seen.emplace(*name).second) out.append(text::to_py(std::string(*name)));
  }
  return out;
}

namespace {

// Profile hook that keeps what the outermost call of one code object
// returned: the value a failed test's function gave. A profile hook adds no
// frame of its own, so the function's recursion depth is what it always is.
constexpr const char* kCaptureHelper = R"PY(
def make(fn):
    import inspect
    try:
        code = inspect.unwrap(fn).__code__
    except Exception:
        return None, None
    box = {}
    depth = [0]
    def prof(frame, event, arg):
        if frame.f_code is code:
            if event == "call":
                depth[0] += 1
            elif event == "return":
                depth[0] -= 1
                if depth[0] == 0:
                    box["value"] = arg
    return prof, box
)PY";

constexpr size_t kActualChars = 500;

std::string cut(std::string s) {
  size_t at = text::cp_offset(s, kActualChars);
  if (at < s.size()) s = s.substr(0, at) + "...";
  return s;
}

std::string exception_text(const py::error_already_set& e) {
  std::string name = py_util::type_name(e.value().ptr());
  std::string msg;
  try {
    msg = text::to_utf8(py::str(e.value()));
  } catch (py::error_already_set& inner) {
    if (!py_util::is_exception_family(inner)) throw;
  }
  return msg.empty() ? name : name + ": " + msg;
}

std::string repr_text(py::handle v) {
  try {
    return cut(text::to_utf8(py::repr(v)));
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
    return "<unprintable " + py_util::type_name(v.ptr()) + ">";
  }
}

// The module of a context run: a fresh module of the context's name, in the
// module table while it runs (as an import puts it), its code compiled from
// `text` under `filename`. The package above it is imported first through
// the import system, as importing the module does: a package whose
// __init__ imports from its submodules (and they from each other through
// the package) is whole before the module's copy runs.
py::object exec_in_module(const py::dict& ctx, py::handle code_text, const std::string& filename) {
  py::module_ types = py::module_::import("types");
  py::object name = ctx["name"];
  std::string dotted = text::to_utf8(name);
  size_t dot = dotted.rfind('.');
  if (dot != std::string::npos)
    py::module_::import("importlib").attr("import_module")(text::to_py(dotted.substr(0, dot)));
  py::object module = types.attr("ModuleType")(name);
  module.attr("__file__") = ctx["file"];
  py::object package = get_or(ctx, "package", py::none());
  if (!package.is_none()) module.attr("__package__") = package;
  if (truthy(get_or(ctx, "is_package", py::bool_(false)))) {
    py::list path;
    path.append(py::module_::import("os.path").attr("dirname")(ctx["file"]));
    module.attr("__path__") = path;
  }
  PyObject* modules = PyImport_GetModuleDict();
  if (PyDict_SetItem(modules, name.ptr(), module.ptr()) < 0) throw py::error_already_set();
  py::module_ builtins = py::module_::import("builtins");
  py::object code = builtins.attr("compile")(code_text, text::to_py(filename), "exec", "dont_inherit"_a = true);
  builtins.attr("exec")(code, module.attr("__dict__"));
  return module;
}

// Puts a module-table entry back as it was before the run.
struct ModuleEntryKept {
  py::object name, before;
  bool active = false;
  explicit ModuleEntryKept(py::handle n) {
    if (n.is_none()) return;
    name = py::reinterpret_borrow<py::object>(n);
    PyObject* b = PyDict_GetItemWithError(PyImport_GetModuleDict(), name.ptr());
    if (!b && PyErr_Occurred()) throw py::error_already_set();
    if (b) before = py::reinterpret_borrow<py::object>(b);
    active = true;
  }
  ~ModuleEntryKept() {
    if (!active) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyObject* modules = PyImport_GetModuleDict();
    if (before) {
      if (PyDict_SetItem(modules, name.ptr(), before.ptr()) < 0) PyErr_Clear();
    } else if (PyDict_DelItem(modules, name.ptr()) < 0) {
      PyErr_Clear();
    }
    PyErr_Restore(t, v, tb);
  }
};

// The repository first on the search path while its module runs, as an
// import from the repository would find it; taken off again afterwards.
struct RepoFirst {
  py::object entry;
  explicit RepoFirst(py::handle repo) {
    if (repo.is_none()) return;
    entry = py::reinterpret_borrow<py::object>(repo);
    py::module_::import("sys").attr("path").attr("insert")(0, entry);
  }
  ~RepoFirst() {
    if (!entry) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    try {
      py::list path = py::module_::import("sys").attr("path");
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(path.ptr()); ++i) {
        if (PyList_GET_ITEM(path.ptr(), i) == entry.ptr()) {
          PySequence_DelItem(path.ptr(), i);
          break;
        }
      }
    } catch (py::error_already_set&) {
    }
    PyErr_Clear();
    PyErr_Restore(t, v, tb);
  }
};

// Switches the profile hook off again on every way out of a test.
struct ProfileOff {
  bool on;
  ~ProfileOff() {
    if (!on) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyEval_SetProfile(nullptr, nullptr);
    PyErr_Restore(t, v, tb);
  }
};

}  // namespace

py::dict run_generated_tests_detailed(py::handle candidate_code_lines, py::handle test_script, py::handle temp_dir,
                                      py::handle module_arg) {
  argcheck::list(candidate_code_lines, "candidate_code_lines");
  argcheck::str(test_script, "test_script");
  if (!module_arg.is_none()) argcheck::dict(module_arg, "module");
  py::dict outcomes, failures;
  py::dict result;
  result["outcomes"] = outcomes;
  result["failures"] = failures;
  result["build_error"] = py::none();
  std::string script = text::to_utf8(test_script);
  if (text::strip(script).empty()) return result;

  py::module_ self = py::module_::import(kModuleName);
  py::list blocks = self.attr("_split_test_blocks")(test_script);
  if (py::len(blocks) == 0) return result;

  std::vector<std::string> block_texts;
  std::vector<std::string> names;
  for (py::handle b : blocks) {
    block_texts.push_back(text::to_utf8(b));
    auto name = test_def_name(block_texts.back());
    if (name) names.emplace_back(*name);
  }
  std::vector<std::string> imports = script_imports(script);
  std::string candidate = text::to_utf8(py::str("\n").attr("join")(candidate_code_lines));

  std::optional<py::dict> ctx;
  if (!module_arg.is_none()) ctx = py::reinterpret_borrow<py::dict>(module_arg);

  // The module text: without a context the candidate alone after the
  // pytest import; with one, the module's source with the candidate in
  // place of the function's lines, the tests after it.
  std::string combined, original;
  if (!ctx) {
    combined = "import pytest\n\n";
    if (!imports.empty()) combined += text::join(imports, "\n") + "\n\n";
    combined += candidate;
    combined += "\n\n\n";
    combined += text::join(block_texts, "\n\n");
    combined += "\n";
  } else {
    std::string source = text::to_utf8((*ctx)["source"]);
    long long start = py::cast<long long>((*ctx)["start"]);
    long long end = py::cast<long long>((*ctx)["end"]);
    std::vector<std::string> lines = pysource::file_lines(source);
    if (start < 1 || end < start - 1 || end > static_cast<long long>(lines.size()))
      throw py::value_error("the module context's lines lie outside its source");
    std::string tail = "\n\nimport pytest\n";
    if (!imports.empty()) tail += text::join(imports, "\n") + "\n";
    tail += "\n\n" + text::join(block_texts, "\n\n") + "\n";
    std::string spliced;
    for (long long k = 0; k < start - 1; ++k) spliced += lines[k];
    spliced += candidate + "\n";
    for (size_t k = static_cast<size_t>(end); k < lines.size(); ++k) spliced += lines[k];
    if (!spliced.empty() && spliced.back() != '\n') spliced += "\n";
    if (!source.empty() && source.back() != '\n') source += "\n";
    combined = spliced + tail;
    original = source + tail;
  }

  py::str combined_py = text::to_py(combined);
  py::object path = py::module_::import("pathlib").attr("Path")(temp_dir) / py::str(kCombinedName);
  PyObject* encoded = PyUnicode_AsUTF8String(combined_py.ptr());
  if (!encoded) throw py::error_already_set();
  py::bytes encoded_held = py::reinterpret_steal<py::bytes>(encoded);
  std::string file_bytes(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
  // The module's text is compiled from memory; its file, which tracebacks
  // and source lookups read, is written in the encoding the module declares
  // where every character has a form there.
  if (ctx) {
    try {
      file_bytes = srcdecode::as_declared(std::move(file_bytes));
    } catch (py::error_already_set& e) {
      if (!py_util::is_exception_family(e)) throw;
      file_bytes.assign(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
    }
  }
  // The scratch folder is the tests' to write too: the file replaces
  // whatever stands at its name, reached without following a link.
  {
    fs::BeneathWrite how;
    how.replace_special = true;
    fs::write_beneath(fs::realpath(text::fspath(py::module_::import("os").attr("fspath")(temp_dir))), kCombinedName,
                      file_bytes, how);
  }

  auto all_failed = [&](std::string why) {
    // Kept for the results: bounded as the original's answers are.
    why = relay::clipped(std::move(why), kAnswerMax);
    for (const auto& name : names) {
      py::str key = text::to_py(name);
      outcomes[key] = py::bool_(false);
      failures[key] = text::to_py(why);
    }
    result["build_error"] = text::to_py(why);
    return result;
  };

  py::module_ ast = py::module_::import("ast");
  py::object tree;
  try {
    tree = ast.attr("parse")(combined_py);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_SyntaxError)) throw;
    std::string why = text::to_utf8(py::str(e.value()));
    // The candidate's fault only when the original builds with the same
    // tests; otherwise there is no gate.
    if (ctx) {
      bool original_parses = true;
      try {
        ast.attr("parse")(text::to_py(original));
      } catch (py::error_already_set& e2) {
        if (!e2.matches(PyExc_SyntaxError)) throw;
        original_parses = false;
      }
      if (original_parses) return all_failed("the candidate does not compile in its module: SyntaxError: " + why);
    }
    py_util::print(std::string(kPrefix) + "Combined test file has a syntax error, skipping gate: " + why);
    result["skipped"] = text::to_py(relay::clipped("the combined test file has a syntax error: " + why, kAnswerMax));
    return result;
  }

  py::str path_text = py::str(path);
  FailureFamily family;
  // The candidate and the tests are customer code: their imports find the
  // repository's own `tools`, `pipeline`, ... rather than the runner's.
  runnerhide::RunnerPackagesHidden hidden;
  RepoFirst repo_first(ctx ? get_or(*ctx, "repo", py::none()) : py::object(py::none()));
  ModuleEntryKept kept(ctx ? py::object((*ctx)["name"]) : py::object(py::none()));
  py::object module;
  try {
    if (ctx) {
      module = exec_in_module(*ctx, tree, text::to_utf8(path_text));
    } else {
      py::module_ util = py::module_::import("importlib.util");
      py::object spec = util.attr("spec_from_file_location")(kCombinedModule, path_text);
      module = util.attr("module_from_spec")(spec);
      // Compiled from the text just written, never from a bytecode cache
      // beside the file, which a rewrite within the same second could leave
      // looking current.
      py::object code =
          py::module_::import("builtins").attr("compile")(tree, path_text, "exec", "dont_inherit"_a = true);
      py::module_::import("builtins").attr("exec")(code, module.attr("__dict__"));
    }
  } catch (py::error_already_set& e) {
    if (!family.contains(e)) throw;
    std::string why = exception_text(e);
    if (ctx) {
      bool original_builds = true;
      try {
        exec_in_module(*ctx, text::to_py(original), text::to_utf8(py::str((*ctx)["file"])));
      } catch (py::error_already_set& e2) {
        if (!family.contains(e2)) throw;
        original_builds = false;
      }
      if (original_builds) return all_failed("the candidate's module failed to load: " + why);
    }
    std::string shown = text::to_utf8(py::str(e.value()));
    py_util::print(std::string(kPrefix) + "Combined test file failed to import, skipping gate: " + shown);
    result["skipped"] = text::to_py(relay::clipped("the combined test file failed to import: " + why, kAnswerMax));
    return result;
  }

  // What the function under test gave, for the reasons of failed tests.
  py::object prof = py::none(), box = py::none();
  if (ctx) {
    PyObject* fn = PyObject_GetAttr(module.ptr(), py::object((*ctx)["function"]).ptr());
    if (!fn) {
      PyErr_Clear();
    } else {
      py::object held = py::reinterpret_steal<py::object>(fn);
      py::dict ns;
      ns["__builtins__"] = py::module_::import("builtins");
      py::exec(kCaptureHelper, ns);
      py::tuple made = ns["make"](held);
      prof = made[0];
      box = made[1];
    }
  }
  py::object setprofile = py::module_::import("sys").attr("setprofile");

  for (const auto& name : names) {
    py::str key = text::to_py(name);
    PyObject* fn = PyObject_GetAttr(module.ptr(), key.ptr());
    if (!fn) {
      if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        continue;
      }
      throw py::error_already_set();
    }
    py::object test = py::reinterpret_steal<py::object>(fn);
    if (test.is_none()) continue;
    bool passed = true;
    if (!box.is_none()) py::reinterpret_borrow<py::dict>(box).clear();
    try {
      ProfileOff off{!prof.is_none()};
      if (off.on) setprofile(prof);
      test();
    } catch (py::error_already_set& e) {
      if (!family.contains(e)) throw;
      passed = false;
      std::string actual;
      bool assertion = e.matches(PyExc_AssertionError) ||
                       (py::len(family.outcome) > 0 && PyObject_IsInstance(e.value().ptr(), family.outcome.ptr()) == 1 &&
                        !py_util::is_exception_family(e));
      if (assertion && !box.is_none() && py::reinterpret_borrow<py::dict>(box).contains("value")) {
        actual = repr_text(py::reinterpret_borrow<py::dict>(box)["value"]);
      } else {
        actual = "raises " + cut(exception_text(e));
      }
      failures[key] = text::to_py(actual);
    }
    outcomes[key] = py::bool_(passed);
  }
  hidden.restore();
  return result;
}

py::dict run_generated_tests(py::handle candidate_code_lines, py::handle test_script, py::handle temp_dir,
                             py::handle module) {
  return run_generated_tests_detailed(candidate_code_lines, test_script, temp_dir, module)["outcomes"];
}

}  // namespace vm::casesmith
