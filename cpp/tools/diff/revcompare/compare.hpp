// Functions added, modified and removed between two commits, found line by
// line by their def line and indentation.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vm::revcompare {

// Bare function name -> normalised body, in the order names first appear;
// a later definition of a name replaces the body in place.
using FunctionTable = std::vector<std::pair<std::string, std::string>>;

// The function table of one file's text (UTF-8).
FunctionTable extract_functions(std::string_view source);

// "pkg/mod.py" -> "pkg.mod"; backslashes count as separators.
std::string module_prefix(std::string_view path);

// The names of `git diff --name-only -z` output (NUL-separated) that end
// in ".py", in order.
std::vector<std::string> python_paths(std::string_view listing);

// Bare names only in `now`, in both with different bodies, only in `before`;
// each list in code-point order.
struct NameChanges {
  std::vector<std::string> added, modified, removed;
};
NameChanges compare_tables(const FunctionTable& before, const FunctionTable& now);

}  // namespace vm::revcompare
