// System V IPC objects (shared memory segments, message queues, semaphore
// sets) that customer code leaves behind. Such an object outlives the
// process that made it: a segment of 128 MiB stays in the machine's memory
// until it is removed or the machine restarts, and any later process of the
// same user (a later job) may attach it by its key and read it.
//
// Where a sandboxed child gets its read-only view, it also gets an IPC
// namespace of its own (sandbox_child.cpp): its objects go with its last
// process, and nothing here is needed. A worker in its own view has one
// namespace, shared by its children only. Elsewhere (no view: namespaces
// refused, or _VELMORA_MOUNT_VIEW=off) children share the IPC namespace of
// the runner, and the runner removes what they made once they have ended.
//
// Telling what they made apart. The kernel names the creator's user of
// every object, the creating process only of a segment (shm_cpid), and for
// a queue or a semaphore only the last processes that used it. So the
// runner (or a worker in its own namespace) takes a mark when a sandboxed
// child starts while none is running: the ids of the objects that exist,
// and the last process id the kernel gave out. When the last of the
// children that ran since ends (their whole trees are gone by then: their
// keepers killed everything they started), it removes each object that
//   - is new since the mark (an id it did not list; a new object never
//     takes an old id), and was made by this process's user;
//   - a segment: was made by a process born since the mark that no longer
//     exists (the creator's pid lies in the range the kernel gave out since,
//     and it names no process now: every process of the children's trees has
//     ended, while another program's live process keeps its segments);
//   - a queue or semaphore set: has been used, if at all, only by such
//     processes (the last sender and receiver of a queue, the last process
//     to change each semaphore).
// Removing only once no child of this process is running keeps one child's
// end from removing what another, still running, uses; a worker without its
// own namespace leaves the removal to the runner (ipc_left_to_parent), which
// sees every worker end. What is left open: a program of the same user, run
// outside the runner while its children run, whose process has ended, or
// whose queue or semaphore set nobody has used yet, is not told apart from
// customer code (the runner's user is meant to be its own: the README's
// service account). A segment still attached when it is removed goes once
// its last process detaches it (all of them are gone here).
#pragma once

#include <vector>

namespace vm::ipc {

// What existed when a run of children began.
struct Mark {
  bool taken = false;
  std::vector<int> shm, msg, sem;  // the ids listed (sorted)
  long last_pid = -1;              // the last process id given out; -1: unknown
};

// The mark now (reads /proc/sysvipc and /proc/sys/kernel/ns_last_pid; no
// Python, any thread).
Mark mark();

// Removes the objects the children that ran since `before` left (see
// above); returns how many. Never raises.
int remove_made_since(const Mark& before);

}  // namespace vm::ipc
