#include "common/ipcobjects.hpp"

#include <errno.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace vm::ipc {

namespace {

// One listing of /proc/sysvipc/<kind>: each object's fields by the names
// its header gives them.
struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  long field(size_t row, const char* name) const {
    auto at = std::find(header.begin(), header.end(), name);
    if (at == header.end()) return -1;
    size_t i = static_cast<size_t>(at - header.begin());
    if (i >= rows[row].size()) return -1;
    char* end = nullptr;
    long v = std::strtol(rows[row][i].c_str(), &end, 10);
    return end && !*end ? v : -1;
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

const char* id_field(const char* kind) {
  return kind[0] == 's' && kind[1] == 'h' ? "shmid" : kind[0] == 'm' ? "msqid" : "semid";
}

std::vector<int> ids(const char* kind) {
  Table t = read_table(kind);
  std::vector<int> out;
  for (size_t r = 0; r < t.rows.size(); ++r) {
    long id = t.field(r, id_field(kind));
    if (id >= 0) out.push_back(static_cast<int>(id));
  }
  std::sort(out.begin(), out.end());
  return out;
}

long last_pid() {
  std::ifstream in("/proc/sys/kernel/ns_last_pid");
  long v = -1;
  if (!(in >> v)) return -1;
  return v;
}

}  // namespace

Mark mark() {
  Mark m;
  m.shm = ids("shm");
  m.msg = ids("msg");
  m.sem = ids("sem");
  m.last_pid = last_pid();
  m.taken = true;
  return m;
}

int remove_made_since(const Mark& before) {
  if (!before.taken) return 0;
  const long now_pid = last_pid();
  const long uid = static_cast<long>(::geteuid());
  // A process born since the mark (its pid given out since, the count
  // wrapping at pid_max) that has ended.
  auto theirs_and_gone = [&](long pid) {
    if (pid <= 0 || before.last_pid < 0 || now_pid < 0) return false;
    bool born = now_pid >= before.last_pid ? (pid > before.last_pid && pid <= now_pid)
                                          : (pid > before.last_pid || pid <= now_pid);
    return born && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
  };
  // Used by nobody (0) or by such processes only.
  auto unused_by_others = [&](long pid) { return pid == 0 || theirs_and_gone(pid); };
  int removed = 0;
  for (const char* kind : {"shm", "msg", "sem"}) {
    const std::vector<int>& known = kind[1] == 'h' ? before.shm : kind[0] == 'm' ? before.msg : before.sem;
    Table t = read_table(kind);
    for (size_t r = 0; r < t.rows.size(); ++r) {
      long id = t.field(r, id_field(kind));
      if (id < 0 || t.field(r, "cuid") != uid || std::binary_search(known.begin(), known.end(), static_cast<int>(id)))
        continue;
      const int i = static_cast<int>(id);
      if (kind[1] == 'h') {
        if (theirs_and_gone(t.field(r, "cpid")) && ::shmctl(i, IPC_RMID, nullptr) == 0) ++removed;
      } else if (kind[0] == 'm') {
        if (unused_by_others(t.field(r, "lspid")) && unused_by_others(t.field(r, "lrpid")) &&
            ::msgctl(i, IPC_RMID, nullptr) == 0)
          ++removed;
      } else {
        bool ours = true;
        long n = t.field(r, "nsems");
        for (long k = 0; ours && k < n; ++k) {
          int pid = ::semctl(i, static_cast<int>(k), GETPID);
          // (a set its maker took every right off: nobody else may have used it either)
          ours = pid < 0 ? errno == EACCES : unused_by_others(pid);
        }
        if (ours && ::semctl(i, 0, IPC_RMID) == 0) ++removed;
      }
    }
  }
  return removed;
}

}  // namespace vm::ipc
