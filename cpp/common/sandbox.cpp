#include "common/sandbox.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <pybind11/pybind11.h>

#include "common/procstate.hpp"
#include "common/pyutil.hpp"

namespace vm::sandbox {

namespace {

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
uint64_t handled_rights(int abi) {
  uint64_t rights = kWriteFile | kRemoveDir | kRemoveFile | kMakeChar | kMakeDir | kMakeReg | kMakeSock |
                    kMakeFifo | kMakeBlock | kMakeSym;
  if (abi >= 2) rights |= kRefer;
  if (abi >= 3) rights |= kTruncate;
  if (abi >= 5) rights |= kIoctlDev;
  return rights;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// /tmp and /dev/shm (POSIX semaphores and shared memory, as multiprocessing
// uses them) for temporary files; the character devices programs open for
// writing. Terminals other than the child's own are left out: the child has
// none, and another's (the operator's) is not for it to write to.
const char* const kCommonWritable[] = {"/tmp", "/dev/shm", "/dev/null", "/dev/zero", "/dev/full", "/dev/tty", nullptr};

int kernel_abi() {
  long v = ::syscall(__NR_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  return v > 0 ? static_cast<int>(v) : 0;
}

int abi() {
  proc::ProcessState& state = proc::process_state();
  if (state.abi >= 0) return state.abi;
  int found = kernel_abi();
  if (const char* forced = ::getenv(kAbiVariable)) {
    char* end = nullptr;
    long v = std::strtol(forced, &end, 10);
    if (*forced && end && !*end && v >= 0 && v < found) found = static_cast<int>(v);
  }
  state.abi = found;
  return found;
}

int make_ruleset(int abi, const std::vector<std::string>& writable) {
  if (abi <= 0) return -1;
  RulesetAttr attr{handled_rights(abi), 0, 0};
  size_t size = sizeof(uint64_t);
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    size = sizeof attr;
  }
  Fd ruleset;
  ruleset.fd = static_cast<int>(::syscall(__NR_landlock_create_ruleset, &attr, size, 0));
  if (ruleset.fd < 0) py_util::raise_oserror(errno);
  std::vector<std::string> places(writable);
  for (const char* const* p = kCommonWritable; *p; ++p) places.emplace_back(*p);
  for (const auto& place : places) {
    if (place.empty() || place.find('\0') != std::string::npos) continue;
    Fd at;
    at.fd = ::open(place.c_str(), O_PATH | O_CLOEXEC);
    if (at.fd < 0) continue;  // nothing there to allow
    struct stat st;
    if (::fstat(at.fd, &st) != 0) continue;
    PathBeneathAttr rule{};
    rule.allowed_access = S_ISDIR(st.st_mode) ? attr.handled_access_fs : (attr.handled_access_fs & kFileRights);
    rule.parent_fd = at.fd;
    if (::syscall(__NR_landlock_add_rule, ruleset.fd, kRulePathBeneath, &rule, 0) != 0)
      py_util::raise_oserror(errno, place);
  }
  int fd = ruleset.fd;
  ruleset.fd = -1;
  return fd;
}

int restrict_self(int ruleset_fd) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(__NR_landlock_restrict_self, ruleset_fd, 0) != 0) return errno;
  return 0;
}

}  // namespace vm::sandbox
