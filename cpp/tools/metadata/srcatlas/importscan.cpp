#include "tools/metadata/srcatlas/importscan.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "common/fsutil.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "tools/metadata/srcatlas/astwalk.hpp"

namespace vm::srcatlas {

namespace {

// Path.exists(): stat succeeds; a missing path, a bad component or a loop
// answers false, any other error is raised; a NUL makes it false.
bool path_exists(const std::string& p) {
  if (p.find('\0') != std::string::npos) return false;
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) return true;
  int err = errno;
  if (err == ENOENT || err == ENOTDIR || err == EBADF || err == ELOOP) return false;
  py_util::raise_oserror(err, p);
}

// PurePosixPath(base) / t for a normalised absolute base.
std::string path_join(const std::string& base, std::string_view t) { return fs::pure_posix_path(fs::join(base, t)); }

std::string dotted_to_path(std::string_view dotted) { return text::replace_all(dotted, ".", "/"); }

std::string str_of(PyObject* o) {
  PyObject* s = PyObject_Str(o);
  if (!s) throw py::error_already_set();
  return text::to_utf8(py::reinterpret_steal<py::object>(s));
}

bool is_str_equal(PyObject* o, const char* s) {
  return o && PyUnicode_Check(o) && PyUnicode_CompareWithASCIIString(o, s) == 0;
}

}  // namespace

// Path.relative_to for resolved paths; nullopt where it raises ValueError.
std::optional<std::string> relative_to(const std::string& p, const std::string& root) {
  if (p == root) return std::string(".");
  if (root == "/") {
    if (p.size() > 1 && p[0] == '/') return p.substr(1);
    return std::nullopt;
  }
  if (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/')
    return p.substr(root.size() + 1);
  return std::nullopt;
}

std::unordered_set<std::string> ImportGraph::transitive(const std::string& entry) {
  std::unordered_set<std::string> visited;
  std::vector<std::string> stack{entry};
  while (!stack.empty()) {
    std::string current = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(current).second) continue;
    for (const auto& imported : direct(current))
      if (!visited.count(imported)) stack.push_back(imported);
  }
  return visited;
}

const std::vector<std::string>& ImportGraph::direct(const std::string& file) {
  auto it = memo_.find(file);
  if (it != memo_.end()) return it->second;
  std::vector<std::string> found = scan(file);
  return memo_.emplace(file, std::move(found)).first->second;
}

// Appends the first of root/<rel>.py and root/<rel>/__init__.py that
// exists, resolved. Exec-import candidates must stay in the repository.
bool ImportGraph::add_first(std::vector<std::string>& found, std::string_view rel, bool inside_only) {
  std::string base = path_join(root_, rel);
  std::string cands[2] = {path_join(root_, std::string(rel) + ".py"), path_join(base, "__init__.py")};
  for (const auto& c : cands) {
    if (!path_exists(c)) continue;
    std::string resolved = fs::realpath(c);
    if (inside_only && !fs::is_within_resolved(root_, resolved)) continue;
    found.push_back(std::move(resolved));
    return true;
  }
  return false;
}

std::vector<std::string> ImportGraph::scan(const std::string& file) {
  std::vector<std::string> found;
  // Only regular files inside the repository are read.
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !fs::is_within_resolved(root_, file)) return found;
  std::string raw;
  try {
    raw = fs::read_file(file);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_OSError)) return found;
    throw;
  }
  raw = text::universal_newlines(raw);
  py::object decoded = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "replace"));
  if (!decoded) throw py::error_already_set();
  std::optional<py::object> tree = parse_or_none(text::to_utf8(decoded));
  if (!tree) return found;

  const AstTypes& t = ast_types();
  std::vector<PyObject*> queue{tree->ptr()}, kids;
  std::vector<PyObject*> functions;
  for (size_t head = 0; head < queue.size(); ++head) {
    PyObject* node = queue[head];
    PyTypeObject* type = Py_TYPE(node);
    if (type == t.ImportFrom) {
      from_import(node, file, found);
    } else if (type == t.Import) {
      py::object names = get_field(node, "names");
      for (py::handle alias : names) {
        py::object name = get_field(alias.ptr(), "name");
        add_first(found, dotted_to_path(text::to_utf8(name)), false);
      }
    } else if (type == t.FunctionDef) {
      functions.push_back(node);
    }
    kids.clear();
    ChildIter::shared().children(node, kids, true);
    queue.insert(queue.end(), kids.begin(), kids.end());
  }
  for (PyObject* fn : functions) exec_imports(fn, found);
  return found;
}

void ImportGraph::from_import(PyObject* node, const std::string& file, std::vector<std::string>& found) {
  py::object module = get_field(node, "module");
  if (!module || module.is_none() || !PyUnicode_Check(module.ptr()) || PyUnicode_GetLength(module.ptr()) == 0) return;
  std::string module_rel = dotted_to_path(text::to_utf8(module));
  py::object level_obj = get_field(node, "level");
  long level = level_obj && !level_obj.is_none() ? level_obj.cast<long>() : 0;
  if (level > 0) {
    std::string base = fs::dirname(file);
    for (long i = 1; i < level; ++i) base = fs::dirname(base);
    std::string base_rel = relative_to(base, root_).value_or(".");
    if (!base_rel.empty() && base_rel != ".") module_rel = base_rel + "/" + module_rel;
  }
  py::object names = get_field(node, "names");
  for (py::handle alias : names) {
    py::object name = get_field(alias.ptr(), "name");
    add_first(found, module_rel + "/" + text::to_utf8(name), false);
  }
  add_first(found, module_rel, false);
}

// Modules that parametrized pytest tests load by exec of a from-import
// f-string, rendered over every combination of the literal values.
void ImportGraph::exec_imports(PyObject* fn, std::vector<std::string>& found) {
  const AstTypes& t = ast_types();
  std::unordered_map<std::string, std::vector<std::string>> params;
  bool any_params = false;
  for (py::handle deco : get_field(fn, "decorator_list")) {
    if (Py_TYPE(deco.ptr()) != t.Call) continue;
    py::object func = get_field(deco.ptr(), "func");
    if (!func || Py_TYPE(func.ptr()) != t.Attribute) continue;
    if (!is_str_equal(get_field(func.ptr(), "attr").ptr(), "parametrize")) continue;
    py::object args = get_field(deco.ptr(), "args");
    if (!args || !PyList_Check(args.ptr()) || PyList_GET_SIZE(args.ptr()) < 2) continue;
    PyObject* key_node = PyList_GET_ITEM(args.ptr(), 0);
    PyObject* list_node = PyList_GET_ITEM(args.ptr(), 1);
    if (Py_TYPE(key_node) != t.Constant || Py_TYPE(list_node) != t.List) continue;
    py::object key = get_field(key_node, "value");
    std::vector<std::string> values;
    for (py::handle elt : get_field(list_node, "elts"))
      if (Py_TYPE(elt.ptr()) == t.Constant) values.push_back(str_of(get_field(elt.ptr(), "value").ptr()));
    if (values.empty()) continue;
    any_params = true;
    // Only a str key can be named by a placeholder.
    if (PyUnicode_Check(key.ptr())) params[text::to_utf8(key)] = std::move(values);
  }
  if (!any_params) return;

  std::vector<PyObject*> queue{fn}, kids;
  for (size_t head = 0; head < queue.size(); ++head) {
    PyObject* node = queue[head];
    if (Py_TYPE(node) == t.Expr) exec_statement(node, params, found);
    kids.clear();
    ChildIter::shared().children(node, kids, true);
    queue.insert(queue.end(), kids.begin(), kids.end());
  }
}

void ImportGraph::exec_statement(PyObject* stmt, const std::unordered_map<std::string, std::vector<std::string>>& params,
                    std::vector<std::string>& found) {
  const AstTypes& t = ast_types();
  py::object call = get_field(stmt, "value");
  if (!call || Py_TYPE(call.ptr()) != t.Call) return;
  py::object func = get_field(call.ptr(), "func");
  if (!func || Py_TYPE(func.ptr()) != t.Name || !is_str_equal(get_field(func.ptr(), "id").ptr(), "exec")) return;
  py::object args = get_field(call.ptr(), "args");
  if (!args || !PyList_Check(args.ptr()) || PyList_GET_SIZE(args.ptr()) == 0) return;
  PyObject* fstr = PyList_GET_ITEM(args.ptr(), 0);
  if (Py_TYPE(fstr) != t.JoinedStr) return;

  std::vector<std::vector<std::string>> parts;
  for (py::handle segment : get_field(fstr, "values")) {
    PyTypeObject* pt = Py_TYPE(segment.ptr());
    if (pt == t.Constant) {
      parts.push_back({str_of(get_field(segment.ptr(), "value").ptr())});
      continue;
    }
    if (pt != t.FormattedValue) return;
    py::object value = get_field(segment.ptr(), "value");
    if (!value || Py_TYPE(value.ptr()) != t.Name) return;
    py::object id = get_field(value.ptr(), "id");
    if (!id || !PyUnicode_Check(id.ptr())) return;
    auto it = params.find(text::to_utf8(id));
    if (it == params.end()) return;
    parts.push_back(it->second);
  }
  if (parts.empty()) return;

  // itertools.product order: the last part varies fastest.
  std::vector<size_t> pick(parts.size(), 0);
  while (true) {
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) text += parts[i][pick[i]];
    render(text, found);
    size_t i = parts.size();
    while (i > 0) {
      --i;
      if (++pick[i] < parts[i].size()) break;
      pick[i] = 0;
      if (i == 0) return;
    }
  }
}

void ImportGraph::render(const std::string& rendered, std::vector<std::string>& found) {
  if (!text::starts_with(rendered, "from ") || rendered.find(" import ") == std::string::npos) return;
  auto import_parts = text::split(rendered, " import ");
  auto from_parts = text::split(import_parts[0], "from ");
  // "from import x" leaves nothing after "from ": no module to look up.
  if (from_parts.size() < 2) return;
  std::string base_mod(text::strip(from_parts[1]));
  std::string imported_name(text::strip(import_parts[1]));
  if (imported_name.empty()) return;
  if (add_first(found, dotted_to_path(base_mod + "." + imported_name), true)) return;
  add_first(found, dotted_to_path(base_mod), true);
}


}  // namespace vm::srcatlas
