#include "common/sandbox_child.hpp"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace vm::sandbox {

using namespace landlock;

int restrict_self(int ruleset_fd) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(__NR_landlock_restrict_self, ruleset_fd, 0) != 0) return errno;
  return 0;
}

// ---- no watching of folders ----------------------------------------------------

namespace {

// The numbers of inotify_init, inotify_init1 and fanotify_init (0: none)
// for each architecture.
struct WatchCalls {
  uint32_t arch;
  uint32_t nr_mask;  // x32 calls carry a bit of their own in the number
  uint32_t calls[3];
};
constexpr uint32_t kArchRiscv64 = 0xC00000F3;  // (older headers lack it)
constexpr WatchCalls kWatchCalls[] = {
    {AUDIT_ARCH_X86_64, ~0x40000000U, {253, 294, 300}},
    {AUDIT_ARCH_I386, ~0U, {291, 332, 338}},
    {AUDIT_ARCH_AARCH64, ~0U, {0, 26, 262}},
    {kArchRiscv64, ~0U, {0, 26, 262}},
    {AUDIT_ARCH_ARM, ~0U, {316, 360, 367}},
};

}  // namespace

WatchRefusal make_watch_refusal() {
  std::vector<sock_filter> f;
  const uint32_t kArch = offsetof(struct seccomp_data, arch), kNr = offsetof(struct seccomp_data, nr);
  // Each architecture's block: its calls are refused, any other allowed;
  // an architecture without a block is allowed whole. Jumps go forward to
  // the two returns at the end, patched once the length is known.
  std::vector<size_t> to_refuse, to_allow;
  f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArch));
  for (const WatchCalls& a : kWatchCalls) {
    size_t test = f.size();
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, a.arch, 0, 0));  // jf: past the block
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr));
    if (a.nr_mask != ~0U) f.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, a.nr_mask));
    for (uint32_t call : a.calls) {
      if (!call) continue;
      to_refuse.push_back(f.size());
      f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 0));
    }
    to_allow.push_back(f.size());
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JA | BPF_K, 0, 0, 0));
    // Past the block: the architecture is loaded again for the next test.
    f[test].jf = static_cast<uint8_t>(f.size() - test - 1);
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArch));
  }
  size_t allow = f.size();
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  size_t refuse = f.size();
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)));
  for (size_t at : to_refuse) f[at].jt = static_cast<uint8_t>(refuse - at - 1);
  for (size_t at : to_allow) f[at].k = static_cast<uint32_t>(allow - at - 1);
  WatchRefusal r;
  const auto* bytes = reinterpret_cast<const unsigned char*>(f.data());
  r.program.assign(bytes, bytes + f.size() * sizeof(sock_filter));
  return r;
}

int install_watch_refusal(const WatchRefusal& refusal) {
  sock_fprog prog{};
  prog.len = static_cast<unsigned short>(refusal.program.size() / sizeof(sock_filter));
  prog.filter = reinterpret_cast<sock_filter*>(const_cast<unsigned char*>(refusal.program.data()));
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0) return errno;
  return 0;
}

// ---- the read-only view -----------------------------------------------------

namespace {

// The new mount interface (Linux 5.2, mount_setattr 5.12), spelled out: the
// C library's headers may lack it, and <linux/mount.h> clashes with
// <sys/mount.h> on some of them.
#ifndef SYS_open_tree
#define SYS_open_tree 428
#endif
#ifndef SYS_move_mount
#define SYS_move_mount 429
#endif
#ifndef SYS_mount_setattr
#define SYS_mount_setattr 442
#endif
constexpr unsigned kOpenTreeClone = 1;
constexpr unsigned kAtRecursive = 0x8000;
constexpr unsigned kMoveMountFromEmptyPath = 0x4;
constexpr uint64_t kMountAttrReadOnly = 0x1;

struct MountAttr {
  uint64_t attr_set;
  uint64_t attr_clr;
  uint64_t propagation;
  uint64_t userns_fd;
};

enum Step {
  kStepMountNs = 1,
  kStepUserNs,
  kStepIdMaps,
  kStepPrivate,
  kStepCloneWritable,
  kStepReadOnly,
  kStepCloneKept,
  kStepTmp,
  kStepShm,
  kStepKept,
  kStepWritable,
  kStepCapabilities,
  kStepHidden,
};

// Writes a short text to a /proc file. Returns 0 or an errno value.
int write_text(const char* path, const char* data) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  size_t n = std::strlen(data);
  ssize_t w = ::write(fd, data, n);
  int err = w == static_cast<ssize_t>(n) ? 0 : (w < 0 ? errno : EIO);
  ::close(fd);
  return err;
}

// The child's scratch for paths it builds (a forked copy: private to it).
char g_path[PATH_MAX + 64];

// Makes `path` and its missing parents (a folder, or an empty file last
// when `file`): a mount point inside the fresh private /tmp or /dev/shm.
// Returns 0 or errno.
int make_mount_point(const char* path, bool file) {
  size_t n = std::strlen(path);
  if (n >= sizeof g_path) return ENAMETOOLONG;
  std::memcpy(g_path, path, n + 1);
  for (size_t i = 1; i <= n; ++i) {
    if (g_path[i] != '/' && g_path[i] != '\0') continue;
    char saved = g_path[i];
    g_path[i] = '\0';
    bool last = i == n;
    if (last && file) {
      int fd = ::open(g_path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0 && errno != EEXIST) return errno;
      if (fd >= 0) ::close(fd);
    } else if (::mkdir(g_path, 0755) != 0 && errno != EEXIST) {
      return errno;
    }
    g_path[i] = saved;
  }
  return 0;
}

// Puts a detached tree (an open_tree clone) at `path`, making the mount
// point first where the fresh folder beneath lacks it.
int attach(int tree, const char* path) {
  if (::syscall(SYS_move_mount, tree, "", AT_FDCWD, path, kMoveMountFromEmptyPath) == 0) return 0;
  if (errno != ENOENT) return errno;
  struct stat st;
  if (::fstat(tree, &st) != 0) return errno;
  int err = make_mount_point(path, !S_ISDIR(st.st_mode));
  if (err) return err;
  if (::syscall(SYS_move_mount, tree, "", AT_FDCWD, path, kMoveMountFromEmptyPath) != 0) return errno;
  return 0;
}

}  // namespace

int enter_view(ViewPlan& p, int* step) {
  // With its mount namespace the child gets an IPC namespace of its own:
  // the System V shared memory, message queues and semaphores it makes (and
  // its POSIX message queues) live there and go when its last process ends,
  // out of every other job's reach.
  *step = kStepMountNs;
  if (::unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) {
    // Without the privilege to make them alone, they are made inside a user
    // namespace of the child's own, where the runner's ids stay what they
    // are.
    if (errno != EPERM) return errno;
    *step = kStepUserNs;
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWIPC) != 0) return errno;
    *step = kStepIdMaps;
    int err = write_text("/proc/self/setgroups", "deny");
    if (err && err != ENOENT) return err;
    if ((err = write_text("/proc/self/uid_map", p.uid_map.c_str()))) return err;
    if ((err = write_text("/proc/self/gid_map", p.gid_map.c_str()))) return err;
  }
  *step = kStepPrivate;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  // The writable places are taken as they are before everything is made
  // read-only; the kept entries after, so they come read-only.
  *step = kStepCloneWritable;
  for (size_t i = 0; i < p.writable.size(); ++i) {
    int fd = static_cast<int>(
        ::syscall(SYS_open_tree, AT_FDCWD, p.writable[i].c_str(), kOpenTreeClone | kAtRecursive | O_CLOEXEC));
    if (fd < 0 && errno != ENOENT) return errno;
    p.writable_fd[i] = fd;
  }
  // The child's private /tmp and /dev/shm: fresh folders on disk, writable,
  // taken likewise.
  if (!p.tmp.empty()) {
    p.tmp_fd = static_cast<int>(
        ::syscall(SYS_open_tree, AT_FDCWD, p.tmp_from.c_str(), kOpenTreeClone | O_CLOEXEC));
    if (p.tmp_fd < 0) return errno;
  }
  if (!p.shm.empty()) {
    p.shm_fd = static_cast<int>(
        ::syscall(SYS_open_tree, AT_FDCWD, p.shm_from.c_str(), kOpenTreeClone | O_CLOEXEC));
    if (p.shm_fd < 0) return errno;
  }
  *step = kStepReadOnly;
  MountAttr attr{kMountAttrReadOnly, 0, 0, 0};
  if (::syscall(SYS_mount_setattr, AT_FDCWD, "/", kAtRecursive, &attr, sizeof attr) != 0) return errno;
  *step = kStepCloneKept;
  for (size_t i = 0; i < p.kept.size(); ++i) {
    int fd = static_cast<int>(
        ::syscall(SYS_open_tree, AT_FDCWD, p.kept[i].c_str(), kOpenTreeClone | kAtRecursive | O_CLOEXEC));
    if (fd < 0 && errno != ENOENT) return errno;
    p.kept_fd[i] = fd;
  }
  // Bound over the machine's: the kept entries are put back inside (their
  // mount points made in the fresh folder).
  if (!p.tmp.empty()) {
    *step = kStepTmp;
    if (int err = attach(p.tmp_fd, p.tmp.c_str())) return err;
    ::close(p.tmp_fd);
  }
  if (!p.shm.empty()) {
    *step = kStepShm;
    if (int err = attach(p.shm_fd, p.shm.c_str())) return err;
    ::close(p.shm_fd);
  }
  *step = kStepKept;
  for (size_t i = 0; i < p.kept.size(); ++i) {
    if (p.kept_fd[i] < 0) continue;
    if (int err = attach(p.kept_fd[i], p.kept[i].c_str())) return err;
    ::close(p.kept_fd[i]);
  }
  *step = kStepWritable;
  for (size_t i = 0; i < p.writable.size(); ++i) {
    if (p.writable_fd[i] < 0) continue;
    if (int err = attach(p.writable_fd[i], p.writable[i].c_str())) return err;
    ::close(p.writable_fd[i]);
  }
  // Last, over everything bound before: what the child must not read.
  *step = kStepHidden;
  for (const std::string& place : p.hidden) {
    if (::mount("none", place.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0555") != 0 &&
        errno != ENOENT)
      return errno;
  }
  return 0;
}

int allow_private_places(const ViewPlan& p, int ruleset_fd, int abi) {
  for (const std::string* place : {&p.tmp, &p.shm}) {
    if (place->empty()) continue;
    int fd = ::open(place->c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return errno;
    PathBeneathAttr rule{};
    rule.allowed_access = handled_rights(abi);
    rule.parent_fd = fd;
    int err = ::syscall(__NR_landlock_add_rule, ruleset_fd, kRulePathBeneath, &rule, 0) == 0 ? 0 : errno;
    ::close(fd);
    if (err) return err;
  }
  return 0;
}

const char* view_step(int step) {
  switch (step) {
    case kStepMountNs: return "making a mount and IPC namespace";
    case kStepUserNs: return "making a user namespace";
    case kStepIdMaps: return "mapping the user's ids";
    case kStepPrivate: return "making the mounts private";
    case kStepCloneWritable: return "taking the writable places";
    case kStepReadOnly: return "making the mounts read-only";
    case kStepCloneKept: return "taking the entries of /tmp and /dev/shm that hold them";
    case kStepTmp: return "making a private /tmp";
    case kStepShm: return "making a private /dev/shm";
    case kStepKept: return "putting back the entries of /tmp and /dev/shm that hold the writable places";
    case kStepWritable: return "binding the writable places";
    case kStepCapabilities: return "dropping capabilities";
    case kStepHidden: return "hiding the places it must not read";
    case kStepPrivateRules: return "letting it write in its private /tmp and /dev/shm";
    case kStepHelper: return "starting the sandbox helper";
    default: return "making the view";
  }
}

int drop_privileges(uint64_t keep) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  // Where this process may (it holds CAP_SETPCAP): nothing can come back.
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  for (unsigned long cap = 0; cap < 64; ++cap) {
    if (keep & (1ULL << cap)) continue;
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno == EINVAL) break;  // past the last
  }
  struct {
    uint32_t version;
    int pid;
  } header{0x20080522 /* _LINUX_CAPABILITY_VERSION_3 */, 0};
  struct {
    uint32_t effective, permitted, inheritable;
  } data[2] = {};
  if (keep) {
    // Only what it holds now can be kept.
    if (::syscall(SYS_capget, &header, data) != 0) return errno;
    for (int i = 0; i < 2; ++i) {
      const uint32_t kept = static_cast<uint32_t>(keep >> (32 * i)) & data[i].permitted;
      data[i].effective = data[i].permitted = kept;
      data[i].inheritable = 0;
    }
  }
  if (::syscall(SYS_capset, &header, data) != 0) return errno;
  return 0;
}

char* put_decimal(char* out, unsigned long n) {
  char tmp[24];
  int len = 0;
  do {
    tmp[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n);
  while (len) *out++ = tmp[--len];
  return out;
}

void close_all_but(int from, int keep_a, int keep_b, int keep_c) {
  int keep[3] = {keep_a, keep_b, keep_c};
  for (int i = 0; i < 3; ++i)  // in order, without a library call
    for (int j = i + 1; j < 3; ++j)
      if (keep[j] < keep[i]) {
        int t = keep[i];
        keep[i] = keep[j];
        keep[j] = t;
      }
  for (int k : keep) {
    if (k < from) continue;
    if (k > from && ::syscall(SYS_close_range, from, k - 1, 0) != 0)
      for (int fd = from; fd < k; ++fd) ::close(fd);
    from = k + 1;
  }
  if (::syscall(SYS_close_range, from, ~0U, 0) != 0) {
    struct rlimit rl;
    long maxfd = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) maxfd = static_cast<long>(rl.rlim_cur);
    for (long fd = from; fd < maxfd; ++fd) ::close(static_cast<int>(fd));
  }
}

// ---- the helper's command line ----------------------------------------------
//
//   _sandbox_exec ERROR_FD RULESET_FD FIRST_CLOSED ABI CWD UID_MAP GID_MAP TMP TMP_FROM
//                 SHM SHM_FROM N WRITABLE... N KEPT... N HIDDEN... N CANDIDATE... -- ARGV...

namespace {

void put_list(std::vector<std::string>& out, const std::vector<std::string>& list) {
  out.push_back(std::to_string(list.size()));
  out.insert(out.end(), list.begin(), list.end());
}

bool to_int(const char* text, long lo, long hi, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (!*text || !end || *end || errno || v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

std::vector<std::string> helper_arguments(const std::string& helper, const HelperRequest& r) {
  const ViewPlan& p = r.plan;
  std::vector<std::string> out = {helper, std::to_string(r.error_fd), std::to_string(r.ruleset_fd),
                                  std::to_string(r.first_closed), std::to_string(r.abi), p.cwd, p.uid_map, p.gid_map, p.tmp, p.tmp_from,
                                  p.shm, p.shm_from};
  put_list(out, p.writable);
  put_list(out, p.kept);
  put_list(out, p.hidden);
  put_list(out, r.candidates);
  out.push_back("--");
  out.insert(out.end(), r.argv.begin(), r.argv.end());
  return out;
}

bool parse_helper_arguments(int argc, char** argv, HelperRequest* r) {
  int i = 1;
  auto next = [&](std::string* into) {
    if (i >= argc) return false;
    *into = argv[i++];
    return true;
  };
  auto number = [&](long lo, long hi, long* into) { return i < argc && to_int(argv[i++], lo, hi, into); };
  auto list = [&](std::vector<std::string>* into) {
    long n;
    if (!number(0, argc, &n)) return false;
    for (long k = 0; k < n; ++k) {
      std::string s;
      if (!next(&s)) return false;
      into->push_back(std::move(s));
    }
    return true;
  };
  long error_fd, ruleset_fd, first_closed, abi;
  ViewPlan& p = r->plan;
  if (!number(3, INT_MAX, &error_fd) || !number(-1, INT_MAX, &ruleset_fd) || !number(3, 64, &first_closed) ||
      !number(0, 1000, &abi))
    return false;
  if (!next(&p.cwd) || !next(&p.uid_map) || !next(&p.gid_map) || !next(&p.tmp) || !next(&p.tmp_from) ||
      !next(&p.shm) || !next(&p.shm_from))
    return false;
  if (!list(&p.writable) || !list(&p.kept) || !list(&p.hidden) || !list(&r->candidates)) return false;
  if ((!p.tmp.empty() && p.tmp_from.empty()) || (!p.shm.empty() && p.shm_from.empty())) return false;
  std::string sep;
  if (!next(&sep) || sep != "--" || i >= argc || r->candidates.empty()) return false;
  for (; i < argc; ++i) r->argv.emplace_back(argv[i]);
  r->error_fd = static_cast<int>(error_fd);
  r->ruleset_fd = static_cast<int>(ruleset_fd);
  r->first_closed = static_cast<int>(first_closed);
  r->abi = static_cast<int>(abi);
  p.writable_fd.assign(p.writable.size(), -1);
  p.kept_fd.assign(p.kept.size(), -1);
  return true;
}

}  // namespace vm::sandbox
