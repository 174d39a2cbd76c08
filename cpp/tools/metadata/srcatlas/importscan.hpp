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

#include "tools/requirements/launchscan/parsefacts.hpp"

namespace vm::srcatlas {

namespace py = pybind11;

// Path.relative_to for resolved paths; nullopt where it raises ValueError.
std::optional<std::string> relative_to(const std::string& p, const std::string& root);

// Paths are resolved file-system paths. Each file is scanned once per
// graph, however many entry scripts reach it.
class ImportGraph {
 public:
  // Files are read through `api` (launchscan's kept parse facts).
  ImportGraph(std::string root, const launchscan::ParseFactsApi* api) : root_(std::move(root)), api_(api) {}

  // The entry script and every file reached from it through imports.
  std::unordered_set<std::string> transitive(const std::string& entry);

 private:
  const std::vector<std::string>& direct(const std::string& file);
  std::vector<std::string> scan(const std::string& file);
  bool add_first(std::vector<std::string>& found, std::string_view rel, bool inside_only);
  void from_import(const launchscan::ImportStmt& stmt, const std::string& file, std::vector<std::string>& found);
  void exec_statement(const std::vector<std::vector<std::string>>& parts, std::vector<std::string>& found);
  void render(const std::string& rendered, std::vector<std::string>& found);

  std::string root_;
  const launchscan::ParseFactsApi* api_;
  std::unordered_map<std::string, std::vector<std::string>> memo_;
};

}  // namespace vm::srcatlas
