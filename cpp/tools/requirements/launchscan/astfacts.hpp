// Reading the facts the entry-script analysis needs out of one syntax tree
// (the interpreter's own ast objects), in the order of ast.walk: breadth
// first, children in field order.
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
  std::vector<ImportAlias> names;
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
};

// One walk over the tree.
FileFacts read_facts(py::handle tree);

// The test ids of a pytest file: test functions with their literal
// parametrize values expanded.
std::vector<std::string> pytest_ids(py::handle tree);

}  // namespace vm::launchscan
