// The three analyses of one function or block: the global names it reads,
// whether it returns a value, and its lines of code. The first two share one
// parse of the (dedented) text.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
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

}  // namespace vm::srcatlas
