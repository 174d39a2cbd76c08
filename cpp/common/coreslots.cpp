#include "common/coreslots.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace vm::coreslots {

namespace {

constexpr const char* kVariable = "VELMORA_TIMED_SLOTS";

std::vector<std::string> slot_files(const std::string& folder) {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(folder + "/" + name);
  }
  ::closedir(d);
  return out;
}

int take(const std::vector<std::string>& files) {
  // Start at a different file in each thread, so that waiting callers do not
  // all try the same lock first.
  size_t first = std::hash<std::thread::id>{}(std::this_thread::get_id());
  while (true) {
    size_t opened = 0;
    for (size_t k = 0; k < files.size(); ++k) {
      const std::string& path = files[(first + k) % files.size()];
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ++opened;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
      ::close(fd);
    }
    if (opened == 0) return -1;  // the slots are gone: the run goes on without one
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

Slot::Slot() {
  const char* folder = std::getenv(kVariable);
  if (!folder || !*folder) return;
  std::vector<std::string> files = slot_files(folder);
  if (files.empty()) return;
  if (PyGILState_Check()) {
    pybind11::gil_scoped_release nogil;
    fd_ = take(files);
  } else {
    fd_ = take(files);
  }
}

Slot::~Slot() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vm::coreslots
