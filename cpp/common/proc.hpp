// Child processes: an argv list (never a shell), an explicit environment,
// every inherited descriptor closed, a hard time-out that kills, and the GIL
// released while the child runs.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace vm::proc {

struct Redirect {
  enum class Kind { Inherit, Null, Pipe, File, Fd };
  Kind kind = Kind::Inherit;
  std::string path;     // File: opened for writing (created, truncated unless append)
  bool append = false;  // File
  int fd = -1;          // Fd: the caller's open descriptor
  static Redirect inherit() { return {}; }
  static Redirect null() { return {Kind::Null, {}, false, -1}; }
  static Redirect pipe() { return {Kind::Pipe, {}, false, -1}; }
  static Redirect file(std::string p, bool append = false) { return {Kind::File, std::move(p), append, -1}; }
  static Redirect from_fd(int fd) { return {Kind::Fd, {}, false, fd}; }
};

struct Spec {
  std::vector<std::string> argv;                // argv[0] is looked up on PATH when it has no "/"
  std::optional<std::vector<std::string>> env;  // "NAME=value"; nullopt: the runner's own environment
  std::string cwd;                              // empty: the current folder
  Redirect in = Redirect::null();
  Redirect out = Redirect::inherit();
  Redirect err = Redirect::inherit();
  std::string input;       // written to the child's stdin when in is Pipe
  double timeout = -1;     // seconds; negative: none
  // The child leads a new session and process group; its end, a time-out
  // and Ctrl-C kill the whole group, so nothing it started outlives it.
  bool new_session = false;
  // Set from another thread: the child (and its group) is killed and
  // reaped, and run returns with `stopped` set. Workers that run side by
  // side are stopped this way when the job is interrupted.
  const std::atomic<bool>* stop = nullptr;
};

struct Result {
  int returncode = 0;  // as subprocess: exit status, or minus the signal number
  bool timed_out = false;
  std::string out;  // when out is Pipe
  std::string err;  // when err is Pipe
  bool stopped = false;  // Spec::stop was set while the child ran
};

// Before the first child starts, this process marks itself non-dumpable
// (its /proc files and memory closed to other processes of the same user).
// Starts the child and waits for it (the GIL is released while waiting; call
// with the GIL held). A program that cannot be started raises the OSError
// subprocess would raise ("[Errno 2] No such file or directory: 'git'").
// On time-out the child (or its group) is killed with SIGKILL and reaped;
// what it wrote to pipes so far is returned with timed_out set.
Result run(const Spec& spec);

// The environment of this process as "NAME=value" entries.
std::vector<std::string> current_environ();

}  // namespace vm::proc
