/*
 * Runs a callable on a helper pthread with a 2^30-byte stack, used here for ast.parse. The caller
 * must hold the GIL. It releases the GIL while it joins the thread, and the helper takes the GIL
 * for itself with PyGILState_Ensure. Errors travel back in a Job: a Python error is re-raised in
 * the caller's thread, and any other exception becomes a RuntimeError with its text.
 */
#include "common/pyparse.hpp"

#include <pthread.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/text.hpp"

namespace vm::pyparse {

namespace {

constexpr size_t kStackSize = size_t{1} << 30;

// Shared between the caller and the helper thread. The helper writes it, and the caller reads it
// only after pthread_join.
struct Job {
  const std::function<void()>* fn;
  std::unique_ptr<py::error_already_set> py_error;
  std::string other_error;
  bool failed_other = false;
};

void* thread_main(void* arg) {
  auto* job = static_cast<Job*>(arg);
  PyGILState_STATE g = PyGILState_Ensure();
  try {
    (*job->fn)();
  } catch (py::error_already_set& e) {
    // The moved exception keeps its type, value and traceback references until the caller restores
    // them.
    job->py_error = std::make_unique<py::error_already_set>(std::move(e));
  } catch (const std::exception& e) {
    job->failed_other = true;
    job->other_error = e.what();
  } catch (...) {
    job->failed_other = true;
    job->other_error = "unknown native error";
  }
  // The saved error holds references: it is released by the caller, which
  // holds the GIL again by then.
  PyGILState_Release(g);
  return nullptr;
}

}  // namespace

void with_big_stack(const std::function<void()>& fn) {
  Job job{&fn, nullptr, {}, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_t tid;
  int rc;
  {
    // Holding the GIL through the join would deadlock, because the helper's PyGILState_Ensure
    // would wait for it forever.
    py::gil_scoped_release nogil;
    rc = pthread_create(&tid, &attr, thread_main, &job);
    if (rc == 0) pthread_join(tid, nullptr);
  }
  pthread_attr_destroy(&attr);
  // In this case fn runs on the caller's own stack with the GIL held again, and its exceptions
  // propagate unchanged rather than through Job.
  if (rc != 0) {
    // No thread could be made: do the work here.
    fn();
    return;
  }
  if (job.py_error) {
    // restore puts the saved error back into the interpreter's indicator, and the new
    // error_already_set fetches it from there.
    job.py_error->restore();
    throw py::error_already_set();
  }
  if (job.failed_other) throw std::runtime_error(job.other_error);
}

py::object parse(py::handle source, std::string_view filename) {
  py::object result;
  py::object ast = py::module_::import("ast");
  py::str fname = vm::text::to_py(filename);
  // result is assigned on the helper thread while it holds the GIL. The caller reads it only after
  // the join.
  with_big_stack([&] { result = ast.attr("parse")(source, fname); });
  return result;
}

// matches also accepts subclasses, so IndentationError and TabError count as SyntaxError.
bool is_parse_failure(const py::error_already_set& e) {
  return e.matches(PyExc_SyntaxError) || e.matches(PyExc_ValueError) || e.matches(PyExc_MemoryError) ||
         e.matches(PyExc_RecursionError);
}

std::optional<py::object> try_parse(py::handle source, std::string_view filename) {
  try {
    return parse(source, filename);
  } catch (py::error_already_set& e) {
    if (is_parse_failure(e)) return std::nullopt;
    throw;
  }
}

}  // namespace vm::pyparse
