#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fsutil.hpp"
#include "common/pyutil.hpp"
#include "tools/requirements/reqsniff/reqsniff.hpp"

namespace vm::reqsniff {

ReadResult read_regular(const std::string& path, std::string& out, bool nofollow, bool folder_raises) {
  // O_NONBLOCK: opening a pipe must not wait for a writer. The type is
  // checked on the open descriptor, so a swap after a check cannot slip a
  // pipe in.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (nofollow ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    if (nofollow && errno == ELOOP) return ReadResult::NotRegular;
    py_util::raise_oserror(errno, path);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    py_util::raise_oserror(err, path);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    if (folder_raises) py_util::raise_oserror(EISDIR, path);
    return ReadResult::Failed;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return ReadResult::NotRegular;
  }
  out.clear();
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      py_util::raise_oserror(err, path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ReadResult::Ok;
}

bool dependency_file_present(const std::string& root_resolved, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;  // Path.exists: a broken link is absent
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return false;
  return fs::is_within_resolved(root_resolved, fs::realpath(path));
}

py::object path_child(const py::object& base, const char* name) {
  PyObject* r = PyNumber_TrueDivide(base.ptr(), py::str(name).ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

}  // namespace vm::reqsniff
