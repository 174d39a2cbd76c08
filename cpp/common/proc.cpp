#include "common/proc.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <pthread.h>
#include <sched.h>

#include "common/cgroup.hpp"
#include "common/sockmem.hpp"
#include "common/fsutil.hpp"
#include "common/ipcobjects.hpp"
#include "common/linedigest.hpp"
#include "common/procstate.hpp"
#include "common/pyutil.hpp"
#include "common/sandbox.hpp"
#include "common/text.hpp"

extern char** environ;

namespace vm::proc {

namespace py = pybind11;

namespace {

struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd() { reset(); }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The descriptors the child hands on by number (the error pipe, the
// Landlock ruleset) lie at kHighFd or above, so that placing its standard
// streams and report channel never moves them: the sandbox helper's command
// line, made before the fork, names them.
constexpr int kHighFd = 10;

// `fd` moved to kHighFd or above (close-on-exec); -1 stays -1.
int raise_fd(int fd) {
  if (fd < 0 || fd >= kHighFd) return fd;
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, kHighFd);
  int err = errno;
  ::close(fd);
  if (high < 0) vm::py_util::raise_oserror(err);
  return high;
}

std::optional<std::string> env_lookup(const std::vector<std::string>& env, const char* name) {
  size_t n = std::strlen(name);
  for (const auto& e : env)
    if (e.size() > n && e.compare(0, n, name) == 0 && e[n] == '=') return e.substr(n + 1);
  return std::nullopt;
}

constexpr int kSignalCheckMs = 100;

// Runs the interpreter's pending signal handlers (only the main thread has
// any). Called without the GIL; takes it briefly. Returns true when a
// handler raised (Ctrl-C): the error is left in `error` for the caller.
bool handler_raised(py::object& error) {
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() == 0) return false;
#if PY_VERSION_HEX >= 0x030C0000
  error = py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
#else
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  error = py::reinterpret_steal<py::object>(value);
#endif
  return true;
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int open_redirect(const Redirect& r, int which, const std::string& devnull) {
  switch (r.kind) {
    case Redirect::Kind::Null:
      return ::open(devnull.c_str(), (which == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    case Redirect::Kind::File:
      return ::open(r.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (r.append ? O_APPEND : O_TRUNC), 0666);
    default:
      return -1;
  }
}

}  // namespace

std::vector<std::string> current_environ() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

namespace {

// Children may run customer code as the runner's own user. Such a process
// could read the runner's secrets from /proc/<runner>/environ or its memory;
// a non-dumpable process keeps those files to root. The runner also becomes
// a child subreaper: a descendant whose parent ends (a double fork, a keeper
// killed from inside its tree) is re-parented to the runner rather than to
// init, so it stays in view. Done once, before the first child starts (a
// child's exec makes it dumpable again).
void prepare_runner() {
  static bool done = false;
  if (done) return;
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) vm::py_util::raise_oserror(errno);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  done = true;
}

// ---- the keeper -------------------------------------------------------------
//
// Every child runs under a keeper: a forked copy of the runner that never
// execs. The keeper makes itself a child subreaper and then starts the real
// child (the target), so every process the target starts, whatever its
// session or process group and however often it forks, stays inside the
// keeper's subtree: an orphan is re-parented to the keeper, not to the runner
// or init. When the target ends, or the runner asks (time-out, Ctrl-C), or the
// runner dies (the keeper's parent-death signal), the keeper kills its whole
// subtree with SIGKILL, reaps it, reports the target's wait status on a pipe
// and exits. The target itself gets SIGKILL when the keeper dies.
//
// The keeper is a child of a multi-threaded process: it makes only
// async-signal-safe calls and allocates nothing (its scratch tables are static,
// a private copy of this process's zeroed pages).

constexpr int kMaxProcs = 1 << 15;
constexpr char kKeeperName[] = "velmora-keeper";
pid_t g_pids[kMaxProcs];
// In the target, between the keeper's fork and its exec: the write end of
// the pipe whose closing at exec tells the keeper the target's pages are
// its own from then on (-1: none).
int g_exec_fd = -1;
pid_t g_ppids[kMaxProcs];
char g_state[kMaxProcs];
bool g_keeper[kMaxProcs];
bool g_mine[kMaxProcs];
bool g_counted[kMaxProcs];
int g_threads[kMaxProcs];  // each process's tasks (its threads)
int g_order[kMaxProcs];
int g_queue[kMaxProcs];

struct LinuxDirent64 {
  unsigned long long d_ino;
  long long d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// The first bytes of a small /proc file (not for the keeper: allocates).
std::string read_small(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n > 0) out.assign(buf, static_cast<size_t>(n));
  return out;
}

// The state letter and parent pid of `pid` from /proc/<pid>/stat, whether
// it is named as a keeper, and its number of threads; false where it cannot
// be read.
bool read_stat(pid_t pid, char* state, pid_t* ppid, bool* keeper = nullptr, int* threads = nullptr) {
  char path[48] = "/proc/";
  char* e = sandbox::put_decimal(path + 6, static_cast<unsigned long>(pid));
  const char* tail = "/stat";
  while (*tail) *e++ = *tail++;
  *e = 0;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  // "pid (comm) state ppid ...": the name may hold anything, so the fields
  // start after the last ')'.
  char* close = nullptr;
  for (char* p = buf; *p; ++p)
    if (*p == ')') close = p;
  if (!close || close[1] != ' ' || !close[2] || close[3] != ' ') return false;
  long parent = 0;
  const char* p = close + 4;
  if (*p < '0' || *p > '9') return false;
  while (*p >= '0' && *p <= '9') parent = parent * 10 + (*p++ - '0');
  *state = close[2];
  *ppid = static_cast<pid_t>(parent);
  if (threads) {
    // num_threads: the 20th field, the 17th after the parent pid.
    *threads = 1;
    for (int field = 4; field < 20 && *p; ++field) {
      while (*p && *p != ' ') ++p;
      if (*p) ++p;
    }
    if (*p >= '0' && *p <= '9') {
      long t = 0;
      while (*p >= '0' && *p <= '9' && t < (1L << 24)) t = t * 10 + (*p++ - '0');
      *threads = static_cast<int>(t);
    }
  }
  if (keeper) {
    const char* open = buf;
    while (*open && *open != '(') ++open;
    const size_t len = sizeof kKeeperName - 1;
    *keeper = *open && static_cast<size_t>(close - open - 1) == len;
    for (size_t i = 0; *keeper && i < len; ++i) *keeper = open[1 + i] == kKeeperName[i];
  }
  return true;
}

// The parent pid of `pid` from /proc/<pid>/stat, or -1.
pid_t parent_of(pid_t pid) {
  char state;
  pid_t ppid;
  return read_stat(pid, &state, &ppid) ? ppid : -1;
}

// Lists every process whose line of parents leads to this process: g_mine
// marks them among the n entries listed (the return value; -1 without
// /proc). g_counted marks those whose memory counts for this keeper: with
// `nested` (Spec::nested_keepers), not a nested keeper (one a process of the
// tree started through run()) nor anything beneath one, which its own
// keeper bounds.
int list_tree(bool nested = false) {
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  int n = 0;
  alignas(8) char buf[8192];
  while (n < kMaxProcs) {
    long got = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (got <= 0) break;
    for (long off = 0; off < got && n < kMaxProcs;) {
      auto* d = reinterpret_cast<LinuxDirent64*>(buf + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      if (*name < '1' || *name > '9') continue;
      long pid = 0;
      bool digits = true;
      for (const char* c = name; *c; ++c) {
        if (*c < '0' || *c > '9') {
          digits = false;
          break;
        }
        pid = pid * 10 + (*c - '0');
      }
      if (!digits) continue;
      char state;
      pid_t ppid;
      bool keeper;
      int threads;
      if (!read_stat(static_cast<pid_t>(pid), &state, &ppid, &keeper, &threads) || ppid <= 0) continue;
      g_threads[n] = threads;
      g_pids[n] = static_cast<pid_t>(pid);
      g_ppids[n] = ppid;
      g_state[n] = state;
      g_keeper[n] = keeper;
      g_mine[n] = false;
      g_counted[n] = false;
      g_order[n] = n;
      ++n;
    }
  }
  ::close(dir);
  // Children found by their parent's pid: the entries sorted by it (sorting
  // in place allocates nothing), then one walk down from this process.
  std::sort(g_order, g_order + n, [](int a, int b) { return g_ppids[a] < g_ppids[b]; });
  auto children = [n](pid_t parent, int*& first, int*& last) {
    first = std::lower_bound(g_order, g_order + n, parent, [](int i, pid_t p) { return g_ppids[i] < p; });
    last = std::upper_bound(g_order, g_order + n, parent, [](pid_t p, int i) { return p < g_ppids[i]; });
  };
  int queued = 0;
  int *first, *last;
  children(::getpid(), first, last);
  for (int* it = first; it != last; ++it) {
    // The target may still bear the keeper's name until its exec.
    g_mine[*it] = g_counted[*it] = true;
    g_queue[queued++] = *it;
  }
  for (int q = 0; q < queued; ++q) {
    int at = g_queue[q];
    children(g_pids[at], first, last);
    for (int* it = first; it != last; ++it) {
      if (g_mine[*it]) continue;
      g_mine[*it] = true;
      g_counted[*it] = g_counted[at] && !(nested && g_keeper[*it]);
      g_queue[queued++] = *it;
    }
  }
  return n;
}

// Sends SIGKILL to every process whose line of parents leads to this process.
// Returns the number of processes signalled, or -1 without /proc.
int kill_subtree() {
  int n = list_tree();
  if (n < 0) return -1;
  int killed = 0;
  for (int i = 0; i < n; ++i)
    if (g_mine[i] && ::kill(g_pids[i], SIGKILL) == 0) ++killed;
  return killed;
}

// The sum of the given fields ("RssAnon:", ...) of /proc/<pid>/status
// (pid 0: this process's), in KiB; 0 where it cannot be read (an ended
// process).
unsigned long long status_kib(pid_t pid, std::initializer_list<const char*> fields, const char* file = "status",
                              bool* read = nullptr) {
  if (read) *read = false;
  char path[64] = "/proc/";
  char* e = pid ? sandbox::put_decimal(path + 6, static_cast<unsigned long>(pid)) : path + 6;
  const char* tail = pid ? "/" : "self/";
  while (*tail) *e++ = *tail++;
  for (const char* f = file; *f && e < path + sizeof path - 1;) *e++ = *f++;
  *e = 0;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[4096];
  size_t len = 0;
  while (len < sizeof buf - 1) {
    ssize_t r = ::read(fd, buf + len, sizeof buf - 1 - len);
    if (r <= 0) break;
    len += static_cast<size_t>(r);
  }
  ::close(fd);
  buf[len] = 0;
  if (read) *read = len > 0;
  unsigned long long total = 0;
  for (const char* line = buf; *line;) {
    for (const char* field : fields) {
      size_t i = 0;
      while (field[i] && line[i] == field[i]) ++i;
      if (field[i]) continue;
      const char* p = line + i;
      while (*p == ' ' || *p == '\t') ++p;
      unsigned long long v = 0;
      while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<unsigned long long>(*p++ - '0');
      total += v;
    }
    while (*line && *line != '\n') ++line;
    if (*line) ++line;
  }
  return total;
}

// The memory of `pid` in KiB: its share of the resident anonymous and
// shared memory pages it maps (a page mapped by n processes counts 1/n in
// each, so a tree of forks that share their parent's pages counts them
// once). Where that cannot be read (a process that made itself not
// dumpable, to a keeper without the right to trace it), every resident
// anonymous and shared memory page it maps.
unsigned long long private_kib(pid_t pid) {
  bool read = false;
  unsigned long long kib = status_kib(pid, {"Pss_Anon:", "Pss_Shmem:"}, "smaps_rollup", &read);
  if (read && kib == 0) kib = status_kib(pid, {"Pss:"}, "smaps_rollup", &read);  // a kernel without the split
  return read ? kib : status_kib(pid, {"RssAnon:", "RssShmem:"});
}

// A path "/proc/<pid>/<tail>" (or "/proc/<pid>/<tail><n>" with n >= 0) in `out`.
void proc_path(char* out, pid_t pid, const char* tail, long n = -1) {
  char* e = out;
  for (const char* p = "/proc/"; *p;) *e++ = *p++;
  e = sandbox::put_decimal(e, static_cast<unsigned long>(pid));
  while (*tail) *e++ = *tail++;
  if (n >= 0) e = sandbox::put_decimal(e, static_cast<unsigned long>(n));
  *e = 0;
}

// The coarse count of `pid`'s memory in KiB: every resident page it maps
// (/proc/<pid>/statm), its files' pages too. Cheap (counters, no walk of its
// maps) and never below private_kib: while the tree's coarse count stays
// within its bound, so does its memory, and smaps_rollup is not read.
unsigned long long resident_kib(pid_t pid) {
  char path[64];
  proc_path(path, pid, "/statm");
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  const char* p = buf;
  while (*p && *p != ' ') ++p;  // the size; the resident pages follow
  while (*p == ' ') ++p;
  unsigned long long pages = 0;
  while (*p >= '0' && *p <= '9') pages = pages * 10 + static_cast<unsigned long long>(*p++ - '0');
  return pages * (static_cast<unsigned long long>(::sysconf(_SC_PAGE_SIZE)) / 1024);
}

// ---- files in memory: memfds, and files on a tmpfs ------------------------
//
// The pages of a memfd, or of a file on a tmpfs (a private /tmp where the
// work folder lies on one), are memory that no process needs to map: a
// memfd written with write() and never mapped, a file left on /tmp. The
// keeper counts each such file once (by device and inode), whoever holds
// it open, and every file of the child's private places when those lie on
// a tmpfs. A memfd also mapped counts in the maps as well (twice).

constexpr int kFileSlots = 1 << 15;
dev_t g_file_dev[kFileSlots];
ino_t g_file_ino[kFileSlots];
unsigned g_file_look[kFileSlots];
unsigned g_look = 0;
// File systems seen, and whether each is memory.
constexpr int kDevSlots = 64;
dev_t g_dev[kDevSlots];
bool g_dev_memory[kDevSlots];
int g_devs = 0;

// True the first time (device, inode) is seen in this look.
bool first_sight(dev_t dev, ino_t ino) {
  unsigned long long h = (static_cast<unsigned long long>(dev) * 0x9E3779B97F4A7C15ULL) ^ ino;
  for (int i = 0; i < kFileSlots; ++i) {
    int at = static_cast<int>((h + static_cast<unsigned long long>(i)) & (kFileSlots - 1));
    if (g_file_look[at] != g_look) {
      g_file_look[at] = g_look;
      g_file_dev[at] = dev;
      g_file_ino[at] = ino;
      return true;
    }
    if (g_file_dev[at] == dev && g_file_ino[at] == ino) return false;
  }
  return true;  // the table is full: counted, perhaps again, rather than not at all
}

bool memory_fs(const char* path, dev_t dev) {
  for (int i = 0; i < g_devs; ++i)
    if (g_dev[i] == dev) return g_dev_memory[i];
  struct statfs fs;
  if (::statfs(path, &fs) != 0) return false;
  constexpr long kTmpfs = 0x01021994, kRamfs = static_cast<long>(0x858458f6), kHugetlbfs = 0x958458f6;
  const long type = static_cast<long>(fs.f_type);
  const bool memory = type == kTmpfs || type == kRamfs || type == kHugetlbfs;
  if (g_devs < kDevSlots) {
    g_dev[g_devs] = dev;
    g_dev_memory[g_devs++] = memory;
  }
  return memory;
}

// KiB of the files in memory `pid` holds open (not counted yet this look).
unsigned long long open_memory_files_kib(pid_t pid) {
  char dir_path[64];
  proc_path(dir_path, pid, "/fd");
  int dir = ::open(dir_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  unsigned long long kib = 0;
  alignas(8) char buf[4096];
  while (true) {
    long got = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (got <= 0) break;
    for (long off = 0; off < got;) {
      auto* d = reinterpret_cast<LinuxDirent64*>(buf + off);
      off += d->d_reclen;
      if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
      // Pipes and the like name no path: only files are looked at, and
      // sockets ("socket:[<inode>]") noted for their queued bytes.
      char link[40];
      ssize_t n = ::readlinkat(dir, d->d_name, link, sizeof link - 1);
      if (n > 8 && std::memcmp(link, "socket:[", 8) == 0) {
        unsigned long long ino = 0;
        for (ssize_t i = 8; i < n && link[i] >= '0' && link[i] <= '9'; ++i) ino = ino * 10 + (link[i] - '0');
        sockmem::note(ino);
        continue;
      }
      if (n <= 0 || link[0] != '/') continue;
      struct stat st;
      if (::fstatat(dir, d->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
      char file_path[96];
      char* e = file_path;
      for (const char* p = dir_path; *p;) *e++ = *p++;
      *e++ = '/';
      for (const char* p = d->d_name; *p && e < file_path + sizeof file_path - 1;) *e++ = *p++;
      *e = 0;
      if (memory_fs(file_path, st.st_dev) && first_sight(st.st_dev, st.st_ino))
        kib += static_cast<unsigned long long>(st.st_blocks) / 2;
    }
  }
  ::close(dir);
  return kib;
}

// KiB of the files beneath the folder `dir` (taken over: closed here), at
// most `depth` folders down, not counted yet this look.
unsigned long long folder_files_kib(int dir, int depth) {
  unsigned long long kib = 0;
  alignas(8) char buf[4096];
  while (true) {
    long got = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (got <= 0) break;
    for (long off = 0; off < got;) {
      auto* d = reinterpret_cast<LinuxDirent64*>(buf + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]))) continue;
      struct stat st;
      if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(st.st_mode) && first_sight(st.st_dev, st.st_ino)) {
        kib += static_cast<unsigned long long>(st.st_blocks) / 2;
      } else if (S_ISDIR(st.st_mode) && depth > 0) {
        int sub = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) kib += folder_files_kib(sub, depth - 1);
      }
    }
  }
  ::close(dir);
  return kib;
}

// KiB of the System V segments this process's user made that no process
// has attached (attached ones count in their processes' maps), where the
// child shares this process's IPC namespace: each made by a process of the
// tree (g_mine: list_tree first), or by one that has ended and made it
// since `since` (seconds; the tree's processes come and go between looks).
// In the child's own IPC namespace (joined: `since` 0) every segment is
// the child's. Their resident and swapped bytes, else their size.
// /proc/sysvipc/shm:
// "key shmid perms size cpid lpid nattch uid gid cuid cgid atime dtime
// ctime rss swap".
unsigned long long detached_shm_kib(int n, long long since) {
  int fd = ::open("/proc/sysvipc/shm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const unsigned long long uid = ::getuid();
  unsigned long long bytes = 0;
  char buf[8192];
  size_t len = 0;
  bool header = true;
  while (true) {
    ssize_t r = ::read(fd, buf + len, sizeof buf - 1 - len);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    len += static_cast<size_t>(r);
    buf[len] = 0;
    char* line = buf;
    while (char* end = std::strchr(line, '\n')) {
      *end = 0;
      if (header) {
        header = false;
      } else {
        unsigned long long f[16] = {};
        int got = 0;
        for (const char* p = line; *p && got < 16;) {
          while (*p == ' ') ++p;
          if (!*p) break;
          unsigned long long v = 0;
          while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<unsigned long long>(*p++ - '0');
          while (*p && *p != ' ') ++p;
          f[got++] = v;
        }
        const pid_t cpid = static_cast<pid_t>(f[4]);
        if (got >= 14 && f[6] == 0 && f[9] == uid) {
          bool mine = false;
          for (int i = 0; i < n && !mine; ++i) mine = g_mine[i] && g_pids[i] == cpid;
          if (mine || (static_cast<long long>(f[13]) >= since && ::kill(cpid, 0) != 0 && errno == ESRCH))
            bytes += got >= 16 ? f[14] + f[15] : f[3];
        }
      }
      line = end + 1;
    }
    len = static_cast<size_t>(buf + len - line);
    std::memmove(buf, line, len);
    if (len >= sizeof buf - 1) len = 0;  // a line longer than the buffer: dropped
  }
  ::close(fd);
  return bytes / 1024;
}

// KiB of the System V segments left detached in the IPC namespaces the
// tree's processes made for themselves (unshare, clone): every segment
// there is the child's. Each such namespace (one a process of the tree is
// in that is neither this process's own now nor `runner_ino`, the one this
// keeper started in) is joined in turn, counted, and left again; only where
// this process may join it (CAP_SYS_ADMIN, as root). list_tree first.
unsigned long long made_namespace_shm_kib(int n, ino_t runner_ino) {
  struct stat own;
  if (::stat("/proc/self/ns/ipc", &own) != 0) return 0;
  int home = -1;
  unsigned long long kib = 0;
  constexpr int kSeen = 64;
  static ino_t seen[kSeen];
  int seen_n = 0;
  for (int i = 0; i < n; ++i) {
    if (!g_mine[i] || !g_counted[i]) continue;
    char path[64];
    proc_path(path, g_pids[i], "/ns/ipc");
    struct stat ns;
    if (::stat(path, &ns) != 0 || ns.st_ino == own.st_ino || ns.st_ino == runner_ino) continue;
    bool counted = false;
    for (int k = 0; k < seen_n && !counted; ++k) counted = seen[k] == ns.st_ino;
    if (counted) continue;
    if (seen_n < kSeen) seen[seen_n++] = ns.st_ino;  // past the table, counted again (never less)
    if (home < 0 && (home = ::open("/proc/self/ns/ipc", O_RDONLY | O_CLOEXEC)) < 0) return kib;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (::setns(fd, CLONE_NEWIPC) == 0) {
      kib += detached_shm_kib(n, 0);
      ::setns(home, CLONE_NEWIPC);
    }
    ::close(fd);
  }
  if (home >= 0) ::close(home);
  return kib;
}

// What one look at the tree found.
struct Look {
  bool over = false;             // past the bound
  int procs = 0;                 // processes counted
  long tasks = 0;                // their tasks (threads), counted with a bound
  unsigned long long kib = 0;    // their memory, coarsely counted
};

// One look at the tree: every stopped process of it is continued (a
// process that stops its own group, a build hook stopping pip, would
// otherwise hold its job until the time-out); its tasks are counted first,
// from the listing alone, and a tree past `task_limit` (0: none) is told at
// once, before any process's memory is read (reading it takes a while at
// thousands of processes, and a fork burst outgrows a slow look); with a bound
// (`bound_kib`, 0: none), the memory of the processes counted for this
// keeper is summed: the coarse count first, and each process's own share
// only where that passes the bound; files in memory they hold open, and
// those in `memory_place` (a folder on a tmpfs, or null), count too.
// `not_yet`: the target before its exec, whose pages are still the
// runner's, is not counted. The tree's sockets' queued bytes count (sockmem),
// and, with `shm_since` (>= 0: the child shares this process's IPC
// namespace), the System V segments it left detached (detached_shm_kib);
// with `made_ipc_from` (the IPC namespace this keeper started in; 0: none),
// those in namespaces the tree made for itself (made_namespace_shm_kib).
Look watch_tree(unsigned long long bound_kib, long task_limit, bool nested, pid_t not_yet, const char* memory_place,
                const char* memory_temp = nullptr, long long shm_since = -1, ino_t made_ipc_from = 0) {
  Look look;
  int n = list_tree(nested);
  if (n < 0) return look;
  for (int i = 0; i < n; ++i) {
    if (!g_mine[i]) continue;
    if (g_state[i] == 'T') ::kill(g_pids[i], SIGCONT);
    if (!bound_kib || !g_counted[i] || g_pids[i] == not_yet) continue;
    ++look.procs;
    look.tasks += g_threads[i];
  }
  if (!bound_kib || (task_limit && look.tasks > task_limit)) return look;
  ++g_look;
  sockmem::begin();
  unsigned long long coarse = 0, files = 0;
  for (int i = 0; i < n; ++i) {
    if (!g_mine[i] || !g_counted[i] || g_pids[i] == not_yet) continue;
    coarse += resident_kib(g_pids[i]);
    files += open_memory_files_kib(g_pids[i]);
  }
  // What the tree's sockets hold queued, and the segments it made and left
  // unattached.
  files += sockmem::noted_kib();
  if (shm_since >= 0) files += detached_shm_kib(n, shm_since);
  if (made_ipc_from) files += made_namespace_shm_kib(n, made_ipc_from);
  for (const char* place : {memory_place, memory_temp}) {
    if (!place) continue;
    int dir = ::open(place, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) files += folder_files_kib(dir, 16);
  }
  look.kib = coarse + files;
  if (look.kib <= bound_kib) return look;
  unsigned long long used = files;
  for (int i = 0; i < n && used <= bound_kib; ++i)
    if (g_mine[i] && g_counted[i] && g_pids[i] != not_yet) used += private_kib(g_pids[i]);
  look.over = used > bound_kib;
  return look;
}

// What the keeper reports: the target's wait status, or a start failure.
struct KeeperReport {
  int kind;  // 1: the target's wait status; 2: fork failed (value: errno)
  int value;
  // 1: the tree was stopped at its memory bound, or reached it; 2: the
  // kernel killed a process of it at a limit not its group's own
  int memory;
  int tasks;  // 1: the tree was stopped at its task limit
};

// How often the keeper looks at a tree with a memory bound, and at one
// without (for stopped processes only). A tree whose processes or memory
// grew since the last look is looked at again soon (kWatchGrowingNs): many
// processes forked at once, each allowed twice the bound of writable
// memory (RLIMIT_DATA), would otherwise pass the bound many times over
// before the next look. A tree in a cgroup of its own is held by the
// kernel: its keeper reads one file each look, and lists and counts the tree
// only once a second.
constexpr long kSecondNs = 1000L * 1000 * 1000;
constexpr long kWatchBoundNs = kSecondNs / 5;
constexpr long kWatchGrowingNs = kSecondNs / 50;
constexpr long kWatchNs = kSecondNs;

// What the keeper is given besides the target: the bound in KiB (0: none),
// whether nested keepers bound their own trees, the child's cgroup (its
// cgroup.procs and events file; null: none; a worker's without an events
// file: it is placed in its group, which has no limit) and a folder on a tmpfs whose
// files count (null: none).
struct KeeperPlan {
  unsigned long long bound_kib = 0;
  bool nested = false;
  const char* cg_procs = nullptr;
  const char* cg_events = nullptr;
  const char* memory_place = nullptr;
  const char* memory_temp = nullptr;  // the child's own temporary folder, where on a tmpfs
  const char* cg_limit_met = nullptr;  // the group's cgroup::Group::limit_met
  const char* cg_limit_met_swap = nullptr;  // and limit_met_swap (null: none)
  // cgroup v1: the group's memory.usage_in_bytes and
  // memory.kmem.tcp.usage_in_bytes, held to the bound together (else null)
  const char* cg_usage = nullptr;
  const char* cg_tcp_usage = nullptr;
  long task_limit = 0;      // the tree's tasks (threads) past which it goes (0: none)
  const char* cg_tasks = nullptr;  // the group's list of tasks, one a line (null: none)
  // Where the kernel holds the tasks to task_limit (a pids group): its
  // pids.events, and under cgroup v1 its cgroup.procs (else null: v2's pids
  // group is the memory one).
  const char* cg_pids_events = nullptr;
  const char* cg_pids_procs = nullptr;
  bool shared_ipc = false;  // the child shares this process's IPC namespace
  bool own_ipc = false;     // the child makes an IPC namespace of its own (its view)
};

[[noreturn]] void keeper_main(pid_t runner, int status_fd, const KeeperPlan& plan,
                              const std::function<void(pid_t)>& target_main) {
  const unsigned long long bound_kib = plan.bound_kib;
  const bool nested = plan.nested;
  // The runner's signal handlers mean nothing here (every signal is blocked
  // since the fork; they are waited for below).
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
  // SIGTERM when the runner dies, however it dies: the subtree goes too.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
  if (::getppid() != runner) ::_exit(255);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  ::prctl(PR_SET_NAME, reinterpret_cast<unsigned long>(kKeeperName), 0, 0, 0);
  pid_t keeper = ::getpid();
  // A process forked from this one starts with this one's resident memory
  // (the runner's, shared until written), and the peak its parent learns
  // from the kernel when it ends never falls below that: only a peak past
  // it says the process grew.
  const unsigned long long forked_kib = bound_kib ? status_kib(0, {"VmHWM:"}) : 0;
  // System V segments made since this second count where the IPC
  // namespace is shared (detached_shm_kib).
  long long shm_since = plan.shared_ipc && bound_kib ? static_cast<long long>(::time(nullptr)) : -1;
  // A child that makes its view gets an IPC namespace of its own, where
  // what it detaches stays while it lives: this keeper joins that
  // namespace once the target has made it (where it may: a runner with
  // CAP_SYS_ADMIN), and there every segment is the child's.
  bool join_ipc = plan.own_ipc && bound_kib;
  // IPC namespaces the tree makes for itself beyond that one hold segments
  // too: counted where this keeper may join them (made_namespace_shm_kib).
  // Not a worker's: its own view's namespace holds what its children that
  // keep its view leave there, which their own keepers count.
  ino_t runner_ipc = 0;
  if (struct stat st; bound_kib && !nested && ::stat("/proc/self/ns/ipc", &st) == 0) runner_ipc = st.st_ino;
  auto try_join_ipc = [&](pid_t target) {
    char path[64];
    proc_path(path, target, "/ns/ipc");
    struct stat mine, theirs;
    if (::stat("/proc/self/ns/ipc", &mine) != 0 || ::stat(path, &theirs) != 0) return;
    if (mine.st_ino == theirs.st_ino && mine.st_dev == theirs.st_dev) return;  // not made yet
    join_ipc = false;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (::setns(fd, CLONE_NEWIPC) == 0) shm_since = 0;
    ::close(fd);
  };
  // Until its exec the target's pages are this process's (the runner's):
  // they count only from then on, which the closing of this pipe's write
  // end (close-on-exec, held by the target alone) tells. Without the pipe
  // they count from the start.
  int exec_r = -1, exec_w = -1;
  if (bound_kib) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      exec_r = fds[0];
      exec_w = fds[1];
      if (exec_r < 3) {  // never where /dev/null goes below
        int high = ::fcntl(exec_r, F_DUPFD_CLOEXEC, 3);
        ::close(exec_r);
        exec_r = high;
      }
    }
  }
  // A target with a cgroup waits until it has been moved into it: from its
  // first page on, what it holds counts there.
  int go[2] = {-1, -1};
  if (plan.cg_procs && ::pipe2(go, O_CLOEXEC) != 0) go[0] = go[1] = -1;
  pid_t target = ::fork();
  if (target == 0) {
    ::close(status_fd);
    if (exec_r >= 0) ::close(exec_r);
    if (go[0] >= 0) {
      ::close(go[1]);
      char c;
      while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::close(go[0]);
    }
    g_exec_fd = exec_w;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::getppid() != keeper) ::_exit(255);
    target_main(keeper);
  }
  if (target < 0) {
    KeeperReport r{2, errno, 0, 0};
    ssize_t ignored = ::write(status_fd, &r, sizeof r);
    (void)ignored;
    ::_exit(255);
  }
  // In its cgroup the kernel holds the tree to the bound; where the target
  // could not be moved there, this keeper counts as without one.
  bool in_group = false;
  // In a pids group the kernel refuses the tree's forks and threads past
  // its task limit: one refused stops the tree at that limit.
  bool pids_held = false;
  if (go[0] >= 0) {
    in_group = cgroup::place(plan.cg_procs, target) == 0 && plan.cg_events;
    if (plan.cg_pids_events)
      pids_held = plan.cg_pids_procs ? cgroup::place(plan.cg_pids_procs, target) == 0 : in_group;
    ::close(go[0]);
    char c = 1;
    while (::write(go[1], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(go[1]);
  }
  if (exec_w >= 0) ::close(exec_w);
  // The keeper holds nothing of the runner's: no pipe stays open because of it.
  sandbox::close_all_but(3, status_fd, exec_r);
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    for (int fd = 0; fd < 3; ++fd)
      if (null_fd != fd) ::dup2(null_fd, fd);
    if (null_fd > 2) ::close(null_fd);
  }

  sigset_t wanted;
  sigemptyset(&wanted);
  for (int s : {SIGCHLD, SIGTERM, SIGHUP}) sigaddset(&wanted, s);
  int target_status = 0;
  bool target_done = false;
  bool over_bound = false;
  bool over_tasks = false;
  long last_tasks = 0;
  // The kernel killed a process of the group at its limit.
  auto group_stopped = [&] { return in_group && cgroup::oom_kills(plan.cg_events) > 0; };
  // cgroup v1 holds socket buffers to the limit apart from the rest: the
  // two together past the bound stop the tree here.
  auto v1_sum_over = [&] {
    return in_group && plan.cg_usage && cgroup::v1_sum_over(plan.cg_usage, plan.cg_tcp_usage, bound_kib * 1024);
  };
  auto pids_refused = [&] { return pids_held && cgroup::pids_refused(plan.cg_pids_events) > 0; };
  long looks = 0;
  Look last;
  auto reap = [&](int flags) {
    int st;
    pid_t r = ::waitpid(-1, &st, flags);
    if (r == target && !target_done) {
      target_status = st;
      target_done = true;
    }
    return r;
  };
  while (true) {
    pid_t r;
    while ((r = reap(WNOHANG)) > 0) {
    }
    if (target_done) break;
    // Nothing of the runner's stops a process of the tree: one left stopped
    // (by a process of the tree, with a signal, or by tracing it and ending)
    // would hold its job until its time-out, so it is continued. Past its
    // memory bound the tree goes.
    if (exec_r >= 0) {
      struct pollfd exec_done = {exec_r, POLLIN, 0};
      if (::poll(&exec_done, 1, 0) > 0) {
        ::close(exec_r);
        exec_r = -1;
      }
    }
    long ns = bound_kib ? kWatchBoundNs : kWatchNs;
    if (join_ipc && exec_r < 0) try_join_ipc(target);
    if (pids_refused()) {
      over_tasks = true;
      break;
    }
    if (in_group) {
      if (group_stopped() || v1_sum_over()) {
        over_bound = true;
        break;
      }
      // Its tasks, from the group's list each look; while they grow it is
      // looked at again soon.
      if (plan.task_limit && plan.cg_tasks) {
        const long tasks = cgroup::task_count(plan.cg_tasks);
        if (tasks > plan.task_limit) {
          over_tasks = true;
          break;
        }
        if (tasks > last_tasks) ns = kWatchGrowingNs;
        last_tasks = tasks;
      }
      // Once a second the tree is listed (for stopped processes) and counted
      // as without a group: a process that left the group (where nothing
      // keeps customer code from writing the group's files) is still held.
      if (looks++ % (kWatchNs / kWatchBoundNs) == 0) {
        Look look = watch_tree(bound_kib, plan.task_limit, nested, exec_r >= 0 ? target : 0, plan.memory_place,
                               plan.memory_temp, shm_since);
        if (look.over) {
          over_bound = true;
          break;
        }
        if (plan.task_limit && look.tasks > plan.task_limit) {
          over_tasks = true;
          break;
        }
      }
    } else {
      Look look = watch_tree(bound_kib, plan.task_limit, nested, exec_r >= 0 ? target : 0, plan.memory_place,
                             plan.memory_temp, shm_since, runner_ipc);
      if (look.over) {
        over_bound = true;
        break;
      }
      if (plan.task_limit && look.tasks > plan.task_limit) {
        over_tasks = true;
        break;
      }
      if (bound_kib && (look.procs > last.procs || look.tasks > last.tasks || look.kib > last.kib + bound_kib / 16))
        ns = kWatchGrowingNs;
      last = look;
    }
    struct timespec pause = {ns / kSecondNs, ns % kSecondNs};
    int s = ::sigtimedwait(&wanted, nullptr, &pause);
    if (s == SIGTERM || s == SIGHUP) break;
  }
  // A target that failed on its own after a process of its tree reached
  // the bound between two looks (meeting its limit of writable memory, at
  // twice the bound) was stopped by the bound as well: the peak resident
  // memory of the largest process waited for says so.
  const bool ended_alone = target_done && !over_bound && !over_tasks;
  // Whatever the target started ends with it. Each round kills every process
  // of the subtree; one started meanwhile is the child of a killed one and is
  // re-parented here, to be found in the next round.
  while (true) {
    pid_t r;
    while ((r = reap(WNOHANG)) > 0) {
    }
    if (r < 0 && errno == ECHILD) break;
    int killed = kill_subtree();
    if (killed < 0) {
      // No /proc to list the tree: the target's own group goes, and the
      // rest is waited for.
      ::kill(-target, SIGKILL);
      if (!target_done) ::kill(target, SIGKILL);
    } else if (killed == 0) {
      // Nothing found to kill yet (a child between fork and its /proc
      // entry): look again shortly.
      struct timespec t = {0, 10 * 1000 * 1000};
      ::nanosleep(&t, nullptr);
      continue;
    }
    if (reap(0) < 0 && errno == ECHILD) break;
  }
  if (ended_alone && group_stopped()) over_bound = true;
  // A target that ended after the kernel refused a task of its tree (one
  // failing on its own on that refusal) was stopped by the task limit.
  if (target_done && !over_tasks && pids_refused()) over_tasks = true;
  if (bound_kib && !in_group && !nested && ended_alone &&
      !(WIFEXITED(target_status) && WEXITSTATUS(target_status) == 0)) {
    struct rusage usage;
    const unsigned long long peak = ::getrusage(RUSAGE_CHILDREN, &usage) == 0 ? usage.ru_maxrss : 0;
    // That peak counts the pages the target held before its exec, this
    // process's, too: only past them by half the bound does it say the
    // target grew past the bound (a runner larger than the bound
    // otherwise passes every failed child for one stopped by it).
    if (peak > bound_kib && peak > forked_kib + bound_kib / 2) over_bound = true;
  }
  // Killed by the kernel in a group whose own limit it never met: at a
  // limit above it (the runner's group's) or the machine's memory.
  int memory = over_bound ? 1 : 0;
  if (over_bound && group_stopped() && plan.cg_limit_met && !cgroup::own_limit_met(plan.cg_limit_met, plan.cg_limit_met_swap, bound_kib * 1024))
    memory = 2;
  KeeperReport rep{1, target_status, memory, over_tasks ? 1 : 0};
  ssize_t ignored = ::write(status_fd, &rep, sizeof rep);
  (void)ignored;
  ::_exit(0);
}

// Blocks every signal in the calling thread for the length of a fork, so the
// keeper starts with all signals blocked and no handler of the runner runs in
// it.
struct SignalsBlocked {
  sigset_t old;
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
  }
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

// Asks the keeper to end its subtree and waits for it; a keeper that does
// not end within a few seconds is killed.
void stop_keeper(pid_t keeper, int& status) {
  ::kill(keeper, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    pid_t r = ::waitpid(keeper, &status, WNOHANG);
    if (r == keeper || (r < 0 && errno != EINTR)) return;
    struct timespec t = {0, 10 * 1000 * 1000};
    ::nanosleep(&t, nullptr);
  }
  ::kill(keeper, SIGKILL);
  while (::waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
  }
}

// Every process id listed in /proc.
std::vector<pid_t> proc_pids() {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* d = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(d->d_name, &end, 10);
    if (pid > 0 && end && !*end) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return out;
}

// The keepers among this process's children (named kKeeperName).
std::vector<pid_t> own_keepers() {
  std::vector<pid_t> out;
  pid_t self = ::getpid();
  for (pid_t pid : proc_pids()) {
    std::string stat = read_small("/proc/" + std::to_string(pid) + "/stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    if (stat.compare(open + 1, close - open - 1, kKeeperName) != 0) continue;
    if (std::strtol(stat.c_str() + close + 4, nullptr, 10) != self) continue;
    out.push_back(pid);
  }
  return out;
}

void trim_front(std::string& s, size_t keep) {
  if (s.size() > keep) s.erase(0, s.size() - keep);
}

// A fresh folder for one child in this process's temporary folder (the
// job's, a worker's group's), with the folder its TMPDIR names inside:
// "<temporary folder>/child-<32 hex digits>/tmp". The name is drawn from the
// kernel's random source, so that a child running beside it cannot guess
// it; the job makes the folders holding them without their owner's right to
// list them (README), so that it cannot read it there either. Call with the
// GIL held.
std::string own_temporary_folder() {
  std::string base = vm::text::fspath(py::module_::import("tempfile").attr("gettempdir")());
  if (base.find('\0') != std::string::npos) vm::py_util::raise_oserror(EINVAL, base);
  std::string made;
  for (int attempt = 0; made.empty(); ++attempt) {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
      ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) vm::py_util::raise_oserror(errno, "the kernel's random source");
      got += static_cast<size_t>(n);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string name = "child-";
    for (unsigned char b : bytes) {
      name += kHex[b >> 4];
      name += kHex[b & 15];
    }
    std::string path = base + "/" + name;
    if (::mkdir(path.c_str(), 0700) == 0) {
      made = path;
    } else if (errno != EEXIST || attempt >= 8) {
      vm::py_util::raise_oserror(errno, base);
    }
  }
  if (::mkdir((made + "/tmp").c_str(), 0700) != 0) {
    int err = errno;
    fs::rmtree_quiet(made);
    vm::py_util::raise_oserror(err, made + "/tmp");
  }
  return made;
}

// The child's temporary folder in its environment: TMPDIR names the folder
// inside its own, TEMP and TMP its own, so that a child that takes the
// rights off its $TMPDIR still finds a usable temporary folder of its own
// (Python's tempfile tries them in that order) rather than the machine's
// /tmp.
void set_temporary_folder(std::vector<std::string>& env, const std::string& own) {
  std::erase_if(env, [](const std::string& e) {
    return e.rfind("TMPDIR=", 0) == 0 || e.rfind("TEMP=", 0) == 0 || e.rfind("TMP=", 0) == 0;
  });
  env.push_back("TMPDIR=" + own + "/tmp");
  env.push_back("TEMP=" + own);
  env.push_back("TMP=" + own);
}

long long read_number(const char* path) {
  std::string text = read_small(path);
  if (text.empty() || text[0] < '0' || text[0] > '9') return -1;
  return std::strtoll(text.c_str(), nullptr, 10);
}

// The most a socket may hold queued: twice the largest buffer size an
// unprivileged process may ask for (the kernel doubles SO_SNDBUF and
// SO_RCVBUF up to /proc/sys/net/core/wmem_max and rmem_max).
unsigned long long socket_most() {
  long long most = std::max(read_number("/proc/sys/net/core/wmem_max"), read_number("/proc/sys/net/core/rmem_max"));
  if (most <= 0) most = 212992;  // the kernel's default
  return 2ULL * static_cast<unsigned long long>(most);
}

// The descriptors each process of a child held by its keeper alone may
// hold. The keeper counts what its processes' sockets hold queued, but not
// a socket in flight (passed over another socket and closed): one for each
// socket's most within the bound, and never fewer than the usual soft limit
// of kMinDescriptors, which correct programs count on (a merge of a few
// hundred files). A child in a cgroup of its own keeps the runner's limit:
// the group counts its sockets, in flight or not.
constexpr rlim_t kMinDescriptors = 1024;
rlim_t descriptor_limit(unsigned long long bound_kib) {
  unsigned long long n = bound_kib * 1024 / socket_most();
  return static_cast<rlim_t>(std::clamp<unsigned long long>(n, kMinDescriptors, 1ULL << 20));
}

std::string descriptor_line(long files, long mb) {
  return "[runner] each process of this child may hold at most " + std::to_string(files) +
         " descriptors: its memory bound of " + std::to_string(mb) + " MB (" + kChildMemoryVariable +
         ") allows one for each " + socket_most_text() + ", the most a socket may hold queued, and at least " +
         std::to_string(kMinDescriptors);
}

// A line of `err` that is an interpreter's MemoryError ("MemoryError",
// "MemoryError: ..."), indented or not (pip indents what a build hook
// printed).
bool names_memory_error(const std::string& err) {
  static const char kWord[] = "MemoryError";
  for (size_t at = err.find(kWord); at != std::string::npos; at = err.find(kWord, at + 1)) {
    size_t start = at;
    while (start > 0 && (err[start - 1] == ' ' || err[start - 1] == '\t')) --start;
    if (start > 0 && err[start - 1] != '\n') continue;
    size_t end = at + sizeof kWord - 1;
    if (end == err.size() || err[end] == '\n' || err[end] == ':' || err[end] == '\r') return true;
  }
  return false;
}

bool on_memory_fs(const std::string& path) {
  struct statfs fs;
  if (path.empty() || ::statfs(path.c_str(), &fs) != 0) return false;
  constexpr long kTmpfs = 0x01021994, kRamfs = static_cast<long>(0x858458f6);
  return static_cast<long>(fs.f_type) == kTmpfs || static_cast<long>(fs.f_type) == kRamfs;
}

}  // namespace

Result run(const Spec& spec) {
  if (spec.argv.empty()) throw py::value_error("empty argument list");
  prepare_runner();
  ProcessState& state = process_state();
  // The places of this process's own are as noted when such a child starts,
  // whatever one running beside it did to them since the last ended.
  if (spec.sandbox) take_back_places();
  // A child that runs customer code gets a temporary folder of its own
  // (Spec::own_tmp), removed when it has ended.
  struct OwnTemporaryFolder {
    std::string root;
    ~OwnTemporaryFolder() {
      if (!root.empty()) fs::rmtree_quiet(root);
    }
  } own_temp;
  std::vector<std::string> writable = spec.writable;
  std::vector<std::string> env = spec.env ? *spec.env : current_environ();
  // A child that makes its own view has its temporary folder in its private
  // /tmp (made with the view, below): a short path, as a Unix socket bound
  // there needs (multiprocessing's); any other, in this process's.
  const bool own_view = spec.view_check || (spec.sandbox && sandbox::view() == sandbox::View::Own);
  const bool temp_in_private_tmp =
      spec.sandbox && spec.own_tmp && !spec.view_check && own_view && sandbox::private_tmp(writable);
  if (spec.sandbox && spec.own_tmp && !spec.view_check && !temp_in_private_tmp) {
    own_temp.root = own_temporary_folder();
    writable.push_back(own_temp.root);
    set_temporary_folder(env, own_temp.root);
  }
  // A worker gets a group of its own where this process can make groups,
  // in whose leaf it runs and beneath which it makes its children's; its
  // folder is among the worker's writable places (a worker sandboxed here;
  // one that sandboxes itself adds it: sandbox_self), never among its
  // children's, which Landlock keeps out of it (and their own view, read-only
  // there, where they make one inside the worker's): without Landlock, none
  // is handed down. Removed with all
  // in it once the keeper is reaped (every way out of here).
  const std::optional<cgroup::WorkerGroup> worker_group =
      spec.nested_keepers && sandbox::abi() > 0 ? cgroup::WorkerGroup::make() : std::nullopt;
  if (worker_group && spec.sandbox) writable.push_back(worker_group->path);
  // The sandbox's ruleset is made here; the target only applies it.
  OwnedFd ruleset;
  const int abi = spec.sandbox ? sandbox::abi() : 0;
  // A child that makes its own view hides what it may not read there; one
  // that keeps another's (or has none) is kept from reading it by the ruleset.
  // One without a view of its own (none on this machine, or its worker's)
  // could give the folders holding its temporary folder and those of the
  // children beside it their listing right back: it is kept from listing
  // them, and from watching any folder, so that it cannot learn their names
  // (its own view makes them read-only to it).
  // (Only folders the runner made unlisted: a temporary folder its owner may
  // list anyway holds nothing to hide.)
  std::vector<std::string> unlistable, needed;
  if (spec.sandbox && !own_view && !own_temp.root.empty()) {
    auto unlisted = [](const std::string& folder) {
      struct stat st;
      return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !(st.st_mode & S_IRUSR);
    };
    const std::string holder = fs::dirname(own_temp.root);
    if (unlisted(holder)) unlistable.push_back(holder);
    py::object job_env = py::module_::import("os").attr("environ").attr("get")(kJobEnvVariable);
    if (!job_env.is_none() && py::len(job_env) > 0) {
      std::string folder = vm::text::fspath(job_env);
      // The job's temporary folder, holding every group's.
      const std::string job_tmp = fs::dirname(folder);
      if (job_tmp != holder && holder.compare(0, job_tmp.size() + 1, job_tmp + "/") == 0 && unlisted(job_tmp))
        unlistable.push_back(job_tmp);
      needed.push_back(folder);
    }
  }
  if (spec.sandbox) {
    const std::vector<std::string> unreadable = own_view ? std::vector<std::string>{} : spec.hidden;
    ruleset.fd = raise_fd(sandbox::make_ruleset(abi, writable, unreadable, unlistable, needed));
  }
  const std::optional<sandbox::WatchRefusal> watch_refusal =
      ruleset.fd >= 0 && !unlistable.empty() ? std::optional(sandbox::make_watch_refusal()) : std::nullopt;
  const int ruleset_fd = ruleset.fd;
  // Its memory bound (for the keeper, in KiB), and the limit of each
  // process's writable private memory, at twice the bound, for growth
  // faster than the keeper looks.
  const unsigned long long bound_kib =
      spec.sandbox ? static_cast<unsigned long long>(child_memory_mb()) * 1024ULL : 0ULL;
  const rlim_t data_limit = static_cast<rlim_t>(bound_kib) * 2048;
  // A cgroup of its own holds it to the bound where this process can make
  // one (not for a worker: its children are bounded apart from it, each in
  // its own). Removed once the keeper is reaped (every way out of here).
  const std::optional<cgroup::Group> group =
      bound_kib && !spec.nested_keepers ? cgroup::Group::make(bound_kib * 1024, kChildTaskLimit) : std::nullopt;
  // Without a group, the descriptors each process may hold keep the
  // sockets its keeper cannot see (in flight) within a bound as well.
  const rlim_t files_limit = bound_kib && !spec.nested_keepers && !group ? descriptor_limit(bound_kib) : 0;
  // And its read-only view of the file system, where this process's
  // children make their own.
  const bool sandboxed = spec.sandbox;
  std::optional<sandbox::ViewPlan> view;
  if (sandboxed && (spec.view_check || sandbox::view() == sandbox::View::Own))
    view = sandbox::plan_view(writable, spec.cwd);
  if (view) sandbox::plan_hidden(*view, spec.hidden);
  // Without any view, the child may take the rights off the folders above
  // its places.
  const bool without_view = sandboxed && !spec.view_check && sandbox::view() == sandbox::View::Off;
  // Its private /tmp and /dev/shm go when it has ended (every way out of
  // here reaps the keeper, and with it the child's whole tree, first).
  struct PrivatePlaces {
    std::string root;
    ~PrivatePlaces() {
      if (!root.empty()) fs::rmtree_quiet(root);
    }
  } private_places{view ? view->private_root : std::string()};
  // Its temporary folder in its private /tmp, laid out as anywhere else:
  // TEMP and TMP the folder `own` there (another name where an entry of the
  // machine's /tmp kept in it has that one), TMPDIR the folder `tmp`
  // inside; removed with it.
  if (temp_in_private_tmp) {
    if (!view || view->tmp.empty() || view->tmp_from.empty())
      vm::py_util::raise_oserror(ENOENT, "the child's private /tmp");  // (the same test decided both)
    std::string name = "own";
    for (int n = 2; std::any_of(view->kept.begin(), view->kept.end(),
                                [&](const std::string& k) { return k == view->tmp + "/" + name; });
         ++n)
      name = "own-" + std::to_string(n);
    for (const std::string& folder : {view->tmp_from + "/" + name, view->tmp_from + "/" + name + "/tmp"})
      if (::mkdir(folder.c_str(), 0700) != 0) vm::py_util::raise_oserror(errno, folder);
    set_temporary_folder(env, view->tmp + "/" + name);
  }
  // Where those lie on a tmpfs (the runner's scratch in a work folder on
  // one), what the child writes there is memory, which its keeper counts;
  // so is what it writes in its own temporary folder where that is on one.
  const std::string memory_place = !group && view && on_memory_fs(view->private_root) ? view->private_root : "";
  const std::string memory_temp = !group && !own_temp.root.empty() && on_memory_fs(own_temp.root) ? own_temp.root : "";

  // Everything the child needs is prepared before the fork: the child only
  // makes async-signal-safe calls.
  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  std::vector<std::string> candidates;
  const std::string& prog = spec.argv[0];
  if (prog.find('/') != std::string::npos) {
    candidates.push_back(prog);
  } else {
    // os.get_exec_path(env): the PATH of the child's environment, else os.defpath
    std::string path = env_lookup(env, "PATH").value_or("/bin:/usr/bin");
    size_t start = 0;
    while (true) {
      size_t colon = path.find(':', start);
      std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (dir.empty()) dir = ".";
      candidates.push_back(dir + "/" + prog);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }

  const std::string devnull = "/dev/null";
  OwnedFd in_fd, out_fd, err_fd;       // the child's ends
  OwnedFd in_w, out_r, err_r;          // our ends of pipes
  auto make_pipe = [](OwnedFd& r, OwnedFd& w) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) vm::py_util::raise_oserror(errno);
    r.fd = fds[0];
    w.fd = fds[1];
  };
  auto prepare = [&](const Redirect& r, int which, OwnedFd& child, OwnedFd& ours) {
    if (r.kind == Redirect::Kind::Pipe) {
      if (which == 0) {
        make_pipe(child, ours);
      } else {
        make_pipe(ours, child);
      }
    } else if (r.kind == Redirect::Kind::Null || r.kind == Redirect::Kind::File) {
      child.fd = open_redirect(r, which, devnull);
      if (child.fd < 0) vm::py_util::raise_oserror(errno, r.kind == Redirect::Kind::File ? r.path : devnull);
    }
  };
  prepare(spec.in, 0, in_fd, in_w);
  prepare(spec.out, 1, out_fd, out_r);
  prepare(spec.err, 2, err_fd, err_r);

  // The report channel: its write end becomes the child's kReportFd.
  OwnedFd report_r, report_w;
  if (spec.report_cap > 0) make_pipe(report_r, report_w);
  if (spec.report_cap > 0 && spec.pass_fd >= 0) throw py::value_error("a passed descriptor takes the report channel's place");
  // A descriptor passed on takes the same place (kPassedFd).
  const int child_report = spec.pass_fd >= 0 ? spec.pass_fd : report_w.fd;

  int child_in = spec.in.kind == Redirect::Kind::Fd ? spec.in.fd : in_fd.fd;
  int child_out = spec.out.kind == Redirect::Kind::Fd ? spec.out.fd : out_fd.fd;
  int child_err = spec.err.kind == Redirect::Kind::Fd ? spec.err.fd : err_fd.fd;

  int errpipe[2];
  if (::pipe2(errpipe, O_CLOEXEC) != 0) vm::py_util::raise_oserror(errno);
  errpipe[1] = raise_fd(errpipe[1]);
  OwnedFd err_read(errpipe[0]), err_write(errpipe[1]);
  int statuspipe[2];
  if (::pipe2(statuspipe, O_CLOEXEC) != 0) vm::py_util::raise_oserror(errno);
  OwnedFd status_read(statuspipe[0]), status_write(statuspipe[1]);

  // In its view the child enters its folder again by its full path: the
  // folder it was in is the one beneath the places bound over it.
  const char* cwd = view && !view->cwd.empty() ? view->cwd.c_str() : spec.cwd.empty() ? nullptr : spec.cwd.c_str();
  std::vector<const char*> cand_c;
  for (const auto& c : candidates) cand_c.push_back(c.c_str());
  // A child that makes its view execs the sandbox helper, which makes it
  // and execs the program (sandbox_child.hpp says why).
  std::string helper;
  std::vector<std::string> helper_args;
  std::vector<char*> helper_argv;
  if (view) {
    helper = sandbox::helper_path();
    if (helper.empty()) vm::py_util::raise_oserror(ENOENT, "the sandbox helper _sandbox_exec");
    sandbox::HelperRequest request;
    request.error_fd = errpipe[1];
    request.ruleset_fd = ruleset_fd;
    request.first_closed = child_report >= 0 ? kReportFd + 1 : 3;
    request.abi = abi;
    request.plan = *view;
    request.candidates = candidates;
    request.argv = spec.argv;
    helper_args = sandbox::helper_arguments(helper, request);
    for (auto& a : helper_args) helper_argv.push_back(a.data());
    helper_argv.push_back(nullptr);
  }
  bool new_session = spec.new_session;
  const bool kept_capabilities = state.kept_capabilities;
  const pid_t runner = ::getpid();

  // The target: the program itself, started by the keeper.
  std::function<void(pid_t)> target_main = [&](pid_t) {
    int stage = 0;  // 0 exec, 1 cwd, 2 setup, 3 sandbox, 4 view (step), 5 privileges
    int err = 0;
    int step = 0;
    if (new_session) ::setsid();
    if (data_limit) {
      // Never above a limit set before (a worker's, for its own children).
      struct rlimit lim;
      if (::getrlimit(RLIMIT_DATA, &lim) == 0) {
        rlim_t v = lim.rlim_max != RLIM_INFINITY && lim.rlim_max < data_limit ? lim.rlim_max : data_limit;
        lim.rlim_cur = lim.rlim_max = v;
        ::setrlimit(RLIMIT_DATA, &lim);
      }
    }
    for (int s : {SIGPIPE, SIGXFSZ}) signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    auto place = [&](int fd, int target) -> bool {
      if (fd < 0) return true;
      if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
      return ::dup2(fd, target) >= 0;
    };
    // Move every descriptor still needed above the ones placed first, so
    // that dup2 never clobbers one (the report channel takes kReportFd).
    const int top = child_report >= 0 ? kReportFd : 2;
    auto lift = [top](int fd) { return fd >= 0 && fd <= top ? ::fcntl(fd, F_DUPFD_CLOEXEC, top + 1) : fd; };
    int c_in = lift(child_in);
    int c_out = lift(child_out);
    int c_err = lift(child_err);
    int c_report = lift(child_report);
    int rules = lift(ruleset_fd);
    int err_w = lift(errpipe[1]);
    if (err_w < 0) err_w = errpipe[1];
    int exec_w = lift(g_exec_fd);  // held until the exec closes it
    if (exec_w < 0) exec_w = g_exec_fd;
    if ((child_report >= 0 && c_report < 0) || (ruleset_fd >= 0 && rules < 0) || !place(c_in, 0) ||
        !place(c_out, 1) || !place(c_err, 2) || !place(c_report, kReportFd)) {
      stage = 2;
      err = errno;
    }
    if (files_limit) {
      // Set last, when the descriptors the child needs are in place.
      struct rlimit lim;
      if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        rlim_t v = lim.rlim_max != RLIM_INFINITY && lim.rlim_max < files_limit ? lim.rlim_max : files_limit;
        lim.rlim_cur = std::min(lim.rlim_cur, v);
        lim.rlim_max = v;
        ::setrlimit(RLIMIT_NOFILE, &lim);
      }
    }
    if (!stage && view) {
      // Customer code in its own view: the helper takes over with the
      // error pipe and the ruleset (never moved above: see kHighFd), and
      // the report channel, nothing else of the runner's.
      if (::fcntl(err_w, F_SETFD, 0) != 0 || (rules >= 0 && ::fcntl(rules, F_SETFD, 0) != 0)) {
        stage = 2;
        err = errno;
      } else {
        sandbox::close_all_but(top + 1, err_w, rules, exec_w);
        ::execve(helper.c_str(), helper_argv.data(), envp.data());
        stage = 4;
        step = sandbox::kStepHelper;
        err = errno;
      }
    }
    if (!stage && rules >= 0) {
      // Customer code: from here on this process and all it starts write
      // only where the ruleset allows (the keeper stays outside).
      err = sandbox::restrict_self(rules);
      if (!err && watch_refusal) err = sandbox::install_watch_refusal(*watch_refusal);
      if (err) stage = 3;
    }
    if (!stage && (sandboxed || kept_capabilities)) {
      // ... and hold no privilege, whoever started the runner (nor does
      // any program of a worker that kept some for its children's views).
      err = sandbox::drop_privileges();
      if (err) stage = 5;
    }
    if (!stage) {
      sandbox::close_all_but(top + 1, err_w, -1, exec_w);
      if (cwd && ::chdir(cwd) != 0) {
        stage = 1;
        err = errno;
      }
    }
    if (!stage) {
      int first_err = 0;
      for (const char* c : cand_c) {
        ::execve(c, argv.data(), envp.data());
        if (errno != ENOENT && errno != ENOTDIR && first_err == 0) first_err = errno;
      }
      err = first_err ? first_err : errno;
    }
    sandbox::StartFailure msg{stage, err, step};
    ssize_t ignored = ::write(err_w, &msg, sizeof msg);
    (void)ignored;
    ::_exit(255);
  };

  // Without a view of its own the child shares this process's IPC
  // namespace (and without any, the machine's /dev/shm): what System V
  // objects and /dev/shm entries it leaves are removed once it and the
  // children running beside it have ended (ipcobjects.hpp). Ended after the
  // keeper is reaped, like everything below.
  struct IpcTurn {
    ProcessState* state = nullptr;
    ~IpcTurn() {
      if (!state) return;
      std::lock_guard<std::mutex> lock(state->mu);
      if (--state->ipc_running == 0) {
        ipc::remove_made_since(state->ipc_mark);
        state->ipc_mark = ipc::Mark();
      }
    }
  } ipc_turn;
  if (sandboxed && !view && !spec.view_check &&
      (sandbox::view() == sandbox::View::Inherited || !state.ipc_left_to_parent)) {
    std::lock_guard<std::mutex> lock(state.mu);
    // (with no view at all they share the machine's /dev/shm too; a worker's
    // children share its private one, removed with the worker's folders)
    if (state.ipc_running++ == 0) state.ipc_mark = ipc::mark(sandbox::view() == sandbox::View::Off);
    ipc_turn.state = &state;
  }
  KeeperPlan plan;
  plan.bound_kib = bound_kib;
  plan.nested = spec.nested_keepers;
  if (group) {
    plan.cg_procs = group->procs.c_str();
    plan.cg_events = group->events.c_str();
    plan.cg_limit_met = group->limit_met.c_str();
    if (!group->limit_met_swap.empty()) plan.cg_limit_met_swap = group->limit_met_swap.c_str();
    if (!group->usage.empty()) {
      plan.cg_usage = group->usage.c_str();
      plan.cg_tcp_usage = group->tcp_usage.c_str();
    }
  } else if (worker_group) {
    plan.cg_procs = worker_group->procs.c_str();  // placed there only: its keeper counts as before
  }
  if (!memory_place.empty()) plan.memory_place = memory_place.c_str();
  if (!memory_temp.empty()) plan.memory_temp = memory_temp.c_str();
  // Every child that runs customer code may start only so many tasks.
  plan.task_limit = bound_kib ? kChildTaskLimit : 0;
  if (group) plan.cg_tasks = group->tasks.c_str();
  if (group && !group->pids_events.empty()) {
    plan.cg_pids_events = group->pids_events.c_str();
    if (!group->pids_procs.empty()) plan.cg_pids_procs = group->pids_procs.c_str();
  }
  plan.shared_ipc = ipc_turn.state != nullptr && !spec.nested_keepers;
  plan.own_ipc = view.has_value() && !spec.nested_keepers;

  pid_t pid;  // the keeper
  {
    py::gil_scoped_release nogil;
    SignalsBlocked blocked;
    // Registered as a live keeper before end_strays() can see it.
    std::lock_guard<std::mutex> lock(state.mu);
    pid = ::fork();
    if (pid == 0) keeper_main(runner, statuspipe[1], plan, target_main);
    if (pid > 0) state.live.push_back(pid);
  }
  if (pid < 0) vm::py_util::raise_oserror(errno);
  // Every way out of here has reaped the keeper first.
  struct Unregister {
    ProcessState& state;
    pid_t pid;
    ~Unregister() {
      std::lock_guard<std::mutex> lock(state.mu);
      auto it = std::find(state.live.begin(), state.live.end(), pid);
      if (it != state.live.end()) state.live.erase(it);
    }
  } unregister{state, pid};
  ruleset.reset();
  err_write.reset();
  status_write.reset();
  in_fd.reset();
  out_fd.reset();
  err_fd.reset();
  report_w.reset();

  auto keeper_report = [&](KeeperReport& rep) {
    ::fcntl(status_read.fd, F_SETFL, O_NONBLOCK);
    ssize_t got;
    do {
      got = ::read(status_read.fd, &rep, sizeof rep);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof rep);
  };

  sandbox::StartFailure msg{0, 0, 0};
  ssize_t got;
  {
    py::gil_scoped_release nogil;
    do {
      got = ::read(err_read.fd, &msg, sizeof msg);
    } while (got < 0 && errno == EINTR);
  }
  if (got > 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (msg.stage == 1) vm::py_util::raise_oserror(msg.err, cwd ? std::string(cwd) : spec.cwd);
    if (msg.stage == 0) vm::py_util::raise_oserror(msg.err, prog);
    if (msg.stage == 4)
      vm::py_util::raise_oserror(msg.err, std::string("the view of customer code: ") + sandbox::view_step(msg.step));
    if (msg.stage == 5) vm::py_util::raise_oserror(msg.err, "the privileges of customer code");
    vm::py_util::raise_oserror(msg.err);
  }

  Result res;
  py::object interrupt;  // the exception a signal handler raised while waiting
  const size_t keep = spec.keep_tail;
  linedigest::Lines out_lines, err_lines;  // of what the tails drop (Spec::digest_lines)
  int start_errno = 0;  // the keeper could not start the target
  {
    py::gil_scoped_release nogil;
    double deadline = spec.timeout >= 0 ? now() + spec.timeout : -1;
    size_t in_off = 0;
    if (in_w.fd >= 0 && spec.input.empty()) in_w.reset();
    if (in_w.fd >= 0) ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
    int pidfd = -1;
#ifdef SYS_pidfd_open
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
    OwnedFd pidfd_owner(pidfd);
    bool exited = false;
    int status = 0;
    char buf[65536];
    auto take = [&](std::string& into, const char* data, size_t n) {
      (&into == &res.out ? res.out_dropped : res.err_dropped) += n;
      uint64_t& digest = &into == &res.out ? res.out_digest : res.err_digest;
      digest = linedigest::feed(digest, std::string_view(data, n));
      into.append(data, n);
      // Only the last `keep` bytes are wanted: the rest is dropped as it
      // comes, so a child writing gigabytes costs no memory.
      if (keep != Spec::kWhole && into.size() >= 2 * keep && into.size() - keep >= sizeof buf) {
        if (spec.digest_lines) (&into == &res.out ? out_lines : err_lines).dropped(into.data(), into.size() - keep);
        trim_front(into, keep);
      }
    };
    // The report channel keeps its first bytes: the report comes first.
    auto take_report = [&](const char* data, size_t n) {
      size_t room = spec.report_cap - res.report.size();
      res.report.append(data, std::min(n, room));
      res.report_dropped += n - std::min(n, room);
    };
    bool keeper_killed = false;
    while (true) {
      if (!exited) {
        // The keeper ends once the target and everything it started are gone.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
          exited = true;
          // A keeper killed from outside ended nothing: what is left of the
          // tree (ended by end_strays) may hold the pipes open for ever, so
          // only what they already hold is read.
          keeper_killed = WIFSIGNALED(status);
          if (keeper_killed) break;
        }
      }
      if (exited && out_r.fd < 0 && err_r.fd < 0 && report_r.fd < 0) break;
      std::vector<pollfd> fds;
      if (out_r.fd >= 0) fds.push_back({out_r.fd, POLLIN, 0});
      if (err_r.fd >= 0) fds.push_back({err_r.fd, POLLIN, 0});
      if (report_r.fd >= 0) fds.push_back({report_r.fd, POLLIN, 0});
      if (in_w.fd >= 0) fds.push_back({in_w.fd, POLLOUT, 0});
      if (!exited && pidfd >= 0) fds.push_back({pidfd, POLLIN, 0});
      int wait_ms = -1;
      if (deadline >= 0) {
        double left = deadline - now();
        if (left <= 0) {
          res.timed_out = true;
          break;
        }
        wait_ms = static_cast<int>(left * 1000) + 1;
      }
      if (!exited && pidfd < 0) wait_ms = wait_ms < 0 ? 20 : std::min(wait_ms, 20);
      // Wake up now and then so that Ctrl-C is not held up by the child.
      wait_ms = wait_ms < 0 ? kSignalCheckMs : std::min(wait_ms, kSignalCheckMs);
      if (handler_raised(interrupt)) break;
      if (exited && fds.empty()) break;
      int pr = ::poll(fds.data(), fds.size(), wait_ms);
      if (pr < 0 && errno != EINTR) break;
      for (auto& p : fds) {
        if (!p.revents) continue;
        if (p.fd == pidfd) continue;
        if (p.fd == in_w.fd) {
          ssize_t w = ::write(in_w.fd, spec.input.data() + in_off, spec.input.size() - in_off);
          if (w > 0) in_off += static_cast<size_t>(w);
          if (w < 0 && errno != EAGAIN && errno != EINTR) in_w.reset();
          if (in_off >= spec.input.size()) in_w.reset();
          continue;
        }
        ssize_t r = ::read(p.fd, buf, sizeof buf);
        if (r > 0) {
          if (p.fd == report_r.fd) take_report(buf, static_cast<size_t>(r));
          else take(p.fd == out_r.fd ? res.out : res.err, buf, static_cast<size_t>(r));
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          if (p.fd == out_r.fd) out_r.reset();
          else if (p.fd == err_r.fd) err_r.reset();
          else report_r.reset();
        }
      }
    }
    if ((interrupt || res.timed_out) && !exited) {
      // As subprocess.run does on Ctrl-C and at a time-out: the child is
      // killed, and with it everything it started.
      stop_keeper(pid, status);
      exited = true;
    }
    if (res.timed_out || interrupt || keeper_killed) {
      // Collect what is already buffered.
      for (OwnedFd* f : {&out_r, &err_r, &report_r}) {
        if (f->fd < 0) continue;
        ::fcntl(f->fd, F_SETFL, O_NONBLOCK);
        while (true) {
          ssize_t r = ::read(f->fd, buf, sizeof buf);
          if (r <= 0) break;
          if (f == &report_r) take_report(buf, static_cast<size_t>(r));
          else take(f == &out_r ? res.out : res.err, buf, static_cast<size_t>(r));
        }
      }
    }
    if (!exited) {
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    KeeperReport rep{0, 0, 0, 0};
    if (keeper_report(rep)) {
      if (rep.kind == 1) status = rep.value;
      if (rep.kind == 2) start_errno = rep.value;
      res.memory_exceeded = rep.kind == 1 && rep.memory == 1 && !res.timed_out && !interrupt;
      res.killed_at_other_limit = rep.kind == 1 && rep.memory == 2 && !res.timed_out && !interrupt;
      res.memory_bound_mb = static_cast<long>(bound_kib / 1024);
      res.task_limit_exceeded = rep.kind == 1 && rep.tasks == 1 && !res.timed_out && !interrupt;
    }
    if (WIFEXITED(status)) {
      res.returncode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      res.returncode = -WTERMSIG(status);
    }
  }
  if (sandboxed) {
    take_back_places();
    give_back_scratch_rights(without_view);
  }
  if (spec.digest_lines && keep != Spec::kWhole) {
    for (bool err : {false, true}) {
      std::string& s = err ? res.err : res.out;
      linedigest::Lines& l = err ? err_lines : out_lines;
      if (s.size() > keep) l.dropped(s.data(), s.size() - keep);
      trim_front(s, keep);
      (err ? res.err_line_rest : res.out_line_rest) = l.end(s);
      (err ? res.err_lines_known : res.out_lines_known) = l.known();
      (err ? res.err_lines : res.out_lines) = l.take();
    }
  }
  trim_front(res.out, keep);
  trim_front(res.err, keep);
  // Until here they counted every byte read.
  res.out_dropped -= res.out.size();
  res.err_dropped -= res.err.size();
  // A process refused memory at its limit of writable memory (RLIMIT_DATA,
  // twice the bound) before its keeper saw the tree past the bound: an
  // interpreter's MemoryError, at the start of a line of its standard error.
  if (bound_kib && !res.memory_exceeded && !res.killed_at_other_limit && !res.timed_out && res.returncode != 0 &&
      spec.err.kind == Redirect::Kind::Pipe && names_memory_error(res.err))
    res.memory_exceeded = true;
  if (files_limit && !res.memory_exceeded && res.returncode != 0 && spec.err.kind == Redirect::Kind::Pipe &&
      res.err.find("Too many open files") != std::string::npos) {
    if (!res.err.empty() && res.err.back() != '\n') res.err += '\n';
    res.err += descriptor_line(static_cast<long>(files_limit), static_cast<long>(bound_kib / 1024)) + "\n";
  }
  if (res.killed_at_other_limit && spec.err.kind == Redirect::Kind::Pipe) {
    if (!res.err.empty() && res.err.back() != '\n') res.err += '\n';
    res.err += other_limit_line(static_cast<long>(bound_kib / 1024)) + "\n";
  }
  if (res.memory_exceeded && spec.err.kind == Redirect::Kind::Pipe) {
    if (!res.err.empty() && res.err.back() != '\n') res.err += '\n';
    res.err += memory_line(static_cast<long>(bound_kib / 1024)) + "\n";
  }
  if (res.task_limit_exceeded && spec.err.kind == Redirect::Kind::Pipe) {
    if (!res.err.empty() && res.err.back() != '\n') res.err += '\n';
    res.err += task_line() + "\n";
  }
  if (start_errno && !interrupt) vm::py_util::raise_oserror(start_errno);
  if (interrupt) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(interrupt.ptr())), interrupt.ptr());
    throw py::error_already_set();
  }
  return res;
}

std::string child_memory_fault(std::string_view value) {
  std::string_view v = value;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  long mb = 0;
  bool good = v.size() <= 9 && v.find_first_not_of("0123456789") == std::string_view::npos;
  for (char c : good ? v : std::string_view()) mb = mb * 10 + (c - '0');
  if (good && mb >= kChildMemoryMinMb && mb <= kChildMemoryMaxMb) return {};
  std::string shown;
  for (char c : value.substr(0, 64)) shown += (c >= 0x20 && c < 0x7f && c != '\'') ? std::string(1, c) : "?";
  return std::string(kChildMemoryVariable) + " must be a whole number of megabytes from " +
         std::to_string(kChildMemoryMinMb) + " to " + std::to_string(kChildMemoryMaxMb) + ", got '" + shown + "'";
}

DefaultMemory default_child_memory() {
  DefaultMemory d;
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
  unsigned long long total = pages > 0 && page > 0 ? static_cast<unsigned long long>(pages) * page : 0;
  // The lowest cgroup limit on the way from the runner's own group up (a
  // service's MemoryMax=, a container's), where it is lower.
  if (unsigned long long v = cgroup::lowest_limit(); v > 0 && (total == 0 || v < total)) {
    total = v;
    d.from_group = true;
  }
  d.total_mb = static_cast<long>(total >> 20);
  long workers = 0;
  if (const char* w = ::getenv("VELMORA_RUNNER_WORKERS")) {
    char* end = nullptr;
    long n = std::strtol(w, &end, 10);
    while (end && (*end == ' ' || *end == '\t' || *end == '\n')) ++end;
    if (end && end != w && !*end && n >= 1) workers = n;
  }
  if (workers == 0) {
    cpu_set_t set;
    workers = ::sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 1;
  }
  d.workers = workers;
  if (total == 0) {
    d.mb = 4096;
    return d;
  }
  unsigned long long mb = total / static_cast<unsigned long long>(workers + 1) >> 20;
  // On the machine's memory at least the floor: children seldom all reach
  // their bounds at once, and the machine has more to give. Inside a cgroup
  // the share alone: the kernel kills at the group's limit whatever each
  // child's bound, so children side by side must fit in it together.
  if (!d.from_group && mb < static_cast<unsigned long long>(kChildMemoryDefaultFloorMb)) {
    mb = kChildMemoryDefaultFloorMb;
    d.floored = true;
  }
  // Never above that memory itself: a bound no child can reach holds nothing.
  d.mb = static_cast<long>(std::clamp<unsigned long long>(std::min(mb, total >> 20), kChildMemoryMinMb, kChildMemoryMaxMb));
  return d;
}

long default_child_memory_mb() { return default_child_memory().mb; }

std::string default_child_memory_source() {
  const DefaultMemory d = default_child_memory();
  if (d.total_mb == 0) return "by default 4096, the machine's memory being unknown";
  std::string text = std::string("by default ") + (d.from_group ? "the runner's cgroup limit of " : "the machine's memory of ") +
                     std::to_string(d.total_mb) + " MB / (" + std::to_string(d.workers) + " worker" +
                     (d.workers == 1 ? "" : "s") + " + 1)";
  if (d.floored) text += ", raised to the floor of " + std::to_string(kChildMemoryDefaultFloorMb);
  if (d.floored && d.mb == d.total_mb) text += " but at most that memory";
  if (!d.floored && d.mb == kChildMemoryMinMb) text += ", at least " + std::to_string(kChildMemoryMinMb);
  return text;
}

long child_memory_mb() {
  const char* value = ::getenv(kChildMemoryVariable);
  if (!value) return default_child_memory_mb();
  std::string_view v = value;
  std::string fault = child_memory_fault(v);
  if (!fault.empty()) throw py::value_error(fault);
  long mb = 0;
  for (char c : v)
    if (c >= '0' && c <= '9') mb = mb * 10 + (c - '0');
  return mb ? mb : default_child_memory_mb();
}

long child_descriptor_limit(long mb) {
  return static_cast<long>(descriptor_limit(static_cast<unsigned long long>(mb) * 1024));
}

std::string socket_most_text() {
  const unsigned long long most = socket_most();
  return most % (1ULL << 20) == 0 ? std::to_string(most >> 20) + " MiB" : std::to_string(most >> 10) + " KiB";
}

std::string memory_line(long mb) {
  return "[runner] stopped at its memory bound of " + std::to_string(mb) + " MB (" + kChildMemoryVariable +
         "): this child and what it started used more than that together";
}

std::string other_limit_line(long mb) {
  return "[runner] killed by the kernel at a memory limit not its own (the runner's cgroup's, one above it, or the "
         "machine's memory), below its memory bound of " + std::to_string(mb) + " MB (" + kChildMemoryVariable + ")";
}

std::string task_line() {
  return "[runner] stopped at its task limit of " + std::to_string(kChildTaskLimit) +
         " threads and processes together: this child and what it started ran more than that at once";
}

std::string memory_stop_text(long mb) {
  return "was stopped at its memory bound of " + std::to_string(mb) + " MB (" + kChildMemoryVariable + ")";
}

std::string dropped_line(std::string_view what, size_t dropped, size_t kept) {
  return std::string(what) + ": its first " + std::to_string(dropped) + " bytes were dropped, the last " +
         std::to_string(kept) + " follow";
}

std::string child_python() {
  py::object environ = py::module_::import("os").attr("environ");
  py::object folder = environ.attr("get")(kJobEnvVariable);
  if (!folder.is_none()) {
    std::string python = vm::text::fspath(folder) + "/bin/python";
    if (::access(python.c_str(), X_OK) == 0) return python;
  }
  return vm::text::fspath(py::module_::import("sys").attr("executable"));
}

void claim_children() { process_state().claimed = true; }

namespace {

// (pid, parent pid) of every process in /proc.
std::vector<std::pair<pid_t, pid_t>> process_table() {
  std::vector<std::pair<pid_t, pid_t>> out;
  for (pid_t pid : proc_pids()) {
    pid_t ppid = parent_of(pid);
    if (ppid > 0) out.emplace_back(pid, ppid);
  }
  return out;
}

}  // namespace

int end_strays() {
  ProcessState& state = process_state();
  if (!state.claimed) return 0;
  py::gil_scoped_release nogil;
  const pid_t self = ::getpid();
  int ended = 0;
  // Each round kills every stray and all it started at once (so none of them
  // acts on a parent's death) and reaps the strays; what they started is
  // re-parented here as it dies, and is reaped in the next round.
  for (int round = 0; round < 10000; ++round) {
    std::vector<pid_t> strays;
    {
      std::lock_guard<std::mutex> lock(state.mu);
      auto table = process_table();
      std::vector<pid_t> doomed;
      for (const auto& [pid, ppid] : table)
        if (ppid == self && std::find(state.live.begin(), state.live.end(), pid) == state.live.end()) {
          strays.push_back(pid);
          doomed.push_back(pid);
        }
      for (size_t i = 0; i < doomed.size(); ++i)
        for (const auto& [pid, ppid] : table)
          if (ppid == doomed[i] && std::find(doomed.begin(), doomed.end(), pid) == doomed.end()) doomed.push_back(pid);
      for (pid_t p : doomed) ::kill(p, SIGKILL);
    }
    if (strays.empty()) break;
    for (pid_t p : strays) {
      int status;
      while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
      }
    }
    ended += static_cast<int>(strays.size());
  }
  return ended;
}

std::vector<std::string> job_writable() { return {}; }

// A customer child that may change modes where the runner's scratch folder
// lies (a worker's children, in their worker's folder; any child without the
// read-only view) may take the rights off it or off the folder above it:
// the runner's user owns both, and gives them back.
void give_back_scratch_rights(bool up_to_work_folder) {
  const char* scratch = ::getenv(kScratchVariable);
  if (!scratch || !*scratch) return;
  std::string above = fs::dirname(scratch);
  if (up_to_work_folder) {
    // Without its view a child may take the rights off any folder of the
    // runner's user, those above the job's places too: the job's folder and
    // the work folder it lies in (a worker's scratch lies two folders deeper,
    // in its own folder in the job's folder of the workers), outermost first.
    std::string job = above;
    if (std::string up = fs::dirname(above); fs::basename(up).rfind(".velmora_workers_", 0) == 0)
      job = fs::dirname(up);
    fs::give_back_rights(fs::dirname(job), false);
    fs::give_back_rights(job, false);
  }
  fs::give_back_rights(above, false);
  fs::give_back_rights(scratch, false);
}

namespace {

std::string real_or_empty(const std::string& p) {
  char buf[PATH_MAX];
  if (p.empty() || p.find('\0') != std::string::npos || !::realpath(p.c_str(), buf)) return {};
  return buf;
}

}  // namespace

void own_place(const std::string& path, bool parents, bool own) {
  auto& places = process_state().own_places;
  std::string real = real_or_empty(path);
  if (!own) {
    std::string gone = real.empty() ? fs::abspath(path) : real;
    places.erase(std::remove_if(places.begin(), places.end(), [&](const auto& p) { return p.path == gone; }),
                 places.end());
    return;
  }
  if (real.empty()) return;
  std::vector<std::string> noted;
  if (parents) {
    for (size_t at = 1; at < real.size(); at = real.find('/', at) + 1) {
      size_t end = real.find('/', at);
      if (end == std::string::npos) break;
      noted.push_back(real.substr(0, end));
    }
    noted.insert(noted.begin(), "/");
  }
  noted.push_back(real);
  const uid_t self = ::geteuid();
  for (const auto& n : noted) {
    struct stat st;
    if (::lstat(n.c_str(), &st) != 0 || st.st_uid != self || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) continue;
    const auto dev = static_cast<unsigned long long>(st.st_dev), ino = static_cast<unsigned long long>(st.st_ino);
    auto known = std::find_if(places.begin(), places.end(), [&](const auto& p) { return p.path == n; });
    // The mode it had when first noted stays the one given back; a new
    // folder the runner made at the name since (a job run again) is noted
    // as it is now.
    if (known != places.end() && known->dev == dev && known->ino == ino) continue;
    if (known != places.end()) places.erase(known);
    auto& replaced = process_state().replaced_places;
    replaced.erase(std::remove(replaced.begin(), replaced.end(), n), replaced.end());
    places.push_back({n, static_cast<unsigned>(st.st_mode & 07777), dev, ino});
  }
  // Outermost first: a folder is given back its rights before what lies in it.
  std::stable_sort(places.begin(), places.end(),
                   [](const auto& a, const auto& b) { return a.path.size() < b.path.size(); });
}

// Each place is reached from "/" without following a link and must still be
// the file noted: a child that put a link (or another folder) on the way,
// say its package's folder renamed aside and a link to a folder outside the
// job in its place, leads no change anywhere else. Such a place is no
// longer the runner's: it is forgotten, and returned as replaced.
std::vector<fs::Unremoved> take_back_places() {
  std::vector<fs::Unremoved> left;
  auto& state = process_state();
  auto& places = state.own_places;
  std::vector<std::string> replaced;
  for (const auto& place : places) {
    fs::PlaceId id{place.dev, place.ino};
    if (auto u = fs::give_back_mode(place.path, place.mode, &id)) {
      if (u->replaced) replaced.push_back(place.path);
      left.push_back(*u);
    }
  }
  if (!replaced.empty()) {
    // What lies below a replaced place is not the runner's either.
    auto below = [&](const std::string& p) {
      return std::any_of(replaced.begin(), replaced.end(), [&](const std::string& r) {
        return p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && (r == "/" || p[r.size()] == '/'));
      });
    };
    places.erase(std::remove_if(places.begin(), places.end(), [&](const auto& p) { return below(p.path); }),
                 places.end());
    state.replaced_places.insert(state.replaced_places.end(), replaced.begin(), replaced.end());
  }
  return left;
}

bool place_replaced(const std::string& path) {
  const auto& replaced = process_state().replaced_places;
  return std::find(replaced.begin(), replaced.end(), path) != replaced.end();
}

std::string first_unreachable(const std::string& path) {
  std::string full = fs::abspath(path);
  for (size_t at = 1; at <= full.size(); ++at) {
    if (at < full.size() && full[at] != '/') continue;
    std::string prefix = full.substr(0, at);
    if (::access(prefix.c_str(), X_OK) != 0) return errno == ENOENT ? std::string() : prefix;
  }
  return {};
}

OwnPlace::~OwnPlace() {
  try {
    own_place(path_, false, false);
  } catch (...) {
  }
}

std::string runner_scratch() {
  py::object folder = py::module_::import("os").attr("environ").attr("get")(kScratchVariable);
  if (!folder.is_none() && py::len(folder) > 0) {
    give_back_scratch_rights();
    return vm::text::fspath(folder);
  }
  return vm::text::fspath(py::module_::import("tempfile").attr("gettempdir")());
}

void stop_children() {
  for (pid_t k : own_keepers()) ::kill(k, SIGTERM);
}

}  // namespace vm::proc
