// Child processes: an argv list (never a shell), an explicit environment,
// every inherited descriptor closed, a hard time-out that kills, and the GIL
// released while the child runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fsutil.hpp"

namespace vm::proc {

struct Redirect {
  enum class Kind { Inherit, Null, Pipe, File, Fd };
  Kind kind = Kind::Inherit;
  std::string path;     // File: opened for writing (created, truncated unless append)
  bool append = false;  // File
  int fd = -1;          // Fd: the caller's open descriptor
  static Redirect inherit() { return {}; }
  static Redirect null() { return {Kind::Null, {}, false, -1}; }
  static Redirect pipe() { return {Kind::Pipe, {}, false, -1}; }
  static Redirect file(std::string p, bool append = false) { return {Kind::File, std::move(p), append, -1}; }
  static Redirect from_fd(int fd) { return {Kind::Fd, {}, false, fd}; }
};

struct Spec {
  std::vector<std::string> argv;                // argv[0] is looked up on PATH when it has no "/"
  std::optional<std::vector<std::string>> env;  // "NAME=value"; nullopt: the runner's own environment
  std::string cwd;                              // empty: the current folder
  Redirect in = Redirect::null();
  Redirect out = Redirect::inherit();
  Redirect err = Redirect::inherit();
  std::string input;       // written to the child's stdin when in is Pipe
  double timeout = -1;     // seconds; negative: none
  // The child leads a new session and process group (Ctrl-C at the terminal
  // does not reach it directly).
  bool new_session = false;
  // Of what the child writes to a Pipe, only the last keep_tail bytes are
  // kept (the rest is read and dropped as it comes).
  static constexpr size_t kWhole = static_cast<size_t>(-1);
  size_t keep_tail = kWhole;
  // Of what a Pipe's tail drops, a digest of each line is kept
  // (Result::out_lines, linedigest.hpp).
  bool digest_lines = false;
  // A child that runs customer code runs in the sandbox (common/sandbox.hpp):
  // it may write only beneath `writable` (its working copy, the job's
  // temporary folder and environment, output files of its own) and the
  // places every process writes to. Off where the kernel has no Landlock.
  bool sandbox = false;
  std::vector<std::string> writable;
  // Folders the child must not read (what the runner keeps to judge it):
  // in the child's read-only view each is covered by an empty read-only
  // one (sandbox::plan_hidden says which are left). A child without a view
  // of its own (none on this machine, or a worker's child, which keeps its
  // worker's) can read them as the runner's user can.
  std::vector<std::string> hidden;
  // A channel of the child's own beside its output: a pipe at descriptor
  // kReportFd, on which the runner's code inside the child reports (the
  // recorder's line of what it records), so that nothing the customer's code
  // prints can pass for it. Its first report_cap bytes are kept
  // (Result::report); 0: no such pipe, the descriptor is closed like every
  // other inherited one.
  size_t report_cap = 0;
  // A descriptor of this process's that the child receives at kPassedFd
  // (a worker: the shared count of the collection budget), never together
  // with a report channel; -1: none.
  int pass_fd = -1;
  // The child makes its read-only view (sandbox.hpp) whatever this
  // process's view: the check that decides it.
  bool view_check = false;
  // A sandboxed child gets a temporary folder of its own, made for it in
  // this process's temporary folder (tempfile.gettempdir(): the job's, a
  // worker's group's) and removed with everything in it once its tree has
  // ended: "<temporary folder>/child-<32 random hex digits>", writable for
  // it alone, its TMPDIR the folder `tmp` inside, TEMP and TMP the folder
  // itself. What one child does to its temporary folder (takes the rights
  // off, fills, locks) reaches no other, nor can another find it by its name
  // (where the temporary folder cannot be listed: the job's and its groups'). False for a worker, whose group's folder the pipeline
  // makes.
  bool own_tmp = true;
  // The child starts its own children through run() (a worker): the trees
  // beneath their keepers count for those keepers' memory bounds, not for
  // this child's. Otherwise a process named as a keeper counts like any
  // other (customer code can name a process so).
  bool nested_keepers = false;
};

// The child's descriptor of its report channel (Spec::report_cap).
constexpr int kReportFd = 3;
// The child's descriptor of the one its caller passes it (Spec::pass_fd).
constexpr int kPassedFd = kReportFd;

// The bound of a customer child's captured output: its last 1 MiB.
constexpr size_t kCustomerTail = size_t{1} << 20;

struct Result {
  int returncode = 0;  // as subprocess: exit status, or minus the signal number
  bool timed_out = false;
  std::string out;  // when out is Pipe
  std::string err;  // when err is Pipe
  // Bytes the child wrote to a Pipe before the kept tail (see keep_tail).
  size_t out_dropped = 0;
  size_t err_dropped = 0;
  // A digest (64-bit FNV-1a) of everything the child wrote to each Pipe,
  // the dropped bytes included: what stands for an output past its tail.
  uint64_t out_digest = kDigestStart;
  uint64_t err_digest = kDigestStart;
  static constexpr uint64_t kDigestStart = 14695981039346656037ull;
  // With Spec::digest_lines: a digest of each line that began before the
  // kept tail (the last of them ending in the tail, `*_line_rest` bytes of
  // it there), unless there were more than linedigest::kMaxLines
  // (`*_lines_known` false).
  std::vector<uint64_t> out_lines, err_lines;
  bool out_lines_known = true, err_lines_known = true;
  size_t out_line_rest = 0, err_line_rest = 0;
  // What arrived on the report channel (its first Spec::report_cap bytes),
  // and the bytes after them, read and dropped.
  std::string report;
  size_t report_dropped = 0;
  // A sandboxed child stopped at its memory bound (child_memory_mb): its
  // tree was killed, or a process of it ended after reaching the bound.
  // memory_line() then ends `err` (when it is a Pipe), so that whoever shows
  // the child's standard error as its failure names the bound.
  bool memory_exceeded = false;
  // The bound that applied, in MB (0: none, a child of the runner's own).
  long memory_bound_mb = 0;
  // The kernel killed a process of the child's group at a memory limit not
  // the group's own (the runner's group's, or the machine's memory ran
  // out): other_limit_line() then ends `err` (when it is a Pipe), and the
  // child was not stopped at its bound (memory_exceeded stays false).
  bool killed_at_other_limit = false;
  // A sandboxed child whose tree ran more than kChildTaskLimit threads and
  // processes at once: its keeper killed the tree, and task_line() ends
  // `err` (when it is a Pipe).
  bool task_limit_exceeded = false;
};

// The most threads and processes a child that runs customer code may run at
// once with all it starts (a worker's children each count apart from it):
// far above what a correct program runs (a pool of a thread or process per
// core, a build's compilers), far below the machine's process ids (32,768
// by default), which a child's tree could otherwise take from every other
// program. Its keeper counts them each time it looks (a child in a cgroup
// of its own: the group's list of tasks), more often while they grow, and
// kills the tree past the limit.
constexpr long kChildTaskLimit = 1024;
// "[runner] stopped at its task limit of 1024 threads and processes
// together: ...", which then ends the child's standard error.
std::string task_line();

// The memory bound of every child that runs customer code (Spec::sandbox),
// in MB (2^20 bytes), from kChildMemoryVariable, else by default the
// machine's memory (or the lowest cgroup limit on the way from the runner's
// own group up, when lower) shared among the workers and the runner: total /
// (workers + 1), at least kChildMemoryDefaultFloorMb but never above that
// memory itself. The bound holds for the child and everything
// it starts together (but for a worker's children, each under a keeper of
// its own with its own bound: Spec::nested_keepers). Where this process can
// make a cgroup (cgroup.hpp), the child runs in one of its own whose limit
// is the bound, and the kernel counts all it holds; elsewhere the keeper
// sums the memory of the tree a few times a second (the pages its processes
// map, memfd and tmpfs files they hold, the child's private places on a
// tmpfs, what its sockets hold queued, System V segments it left detached
// in a shared IPC namespace) and kills the tree past the bound; there each
// process may hold only so many descriptors (child_descriptor_limit), for
// the sockets in flight it cannot see. Growth faster than the keeper looks meets a
// per-process limit on writable private memory (RLIMIT_DATA) at twice the
// bound (a MemoryError in the child's standard error then counts as a stop
// at the bound), and a process ending after reaching the bound counts too.
constexpr const char* kChildMemoryVariable = "VELMORA_RUNNER_CHILD_MEMORY_MB";
constexpr long kChildMemoryMinMb = 64;
constexpr long kChildMemoryMaxMb = 16L << 20;  // 16 TiB
constexpr long kChildMemoryDefaultFloorMb = 512;
// The fault of a value of kChildMemoryVariable ("must be a whole number
// ..."), empty when it is good (an empty text is not: unset, the default
// applies).
std::string child_memory_fault(std::string_view value);
// The bound now, in MB; a ValueError naming the variable when it is set to
// something child_memory_fault refuses.
long child_memory_mb();
// The default bound: the machine's memory shared among the workers
// (VELMORA_RUNNER_WORKERS, else the cores this process may use) and the
// runner, at least kChildMemoryDefaultFloorMb; inside a cgroup limit lower
// than the machine's memory, that limit shared the same way without the
// floor (the kernel holds the children side by side to it together).
struct DefaultMemory {
  long mb = 0;          // the bound
  long total_mb = 0;    // the memory shared (0: unknown)
  bool from_group = false;  // that memory is the runner's cgroup limit
  long workers = 1;
  bool floored = false;  // the share was raised to the floor
};
DefaultMemory default_child_memory();
long default_child_memory_mb();
// Where the default comes from, for the start line: "by default the
// runner's cgroup limit of 384 MB / (2 workers + 1)".
std::string default_child_memory_source();
// The descriptors each process of a child held by its keeper alone may
// hold under a bound of `mb`: one for each socket_most_text() of it, at
// least 1024 (proc.cpp says why). A child in a cgroup keeps the runner's.
long child_descriptor_limit(long mb);
// The most a socket may hold queued: "8 MiB", or "416 KiB" where that is
// not a whole number of MiB.
std::string socket_most_text();
// The runner's line that says a child was stopped at its bound:
// "[runner] stopped at its memory bound of <mb> MB
// (VELMORA_RUNNER_CHILD_MEMORY_MB): ...".
std::string memory_line(long mb);
// The runner's line that says the kernel killed a child at a memory limit
// not its own: "[runner] killed by the kernel at a memory limit not its own
// (...), below its memory bound of <mb> MB (VELMORA_RUNNER_CHILD_MEMORY_MB)".
std::string other_limit_line(long mb);
// The same said of a child in a runner's line: "was stopped at its memory
// bound of <mb> MB (VELMORA_RUNNER_CHILD_MEMORY_MB)".
std::string memory_stop_text(long mb);

// The line shown before a kept tail whose beginning was dropped, such as
// "the original's standard error: its first 5000 bytes were dropped, the
// last 1048576 follow"; `what` names the stream.
std::string dropped_line(std::string_view what, size_t dropped, size_t kept);

// Before the first child starts, this process marks itself non-dumpable
// (its /proc files and memory closed to other processes of the same user)
// and a child subreaper.
// Starts the child and waits for it (the GIL is released while waiting; call
// with the GIL held). A program that cannot be started raises the OSError
// subprocess would raise ("[Errno 2] No such file or directory: 'git'").
//
// Nothing the child starts outlives it: the child runs under a keeper process
// (a subreaper of its own, see proc.cpp) that kills and reaps every process
// of the child's tree, whatever its session, when the child ends, at the
// time-out, on Ctrl-C (KeyboardInterrupt while waiting) and when this
// process dies. On time-out the child is killed with SIGKILL; what it wrote
// to pipes so far is returned with timed_out set. A sandboxed child also
// leaves no System V IPC object, nor anything in /dev/shm, behind: with its
// view it has an IPC namespace and a /dev/shm of its own; without, what it
// made is removed once it and the sandboxed children running beside it have
// ended (ipcobjects.hpp).
Result run(const Spec& spec);

// Ends every child this process is running (from any thread) together with
// what each started; the threads waiting for them see them end as killed.
// For an interrupt taken by one thread while others wait for children.
void stop_children();

// This process starts every child of its own through run() (the runner, a
// worker): from now on end_strays() may treat any other child as a stray.
void claim_children();

// Kills, with everything it started, and reaps each child of this process
// that is not a keeper run() started and still waits for: a process
// re-parented here (this process is a child subreaper) after its keeper was
// killed from inside the keeper's tree. Returns how many were killed; does
// nothing (0) unless claim_children() was called. Call with the GIL held.
int end_strays();

// The places every customer child of a job may write to besides its working
// copy and its own temporary folder (Spec::own_tmp): none. The job's
// temporary folder holds every child's, and the job's environment is
// pip's child's to write (it adds it), read-only for every other child.
// Call with the GIL held.
std::vector<std::string> job_writable();

// The variable naming the job's virtual environment (a folder inside the
// job's temporary folder, set by the pipeline for the length of a job). The
// customer's dependencies are installed there, never into the runner's own
// interpreter environment.
constexpr const char* kJobEnvVariable = "VELMORA_JOB_ENV";

// The variable naming the runner's own scratch folder for the length of a
// job (set by the pipeline: a folder of the job for the runner, a folder of
// its own for each worker). No customer child may write there, other than
// beneath a fresh folder the runner makes there for that child's output.
constexpr const char* kScratchVariable = "VELMORA_RUNNER_SCRATCH";

// The folder the runner's own scratch files go in: the job's scratch folder
// (kScratchVariable), else, outside a job, the system's temporary folder.
// The owner's rights on it and on the folder it lies in are given back
// first where customer code took them off (give_back_scratch_rights; so they
// are at the end of every sandboxed child, and, for a child that ran without
// its read-only view, on the job's folder and the work folder above it too).
// Call with the GIL held.
std::string runner_scratch();
void give_back_scratch_rights(bool up_to_work_folder = false);

// The places of this process's own that customer code could take the
// rights off (a child without its read-only view: any folder of the
// runner's user; one in its view: the places it may write in): each is
// noted with the mode it has now (its real path; nothing when it does not
// exist or is another user's), and given exactly that mode back where its
// mode differs (rights taken off come back, rights added go), after every
// sandboxed child and whenever the runner is about to use it
// (take_back_places). With `parents`, every folder of
// the runner's user on the way to `path` too. own_place(path, false, false)
// forgets `path` again. Call with the GIL held.
void own_place(const std::string& path, bool parents, bool own = true);
// Gives the noted places back their modes, outermost first, each reached
// without following a link and only while it is still the file noted;
// returns what could not be given back (EACCES: a folder above it cannot be
// passed), and each place found replaced (a link on the way or at its name,
// another entry in its place: `replaced`), which is forgotten with what was
// noted below it. Call with the GIL held.
std::vector<fs::Unremoved> take_back_places();
// Whether the place noted as `path` (its real path when noted) was found
// replaced and forgotten by take_back_places. Call with the GIL held.
bool place_replaced(const std::string& path);
// The first folder on the way to `path` (the path as given, from its start)
// that this process may not pass; empty when it may reach `path`.
std::string first_unreachable(const std::string& path);

// A place of the runner's own for the length of a scope.
class OwnPlace {
 public:
  explicit OwnPlace(std::string path) : path_(std::move(path)) { own_place(path_, false); }
  ~OwnPlace();
  OwnPlace(const OwnPlace&) = delete;
  OwnPlace& operator=(const OwnPlace&) = delete;

 private:
  std::string path_;
};

// The interpreter for children that run customer code: the job
// environment's once it exists (so what was installed for the job, .pth
// hooks included, is seen by the job's children only), else the runner's
// own (sys.executable). Call with the GIL held.
std::string child_python();

// The environment of this process as "NAME=value" entries.
std::vector<std::string> current_environ();

}  // namespace vm::proc
