// The sandbox of children that run customer code: a Linux Landlock ruleset
// under which reading and executing stay allowed everywhere, but writing
// (new files, folders, links, removals, renames, truncation, device ioctls)
// is allowed only beneath the folders and files the runner names for that
// child, plus the places every process writes to (/tmp, /dev/shm and a few
// character devices). Where the kernel's Landlock is new enough (ABI 6), the
// sandboxed process also cannot signal, or reach through abstract Unix
// sockets, any process outside its sandbox (its keeper, a worker, the
// runner). A Landlock domain cannot be left: everything the child starts
// inherits it.
//
// The ruleset is built in the parent (it allocates and opens the folders);
// the child only calls `restrict_self`, which is async-signal-safe, between
// fork and exec. The raw system calls are used: no library is needed.
#pragma once

#include <string>
#include <vector>

namespace vm::sandbox {

// Test tooling: set to a whole number, the ABI this process believes its
// kernel offers (0: none, so children run unsandboxed); never more than the
// kernel's own. Unset: the kernel is asked.
constexpr const char* kAbiVariable = "_VELMORA_LANDLOCK_ABI";

// The places every sandboxed child may write to besides its own.
extern const char* const kCommonWritable[];

// The Landlock ABI the kernel offers (0: none), read once per process (the
// first call decides) and shared by every module of the process. Call with
// the GIL held.
int abi();

// The ABI as the kernel reports it (0 when it has no Landlock), asked now.
int kernel_abi();

// A ruleset for a child, as an open descriptor (close-on-exec); -1 when the
// sandbox is off (abi() is 0). `writable` entries that do not exist are
// skipped. Raises OSError when the kernel refuses the ruleset.
int make_ruleset(int abi, const std::vector<std::string>& writable);

// In the child, between fork and exec: no new privileges, then the ruleset
// applied to this process and everything it will start. Returns 0 or an
// errno value. Async-signal-safe.
int restrict_self(int ruleset_fd);

}  // namespace vm::sandbox
