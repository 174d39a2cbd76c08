// The unchanged code's further runs of the entry scripts, kept for the whole
// job. A job's groups of functions are validated one after another in the
// runner or side by side in workers; each makes further runs of a script with
// its code unchanged to tell what of the script's output varies, and a later
// group reads them back instead of paying for a slow script again. They live
// in a folder the runner names for the job's validation (kVariable: in the
// job's scratch, which no customer child may write, one folder for the
// unchanged code, the pristine copy's content), each run one file created
// under a fresh name and renamed into place, read back within a cap and
// refused whole unless it is well formed and of the same script. The further
// runs of one script are made under an exclusive lock of its own there, so
// that two groups side by side make one run between them: the second waits,
// then reads the first one's run.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/fsutil.hpp"
#include "common/shownoutput.hpp"

namespace vm::validate::keptruns {

// The folder of the job's kept runs, set by the runner for its validation
// (and passed to its workers); none outside a job: each validation call
// keeps its runs in memory alone.
constexpr const char* kVariable = "VELMORA_UNCHANGED_RUNS";

// A run's file as it is kept: a header line, the key it belongs to, then
// the run's kept tails; parse gives nullopt for anything else (another
// key's run, a cut or swelled file).
std::string serialize(const std::string& key, const shownout::ShownRun& run);
std::optional<shownout::ShownRun> parse(const std::string& key, const std::string& data);

class Store {
 public:
  // The job's store where the runner names one; nullopt otherwise, or where
  // the folder cannot be opened (`why` says why).
  static std::optional<Store> from_environment(std::string* why);

  // The runs of `key` kept there that `seen` does not name yet (at most
  // `most`); each one read is named in `seen`. Files that cannot be read or
  // are not runs of `key` are passed over.
  std::vector<shownout::ShownRun> take_new(const std::string& key, std::set<std::string>& seen, size_t most);
  // Keeps `run` of `key` for the job; its file is named in `seen`. False
  // (with `why`) when it could not be written.
  bool put(const std::string& key, const shownout::ShownRun& run, std::set<std::string>& seen, std::string* why);

  // The exclusive hold on the runs of some keys, waited for with the GIL
  // released (a Ctrl-C while it waits raises); let go when it ends (or the
  // process does).
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept : fds_(std::move(o.fds_)) { o.fds_.clear(); }
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold();

   private:
    friend class Store;
    std::vector<int> fds_;
  };
  // Locks of keys that cannot be made are left out (the runs are then made
  // without one: at worst twice).
  Hold hold(std::vector<std::string> keys);

 private:
  explicit Store(fs::RootDir dir) : dir_(std::move(dir)) {}
  fs::RootDir dir_;
};

}  // namespace vm::validate::keptruns
