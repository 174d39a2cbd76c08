// One POST to the backend's LLM proxy and the reading of its answer.
//
// The exchange goes through the interpreter's urllib (TLS, proxy settings
// from the environment), with an opener that has no redirect handler, a
// deadline for the whole exchange and a cap on the reply body
// (urlopener::BoundedExchange). The body arrives already serialised.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace vm::proxyrelay {

namespace py = pybind11;

// A failure to carry the exchange (no connection, refused redirect, time
// out, answer cut short, too large or not JSON). `message` starts with the proxy path
// and has the secrets already replaced; `cause` is the underlying error.
struct TransportFailure {
  std::string message;
  py::object cause;
};

// Values that never appear in a message: each occurrence becomes "***".
// Empty values are ignored.
struct Secrets {
  std::vector<std::string> values;
  void add(py::handle v);  // a str is added, anything else ignored
  std::string redact(std::string text) const;
};

// backend_url without its trailing "/" + "/runners/" + runner_id + "/" + path.
std::string endpoint_url(std::string_view backend_url, std::string_view runner_id_decimal, std::string_view path);

struct Request {
  std::string url;        // UTF-8
  std::string token;      // UTF-8
  std::string path;       // UTF-8, the proxy path for messages
  std::string body;       // JSON text, ASCII
  double timeout = 0;     // seconds, bound on the whole exchange
  Py_ssize_t max_body = 0;  // bytes, cap on the reply body
};

// Sends the request and returns the parsed answer: a dict, or None for a
// JSON null. Throws TransportFailure for a transport failure, raises
// LLMProviderError (`provider_error` is the class) for a recognised provider
// error body, and lets every other error through (an invalid URL, a
// non-object answer as TypeError).
py::object post(const Request& req, const Secrets& secrets, py::handle provider_error);

}  // namespace vm::proxyrelay
