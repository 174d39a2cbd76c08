// The repository analysis: definition map, import maps, call trees and
// uncalled functions. Within one Engine the facts and import map of a file
// the analysis follows are kept by path; the facts come from the store of
// whole-file parses (factstore.hpp), which parses a file only when it has
// none for it. Finding entry scripts alone keeps of each file only whether
// it has a main block, so that what an Engine holds for a repository of
// many large sources stays a few bytes a file beside the store's bound; the
// whole analysis keeps besides the names each file defines, and the facts
// of the files its call trees reach.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "astfacts.hpp"
#include "parsefacts.hpp"
#include "common/stackworker.hpp"

namespace vm::launchscan {

namespace py = pybind11;

using Id = uint32_t;

struct CallNode {
  int64_t depth;
  Id name;
  Id file;
};

// Facts of one file with names interned.
struct Facts {
  std::vector<Id> defs;
  std::vector<Id> calls;  // in name order
  std::unordered_map<Id, std::vector<Id>> body;  // callees in name order
  std::vector<ImportStmt> imports;
  bool has_main = false;
};

// An import map: local name -> resolved file, insertion order kept, a later
// binding of the same name replacing the earlier value in place.
struct ImportMap {
  std::vector<std::pair<Id, Id>> entries;
  std::unordered_map<Id, size_t> index;
  void set(Id name, Id file);
  std::optional<Id> get(Id name) const;
};

using Visited = std::unordered_set<uint64_t>;
inline uint64_t visit_key(Id file, Id name) { return (static_cast<uint64_t>(file) << 32) | name; }

struct EntryScript {
  std::string path;      // the root joined with the path below it
  std::string resolved;  // the same, links resolved
  std::string reason;
};

struct EntryTree {
  Id script;
  std::string reason;
  std::vector<CallNode> nodes;
};

struct Analysis {
  std::vector<EntryScript> entry_scripts;
  std::vector<EntryTree> trees;
  std::vector<std::pair<Id, std::vector<Id>>> uncalled;
};

class Engine {
 public:
  // `repo` is the repository root as file-system bytes, used as given to
  // form import candidates.
  explicit Engine(std::string repo);

  Id name_id(std::string_view s);
  const std::string& name(Id id) const { return names_[id]; }
  Id file_id(const std::string& path);
  const std::string& file(Id id) const { return files_[id].path; }
  size_t file_count() const { return files_.size(); }
  size_t name_count() const { return names_.size(); }

  // Parsed on first use; nullptr for a file the parser refuses.
  const Facts* facts(Id file);
  Facts facts_of_tree(py::handle tree);
  Facts intern(const FileFacts& ff);
  const ImportMap& import_map(Id file);
  ImportMap build_import_map(const std::vector<ImportStmt>& imports, const std::string& this_file);
  bool is_regular(Id file);

  // The definition map of the analysis.
  void set_defs(Id file, std::vector<Id> defs);
  const std::vector<Id>* defs(Id file) const;
  bool defines(Id file, Id name) const;

  // The call tree below `fn` of `file`, appended to `out` in depth-first
  // pre-order. `visited` is updated.
  void expand(Id fn, Id file, int64_t depth, std::vector<CallNode>& out, Visited& visited);

  // Entry scripts of the root (as given), in path order. Files whose path
  // resolves elsewhere are parsed through their resolved path. Of a file not
  // parsed yet only its main-block flag is kept.
  std::vector<EntryScript> find_entry_scripts(bool resolve_links);

  // The whole analysis of an already resolved root.
  Analysis analyze();

 private:
  struct FileRec {
    std::string path;
    bool parsed = false;
    std::unique_ptr<Facts> facts;
    // What finding entry scripts keeps of a file it parsed: kMainUnknown
    // until then, kRefused for text the parser refuses.
    int8_t main = -1;
    bool named = false;  // `defs` holds the names the file defines
    bool mapped = false;
    ImportMap imap;
    int regular = -1;
    bool has_defs = false;
    std::vector<Id> defs;
    std::vector<Id> sorted_defs;  // the same, sorted, for look-ups
  };

  static constexpr int8_t kMainUnknown = -1, kRefused = 0, kNoMain = 1, kMain = 2;
  static int8_t main_of(const ParsedPtr& parsed);
  // The main-block flags of `files`, parsed (unless the store has them) in
  // order, several per trip to the parsing thread; their facts are let go.
  // The first error ends the call, as it would have ended one-by-one
  // parsing at that file.
  // With `defs`, the names each defines are kept too (`FileRec::defs`), for
  // the definition map.
  void prefetch_main(const std::vector<Id>& files, bool defs = false);

  std::optional<Id> probe(const std::string& candidate);
  void store_facts(Id file, const ParsedPtr& parsed);

  std::string repo_;
  std::string repo_real_;  // the repository root with links resolved
  // Parses run on one large-stack thread for the whole analysis.
  vm::stackworker::StackWorker worker_;
  std::vector<std::string> names_;
  std::unordered_map<std::string, Id> name_ids_;
  std::deque<FileRec> files_;
  std::unordered_map<std::string, Id> file_ids_;
  std::unordered_map<std::string, std::optional<Id>> probes_;
  std::vector<Id> defs_order_;
  bool walked_ = false;
  struct Walked {
    std::string path, resolved;
    std::string rel;
  };
  std::vector<Walked> walk_;
  void ensure_walk(bool resolve_links);
};

}  // namespace vm::launchscan
