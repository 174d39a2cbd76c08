// The three analyses of one function or block: the global names it reads,
// whether it returns a value, and its lines of code. The first two share one
// parse of the (dedented) text.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tools/metadata/srcatlas/callfacts.hpp"

namespace vm::srcatlas {

namespace py = pybind11;

// Every name dir(builtins) lists, with True, False and None.
std::unordered_set<std::string> builtin_names();
// The names of dir(builtins) whose value is callable.
CallableBuiltins callable_builtins();

struct TextAnalysis {
  bool has_return = false;
  std::vector<std::string> global_inputs;  // sorted
};

// Whether a read name is one of the imported names.
using ImportedTest = std::function<bool(std::string_view name)>;

// Both parse-based analyses of one entry text, from a single parse. A text
// that does not parse gives has_return true and no global inputs. With
// want_globals false only the return flag is computed.
TextAnalysis analyse_text(std::string_view func_source, const std::unordered_set<std::string>& builtins,
                          const ImportedTest& imported, bool want_globals = true);

// The global inputs of the function definition `fn` (see analyse_text),
// leaving out the children the view leaves out.
std::vector<std::string> global_inputs_of(PyObject* fn, const struct TreeView& view,
                                          const std::unordered_set<std::string>& builtins,
                                          const ImportedTest& imported);

// The nodes that parsing an entry's text alone would give, found in the tree
// of the whole file: the statements the text holds, in order, with some
// children left out (the later members of a class or function that the text
// cuts short, the decorators of a function whose text starts at its def
// line). Nodes are borrowed from the file's tree.
struct TreeView {
  std::vector<PyObject*> roots;
  // Where the view comes from a file's statement index: its root statements
  // there, and the end of the run of statements it holds (in the index's
  // order, a statement before those it holds).
  std::vector<int> root_ids;
  int end_id = -1;
  std::unordered_map<PyObject*, std::vector<PyObject*>> left_out;  // parent -> children left out
};

// analyse_text for a text whose parse the view stands for: the same results,
// read from the view's nodes. `func_source` is the entry's text (its words
// decide what needs looking at, as in analyse_text).
TextAnalysis analyse_view(const TreeView& view, std::string_view func_source,
                          const std::unordered_set<std::string>& builtins, const ImportedTest& imported,
                          bool want_globals = true);

}  // namespace vm::srcatlas
