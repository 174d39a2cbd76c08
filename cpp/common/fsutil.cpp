#include "common/fsutil.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <stdlib.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <unordered_map>

#include <pybind11/pybind11.h>

#include "common/procstate.hpp"
#include "common/pyutil.hpp"
#include "common/relay.hpp"
#include "common/text.hpp"

namespace vm::fs {

namespace py = pybind11;
using vm::py_util::raise_oserror;

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::string zpath(std::string_view p) { return std::string(p); }

void write_all(int fd, std::string_view data, std::string_view path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      raise_oserror(errno, path);
    }
    off += static_cast<size_t>(w);
  }
}

}  // namespace

// ---- path text -------------------------------------------------------------

std::string join(std::string_view a, std::string_view b) {
  if (!b.empty() && b[0] == '/') return std::string(b);
  std::string r(a);
  if (r.empty() || r.back() == '/') {
    r.append(b);
  } else {
    r.push_back('/');
    r.append(b);
  }
  return r;
}

std::string dirname(std::string_view p) {
  size_t i = p.rfind('/');
  std::string head(i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1));
  if (!head.empty() && head.find_first_not_of('/') != std::string::npos) {
    while (!head.empty() && head.back() == '/') head.pop_back();
  }
  return head;
}

std::string basename(std::string_view p) {
  size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

std::pair<std::string, std::string> splitext(std::string_view p) {
  long sep = p.rfind('/') == std::string_view::npos ? -1 : static_cast<long>(p.rfind('/'));
  long dot = p.rfind('.') == std::string_view::npos ? -1 : static_cast<long>(p.rfind('.'));
  if (dot > sep) {
    for (long i = sep + 1; i < dot; ++i) {
      if (p[static_cast<size_t>(i)] != '.')
        return {std::string(p.substr(0, static_cast<size_t>(dot))), std::string(p.substr(static_cast<size_t>(dot)))};
    }
  }
  return {std::string(p), std::string()};
}

std::string normpath(std::string_view p) {
  if (p.empty()) return ".";
  int initial = 0;
  if (p[0] == '/') initial = (p.size() > 1 && p[1] == '/' && !(p.size() > 2 && p[2] == '/')) ? 2 : 1;
  std::vector<std::string_view> comps;
  for (auto c : vm::text::split(p, "/")) {
    if (c.empty() || c == ".") continue;
    if (c != ".." || (!initial && comps.empty()) || (!comps.empty() && comps.back() == "..")) {
      comps.push_back(c);
    } else if (!comps.empty()) {
      comps.pop_back();
    }
  }
  std::string r(static_cast<size_t>(initial), '/');
  r += vm::text::join(comps, "/");
  return r.empty() ? "." : r;
}

std::string getcwd() {
  std::string buf(PATH_MAX, '\0');
  while (!::getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE) raise_oserror(errno);
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

PurePosixPath pure_posix_parts(std::string_view s) {
  PurePosixPath p;
  size_t i = 0;
  while (i < s.size() && s[i] == '/') ++i;
  // POSIX keeps exactly two leading separators; one, or three and more, mean
  // the root.
  if (i == 2) {
    p.root = "//";
  } else if (i > 0) {
    p.root = "/";
  }
  while (i < s.size()) {
    size_t e = s.find('/', i);
    if (e == std::string_view::npos) e = s.size();
    std::string_view part = s.substr(i, e - i);
    if (!part.empty() && part != ".") p.parts.emplace_back(part);
    i = e + 1;
  }
  return p;
}

std::string pure_posix_path(std::string_view s) {
  PurePosixPath p = pure_posix_parts(s);
  std::string out = p.root;
  for (size_t i = 0; i < p.parts.size(); ++i) {
    if (i) out.push_back('/');
    out += p.parts[i];
  }
  return out.empty() ? "." : out;
}

std::string abspath(std::string_view p) {
  if (!p.empty() && p[0] == '/') return normpath(p);
  return normpath(join(getcwd(), p));
}

namespace {

// posixpath._joinrealpath (not strict): components are taken left to
// right, links resolved as they are met, so ".." after a link climbs from
// the link's target.
bool join_realpath(std::string& path, std::string_view rest, std::unordered_map<std::string, std::optional<std::string>>& seen,
                   int depth) {
  if (!rest.empty() && rest[0] == '/') {
    rest.remove_prefix(1);
    path = "/";
  }
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!path.empty()) {
        std::string head = dirname(path);
        std::string tail = basename(path);
        path = head;
        if (tail == "..") path = join(join(path, ".."), "..");
      } else {
        path = "..";
      }
      continue;
    }
    std::string newpath = join(path, name);
    struct stat st;
    bool is_link = ::lstat(newpath.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    if (!is_link) {
      path = newpath;
      continue;
    }
    auto it = seen.find(newpath);
    if (it != seen.end()) {
      if (it->second) {
        path = *it->second;
        continue;
      }
      path = join(newpath, rest);  // a loop: stop resolving here
      return false;
    }
    seen[newpath] = std::nullopt;
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(newpath.c_str(), target.data(), target.size());
    if (n < 0 || depth > 256) {
      path = join(newpath, rest);
      return false;
    }
    target.resize(static_cast<size_t>(n));
    if (!join_realpath(path, target, seen, depth + 1)) {
      path = join(path, rest);
      return false;
    }
    seen[newpath] = path;
  }
  return true;
}

}  // namespace

std::string realpath(std::string_view p) {
  std::string path;
  std::unordered_map<std::string, std::optional<std::string>> seen;
  join_realpath(path, p, seen, 0);
  return abspath(path);
}

std::string relpath(std::string_view p, std::string_view start) {
  if (p.empty()) py_util::raise(PyExc_ValueError, "no path specified");
  std::string sa = abspath(start), sb = abspath(p);
  auto pa = vm::text::split(sa, "/");
  auto pb = vm::text::split(sb, "/");
  std::vector<std::string_view> ca, cb;
  for (auto x : pa)
    if (!x.empty()) ca.push_back(x);
  for (auto x : pb)
    if (!x.empty()) cb.push_back(x);
  size_t i = 0;
  while (i < ca.size() && i < cb.size() && ca[i] == cb[i]) ++i;
  std::vector<std::string_view> rel;
  for (size_t k = i; k < ca.size(); ++k) rel.push_back("..");
  for (size_t k = i; k < cb.size(); ++k) rel.push_back(cb[k]);
  if (rel.empty()) return ".";
  return vm::text::join(rel, "/");
}

// ---- outside input -----------------------------------------------------------

bool is_safe_name_part(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  if (part[0] == '/') return false;
  for (char c : part)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

bool is_within_resolved(std::string_view root, std::string_view path) {
  if (path == root) return true;
  if (root == "/") return !path.empty() && path[0] == '/';
  return path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/';
}

bool is_within(std::string_view root, std::string_view path) {
  return is_within_resolved(realpath(root), realpath(path));
}

bool is_regular_file_within(std::string_view root_resolved, std::string_view path) {
  struct stat st;
  std::string z = zpath(path);
  if (::stat(z.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return is_within_resolved(root_resolved, realpath(path));
}

// ---- queries -------------------------------------------------------------------

bool exists(std::string_view p) {
  struct stat st;
  return ::stat(zpath(p).c_str(), &st) == 0;
}
bool is_file(std::string_view p) {
  struct stat st;
  return ::stat(zpath(p).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool is_dir(std::string_view p) {
  struct stat st;
  return ::stat(zpath(p).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
const char* special_kind(unsigned mode) {
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  return nullptr;
}

bool is_link(std::string_view p) {
  struct stat st;
  return ::lstat(zpath(p).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// ---- reading and writing ---------------------------------------------------------

namespace {

[[noreturn]] void raise_file_error(int err, const std::string& what, const std::string& z) {
  py::object e = py::reinterpret_steal<py::object>(
      PyObject_CallFunction(PyExc_OSError, "isO", err, what.c_str(), vm::text::fs_to_py(z).ptr()));
  if (!e) throw py::error_already_set();
  PyErr_SetObject(PyExc_OSError, e.ptr());
  throw py::error_already_set();
}

// Reads an opened file (its status checked first): only a regular file, up
// to `cap` bytes. `p` is the path shown in an error.
std::string read_opened(int fd, std::string_view p, struct ::stat* st_out, size_t cap) {
  std::string z = zpath(p);
  struct stat st;
  if (::fstat(fd, &st) != 0) raise_oserror(errno, p);
  if (S_ISDIR(st.st_mode)) raise_oserror(EISDIR, p);
  if (const char* kind = special_kind(st.st_mode)) raise_file_error(EINVAL, std::string("Not a regular file (") + kind + ")", z);
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (st_out) *st_out = st;
  auto too_large = [&]() {
    raise_file_error(EFBIG, "File larger than " + std::to_string(cap) + " bytes", z);
  };
  if (S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_size) > cap) too_large();
  std::string out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      raise_oserror(errno, p);
    }
    if (r == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<size_t>(r) > cap) too_large();
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

std::string read_regular(std::string_view p, struct ::stat* st_out, bool follow, size_t cap) {
  std::string z = zpath(p);
  // Only regular files are read: a link named like a file may lead to
  // /dev/zero (endless) or a named pipe (blocks). O_NONBLOCK keeps the open
  // of a pipe from waiting for a writer; it is cleared for the read.
  Fd f(::open(z.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW)));
  if (f.fd < 0) {
    if (!follow && errno == ELOOP && is_link(p)) raise_file_error(ELOOP, "Not a regular file (a link)", z);
    raise_oserror(errno, p);
  }
  return read_opened(f.fd, p, st_out, cap);
}

}  // namespace

std::string read_file(std::string_view p, struct ::stat* st_out) {
  return read_regular(p, st_out, true, static_cast<size_t>(-1));
}

namespace {

// The shared count is one word of a file mapped by every process that draws
// from it: updated with the processor's atomic operations, which hold across
// processes only where they need no lock.
using SharedCount = std::atomic_ref<uint64_t>;
static_assert(SharedCount::is_always_lock_free, "the collection budget is shared between processes");
static_assert(SharedCount::required_alignment <= 8);

}  // namespace

size_t collect_budget_left() {
  proc::ProcessState& st = proc::process_state();
  std::lock_guard<std::mutex> lock(st.relay_mu);
  if (st.recordings_shared) return static_cast<size_t>(SharedCount(*st.recordings_shared).load());
  return st.recordings_left;
}

void set_collect_budget_left(size_t bytes) {
  proc::ProcessState& st = proc::process_state();
  std::lock_guard<std::mutex> lock(st.relay_mu);
  if (st.recordings_shared)
    SharedCount(*st.recordings_shared).store(bytes);
  else
    st.recordings_left = bytes;
}

bool take_collect_budget(size_t bytes) {
  proc::ProcessState& st = proc::process_state();
  std::lock_guard<std::mutex> lock(st.relay_mu);
  if (!st.recordings_shared) {
    if (st.recordings_left < bytes) return false;
    st.recordings_left -= bytes;
    return true;
  }
  SharedCount left(*st.recordings_shared);
  uint64_t now = left.load();
  do {
    if (now < bytes) return false;
  } while (!left.compare_exchange_weak(now, now - bytes));
  return true;
}

namespace {

// The memory the runner and its workers share while groups collect side by
// side: the count, and the lock of the groups' turns.
struct SharedCollect {
  alignas(8) uint64_t left;
  pthread_mutex_t turn;
};

void map_shared_collect(int fd, std::string_view what) {
  proc::ProcessState& st = proc::process_state();
  void* at = ::mmap(nullptr, sizeof(SharedCollect), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (at == MAP_FAILED) raise_oserror(errno, what);
  auto* shared = static_cast<SharedCollect*>(at);
  std::lock_guard<std::mutex> lock(st.relay_mu);
  st.recordings_shared = &shared->left;
  st.recordings_turn = &shared->turn;
}

}  // namespace

int share_new_collect_budget() {
  unshare_collect_budget();
  Fd f(static_cast<int>(::syscall(SYS_memfd_create, "velmora-collect-budget", MFD_CLOEXEC | MFD_ALLOW_SEALING)));
  if (f.fd < 0) raise_oserror(errno);
  if (::ftruncate(f.fd, sizeof(SharedCollect)) != 0) raise_oserror(errno);
  // Its size never changes: a mapping past a shrunk end would fault.
  if (::fcntl(f.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) raise_oserror(errno);
  void* at = ::mmap(nullptr, sizeof(SharedCollect), PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);
  if (at == MAP_FAILED) raise_oserror(errno);
  auto* shared = static_cast<SharedCollect*>(at);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  // A worker killed during its turn hands the turn on (EOWNERDEAD).
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  int rc = pthread_mutex_init(&shared->turn, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    ::munmap(at, sizeof(SharedCollect));
    raise_oserror(rc);
  }
  shared->left = collect_budget_left();
  ::munmap(at, sizeof(SharedCollect));
  map_shared_collect(f.fd, "the collection's shared budget");
  proc::ProcessState& st = proc::process_state();
  std::lock_guard<std::mutex> lock(st.relay_mu);
  st.recordings_fd = f.fd;
  f.fd = -1;
  return st.recordings_fd;
}

void share_collect_budget(int fd) {
  // Only shared memory made as the runner makes it: a memfd of the right
  // size that can no longer shrink.
  struct stat s;
  if (::fstat(fd, &s) != 0) raise_oserror(errno);
  int seals = ::fcntl(fd, F_GET_SEALS);
  if (!S_ISREG(s.st_mode) || s.st_size != static_cast<off_t>(sizeof(SharedCollect)) || seals < 0 ||
      (seals & F_SEAL_SHRINK) == 0)
    raise_file_error(EINVAL, "Not a count of the collection budget", "descriptor " + std::to_string(fd));
  unshare_collect_budget();
  map_shared_collect(fd, "the collection's shared budget");
  ::close(fd);
}

void unshare_collect_budget() {
  proc::ProcessState& st = proc::process_state();
  std::lock_guard<std::mutex> lock(st.relay_mu);
  if (st.recordings_fd >= 0) ::close(st.recordings_fd);
  st.recordings_fd = -1;
  if (!st.recordings_shared) return;
  st.recordings_left = static_cast<size_t>(SharedCount(*st.recordings_shared).load());
  ::munmap(st.recordings_shared, sizeof(SharedCollect));
  st.recordings_shared = nullptr;
  st.recordings_turn = nullptr;
}

CollectTurn::CollectTurn() {
  proc::ProcessState& st = proc::process_state();
  pthread_mutex_t* turn;
  {
    std::lock_guard<std::mutex> lock(st.relay_mu);
    turn = static_cast<pthread_mutex_t*>(st.recordings_turn);
  }
  if (!turn) return;  // the count is this process's own: no one to wait for
  while (true) {
    int rc;
    {
      py::gil_scoped_release nogil;
      // Waited for in short rounds, so that Ctrl-C is not held up.
      struct timespec until;
      ::clock_gettime(CLOCK_REALTIME, &until);
      until.tv_nsec += 100 * 1000 * 1000;
      if (until.tv_nsec >= 1000 * 1000 * 1000) {
        until.tv_nsec -= 1000 * 1000 * 1000;
        until.tv_sec += 1;
      }
      rc = pthread_mutex_timedlock(turn, &until);
      if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(turn);
    }
    if (rc == 0) {
      turn_ = turn;
      return;
    }
    if (rc != ETIMEDOUT && rc != EINTR) raise_oserror(rc);
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

CollectTurn::~CollectTurn() {
  if (turn_) pthread_mutex_unlock(static_cast<pthread_mutex_t*>(turn_));
}

std::string read_bounded(std::string_view p, size_t cap, struct ::stat* st_out) {
  return read_regular(p, st_out, false, cap);
}

std::string read_text(std::string_view p, struct ::stat* st) {
  // Checked and translated in place: a large file is held once, not three
  // times over.
  std::string data = read_file(p, st);
  if (vm::text::find_invalid_utf8(data) != std::string_view::npos) vm::text::decode_utf8_strict(data);
  if (data.find('\r') != std::string::npos) data = vm::text::universal_newlines(data);
  return data;
}

void write_file(std::string_view p, std::string_view data) {
  std::string z = zpath(p);
  Fd f(::open(z.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (f.fd < 0) raise_oserror(errno, p);
  write_all(f.fd, data, p);
  if (::close(f.fd) != 0) {
    f.fd = -1;
    raise_oserror(errno, p);
  }
  f.fd = -1;
}

AtomicFile::AtomicFile(std::string_view p) : target_(zpath(p)) {
  struct stat lst;
  if (::lstat(target_.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) target_ = realpath(target_);
  struct stat existing;
  if (::stat(target_.c_str(), &existing) == 0 && special_kind(existing.st_mode)) {
    // A device or pipe named as the output is written into, as open(p, "w")
    // does; renaming a file over it would destroy it (/dev/null).
    in_place_ = true;
    fd_ = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) raise_oserror(errno, target_);
    return;
  }
  std::string dir = dirname(target_);
  if (dir.empty()) dir = ".";
  tmp_ = join(dir, "." + basename(target_) + ".tmp.XXXXXX");
  fd_ = ::mkstemp(tmp_.data());
  if (fd_ < 0) raise_oserror(errno, target_);
  mode_t mode;
  struct stat st;
  if (::stat(target_.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  ::fchmod(fd_, mode);
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !in_place_) ::unlink(tmp_.c_str());
}

void AtomicFile::write(std::string_view data) {
  if (fd_ < 0) raise_oserror(EBADF, target_);
  write_all(fd_, data, target_);
}

void AtomicFile::commit() {
  if (fd_ < 0) raise_oserror(EBADF, target_);
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) raise_oserror(errno, target_);
  if (!in_place_ && ::rename(tmp_.c_str(), target_.c_str()) != 0) raise_oserror(errno, target_);
  committed_ = true;
}

void atomic_write(std::string_view p, std::string_view data) {
  AtomicFile f(p);
  f.write(data);
  f.commit();
}

// ---- writes into places customer code can write -----------------------------------

RootDir::RootDir(std::string_view root) : path_(root) {
  // O_NOFOLLOW: a link at the root's own name is not followed; the folders
  // above the root are the caller's (the job's, the runner's).
  fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) {
    if (errno == ELOOP || (errno == ENOTDIR && is_link(path_))) raise_file_error(ELOOP, "Not a folder (a link)", path_);
    raise_oserror(errno, path_);
  }
}

RootDir::~RootDir() {
  if (fd_ >= 0) ::close(fd_);
}

RootDir& RootDir::operator=(RootDir&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

std::optional<std::string> rel_below(std::string_view root, std::string_view p) {
  std::string r = normpath(abspath(root)), q = normpath(abspath(p));
  if (r == "/") return q == "/" ? std::nullopt : std::optional<std::string>(q.substr(1));
  if (q.size() <= r.size() + 1 || q.compare(0, r.size(), r) != 0 || q[r.size()] != '/') return std::nullopt;
  return q.substr(r.size() + 1);
}

namespace {

// The parent folder of the relative path `dir` beneath `root_fd`, reached
// without following any link: openat2, or one openat per part.
int open_beneath_dir(int root_fd, const std::vector<std::string>& parts, bool walk_only, const std::string& shown) {
  if (parts.empty()) {
    int fd = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) raise_oserror(errno, shown);
    return fd;
  }
  auto failed = [&](int err) {
    if (err == ELOOP) raise_file_error(ELOOP, "A link on the path is not followed", shown);
    if (err == EXDEV) raise_file_error(EXDEV, "The path leaves its folder", shown);
    raise_oserror(err, shown);
  };
  if (!walk_only) {
    std::string dir;
    for (const auto& part : parts) dir += (dir.empty() ? "" : "/") + part;
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do fd = ::syscall(SYS_openat2, root_fd, dir.c_str(), &how, sizeof how);
    while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    if (fd >= 0) return static_cast<int>(fd);
    // An older kernel: no openat2, or not these flags.
    if (errno != ENOSYS && errno != E2BIG && errno != EINVAL && errno != EPERM) failed(errno);
  }
  int cur = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  if (cur < 0) raise_oserror(errno, shown);
  for (const auto& part : parts) {
    int next = ::openat(cur, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    if (next < 0 && err == ENOTDIR) {
      struct stat lst;
      if (::fstatat(cur, part.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode)) err = ELOOP;
    }
    ::close(cur);
    if (next < 0) failed(err);
    cur = next;
  }
  return cur;
}

std::string random_name() {
  unsigned char raw[8];
  if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
    std::random_device rd;
    for (auto& b : raw) b = static_cast<unsigned char>(rd());
  }
  static const char hex[] = "0123456789abcdef";
  std::string out = ".velmora-";
  for (unsigned char b : raw) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out + ".tmp";
}

// The parts of a relative path below a root: ValueError for an absolute
// one, a ".." part or no file name.
std::vector<std::string> beneath_parts(std::string_view rel) {
  if (rel.empty() || rel[0] == '/') py_util::raise(PyExc_ValueError, "not a relative path: " + std::string(rel));
  std::vector<std::string> parts;
  for (size_t at = 0; at <= rel.size();) {
    size_t end = rel.find('/', at);
    if (end == std::string_view::npos) end = rel.size();
    std::string part(rel.substr(at, end - at));
    if (part == "..") py_util::raise(PyExc_ValueError, "the path leaves its folder: " + std::string(rel));
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    at = end + 1;
  }
  if (parts.empty()) py_util::raise(PyExc_ValueError, "no file name in " + std::string(rel));
  return parts;
}

}  // namespace

std::string read_bounded(const RootDir& root, std::string_view rel, size_t cap, struct ::stat* st_out) {
  std::string shown = join(root.path(), rel);
  std::vector<std::string> parts = beneath_parts(rel);
  if (!root.open()) raise_oserror(EBADF, shown);
  std::string leaf = parts.back();
  parts.pop_back();
  Fd dir(open_beneath_dir(root.fd(), parts, false, shown));
  Fd f(::openat(dir.fd, leaf.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (f.fd < 0) {
    int err = errno;
    struct stat lst;
    if (err == ELOOP && ::fstatat(dir.fd, leaf.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode))
      raise_file_error(ELOOP, "Not a regular file (a link)", shown);
    raise_oserror(err, shown);
  }
  return read_opened(f.fd, shown, st_out, cap);
}

void write_beneath(const RootDir& root, std::string_view rel, std::string_view data, const BeneathWrite& how) {
  std::string shown = join(root.path(), rel);
  std::vector<std::string> parts = beneath_parts(rel);
  if (!root.open()) raise_oserror(EBADF, shown);
  std::string leaf = parts.back();
  parts.pop_back();
  Fd dir(open_beneath_dir(root.fd(), parts, how.walk_only, shown));

  mode_t mode;
  struct stat st;
  bool have_old = ::fstatat(dir.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!have_old && errno != ENOENT) raise_oserror(errno, shown);
  if (have_old && S_ISDIR(st.st_mode)) raise_oserror(EISDIR, shown);
  if (have_old && !S_ISREG(st.st_mode) && !how.replace_special) {
    if (S_ISLNK(st.st_mode)) raise_file_error(ELOOP, "Not a regular file (a link)", shown);
    const char* kind = special_kind(st.st_mode);
    raise_file_error(EINVAL, std::string("Not a regular file (") + (kind ? kind : "unknown kind") + ")", shown);
  }
  if (how.mode) {
    mode = static_cast<mode_t>(*how.mode) & 07777;
  } else if (have_old && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }

  struct stat dir_st;
  bool dir_times = how.keep_folder_times && ::fstat(dir.fd, &dir_st) == 0;

  std::string tmp;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 16; ++tries) {
    tmp = random_name();
    fd = ::openat(dir.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) raise_oserror(errno, shown);
  }
  if (fd < 0) raise_oserror(EEXIST, shown);
  Fd f(fd);
  struct Cleanup {
    int dir;
    const std::string& name;
    bool armed = true;
    ~Cleanup() {
      if (armed) ::unlinkat(dir, name.c_str(), 0);
    }
  } cleanup{dir.fd, tmp};
  write_all(f.fd, data, shown);
  if (::fchmod(f.fd, mode) != 0) raise_oserror(errno, shown);
  if (how.times) {
    struct timespec ts[2] = {how.times->st_atim, how.times->st_mtim};
    ::futimens(f.fd, ts);
  }
  if (how.sync && ::fsync(f.fd) != 0) raise_oserror(errno, shown);
  int rc = ::close(f.fd);
  f.fd = -1;
  if (rc != 0) raise_oserror(errno, shown);
  if (::renameat(dir.fd, tmp.c_str(), dir.fd, leaf.c_str()) != 0) raise_oserror(errno, shown);
  cleanup.armed = false;
  if (dir_times) {
    struct timespec ts[2] = {dir_st.st_atim, dir_st.st_mtim};
    ::futimens(dir.fd, ts);
  }
}

void write_beneath(std::string_view root, std::string_view rel, std::string_view data, const BeneathWrite& how) {
  RootDir r(root);
  write_beneath(r, rel, data, how);
}

void makedirs(std::string_view p, bool exist_ok) {
  std::string path = zpath(p);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode) && exist_ok) return;
    raise_oserror(EEXIST, p);
  }
  std::string parent = dirname(path);
  if (!parent.empty() && parent != path && !exists(parent)) makedirs(parent, true);
  if (::mkdir(path.c_str(), 0777) != 0) {
    int err = errno;
    if (err == EEXIST && exist_ok && is_dir(path)) return;
    raise_oserror(err, p);
  }
}

static void copy_xattrs(int src, int dst) {
  ssize_t size = ::flistxattr(src, nullptr, 0);
  if (size <= 0) return;
  std::string names(static_cast<size_t>(size), '\0');
  size = ::flistxattr(src, names.data(), names.size());
  if (size <= 0) return;
  for (size_t i = 0; i < static_cast<size_t>(size);) {
    const char* name = names.c_str() + i;
    size_t len = std::strlen(name);
    ssize_t vs = ::fgetxattr(src, name, nullptr, 0);
    if (vs >= 0) {
      std::string value(static_cast<size_t>(vs), '\0');
      vs = ::fgetxattr(src, name, value.data(), value.size());
      if (vs >= 0) ::fsetxattr(dst, name, value.data(), static_cast<size_t>(vs), 0);
    }
    i += len + 1;
  }
}

void copy2(std::string_view src, std::string_view dst_in) {
  std::string dst = zpath(dst_in);
  if (is_dir(dst)) dst = join(dst, basename(src));
  std::string s = zpath(src);
  // As shutil.copyfile: never open the destination for writing when it is
  // the source itself (that would empty it), and never read a named pipe.
  struct stat sst, dst_st;
  bool src_ok = ::stat(s.c_str(), &sst) == 0;
  bool dst_ok = ::stat(dst.c_str(), &dst_st) == 0;
  auto shutil_error = [](const char* name, const std::string& message) {
    py::object type = py::module_::import("shutil").attr(name);
    PyErr_SetObject(type.ptr(), vm::text::to_py(message).ptr());
    throw py::error_already_set();
  };
  auto repr = [](const std::string& p) { return vm::text::to_utf8(py::repr(vm::text::fs_to_py(p))); };
  if (src_ok && dst_ok && sst.st_dev == dst_st.st_dev && sst.st_ino == dst_st.st_ino)
    shutil_error("SameFileError", repr(s) + " and " + repr(dst) + " are the same file");
  if (const char* kind = src_ok ? special_kind(sst.st_mode) : nullptr)
    shutil_error("SpecialFileError", "`" + vm::text::to_utf8(vm::text::fs_to_py(s)) + "` is a " + kind);
  if (dst_ok && S_ISFIFO(dst_st.st_mode))
    shutil_error("SpecialFileError", "`" + vm::text::to_utf8(vm::text::fs_to_py(dst)) + "` is a named pipe");
  // O_NONBLOCK: a file swapped for a pipe after the test above must not
  // block the open; what was opened is tested again below.
  Fd in(::open(s.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.fd < 0) raise_oserror(errno, src);
  struct stat st;
  if (::fstat(in.fd, &st) != 0) raise_oserror(errno, src);
  if (S_ISDIR(st.st_mode)) raise_oserror(EISDIR, src);
  if (const char* kind = special_kind(st.st_mode))
    shutil_error("SpecialFileError", "`" + vm::text::to_utf8(vm::text::fs_to_py(s)) + "` is a " + kind);
  {
    int flags = ::fcntl(in.fd, F_GETFL);
    if (flags >= 0) ::fcntl(in.fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.fd < 0) raise_oserror(errno, dst);
  char buf[1 << 16];
  while (true) {
    ssize_t r = ::read(in.fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      raise_oserror(errno, src);
    }
    if (r == 0) break;
    write_all(out.fd, std::string_view(buf, static_cast<size_t>(r)), dst);
  }
  copy_xattrs(in.fd, out.fd);
  // Like shutil.copystat, take the times after the content was read.
  if (::fstat(in.fd, &st) != 0) raise_oserror(errno, src);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.fd, times) != 0) raise_oserror(errno, dst);
  if (::fchmod(out.fd, st.st_mode & 07777) != 0) raise_oserror(errno, dst);
  int rc = ::close(out.fd);
  out.fd = -1;
  if (rc != 0) raise_oserror(errno, dst);
}

void remove_file(std::string_view p, bool missing_ok) {
  if (::unlink(zpath(p).c_str()) != 0) {
    if (missing_ok && errno == ENOENT) return;
    raise_oserror(errno, p);
  }
}

// ---- removal -------------------------------------------------------------------------

namespace {

// chmod of the folder opened (O_PATH) as `pfd`: through its /proc entry, so
// that nothing put at its name since is changed; at its name beneath
// `dirfd` where /proc is not mounted.
bool chmod_opened(int pfd, int dirfd, const char* name, mode_t mode) {
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", pfd);
  if (::chmod(proc, mode) == 0) return true;
  if (errno != ENOENT) return false;
  return ::fchmodat(dirfd, name, mode, 0) == 0;
}

// The entry `name` beneath `dirfd` (no link followed), given the owner's
// rights in `wanted` where it lacks one of them, its other bits kept; or,
// with `exact`, the mode `wanted` itself wherever its mode differs. True
// when it holds them (or is gone); false with errno otherwise.
bool give_back_file(int dirfd, const char* name, mode_t wanted, bool exact) {
  int pfd = ::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (pfd < 0) return errno == ENOENT;
  Fd held(pfd);
  struct stat st;
  if (::fstat(pfd, &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) return true;  // swapped for a link since: nothing of the runner's
  // Exactly: the mode as it was, rights taken off and rights added alike.
  if (exact ? (st.st_mode & 07777) == (wanted & 07777) : (st.st_mode & wanted & S_IRWXU) == (wanted & S_IRWXU))
    return true;
  return chmod_opened(pfd, dirfd, name, exact ? wanted : (st.st_mode & 07777) | wanted);
}

// The folder `name` beneath `dirfd`, opened for listing and as a place to
// remove in, no link followed, after its owner's rights were given back
// where it lacked them. -1 with errno otherwise (ENOTDIR: not a folder, or
// a link).
int open_folder_owned(int dirfd, const char* name) {
  int pfd = ::openat(dirfd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (pfd < 0) return -1;
  Fd held(pfd);
  struct stat st;
  if (::fstat(pfd, &st) != 0) return -1;
  if ((st.st_mode & S_IRWXU) != S_IRWXU && !chmod_opened(pfd, dirfd, name, (st.st_mode & 07777) | S_IRWXU))
    return -1;
  return ::openat(pfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The names in the folder open as `fd`; false with errno when it cannot be
// listed whole.
bool list_names(int fd, std::vector<std::string>& names) {
  int copy = ::dup(fd);
  if (copy < 0) return false;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    int err = errno;
    ::close(copy);
    errno = err;
    return false;
  }
  int err = 0;
  while (true) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      err = errno;
      break;
    }
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  errno = err;
  return err == 0;
}

// Folders this deep below the top are moved up beside it and removed after
// it: a walk holds one descriptor for each folder above the one it lists,
// and a tree customer code made deeper than the descriptors a process may
// hold would otherwise stay.
constexpr int kMaxHeldDepth = 256;

// One walk of a tree, removing or only giving rights back. `base` is the
// path of the folder being walked, as the caller's path spells it.
struct TreeWalk {
  bool remove = true;
  std::string base;
  std::vector<Unremoved> left;
  int depth = 0;
  int top_dirfd = -1;                // the folder the top lies in
  std::vector<std::string> pending;  // deep folders moved beside the top, to remove after it

  void fail(const std::string& path, int err) { left.push_back({path, err, false}); }

  // The entry `name` beneath `dirfd`.
  void entry(int dirfd, const std::string& name) {
    std::string path = join(base, name);
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) fail(path, errno);
      return;
    }
    if (S_ISDIR(st.st_mode) && remove && depth >= kMaxHeldDepth) {
      // Moving a folder to another parent writes its ".." entry: its rights first.
      int fd = open_folder_owned(dirfd, name.c_str());
      if (fd >= 0) ::close(fd);
      std::string moved = random_name();
      if (::renameat(dirfd, name.c_str(), top_dirfd, moved.c_str()) == 0) {
        pending.push_back(moved);
        return;
      }
    }
    if (S_ISDIR(st.st_mode)) {
      int fd = open_folder_owned(dirfd, name.c_str());
      if (fd < 0 && errno != ENOTDIR) {  // ENOTDIR: swapped for a file or a link since: removed below
        if (errno != ENOENT) fail(path, errno);
        return;
      }
      if (fd >= 0) {
        Fd folder(fd);
        size_t before = left.size();
        std::vector<std::string> names;
        if (!list_names(fd, names)) fail(path, errno);
        std::string saved = std::move(base);
        base = path;
        ++depth;
        for (const auto& n : names) entry(fd, n);
        --depth;
        base = std::move(saved);
        if (!remove) return;
        if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return;
        // A folder that stays only because of what stays inside it is not named again.
        if (!(errno == ENOTEMPTY && left.size() > before)) fail(path, errno);
        return;
      }
    }
    if (!remove && S_ISREG(st.st_mode) && (st.st_mode & (S_IRUSR | S_IWUSR)) != (S_IRUSR | S_IWUSR)) {
      // A file of the runner's (a worker's output, a document it reads back): its owner may
      // read and write it again.
      if (!give_back_file(dirfd, name.c_str(), S_IRUSR | S_IWUSR, false)) fail(path, errno);
      return;
    }
    if (remove && ::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) fail(path, errno);
  }

  void run(std::string_view p) {
    std::string path(p);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::string name = basename(path);
    if (name.empty() || name == "." || name == "..") {
      fail(path, EINVAL);  // "/", "." or "..": never walked this way
      return;
    }
    base = dirname(path);
    int dfd = ::open(base.empty() ? "." : base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
      if (errno != ENOENT) fail(path, errno);
      return;
    }
    Fd held(dfd);
    top_dirfd = dfd;
    entry(dfd, name);
    std::string top_base = base;
    while (!pending.empty()) {
      std::string moved = std::move(pending.back());
      pending.pop_back();
      base = top_base;
      depth = 0;
      entry(dfd, moved);
    }
  }
};

}  // namespace

std::vector<Unremoved> remove_tree(std::string_view p) {
  TreeWalk w;
  w.remove = true;
  w.run(p);
  return std::move(w.left);
}

std::vector<Unremoved> give_back_rights(std::string_view p, bool below) {
  TreeWalk w;
  w.remove = false;
  if (below) {
    w.run(p);
    return std::move(w.left);
  }
  std::string path(p);
  int pfd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (pfd < 0) {
    if (errno != ENOENT) w.fail(path, errno);
    return std::move(w.left);
  }
  Fd held(pfd);
  struct stat st;
  // A folder needs all three of its owner's rights, a file reading and writing.
  mode_t wanted = S_IRWXU;
  if (::fstat(pfd, &st) != 0) {
    w.fail(path, errno);
  } else if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    return std::move(w.left);
  } else if (S_ISREG(st.st_mode)) {
    wanted = S_IRUSR | S_IWUSR;
  }
  if (w.left.empty() && (st.st_mode & wanted) != wanted &&
      !chmod_opened(pfd, AT_FDCWD, path.c_str(), (st.st_mode & 07777) | wanted))
    w.fail(path, errno);
  return std::move(w.left);
}

namespace {

// The folder `dir` (an absolute path, or one relative to the current
// folder), opened O_PATH without following a link anywhere on it: openat2
// with RESOLVE_NO_SYMLINKS, or one openat per part with O_NOFOLLOW where the
// kernel has no openat2. -1 with errno otherwise: ELOOP for a link on the
// way, ENOTDIR for something else than a folder there.
int open_folder_no_links(const std::string& dir) {
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do fd = ::syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how);
  while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd >= 0) return static_cast<int>(fd);
  if (errno != ENOSYS && errno != E2BIG && errno != EINVAL && errno != EPERM) return -1;
  int cur = ::open(dir.empty() || dir[0] != '/' ? "." : "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (cur < 0) return -1;
  for (size_t at = 0; at < dir.size();) {
    size_t end = dir.find('/', at);
    if (end == std::string::npos) end = dir.size();
    std::string part = dir.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    int next = ::openat(cur, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    if (next < 0 && err == ENOTDIR) {
      struct stat lst;
      if (::fstatat(cur, part.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode)) err = ELOOP;
    }
    ::close(cur);
    if (next < 0) {
      errno = err;
      return -1;
    }
    cur = next;
  }
  return cur;
}

}  // namespace

std::optional<PlaceId> place_id(std::string_view p) {
  struct stat st;
  if (::lstat(std::string(p).c_str(), &st) != 0) return std::nullopt;
  return PlaceId{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

std::optional<Unremoved> give_back_mode(std::string_view p, unsigned mode, const PlaceId* id) {
  std::string path(p);
  if (path.empty() || path.find('\0') != std::string::npos) return Unremoved{path, EINVAL, false};
  std::string dir = dirname(path), name = basename(path);
  if (name.empty()) {  // "/"
    dir = "/";
    name = ".";
  }
  Fd at(open_folder_no_links(dir.empty() ? "." : dir));
  if (at.fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    // A link or a file on the way: what lies at the path is not the runner's place any more.
    if (errno == ELOOP || errno == ENOTDIR) return Unremoved{path, ELOOP, true};
    return Unremoved{path, errno, false};
  }
  Fd entry(::openat(at.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (entry.fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return Unremoved{path, errno, false};
  }
  struct stat st;
  if (::fstat(entry.fd, &st) != 0) return Unremoved{path, errno, false};
  if (S_ISLNK(st.st_mode) || (id && (static_cast<unsigned long long>(st.st_dev) != id->dev ||
                                     static_cast<unsigned long long>(st.st_ino) != id->ino)))
    return Unremoved{path, ELOOP, true};
  mode_t wanted = static_cast<mode_t>(mode & 07777);
  if ((st.st_mode & 07777) == wanted) return std::nullopt;
  // Through the descriptor held: nothing put at the name since is changed.
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", entry.fd);
  if (::chmod(proc, wanted) == 0) return std::nullopt;
  if (errno != ENOENT) return Unremoved{path, errno, false};
  // No /proc: at its name, once it is seen to be the same entry still.
  struct stat again;
  if (::fstatat(at.fd, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0) return Unremoved{path, errno, false};
  if (again.st_dev != st.st_dev || again.st_ino != st.st_ino || S_ISLNK(again.st_mode))
    return Unremoved{path, ELOOP, true};
  if (::fchmodat(at.fd, name.c_str(), wanted, 0) != 0) return Unremoved{path, errno, false};
  return std::nullopt;
}

std::vector<std::string> own_way_beneath(const RootDir& root, std::string_view rel) {
  std::vector<std::string> reached;
  std::vector<std::string> parts;
  for (size_t at = 0; at <= rel.size();) {
    size_t end = rel.find('/', at);
    if (end == std::string_view::npos) end = rel.size();
    std::string part(rel.substr(at, end - at));
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return reached;
    parts.push_back(std::move(part));
  }
  if (!root.open()) return reached;
  int cur = ::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0);
  if (cur < 0) return reached;
  Fd held(cur);
  const uid_t self = ::geteuid();
  std::string path = root.path();
  for (const auto& part : parts) {
    int pfd = ::openat(held.fd, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (pfd < 0) break;
    Fd entry(pfd);
    struct stat st;
    if (::fstat(pfd, &st) != 0 || st.st_uid != self || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) break;
    mode_t wanted = S_ISDIR(st.st_mode) ? S_IRWXU : (S_IRUSR | S_IWUSR);
    if ((st.st_mode & wanted) != wanted) chmod_opened(pfd, held.fd, part.c_str(), (st.st_mode & 07777) | wanted);
    path = join(path, part);
    reached.push_back(path);
    if (!S_ISDIR(st.st_mode)) break;
    ::close(held.fd);
    held.fd = entry.fd;
    entry.fd = -1;
  }
  return reached;
}

std::string unremoved_line(const Unremoved& u) {
  return "Could not remove " + relay::escape_controls(text::to_utf8(text::fs_to_py(u.path))) + ": " +
         std::strerror(u.err);
}

void rmtree_quiet(std::string_view p) {
  std::vector<Unremoved> left = remove_tree(p);
  if (left.empty() || !Py_IsInitialized()) return;
  PyGILState_STATE gil = PyGILState_Ensure();
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);  // an error on its way out stays as it was
  try {
    for (const auto& u : left) py_util::print_whole_line(unremoved_line(u));
  } catch (...) {
    PyErr_Clear();
  }
  PyErr_Restore(type, value, tb);
  PyGILState_Release(gil);
}

// ---- listing ------------------------------------------------------------------------

std::optional<std::vector<DirEntry>> scandir(std::string_view p) {
  std::string z = p.empty() ? std::string(".") : zpath(p);
  DIR* d = ::opendir(z.c_str());
  if (!d) return std::nullopt;
  std::vector<DirEntry> out;
  while (true) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    DirEntry de{std::string(name), false, false, false};
    unsigned char t = e->d_type;
    if (t == DT_UNKNOWN || t == DT_LNK) {
      std::string child = join(z, de.name);
      struct stat lst;
      if (::lstat(child.c_str(), &lst) == 0) {
        de.is_symlink = S_ISLNK(lst.st_mode);
        if (de.is_symlink) {
          struct stat st;
          if (::stat(child.c_str(), &st) == 0) {
            de.is_dir = S_ISDIR(st.st_mode);
            de.is_file = S_ISREG(st.st_mode);
          }
        } else {
          de.is_dir = S_ISDIR(lst.st_mode);
          de.is_file = S_ISREG(lst.st_mode);
        }
      }
    } else {
      de.is_dir = t == DT_DIR;
      de.is_file = t == DT_REG;
    }
    out.push_back(std::move(de));
  }
  ::closedir(d);
  return out;
}

namespace {
bool walk_impl(const std::string& top, const WalkFn& fn, bool followlinks) {
  auto entries = scandir(top);
  if (!entries) return true;
  std::vector<std::string> dirs, files;
  for (auto& e : *entries) (e.is_dir ? dirs : files).push_back(e.name);
  if (!fn(top, dirs, files)) return false;
  for (const auto& d : dirs) {
    std::string child = join(top, d);
    if (followlinks || !is_link(child)) {
      if (!walk_impl(child, fn, followlinks)) return false;
    }
  }
  return true;
}
}  // namespace

void walk(std::string_view top, const WalkFn& fn, bool followlinks) {
  walk_impl(std::string(top), fn, followlinks);
}

// ---- walking ------------------------------------------------------------------

void FolderSkip::prune(const std::string& dirpath, std::vector<std::string>& dirs) {
  if (!known_) {
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    known_ = true;
    dev_ = static_cast<unsigned long long>(st.st_dev);
    ino_ = static_cast<unsigned long long>(st.st_ino);
  }
  dirs.erase(std::remove_if(dirs.begin(), dirs.end(),
                            [&](const std::string& name) {
                              struct stat st;
                              std::string full = join(dirpath, name);
                              return ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                                     static_cast<unsigned long long>(st.st_dev) == dev_ &&
                                     static_cast<unsigned long long>(st.st_ino) == ino_;
                            }),
             dirs.end());
}

}  // namespace vm::fs
