// Access to the interpreter's syntax trees: parsing a text exactly as
// ast.parse does, the node classes, and children in ast.iter_child_nodes
// order.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vm::srcatlas {

namespace py = pybind11;

// The node classes this module looks at (borrowed from the ast module,
// which keeps them alive).
struct AstTypes {
  PyTypeObject* AST;
  PyTypeObject* FunctionDef;
  PyTypeObject* AsyncFunctionDef;
  PyTypeObject* ClassDef;
  PyTypeObject* Return;
  PyTypeObject* Constant;
  PyTypeObject* Name;
  PyTypeObject* Store;
  PyTypeObject* Load;
  PyTypeObject* Del;
  PyTypeObject* Import;
  PyTypeObject* ImportFrom;
  PyTypeObject* Expr;
  PyTypeObject* Call;
  PyTypeObject* Attribute;
  PyTypeObject* List;
  PyTypeObject* JoinedStr;
  PyTypeObject* FormattedValue;
  PyTypeObject* expr;
  PyTypeObject* expr_context;
};

const AstTypes& ast_types();

// ast.parse(text) for UTF-8 text. A syntax error (SyntaxError and its
// subclasses) gives nullopt; every other error propagates. Call with the GIL.
std::optional<py::object> parse_or_none(std::string_view utf8);

// getattr(node, name) as a new reference, or nullptr when missing.
py::object get_field(PyObject* node, const char* name);

// Child nodes of `node` in ast.iter_child_nodes order (borrowed: the tree
// keeps them alive while it is not changed). With skip_expressions, child
// expressions (which never hold statements) and contexts are left out.
class ChildIter {
 public:
  // The one instance (its caches hold the node classes met so far; use it
  // with the GIL held).
  static ChildIter& shared();

  void children(PyObject* node, std::vector<PyObject*>& out, bool skip_expressions = false);
  // The same children in no particular order, read straight from the
  // node's attribute dictionary (cheaper, for walks whose order does not
  // matter).
  void children_unordered(PyObject* node, std::vector<PyObject*>& out);

 private:
  struct TypeInfo {
    std::vector<py::object> fields;
  };
  struct Kind {
    bool ast;
    bool expr;  // an expression or an expression context
  };
  const TypeInfo& info(PyTypeObject* t);
  const Kind& kind(PyTypeObject* t);
  std::unordered_map<PyTypeObject*, TypeInfo> fields_;
  std::unordered_map<PyTypeObject*, Kind> kinds_;
  // A direct-mapped cache in front of kinds_ (walks ask for every child).
  struct Cached {
    PyTypeObject* type = nullptr;
    const Kind* kind = nullptr;
  };
  Cached recent_[256];
};

}  // namespace vm::srcatlas
