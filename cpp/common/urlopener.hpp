// The opener for requests that carry a bearer token: urllib's opener for
// http and https without the redirect handler, so that a 3xx answer comes
// back as an HTTPError instead of being followed (a redirect would carry the
// Authorization header to whatever host it names). Proxies from the
// environment and TLS work as with urllib's default opener.
//
// BoundedExchange adds the two bounds every exchange with a backend needs:
// a deadline for the whole exchange and a size cap on the reply body. A
// socket time-out alone bounds each wait, not the exchange: a server that
// sends one byte a second never trips it. So every connection the exchange
// opens is watched by a native thread that shuts the socket down when the
// deadline passes, which ends whatever wait is under way (connecting aside:
// that one wait is bounded by the socket time-out). The body is read in
// pieces and refused as soon as it passes the cap, so an endless or huge
// reply never sits whole in memory.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

namespace vm::urlopener {

namespace py = pybind11;

// A new OpenerDirector built from the handlers of `urequest`
// (urllib.request, as the caller imported it).
py::object without_redirects(py::handle urequest);

class Watchdog;

// One exchange with both bounds. Failures of the bounds are raised as
// OSError kinds, like the other transport failures: TimeoutError("no
// complete reply within N s") once the deadline has passed (whatever error
// the cut connection gave is its cause), OSError("reply body larger than N
// bytes") for the cap. Interrupts and exit requests pass unchanged.
class BoundedExchange {
 public:
  BoundedExchange(double timeout_s, Py_ssize_t max_body);
  ~BoundedExchange();
  BoundedExchange(const BoundedExchange&) = delete;
  BoundedExchange& operator=(const BoundedExchange&) = delete;

  // opener.open(request, timeout=...) through an opener without redirects
  // (`urequest` is urllib.request) whose connections are watched.
  py::object open(py::handle urequest, py::handle request);

  // The whole body of `resp` (a response, or an HTTPError standing for
  // one), at most max_body bytes; `resp` is closed in every case.
  py::bytes read_body(py::handle resp);

 private:
  [[noreturn]] void raise_timeout(py::handle cause);
  double timeout_s_;
  Py_ssize_t max_body_;
  std::shared_ptr<Watchdog> watchdog_;
};

}  // namespace vm::urlopener
