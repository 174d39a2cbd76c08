#include "common/proc.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstring>

#include "common/pyutil.hpp"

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

void close_from(int lowfd, int except) {
  // Close every descriptor >= lowfd except `except`.
#ifdef SYS_close_range
  if (except >= lowfd) {
    if (except > lowfd) ::syscall(SYS_close_range, lowfd, except - 1, 0);
    if (::syscall(SYS_close_range, except + 1, ~0U, 0) == 0) return;
  } else if (::syscall(SYS_close_range, lowfd, ~0U, 0) == 0) {
    return;
  }
#endif
  struct rlimit rl;
  long maxfd = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) maxfd = static_cast<long>(rl.rlim_cur);
  for (long fd = lowfd; fd < maxfd; ++fd)
    if (fd != except) ::close(static_cast<int>(fd));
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
// a non-dumpable process keeps those files to root. Done once, before the
// first child starts (a child's exec makes it dumpable again).
void close_own_proc_files() {
  static bool done = false;
  if (done) return;
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) vm::py_util::raise_oserror(errno);
  done = true;
}

}  // namespace

Result run(const Spec& spec) {
  if (spec.argv.empty()) throw py::value_error("empty argument list");
  close_own_proc_files();
  const std::vector<std::string> env = spec.env ? *spec.env : current_environ();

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

  int child_in = spec.in.kind == Redirect::Kind::Fd ? spec.in.fd : in_fd.fd;
  int child_out = spec.out.kind == Redirect::Kind::Fd ? spec.out.fd : out_fd.fd;
  int child_err = spec.err.kind == Redirect::Kind::Fd ? spec.err.fd : err_fd.fd;

  int errpipe[2];
  if (::pipe2(errpipe, O_CLOEXEC) != 0) vm::py_util::raise_oserror(errno);
  OwnedFd err_read(errpipe[0]), err_write(errpipe[1]);

  const char* cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str();
  std::vector<const char*> cand_c;
  for (const auto& c : candidates) cand_c.push_back(c.c_str());
  bool new_session = spec.new_session;

  pid_t pid;
  {
    py::gil_scoped_release nogil;
    pid = ::fork();
    if (pid == 0) {
      // ---- child ----
      int stage = 0;  // 0 exec, 1 cwd, 2 setup
      int err = 0;
      sigset_t all;
      sigemptyset(&all);
      sigprocmask(SIG_SETMASK, &all, nullptr);
      for (int s : {SIGPIPE, SIGXFSZ}) signal(s, SIG_DFL);
      if (new_session) ::setsid();
      auto place = [&](int fd, int target) -> bool {
        if (fd < 0) return true;
        if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
        return ::dup2(fd, target) >= 0;
      };
      // Move the sources above 2 first so that dup2 never clobbers one.
      auto lift = [](int fd) { return fd >= 0 && fd <= 2 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : fd; };
      child_in = lift(child_in);
      child_out = lift(child_out);
      child_err = lift(child_err);
      if (!place(child_in, 0) || !place(child_out, 1)) {
        stage = 2;
        err = errno;
      } else if (!place(child_err, 2)) {
        stage = 2;
        err = errno;
      }
      if (!stage) {
        close_from(3, errpipe[1]);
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
      int msg[2] = {stage, err};
      ssize_t ignored = ::write(errpipe[1], msg, sizeof msg);
      (void)ignored;
      ::_exit(255);
    }
  }
  if (pid < 0) vm::py_util::raise_oserror(errno);
  err_write.reset();
  in_fd.reset();
  out_fd.reset();
  err_fd.reset();

  int msg[2] = {0, 0};
  ssize_t got;
  {
    py::gil_scoped_release nogil;
    do {
      got = ::read(err_read.fd, msg, sizeof msg);
    } while (got < 0 && errno == EINTR);
  }
  if (got > 0) {
    int status;
    ::waitpid(pid, &status, 0);
    if (msg[0] == 1) vm::py_util::raise_oserror(msg[1], spec.cwd);
    if (msg[0] == 0) vm::py_util::raise_oserror(msg[1], prog);
    vm::py_util::raise_oserror(msg[1]);
  }

  Result res;
  py::object interrupt;  // the exception a signal handler raised while waiting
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
    while (true) {
      if (!exited) {
        // Seen without reaping first, so that the group id cannot have been
        // reused when the rest of the group is killed.
        siginfo_t info;
        info.si_pid = 0;
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
          // Whatever the child started ends with it: nothing it left behind
          // keeps running or holds our pipes open.
          if (spec.new_session) ::kill(-pid, SIGKILL);
          while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
          }
          exited = true;
        }
      }
      if (exited && out_r.fd < 0 && err_r.fd < 0) break;
      std::vector<pollfd> fds;
      if (out_r.fd >= 0) fds.push_back({out_r.fd, POLLIN, 0});
      if (err_r.fd >= 0) fds.push_back({err_r.fd, POLLIN, 0});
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
      if (spec.stop && spec.stop->load()) {
        res.stopped = true;
        break;
      }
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
          (p.fd == out_r.fd ? res.out : res.err).append(buf, static_cast<size_t>(r));
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          if (p.fd == out_r.fd) out_r.reset(); else err_r.reset();
        }
      }
    }
    if ((interrupt || res.stopped) && !exited) {
      // As subprocess.run does: kill the child and reap it, then raise.
      if (spec.new_session) ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      exited = true;
    }
    if (res.timed_out && !exited) {
      if (spec.new_session) ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      exited = true;
      // Collect what is already buffered without waiting for descendants
      // that may still hold the pipes open.
      for (OwnedFd* f : {&out_r, &err_r}) {
        if (f->fd < 0) continue;
        ::fcntl(f->fd, F_SETFL, O_NONBLOCK);
        while (true) {
          ssize_t r = ::read(f->fd, buf, sizeof buf);
          if (r <= 0) break;
          (f == &out_r ? res.out : res.err).append(buf, static_cast<size_t>(r));
        }
      }
    } else if (res.timed_out && spec.new_session) {
      ::kill(-pid, SIGKILL);
    }
    if (!exited) {
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (WIFEXITED(status)) {
      res.returncode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      res.returncode = -WTERMSIG(status);
    }
  }
  if (interrupt) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(interrupt.ptr())), interrupt.ptr());
    throw py::error_already_set();
  }
  return res;
}

}  // namespace vm::proc
