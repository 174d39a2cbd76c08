// Reading the facts of one syntax tree (the interpreter's own ast objects)
// that the entry-script analysis, the pytest ids and srcatlas's import graph
// need, in the order of ast.walk: breadth first, children in field order.
// The facts hold plain strings only, so that they can be kept after the
// tree is gone (see factstore.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace vm::launchscan {

namespace py = pybind11;

struct ImportAlias {
  std::string name;
  std::string asname;  // empty when absent or empty
};

struct ImportStmt {
  bool from = false;   // from-import, else plain import
  std::string module;  // from-import: the module text, empty when absent
  long level = 0;      // from-import: the number of leading dots
  std::vector<ImportAlias> names;
};

// A `@<anything>.parametrize(<constant>, [<elements>])` decorator with at
// least one constant element: the str() of those elements, in order.
struct ParamList {
  bool key_is_str = false;
  std::string key;  // the str key, when it is one
  std::vector<std::string> values;
};

// A plain `def` (not async) whose name starts with "test" or that carries
// parametrize lists.
struct TestFunction {
  std::string name;
  // The error of str() of a parametrize value (an integer too long to
  // print), raised when the values are used; nullptr when none. The type
  // is a built-in exception class, held for the life of the process.
  PyObject* error_type = nullptr;
  std::string error_message;
  std::vector<ParamList> params;  // decorator order
  // With params: every `exec(f"...")` statement anywhere in the function's
  // subtree (walk order) whose f-string holds only constants and names of
  // str parametrize keys, as the alternatives of each of its parts.
  std::vector<std::vector<std::vector<std::string>>> execs;
};

struct FileFacts {
  // Function names (def and async def at any depth), walk order, duplicates kept.
  std::vector<std::string> defs;
  // Names called anywhere in the tree: sorted by code point, unique.
  std::vector<std::string> calls;
  // For the first definition of each name in walk order: the names called
  // inside its subtree, sorted, unique.
  std::unordered_map<std::string, std::vector<std::string>> body_calls;
  // Import statements at any depth, walk order.
  std::vector<ImportStmt> imports;
  // An `if` whose test compares the name __name__ with "__main__".
  bool has_main = false;
  // Plain defs named test* or parametrized, walk order.
  std::vector<TestFunction> tests;
};

// One walk over the tree.
FileFacts read_facts(py::handle tree);

// A rough count of the bytes the facts hold.
size_t facts_bytes(const FileFacts& facts);

// Raises the error kept for a function's parametrize values, if any.
inline void raise_kept_error(const TestFunction& fn) {
  if (!fn.error_type) return;
  PyErr_SetString(fn.error_type, fn.error_message.c_str());
  throw py::error_already_set();
}

// The test ids of a pytest file: test functions with their literal
// parametrize values expanded. Prints a warning for a function with too
// many combinations.
std::vector<std::string> pytest_ids(const FileFacts& facts);

}  // namespace vm::launchscan
