#include "common/urlopener.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/pyutil.hpp"

namespace vm::urlopener {

// Shuts the watched sockets down when the deadline passes. It holds its own
// duplicate of each descriptor, so the number it acts on can never have been
// closed and reused for something else in the meantime; the duplicates are
// closed by stop(). The thread never touches the interpreter.
class Watchdog {
 public:
  // A bound that is not a positive number has passed already; one of more
  // than a year is taken as a year (the clock's range is not unlimited).
  explicit Watchdog(double seconds)
      : deadline_(std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(seconds > 0 ? std::min(seconds, 3.2e7) : 0.0))) {}
  ~Watchdog() { stop(); }

  void watch(int fd) {
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return;  // the socket time-out still bounds each wait
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) {
      close(copy);
      return;
    }
    fds_.push_back(copy);
    if (fired_) {
      shutdown(copy, SHUT_RDWR);
      return;
    }
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }

  bool fired() {
    std::lock_guard<std::mutex> lock(mu_);
    return fired_ || std::chrono::steady_clock::now() >= deadline_;
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : fds_) close(fd);
    fds_.clear();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    if (cv_.wait_until(lock, deadline_, [this] { return stopped_; })) return;
    fired_ = true;
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }

  std::chrono::steady_clock::time_point deadline_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> fds_;
  bool fired_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

namespace {

[[noreturn]] void raise_chained(PyObject* type, const std::string& message, py::handle cause) {
  py::object exc = py::reinterpret_borrow<py::object>(type)(message);
  if (cause) {
    PyException_SetCause(exc.ptr(), cause.inc_ref().ptr());
    PyException_SetContext(exc.ptr(), cause.inc_ref().ptr());
  }
  PyErr_SetObject(type, exc.ptr());
  throw py::error_already_set();
}

std::string seconds_text(double s) {
  return py::str(py::float_(s)).cast<std::string>();
}

// A connection class that watches every socket its connections open:
// http_class(host, **kw) with the instance's _create_connection wrapped.
py::object watched_connection_class(py::handle http_class, std::shared_ptr<Watchdog> wd) {
  py::object cls = py::reinterpret_borrow<py::object>(http_class);
  return py::cpp_function([cls, wd](py::args args, py::kwargs kwargs) {
    py::object conn = cls(*args, **kwargs);
    if (!py::hasattr(conn, "_create_connection")) return conn;
    py::object create = conn.attr("_create_connection");
    conn.attr("_create_connection") = py::cpp_function([create, wd](py::args a, py::kwargs kw) {
      py::object sock = create(*a, **kw);
      int fd = py::int_(sock.attr("fileno")());
      wd->watch(fd);
      return sock;
    });
    return conn;
  });
}

// The handler's do_open, called by its http_open/https_open, given the
// watched connection class instead of the one it names.
// The handler is held weakly: the function is stored on the handler itself,
// and a strong reference would make a cycle the collector cannot see.
void watch_handler(py::handle handler, const std::shared_ptr<Watchdog>& wd) {
  py::object h = py::reinterpret_borrow<py::object>(handler);
  py::object class_do_open = py::type::handle_of(h).attr("do_open");
  py::weakref self(h);
  std::shared_ptr<Watchdog> w = wd;
  h.attr("do_open") = py::cpp_function([self, class_do_open, w](py::handle http_class, py::handle req, py::kwargs kw) {
    return class_do_open(self(), watched_connection_class(http_class, w), req, **kw);
  });
}

// urllib's default handlers for http and https, less the redirect handler;
// with a watchdog, the two that open connections have them watched.
py::object opener_of(py::handle urequest, const std::shared_ptr<Watchdog>* watchdog) {
  py::object opener = urequest.attr("OpenerDirector")();
  const char* handlers[] = {"ProxyHandler", "UnknownHandler", "HTTPHandler", "HTTPSHandler",
                            "HTTPDefaultErrorHandler", "HTTPErrorProcessor"};
  for (const char* name : handlers) {
    if (!py::hasattr(urequest, name)) continue;  // HTTPSHandler is missing without ssl
    py::object handler = urequest.attr(name)();
    bool opens = std::string_view(name) == "HTTPHandler" || std::string_view(name) == "HTTPSHandler";
    if (watchdog && opens) watch_handler(handler, *watchdog);
    opener.attr("add_handler")(handler);
  }
  return opener;
}

}  // namespace

py::object without_redirects(py::handle urequest) { return opener_of(urequest, nullptr); }

BoundedExchange::BoundedExchange(double timeout_s, Py_ssize_t max_body)
    : timeout_s_(timeout_s), max_body_(max_body), watchdog_(std::make_shared<Watchdog>(timeout_s)) {}

BoundedExchange::~BoundedExchange() { watchdog_->stop(); }

void BoundedExchange::raise_timeout(py::handle cause) {
  raise_chained(PyExc_TimeoutError, "no complete reply within " + seconds_text(timeout_s_) + " s", cause);
}

py::object BoundedExchange::open(py::handle urequest, py::handle request) {
  py::object opener = opener_of(urequest, &watchdog_);
  try {
    return opener.attr("open")(request, py::arg("timeout") = timeout_s_);
  } catch (py::error_already_set& e) {
    if (py_util::is_exception_family(e) && watchdog_->fired()) {
      raise_timeout(e.value());
    }
    throw;
  }
}

py::bytes BoundedExchange::read_body(py::handle resp) {
  constexpr Py_ssize_t kPiece = 1 << 16;
  std::string body;
  try {
    while (true) {
      Py_ssize_t want = std::min<Py_ssize_t>(kPiece, max_body_ + 1 - static_cast<Py_ssize_t>(body.size()));
      if (want < 1) want = 1;
      py::object piece = resp.attr("read")(want);
      char* data = nullptr;
      Py_ssize_t n = 0;
      if (PyBytes_AsStringAndSize(piece.ptr(), &data, &n) < 0) throw py::error_already_set();
      if (n == 0) {
        // read(n) takes a connection closed before the declared length as
        // the end of the body; read() would raise IncompleteRead, as here.
        py::object left = py::getattr(resp, "length", py::none());
        if (PyLong_Check(left.ptr()) && PyLong_AsSsize_t(left.ptr()) > 0) {
          py::object incomplete = py::module_::import("http.client").attr("IncompleteRead");
          PyErr_SetObject(incomplete.ptr(), incomplete(py::bytes(body), left).ptr());
          throw py::error_already_set();
        }
        break;
      }
      body.append(data, static_cast<size_t>(n));
      if (static_cast<Py_ssize_t>(body.size()) > max_body_) {
        std::string().swap(body);
        raise_chained(PyExc_OSError, "reply body larger than " + std::to_string(max_body_) + " bytes", py::handle());
      }
    }
  } catch (py::error_already_set& e) {
    try { resp.attr("close")(); } catch (py::error_already_set&) {}
    if (py_util::is_exception_family(e) && watchdog_->fired()) {
      raise_timeout(e.value());
    }
    throw;
  }
  resp.attr("close")();
  // A connection cut at the deadline may look like the end of a body that
  // runs until the connection closes.
  if (watchdog_->fired()) raise_timeout(py::handle());
  return py::bytes(body);
}

}  // namespace vm::urlopener
