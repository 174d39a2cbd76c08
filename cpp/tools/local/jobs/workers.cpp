#include "tools/local/jobs/workers.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/proc.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"

namespace vm::jobs {

namespace {

struct Command {
  proc::Spec spec;
  std::string output;
};

// One running worker: the thread that waits for its child, and the outcome.
struct Slot {
  std::thread thread;
  proc::Result result;
  bool started = true;
  std::string error;  // why the child could not be started
};

std::vector<std::string> env_entries(py::handle env) {
  std::vector<std::string> out;
  for (auto item : py::reinterpret_borrow<py::dict>(env)) {
    std::string k = text::fspath(item.first);
    if (k.empty() || k.find('=') != std::string::npos) throw py::value_error("illegal environment variable name");
    std::string entry = k + "=" + text::fspath(item.second);
    if (entry.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    out.push_back(std::move(entry));
  }
  return out;
}

Command command_of(py::handle h) {
  if (!PyDict_Check(h.ptr())) throw py::type_error("each worker command must be a dict");
  py::dict d = py::reinterpret_borrow<py::dict>(h);
  Command c;
  for (py::handle a : py::list(d["argv"])) c.spec.argv.push_back(text::fspath(a));
  if (c.spec.argv.empty()) throw py::value_error("empty argument list");
  c.spec.env = env_entries(d["env"]);
  py::object input = d["input"];
  if (!PyBytes_Check(input.ptr())) throw py::type_error("the input of a worker command must be bytes");
  c.spec.input = std::string(PyBytes_AS_STRING(input.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(input.ptr())));
  c.spec.in = proc::Redirect::pipe();
  c.output = text::fspath(d["output"]);
  if (d.contains("writable")) {
    c.spec.sandbox = true;
    for (py::handle w : py::list(d["writable"])) c.spec.writable.push_back(text::fspath(w));
  }
  // A worker's children run under keepers of their own, each with its bound.
  c.spec.nested_keepers = true;
  // Its temporary folder is its group's, made by the pipeline; its children get theirs inside.
  c.spec.own_tmp = false;
  if (d.contains("pass_fd")) {
    // A descriptor of the runner's the worker gets at descriptor 3 (the shared count of the
    // collection budget).
    c.spec.pass_fd = py::cast<int>(d["pass_fd"]);
    if (c.spec.pass_fd < 0) throw py::value_error("pass_fd must be a descriptor");
  }
  // Whatever a worker starts in its own group ends with it.
  c.spec.new_session = true;
  return c;
}

}  // namespace

void run_workers(py::handle commands, std::size_t max_workers, py::handle on_exit) {
  if (max_workers < 1) throw py::value_error("max_workers must be at least 1");
  std::vector<Command> cmds;
  for (py::handle h : py::list(py::reinterpret_borrow<py::object>(commands))) cmds.push_back(command_of(h));
  const size_t n = cmds.size();

  std::mutex mu;
  std::condition_variable cv;
  std::deque<size_t> finished;
  std::vector<std::unique_ptr<Slot>> slots(n);

  auto join_all = [&] {
    py::gil_scoped_release nogil;
    for (auto& s : slots)
      if (s && s->thread.joinable()) s->thread.join();
  };

  auto start = [&](size_t i) {
    Command& c = cmds[i];
    int fd = ::open(c.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) py_util::raise_oserror(errno, c.output);
    // Standard output and error share one open file, so their lines keep
    // the order in which they were written.
    c.spec.out = proc::Redirect::from_fd(fd);
    c.spec.err = proc::Redirect::from_fd(fd);
    slots[i] = std::make_unique<Slot>();
    Slot* slot = slots[i].get();
    try {
      slot->thread = std::thread([&mu, &cv, &finished, &c, slot, fd, i] {
        {
          py::gil_scoped_acquire gil;
          try {
            slot->result = proc::run(c.spec);
          } catch (py::error_already_set& e) {
            slot->started = false;
            slot->error = e.what();
          } catch (const std::exception& e) {
            slot->started = false;
            slot->error = e.what();
          }
        }
        ::close(fd);
        {
          std::lock_guard<std::mutex> lock(mu);
          finished.push_back(i);
        }
        cv.notify_one();
      });
    } catch (...) {
      ::close(fd);
      slots[i].reset();
      throw;
    }
  };

  size_t next = 0, running = 0;
  try {
    while (next < n || running > 0) {
      while (running < max_workers && next < n) {
        start(next++);
        ++running;
      }
      std::deque<size_t> ready;
      {
        py::gil_scoped_release nogil;
        std::unique_lock<std::mutex> lock(mu);
        // Wake up now and then so that Ctrl-C is not held up by the workers.
        cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return !finished.empty(); });
        ready.swap(finished);
      }
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      for (size_t i : ready) {
        {
          py::gil_scoped_release nogil;
          slots[i]->thread.join();
        }
        --running;
      }
      // The next workers start before the callbacks do their work, so that
      // their start-up overlaps it.
      while (running < max_workers && next < n) {
        start(next++);
        ++running;
      }
      for (size_t i : ready) {
        Slot& s = *slots[i];
        if (s.started && s.result.memory_exceeded) {
          on_exit(py::int_(i), py::int_(s.result.returncode), py::none(), py::int_(s.result.memory_bound_mb));
        } else if (s.started) {
          on_exit(py::int_(i), py::int_(s.result.returncode), py::none());
        } else {
          on_exit(py::int_(i), py::none(), py::str(s.error));
        }
      }
    }
  } catch (...) {
    // Every worker ends now, with what it started; their threads see them
    // end as killed.
    proc::stop_children();
    join_all();
    throw;
  }
}

}  // namespace vm::jobs
