/*
 * Builds the launch-scan view of a Python repository: names and file paths are interned to dense
 * ids, each file's facts come from the parse store on one large-stack worker thread, imports are
 * resolved to files inside the repository, and call trees are walked from entry scripts. analyze()
 * lists the .py files once through ensure_walk, takes every file's main flag and defined names in
 * batches through prefetch_main, fills the definition map, picks entry scripts, and expands each
 * script's functions and calls through expand, import_map and defines. Whatever no tree reaches
 * becomes the uncalled list. All per-file state sits in files_, whose records stay in place as new
 * ids are added.
 */
#include "analysis.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "common/fsutil.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "factstore.hpp"
#include "scan.hpp"

namespace vm::launchscan {

namespace {

// A shared empty callee list, so a frame for a function with no recorded body still has a pointer
// that outlives it.
const std::vector<Id> kNoIds;

// The errors pathlib's exists() and is_file() treat as "not there".
bool ignorable_errno(int err) {
  // Any other stat failure is raised as OSError by the callers, not treated as a missing file.
  return err == ENOENT || err == ENOTDIR || err == EBADF || err == ELOOP || err == ENAMETOOLONG || err == EINVAL;
}

// Lets a pending signal such as Ctrl-C end a long loop with the interpreter's own exception.
void check_signals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// For example "pkg.mod" becomes "pkg/mod.py".
std::string dotted_to_path(std::string_view dotted) { return vm::text::replace_all(dotted, ".", "/") + ".py"; }

// A bare file name has an empty dirname, so "." stands in and joined candidates stay relative to
// the working directory.
std::string parent_of(const std::string& path) {
  std::string d = vm::fs::dirname(path);
  return d.empty() ? std::string(".") : d;
}

}  // namespace

// set(a,1), set(b,2), set(a,3) leaves entries [(a,3),(b,2)]: the rebinding keeps a's first
// position.
void ImportMap::set(Id name, Id file) {
  auto it = index.find(name);
  if (it != index.end()) {
    entries[it->second].second = file;
  } else {
    index.emplace(name, entries.size());
    entries.emplace_back(name, file);
  }
}

std::optional<Id> ImportMap::get(Id name) const {
  auto it = index.find(name);
  if (it == index.end()) return std::nullopt;
  return entries[it->second].second;
}

Engine::Engine(std::string repo) : repo_(std::move(repo)), repo_real_(vm::fs::realpath(repo_)) {}

// Ids are handed out in first-seen order, so name(id) is a plain index into names_.
Id Engine::name_id(std::string_view s) {
  std::string key(s);
  auto it = name_ids_.find(key);
  if (it != name_ids_.end()) return it->second;
  Id id = static_cast<Id>(names_.size());
  names_.push_back(key);
  name_ids_.emplace(std::move(key), id);
  return id;
}

// Keyed on the exact string, so two spellings of one file get two ids unless the caller passes a
// resolved path.
Id Engine::file_id(const std::string& path) {
  auto it = file_ids_.find(path);
  if (it != file_ids_.end()) return it->second;
  Id id = static_cast<Id>(files_.size());
  files_.emplace_back();
  files_.back().path = path;
  file_ids_.emplace(path, id);
  return id;
}

Facts Engine::facts_of_tree(py::handle tree) { return intern(read_facts(tree)); }

Facts Engine::intern(const FileFacts& ff) {
  Facts f;
  f.defs.reserve(ff.defs.size());
  for (const auto& d : ff.defs) f.defs.push_back(name_id(d));
  f.calls.reserve(ff.calls.size());
  for (const auto& c : ff.calls) f.calls.push_back(name_id(c));
  for (auto& [n, callees] : ff.body_calls) {
    std::vector<Id> ids;
    ids.reserve(callees.size());
    for (const auto& c : callees) ids.push_back(name_id(c));
    f.body.emplace(name_id(n), std::move(ids));
  }
  f.imports = ff.imports;
  f.has_main = ff.has_main;
  return f;
}

// parsed is set even when the parser refused the text, leaving facts null, so the file is not
// parsed again.
void Engine::store_facts(Id file, const ParsedPtr& parsed) {
  FileRec& r = files_[file];
  if (parsed->parsed) r.facts = std::make_unique<Facts>(intern(parsed->facts));
  r.parsed = true;
}

const Facts* Engine::facts(Id file) {
  if (!files_[file].parsed) {
    ParsedPtr parsed;
    worker_.run([&] { parsed = factstore::get(files_[file].path); });
    store_facts(file, parsed);
  }
  return files_[file].facts.get();
}

int8_t Engine::main_of(const ParsedPtr& parsed) {
  if (!parsed->parsed) return kRefused;
  return parsed->facts.has_main ? kMain : kNoMain;
}

// A file is skipped when fully parsed, or when its main flag is known and its names are either
// already taken or not asked for. Signals are checked between batches of 64.
void Engine::prefetch_main(const std::vector<Id>& files, bool defs) {
  constexpr size_t kBatch = 64;
  for (size_t i = 0; i < files.size(); i += kBatch) {
    check_signals();
    size_t end = std::min(files.size(), i + kBatch);
    worker_.run([&] {
      for (size_t k = i; k < end; ++k) {
        FileRec& r = files_[files[k]];
        if (r.parsed || (r.main != kMainUnknown && (r.named || !defs))) continue;
        // The store may keep the facts within its own bound; this Engine
        // keeps the flag (and the names defined) alone.
        ParsedPtr parsed = factstore::get(r.path);
        r.main = main_of(parsed);
        if (defs && !r.named) {
          r.named = true;
          if (parsed->parsed) {
            r.defs.reserve(parsed->facts.defs.size());
            for (const auto& d : parsed->facts.defs) r.defs.push_back(name_id(d));
          }
        }
      }
    });
  }
}

// Answers are cached by candidate string, misses included. A hit is interned under its real path,
// so links and other spellings of one file share an id.
std::optional<Id> Engine::probe(const std::string& candidate) {
  auto it = probes_.find(candidate);
  if (it != probes_.end()) return it->second;
  struct stat st;
  std::optional<Id> result;
  if (::stat(candidate.c_str(), &st) == 0) {
    // Customer files are read only inside the repository: a module that
    // resolves outside it counts as not there.
    std::string real = vm::fs::realpath(candidate);
    if (vm::fs::is_within_resolved(repo_real_, real)) result = file_id(real);
  } else if (!ignorable_errno(errno)) {
    vm::py_util::raise_oserror(errno, candidate);
  }
  probes_.emplace(candidate, result);
  return result;
}

// "from pkg.util import f as g" tries <repo>/pkg/util.py, then pkg/util.py beside the importing
// file, and binds g to the first that exists. A from-import with an empty module is skipped. A
// plain import is looked up at the root only, and "import a.b.c" binds "a" to a/b/c.py.
ImportMap Engine::build_import_map(const std::vector<ImportStmt>& imports, const std::string& this_file) {
  ImportMap m;
  std::string here;
  for (const auto& st : imports) {
    if (st.from) {
      if (st.module.empty()) continue;
      std::string stem = dotted_to_path(st.module);
      std::optional<Id> target = probe(vm::fs::join(repo_, stem));
      if (!target) {
        if (here.empty()) here = parent_of(this_file);
        target = probe(vm::fs::join(here, stem));
      }
      if (!target) continue;
      for (const auto& a : st.names) m.set(name_id(a.asname.empty() ? a.name : a.asname), *target);
    } else {
      for (const auto& a : st.names) {
        std::optional<Id> target = probe(vm::fs::join(repo_, dotted_to_path(a.name)));
        if (!target) continue;
        std::string_view key = a.asname;
        if (key.empty()) key = std::string_view(a.name).substr(0, a.name.find('.'));
        m.set(name_id(key), *target);
      }
    }
  }
  return m;
}

// Built once per file and cached, an empty map for a file the parser refused.
const ImportMap& Engine::import_map(Id file) {
  if (!files_[file].mapped) {
    const Facts* f = facts(file);
    std::string path = files_[file].path;
    ImportMap m = f ? build_import_map(f->imports, path) : ImportMap{};
    files_[file].imap = std::move(m);
    files_[file].mapped = true;
  }
  return files_[file].imap;
}

// Cached tri-state: -1 not yet checked, then 1 or 0. A missing path or a directory counts as not
// regular.
bool Engine::is_regular(Id file) {
  FileRec& rec = files_[file];
  if (rec.regular < 0) {
    struct stat st;
    if (::stat(rec.path.c_str(), &st) == 0) {
      rec.regular = S_ISREG(st.st_mode) ? 1 : 0;
    } else if (ignorable_errno(errno)) {
      rec.regular = 0;
    } else {
      vm::py_util::raise_oserror(errno, rec.path);
    }
  }
  return rec.regular == 1;
}

// defs_order_ records the order in which files are first given definitions, which is the order of
// the uncalled list. defs keeps the file's own order, sorted_defs a deduplicated copy for binary
// search.
void Engine::set_defs(Id file, std::vector<Id> defs) {
  FileRec& rec = files_[file];
  if (!rec.has_defs) defs_order_.push_back(file);
  rec.has_defs = true;
  rec.sorted_defs = defs;
  std::sort(rec.sorted_defs.begin(), rec.sorted_defs.end());
  rec.sorted_defs.erase(std::unique(rec.sorted_defs.begin(), rec.sorted_defs.end()), rec.sorted_defs.end());
  rec.sorted_defs.shrink_to_fit();
  rec.defs = std::move(defs);
}

const std::vector<Id>* Engine::defs(Id file) const {
  const FileRec& rec = files_[file];
  return rec.has_defs ? &rec.defs : nullptr;
}

bool Engine::defines(Id file, Id name) const {
  const FileRec& rec = files_[file];
  return rec.has_defs && std::binary_search(rec.sorted_defs.begin(), rec.sorted_defs.end(), name);
}

// Visited keys are (file, name), so a function repeated in the same visited set still gets a node
// but its subtree is expanded only the first time. A node carries its frame's depth, and its
// callees get one more.
void Engine::expand(Id fn, Id file, int64_t depth, std::vector<CallNode>& out, Visited& visited) {
  // An explicit stack in place of recursion: chains can be as long as the
  // repository has functions.
  struct Frame {
    Id file;
    const std::vector<Id>* callees;
    size_t next;
    int64_t depth;
  };
  std::vector<Frame> stack;
  auto enter = [&](Id name, Id in_file, int64_t d) {
    if (!visited.insert(visit_key(in_file, name)).second) return;
    const Facts* f = facts(in_file);
    if (!f) return;
    import_map(in_file);
    auto it = f->body.find(name);
    stack.push_back({in_file, it == f->body.end() ? &kNoIds : &it->second, 0, d});
  };
  enter(fn, file, depth);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.callees->size()) {
      stack.pop_back();
      continue;
    }
    // Copied out because enter may push onto the stack and move the frame that top refers to.
    Id name = (*top.callees)[top.next++];
    Id in_file = top.file;
    int64_t d = top.depth;
    // A call resolves through the import map first and falls back to a definition in the same
    // file. It is kept only when the target is a regular file.
    std::optional<Id> target = import_map(in_file).get(name);
    if (!target && defines(in_file, name)) target = in_file;
    if (target && is_regular(*target)) {
      out.push_back({d, name, *target});
      enter(name, *target, d + 1);
    }
  }
}

// The walk happens once per Engine, so the resolve_links of the first call holds for every later
// call.
void Engine::ensure_walk(bool resolve_links) {
  if (walked_) return;
  walked_ = true;
  for (auto& f : list_py_files(repo_)) {
    Walked w;
    w.path = vm::fs::join(repo_, f.rel);
    // A linked file whose target lies outside the repository is never read
    // (nor offered as an entry script to run).
    if (f.is_symlink && !vm::fs::is_within_resolved(repo_real_, vm::fs::realpath(w.path))) continue;
    w.resolved = resolve_links && f.is_symlink ? vm::fs::realpath(w.path) : w.path;
    w.rel = std::move(f.rel);
    walk_.push_back(std::move(w));
  }
}

// Paths are ordered by path_less on the relative path, and the stable sort keeps walk order for
// ties. A full parse, where present, decides has_main over the prefetched flag. Refused files
// never become entry scripts.
std::vector<EntryScript> Engine::find_entry_scripts(bool resolve_links) {
  ensure_walk(resolve_links);
  std::vector<size_t> order(walk_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return path_less(walk_[a].rel, walk_[b].rel); });
  std::vector<Id> ids;
  ids.reserve(order.size());
  for (size_t i : order) ids.push_back(file_id(walk_[i].resolved));
  prefetch_main(ids);
  std::vector<EntryScript> out;
  for (size_t i : order) {
    const Walked& w = walk_[i];
    const FileRec& r = files_[file_id(w.resolved)];
    bool has_main;
    if (r.parsed) {
      if (!r.facts) continue;
      has_main = r.facts->has_main;
    } else {
      if (r.main == kRefused) continue;
      has_main = r.main == kMain;
    }
    auto reason = entry_reason(w.rel, has_main);
    if (reason) out.push_back({w.path, w.resolved, std::move(*reason)});
  }
  return out;
}

Analysis Engine::analyze() {
  ensure_walk(true);
  // Definition map, in walk order.
  std::vector<Id> ids;
  ids.reserve(walk_.size());
  for (const Walked& w : walk_) ids.push_back(file_id(w.resolved));
  // Only the names each file defines are kept here; the facts of a file
  // are taken again (from the store, or parsed) when a call tree reaches it.
  prefetch_main(ids, true);
  // Names come from full facts if the file was parsed, else from the prefetched list. Files that
  // define nothing never enter defs_order_.
  for (Id fid : ids) {
    FileRec& r = files_[fid];
    if (r.has_defs) continue;
    if (r.parsed) {
      if (r.facts && !r.facts->defs.empty()) set_defs(fid, r.facts->defs);
    } else if (r.main != kRefused && !r.defs.empty()) {
      set_defs(fid, std::move(r.defs));
    }
  }
  Analysis a;
  a.entry_scripts = find_entry_scripts(true);
  std::unordered_set<Id> reached;
  for (const EntryScript& es : a.entry_scripts) {
    check_signals();
    Id script = file_id(es.resolved);
    const Facts* f = facts(script);
    if (!f) continue;
    import_map(script);
    EntryTree tree{script, es.reason, {}};
    Visited visited;
    std::unordered_set<Id> in_tree;
    // Each function the script defines becomes a depth-0 root, expanded from depth 1, all sharing
    // one visited set.
    if (const std::vector<Id>* own = defs(script)) {
      // A copy: the definition lists are not touched below, but stay safe
      // against any change of the record.
      std::vector<Id> roots = *own;
      for (Id name : roots) {
        tree.nodes.push_back({0, name, script});
        expand(name, script, 1, tree.nodes, visited);
      }
    }
    for (const CallNode& n : tree.nodes) in_tree.insert(n.name);
    // Top-level calls are then added if they resolve through the import map and are not already in
    // the tree. The check is on name id alone, so the same name from another file also counts as
    // present.
    for (Id name : f->calls) {
      if (in_tree.count(name)) continue;
      std::optional<Id> target = import_map(script).get(name);
      if (!target || !is_regular(*target)) continue;
      size_t before = tree.nodes.size();
      tree.nodes.push_back({0, name, *target});
      expand(name, *target, 1, tree.nodes, visited);
      for (size_t k = before; k < tree.nodes.size(); ++k) in_tree.insert(tree.nodes[k].name);
    }
    for (Id n : in_tree) reached.insert(n);
    a.trees.push_back(std::move(tree));
  }
  // Names reached in no tree are reported per file, except names that both start and end with
  // "__", such as "__init__" or "__" itself.
  for (Id fid : defs_order_) {
    std::vector<Id> names;
    for (Id n : *defs(fid)) {
      if (reached.count(n)) continue;
      const std::string& s = name(n);
      bool dunder = s.size() >= 2 && s.compare(0, 2, "__") == 0 && s.compare(s.size() - 2, 2, "__") == 0;
      if (!dunder) names.push_back(n);
    }
    if (!names.empty()) a.uncalled.emplace_back(fid, std::move(names));
  }
  return a;
}

}  // namespace vm::launchscan
