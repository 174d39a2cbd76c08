/*
 * Builds the JSON body of a proxied LLM request, sends it through the transport's post with the
 * module's current time-out and reply-size bounds, and reads the "lines" member out of the answer.
 * exchange takes the module, its bounds and its LLMProviderError class from refs(), so the module
 * handle has to be stored there before the first exchange.
 */
#include "runner/proxyrelay/operations.hpp"

#include "common/argcheck.hpp"
#include "common/json_writer.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"

namespace vm::proxyrelay {

ModuleRefs& refs() {
  static ModuleRefs r;
  return r;
}

std::string request_body(const Fields& fields) {
  json::Writer w(json::Options::python());
  w.begin_object();
  for (const auto& [key, value] : fields) {
    w.key(key);
    w.py_value(value);
  }
  w.end_object();
  return w.take();
}

py::object exchange(const Connection& c, std::string_view path, const std::string& body, const Secrets& secrets) {
  py::object module = py::reinterpret_borrow<py::object>(refs().module);
  Request req;
  req.url = endpoint_url(text::to_utf8(c.backend_url), text::to_utf8(py::str(c.runner_id)), path);
  req.token = text::to_utf8(c.token);
  req.path = std::string(path);
  req.body = body;
  // Read at every call, so the bounds can be set on the module.
  req.timeout = py::float_(module.attr("_REQUEST_TIMEOUT_S"));
  req.max_body = py::int_(module.attr("_MAX_REPLY_BYTES"));
  return post(req, secrets, module.attr("LLMProviderError"));
}

py::object reply_lines(py::handle reply) {
  // Gives the same TypeError text Python gives for indexing None, so a null reply fails as
  // reply["lines"] would.
  if (reply.is_none()) py_util::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
  py::dict d = py::reinterpret_borrow<py::dict>(reply);
  // A null result means either a missing key or a failed lookup; PyErr_Occurred tells the two
  // apart, and only a missing key becomes KeyError('lines').
  PyObject* lines = PyDict_GetItemWithError(d.ptr(), py::str("lines").ptr());
  if (!lines) {
    if (PyErr_Occurred()) throw py::error_already_set();
    PyErr_SetObject(PyExc_KeyError, py::str("lines").ptr());
    throw py::error_already_set();
  }
  if (lines != Py_None && !PyList_Check(lines)) {
    py_util::raise(PyExc_TypeError,
                   "the reply's \"lines\" must be a list or null, not " + py_util::type_name(lines));
  }
  return py::reinterpret_borrow<py::object>(lines);
}

void print_degrade(std::string_view what, const TransportFailure& f) {
  // The message already starts with the proxy path and has its secrets replaced; `what` is joined
  // to it with nothing between, so it has to carry its own separator.
  py_util::print("[proxyrelay] " + std::string(what) + f.message);
}

}  // namespace vm::proxyrelay
