// A memory cgroup of its own for each child that runs customer code, where
// this process can make one: as root, or in a subtree delegated to its user
// (a systemd unit with Delegate=yes). The kernel then counts everything the
// child's tree holds against its bound (anonymous and shared pages, memfd
// and tmpfs pages, socket buffers, kernel memory) and kills a process of it
// at the limit; the keeper reads one file to see that happen. Elsewhere the
// keeper counts on its own (proc.cpp).
//
// cgroup v2 (memory.max, memory.swap.max, memory.events) and cgroup v1's
// memory controller (memory.limit_in_bytes, memory.memsw.limit_in_bytes,
// memory.kmem.tcp.limit_in_bytes, memory.oom_control). The groups are made
// beneath this process's own group (/proc/self/cgroup), each named for this
// process (its pid and start time) and a random part, and removed once the
// child's last process is gone.
//
// cgroup v1 charges TCP's and UDP's socket buffers to a counter of their own
// (memory.kmem.tcp), apart from memory.usage_in_bytes and limited on its
// own: each may reach the limit. The keeper therefore also watches the sum
// of the two (v1_sum_over) and stops the tree where it passes the bound.
//
// A worker runs without privileges in its read-only view, so it cannot make
// groups beneath the runner's: the runner makes a group for each worker
// (WorkerGroup) and places the worker in its leaf "w"; the worker makes its
// children's groups beside that leaf (cgroup v2 gives no controller to the
// groups beneath one that holds processes), the group's folder being
// writable in the worker's view and Landlock ruleset but in no child's
// ruleset.
#pragma once

#include <optional>
#include <string>

namespace vm::cgroup {

enum class Kind { None, V1, V2 };

// Set to "off", children get no cgroup (the keeper counts alone), as where
// the machine gives none; any other value is not read. Read once per process.
constexpr const char* kOffVariable = "_VELMORA_CGROUP";

struct Support {
  Kind kind = Kind::None;
  std::string base;     // the folder the children's groups are made in
  // Where a child's group also gets the pids controller (its limit on
  // tasks, pids.max): cgroup v2, `base` handing it down beside memory; or
  // cgroup v1's pids hierarchy, its folder for this process (the
  // children's pids groups are made there, apart from their memory ones).
  // Empty where the runner cannot: its keeper alone counts the tasks.
  std::string pids_base;
  std::string refusal;  // why there are none (Kind::None)
  bool handed_down = false;  // `base` is the group a runner handed down to this worker
};

// Decided once per process, by making (and removing) a throwaway group.
const Support& support();

// "cgroup v1", "cgroup v2" or "".
const char* kind_name(Kind kind);

// One child's group, with its memory limit set; removed when this goes (its
// processes must have ended: the caller reaps them first).
class Group {
 public:
  // None when the group or its limit cannot be made (the keeper counts).
  // With `task_limit` (0: none), the group also holds its tasks to that
  // many where the pids controller is there (Support::pids_base): the
  // kernel refuses the fork or thread past it.
  static std::optional<Group> make(unsigned long long limit_bytes, long task_limit = 0);
  Group(Group&& other) noexcept;
  Group& operator=(Group&&) = delete;
  Group(const Group&) = delete;
  ~Group();

  Kind kind = Kind::None;
  std::string path;
  std::string procs;   // cgroup.procs: a pid written there moves that process in
  std::string events;  // memory.oom_control (v1) or memory.events (v2)
  // Where the group's own limit was met: memory.max_usage_in_bytes and
  // memory.memsw.max_usage_in_bytes (v1: the peaks; whichever meets the
  // limit first counts) or memory.events (v2, its "max" and "oom" lines; no
  // second file); see own_limit_met.
  std::string limit_met, limit_met_swap;
  // v1 only (else empty): memory.usage_in_bytes and
  // memory.kmem.tcp.usage_in_bytes, whose sum the keeper holds to the bound.
  std::string usage, tcp_usage;
  // Its tasks (threads), one a line: v1's tasks, v2's cgroup.threads.
  std::string tasks;
  // With a limit on its tasks (else empty): the pids group's pids.events,
  // whose "max" line counts the forks it refused (see pids_refused), and,
  // under cgroup v1, that group's cgroup.procs, where the target is placed
  // as well (v2: the same group, `procs`).
  std::string pids_events, pids_procs;
  std::string pids_path;  // v1: the pids group, removed with this one

 private:
  Group() = default;
};

// A worker's group, beneath this process's, with no limit of its own (each
// child's group beneath it has one); removed with everything beneath it
// when this goes (the worker's tree must have ended: the caller reaps it).
class WorkerGroup {
 public:
  // None where this process makes no groups (support()) or this one fails.
  static std::optional<WorkerGroup> make();
  WorkerGroup(WorkerGroup&& other) noexcept;
  WorkerGroup& operator=(WorkerGroup&&) = delete;
  WorkerGroup(const WorkerGroup&) = delete;
  ~WorkerGroup();

  std::string path;   // the folder handed down: the worker may write beneath it
  std::string procs;  // its leaf's cgroup.procs, where the worker is placed

 private:
  WorkerGroup() = default;
};

// In a worker its runner placed in a WorkerGroup: that group's folder, where
// it may make its children's groups; empty elsewhere. Read anew each call.
std::string handed_down();

// The number of processes the kernel killed at the group's limit, from its
// events file (`events` above); -1 where it cannot be read. Async-signal-safe
// (the keeper calls it): no allocation.
long long oom_kills(const char* events_path);

// Whether the group's own limit (`limit` bytes) was ever met, from its
// `limit_met` files (`swap_path`: v1's second, or null): a process the
// kernel killed in a group whose limit was never met was killed at a limit
// not its own (a group above it, the runner's, or the machine's memory).
// Async-signal-safe.
bool own_limit_met(const char* limit_met_path, const char* swap_path, unsigned long long limit);

// cgroup v1: whether memory.usage_in_bytes and memory.kmem.tcp.usage_in_bytes
// (the files `usage` and `tcp_usage` above) together pass `limit` bytes.
// Async-signal-safe.
bool v1_sum_over(const char* usage_path, const char* tcp_usage_path, unsigned long long limit);

// The lowest memory limit, in bytes, on the way from this process's own
// group (/proc/self/cgroup) up to the root of each mounted hierarchy (cgroup
// v2's memory.max, v1's memory.limit_in_bytes); 0 where none is set or
// none can be read. Read anew each call.
unsigned long long lowest_limit();

// The number of lines of the group's list of tasks (Group::tasks): its
// threads; -1 where it cannot be read. Async-signal-safe.
long task_count(const char* tasks_path);

// The number of forks and threads a pids group refused at its limit, from
// its pids.events (Group::pids_events); -1 where it cannot be read.
// Async-signal-safe.
long long pids_refused(const char* events_path);

// Moves `pid` into the group whose cgroup.procs is `procs_path`; 0 or the
// errno. Async-signal-safe.
int place(const char* procs_path, long pid);

}  // namespace vm::cgroup
