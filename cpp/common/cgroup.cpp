#include "common/cgroup.hpp"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/sandbox_child.hpp"

namespace vm::cgroup {

namespace {

constexpr char kWorkerPrefix[] = "velmora-worker-";

// Writes `text` to the control file `path`; 0 or the errno.
int write_control(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ssize_t w = ::write(fd, text.data(), text.size());
  int err = w == static_cast<ssize_t>(text.size()) ? 0 : (w < 0 ? errno : EIO);
  ::close(fd);
  return err;
}

// A control file's text, without the line break that ends it.
std::string read_control(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A mountinfo field with its octal escapes (\040 for a space) undone.
std::string unescape(const std::string& f) {
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\' && i + 3 < f.size() && f[i + 1] >= '0' && f[i + 1] <= '3') {
      out += static_cast<char>((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0'));
      i += 3;
    } else {
      out += f[i];
    }
  }
  return out;
}

bool has_word(const std::string& list, const std::string& word, char sep) {
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = list.find(sep, at);
    if (end == std::string::npos) end = list.size();
    if (list.compare(at, end - at, word) == 0) return true;
    at = end + 1;
  }
  return false;
}

// The folder of this process's group in the mounted hierarchy: `own` is its
// path from /proc/self/cgroup; the mount is the cgroup (v1, with the memory
// controller) or cgroup2 file system whose root holds it.
std::string mounted_at(const std::string& own, bool v1, const char* controller = "memory") {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    size_t dash = 0;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash < 6 || dash + 3 > f.size()) continue;
    const std::string& type = f[dash + 1];
    if (v1 ? (type != "cgroup" || dash + 3 >= f.size() || !has_word(f[dash + 3], controller, ',')) : type != "cgroup2")
      continue;
    std::string root = unescape(f[3]), point = unescape(f[4]);
    if (root == "/") return point + (own == "/" ? "" : own);
    if (own == root) return point;
    if (own.size() > root.size() && own.compare(0, root.size(), root) == 0 && own[root.size()] == '/')
      return point + own.substr(root.size());
  }
  return {};
}

// The start time of process `pid` (0: this one), in clock ticks since the
// machine started (/proc/<pid>/stat, its 22nd field); -1 where it cannot be
// read. With the pid it tells a process apart from a later one that was
// given the same number.
long long start_time(long pid) {
  std::ifstream in(pid ? "/proc/" + std::to_string(pid) + "/stat" : std::string("/proc/self/stat"));
  std::string stat;
  std::getline(in, stat);
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  std::string f;
  for (int i = 3; i <= 22; ++i)
    if (!(fields >> f)) return -1;
  if (f.empty() || f.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::strtoll(f.c_str(), nullptr, 10);
}

// "velmora-<what>-<pid>-t<start time>-<seq>-<random>": the pid and start
// time name the process that made the group (leftover_of).
std::string fresh_name(const char* what) {
  static unsigned long seq = 0;
  static const long long started = start_time(0);
  unsigned long long nonce = 0;
  if (::getrandom(&nonce, sizeof nonce, GRND_NONBLOCK) != sizeof nonce)
    nonce = static_cast<unsigned long long>(::time(nullptr)) ^ (static_cast<unsigned long long>(::getpid()) << 20);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", nonce);
  return std::string("velmora-") + what + "-" + std::to_string(::getpid()) + "-t" +
         std::to_string(started < 0 ? 0 : started) + "-" + std::to_string(++seq) + "-" + hex;
}

// Whether the group named `name` (fresh_name's) was left by a process that
// has ended: no process has its pid, or the one that has it started at
// another time (the pid was given out again). A name without the start
// time (an earlier runner's) goes by the pid alone.
bool leftover_of(const char* name) {
  if (std::strncmp(name, "velmora-", 8) != 0) return false;
  const char* p = std::strchr(name + 8, '-');
  if (!p) return false;
  char* end = nullptr;
  long pid = std::strtol(p + 1, &end, 10);
  if (pid <= 0 || !end) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  if (end[0] != '-' || end[1] != 't') return false;
  long long made = std::strtoll(end + 2, &end, 10);
  long long now = start_time(pid);
  return now >= 0 && *end == '-' && now != made;
}

// Sets the limit of a fresh group: `limit` bytes of memory, no swap, and
// (v1) socket buffers counted. 0 or the errno of the limit itself.
int set_limits(Kind kind, const std::string& dir, unsigned long long limit) {
  const std::string bytes = std::to_string(limit);
  if (kind == Kind::V2) {
    if (int err = write_control(dir + "/memory.max", bytes)) return err;
    // Not every kernel has swap accounting: where it has none, there is no
    // swap to count either.
    write_control(dir + "/memory.swap.max", "0");
    // The whole group goes at its limit, not one process of it.
    write_control(dir + "/memory.oom.group", "1");
    return 0;
  }
  if (int err = write_control(dir + "/memory.limit_in_bytes", bytes)) return err;
  // Memory and swap together at the same limit: no swap (absent without
  // swap accounting); socket buffers count only where this is set.
  write_control(dir + "/memory.memsw.limit_in_bytes", bytes);
  write_control(dir + "/memory.kmem.tcp.limit_in_bytes", bytes);
  write_control(dir + "/memory.swappiness", "0");
  return 0;
}

// Removes a group whose processes have ended; an ended process leaves it a
// moment later, so a busy group is tried again for a while. A process still
// in it after that is the child's, which escaped its keeper (a keeper killed
// from outside): it is killed, since nothing a child starts outlives it.
void remove_group(const std::string& dir) {
  for (int i = 0; i < 300; ++i) {
    if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) return;
    if (errno != EBUSY) return;
    if (i >= 50) {
      std::istringstream procs(read_control(dir + "/cgroup.procs"));
      for (long pid; procs >> pid;)
        if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    struct timespec t = {0, 10 * 1000 * 1000};
    ::nanosleep(&t, nullptr);
  }
}

// The folder of this process's own group, with the memory controller, and
// its kind; an empty folder where there is none.
// This process's own groups, as /proc/self/cgroup names them: its path in
// the v1 hierarchy with the memory controller (empty where none), and in
// the v2 one (`v2_line`: there is such a line).
struct OwnPaths {
  std::string v1_path, v2_path;
  std::string v1_pids_path;  // in the v1 hierarchy with the pids controller (empty where none)
  bool v2_line = false;
};
OwnPaths own_paths() {
  OwnPaths o;
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    if (has_word(controllers, "memory", ',')) o.v1_path = path;
    if (has_word(controllers, "pids", ',')) o.v1_pids_path = path;
    if (line.compare(0, 3, "0::") == 0) {
      o.v2_line = true;
      o.v2_path = path;
    }
  }
  return o;
}

std::string own_folder(Kind* kind) {
  const auto [v1_path, v2_path, v1_pids_path, v2_line] = own_paths();
  *kind = Kind::None;
  std::string folder;
  if (!v1_path.empty()) {
    folder = mounted_at(v1_path, true);
    *kind = Kind::V1;
  } else if (v2_line) {
    folder = mounted_at(v2_path, false);
    *kind = Kind::V2;
    if (!folder.empty() && !has_word(read_control(folder + "/cgroup.controllers"), "memory", ' ')) folder.clear();
  }
  return folder;
}

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The group a runner handed down to this process (a worker), from the
// folder of its own group: the leaf "w" of a group named as the runner
// names a worker's. Only the runner places a process there.
std::string handed_down_of(const std::string& own) {
  size_t slash = own.rfind('/');
  if (slash == std::string::npos || slash == 0 || own.compare(slash, std::string::npos, "/w") != 0) return {};
  std::string parent = own.substr(0, slash);
  return base_name(parent).compare(0, sizeof kWorkerPrefix - 1, kWorkerPrefix) == 0 ? parent : std::string();
}

// The groups directly beneath the group `dir`.
std::vector<std::string> sub_groups(const std::string& dir) {
  std::vector<std::string> subs;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_type == DT_DIR && std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        subs.push_back(dir + "/" + e->d_name);
    ::closedir(d);
  }
  return subs;
}

// Removes a group and every group beneath it, deepest first; a group still
// busy after a while has its processes killed (remove_group).
void remove_groups(const std::string& dir) {
  for (const std::string& sub : sub_groups(dir)) remove_groups(sub);
  remove_group(dir);
}

// Removes an empty group and the empty groups beneath it, deepest first.
void remove_empty_groups(const std::string& dir) {
  for (const std::string& sub : sub_groups(dir)) remove_empty_groups(sub);
  ::rmdir(dir.c_str());
}

std::string pids_base(const Support& s, Kind kind);

Support decide() {
  Support s;
  if (const char* off = ::getenv(kOffVariable); off && std::strcmp(off, "off") == 0) {
    s.refusal = std::string(kOffVariable) + "=off";
    return s;
  }
  Kind kind = Kind::None;
  s.base = own_folder(&kind);
  if (s.base.empty()) {
    s.refusal = "no memory controller mounted for this process";
    return s;
  }
  // A worker makes its children's groups in the group its runner handed
  // down, beside its own leaf; the runner made it ready (under cgroup v2,
  // with the memory controller handed down) and removes what is left in it.
  if (std::string handed = handed_down_of(s.base); !handed.empty()) {
    s.base = handed;
    s.handed_down = true;
    if (kind == Kind::V2 && !has_word(read_control(s.base + "/cgroup.subtree_control"), "memory", ' ')) {
      s.refusal = "the memory controller is not handed down in " + s.base;
      return s;
    }
  } else if (kind == Kind::V2) {
    // A group's children get the memory controller only where the group
    // hands it down, and a group holding processes may not (but the root):
    // this process then moves into a group of its own beside its children's.
    std::string sub = read_control(s.base + "/cgroup.subtree_control");
    if (!has_word(sub, "memory", ' ')) {
      int err = write_control(s.base + "/cgroup.subtree_control", "+memory");
      if (err == EBUSY) {
        std::string leaf = s.base + "/" + fresh_name("runner");
        if (::mkdir(leaf.c_str(), 0755) == 0) {
          if (write_control(leaf + "/cgroup.procs", "0") == 0)
            err = write_control(s.base + "/cgroup.subtree_control", "+memory");
          else
            ::rmdir(leaf.c_str());
        }
      }
      if (err) {
        s.refusal = std::string("cannot hand the memory controller down in ") + s.base + ": " + std::strerror(err);
        return s;
      }
    }
  }
  // Groups left by a runner that ended without removing them (killed with
  // SIGKILL): each named for a process that is gone (leftover_of), and empty (a group
  // holding processes cannot be removed), with the groups a worker made in
  // its own.
  if (DIR* dir = s.handed_down ? nullptr : ::opendir(s.base.c_str())) {
    while (dirent* d = ::readdir(dir))
      if (leftover_of(d->d_name)) remove_empty_groups(s.base + "/" + d->d_name);
    ::closedir(dir);
  }
  s.pids_base = pids_base(s, kind);
  // The throwaway probe: a group with a limit, made and removed.
  std::string probe = s.base + "/" + fresh_name("probe");
  if (::mkdir(probe.c_str(), 0755) != 0) {
    s.refusal = std::string("cannot make a group in ") + s.base + ": " + std::strerror(errno);
    return s;
  }
  int err = set_limits(kind, probe, 64ULL << 20);
  ::rmdir(probe.c_str());
  if (err) {
    s.refusal = std::string("cannot set a memory limit in ") + s.base + ": " + std::strerror(err);
    return s;
  }
  s.kind = kind;
  return s;
}

// Where this process's children's groups can get a limit on their tasks
// (Support::pids_base), or empty; decided as memory is, a throwaway group
// proving it. Under cgroup v2 the controller is handed down in `s.base`
// beside memory (a worker's group has it where its runner could hand it
// down); under cgroup v1, the pids hierarchy's folder of this process, with
// the groups runners killed with SIGKILL left there removed.
std::string pids_base(const Support& s, Kind kind) {
  std::string base;
  if (kind == Kind::V2) {
    if (!has_word(read_control(s.base + "/cgroup.subtree_control"), "pids", ' ') &&
        (s.handed_down || !has_word(read_control(s.base + "/cgroup.controllers"), "pids", ' ') ||
         write_control(s.base + "/cgroup.subtree_control", "+pids") != 0))
      return {};
    base = s.base;
  } else {
    if (s.handed_down) return {};  // a worker: the runner hands down no pids group
    const std::string own = own_paths().v1_pids_path;
    if (own.empty()) return {};
    base = mounted_at(own, true, "pids");
    if (base.empty()) return {};
    if (DIR* dir = ::opendir(base.c_str())) {
      while (dirent* d = ::readdir(dir))
        if (leftover_of(d->d_name)) remove_empty_groups(base + "/" + d->d_name);
      ::closedir(dir);
    }
  }
  std::string probe = base + "/" + fresh_name("probe");
  if (::mkdir(probe.c_str(), 0755) != 0) return {};
  const int err = write_control(probe + "/pids.max", "1024");
  ::rmdir(probe.c_str());
  return err ? std::string() : base;
}

}  // namespace

const Support& support() {
  static const Support s = decide();
  return s;
}

const char* kind_name(Kind kind) {
  return kind == Kind::V1 ? "cgroup v1" : kind == Kind::V2 ? "cgroup v2" : "";
}

std::optional<Group> Group::make(unsigned long long limit_bytes, long task_limit) {
  const Support& s = support();
  if (s.kind == Kind::None) return std::nullopt;
  Group g;
  g.kind = s.kind;
  g.path = s.base + "/" + fresh_name("child");
  if (::mkdir(g.path.c_str(), 0755) != 0) return std::nullopt;
  if (set_limits(s.kind, g.path, limit_bytes) != 0) {
    ::rmdir(g.path.c_str());
    return std::nullopt;
  }
  g.procs = g.path + "/cgroup.procs";
  g.tasks = g.path + (s.kind == Kind::V1 ? "/tasks" : "/cgroup.threads");
  g.events = g.path + (s.kind == Kind::V1 ? "/memory.oom_control" : "/memory.events");
  g.limit_met = g.path + (s.kind == Kind::V1 ? "/memory.max_usage_in_bytes" : "/memory.events");
  if (s.kind == Kind::V1) {
    g.limit_met_swap = g.path + "/memory.memsw.max_usage_in_bytes";
    g.usage = g.path + "/memory.usage_in_bytes";
    g.tcp_usage = g.path + "/memory.kmem.tcp.usage_in_bytes";
  }
  // Its tasks held by the kernel where it can; else by the keeper alone.
  if (task_limit > 0 && !s.pids_base.empty()) {
    const std::string max = std::to_string(task_limit);
    if (s.kind == Kind::V2) {
      if (write_control(g.path + "/pids.max", max) == 0) g.pids_events = g.path + "/pids.events";
    } else {
      std::string dir = s.pids_base + "/" + base_name(g.path);
      if (::mkdir(dir.c_str(), 0755) == 0) {
        if (write_control(dir + "/pids.max", max) == 0) {
          g.pids_path = dir;
          g.pids_events = dir + "/pids.events";
          g.pids_procs = dir + "/cgroup.procs";
        } else {
          ::rmdir(dir.c_str());
        }
      }
    }
  }
  return std::optional<Group>(std::move(g));
}

std::optional<WorkerGroup> WorkerGroup::make() {
  const Support& s = support();
  if (s.kind == Kind::None) return std::nullopt;
  WorkerGroup g;
  g.path = s.base + "/" + fresh_name("worker");
  if (::mkdir(g.path.c_str(), 0755) != 0) return std::nullopt;
  // Its children's groups get the memory controller (under cgroup v2, only
  // while the group itself holds no process: the worker goes in its leaf).
  const std::string leaf = g.path + "/w";
  if ((s.kind == Kind::V2 && write_control(g.path + "/cgroup.subtree_control", "+memory") != 0) ||
      ::mkdir(leaf.c_str(), 0755) != 0) {
    remove_groups(g.path);
    return std::nullopt;
  }
  // And the pids controller where the runner has it: the worker's children's
  // groups then hold their tasks too.
  if (s.kind == Kind::V2 && !s.pids_base.empty()) write_control(g.path + "/cgroup.subtree_control", "+pids");
  g.procs = leaf + "/cgroup.procs";
  return std::optional<WorkerGroup>(std::move(g));
}

WorkerGroup::WorkerGroup(WorkerGroup&& other) noexcept : path(std::move(other.path)), procs(std::move(other.procs)) {
  other.path.clear();
}

WorkerGroup::~WorkerGroup() {
  if (!path.empty()) remove_groups(path);
}

std::string handed_down() {
  Kind kind = Kind::None;
  return handed_down_of(own_folder(&kind));
}

Group::Group(Group&& other) noexcept
    : kind(other.kind),
      path(std::move(other.path)),
      procs(std::move(other.procs)),
      events(std::move(other.events)),
      limit_met(std::move(other.limit_met)),
      limit_met_swap(std::move(other.limit_met_swap)),
      usage(std::move(other.usage)),
      tcp_usage(std::move(other.tcp_usage)),
      tasks(std::move(other.tasks)),
      pids_events(std::move(other.pids_events)),
      pids_procs(std::move(other.pids_procs)),
      pids_path(std::move(other.pids_path)) {
  other.path.clear();
  other.pids_path.clear();
}

Group::~Group() {
  if (!path.empty()) remove_group(path);
  if (!pids_path.empty()) remove_group(pids_path);
}

namespace {

// The first bytes of a control file, NUL-ended in `buf`; its length, or -1.
// Async-signal-safe.
ssize_t read_raw(const char* path, char* buf, size_t size) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = ::read(fd, buf, size - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  return n;
}

// The number after "<key> " on a line of its own in `text`; -1 where none.
long long keyed(const char* text, const char* key) {
  const size_t len = std::strlen(key);
  for (const char* line = text; *line;) {
    if (std::strncmp(line, key, len) == 0 && line[len] == ' ') {
      long long v = 0;
      for (const char* p = line + len + 1; *p >= '0' && *p <= '9'; ++p) v = v * 10 + (*p - '0');
      return v;
    }
    while (*line && *line != '\n') ++line;
    if (*line) ++line;
  }
  return -1;
}

// A control file holding one number; -1 where it cannot be read.
long long read_count(const char* path) {
  char buf[64];
  if (read_raw(path, buf, sizeof buf) < 0 || buf[0] < '0' || buf[0] > '9') return -1;
  long long v = 0;
  for (const char* p = buf; *p >= '0' && *p <= '9'; ++p) v = v * 10 + (*p - '0');
  return v;
}

}  // namespace

long long oom_kills(const char* events_path) {
  char buf[1024];
  if (read_raw(events_path, buf, sizeof buf) < 0) return -1;
  // "oom_kill <n>" on a line of its own, in either version's file.
  return keyed(buf, "oom_kill");
}

long long pids_refused(const char* events_path) {
  char buf[256];
  if (read_raw(events_path, buf, sizeof buf) < 0) return -1;
  return keyed(buf, "max");
}

bool own_limit_met(const char* limit_met_path, const char* swap_path, unsigned long long limit) {
  char buf[1024];
  if (read_raw(limit_met_path, buf, sizeof buf) < 0) return true;  // unknown: taken as its own
  // v1's peaks are one number each (memory, and memory with swap at the
  // same limit; without swap accounting there is no second file): within a
  // 32nd of the limit, it was met (its failure counts are not kept by every
  // kernel). v2's memory.events counts the times the group was held at its
  // memory.max ("max") and went out of memory there ("oom").
  if (buf[0] >= '0' && buf[0] <= '9') {
    const unsigned long long near = limit - limit / 32;
    long long peak = read_count(limit_met_path), swap_peak = swap_path ? read_count(swap_path) : -1;
    return (peak >= 0 && static_cast<unsigned long long>(peak) >= near) ||
           (swap_peak >= 0 && static_cast<unsigned long long>(swap_peak) >= near);
  }
  return keyed(buf, "max") > 0 || keyed(buf, "oom") > 0;
}

bool v1_sum_over(const char* usage_path, const char* tcp_usage_path, unsigned long long limit) {
  long long usage = read_count(usage_path), tcp = read_count(tcp_usage_path);
  if (usage < 0 || tcp < 0) return false;
  return static_cast<unsigned long long>(usage) + static_cast<unsigned long long>(tcp) > limit;
}

unsigned long long lowest_limit() {
  const auto [v1_path, v2_path, v1_pids_path, v2_line] = own_paths();
  unsigned long long lowest = 0;
  // Each folder from the group's own up to the hierarchy's mounted root.
  auto walk = [&](const std::string& own, bool v1) {
    std::string folder = mounted_at(own, v1);
    if (folder.empty()) return;
    std::string rel = own;
    while (true) {
      std::string text = read_control(folder + (v1 ? "/memory.limit_in_bytes" : "/memory.max"));
      if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
        unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
        if (v > 0 && (lowest == 0 || v < lowest)) lowest = v;
      }
      // Up one group, within the mount: its folder and its path shorten together.
      size_t slash = rel.rfind('/'), fslash = folder.rfind('/');
      if (rel.size() <= 1 || slash == std::string::npos || fslash == std::string::npos || fslash == 0) return;
      const std::string up = slash == 0 ? "/" : rel.substr(0, slash);
      if (mounted_at(up, v1) != folder.substr(0, fslash)) return;
      rel = up;
      folder = folder.substr(0, fslash);
    }
  };
  if (!v1_path.empty()) walk(v1_path, true);
  if (v2_line) walk(v2_path, false);
  return lowest;
}

long task_count(const char* tasks_path) {
  int fd = ::open(tasks_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[4096];
  long lines = 0;
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0)
    for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
  ::close(fd);
  return n < 0 ? -1 : lines;
}

int place(const char* procs_path, long pid) {
  char text[24];
  char* e = sandbox::put_decimal(text, static_cast<unsigned long>(pid));
  int fd = ::open(procs_path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ssize_t w = ::write(fd, text, static_cast<size_t>(e - text));
  int err = w == e - text ? 0 : (w < 0 ? errno : EIO);
  ::close(fd);
  return err;
}

}  // namespace vm::cgroup
