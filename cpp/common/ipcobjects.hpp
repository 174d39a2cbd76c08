// What customer code without its read-only view leaves in places the whole
// machine shares: System V IPC objects (shared memory segments, message
// queues, semaphore sets) and the entries of /dev/shm (POSIX shared memory
// and semaphores, or any file a script writes there). Either outlives the
// process that made it: a segment or a file of 128 MiB stays in the
// machine's memory until it is removed or the machine restarts, and any
// later process of the same user (a later job) may open it and read it.
//
// Where a sandboxed child gets its read-only view, it also gets an IPC
// namespace and a /dev/shm of its own (sandbox_child.cpp): they go with it,
// and nothing here is needed. A worker in its own view has one namespace,
// shared by its children only (its /dev/shm is private too: the runner
// removes it with the worker's folders). Elsewhere (no view: namespaces
// refused, or _VELMORA_MOUNT_VIEW=off) children share the IPC namespace and
// the /dev/shm of the runner, and the runner removes what they made once
// they have ended.
//
// Telling what they made apart. The kernel names the creator's user of
// every object; the rest of what it says of the processes that made or used
// one is no help: a process id is given out again once the count has gone
// round (a child that starts threads long enough makes its own look older
// than any mark), and the last user of a queue or a semaphore is whoever
// touched it last. What a child cannot set back is an object's change time
// (shm_ctime, msg_ctime, sem_ctime; a file's ctime), which the kernel sets
// to now whenever the object is made or its settings change. So the runner
// (or a worker in its own namespace) takes a mark when a sandboxed child
// starts while none is running: the time, the objects that exist (id, key,
// and for a segment its maker, which never changes) and the inodes of the
// entries of /dev/shm (a renamed file keeps its own). When the last of the children that ran since
// ends (their whole trees are gone by then: their keepers killed everything
// they started), it removes each object and each top-level entry of
// /dev/shm that
//   - was not there at the mark (an id, key and maker, or an inode, it did
//     not list: an object or file made anew never matches one it listed),
//     and
//   - was made since the mark by this process's user (its change time not
//     before the mark's; a child touching an object that existed, by
//     setting a semaphore or changing a queue's settings, moves that time
//     on, which is why the listing decides first), and
//   - a segment: is attached by no process (none of the children's remain,
//     so a process still attached is another program's).
// Removing only once no child of this process is running keeps one child's
// end from removing what another, still running, uses; a worker without its
// own namespace leaves the removal to the runner (ipc_left_to_parent), which
// sees every worker end. A /dev/shm file that a live process holds open or
// maps when the last child has ended is another program's, and stays. What
// is left open: an object or a /dev/shm file that another program of the
// same user makes while the children run (and, for a segment or a file,
// does not keep attached or open) is not told apart from customer code (the
// runner's user is meant to be its own: the README's service account).
#pragma once

#include <vector>

namespace vm::ipc {

// One System V object as listed at a mark.
struct Listed {
  long id = -1;
  long key = 0;
  long maker = 0;  // a segment's creator pid (0 for a queue or a set)
  bool operator<(const Listed& o) const {
    return id != o.id ? id < o.id : key != o.key ? key < o.key : maker < o.maker;
  }
  bool operator==(const Listed& o) const { return id == o.id && key == o.key && maker == o.maker; }
};

// What existed when a run of children began.
struct Mark {
  bool taken = false;
  long long time = 0;  // seconds, by the clock the kernel stamps objects and files with
  std::vector<Listed> shm, msg, sem;  // sorted
  bool dev_shm = false;               // /dev/shm was listed (the children share it)
  std::vector<unsigned long long> files;  // the inodes of its entries, sorted
};

// The mark now (reads /proc/sysvipc; lists /dev/shm with `dev_shm`; no
// Python, any thread).
Mark mark(bool dev_shm);

// Removes the objects and /dev/shm entries the children that ran since
// `before` left (see above); returns how many. Never raises.
int remove_made_since(const Mark& before);

}  // namespace vm::ipc
