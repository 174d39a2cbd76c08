// The import scans of the entry-script map: the repository files that a
// file imports (its import statements, and the exec-based imports of its
// parametrized pytest tests), and the files an entry script reaches.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <pybind11/pybind11.h>

namespace vm::srcatlas {

// Path.relative_to for resolved paths; nullopt where it raises ValueError.
std::optional<std::string> relative_to(const std::string& p, const std::string& root);

// Paths are resolved file-system paths. Each file is scanned once per
// graph, however many entry scripts reach it.
class ImportGraph {
 public:
  explicit ImportGraph(std::string root) : root_(std::move(root)) {}

  // The entry script and every file reached from it through imports.
  std::unordered_set<std::string> transitive(const std::string& entry);

 private:
  const std::vector<std::string>& direct(const std::string& file);
  std::vector<std::string> scan(const std::string& file);
  bool add_first(std::vector<std::string>& found, std::string_view rel, bool inside_only);
  void from_import(PyObject* node, const std::string& file, std::vector<std::string>& found);
  void exec_imports(PyObject* fn, std::vector<std::string>& found);
  void exec_statement(PyObject* stmt, const std::unordered_map<std::string, std::vector<std::string>>& params,
                      std::vector<std::string>& found);
  void render(const std::string& rendered, std::vector<std::string>& found);

  std::string root_;
  std::unordered_map<std::string, std::vector<std::string>> memo_;
};

}  // namespace vm::srcatlas
