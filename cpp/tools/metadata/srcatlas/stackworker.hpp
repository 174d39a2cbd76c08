// A thread with a large stack that runs parsing work handed to it, one job
// at a time, for as long as the owner lives. Parsing deeply nested customer
// code recurses on the C stack (on CPython 3.10 far enough to crash the
// process); handing each file to one such thread costs a context switch
// instead of a thread per file. The caller's thread stays the one that
// handles signals between jobs.
#pragma once

#include <pybind11/pybind11.h>
#include <pthread.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vm::srcatlas {

namespace py = pybind11;

class StackWorker {
 public:
  StackWorker() = default;
  StackWorker(const StackWorker&) = delete;
  StackWorker& operator=(const StackWorker&) = delete;
  // Stops and joins the thread. Call with the GIL held.
  ~StackWorker();

  // Runs fn on the worker thread, holding the GIL there, and waits for it.
  // A Python error raised by fn is raised again here. Call with the GIL.
  void run(const std::function<void()>& fn);

 private:
  static void* thread_main(void* self);
  void loop();

  bool started_ = false;
  pthread_t tid_{};
  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<void()>* job_ = nullptr;
  bool done_ = false;
  bool stop_ = false;
  std::unique_ptr<py::error_already_set> py_error_;
  std::string other_error_;
  bool failed_other_ = false;
};

// Runs parsing work for a text of the given size: small texts (which cannot
// nest deeply enough to matter) on the calling thread, others on `worker`
// when given, else on a thread made for the purpose.
void run_parsing(size_t text_size, StackWorker* worker, const std::function<void()>& fn);

}  // namespace vm::srcatlas
