// A helper thread with a large stack, kept for many calls.
//
// pyparse::with_big_stack starts a fresh thread for every call. For a single
// parse that is the right tool, but a thread that lives for one parse starts
// with a cold allocator each time (glibc gives every new thread its own arena
// and hands the memory back when the thread ends), which about doubles the
// cost of parsing a typical source file. A StackWorker keeps one such thread
// for its own lifetime and runs calls on it one after another, for code that
// parses many files in a row.
#pragma once

#include <pybind11/pybind11.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <pthread.h>

namespace vm::stackworker {

namespace py = pybind11;

class StackWorker {
 public:
  // Create and destroy with the GIL held. No thread is started until the
  // first call.
  StackWorker() = default;
  ~StackWorker();
  StackWorker(const StackWorker&) = delete;
  StackWorker& operator=(const StackWorker&) = delete;

  // Runs fn (with the GIL held) on the worker thread and returns when it is
  // done, like pyparse::with_big_stack: a Python error raised by fn is raised
  // again here, any other C++ exception is reported as RuntimeError. Call
  // with the GIL held; fn must not call run() on the same worker.
  void run(const std::function<void()>& fn);

  // pyparse::try_parse on the worker: nullopt for source the parser refuses
  // (SyntaxError and subclasses, ValueError, MemoryError, RecursionError).
  std::optional<py::object> try_parse(py::handle source, std::string_view filename = "<unknown>");

 private:
  static void* thread_main(void* self);
  void loop();
  bool start();

  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<void()>* job_ = nullptr;
  bool done_ = false;
  bool stop_ = false;
  bool started_ = false;
  bool failed_start_ = false;
  pthread_t tid_{};
  std::unique_ptr<py::error_already_set> py_error_;
  std::string other_error_;
  bool failed_other_ = false;
};

// Runs parsing work for a text of `text_size` bytes: a small text (which
// cannot nest deeply enough to matter) on the calling thread, a larger one
// on `worker` when given, else on a thread made for the purpose.
void run_parsing(size_t text_size, StackWorker* worker, const std::function<void()>& fn);

}  // namespace vm::stackworker
