#include "tools/metadata/srcatlas/analysis.hpp"

#include <algorithm>
#include <deque>

#include "common/text.hpp"
#include "tools/metadata/srcatlas/astwalk.hpp"
#include "tools/metadata/srcatlas/re_classes.hpp"
#include "tools/metadata/srcatlas/scan.hpp"

namespace vm::srcatlas {

namespace {

py::module_ builtins_module() { return py::module_::import("builtins"); }

std::string_view str_view(PyObject* s) {
  Py_ssize_t n = 0;
  const char* d = PyUnicode_AsUTF8AndSize(s, &n);
  if (!d) throw py::error_already_set();
  return {d, static_cast<size_t>(n)};
}

}  // namespace

std::unordered_set<std::string> builtin_names() {
  std::unordered_set<std::string> out{"True", "False", "None"};
  py::object names = py::reinterpret_steal<py::object>(PyObject_Dir(builtins_module().ptr()));
  if (!names) throw py::error_already_set();
  for (py::handle n : names) out.insert(text::to_utf8(n));
  return out;
}

CallableBuiltins callable_builtins() {
  CallableBuiltins out;
  py::module_ b = builtins_module();
  py::object names = py::reinterpret_steal<py::object>(PyObject_Dir(b.ptr()));
  if (!names) throw py::error_already_set();
  for (py::handle n : names) {
    PyObject* v = PyObject_GetAttr(b.ptr(), n.ptr());
    if (!v) throw py::error_already_set();
    bool callable = PyCallable_Check(v);
    Py_DECREF(v);
    if (!callable) continue;
    std::string name = text::to_utf8(n);
    if (all_word(name)) {
      out.words.insert(std::move(name));
    } else {
      out.others.push_back(std::move(name));
    }
  }
  return out;
}

TextAnalysis analyse_text(std::string_view func_source, const std::unordered_set<std::string>& builtins,
                          const ImportedTest& imported, bool want_globals) {
  TextAnalysis result;
  std::string source = dedent(func_source);
  std::optional<py::object> tree = parse_or_none(source);
  if (!tree) {
    result.has_return = true;
    return result;
  }
  // A text without these words holds no return statement or function
  // definition; only whether it parses mattered.
  bool may_return = func_source.find("return") != std::string_view::npos;
  want_globals = want_globals && func_source.find("def") != std::string_view::npos;
  if (!may_return && !want_globals) return result;

  const AstTypes& t = ast_types();
  ChildIter& children = ChildIter::shared();
  std::vector<PyObject*> kids;
  // Statements in ast.walk order (breadth first). Expressions hold no
  // statements, so leaving them out keeps the order of the statements:
  // return statements anywhere, and the analysed function, which is the
  // first function definition the walk reaches.
  PyObject* chosen = nullptr;
  std::deque<PyObject*> queue{tree->ptr()};
  while (!queue.empty()) {
    bool return_done = result.has_return || !may_return;
    if (return_done && (chosen || !want_globals)) break;
    PyObject* node = queue.front();
    queue.pop_front();
    PyTypeObject* type = Py_TYPE(node);
    if (!return_done && type == t.Return) {
      py::object value = get_field(node, "value");
      if (value && !value.is_none()) {
        bool none_constant = false;
        if (Py_TYPE(value.ptr()) == t.Constant) {
          py::object c = get_field(value.ptr(), "value");
          none_constant = c && c.is_none();
        }
        if (!none_constant) result.has_return = true;
      }
    } else if (want_globals && !chosen && (type == t.FunctionDef || type == t.AsyncFunctionDef)) {
      chosen = node;
    }
    kids.clear();
    children.children(node, kids, true);
    queue.insert(queue.end(), kids.begin(), kids.end());
  }
  if (!want_globals || !chosen) return result;

  // Parameters: the positional-or-keyword ones, *args and **kwargs.
  std::unordered_set<std::string_view> params, stores, loads;
  if (py::object args = get_field(chosen, "args")) {
    if (py::object plain = get_field(args.ptr(), "args")) {
      for (py::handle a : plain) {
        py::object name = get_field(a.ptr(), "arg");
        if (name && PyUnicode_Check(name.ptr())) params.insert(str_view(name.ptr()));
      }
    }
    for (const char* star : {"vararg", "kwarg"}) {
      py::object a = get_field(args.ptr(), star);
      if (a && !a.is_none()) {
        py::object name = get_field(a.ptr(), "arg");
        if (name && PyUnicode_Check(name.ptr())) params.insert(str_view(name.ptr()));
      }
    }
  }
  // Every name stored or loaded anywhere in the function's subtree.
  std::vector<PyObject*> stack{chosen};
  while (!stack.empty()) {
    PyObject* node = stack.back();
    stack.pop_back();
    if (Py_TYPE(node) == t.Name) {
      py::object id = get_field(node, "id");
      py::object ctx = get_field(node, "ctx");
      if (id && ctx && PyUnicode_Check(id.ptr())) {
        if (Py_TYPE(ctx.ptr()) == t.Store) {
          stores.insert(str_view(id.ptr()));
        } else if (Py_TYPE(ctx.ptr()) == t.Load) {
          loads.insert(str_view(id.ptr()));
        }
      }
      continue;
    }
    children.children_unordered(node, stack);
  }
  for (std::string_view name : loads) {
    if (params.count(name) || stores.count(name)) continue;
    std::string s(name);
    if (builtins.count(s)) continue;
    if (imported(name)) continue;
    result.global_inputs.push_back(std::move(s));
  }
  std::sort(result.global_inputs.begin(), result.global_inputs.end());
  return result;
}

}  // namespace vm::srcatlas
