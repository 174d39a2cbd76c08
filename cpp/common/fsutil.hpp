// File helpers with the interpreter's semantics and errors.
//
// Paths are file-system bytes (see text::fspath). Every failure raises the
// OSError subclass the interpreter would raise, with its text.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vm::fs {

// ---- path text (os.path, POSIX) -------------------------------------------
std::string join(std::string_view a, std::string_view b);  // os.path.join
std::string dirname(std::string_view p);                    // os.path.dirname
std::string basename(std::string_view p);                   // os.path.basename
// os.path.splitext -> (root, ext)
std::pair<std::string, std::string> splitext(std::string_view p);
std::string normpath(std::string_view p);                   // os.path.normpath
std::string abspath(std::string_view p);                    // os.path.abspath
// os.path.realpath (not strict): links resolved as far as the path exists.
std::string realpath(std::string_view p);
// os.path.relpath(p, start); an empty `p` raises ValueError("no path
// specified") as Python does.
std::string relpath(std::string_view p, std::string_view start);
std::string getcwd();

// ---- pathlib.PurePosixPath ----------------------------------------------------
// A path split as pathlib splits a POSIX path: its root ("", "/" or exactly
// two leading slashes "//") and its parts, empty and "." parts dropped, ".."
// kept.
struct PurePosixPath {
  std::string root;
  std::vector<std::string> parts;
  bool operator==(const PurePosixPath& o) const { return root == o.root && parts == o.parts; }
};
PurePosixPath pure_posix_parts(std::string_view p);
// str(pathlib.PurePosixPath(p)); the empty path is ".".
std::string pure_posix_path(std::string_view p);

// ---- outside input ----------------------------------------------------------
// A single name part taken from outside (a target name, a job id): refused
// when empty, "." or "..", absolute, or holding a separator or NUL.
bool is_safe_name_part(std::string_view part);
// True when `path` (resolved) equals `root` (resolved) or lies below it.
// Both are resolved with realpath here.
bool is_within(std::string_view root, std::string_view path);
// Same, for paths already resolved by the caller.
bool is_within_resolved(std::string_view root_resolved, std::string_view path_resolved);
// A regular file (after following links) whose resolved place lies inside
// root_resolved.
bool is_regular_file_within(std::string_view root_resolved, std::string_view path);

// ---- queries ------------------------------------------------------------------
bool exists(std::string_view p);   // os.path.exists
bool is_file(std::string_view p);  // os.path.isfile
bool is_dir(std::string_view p);   // os.path.isdir
bool is_link(std::string_view p);  // os.path.islink
// What a file is when it is neither a regular file, a folder nor a link:
// "named pipe", "character device", "block device" or "socket" for the mode
// bits of a stat result; nullptr for anything else. Reading such a file can
// block or never end, writing it can reach a device.
const char* special_kind(unsigned mode);

// ---- reading and writing ------------------------------------------------------
// open(p, "rb").read(); with `st`, also the status of the opened file
// (fstat before the read).
std::string read_file(std::string_view p, struct ::stat* st = nullptr);
// A file read back from a place customer code can write (a recording, a
// result file, a report a child wrote): opened without following a link in
// its last part and without blocking, and refused (OSError, "Not a regular
// file (named pipe)", "... (a link)", "File larger than N bytes", EFBIG)
// unless it is a regular file of at most `cap` bytes.
std::string read_bounded(std::string_view p, size_t cap, struct ::stat* st = nullptr);
// Caps for read_bounded. No real document comes near them; they bound the
// memory a file that customer code swelled can take.
// A recording or a merged recording: 1 GiB (real ones reach hundreds of
// megabytes).
constexpr size_t kRecordingCap = size_t{1} << 30;
// A child's result file or report: 64 MiB.
constexpr size_t kResultFileCap = size_t{64} << 20;
// Budgets over many recordings, each read with what is left of its budget
// as the cap. All the recordings of one validation re-run (the entry scripts
// re-run for one attempt): 32 MiB as read, and 32 MiB of what the merge takes
// of them as it would stand indented (what validation turns into values and
// documents grows with that). All the recordings of one job's collection, as
// they stand in its groups' merged documents: 64 MiB, one budget the groups
// draw from as they go, one recording at a time, whether one after the
// other in one process or side by side in workers (which draw from one
// count shared with the runner): what one group does not take, another may,
// and a recording fails only once the job as a whole has spent the budget.
// The runner holds all the groups' documents at once (the cross-group merge,
// then json.loads of the merged document): about nine times their size at
// worst (bench/collect_budget_bench.py), well under 1 GiB.
constexpr size_t kRerunRecordingBudget = size_t{32} << 20;
constexpr size_t kCollectRecordingBudget = size_t{64} << 20;
// What the job's collection may still take of its budget (shared by every
// module of the process, procstate.hpp): the job's start sets it to
// kCollectRecordingBudget; a collect step takes what each recording adds to
// its merged document (take_collect_budget: all or nothing, false when less
// is left). Call with the GIL held the first time in each module;
// thread-safe afterwards.
size_t collect_budget_left();
void set_collect_budget_left(size_t bytes);
bool take_collect_budget(size_t bytes);
// While groups collect side by side in workers, the count lives in memory
// that no path names (a sealed memfd), mapped shared by the runner and each
// worker and changed with atomic operations. The runner makes it with what
// it has left (share_new_collect_budget), and keeps its descriptor
// (close-on-exec) to pass to each worker it starts; a worker maps the
// descriptor it was given and closes it (share_collect_budget). Customer
// code, which gets no descriptor of the runner's nor access to its or a
// worker's memory, can neither read nor change the count, nor take its turn.
// From then on this process draws from the shared count, until
// unshare_collect_budget brings the count back into the process with what is
// left.
int share_new_collect_budget();
void share_collect_budget(int fd);
void unshare_collect_budget();
// A group's turn at the shared count, from reading a recording to drawing
// what it adds (a process-shared lock in the shared memory, waited for
// without the GIL; a worker that dies holding it hands it on): side by side,
// one group at a time holds a recording being taken in, so that the job's
// workers together hold no more than one group would. Nothing to wait for
// while the count is this process's own.
class CollectTurn {
 public:
  CollectTurn();
  ~CollectTurn();
  CollectTurn(const CollectTurn&) = delete;
  CollectTurn& operator=(const CollectTurn&) = delete;

 private:
  void* turn_ = nullptr;
};
// open(p, encoding="utf-8").read(): strict UTF-8, universal newlines.
std::string read_text(std::string_view p, struct ::stat* st = nullptr);
// open(p, "w"/"wb").write(data): created or truncated in place.
void write_file(std::string_view p, std::string_view data);
// Whole-file replacement: the data goes to a temporary file in the same
// folder, which is then renamed over `p`. A failure leaves `p` as it was.
// An existing file keeps its permission bits; a link is replaced at its
// target. A target that exists and is a device, pipe or socket is written
// in place instead, like open(p, "w"), and never replaced.
void atomic_write(std::string_view p, std::string_view data);
// The same replacement written in pieces, for output too large to hold
// whole: the temporary file (or the device) is opened at construction,
// write() appends to it, commit() closes it and renames it over the target.
// Destroyed without commit(), after an error or an exception, it removes the
// temporary file and the target stays as it was.
class AtomicFile {
 public:
  explicit AtomicFile(std::string_view p);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  void write(std::string_view data);
  void commit();
  // The path written to in the end (links resolved).
  const std::string& target() const { return target_; }

 private:
  std::string target_, tmp_;
  int fd_ = -1;
  bool in_place_ = false;
  bool committed_ = false;
};
// ---- writes into places customer code can write -------------------------------
// A checkout, a recording folder or the job's temporary folder can hold
// whatever a customer child left there: a link to a file outside the job, a
// named pipe a write would wait on forever, a device. A write there goes
// through write_beneath: from a descriptor of the root folder, the parent
// is reached without following a link anywhere on the relative path (openat2
// with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS; a walk of openat calls with
// O_NOFOLLOW | O_DIRECTORY where the kernel has no openat2), a new file is
// created there exclusively under a random name, written, and renamed over
// the final name. Nothing is ever written into an existing entry, so a pipe,
// a device or a link at the name is never written through.
//
// The root folder, opened once: a link at its own last part is refused
// (OSError, "Not a folder (a link)"). A caller that made the folder keeps
// this from the start, so the folder cannot be swapped under it later.
class RootDir {
 public:
  explicit RootDir(std::string_view root);
  RootDir() = default;
  ~RootDir();
  RootDir(RootDir&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  RootDir& operator=(RootDir&& o) noexcept;
  RootDir(const RootDir&) = delete;
  RootDir& operator=(const RootDir&) = delete;
  int fd() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};
struct BeneathWrite {
  // An existing entry at the name that is not a regular file (a link, a
  // named pipe, a device, a socket): refused (OSError "Not a regular file
  // (named pipe)", "... (a link)"), or, for the runner's own files whose
  // name customer code may have taken, replaced by the new file. A folder is
  // always refused (IsADirectoryError).
  bool replace_special = false;
  // The new file's permission bits; by default an existing regular file's,
  // otherwise 0666 less the umask.
  std::optional<unsigned> mode;
  // Access and modification times to give the new file (st_atim, st_mtim).
  const struct ::stat* times = nullptr;
  // The folder keeps its access and modification times (the new entry
  // changes them): a file put back leaves its folder as it was.
  bool keep_folder_times = false;
  // fsync the file before the rename.
  bool sync = false;
  // The component walk even where openat2 exists (the road of an older
  // kernel, for its tests).
  bool walk_only = false;
};
// Writes `data` as `rel` beneath `root`. `rel` is relative, with no ".."
// part (ValueError otherwise). A link on the way gives OSError ELOOP "A link
// on the path is not followed", a missing folder FileNotFoundError; the
// path in an error is root joined with rel. A failure leaves the old entry
// as it was and no temporary file behind.
void write_beneath(const RootDir& root, std::string_view rel, std::string_view data, const BeneathWrite& how = {});
void write_beneath(std::string_view root, std::string_view rel, std::string_view data, const BeneathWrite& how = {});
// read_bounded of `rel` beneath a folder opened once, such as the fresh
// folder a child writes its output into: no link followed anywhere on the
// relative path (openat2, or an O_NOFOLLOW walk) nor at its end, so a child
// that swapped a part of it leads the read nowhere else. Errors as
// read_bounded's and write_beneath's, naming root joined with rel.
std::string read_bounded(const RootDir& root, std::string_view rel, size_t cap, struct ::stat* st = nullptr);
// The relative path of `p` below `root`, textually (both made absolute and
// normalised, no link resolved); nullopt when it does not lie below it.
std::optional<std::string> rel_below(std::string_view root, std::string_view p);
// os.makedirs(p, exist_ok=exist_ok)
void makedirs(std::string_view p, bool exist_ok = true);
// shutil.copy2: content, permission bits, access and modification times
// (nanoseconds) and extended attributes. `dst` may be a folder. Copying a
// file onto itself raises shutil.SameFileError; a source that is a named
// pipe, a device or a socket (links followed), or a named pipe as the
// destination, raises shutil.SpecialFileError ("`path` is a named pipe",
// "... is a character device", ...), before anything is read or written.
void copy2(std::string_view src, std::string_view dst);
// shutil.copytree(src, dst, dirs_exist_ok=...) with its other defaults
// (links followed, copy2, single failures gathered into one shutil.Error).
void copytree(std::string_view src, std::string_view dst, bool dirs_exist_ok);

// os.remove, ignoring a missing file when missing_ok.
void remove_file(std::string_view p, bool missing_ok = false);

// ---- removing what customer code may have touched -------------------------------
// A folder a customer child wrote in (the job's temporary folder, an output
// or scratch folder, a worker's folder or copy) can hold folders it took
// every right off, links, pipes. The runner's user owns them all, so it can
// always give itself its rights back: remove_tree does so as it goes down.
//
// What could not be removed: the path (file-system bytes) and the errno.
struct Unremoved {
  std::string path;
  int err;
  // Not the place the runner noted any more (give_back_mode with its
  // identity): a link on the way to it or at its name, or another file or
  // folder put in its place. Nothing was changed there.
  bool replaced = false;
};
// Removes `p` (a file, a link, or a folder with everything in it), whatever
// modes customer code left: walked with folder descriptors (openat,
// unlinkat), no link followed anywhere (a link is removed, never what it
// points to), and each folder given back its owner's rights (u+rwx, its
// other bits kept) before it is listed. A `p` that does not exist is
// nothing to remove. Never raises: returns what it still could not remove
// (a folder of another user, one on a read-only mount, ...), each entry
// named once (not the folders above it that stay because of it).
std::vector<Unremoved> remove_tree(std::string_view p);
// The owner's rights (u+rwx, other bits kept) given back to the folder `p`
// (links in `p` followed: a folder the operator named, such as the work
// folder) or, with `below`, to `p` and every folder beneath it, no link
// followed anywhere: for folders of the runner's own that customer code
// took its rights off. A regular file there (or at `p`) gets its owner's
// reading and writing back. Only what lacks them is changed. Returns what
// could not be given back (a folder of another user: EPERM).
std::vector<Unremoved> give_back_rights(std::string_view p, bool below);
// The identity of a place: its device and inode.
struct PlaceId {
  unsigned long long dev = 0, ino = 0;
};
// The folder or file at the absolute path `p` (a place the runner noted by
// its real path), given back exactly the mode `mode` (the one it had when the
// runner took note of it) where its mode differs: rights customer code took
// off come back, and rights it added (a folder opened to 0777) go. The path
// is resolved from "/" part by part, no link followed anywhere on it nor at
// its name (openat2 RESOLVE_NO_SYMLINKS, or an O_NOFOLLOW walk), and, given
// `id`, the entry found must still be that file: a link on the way or at the
// name, or another entry in its place, is left as it is and returned with
// `replaced` (ELOOP). Nothing when `p` is gone; what could not be given back
// otherwise (EACCES: a folder above it cannot be passed; EPERM: not the
// runner's).
std::optional<Unremoved> give_back_mode(std::string_view p, unsigned mode, const PlaceId* id = nullptr);
// The folders from `root` down along the relative path `rel`, and the entry
// at its end, each reached from the one before without following a link
// (openat O_NOFOLLOW from the root's descriptor), given back their owner's
// rights where they lack them (a folder u+rwx, a regular file u+rw, other
// bits kept): the way to a file of the runner's inside a checkout, whose
// rights customer code may have taken off. Stops at a link, at what is
// neither a folder nor a regular file, at another user's and at what is
// missing. Returns the paths reached (root's path joined with the parts), in
// order.
std::vector<std::string> own_way_beneath(const RootDir& root, std::string_view rel);
// The entry at `p` (lstat: no link followed at its name); nullopt when it
// cannot be looked at.
std::optional<PlaceId> place_id(std::string_view p);
// "Could not remove <path>: <reason>", the path escaped as customer text is
// in a runner line. Call with the GIL held.
std::string unremoved_line(const Unremoved& u);
// remove_tree(p), a line printed through sys.stdout for each entry it could
// not remove (unremoved_line). Safe in a destructor and with or without the
// GIL: it takes the GIL to print, and a failure to print is dropped.
void rmtree_quiet(std::string_view p);

// ---- listing --------------------------------------------------------------------
struct DirEntry {
  std::string name;
  bool is_dir;      // DirEntry.is_dir() (follows links)
  bool is_file;     // DirEntry.is_file() (follows links)
  bool is_symlink;  // DirEntry.is_symlink()
};
// os.scandir order (the directory's own order). nullopt when the folder
// cannot be listed.
std::optional<std::vector<DirEntry>> scandir(std::string_view p);

// os.walk(top) with its defaults: top-down, listing errors ignored, links to
// folders listed among the folders but not entered. The callback may remove
// names from `dirs` to prune; returning false stops the walk.
using WalkFn = std::function<bool(const std::string& dirpath, std::vector<std::string>& dirs,
                                  std::vector<std::string>& files)>;
void walk(std::string_view top, const WalkFn& fn, bool followlinks = false);

// ---- tree copies ----------------------------------------------------------------
// The parts of a tree copy that shutil.copytree's callers share: one failed
// entry as (src, dst, why); the folder's listing or the OSError of listing
// it; shutil.copystat for a folder (times, permission bits), failures
// recorded; and shutil.Error(list of entries) raised at the end.
using CopyError = std::tuple<std::string, std::string, std::string>;
// str(OSError(err, os.strerror(err), path))
std::string oserror_text(int err, const std::string& path);
std::vector<DirEntry> scandir_or_raise(const std::string& dir);
void copy_dir_stat(const std::string& src, const std::string& dst, std::vector<CopyError>& errors);
[[noreturn]] void raise_copy_errors(const std::vector<CopyError>& errors);

// Keeps a walk out of one folder, such as an output folder that may lie
// inside the tree being walked (the walk would otherwise enter what it
// writes). The folder is recognised by its identity (device and inode), so
// any spelling of its path works; it need not exist yet.
class FolderSkip {
 public:
  explicit FolderSkip(std::string path) : path_(std::move(path)) {}
  // Removes the folder from `dirs`, the sub-folder names of `dirpath` that
  // a walk callback receives.
  void prune(const std::string& dirpath, std::vector<std::string>& dirs);

 private:
  std::string path_;
  bool known_ = false;
  unsigned long long dev_ = 0, ino_ = 0;
};

}  // namespace vm::fs
