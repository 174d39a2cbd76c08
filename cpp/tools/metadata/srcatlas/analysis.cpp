/*
 * Analyses the source text of a Python function through its AST, using the node types and child
 * iteration from astwalk. It answers two questions: whether the function returns a value other
 * than a literal None, and which global names the first function definition reads. `analyse_text`
 * dedents and parses the text and hands a one-root `TreeView` to `analyse_view`. `analyse_view`
 * walks the nodes breadth first, skipping the children the view's `left_out` map excludes. It then
 * passes the chosen definition to `global_inputs_of`, which keeps the loaded names that are not
 * parameters, assigned names, builtins or accepted by `imported`. `builtin_names` and
 * `callable_builtins` build the builtin name sets the caller supplies.
 */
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

// The view points into the UTF-8 buffer cached by the str object, so it stays valid only as long
// as that string does.
std::string_view str_view(PyObject* s) {
  Py_ssize_t n = 0;
  const char* d = PyUnicode_AsUTF8AndSize(s, &n);
  if (!d) throw py::error_already_set();
  return {d, static_cast<size_t>(n)};
}

}  // namespace

std::unordered_set<std::string> builtin_names() {
  // Seeded with True, False and None, then with every name `dir(builtins)` lists; the set
  // collapses duplicates.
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
    // `GetAttr` returns a new reference, which is released right after the callable check.
    PyObject* v = PyObject_GetAttr(b.ptr(), n.ptr());
    if (!v) throw py::error_already_set();
    bool callable = PyCallable_Check(v);
    Py_DECREF(v);
    if (!callable) continue;
    std::string name = text::to_utf8(n);
    // Names passing `all_word` go into the lookup set; the rest are kept in list order.
    if (all_word(name)) {
      out.words.insert(std::move(name));
    } else {
      out.others.push_back(std::move(name));
    }
  }
  return out;
}

namespace {

// Drops from `kids[from..]` the children the view leaves out of `node`.
void drop_left_out(const TreeView& view, PyObject* node, std::vector<PyObject*>& kids, size_t from) {
  if (view.left_out.empty()) return;
  auto it = view.left_out.find(node);
  if (it == view.left_out.end()) return;
  const std::vector<PyObject*>& out = it->second;
  // Stable in-place compaction of the tail. For example, with kids [A,B,C,D], from=1 and C left
  // out, the result is [A,B,D].
  size_t w = from;
  for (size_t r = from; r < kids.size(); ++r)
    if (std::find(out.begin(), out.end(), kids[r]) == out.end()) kids[w++] = kids[r];
  kids.resize(w);
}

}  // namespace

TextAnalysis analyse_text(std::string_view func_source, const std::unordered_set<std::string>& builtins,
                          const ImportedTest& imported, bool want_globals) {
  std::string source = dedent(func_source);
  std::optional<py::object> tree = parse_or_none(source);
  // Text that does not parse counts as having a return, and no global inputs are reported.
  if (!tree) {
    TextAnalysis result;
    result.has_return = true;
    return result;
  }
  TreeView view;
  view.roots.push_back(tree->ptr());
  return analyse_view(view, func_source, builtins, imported, want_globals);
}

TextAnalysis analyse_view(const TreeView& view, std::string_view func_source,
                          const std::unordered_set<std::string>& builtins, const ImportedTest& imported,
                          bool want_globals) {
  TextAnalysis result;
  // A text without these words holds no return statement or function
  // definition; only whether it parses mattered.
  bool may_return = func_source.find("return") != std::string_view::npos;
  // Global analysis is dropped when no "def" appears, since no function definition could be
  // chosen.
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
  std::deque<PyObject*> queue(view.roots.begin(), view.roots.end());
  while (!queue.empty()) {
    bool return_done = result.has_return || !may_return;
    // The walk stops as soon as the return question is settled and either a function is chosen or
    // globals are not wanted.
    if (return_done && (chosen || !want_globals)) break;
    PyObject* node = queue.front();
    queue.pop_front();
    PyTypeObject* type = Py_TYPE(node);
    if (!return_done && type == t.Return) {
      py::object value = get_field(node, "value");
      // A bare `return` has no value and `return None` is a None Constant; neither sets
      // `has_return`. `return x` does.
      if (value && !value.is_none()) {
        bool none_constant = false;
        if (Py_TYPE(value.ptr()) == t.Constant) {
          py::object c = get_field(value.ptr(), "value");
          none_constant = c && c.is_none();
        }
        if (!none_constant) result.has_return = true;
      }
    } else if (want_globals && !chosen && (type == t.FunctionDef || type == t.AsyncFunctionDef)) {
      // Breadth-first order means an outer definition is reached before any definition nested
      // inside it.
      chosen = node;
    }
    kids.clear();
    children.children(node, kids, true);
    // Left-out children are removed before queueing, so their whole subtrees are never visited.
    drop_left_out(view, node, kids, 0);
    queue.insert(queue.end(), kids.begin(), kids.end());
  }
  // Without a chosen definition, `global_inputs` stays empty.
  if (!want_globals || !chosen) return result;
  result.global_inputs = global_inputs_of(chosen, view, builtins, imported);
  return result;
}

namespace {

struct Keys {
  PyObject* id;
  PyObject* ctx;
  PyObject* args;
  PyObject* arg;
  PyObject* vararg;
  PyObject* kwarg;
};

const Keys& keys() {
  // The interned keys are made once, on first use, and reused as dictionary keys for every node.
  static const Keys* k =
      new Keys{PyUnicode_InternFromString("id"),     PyUnicode_InternFromString("ctx"),
               PyUnicode_InternFromString("args"),   PyUnicode_InternFromString("arg"),
               PyUnicode_InternFromString("vararg"), PyUnicode_InternFromString("kwarg")};
  return *k;
}

// A node's fields live in its attribute dictionary; reading them there
// avoids attribute lookups through the class.
py::object node_dict(PyObject* node) {
  // `GenericGetDict` returns a new reference to the node's `__dict__`, which the returned object
  // then owns.
  PyObject* d = PyObject_GenericGetDict(node, nullptr);
  if (!d) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(d);
}

// getattr(node, key) from the dictionary first, the class when it is not
// there (a borrowed reference from the dictionary, or one kept in `hold`).
PyObject* field(PyObject* node, PyObject* dict, PyObject* key, py::object& hold) {
  // A hit is a borrowed reference. On a miss, the class is tried, where a default field value may
  // live. An AttributeError there yields nullptr; any other error is raised.
  PyObject* v = PyDict_GetItemWithError(dict, key);
  if (v) return v;
  if (PyErr_Occurred()) throw py::error_already_set();
  v = PyObject_GetAttr(node, key);
  if (!v) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return nullptr;
  }
  hold = py::reinterpret_steal<py::object>(v);
  return v;
}

void add_param(PyObject* a, std::unordered_set<std::string_view>& params) {
  // A missing or None `vararg`/`kwarg` adds nothing.
  if (!a || a == Py_None) return;
  py::object d = node_dict(a), hold;
  PyObject* name = field(a, d.ptr(), keys().arg, hold);
  if (name && PyUnicode_Check(name)) params.insert(str_view(name));
}

}  // namespace

std::vector<std::string> global_inputs_of(PyObject* chosen, const TreeView& view,
                                          const std::unordered_set<std::string>& builtins,
                                          const ImportedTest& imported) {
  const AstTypes& t = ast_types();
  const Keys& k = keys();
  ChildIter& children = ChildIter::shared();
  // Parameters: the positional-or-keyword ones, *args and **kwargs.
  std::unordered_set<std::string_view> params, stores, loads;
  {
    py::object d = node_dict(chosen), hold;
    PyObject* args = field(chosen, d.ptr(), k.args, hold);
    if (args && args != Py_None) {
      py::object ad = node_dict(args), h1, h2, h3;
      PyObject* plain = field(args, ad.ptr(), k.args, h1);
      // A real list is indexed directly; any other value of `args` is iterated generically.
      if (plain && PyList_Check(plain)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(plain); ++i) add_param(PyList_GET_ITEM(plain, i), params);
      } else if (plain) {
        for (py::handle a : py::reinterpret_borrow<py::object>(plain)) add_param(a.ptr(), params);
      }
      add_param(field(args, ad.ptr(), k.vararg, h2), params);
      add_param(field(args, ad.ptr(), k.kwarg, h3), params);
    }
  }
  // Every name stored or loaded anywhere in the function's subtree. The
  // strings stay alive with the tree.
  std::vector<PyObject*> stack{chosen};
  while (!stack.empty()) {
    PyObject* node = stack.back();
    stack.pop_back();
    PyTypeObject* type = Py_TYPE(node);
    if (type == t.Name) {
      py::object d = node_dict(node), h1, h2;
      PyObject* id = field(node, d.ptr(), k.id, h1);
      PyObject* ctx = field(node, d.ptr(), k.ctx, h2);
      if (id && ctx && PyUnicode_Check(id)) {
        // A name in a Del context is neither a store nor a load, so it is ignored.
        if (Py_TYPE(ctx) == t.Store) {
          stores.insert(str_view(id));
        } else if (Py_TYPE(ctx) == t.Load) {
          loads.insert(str_view(id));
        }
      }
      // A Name holds only its id and a context node, so nothing beneath it is pushed.
      continue;
    }
    if (type == t.Load || type == t.Store || type == t.Del) continue;
    // Only the children just pushed for this node are pruned; entries already on the stack stay as
    // they are.
    size_t from = stack.size();
    children.children_unordered(node, stack);
    drop_left_out(view, node, stack, from);
  }
  std::vector<std::string> out;
  for (std::string_view name : loads) {
    // Stores anywhere in the function count, so a name read before it is assigned is still
    // excluded. For example, in `def f(a): b = a + c + len(x)`, `a` is a parameter, `b` is stored
    // and `len` is a builtin, which leaves `c` and `x` unless `imported` accepts them.
    if (params.count(name) || stores.count(name)) continue;
    std::string s(name);
    if (builtins.count(s)) continue;
    if (imported(name)) continue;
    out.push_back(std::move(s));
  }
  // Sorting gives a stable output order, since the `loads` set iterates in no fixed order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vm::srcatlas
