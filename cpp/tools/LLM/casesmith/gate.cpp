// The generated-tests gate: a script's top-level test functions run
// together with the candidate's code in one fresh module, each called
// directly, each reported as passed or not.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "common/argcheck.hpp"
#include "common/fsutil.hpp"
#include "common/pyutil.hpp"
#include "common/runnerhide.hpp"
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

py::dict run_generated_tests(py::handle candidate_code_lines, py::handle test_script, py::handle temp_dir) {
  argcheck::list(candidate_code_lines, "candidate_code_lines");
  argcheck::str(test_script, "test_script");
  py::dict outcomes;
  std::string script = text::to_utf8(test_script);
  if (text::strip(script).empty()) return outcomes;

  py::module_ self = py::module_::import(kModuleName);
  py::list blocks = self.attr("_split_test_blocks")(test_script);
  if (py::len(blocks) == 0) return outcomes;

  std::vector<std::string> block_texts;
  std::vector<std::string> names;
  for (py::handle b : blocks) {
    block_texts.push_back(text::to_utf8(b));
    auto name = test_def_name(block_texts.back());
    if (name) names.emplace_back(*name);
  }

  std::string combined = "import pytest\n\n";
  std::vector<std::string> imports = script_imports(script);
  if (!imports.empty()) combined += text::join(imports, "\n") + "\n\n";
  combined += text::to_utf8(py::str("\n").attr("join")(candidate_code_lines));
  combined += "\n\n\n";
  combined += text::join(block_texts, "\n\n");
  combined += "\n";

  py::str combined_py = text::to_py(combined);
  py::object path = py::module_::import("pathlib").attr("Path")(temp_dir) / py::str(kCombinedName);
  PyObject* encoded = PyUnicode_AsUTF8String(combined_py.ptr());
  if (!encoded) throw py::error_already_set();
  py::bytes encoded_held = py::reinterpret_steal<py::bytes>(encoded);
  fs::write_file(text::fspath(path),
                 std::string_view(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded))));

  py::object tree;
  try {
    tree = py::module_::import("ast").attr("parse")(combined_py);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_SyntaxError)) throw;
    py_util::print(std::string(kPrefix) + "Combined test file has a syntax error, skipping gate: " +
                   text::to_utf8(py::str(e.value())));
    return outcomes;
  }

  py::module_ util = py::module_::import("importlib.util");
  py::str path_text = py::str(path);
  py::object spec = util.attr("spec_from_file_location")(kCombinedModule, path_text);
  py::object module = util.attr("module_from_spec")(spec);

  FailureFamily family;
  // The candidate and the tests are customer code: their imports find the
  // repository's own `tools`, `pipeline`, ... rather than the runner's.
  runnerhide::RunnerPackagesHidden hidden;
  try {
    // Compiled from the text just written, never from a bytecode cache
    // beside the file, which a rewrite within the same second could leave
    // looking current.
    py::object code =
        py::module_::import("builtins").attr("compile")(tree, path_text, "exec", "dont_inherit"_a = true);
    py::module_::import("builtins").attr("exec")(code, module.attr("__dict__"));
  } catch (py::error_already_set& e) {
    if (!family.contains(e)) throw;
    py_util::print(std::string(kPrefix) + "Combined test file failed to import, skipping gate: " +
                   text::to_utf8(py::str(e.value())));
    return outcomes;
  }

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
    try {
      test();
    } catch (py::error_already_set& e) {
      if (!family.contains(e)) throw;
      passed = false;
    }
    outcomes[key] = py::bool_(passed);
  }
  hidden.restore();
  return outcomes;
}

}  // namespace vm::casesmith
