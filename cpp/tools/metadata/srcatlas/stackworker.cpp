/*
 * Runs parsing jobs on one long-lived thread with a 1 GiB stack. run passes a pointer to the
 * caller's function under mu_, releases the GIL and waits on cv_ until the worker sets done_. The
 * worker holds the GIL only while a job runs. Errors come back through py_error_ or other_error_
 * and are raised again on the caller's thread.
 */
#include "tools/metadata/srcatlas/stackworker.hpp"

#include <stdexcept>

#include "common/pyparse.hpp"

namespace vm::srcatlas {

namespace {
constexpr size_t kStackSize = size_t{1} << 30;
// Each level of nesting takes at least one character; a few thousand levels
// fit in any thread's stack.
constexpr size_t kInlineLimit = 1000;
}  // namespace

void* StackWorker::thread_main(void* self) {
  static_cast<StackWorker*>(self)->loop();
  return nullptr;
}

void StackWorker::loop() {
  PyGILState_STATE gil = PyGILState_Ensure();
  PyThreadState* ts = PyEval_SaveThread();
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return job_ != nullptr || stop_; });
    // A job set together with stop_ still runs; only an empty job_ ends the loop.
    if (!job_) break;
    const std::function<void()>* fn = job_;
    lock.unlock();
    PyEval_RestoreThread(ts);
    try {
      (*fn)();
    } catch (py::error_already_set& e) {
      // Kept as an object so run can restore it on the caller's thread.
      py_error_ = std::make_unique<py::error_already_set>(std::move(e));
    } catch (const std::exception& e) {
      failed_other_ = true;
      other_error_ = e.what();
    } catch (...) {
      failed_other_ = true;
      other_error_ = "unknown native error";
    }
    ts = PyEval_SaveThread();
    lock.lock();
    job_ = nullptr;
    done_ = true;
    cv_.notify_all();
  }
  lock.unlock();
  PyEval_RestoreThread(ts);
  PyGILState_Release(gil);
}

void StackWorker::run(const std::function<void()>& fn) {
  if (!started_) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackSize);
    int rc = pthread_create(&tid_, &attr, &StackWorker::thread_main, this);
    pthread_attr_destroy(&attr);
    // If the thread cannot be made, this call uses with_big_stack and started_ stays false, so the
    // next call tries to create it again.
    if (rc != 0) {
      pyparse::with_big_stack(fn);
      return;
    }
    started_ = true;
  }
  {
    py::gil_scoped_release nogil;
    std::unique_lock<std::mutex> lock(mu_);
    job_ = &fn;
    done_ = false;
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_; });
  }
  // Moved out so the next run starts with no stored error.
  if (py_error_) {
    std::unique_ptr<py::error_already_set> e = std::move(py_error_);
    e->restore();
    throw py::error_already_set();
  }
  if (failed_other_) {
    failed_other_ = false;
    throw std::runtime_error(other_error_);
  }
}

StackWorker::~StackWorker() {
  if (!started_) return;
  py::gil_scoped_release nogil;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  pthread_join(tid_, nullptr);
}

void run_parsing(size_t text_size, StackWorker* worker, const std::function<void()>& fn) {
  // A 999-byte text runs inline; a 1000-byte one goes to the worker or a big stack.
  if (text_size < kInlineLimit) {
    fn();
  } else if (worker) {
    worker->run(fn);
  } else {
    pyparse::with_big_stack(fn);
  }
}

}  // namespace vm::srcatlas
