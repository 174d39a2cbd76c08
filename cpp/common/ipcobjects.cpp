#include "common/ipcobjects.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_set>

#include "common/fsutil.hpp"

namespace vm::ipc {

namespace {

constexpr const char* kDevShm = "/dev/shm";

// One listing of /proc/sysvipc/<kind>: each object's fields by the names
// its header gives them.
struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  // The field `name` of row `row`; `missing` where it is absent or no number.
  long long field(size_t row, const char* name, long long missing = -1) const {
    auto at = std::find(header.begin(), header.end(), name);
    if (at == header.end()) return missing;
    size_t i = static_cast<size_t>(at - header.begin());
    if (i >= rows[row].size()) return missing;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(rows[row][i].c_str(), &end, 10);
    return end && !*end && errno == 0 ? v : missing;
  }
};

Table read_table(const char* kind) {
  Table t;
  std::ifstream in(std::string("/proc/sysvipc/") + kind);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(std::move(w));
    if (fields.empty()) continue;
    if (first) {
      t.header = std::move(fields);
      first = false;
    } else {
      t.rows.push_back(std::move(fields));
    }
  }
  return t;
}

enum class Kind { Shm, Msg, Sem };
constexpr Kind kKinds[] = {Kind::Shm, Kind::Msg, Kind::Sem};

const char* file_of(Kind k) { return k == Kind::Shm ? "shm" : k == Kind::Msg ? "msg" : "sem"; }
const char* id_field(Kind k) { return k == Kind::Shm ? "shmid" : k == Kind::Msg ? "msqid" : "semid"; }

// Row `r` as a mark lists it; id -1 where the row cannot be read.
Listed listed(const Table& t, size_t r, Kind k) {
  Listed l;
  l.id = static_cast<long>(t.field(r, id_field(k)));
  l.key = static_cast<long>(t.field(r, "key", 0));
  l.maker = k == Kind::Shm ? static_cast<long>(t.field(r, "cpid", 0)) : 0;
  return l;
}

std::vector<Listed> list(Kind k) {
  Table t = read_table(file_of(k));
  std::vector<Listed> out;
  for (size_t r = 0; r < t.rows.size(); ++r)
    if (Listed l = listed(t, r, k); l.id >= 0) out.push_back(l);
  std::sort(out.begin(), out.end());
  return out;
}

// The kernel stamps IPC objects and files with its coarse clock: read by
// that clock, no object made after the mark carries an earlier second.
long long now_seconds() {
  struct timespec ts;
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0 && ::clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return static_cast<long long>(ts.tv_sec);
}

// Each top-level entry of /dev/shm: its name and what lstat says of it.
template <typename F>
void each_shm_entry(F&& f) {
  int dfd = ::open(kDevShm, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* dir = ::fdopendir(dfd);
  if (!dir) {
    ::close(dfd);
    return;
  }
  while (dirent* d = ::readdir(dir)) {
    if (std::string_view(d->d_name) == "." || std::string_view(d->d_name) == "..") continue;
    struct stat st;
    if (::fstatat(dfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) f(std::string(d->d_name), st);
  }
  ::closedir(dir);
}

// The inodes of files on device `dev` that a live process holds open or
// maps, as far as this process may look (its own user's processes). Only
// read when new entries of /dev/shm are found: by then no child of this
// process remains, so a holder is another program, whose file stays.
std::unordered_set<unsigned long long> held_on(dev_t dev) {
  std::unordered_set<unsigned long long> held;
  DIR* procs = ::opendir("/proc");
  if (!procs) return held;
  const unsigned dev_major = major(dev), dev_minor = minor(dev);
  while (dirent* p = ::readdir(procs)) {
    const char* name = p->d_name;
    if (*name < '1' || *name > '9') continue;
    const std::string base = std::string("/proc/") + name;
    if (DIR* fds = ::opendir((base + "/fd").c_str())) {
      while (dirent* f = ::readdir(fds)) {
        if (f->d_name[0] == '.') continue;
        struct stat st;
        if (::stat((base + "/fd/" + f->d_name).c_str(), &st) == 0 && st.st_dev == dev) held.insert(st.st_ino);
      }
      ::closedir(fds);
    }
    // "address perms offset major:minor inode path", the numbers in hex but
    // the inode
    std::ifstream maps(base + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
      std::istringstream in(line);
      std::string addr, perms, offset, devtext;
      unsigned long long ino = 0;
      if (!(in >> addr >> perms >> offset >> devtext >> ino) || ino == 0) continue;
      const size_t colon = devtext.find(':');
      if (colon == std::string::npos) continue;
      const unsigned long mj = std::strtoul(devtext.substr(0, colon).c_str(), nullptr, 16);
      const unsigned long mn = std::strtoul(devtext.substr(colon + 1).c_str(), nullptr, 16);
      if (mj == dev_major && mn == dev_minor) held.insert(ino);
    }
  }
  ::closedir(procs);
  return held;
}

}  // namespace

Mark mark(bool dev_shm) {
  Mark m;
  // Read before anything is listed: what is made after the listing is
  // stamped with this second or a later one.
  m.time = now_seconds();
  m.shm = list(Kind::Shm);
  m.msg = list(Kind::Msg);
  m.sem = list(Kind::Sem);
  if (dev_shm) {
    m.dev_shm = true;
    each_shm_entry([&](const std::string&, const struct stat& st) { m.files.push_back(st.st_ino); });
    std::sort(m.files.begin(), m.files.end());
  }
  m.taken = true;
  return m;
}

int remove_made_since(const Mark& before) {
  if (!before.taken) return 0;
  const long long uid = static_cast<long long>(::geteuid());
  int removed = 0;
  for (Kind k : kKinds) {
    const std::vector<Listed>& known = k == Kind::Shm ? before.shm : k == Kind::Msg ? before.msg : before.sem;
    Table t = read_table(file_of(k));
    for (size_t r = 0; r < t.rows.size(); ++r) {
      const Listed l = listed(t, r, k);
      if (l.id < 0 || l.id > INT_MAX || t.field(r, "cuid") != uid || std::binary_search(known.begin(), known.end(), l))
        continue;
      // Its settings changed, or it was made, since the mark (a time it
      // cannot be given back).
      if (t.field(r, "ctime") < before.time) continue;
      const int id = static_cast<int>(l.id);
      bool gone = false;
      if (k == Kind::Shm) {
        // (a live process attached to it is none of the children's)
        gone = t.field(r, "nattch") == 0 && ::shmctl(id, IPC_RMID, nullptr) == 0;
      } else if (k == Kind::Msg) {
        gone = ::msgctl(id, IPC_RMID, nullptr) == 0;
      } else {
        gone = ::semctl(id, 0, IPC_RMID) == 0;
      }
      if (gone) ++removed;
    }
  }
  if (before.dev_shm) {
    std::vector<std::string> left;
    each_shm_entry([&](const std::string& name, const struct stat& st) {
      if (st.st_uid != static_cast<uid_t>(uid) || static_cast<long long>(st.st_ctim.tv_sec) < before.time ||
          std::binary_search(before.files.begin(), before.files.end(), static_cast<unsigned long long>(st.st_ino)))
        return;
      left.push_back(name);
    });
    // A file another program of this user made meanwhile and still holds
    // open or mapped is that program's: it stays.
    struct stat shm_dir;
    std::unordered_set<unsigned long long> held;
    if (!left.empty() && ::stat(kDevShm, &shm_dir) == 0) held = held_on(shm_dir.st_dev);
    for (const auto& name : left) {
      struct stat st;
      if (::fstatat(AT_FDCWD, (std::string(kDevShm) + "/" + name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          held.count(st.st_ino))
        continue;
      if (fs::remove_tree(std::string(kDevShm) + "/" + name).empty()) ++removed;
    }
  }
  return removed;
}

}  // namespace vm::ipc
