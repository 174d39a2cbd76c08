// The generated-tests gate: a script's top-level test functions run
// together with the candidate's code in one fresh module, each called
// directly, each reported as passed or not. A script of generated tests
// runs as its calls instead: the child makes each call in the candidate's
// module and answers with what it returned or raised, and the runner,
// which alone holds the expected values, judges the answers.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/argcheck.hpp"
#include "common/fsutil.hpp"
#include "common/json_writer.hpp"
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
py::object exec_in_module(const py::dict& ctx, py::handle code_text, const std::string& filename,
                          const py::dict& seed = py::dict()) {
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
  module.attr("__dict__").attr("update")(seed);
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

namespace {

// The candidate built in its module (or alone) with the test blocks after
// it, then `run_tests` on the module. Where the module does not build, the
// result says why (every test failed, or the gate skipped) and no test runs.
py::dict run_core(py::handle candidate_code_lines, const std::vector<std::string>& block_texts,
                  const std::vector<std::string>& names, const std::vector<std::string>& imports,
                  py::handle temp_dir, py::handle module_arg, const FailureFamily& family,
                  const std::function<void(const py::object&, std::optional<py::dict>&)>& run_tests,
                  py::dict result) {
  py::dict outcomes = result["outcomes"], failures = result["failures"];
  std::string candidate = text::to_utf8(py::str("\n").attr("join")(candidate_code_lines));
  // Tests that expect a value by its digest find the recorder's function
  // among the module's names: its import would find the customer's own
  // `tools` once the runner's packages are hidden.
  py::dict seed;
  std::vector<std::string> own_imports;
  for (const std::string& line : imports) {
    if (line == kDigestImport)
      seed[kDigestFunction] = py::module_::import("tools.testing.callrecorder").attr(kDigestFunction);
    else
      own_imports.push_back(line);
  }

  std::optional<py::dict> ctx;
  if (!module_arg.is_none()) ctx = py::reinterpret_borrow<py::dict>(module_arg);

  // The module text: without a context the candidate alone after the
  // pytest import; with one, the module's source with the candidate in
  // place of the function's lines, the tests after it.
  std::string combined, original;
  if (!ctx) {
    combined = "import pytest\n\n";
    if (!own_imports.empty()) combined += text::join(own_imports, "\n") + "\n\n";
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
    if (!own_imports.empty()) tail += text::join(own_imports, "\n") + "\n";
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
  // The candidate and the tests are customer code: their imports find the
  // repository's own `tools`, `pipeline`, ... rather than the runner's.
  runnerhide::RunnerPackagesHidden hidden;
  RepoFirst repo_first(ctx ? get_or(*ctx, "repo", py::none()) : py::object(py::none()));
  ModuleEntryKept kept(ctx ? py::object((*ctx)["name"]) : py::object(py::none()));
  py::object module;
  try {
    if (ctx) {
      module = exec_in_module(*ctx, tree, text::to_utf8(path_text), seed);
    } else {
      py::module_ util = py::module_::import("importlib.util");
      py::object spec = util.attr("spec_from_file_location")(kCombinedModule, path_text);
      module = util.attr("module_from_spec")(spec);
      module.attr("__dict__").attr("update")(seed);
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

  run_tests(module, ctx);
  hidden.restore();
  return result;
}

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
  FailureFamily family;
  return run_core(candidate_code_lines, block_texts, names, imports, temp_dir, module_arg, family,
                  [&](const py::object& module, std::optional<py::dict>& ctx) {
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
  }, result);
}

// ---- the gate's calls --------------------------------------------------------------

namespace {

// The special float texts a literal may be written as (safe_literal_repr).
bool special_float_text(std::string_view t) {
  return t == "float('nan')" || t == "float('inf')" || t == "float('-inf')";
}

// A literal node of a generated test: what ast.literal_eval takes, or one
// of the special float calls.
bool literal_node(py::handle node, const py::module_& ast, std::string_view segment) {
  if (special_float_text(segment)) return true;
  try {
    ast.attr("literal_eval")(node);
    return true;
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
    return false;
  }
}

bool is_name(py::handle node, const py::module_& ast, const char* id = nullptr) {
  if (!py::isinstance(node, ast.attr("Name"))) return false;
  return !id || py::str(node.attr("id")).equal(py::str(id));
}

// Whether an argument expression would make the test function that holds
// it something else than a function run once (a generator, a coroutine):
// such a test runs whole, as it always did.
bool changes_the_test(py::handle node, const py::module_& ast) {
  py::tuple kinds = py::make_tuple(ast.attr("Yield"), ast.attr("YieldFrom"), ast.attr("Await"));
  for (py::handle n : ast.attr("walk")(node))
    if (PyObject_IsInstance(n.ptr(), kinds.ptr()) == 1) return true;
  if (PyErr_Occurred()) throw py::error_already_set();
  return false;
}

// The call of `func` in a generated test: its argument texts, each as the
// script writes it (a literal, or an expression the child evaluates in the
// candidate's module, as the test would: `*` before the text of a starred
// argument, and a keyword named None for `**`).
std::optional<py::dict> gate_call(py::handle node, const std::string& func, const py::module_& ast,
                                  py::handle script) {
  if (!py::isinstance(node, ast.attr("Call")) || !is_name(node.attr("func"), ast, func.c_str())) return std::nullopt;
  py::object segment = ast.attr("get_source_segment");
  py::list args, kwargs;
  for (py::handle a : node.attr("args")) {
    if (changes_the_test(a, ast)) return std::nullopt;
    bool starred = py::isinstance(a, ast.attr("Starred"));
    py::object t = segment(script, starred ? a.attr("value") : py::object(py::reinterpret_borrow<py::object>(a)));
    if (!PyUnicode_Check(t.ptr())) return std::nullopt;
    args.append(starred ? py::object(py::str("*") + t) : t);
  }
  for (py::handle k : node.attr("keywords")) {
    if (changes_the_test(k, ast)) return std::nullopt;
    py::object t = segment(script, k.attr("value"));
    if (!PyUnicode_Check(t.ptr())) return std::nullopt;
    kwargs.append(py::make_tuple(k.attr("arg"), t));
  }
  py::dict out;
  out["args"] = args;
  out["kwargs"] = kwargs;
  return out;
}

// The runner's channel in the gate's child: a file the runner made in a
// fresh folder of the child's own, known here by its path and identity
// only. Each answer opens it again (no link followed, never waiting on a
// pipe) and checks it is still that file, so that code closing, replacing
// or writing the child's descriptors neither stops the answers nor writes
// among them; the runner reads only what it asked for, in its own format.
struct Channel {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  bool set = false;
};
Channel g_channel;

constexpr int kChannelFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Sends one line; a channel that is gone or no longer the runner's file
// ends the child with kResultLostStatus (the runner then has no answer for
// what was not sent, which rejects the candidate).
void send_line(std::string line) {
  if (!g_channel.set) py_util::raise(PyExc_RuntimeError, "the gate's channel is not set");
  line.push_back('\n');
  py::gil_scoped_release nogil;
  int fd = ::open(g_channel.path.c_str(), kChannelFlags);
  if (fd < 0) ::_exit(kResultLostStatus);
  struct ::stat st;
  if (::fstat(fd, &st) != 0 || st.st_dev != g_channel.dev || st.st_ino != g_channel.ino) ::_exit(kResultLostStatus);
  for (size_t at = 0; at < line.size();) {
    ssize_t n = ::write(fd, line.data() + at, line.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(kResultLostStatus);
    at += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::string line_of(py::handle obj) { return json::dumps(obj, json::Options::python(-1, true)); }

// The value of an argument text of a generated test.
py::object literal_value(py::handle t) {
  std::string s = text::to_utf8(t);
  if (s == "float('nan')") return py::float_(std::nan(""));
  if (s == "float('inf')") return py::float_(HUGE_VAL);
  if (s == "float('-inf')") return py::float_(-HUGE_VAL);
  return py::module_::import("ast").attr("literal_eval")(t);
}

// The first place where two values that == finds equal differ in type (a
// bool where the expected value holds a float, a tuple where it holds a
// list), looked for through lists, tuples, dicts (their values under the
// same key) and sets (their equal elements), as "[1][\'k\']: bool, not
// float"; nullopt when there is none.
std::optional<std::string> type_difference(py::handle got, py::handle expected, const std::string& at = "") {
  constexpr Py_ssize_t kLooked = 1000;  // elements of a set paired one by one
  if (Py_TYPE(got.ptr()) != Py_TYPE(expected.ptr()))
    return (at.empty() ? std::string() : at + ": ") + py_util::type_name(got.ptr()) + ", not " +
           py_util::type_name(expected.ptr());
  PyObject* a = got.ptr();
  PyObject* b = expected.ptr();
  if (PyList_Check(a) || PyTuple_Check(a)) {
    py::list x = py::reinterpret_steal<py::list>(PySequence_List(a)), y = py::reinterpret_steal<py::list>(PySequence_List(b));
    if (!x || !y) throw py::error_already_set();
    for (size_t i = 0; i < std::min(py::len(x), py::len(y)); ++i)
      if (auto d = type_difference(x[i], y[i], at + "[" + std::to_string(i) + "]")) return d;
  } else if (PyDict_Check(a)) {
    for (auto item : py::reinterpret_borrow<py::dict>(a)) {
      PyObject* other = PyDict_GetItemWithError(b, item.first.ptr());
      if (!other) {
        if (PyErr_Occurred()) throw py::error_already_set();
        continue;
      }
      std::string key = text::to_utf8(py::repr(item.first));
      if (auto d = type_difference(item.second, other, at + "[" + key + "]")) return d;
    }
  } else if (PyAnySet_Check(a) && PySet_GET_SIZE(a) <= kLooked && PySet_GET_SIZE(b) <= kLooked) {
    for (py::handle x : got)
      for (py::handle y : expected)
        if (x.equal(y)) {
          if (auto d = type_difference(x, y, at + "{" + text::to_utf8(py::repr(y)) + "}")) return d;
          break;
        }
  }
  return std::nullopt;
}

// Whether the value a call returned is the value a generated test expects,
// compared as the re-runs compare a recorded call's values: by the digest
// the recorder keeps of a whole value (the type at every level, numbers as
// they are held, so -0.0 is not 0.0, the order of lists, tuples and dicts;
// not a set's order), never by ==, which takes False for 0.0, 1 for 1.0
// and True, and a tuple for a list: values a caller's repr, JSON, isinstance
// or formatting tell apart. `note` receives where the types differ (named
// by the place in the value), or that values == finds equal are too large
// to compare.
bool same_answer(const py::object& got, const py::object& expected, std::string& note) {
  py::object digest = py::module_::import("tools.testing.callrecorder").attr("_state_digest");
  std::string dg = text::to_utf8(digest(got)), de = text::to_utf8(digest(expected));
  bool cut = (!dg.empty() && dg.back() == '~') || (!de.empty() && de.back() == '~');
  if (dg == de && !cut) return true;
  if (auto d = type_difference(got, expected))
    note = "type " + *d;
  else if (cut && got.equal(expected))
    note = "too large to compare";
  return false;
}

// An object without a repr of its own (object's, which shows only its
// address) as test generation's child shows it: by its attributes,
// "<module.Qualname object: x=0, y=None>", so that a reason shows which of
// them differs. Nothing where the object has no such repr or no attribute
// (or showing them fails).
std::optional<std::string> attributes_shown(py::handle value) {
  PyTypeObject* tp = Py_TYPE(value.ptr());
  if (tp->tp_repr != PyBaseObject_Type.tp_repr) return std::nullopt;
  try {
    py::str key("__dict__");
    PyObject* got = PyObject_GenericGetAttr(value.ptr(), key.ptr());
    if (!got) throw py::error_already_set();
    py::object state = py::reinterpret_steal<py::object>(got);
    if (!PyDict_CheckExact(state.ptr()) || PyDict_GET_SIZE(state.ptr()) == 0) return std::nullopt;
    std::vector<std::string> parts;
    for (auto item : py::reinterpret_borrow<py::dict>(state)) {
      if (!PyUnicode_CheckExact(item.first.ptr())) return std::nullopt;
      parts.push_back(text::to_utf8(item.first) + "=" + text::to_utf8(py::repr(item.second)));
    }
    py::handle cls(reinterpret_cast<PyObject*>(tp));
    return "<" + text::to_utf8(py::str(cls.attr("__module__"))) + "." + text::to_utf8(py::str(cls.attr("__qualname__"))) +
           " object: " + text::join(parts, ", ") + ">";
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
    return std::nullopt;
  }
}

// The attributes of a text attributes_shown gave, each name with its
// value's text; nothing for any other text (one cut short included). A
// value's text that itself holds ", <name>=" is split there too: the
// reasons alone use this.
std::optional<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> shown_attributes(
    std::string_view shown) {
  constexpr std::string_view kObject = " object: ";
  size_t at = shown.find(kObject);
  if (shown.size() < 2 || shown.front() != '<' || shown.back() != '>' || at == std::string_view::npos)
    return std::nullopt;
  std::string type(shown.substr(1, at - 1));
  std::string_view rest = shown.substr(at + kObject.size(), shown.size() - at - kObject.size() - 1);
  auto name_end = [&](size_t from) -> size_t {  // the "=" after a name starting at `from`, or npos
    size_t k = from;
    while (k < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[k])) || rest[k] == '_' ||
                               static_cast<unsigned char>(rest[k]) >= 0x80))
      ++k;
    return k > from && k < rest.size() && rest[k] == '=' ? k : std::string_view::npos;
  };
  std::vector<std::pair<std::string, std::string>> attrs;
  size_t start = 0;
  while (true) {
    size_t eq = name_end(start);
    if (eq == std::string_view::npos) return std::nullopt;
    size_t next = eq;
    while ((next = rest.find(", ", next)) != std::string_view::npos && name_end(next + 2) == std::string_view::npos)
      next += 2;
    size_t end = next == std::string_view::npos ? rest.size() : next;
    attrs.emplace_back(std::string(rest.substr(start, eq - start)), std::string(rest.substr(eq + 1, end - eq - 1)));
    if (next == std::string_view::npos) break;
    start = next + 2;
  }
  return std::make_pair(type, attrs);
}

// What a call returned, as the runner compares it: its literal text (the
// rule of the original's answers; None when it has none or is larger than
// kAnswerMax), the digest of the whole value and the text a failure shows.
py::dict returned_answer(py::handle value, const py::object& state_digest) {
  py::dict a;
  std::string shown;
  py::object literal = py::none();
  try {
    std::string r;
    if (PyFloat_Check(value.ptr()) && !std::isfinite(PyFloat_AsDouble(value.ptr()))) {
      r = text::to_utf8(py::str(safe_literal_repr(value)));
    } else {
      r = text::to_utf8(py::repr(value));
    }
    auto attributes = attributes_shown(value);
    shown = cut(attributes ? *attributes : r);
    if (r.size() <= kAnswerMax) {
      if (special_float_text(r)) {
        literal = text::to_py(r);
      } else {
        try {
          py::module_::import("ast").attr("literal_eval")(text::to_py(r));
          literal = text::to_py(r);
        } catch (py::error_already_set& e) {
          if (!py_util::is_exception_family(e)) throw;
        }
      }
    }
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
    shown = "<unprintable " + py_util::type_name(value.ptr()) + ">";
  }
  a["returned"] = literal;
  a["shown"] = text::to_py(shown);
  // The digest of the whole value, which a test that expects a value
  // without a literal text judges by.
  py::object digest = py::none();
  try {
    digest = state_digest(value);
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
  }
  a["digest"] = digest;
  return a;
}

// What a call raised: its class's name, the names under which the module
// (or the builtins) find the classes it is an instance of (what
// pytest.raises(<name>) in the module would accept), and the text a failure
// shows.
py::dict raised_answer(const py::error_already_set& e, const py::object& module) {
  py::dict a;
  a["raised"] = text::to_py(py_util::type_name(e.value().ptr()));
  py::list resolves;
  py::object globals = module.attr("__dict__");
  py::module_ builtins = py::module_::import("builtins");
  for (py::handle cls : py::type::handle_of(e.value()).attr("__mro__")) {
    py::object name = py::getattr(cls, "__name__", py::none());
    if (!PyUnicode_CheckExact(name.ptr())) continue;
    PyObject* found = PyDict_GetItemWithError(globals.ptr(), name.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    py::object where = found ? py::reinterpret_borrow<py::object>(found) : py::getattr(builtins, name, py::none());
    if (where.ptr() == cls.ptr()) resolves.append(name);
  }
  a["resolves"] = resolves;
  std::string shown;
  try {
    shown = "raises " + cut(exception_text(e));
  } catch (py::error_already_set& inner) {
    if (!py_util::is_exception_family(inner)) throw;
    shown = "raises " + py_util::type_name(e.value().ptr());
  }
  a["shown"] = text::to_py(shown);
  // The class by its module and qualified name, and the message: what a
  // test that expects an error exactly judges by. A text that cannot be
  // taken, or is longer than an answer may be, is sent as None (it equals
  // no expectation).
  auto text_or_none = [](auto&& take) -> py::object {
    try {
      py::object v = take();
      if (!PyUnicode_Check(v.ptr())) return py::none();
      py::str exact = py::reinterpret_steal<py::str>(PyObject_Str(v.ptr()));
      if (!exact) throw py::error_already_set();
      if (text::to_utf8(exact).size() > kAnswerMax) return py::none();
      return exact;
    } catch (py::error_already_set& inner) {
      if (!py_util::is_exception_family(inner)) throw;
      return py::none();
    }
  };
  py::handle cls = py::type::handle_of(e.value());
  py::object of_module = text_or_none([&] { return py::object(cls.attr("__module__")); });
  py::object qualname = text_or_none([&] { return py::object(cls.attr("__qualname__")); });
  py::object message = text_or_none([&] { return py::object(py::str(e.value())); });
  // The three together within one answer's bound, as the original's are:
  // the runner reads back no more than that per call.
  size_t total = 0;
  for (const py::object& t : {of_module, qualname, message})
    if (!t.is_none()) total += text::to_utf8(t).size();
  if (total > kAnswerMax) of_module = qualname = message = py::none();
  a["module"] = of_module;
  a["qualname"] = qualname;
  a["message"] = message;
  return a;
}

// A text of the runner's answers: at most this many bytes are quoted in a
// reason.
constexpr size_t kQuotedAnswer = 200;

// The expression texts of a test that expects an error exactly, for the
// name `info` its pytest.raises gives (casesmith.hpp, kRaisedInfo).
bool same_tree(py::handle node, const std::string& text, const py::module_& ast) {
  py::object want = ast.attr("parse")(text::to_py(text), "mode"_a = "eval").attr("body");
  return py::str(ast.attr("dump")(node)).equal(ast.attr("dump")(want));
}

// The str constant of a node, if it is one.
std::optional<py::str> str_constant(py::handle node, const py::module_& ast) {
  if (!py::isinstance(node, ast.attr("Constant")) || !PyUnicode_CheckExact(node.attr("value").ptr()))
    return std::nullopt;
  return py::reinterpret_borrow<py::str>(node.attr("value"));
}

}  // namespace

py::object gate_calls(py::handle script_arg, py::handle function) {
  argcheck::str(script_arg, "script");
  argcheck::str(function, "function");
  std::string func = text::to_utf8(function);
  std::string script = text::to_utf8(script_arg);
  py::module_ ast = py::module_::import("ast");
  py::object tree;
  try {
    tree = ast.attr("parse")(script_arg);
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
    return py::none();
  }
  // The tests the gate must report on, as the splitting finds them: the
  // script's calls stand for them only when they are these, in this order.
  std::vector<std::string> names;
  for (const auto& b : split_test_blocks(script)) {
    auto n = test_def_name(b);
    if (n) names.emplace_back(*n);
  }
  // A name defined twice is one test (the last definition) in a whole
  // run: such a script runs whole.
  if (std::set<std::string>(names.begin(), names.end()).size() != names.size()) return py::none();
  py::list calls;
  size_t k = 0;
  std::vector<std::string_view> script_lines = text::split_source_lines(script);
  for (py::handle stmt : tree.attr("body")) {
    if (py::isinstance(stmt, ast.attr("ImportFrom"))) {
      // The digest function of tests that expect a value by its digest.
      py::list aliases = stmt.attr("names");
      if (py::len(aliases) != 1 || stmt.attr("module").is_none() ||
          !py::str(stmt.attr("module")).equal(py::str("tools.testing.callrecorder")) ||
          (!py::object(stmt.attr("level")).is_none() && !py::object(stmt.attr("level")).equal(py::int_(0))) ||
          !py::str(aliases[0].attr("name")).equal(py::str(kDigestFunction)) || !aliases[0].attr("asname").is_none())
        return py::none();
      continue;
    }
    if (py::isinstance(stmt, ast.attr("Import"))) {
      py::list aliases = stmt.attr("names");
      if (py::len(aliases) != 1 || !py::str(aliases[0].attr("name")).equal(py::str("pytest")) ||
          !aliases[0].attr("asname").is_none())
        return py::none();
      continue;
    }
    if (!py::isinstance(stmt, ast.attr("FunctionDef")) || py::len(stmt.attr("decorator_list")) > 0) return py::none();
    py::object a = stmt.attr("args");
    for (const char* field : {"posonlyargs", "args", "kwonlyargs", "defaults", "kw_defaults"})
      if (py::len(a.attr(field)) > 0) return py::none();
    if (!a.attr("vararg").is_none() || !a.attr("kwarg").is_none()) return py::none();
    std::string name = text::to_utf8(stmt.attr("name"));
    if (k >= names.size() || names[k] != name) return py::none();
    ++k;
    py::list body = stmt.attr("body");
    py::dict call;
    if (py::len(body) == 3) {
      // with pytest.raises(<Name>) as excinfo:
      //     f(...)
      // assert (excinfo.type.__module__, excinfo.type.__qualname__) == ('<module>', '<qualname>')
      // assert str(excinfo.value) == '<message>'
      py::object with = body[0], by_class = body[1], by_message = body[2];
      if (!py::isinstance(with, ast.attr("With")) || !py::isinstance(by_class, ast.attr("Assert")) ||
          !py::isinstance(by_message, ast.attr("Assert")) || !by_class.attr("msg").is_none() ||
          !by_message.attr("msg").is_none())
        return py::none();
      py::list items = with.attr("items"), inner = with.attr("body");
      if (py::len(items) != 1 || py::len(inner) != 1 || !is_name(items[0].attr("optional_vars"), ast))
        return py::none();
      std::string info = text::to_utf8(items[0].attr("optional_vars").attr("id"));
      if (info == func) return py::none();
      py::object ctx = items[0].attr("context_expr");
      if (!py::isinstance(ctx, ast.attr("Call")) || py::len(ctx.attr("keywords")) > 0 ||
          py::len(ctx.attr("args")) != 1 || !same_tree(ctx.attr("func"), "pytest.raises", ast) ||
          !is_name(py::list(ctx.attr("args"))[0], ast) || !py::isinstance(inner[0], ast.attr("Expr")))
        return py::none();
      std::optional<py::str> module, qualname, message;
      // The two checks: `<left> == <right>`, the left side as given.
      auto compared = [&](py::handle check, const std::string& left) -> std::optional<py::object> {
        py::object test = check.attr("test");
        if (!py::isinstance(test, ast.attr("Compare"))) return std::nullopt;
        py::list ops = test.attr("ops"), right = test.attr("comparators");
        if (py::len(ops) != 1 || !py::isinstance(ops[0], ast.attr("Eq")) || !same_tree(test.attr("left"), left, ast))
          return std::nullopt;
        return py::object(right[0]);
      };
      auto by_type = compared(by_class, "(" + info + ".type.__module__, " + info + ".type.__qualname__)");
      if (by_type && py::isinstance(*by_type, ast.attr("Tuple")) && py::len(by_type->attr("elts")) == 2) {
        py::list elts = by_type->attr("elts");
        module = str_constant(elts[0], ast);
        qualname = str_constant(elts[1], ast);
      }
      if (auto by_text = compared(by_message, "str(" + info + ".value)")) message = str_constant(*by_text, ast);
      if (!module || !qualname || !message) return py::none();
      auto made = gate_call(inner[0].attr("value"), func, ast, script_arg);
      if (!made) return py::none();
      call = *made;
      call["expect"] = py::str("raises");
      call["expected"] = py::list(ctx.attr("args"))[0].attr("id");
      call["module"] = *module;
      call["qualname"] = *qualname;
      call["message"] = *message;
      call["test"] = text::to_py(name);
      calls.append(call);
      continue;
    }
    if (py::len(body) != 1) return py::none();
    py::object only = body[0];
    if (py::isinstance(only, ast.attr("Assert"))) {
      // assert f(...) == <literal>
      py::object test = only.attr("test");
      if (!only.attr("msg").is_none() || !py::isinstance(test, ast.attr("Compare"))) return py::none();
      py::list ops = test.attr("ops"), right = test.attr("comparators");
      if (py::len(ops) != 1 || !py::isinstance(ops[0], ast.attr("Eq"))) return py::none();
      // assert _state_digest(f(...)) == '<digest>'
      py::object left = test.attr("left");
      if (py::isinstance(left, ast.attr("Call")) && is_name(left.attr("func"), ast, kDigestFunction)) {
        py::object digest = right[0];
        if (py::len(left.attr("args")) != 1 || py::len(left.attr("keywords")) != 0 ||
            !py::isinstance(digest, ast.attr("Constant")) || !PyUnicode_CheckExact(digest.attr("value").ptr()) ||
            !whole_digest(text::to_utf8(digest.attr("value"))))
          return py::none();
        auto made = gate_call(py::list(left.attr("args"))[0], func, ast, script_arg);
        if (!made) return py::none();
        call = *made;
        call["expect"] = py::str("digest");
        call["expected"] = digest.attr("value");
        // What the comment above the check says the function returns: the
        // expected value as a reason shows it.
        long long first = py::cast<long long>(stmt.attr("lineno")), last = py::cast<long long>(only.attr("lineno"));
        std::string said = "# " + func + " returns ";
        for (long long ln = first + 1; ln < last && ln - 1 < static_cast<long long>(script_lines.size()); ++ln) {
          std::string_view line = text::strip(script_lines[static_cast<size_t>(ln - 1)]);
          if (text::starts_with(line, said)) call["shown"] = text::to_py(std::string(line.substr(said.size())));
        }
        call["test"] = text::to_py(name);
        calls.append(call);
        continue;
      }
      auto made = gate_call(test.attr("left"), func, ast, script_arg);
      py::object expected = ast.attr("get_source_segment")(script_arg, right[0]);
      if (!made || !PyUnicode_Check(expected.ptr()) || !literal_node(right[0], ast, text::to_utf8(expected)))
        return py::none();
      call = *made;
      call["expect"] = py::str("returns");
      call["expected"] = expected;
    } else if (py::isinstance(only, ast.attr("With"))) {
      // with pytest.raises(<Name>):
      //     f(...)
      py::list items = only.attr("items"), inner = only.attr("body");
      if (py::len(items) != 1 || py::len(inner) != 1 || !items[0].attr("optional_vars").is_none()) return py::none();
      py::object ctx = items[0].attr("context_expr");
      if (!py::isinstance(ctx, ast.attr("Call")) || py::len(ctx.attr("keywords")) > 0 ||
          py::len(ctx.attr("args")) != 1)
        return py::none();
      py::object raises = ctx.attr("func");
      if (!py::isinstance(raises, ast.attr("Attribute")) || !is_name(raises.attr("value"), ast, "pytest") ||
          !py::str(raises.attr("attr")).equal(py::str("raises")))
        return py::none();
      py::object cls = py::list(ctx.attr("args"))[0];
      if (!is_name(cls, ast) || !py::isinstance(inner[0], ast.attr("Expr"))) return py::none();
      auto made = gate_call(inner[0].attr("value"), func, ast, script_arg);
      if (!made) return py::none();
      call = *made;
      call["expect"] = py::str("raises");
      call["expected"] = cls.attr("id");
    } else {
      return py::none();
    }
    call["test"] = text::to_py(name);
    calls.append(call);
  }
  if (k != names.size() || k == 0) return py::none();
  return calls;
}

void gate_channel(py::handle path) {
  std::string p = text::fspath(path);
  int fd = ::open(p.c_str(), kChannelFlags);
  if (fd < 0) py_util::raise_oserror(errno, p);
  struct ::stat st;
  int rc = ::fstat(fd, &st);
  int err = errno;
  ::close(fd);
  if (rc != 0) py_util::raise_oserror(err, p);
  g_channel = Channel{p, st.st_dev, st.st_ino, true};
}

void gate_send(py::handle obj) { send_line(line_of(obj)); }

void run_generated_calls(py::handle candidate_code_lines, py::handle function, py::handle calls, py::handle temp_dir,
                         py::handle module_arg) {
  argcheck::list(candidate_code_lines, "candidate_code_lines");
  argcheck::str(function, "function");
  argcheck::list(calls, "calls");
  if (!module_arg.is_none()) argcheck::dict(module_arg, "module");
  // Each call's arguments: where all are literals, made before any customer
  // code runs; otherwise the call's argument texts, evaluated in the
  // candidate's module at the call, as the test's own line evaluates them
  // there (and what their evaluation raises is what the call raised).
  std::vector<std::pair<py::tuple, py::dict>> made;
  std::vector<std::string> evaluated;
  for (py::handle c : calls) {
    py::list args;
    py::dict kwargs;
    std::vector<std::string> parts;
    bool literal = true;
    for (py::handle t : c[py::str("args")]) {
      std::string s = text::to_utf8(t);
      if (s.rfind('*', 0) == 0) {
        literal = false;
        parts.push_back("*(" + s.substr(1) + ")");
        continue;
      }
      parts.push_back("(" + s + ")");
      if (literal) {
        try {
          args.append(literal_value(t));
        } catch (py::error_already_set& e) {
          if (!py_util::is_exception_family(e)) throw;
          literal = false;
        }
      }
    }
    for (py::handle kv : c[py::str("kwargs")]) {
      py::object name = kv[py::int_(0)];
      std::string s = text::to_utf8(kv[py::int_(1)]);
      if (name.is_none()) {
        literal = false;
        parts.push_back("**(" + s + ")");
        continue;
      }
      parts.push_back(text::to_utf8(name) + "=(" + s + ")");
      if (literal) {
        try {
          kwargs[name] = literal_value(kv[py::int_(1)]);
        } catch (py::error_already_set& e) {
          if (!py_util::is_exception_family(e)) throw;
          literal = false;
        }
      }
    }
    // Each text on lines of its own: a text may span lines.
    evaluated.push_back(literal ? std::string() : "(lambda *a, **k: (a, k))(\n" + text::join(parts, ",\n") + "\n)");
    made.emplace_back(py::tuple(args), kwargs);
  }
  py::dict result;
  result["outcomes"] = py::dict();
  result["failures"] = py::dict();
  result["build_error"] = py::none();
  FailureFamily family;
  // Taken before the runner's packages are hidden from the candidate.
  py::object state_digest = py::module_::import("tools.testing.callrecorder").attr("_state_digest");
  run_core(candidate_code_lines, {}, {}, {}, temp_dir, module_arg, family,
           [&](const py::object& module, std::optional<py::dict>&) {
             py::dict built;
             built["built"] = py::bool_(true);
             gate_send(built);
             py::object globals = module.attr("__dict__");
             py::module_ builtins = py::module_::import("builtins");
             for (size_t i = 0; i < made.size(); ++i) {
               py::dict answer;
               try {
                 // Looked up at each call, as a test's call finds it.
                 PyObject* found = PyDict_GetItemWithError(globals.ptr(), function.ptr());
                 if (!found && PyErr_Occurred()) throw py::error_already_set();
                 py::object fn = found ? py::reinterpret_borrow<py::object>(found) : py::getattr(builtins, function, py::none());
                 if (fn.is_none() && !found) {
                   PyErr_Format(PyExc_NameError, "name '%U' is not defined", function.ptr());
                   throw py::error_already_set();
                 }
                 py::object value;
                 if (evaluated[i].empty()) {
                   value = fn(*made[i].first, **made[i].second);
                 } else {
                   // The test module's names: the candidate's module and
                   // the script's own `import pytest`.
                   py::dict names;
                   names["pytest"] = py::module_::import("pytest");
                   py::object code = builtins.attr("compile")(text::to_py(evaluated[i]), "<generated test>", "eval",
                                                              "dont_inherit"_a = true);
                   py::tuple both = builtins.attr("eval")(code, globals, names);
                   value = fn(*py::tuple(both[0]), **py::dict(both[1]));
                 }
                 answer = returned_answer(value, state_digest);
               } catch (py::error_already_set& e) {
                 answer = raised_answer(e, module);
               }
               py::dict numbered;
               numbered["i"] = py::int_(i);
               for (auto item : answer) numbered[item.first] = item.second;
               gate_send(numbered);
             }
           },
           result);
  if (!result["build_error"].is_none()) {
    py::dict d;
    d["build_error"] = result["build_error"];
    gate_send(d);
  } else if (result.contains("skipped")) {
    py::dict d;
    d["skipped"] = result["skipped"];
    gate_send(d);
  }
}

py::dict judge_gate_answers(py::handle calls, py::handle answers_text) {
  argcheck::list(calls, "calls");
  argcheck::str(answers_text, "answers");
  py::dict outcomes, failures, result;
  result["outcomes"] = outcomes;
  result["failures"] = failures;
  result["build_error"] = py::none();
  size_t n = static_cast<size_t>(py::len(calls));
  std::vector<py::object> answers(n);
  py::object loads = py::module_::import("json").attr("loads");
  py::module_ ast = py::module_::import("ast");
  std::string problem;
  bool built = false, ended = false;
  size_t line_no = 0;
  auto quoted = [](std::string_view line) {
    return relay::quoted(line, kQuotedAnswer);
  };
  auto str_exact = [](const py::dict& d, const char* key) {
    PyObject* v = PyDict_GetItemString(d.ptr(), key);
    return v && PyUnicode_CheckExact(v);
  };
  std::string all = text::to_utf8(answers_text);
  for (std::string_view line : text::split(all, "\n")) {
    ++line_no;
    if (line.empty()) continue;
    py::object obj;
    try {
      obj = loads(text::to_py(std::string(line)));
    } catch (py::error_already_set& e) {
      if (!py_util::is_exception_family(e)) throw;
    }
    std::string what = "its line " + std::to_string(line_no) + " (" + quoted(line) + ")";
    if (!obj || !PyDict_CheckExact(obj.ptr())) {
      problem = what + " is not an answer of the gate's";
      break;
    }
    py::dict d = obj;
    size_t keys = static_cast<size_t>(PyDict_GET_SIZE(d.ptr()));
    if (ended) {
      problem = what + " follows the gate's last line";
      break;
    }
    if (!built) {
      if (keys == 1 && PyDict_GetItemString(d.ptr(), "built") == Py_True) {
        built = true;
      } else if (keys == 1 && (str_exact(d, "build_error") || str_exact(d, "skipped"))) {
        ended = true;
        if (str_exact(d, "build_error")) {
          std::string why = relay::clipped(text::to_utf8(d["build_error"]), kAnswerMax);
          for (py::handle c : calls) {
            outcomes[c[py::str("test")]] = py::bool_(false);
            failures[c[py::str("test")]] = text::to_py(why);
          }
          result["build_error"] = text::to_py(why);
        } else {
          result["skipped"] = text::to_py(relay::clipped(text::to_utf8(d["skipped"]), kAnswerMax));
        }
      } else {
        problem = what + " is not the gate's first line";
        break;
      }
      continue;
    }
    PyObject* i = PyDict_GetItemString(d.ptr(), "i");
    // {"i", "returned", "shown"[, "digest"]}
    bool digested = PyDict_GetItemString(d.ptr(), "digest") && (d["digest"].is_none() || str_exact(d, "digest"));
    bool returned = (keys == 3 || (keys == 4 && digested)) && PyDict_GetItemString(d.ptr(), "returned") &&
                    str_exact(d, "shown") && (d["returned"].is_none() || str_exact(d, "returned"));
    // {"i", "raised", "resolves", "shown"[, "module", "qualname", "message"]}
    auto str_or_none = [&](const char* key) {
      PyObject* v = PyDict_GetItemString(d.ptr(), key);
      return v && (v == Py_None || PyUnicode_CheckExact(v));
    };
    bool exactly = str_or_none("module") && str_or_none("qualname") && str_or_none("message");
    bool raised = (keys == 4 || (keys == 7 && exactly)) && str_exact(d, "raised") && str_exact(d, "shown") &&
                  PyDict_GetItemString(d.ptr(), "resolves") && PyList_CheckExact(PyDict_GetItemString(d.ptr(), "resolves"));
    if (raised)
      for (py::handle r : d["resolves"]) raised = raised && PyUnicode_CheckExact(r.ptr());
    if (!i || !PyLong_CheckExact(i) || !(returned || raised)) {
      problem = what + " is not an answer of the gate's";
      break;
    }
    long long k = PyLong_AsLongLong(i);
    if (k == -1 && PyErr_Occurred()) PyErr_Clear();
    if (k < 0 || static_cast<size_t>(k) >= n) {
      problem = what + " answers a call the runner did not ask for";
      break;
    }
    if (answers[static_cast<size_t>(k)]) {
      problem = what + " answers the call of " + text::to_utf8(calls[py::int_(k)][py::str("test")]) + " a second time";
      break;
    }
    // An answer's text is held to the length the gate's child sends
    // (kAnswerMax): a longer one is not its own, and is never parsed here.
    if (returned && !d["returned"].is_none() && text::to_utf8(d["returned"]).size() > kAnswerMax) {
      problem = what + " answers with a value text longer than " + kAnswerMaxText + ", the bound of an answer";
      break;
    }
    answers[static_cast<size_t>(k)] = d;
  }
  if (!problem.empty()) {
    // Nothing of a report the runner cannot take for its own counts.
    result["outcomes"] = py::dict();
    result["failures"] = py::dict();
    result["not_own"] = text::to_py(problem);
    return result;
  }
  if (!built) return result;
  for (size_t k = 0; k < n; ++k) {
    if (!answers[k]) continue;
    py::dict call = calls[py::int_(k)];
    py::dict a = answers[k];
    py::object test = call["test"];
    bool passed = false;
    std::string note;
    if (py::str(call["expect"]).equal(py::str("raises")) && call.contains("module")) {
      // The original's error exactly: the same class by module and
      // qualified name (neither its base nor a subclass), the same message.
      if (a.contains("raised") && a.contains("module")) {
        bool same_class = py::str(call["module"]).equal(a["module"]) && py::str(call["qualname"]).equal(a["qualname"]);
        bool same_message = py::str(call["message"]).equal(a["message"]);
        passed = same_class && same_message;
        auto named = [](py::handle module, py::handle qualname) {
          if (!PyUnicode_Check(module.ptr()) || !PyUnicode_Check(qualname.ptr())) return std::string("unknown");
          return text::to_utf8(module) + "." + text::to_utf8(qualname);
        };
        if (!same_class) {
          std::string got = named(a["module"], a["qualname"]), want = named(call["module"], call["qualname"]);
          // Two classes whose dotted names read alike are told apart by
          // where the module's name ends.
          if (got == want) {
            got = text::to_utf8(a["qualname"]) + " of " + text::to_utf8(a["module"]);
            want = text::to_utf8(call["qualname"]) + " of " + text::to_utf8(call["module"]);
          }
          note = "type " + relay::clipped(got, kShownMax) + ", not " + relay::clipped(want, kShownMax);
        }
        else if (!same_message)
          note = "message, not " + relay::clipped(text::to_utf8(py::repr(call["message"])), kShownMax);
      }
    } else if (py::str(call["expect"]).equal(py::str("raises"))) {
      if (a.contains("raised")) passed = a["resolves"].contains(call["expected"]);
    } else if (py::str(call["expect"]).equal(py::str("digest"))) {
      passed = a.contains("digest") && PyUnicode_CheckExact(a["digest"].ptr()) &&
               whole_digest(text::to_utf8(a["digest"])) && py::str(a["digest"]).equal(call["expected"]);
      // Objects shown by their attributes: the reason names those that
      // differ, not two addresses.
      auto want = call.contains("shown") && PyUnicode_Check(call["shown"].ptr())
                      ? shown_attributes(text::to_utf8(call["shown"])) : std::nullopt;
      auto got = want && PyUnicode_Check(a["shown"].ptr()) ? shown_attributes(text::to_utf8(a["shown"])) : std::nullopt;
      if (!passed && want && got && want->first == got->first) {
        std::vector<std::string> differ;
        for (const auto& [name, value] : got->second) {
          auto same = std::find_if(want->second.begin(), want->second.end(), [&](const auto& w) { return w.first == name; });
          if (same == want->second.end() || same->second != value) differ.push_back(name);
        }
        for (const auto& [name, value] : want->second) {
          auto there = std::find_if(got->second.begin(), got->second.end(), [&](const auto& g) { return g.first == name; });
          if (there == got->second.end()) differ.push_back(name);
        }
        if (!differ.empty())
          note = relay::clipped((differ.size() == 1 ? "attribute " : "attributes ") + text::join(differ, ", ") +
                                    (differ.size() == 1 ? " differs" : " differ"),
                                kShownMax);
      }
    } else if (a.contains("returned") && !a["returned"].is_none()) {
      try {
        if (text::to_utf8(call["expected"]).size() > kAnswerMax)
          note = std::string("its expected value is longer than ") + kAnswerMaxText + ", the bound of an answer";
        else
          passed = same_answer(literal_value(a["returned"]), literal_value(call["expected"]), note);
      } catch (py::error_already_set& e) {
        if (!py_util::is_exception_family(e)) throw;
      }
    }
    outcomes[test] = py::bool_(passed);
    if (!passed) failures[test] = note.empty() ? a["shown"] : py::str(a["shown"]) + text::to_py(" (" + note + ")");
  }
  return result;
}

py::dict run_generated_tests(py::handle candidate_code_lines, py::handle test_script, py::handle temp_dir,
                             py::handle module) {
  return run_generated_tests_detailed(candidate_code_lines, test_script, temp_dir, module)["outcomes"];
}

}  // namespace vm::casesmith
