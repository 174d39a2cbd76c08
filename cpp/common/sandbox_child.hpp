// What a child does to enter the sandbox of customer code: apply the
// Landlock ruleset made for it, make its read-only view of the file system
// and drop every privilege. Only async-signal-safe calls and no allocation:
// the runner's forked child calls restrict_self and drop_privileges between
// fork and exec. The view needs a user namespace where the runner may not
// make a mount namespace alone, and mapping the user's ids in it needs a
// dumpable process; a fork of the runner is not (its memory holds the
// runner's secrets), so that child execs the sandbox helper first
// (`_sandbox_exec`, a small program of the package: a new, dumpable process
// that holds nothing of the runner's), which makes the view and execs the
// customer's program. No Python here: the helper links this file alone.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace vm::sandbox {

namespace landlock {

// The kernel's interface (include/uapi/linux/landlock.h), spelled out here:
// the installed headers may predate the newer rights.
#ifndef __NR_landlock_create_ruleset
#define __NR_landlock_create_ruleset 444
#define __NR_landlock_add_rule 445
#define __NR_landlock_restrict_self 446
#endif

constexpr uint32_t kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

constexpr uint64_t kWriteFile = 1ULL << 1;
constexpr uint64_t kReadFile = 1ULL << 2;
constexpr uint64_t kReadDir = 1ULL << 3;
constexpr uint64_t kRemoveDir = 1ULL << 4;
constexpr uint64_t kRemoveFile = 1ULL << 5;
constexpr uint64_t kMakeChar = 1ULL << 6;
constexpr uint64_t kMakeDir = 1ULL << 7;
constexpr uint64_t kMakeReg = 1ULL << 8;
constexpr uint64_t kMakeSock = 1ULL << 9;
constexpr uint64_t kMakeFifo = 1ULL << 10;
constexpr uint64_t kMakeBlock = 1ULL << 11;
constexpr uint64_t kMakeSym = 1ULL << 12;
constexpr uint64_t kRefer = 1ULL << 13;     // ABI 2
constexpr uint64_t kTruncate = 1ULL << 14;  // ABI 3
constexpr uint64_t kIoctlDev = 1ULL << 15;  // ABI 5

constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ULL << 1;              // ABI 6

struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;  // ABI 4
  uint64_t scoped;              // ABI 6
};

struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
};

// The rights that apply to a file rather than to a folder.
constexpr uint64_t kFileRights = kWriteFile | kTruncate | kIoctlDev;

// Every right that changes the file system (or drives a device) that the
// given ABI knows. Reading and executing are not handled, so they stay
// allowed everywhere.
inline uint64_t handled_rights(int abi) {
  uint64_t rights = kWriteFile | kRemoveDir | kRemoveFile | kMakeChar | kMakeDir | kMakeReg | kMakeSock |
                    kMakeFifo | kMakeBlock | kMakeSym;
  if (abi >= 2) rights |= kRefer;
  if (abi >= 3) rights |= kTruncate;
  if (abi >= 5) rights |= kIoctlDev;
  return rights;
}

}  // namespace landlock

// Everything a child needs to make its view, prepared in the parent.
struct ViewPlan {
  std::string uid_map, gid_map;        // "<id> <id> 1": the runner's ids, kept
  std::vector<std::string> writable;   // real paths that exist, parents first
  std::vector<std::string> kept;       // entries of /tmp and /dev/shm holding them (or the runner's installation)
  std::string tmp, shm;                // real paths of /tmp and /dev/shm; empty: left as they are
  std::string tmp_from, shm_from;      // the fresh folders bound there, on disk
  std::string cwd;                     // the child's folder, entered again in its view
  std::vector<std::string> hidden;     // folders covered by an empty read-only one, last (plan_hidden)
  std::vector<int> writable_fd, kept_fd;  // the child's scratch
  int tmp_fd = -1, shm_fd = -1;
  // Not for the child: the folder holding tmp_from and shm_from, which the
  // parent removes when the child ends; and whether a writable place lies
  // beneath /tmp (/dev/shm), which the private one then holds.
  std::string private_root;
  bool writable_beneath_tmp = false, writable_beneath_shm = false;
};

// Makes the view. Returns 0, or an errno value with `*step` set to what
// failed (view_step). Async-signal-safe. Its last step covers each of
// `hidden` that the view shows with an empty read-only file system, so that
// nothing beneath can be read at that path (one the view does not show,
// such as a folder of the machine's /tmp, is left as it is).
int enter_view(ViewPlan& plan, int* step);
const char* view_step(int step);
// The step of starting the helper itself.
constexpr int kStepHelper = 100;
// The step of the rules for the private /tmp and /dev/shm.
constexpr int kStepPrivateRules = -1;

// After enter_view and before restrict_self: the ruleset (made for `abi`)
// lets the child write in its private /tmp and /dev/shm, which are other
// folders: the rules the parent made name the machine's. Returns 0 or an
// errno value. Async-signal-safe.
int allow_private_places(const ViewPlan& plan, int ruleset_fd, int abi);

// No new privileges, then the ruleset applied to this process and
// everything it will start. Returns 0 or an errno value. Async-signal-safe.
int restrict_self(int ruleset_fd);

// A seccomp filter that refuses (EPERM) the system calls that watch the
// file system (inotify_init, inotify_init1, fanotify_init), for each
// architecture a program of this machine may be built for; built in the
// parent, installed by the child (install_watch_refusal).
struct WatchRefusal {
  std::vector<unsigned char> program;  // struct sock_filter[], as bytes
};
WatchRefusal make_watch_refusal();
// After restrict_self (no new privileges): this process and all it starts
// can no longer watch folders, so a child without a view of its own cannot
// learn the names of the folders made beside its own. Returns 0 or an
// errno value. Async-signal-safe.
int install_watch_refusal(const WatchRefusal& refusal);

// Last before exec: no new privileges, no capabilities (the bounding and
// ambient sets emptied where this process may) but those of `keep` (a mask
// of capability numbers: a worker of a runner started as root keeps what
// its children need to make their views). Returns 0 or an errno value.
// Async-signal-safe.
int drop_privileges(uint64_t keep = 0);
// What such a worker keeps: making mount namespaces, and emptying its
// children's bounding set.
constexpr uint64_t kViewMakingCapabilities = (1ULL << 21) /* CAP_SYS_ADMIN */ | (1ULL << 8) /* CAP_SETPCAP */;

// Writes the decimal form of n at `out`; returns the end. Async-signal-safe.
char* put_decimal(char* out, unsigned long n);

// Closes every descriptor from `from` on but `keep_a`, `keep_b` and
// `keep_c` (-1: none).
void close_all_but(int from, int keep_a, int keep_b, int keep_c = -1);

// What the child reports on its error pipe when it cannot start the
// program: the stage (0 exec, 1 folder, 2 set-up, 3 Landlock, 4 view, 5
// privileges), the errno value and the view's step.
struct StartFailure {
  int stage;
  int err;
  int step;
};

// The helper's command line: what it needs besides the program's own
// argument list and environment (which it is exec'd with).
struct HelperRequest {
  int error_fd = -1;
  int ruleset_fd = -1;
  int first_closed = 3;  // the descriptors below it are the program's (its streams, its report channel)
  int abi = 0;
  ViewPlan plan;
  std::vector<std::string> candidates;  // the program's paths to try, in order
  std::vector<std::string> argv;
};
std::vector<std::string> helper_arguments(const std::string& helper, const HelperRequest& request);
// False when the arguments are not such a command line.
bool parse_helper_arguments(int argc, char** argv, HelperRequest* request);

}  // namespace vm::sandbox
