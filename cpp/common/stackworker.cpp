#include "common/stackworker.hpp"

#include <stdexcept>

#include "common/pyparse.hpp"
#include "common/text.hpp"

namespace vm::stackworker {

namespace {
constexpr size_t kStackSize = size_t{1} << 30;
}

void* StackWorker::thread_main(void* self) {
  static_cast<StackWorker*>(self)->loop();
  return nullptr;
}

void StackWorker::loop() {
  // The thread state is made on the first job and kept between jobs; the
  // GIL is held only while a job runs.
  bool have_state = false;
  PyGILState_STATE gil_state{};
  PyThreadState* ts = nullptr;
  while (true) {
    const std::function<void()>* job;
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return job_ != nullptr || stop_; });
      if (job_ == nullptr) break;
      job = job_;
    }
    if (!have_state) {
      gil_state = PyGILState_Ensure();
      have_state = true;
    } else {
      PyEval_RestoreThread(ts);
    }
    try {
      (*job)();
    } catch (py::error_already_set& e) {
      py_error_ = std::make_unique<py::error_already_set>(std::move(e));
    } catch (const std::exception& e) {
      failed_other_ = true;
      other_error_ = e.what();
    } catch (...) {
      failed_other_ = true;
      other_error_ = "unknown native error";
    }
    ts = PyEval_SaveThread();
    {
      std::lock_guard<std::mutex> lk(mu_);
      job_ = nullptr;
      done_ = true;
    }
    cv_.notify_all();
  }
  if (have_state) {
    PyEval_RestoreThread(ts);
    PyGILState_Release(gil_state);
  }
}

bool StackWorker::start() {
  if (started_ || failed_start_) return started_;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  int rc = pthread_create(&tid_, &attr, &StackWorker::thread_main, this);
  pthread_attr_destroy(&attr);
  started_ = rc == 0;
  failed_start_ = !started_;
  return started_;
}

void StackWorker::run(const std::function<void()>& fn) {
  if (!start()) {
    // No thread could be made: a fresh one per call, or the work here.
    vm::pyparse::with_big_stack(fn);
    return;
  }
  {
    py::gil_scoped_release nogil;
    std::unique_lock<std::mutex> lk(mu_);
    done_ = false;
    job_ = &fn;
    cv_.notify_all();
    cv_.wait(lk, [&] { return done_; });
  }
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

std::optional<py::object> StackWorker::try_parse(py::handle source, std::string_view filename) {
  py::object result;
  py::object parse = py::module_::import("ast").attr("parse");
  py::str fname = vm::text::to_py(filename);
  try {
    run([&] { result = parse(source, fname); });
  } catch (py::error_already_set& e) {
    if (vm::pyparse::is_parse_failure(e)) return std::nullopt;
    throw;
  }
  return result;
}

StackWorker::~StackWorker() {
  if (!started_) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // The thread takes the GIL to drop its thread state before it ends.
  py::gil_scoped_release nogil;
  pthread_join(tid_, nullptr);
}

namespace {
// Each level of nesting takes at least one character; a thousand levels fit
// in any thread's stack.
constexpr size_t kInlineLimit = 1000;
}  // namespace

void run_parsing(size_t text_size, StackWorker* worker, const std::function<void()>& fn) {
  if (text_size < kInlineLimit) {
    fn();
  } else if (worker) {
    worker->run(fn);
  } else {
    pyparse::with_big_stack(fn);
  }
}

}  // namespace vm::stackworker
