// Call facts of one function or block, read from its text alone: imported
// modules used, imported functions called (with the methods called on their
// results), calls of the file's own functions, built-in calls and method
// calls.
//
// The rules are regular expressions over the entry's text (\w, \s and \b
// with re's Unicode meaning). Instead of one search per imported or
// built-in name, the text is scanned once into word runs and call sites,
// and the names are looked up in sets; names that are not plain words keep
// an exact literal matcher of their own.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tools/metadata/srcatlas/scan.hpp"

namespace vm::srcatlas {

// Insertion-ordered map from a qualified function name to the method names
// called on its results.
class QualifiedCalls {
 public:
  // add_imported_function_call: makes sure the key exists, then adds the
  // method when it is not empty.
  std::set<std::string>& add(const std::string& key, std::string_view method = {}) {
    auto [it, added] = index_.try_emplace(key, items_.size());
    if (added) items_.emplace_back(key, std::set<std::string>{});
    auto& methods = items_[it->second].second;
    if (!method.empty()) methods.emplace(method);
    return methods;
  }
  const std::vector<std::pair<std::string, std::set<std::string>>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::set<std::string>>> items_;
  std::unordered_map<std::string, size_t> index_;
};

struct CallFacts {
  std::set<std::string> modules_used;
  QualifiedCalls imported_funcs;
  std::set<std::string> local_calls;
  std::set<std::string> builtin_calls;
  std::set<std::string> builtin_methods;
  std::set<std::string> other_methods;

  // Step 8 of an entry: add another entry's facts to this file-wide union.
  void merge(const CallFacts& entry);
};

// Names of the interpreter's callable built-ins, split into plain words
// (looked up in the scanned call sites) and anything else (matched with
// Python's re, as the pattern is built from the name unescaped).
struct CallableBuiltins {
  std::unordered_set<std::string> words;
  std::vector<std::string> others;
};

// Per-file state the entry scanner reads, prepared once per file.
class FileCallContext {
 public:
  FileCallContext(const ImportScan& imports, const std::unordered_set<std::string>& builtin_methods,
                  const CallableBuiltins& builtins);

  CallFacts scan(std::string_view func_code, std::string_view name) const;

 private:
  const ImportScan& imports_;
  const std::unordered_set<std::string>& builtin_methods_;
  const CallableBuiltins& builtins_;
  // import_map keys made of dotted words are matched at call sites; others
  // keep a literal matcher.
  std::unordered_set<std::string> simple_aliases_;
  std::unordered_set<std::string> simple_direct_;
};

}  // namespace vm::srcatlas
