#include "tools/metadata/srcatlas/astwalk.hpp"

#include <cstring>

#include "common/astchildren.hpp"
#include "common/pyparse.hpp"
#include "common/text.hpp"

namespace vm::srcatlas {

const AstTypes& ast_types() {
  static AstTypes* types = [] {
    py::module_ ast = py::module_::import("ast");
    auto t = [&](const char* name) {
      PyObject* o = ast.attr(name).ptr();
      Py_INCREF(o);  // kept for the life of the process
      return reinterpret_cast<PyTypeObject*>(o);
    };
    return new AstTypes{t("AST"),       t("FunctionDef"), t("AsyncFunctionDef"), t("ClassDef"), t("Return"),
                        t("Constant"),  t("Name"),        t("Store"),            t("Load"),  t("Del"),
                        t("Import"),    t("ImportFrom"),  t("Expr"),             t("Call"),
                        t("Attribute"), t("List"),        t("JoinedStr"),        t("FormattedValue"),
                        t("expr"),      t("expr_context")};
  }();
  return *types;
}

std::optional<py::object> parse_or_none(std::string_view utf8) {
  try {
    if (utf8.find('\0') != std::string_view::npos || text::find_invalid_utf8(utf8) != std::string_view::npos) {
      // Let ast.parse itself refuse what compile() refuses for a str (NUL
      // characters, lone surrogates) with its own error.
      return py::module_::import("ast").attr("parse")(text::to_py(utf8));
    }
    // What ast.parse(text) does: compile(text, "<unknown>", "exec",
    // PyCF_ONLY_AST), a str source being UTF-8 whose coding cookie is
    // ignored.
    PyCompilerFlags flags;
    flags.cf_flags = PyCF_ONLY_AST | PyCF_SOURCE_IS_UTF8 | PyCF_IGNORE_COOKIE;
    flags.cf_feature_version = PY_MINOR_VERSION;
    std::string source(utf8);
    static PyObject* filename = PyUnicode_InternFromString("<unknown>");
    PyObject* tree = Py_CompileStringObject(source.c_str(), filename, Py_file_input, &flags, -1);
    if (!tree) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(tree);
  } catch (py::error_already_set& e) {
    // Sources the parser refuses count as unparsable, whatever the
    // interpreter version calls the refusal: a syntax error, NUL bytes
    // (ValueError before 3.12), or nesting too deep to build (MemoryError,
    // RecursionError). One such file must not end a whole extraction.
    if (pyparse::is_parse_failure(e)) return std::nullopt;
    throw;
  }
}

py::object get_field(PyObject* node, const char* name) {
  PyObject* v = PyObject_GetAttrString(node, name);
  if (!v) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
  }
  return py::reinterpret_steal<py::object>(v);
}

ChildIter& ChildIter::shared() {
  static ChildIter* instance = new ChildIter();
  return *instance;
}

const ChildIter::TypeInfo& ChildIter::info(PyTypeObject* t) {
  auto it = fields_.find(t);
  if (it != fields_.end()) return it->second;
  TypeInfo ti{astchildren::field_names(t)};
  // The class stays alive while it is a key here.
  Py_INCREF(t);
  return fields_.emplace(t, std::move(ti)).first->second;
}

const ChildIter::Kind& ChildIter::kind(PyTypeObject* t) {
  Cached& slot = recent_[(reinterpret_cast<uintptr_t>(t) >> 4) & 255];
  if (slot.type == t) return *slot.kind;
  auto it = kinds_.find(t);
  if (it != kinds_.end()) {
    slot = {t, &it->second};
    return it->second;
  }
  const AstTypes& a = ast_types();
  bool ast = PyType_IsSubtype(t, a.AST);
  bool expr = ast && (PyType_IsSubtype(t, a.expr) || PyType_IsSubtype(t, a.expr_context));
  Py_INCREF(t);
  return kinds_.emplace(t, Kind{ast, expr}).first->second;
}

void ChildIter::children(PyObject* node, std::vector<PyObject*>& out, bool skip_expressions) {
  astchildren::for_each_child(
      node, info(Py_TYPE(node)).fields,
      [&](PyObject* v) {
        const Kind& k = kind(Py_TYPE(v));
        return k.ast && !(skip_expressions && k.expr);
      },
      [&](PyObject* child) { out.push_back(child); });
}

void ChildIter::children_unordered(PyObject* node, std::vector<PyObject*>& out) {
  PyObject* dict = PyObject_GenericGetDict(node, nullptr);
  if (!dict) {
    PyErr_Clear();
    children(node, out);
    return;
  }
  // The dictionary holds the fields and the position attributes; the tree
  // keeps the values alive.
  Py_DECREF(dict);
  Py_ssize_t pos = 0;
  PyObject *key, *v;
  while (PyDict_Next(dict, &pos, &key, &v)) {
    // Positions, names and absent fields are the most common values.
    if (PyLong_CheckExact(v) || PyUnicode_CheckExact(v) || v == Py_None) continue;
    if (PyList_Check(v)) {
      Py_ssize_t n = PyList_GET_SIZE(v);
      for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(v, i);
        if (kind(Py_TYPE(item)).ast) out.push_back(item);
      }
    } else if (kind(Py_TYPE(v)).ast) {
      out.push_back(v);
    }
  }
}

}  // namespace vm::srcatlas
