// Children of a node of the interpreter's syntax trees, in the order of
// ast.iter_child_nodes: field by field in the class's _fields order, the
// field's value when it is a node, or the nodes of a list it holds. The
// walkers of the modules keep their own per-class caches (which fields can
// hold what they look for, which classes count as nodes) and share this.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace vm::astchildren {

namespace py = pybind11;

// The names in a node class's _fields, interned, in order; none when the
// class has no _fields. Non-str entries are left out.
std::vector<py::object> field_names(PyTypeObject* cls);

inline PyObject* name_ptr(PyObject* p) { return p; }
inline PyObject* name_ptr(const py::object& o) { return o.ptr(); }

// Calls fn(child) for every child of `node` read from `fields` (field names,
// PyObject* or py::object) for which is_node(child) holds. A field the node
// lacks is skipped; any other error getting it propagates. Children are
// borrowed: the tree keeps them alive while it is not changed. A caller that
// knows the node's class puts no data descriptor in front of its instance
// dictionary may pass that dictionary: fields are read from it first (the
// cheaper road), and looked up as attributes only where it lacks them.
template <class Names, class IsNode, class Fn>
void for_each_child(PyObject* node, const Names& fields, IsNode&& is_node, Fn&& fn,
                    PyObject* instance_dict = nullptr) {
  for (const auto& name : fields) {
    py::object hold;
    PyObject* v = nullptr;
    if (instance_dict) {
      v = PyDict_GetItemWithError(instance_dict, name_ptr(name));
      if (!v && PyErr_Occurred()) throw py::error_already_set();
    }
    if (!v) {
      v = PyObject_GetAttr(node, name_ptr(name));
      if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        continue;
      }
      hold = py::reinterpret_steal<py::object>(v);
    }
    if (PyList_Check(v)) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
        PyObject* item = PyList_GET_ITEM(v, i);
        if (is_node(item)) fn(item);
      }
    } else if (is_node(v)) {
      fn(v);
    }
  }
}

}  // namespace vm::astchildren
