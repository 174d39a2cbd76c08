#include "runner/proxyrelay/transport.hpp"

#include <algorithm>

#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "common/urlopener.hpp"

namespace vm::proxyrelay {

namespace {

// The error classes that decide how a failed exchange is reported.
struct ErrorClasses {
  py::object http_error;     // urllib.error.HTTPError: a status outside 2xx
  py::object invalid_url;    // http.client.InvalidURL: the caller's URL is wrong
  py::object http_exception; // http.client.HTTPException: answer cut short or garbled
};

ErrorClasses error_classes() {
  py::module_ http_client = py::module_::import("http.client");
  return {py::module_::import("urllib.error").attr("HTTPError"), http_client.attr("InvalidURL"),
          http_client.attr("HTTPException")};
}

std::string str_of(py::handle v) { return text::to_utf8(py::str(v)); }

bool is_transport_error(const py::error_already_set& e, const ErrorClasses& ec) {
  if (e.matches(ec.invalid_url.ptr())) return false;
  return e.matches(PyExc_OSError) || e.matches(ec.http_exception.ptr());
}

std::string decode_replace(const std::string& raw) {
  PyObject* s = PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "replace");
  if (!s) throw py::error_already_set();
  return text::to_utf8(py::reinterpret_steal<py::str>(s));
}

// Reads the whole body of a response (or of an HTTPError), within the
// exchange's deadline and size cap, and closes it. Returns false, with the
// error left in `err`, when the connection fails while reading or a bound is
// passed.
bool read_all(urlopener::BoundedExchange& bounded, py::handle resp, std::string& out, py::object& err,
              const ErrorClasses& ec) {
  try {
    py::bytes data = bounded.read_body(resp);
    out = std::string(data);
  } catch (py::error_already_set& e) {
    if (!is_transport_error(e, ec)) throw;
    err = e.value();
    return false;
  }
  return true;
}

[[noreturn]] void raise_with_cause(py::object exc, py::handle cause) {
  PyException_SetCause(exc.ptr(), cause.inc_ref().ptr());
  PyException_SetContext(exc.ptr(), cause.inc_ref().ptr());
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

py::object redact_value(py::handle v, const Secrets& secrets) {
  if (!PyUnicode_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
  return text::to_py(secrets.redact(text::to_utf8(v)));
}

// An error body {"detail": {"category", "message"}} or {"category",
// "message"} names an account-level provider failure. A body that is not
// JSON, or not of that form, is no such failure.
void raise_if_provider_error(const std::string& error_text, py::handle http_error, const Secrets& secrets,
                             py::handle provider_error) {
  py::object exc;
  try {
    py::object parsed = py::module_::import("json").attr("loads")(text::to_py(error_text));
    if (!PyDict_Check(parsed.ptr())) return;
    py::dict top = parsed;
    py::object candidate = top;
    if (top.contains("detail") && PyDict_Check(py::object(top["detail"]).ptr())) candidate = top["detail"];
    py::dict cand = candidate;
    if (!cand.contains("category") || !cand.contains("message")) return;
    exc = py::reinterpret_borrow<py::object>(provider_error)(redact_value(cand["category"], secrets),
                                                              redact_value(cand["message"], secrets));
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return;
    throw;
  }
  raise_with_cause(exc, http_error);
}

}  // namespace

void Secrets::add(py::handle v) {
  if (!v || !PyUnicode_Check(v.ptr())) return;
  std::string s = text::to_utf8(v);
  if (!s.empty()) values.push_back(std::move(s));
}

std::string Secrets::redact(std::string text) const {
  // Longer values first, so a secret that holds another is hidden whole.
  std::vector<const std::string*> order;
  for (const auto& v : values) order.push_back(&v);
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->size() > b->size(); });
  for (const std::string* v : order) {
    if (text.find(*v) != std::string::npos) text = text::replace_all(text, *v, "***");
  }
  return text;
}

std::string endpoint_url(std::string_view backend_url, std::string_view runner_id_decimal, std::string_view path) {
  size_t end = backend_url.size();
  while (end > 0 && backend_url[end - 1] == '/') --end;
  std::string url(backend_url.substr(0, end));
  url += "/runners/";
  url += runner_id_decimal;
  url += '/';
  url += path;
  return url;
}

py::object post(const Request& req, const Secrets& secrets, py::handle provider_error) {
  // http.client refuses a header value with a line break, and its message
  // would show the token: refuse it here without echoing it.
  if (req.token.find_first_of("\r\n") != std::string::npos)
    py_util::raise(PyExc_ValueError, "token must not contain a line break");

  ErrorClasses ec = error_classes();
  py::module_ urequest = py::module_::import("urllib.request");
  py::dict headers;
  headers["Authorization"] = text::to_py("Bearer " + req.token);
  headers["Content-Type"] = py::str("application/json");
  py::object request = urequest.attr("Request")(text::to_py(req.url), py::arg("data") = py::bytes(req.body),
                                                  py::arg("headers") = headers, py::arg("method") = "POST");
  urlopener::BoundedExchange bounded(req.timeout, req.max_body);

  py::object resp;
  try {
    resp = bounded.open(urequest, request);
  } catch (py::error_already_set& e) {
    if (e.matches(ec.http_error.ptr())) {
      py::object err = e.value();
      long code = py::int_(err.attr("code"));
      std::string status = std::to_string(code);
      if (code >= 300 && code < 400) {
        py::object location = err.attr("headers").attr("get")("Location");
        try { err.attr("close")(); } catch (py::error_already_set&) {}
        std::string where = location.is_none() ? std::string() : " to " + str_of(location);
        throw TransportFailure{secrets.redact(req.path + " -> HTTP " + status + ": redirect" + where + " refused"), err};
      }
      std::string raw;
      py::object read_err;
      if (!read_all(bounded, err, raw, read_err, ec))
        throw TransportFailure{secrets.redact(req.path + " -> HTTP " + status + ": " + str_of(read_err)), read_err};
      std::string error_text = decode_replace(raw);
      raise_if_provider_error(error_text, err, secrets, provider_error);
      throw TransportFailure{secrets.redact(req.path + " -> HTTP " + status + ": " + error_text), err};
    }
    if (is_transport_error(e, ec)) throw TransportFailure{secrets.redact(req.path + " -> " + str_of(e.value())), e.value()};
    throw;
  }

  std::string status = str_of(resp.attr("status"));
  std::string raw;
  py::object read_err;
  if (!read_all(bounded, resp, raw, read_err, ec))
    throw TransportFailure{secrets.redact(req.path + " -> " + str_of(read_err)), read_err};

  py::object reply;
  try {
    PyObject* s = PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "strict");
    if (!s) throw py::error_already_set();
    reply = py::module_::import("json").attr("loads")(py::reinterpret_steal<py::str>(s));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    // A page from a proxy in between, or an answer cut at a bad place.
    throw TransportFailure{
        secrets.redact(req.path + " -> HTTP " + status + ": reply is not JSON: " + decode_replace(raw)), e.value()};
  }
  if (!reply.is_none() && !PyDict_Check(reply.ptr())) {
    py_util::raise(PyExc_TypeError, req.path + " -> expected a JSON object as reply, got " +
                                        py_util::type_name(reply.ptr()));
  }
  return reply;
}

}  // namespace vm::proxyrelay
