// The requirements a repository declares: the first of requirements.txt,
// pyproject.toml and setup.py found in its top folder, read as written.
#include <string>
#include <string_view>

#include "common/fsutil.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "tools/requirements/reqsniff/reqsniff.hpp"

namespace vm::reqsniff {

namespace {

py::list requirements_txt(const std::string& path) {
  std::string raw;
  if (read_regular(path, raw, false, true) != ReadResult::Ok) return py::list();
  PyObject* s = PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "strict");
  if (!s) throw py::error_already_set();
  py::str text = py::reinterpret_steal<py::str>(s);
  py::list kept;
  for (py::handle line : text.attr("splitlines")()) {
    py::object stripped = line.attr("strip")();
    if (PyUnicode_GET_LENGTH(stripped.ptr()) == 0) continue;
    if (PyUnicode_READ_CHAR(stripped.ptr(), 0) == '#') continue;
    kept.append(stripped);
  }
  return kept;
}

// The dependencies array of [project]; nullopt when the step fails (no
// TOML reader, a syntax error, a value of the wrong kind, a dependency list
// that is not an array of strings).
std::optional<py::list> pyproject_toml(const std::string& path) {
  try {
    py::module_ tomllib = py::module_::import("tomllib");
    std::string raw;
    if (read_regular(path, raw, false, true) != ReadResult::Ok) return std::nullopt;
    py::object stream = py::module_::import("io").attr("BytesIO")(py::bytes(raw));
    py::object data = tomllib.attr("load")(stream);
    py::object project = data.attr("get")("project", py::dict());
    py::object deps = project.attr("get")("dependencies", py::list());
    // Only an array of strings is a dependency list: a text would be taken
    // letter by letter, and numbers or tables would reach pip.
    bool usable = PyList_Check(deps.ptr());
    for (Py_ssize_t i = 0; usable && i < PyList_GET_SIZE(deps.ptr()); ++i)
      usable = PyUnicode_Check(PyList_GET_ITEM(deps.ptr(), i));
    if (!usable) {
      py_util::print("[reqsniff] pyproject.toml: project.dependencies is not a list of strings, ignored");
      return std::nullopt;
    }
    PyObject* l = PySequence_List(deps.ptr());
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
    return std::nullopt;
  }
}

// Position just past `install_requires\s*=\s*\[` matched at `at`, or npos.
size_t list_start(std::string_view s, size_t at) {
  static constexpr std::string_view kWord = "install_requires";
  size_t i = at + kWord.size();
  auto skip_space = [&] {
    while (i < s.size()) {
      size_t j = i;
      char32_t c = text::next_cp(s, j);
      if (!text::is_space(c)) break;
      i = j;
    }
  };
  skip_space();
  if (i >= s.size() || s[i] != '=') return std::string_view::npos;
  ++i;
  skip_space();
  if (i >= s.size() || s[i] != '[') return std::string_view::npos;
  return i + 1;
}

// Index of the "]" that closes a list whose "[" ends just before `i`:
// brackets inside quoted strings (single, double, triple) and comments do
// not count. npos when the list never closes.
size_t list_end(std::string_view s, size_t i) {
  int depth = 1;
  while (i < s.size()) {
    char c = s[i];
    if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      bool triple = i + 2 < s.size() && s[i + 1] == c && s[i + 2] == c;
      i += triple ? 3 : 1;
      while (i < s.size()) {
        if (s[i] == '\\') {
          i += 2;
          continue;
        }
        if (triple) {
          if (s[i] == c && i + 2 < s.size() && s[i + 1] == c && s[i + 2] == c) {
            i += 3;
            break;
          }
        } else if (s[i] == c || s[i] == '\n') {
          ++i;
          break;
        }
        ++i;
      }
      continue;
    }
    if (c == '[') ++depth;
    if (c == ']' && --depth == 0) return i;
    ++i;
  }
  return std::string_view::npos;
}

// re.findall(r'["\']([^"\']+)["\']', s)
py::list quoted_strings(std::string_view s) {
  py::list out;
  auto is_quote = [](char c) { return c == '"' || c == '\''; };
  size_t i = 0;
  while (i < s.size()) {
    if (!is_quote(s[i])) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < s.size() && !is_quote(s[j])) ++j;
    if (j >= s.size()) break;  // no closing quote: no later match either
    if (j == i + 1) {          // empty: the closing quote may open the next match
      i = j;
      continue;
    }
    out.append(text::to_py(s.substr(i + 1, j - i - 1)));
    i = j + 1;
  }
  return out;
}

// The quoted strings of the first install_requires list; nullopt when the
// step fails or finds no such list.
std::optional<py::list> setup_py(const std::string& path) {
  std::string raw;
  try {
    if (read_regular(path, raw, false, true) != ReadResult::Ok) return std::nullopt;
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
    return std::nullopt;
  }
  if (text::find_invalid_utf8(raw) != std::string::npos) return std::nullopt;  // strict decoding fails
  std::string source = text::universal_newlines(raw);
  std::string_view s(source);
  size_t at = 0;
  while ((at = s.find("install_requires", at)) != std::string_view::npos) {
    size_t open = list_start(s, at);
    if (open != std::string_view::npos) {
      size_t close = list_end(s, open);
      // Like the pattern's "one or more characters": an empty list does not
      // count and the search goes on.
      if (close != std::string_view::npos && close > open) return quoted_strings(s.substr(open, close - open));
    }
    ++at;
  }
  return std::nullopt;
}

}  // namespace

py::list get_declared_requirements(const py::object& repo_path) {
  py::object req_file = path_child(repo_path, "requirements.txt");
  py::object pyproject = path_child(repo_path, "pyproject.toml");
  py::object setup = path_child(repo_path, "setup.py");
  std::string root = fs::realpath(text::fspath(repo_path));

  std::string req_path = text::fspath(req_file);
  if (dependency_file_present(root, req_path)) return requirements_txt(req_path);
  std::string pyproject_path = text::fspath(pyproject);
  if (dependency_file_present(root, pyproject_path)) {
    if (auto found = pyproject_toml(pyproject_path)) return *found;
  }
  std::string setup_path = text::fspath(setup);
  if (dependency_file_present(root, setup_path)) {
    if (auto found = setup_py(setup_path)) return *found;
  }
  return py::list();
}

}  // namespace vm::reqsniff
