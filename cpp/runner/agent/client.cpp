// The backend's runner API: one fresh exchange per request, JSON both ways.
//
// Requests go through the interpreter's urllib (TLS, proxies from the
// environment) with an opener that has no redirect handler: the requests
// carry the runner's bearer token, and urllib's redirect handler would send
// it on to whatever host a 3xx names. A redirect therefore arrives as an
// HTTP error status. Every exchange has a deadline for the whole exchange
// and a cap on the reply body (urlopener::BoundedExchange), and a failure
// while it is carried (a reset connection, a reply cut short, a status line
// that is not HTTP, the deadline, the cap) is raised as the URL error the
// main loop survives, with the original error as its cause.
#include <string>

#include "common/json_writer.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "common/urlopener.hpp"
#include "runner/agent/agent.hpp"

namespace vm::agent {

namespace {

// Raises urllib.error.URLError(cause) from cause for a transport failure;
// returns for any other error, which the caller re-throws unchanged.
void raise_as_url_error(py::error_already_set& e) {
  py::object url_error = py::module_::import("urllib.error").attr("URLError");
  if (e.matches(url_error.ptr())) return;  // already one (HTTP statuses included)
  py::module_ http_client = py::module_::import("http.client");
  bool transport = e.matches(PyExc_OSError) || e.matches(http_client.attr("HTTPException").ptr());
  if (!transport) return;
  py::object cause = e.value();
  py::object wrapped = url_error(cause);
  PyException_SetCause(wrapped.ptr(), cause.inc_ref().ptr());
  PyException_SetContext(wrapped.ptr(), cause.inc_ref().ptr());
  PyErr_SetObject(url_error.ptr(), wrapped.ptr());
  throw py::error_already_set();
}

// One exchange; returns the raw reply body.
py::bytes exchange(py::handle cfg, py::handle method, const std::string& path_utf8, py::handle body) {
  py::object data = py::none();
  if (!body.is_none()) data = py::bytes(json::dumps(body, json::Options::python()));
  py::object base = py::reinterpret_borrow<py::object>(cfg)["backend_url"];
  py::object url = base + text::to_py(path_utf8);
  py::object token = py::reinterpret_borrow<py::object>(cfg)["token"];
  // http.client refuses a header value with a line break and quotes the
  // value in its message: refuse it here without showing the token.
  if (PyUnicode_Check(token.ptr()) && text::to_utf8(token).find_first_of("\r\n") != std::string::npos)
    py_util::raise(PyExc_ValueError, "the runner token must not contain a line break");
  py::dict headers;
  headers["Authorization"] = py::str("Bearer ") + token;
  headers["Content-Type"] = py::str("application/json");

  py::module_ urequest = py::module_::import("urllib.request");
  py::object req = urequest.attr("Request")(url, py::arg("data") = data, py::arg("headers") = headers,
                                            py::arg("method") = method);
  // Both bounds are module attributes, read at every exchange, so that a
  // test can shorten them.
  double timeout_s = py::float_(module().attr("_REQUEST_TIMEOUT_S"));
  Py_ssize_t max_body = py::int_(module().attr("_MAX_REPLY_BYTES"));
  urlopener::BoundedExchange bounded(timeout_s, max_body);
  py::object resp;
  try {
    resp = bounded.open(urequest, req);
  } catch (py::error_already_set& e) {
    raise_as_url_error(e);
    throw;
  }
  try {
    return bounded.read_body(resp);
  } catch (py::error_already_set& e) {
    raise_as_url_error(e);
    throw;
  }
}

std::string runner_path(py::handle cfg) {
  py::object id = py::reinterpret_borrow<py::object>(cfg)["runner_id"];
  return "/runners/" + text::to_utf8(py::str(id));
}

py::object parse(py::handle raw) { return py::module_::import("json").attr("loads")(raw); }

}  // namespace

py::object request(py::handle cfg, py::handle method, py::handle path, py::handle body) {
  return parse(exchange(cfg, method, text::to_utf8(py::str(path)), body));
}

py::object poll_next_job(py::handle cfg) {
  py::object reply = parse(exchange(cfg, py::str("GET"), runner_path(cfg) + "/next-job", py::none()));
  return reply[py::str("job")];
}

void report_result(py::handle cfg, py::handle runner_job_id, py::handle result) {
  // The job id enters the path as one segment: a "/" or "?" in it must not
  // address another endpoint with the runner's token.
  py::object quote = py::module_::import("urllib.parse").attr("quote");
  py::object segment = quote(py::str(runner_job_id), py::arg("safe") = "");
  std::string path = runner_path(cfg) + "/jobs/" + text::to_utf8(segment) + "/result";
  py::bytes raw = exchange(cfg, py::str("POST"), path, result);
  // The backend has the result once it answered; an empty body (a 204, say)
  // is an ordinary acknowledgement. Any other body must still be JSON.
  if (PyBytes_GET_SIZE(raw.ptr()) == 0) return;
  parse(raw);
}

}  // namespace vm::agent
