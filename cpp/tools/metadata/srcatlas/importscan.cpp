#include "tools/metadata/srcatlas/importscan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "common/fsutil.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"

namespace vm::srcatlas {

namespace {

// Path.exists(): stat succeeds; a missing path, a bad component or a loop
// answers false, any other error is raised; a NUL makes it false.
bool path_exists(const std::string& p) {
  if (p.find('\0') != std::string::npos) return false;
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) return true;
  int err = errno;
  if (err == ENOENT || err == ENOTDIR || err == EBADF || err == ELOOP) return false;
  py_util::raise_oserror(err, p);
}

// PurePosixPath(base) / t for a normalised absolute base.
std::string path_join(const std::string& base, std::string_view t) { return fs::pure_posix_path(fs::join(base, t)); }

std::string dotted_to_path(std::string_view dotted) { return text::replace_all(dotted, ".", "/"); }

}  // namespace

// Path.relative_to for resolved paths; nullopt where it raises ValueError.
std::optional<std::string> relative_to(const std::string& p, const std::string& root) {
  if (p == root) return std::string(".");
  if (root == "/") {
    if (p.size() > 1 && p[0] == '/') return p.substr(1);
    return std::nullopt;
  }
  if (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/')
    return p.substr(root.size() + 1);
  return std::nullopt;
}

ImportGraph::FileId ImportGraph::intern(const std::string& path) {
  auto [it, fresh] = ids_.try_emplace(path, static_cast<FileId>(paths_.size()));
  if (fresh) paths_.push_back(path);
  return it->second;
}

std::vector<ImportGraph::FileId> ImportGraph::transitive(const std::string& entry) {
  std::vector<FileId> visited;
  if (++epoch_ == 0) {
    std::fill(seen_.begin(), seen_.end(), 0);
    epoch_ = 1;
  }
  auto is_seen = [&](FileId f) { return f < seen_.size() && seen_[f] == epoch_; };
  std::vector<FileId> stack{intern(entry)};
  while (!stack.empty()) {
    FileId current = stack.back();
    stack.pop_back();
    if (is_seen(current)) continue;
    if (seen_.size() < paths_.size()) seen_.resize(paths_.size(), 0);
    seen_[current] = epoch_;
    visited.push_back(current);
    for (FileId imported : direct(current))
      if (!is_seen(imported)) stack.push_back(imported);
  }
  return visited;
}

const std::vector<ImportGraph::FileId>& ImportGraph::direct(FileId file) {
  if (file < memo_.size() && memo_[file]) return *memo_[file];
  std::vector<FileId> found = scan(paths_[file]);
  if (memo_.size() < paths_.size()) memo_.resize(paths_.size());
  memo_[file] = std::move(found);
  return *memo_[file];
}

std::optional<ImportGraph::FileId> ImportGraph::probe(const std::string& candidate) {
  auto it = probes_.find(candidate);
  if (it != probes_.end()) return it->second;
  std::optional<FileId> result;
  if (path_exists(candidate)) result = intern(fs::realpath(candidate));
  probes_.emplace(candidate, result);
  return result;
}

// Appends the first of root/<rel>.py and root/<rel>/__init__.py that
// exists, resolved. Exec-import candidates must stay in the repository.
bool ImportGraph::add_first(std::vector<FileId>& found, std::string_view rel, bool inside_only) {
  std::string base = path_join(root_, rel);
  std::string cands[2] = {path_join(root_, std::string(rel) + ".py"), path_join(base, "__init__.py")};
  for (const auto& c : cands) {
    std::optional<FileId> file = probe(c);
    if (!file) continue;
    if (inside_only && !fs::is_within_resolved(root_, paths_[*file])) continue;
    found.push_back(*file);
    return true;
  }
  return false;
}

std::vector<ImportGraph::FileId> ImportGraph::scan(const std::string& file) {
  std::vector<FileId> found;
  // Only regular files inside the repository are read.
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !fs::is_within_resolved(root_, file)) return found;
  // The facts of the file's parse: kept from an earlier parse of the same
  // run (the extraction's, the entry-script analysis's) or made now.
  launchscan::ParsedPtr parsed;
  if (api_->facts(file, st, &parsed) != 0) {
    py::error_already_set e;
    if (e.matches(PyExc_OSError)) return found;
    throw e;
  }
  if (!parsed->parsed) return found;
  const launchscan::FileFacts& facts = parsed->facts;
  for (const launchscan::ImportStmt& stmt : facts.imports) {
    if (stmt.from) {
      from_import(stmt, file, found);
    } else {
      for (const auto& alias : stmt.names) add_first(found, dotted_to_path(alias.name), false);
    }
  }
  for (const launchscan::TestFunction& fn : facts.tests) {
    launchscan::raise_kept_error(fn);
    for (const auto& parts : fn.execs) exec_statement(parts, found);
  }
  return found;
}

void ImportGraph::from_import(const launchscan::ImportStmt& stmt, const std::string& file,
                              std::vector<FileId>& found) {
  if (stmt.module.empty()) return;
  std::string module_rel = dotted_to_path(stmt.module);
  if (stmt.level > 0) {
    std::string base = fs::dirname(file);
    for (long i = 1; i < stmt.level; ++i) base = fs::dirname(base);
    std::string base_rel = relative_to(base, root_).value_or(".");
    if (!base_rel.empty() && base_rel != ".") module_rel = base_rel + "/" + module_rel;
  }
  for (const auto& alias : stmt.names) add_first(found, module_rel + "/" + alias.name, false);
  add_first(found, module_rel, false);
}

// A module that a parametrized pytest test loads by exec of a from-import
// f-string, rendered over every combination of the literal values
// (itertools.product order: the last part varies fastest).
void ImportGraph::exec_statement(const std::vector<std::vector<std::string>>& parts, std::vector<FileId>& found) {
  if (parts.empty()) return;
  std::vector<size_t> pick(parts.size(), 0);
  while (true) {
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) text += parts[i][pick[i]];
    render(text, found);
    size_t i = parts.size();
    while (i > 0) {
      --i;
      if (++pick[i] < parts[i].size()) break;
      pick[i] = 0;
      if (i == 0) return;
    }
  }
}

void ImportGraph::render(const std::string& rendered, std::vector<FileId>& found) {
  if (!text::starts_with(rendered, "from ") || rendered.find(" import ") == std::string::npos) return;
  auto import_parts = text::split(rendered, " import ");
  auto from_parts = text::split(import_parts[0], "from ");
  // "from import x" leaves nothing after "from ": no module to look up.
  if (from_parts.size() < 2) return;
  std::string base_mod(text::strip(from_parts[1]));
  std::string imported_name(text::strip(import_parts[1]));
  if (imported_name.empty()) return;
  if (add_first(found, dotted_to_path(base_mod + "." + imported_name), true)) return;
  add_first(found, dotted_to_path(base_mod), true);
}

}  // namespace vm::srcatlas
