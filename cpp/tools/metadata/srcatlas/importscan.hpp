// The import scans of the entry-script map: the repository files that a
// file imports (its import statements, and the exec-based imports of its
// parametrized pytest tests), and the files an entry script reaches.
#pragma once

#include <cstdint>
#include <deque>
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

// Paths are resolved file-system paths, known by a number within a graph.
// Each file is scanned once per graph, however many entry scripts reach it,
// and each candidate path is looked up once.
class ImportGraph {
 public:
  using FileId = uint32_t;

  // Files are read through `api` (launchscan's kept parse facts).
  ImportGraph(std::string root, const launchscan::ParseFactsApi* api) : root_(std::move(root)), api_(api) {}

  // The entry script and every file reached from it through imports, each
  // once, in no particular order.
  std::vector<FileId> transitive(const std::string& entry);
  const std::string& path(FileId id) const { return paths_[id]; }
  size_t file_count() const { return paths_.size(); }

 private:
  FileId intern(const std::string& path);
  const std::vector<FileId>& direct(FileId file);
  std::vector<FileId> scan(const std::string& file);
  bool add_first(std::vector<FileId>& found, std::string_view rel, bool inside_only);
  std::optional<FileId> probe(const std::string& candidate);
  void from_import(const launchscan::ImportStmt& stmt, const std::string& file, std::vector<FileId>& found);
  void exec_statement(const std::vector<std::vector<std::string>>& parts, std::vector<FileId>& found);
  void render(const std::string& rendered, std::vector<FileId>& found);

  std::string root_;
  const launchscan::ParseFactsApi* api_;
  // A deque: a scan reads its file's path by reference while it interns
  // the files it finds, so adding a path must never move the others.
  std::deque<std::string> paths_;
  std::unordered_map<std::string, FileId> ids_;
  std::vector<std::optional<std::vector<FileId>>> memo_;  // by file
  std::unordered_map<std::string, std::optional<FileId>> probes_;  // candidate -> resolved file
  std::vector<uint32_t> seen_;  // by file: the traversal that last reached it
  uint32_t epoch_ = 0;
};

}  // namespace vm::srcatlas
