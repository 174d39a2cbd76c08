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
// the child only applies it (sandbox_child.hpp), between fork and exec. The
// raw system calls are used: no library is needed.
//
// Landlock governs what files hold, not their attributes: a child of the
// runner's user could still chmod, chown, utime or set extended attributes
// on anything that user owns (the work folder, the home folder, other
// jobs). So a sandboxed child also gets a view of the file system of its
// own (a mount namespace, inside a user namespace where the runner has no
// privilege to make one alone): every mount read-only, recursively, but for
// the places it may write, bound writable again at their own paths; a
// private /tmp and /dev/shm, fresh empty folders on disk in the runner's
// scratch (so what children write there costs no memory, and a job's
// folder holds it), removed when the child ends. Entries of /tmp and
// /dev/shm that hold a writable place (a work folder under /tmp) or the
// runner's installation are bound read-only at their paths inside, so they
// stay true rather than private. With its mount namespace it gets an IPC
// namespace of its own, so the System V objects it makes go with it (where
// there is no view, the runner removes them: ipcobjects.hpp). Outside its
// places a change of
// any kind then fails with EROFS, and `os.access` says so. Every capability
// is dropped before exec, so a runner started as root hands none on.
// Whether the view can be made is checked once per process with a
// throwaway child (`view()`); where it cannot, children run under Landlock
// alone. The child's part, and why it runs in a helper program of its own,
// is in sandbox_child.hpp.
#pragma once

#include <string>
#include <vector>

#include "common/sandbox_child.hpp"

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
// `unreadable`: folders whose files the child may not read (for a child
// without a view of its own, which cannot hide them: proc::Spec::hidden).
// The ruleset then governs reading files too, allowed beneath every entry of
// the folders above them but those on the way to them; folder listings stay
// allowed. A folder is left readable where the child may write in it or in
// a folder above it (what it makes there it could not read back), or where
// it holds a place of the child's or the runner's installation; none is
// where a folder above them cannot be listed.
// `unlistable`: folders the child may not list (for a child without a view
// of its own: those holding the temporary folders of the children beside
// it, whose names it must not learn). The ruleset then governs listing
// folders too, allowed beneath every entry of the folders above them but
// those on the way to them (which the child cannot list either), beneath
// its places, and beneath the entries of them that hold what it needs to
// read (the runner's installation and `needed`, such as the job's
// environment). None is where the child may write in it or in a folder
// above it (a work folder under /tmp), nor where a folder above them cannot
// be listed. Call with the GIL held.
int make_ruleset(int abi, const std::vector<std::string>& writable,
                 const std::vector<std::string>& unreadable = {},
                 const std::vector<std::string>& unlistable = {},
                 const std::vector<std::string>& needed = {});

// ---- the read-only view -------------------------------------------------

// How this process's sandboxed children see the file system.
enum class View {
  Off = 0,        // as the runner sees it (Landlock alone)
  Own = 1,        // each child makes its read-only view
  Inherited = 2,  // this process runs in such a view already (a worker)
                  // where its children cannot make their own: they keep it
};

// Test tooling: "off" (no view, as where the kernel refuses namespaces; the
// runner's start says so). Any other value, or none: the kernel is asked.
// (A worker that put itself in its view says so to its own process state,
// never through the environment, which an operator's setting could reach.)
constexpr const char* kViewVariable = "_VELMORA_MOUNT_VIEW";

// The view of this process's children, decided once per process (the first
// call; the runner calls it at start): by kViewVariable, else by a
// throwaway child that makes the view and checks that a chmod and a utime
// outside its places fail and change nothing while a write inside works.
// Call with the GIL held.
View view();

// Why the view is off ("making a user namespace: [Errno 28] No space left
// on device"), once view() said Off; empty otherwise.
std::string view_refusal();

// The plan for a child that may write beneath `writable` and starts in
// `cwd` (empty: this process's folder). Makes the child's private /tmp and
// /dev/shm in a fresh folder of proc::runner_scratch(), `private_root`, for
// the caller to remove once the child has ended. Call with the GIL held.
// With `private_root` given, its folders `tmp` and `shm` are taken instead
// (made and removed by whoever gave it).
ViewPlan plan_view(const std::vector<std::string>& writable, const std::string& cwd,
                   const std::string& private_root = "");

// Whether plan_view(writable, ...) gives the child a private /tmp: the
// machine's is a folder, and none of `writable` holds it whole. Call with
// the GIL held.
bool private_tmp(const std::vector<std::string>& writable);

// Adds to the plan the folders of `hidden` that the child must not read
// (proc::Spec::hidden): real paths of folders that exist, but for "/" and
// any that holds or is one of the child's places (what it may write, its
// folder, /tmp, /dev/shm, the runner's installation), which stay as they
// are. Call with the GIL held.
void plan_hidden(ViewPlan& plan, const std::vector<std::string>& hidden);

// This process (a worker, at its start, before it reads any secret or runs
// customer code) enters its read-only view (may write beneath `writable`
// only) and drops its privileges; then it checks with a throwaway child that
// its children can each make a view of their own inside it (View::Own), so
// that what they share (their temporary folders' holder, the worker's
// places) is read-only to each. Where they cannot, it enters its Landlock
// ruleset too, and its children keep its view (View::Inherited) and share
// its private /tmp and /dev/shm, where they may write unless one of the
// worker's own places lies beneath (a work folder under /tmp): then they
// may not write there at all, so that the worker's places stay out of
// their reach (their temporary folder, TMPDIR, serves instead). A worker of
// a runner started as root keeps what its children need to make their
// views (kViewMakingCapabilities), which each child drops.
// Entered here rather than by the helper before exec, so that the process's
// memory belongs to the namespace the runner runs in: where the view needs a
// user namespace, the owner of that namespace (any process of the runner's
// user outside it) could otherwise read a non-dumpable worker's memory.
// Raises OSError naming the step that failed. Call with the GIL held, while
// this process has one thread.
// Its private /tmp and /dev/shm are the folders `tmp` and `shm` of
// `private_root`, made by the runner where this process may not write but
// at /tmp and /dev/shm (and removed by the runner when it ends).
void sandbox_self(const std::vector<std::string>& writable, const std::string& private_root);

// The sandbox helper's path (the package's `_sandbox_exec`); empty when it
// is missing. Call with the GIL held.
std::string helper_path();

}  // namespace vm::sandbox
