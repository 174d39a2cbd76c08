// The settings of an LLM call that travel unchanged from the rewrite
// operations down to the back end (the backend's LLM proxy, or the local
// prompt module), with the one checker every operation uses and the
// parameter texts and annotations their signatures share.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

namespace vm::llm {

namespace py = pybind11;

// The default model of the refactor core and of the document and tree
// rewrites.
inline constexpr const char* kDefaultModel = "gpt-5";
// The default model of the operations on one named function (its rewrite
// into a document, the rewrite of target functions, test generation).
inline constexpr const char* kPerFunctionModel = "gpt-4o";

// "model='<model>'" for a signature's parameter list.
std::string model_param(const char* model);

// Where the backend's LLM proxy is reached for one runner.
struct Connection {
  py::object backend_url;  // str
  py::object runner_id;    // int
  py::object token;        // str
};

// A connection whose three parts must be given: backend_url and token
// exactly str, runner_id any real number (made an int); TypeError naming
// the parameter otherwise.
Connection check_connection(py::handle backend_url, py::handle runner_id, py::handle token);

// The optional proxy parameters of an LLM operation (proxyrelay_backend_url,
// proxyrelay_runner_id, proxyrelay_token): str or None, a real number (made
// an int) or None, str or None; TypeError naming the parameter otherwise.
Connection check_proxy_params(py::handle backend_url, py::handle runner_id, py::handle token);

// True when a proxy URL is given and not empty: the call goes through the
// backend's LLM proxy.
bool proxied(const py::object& backend_url);

struct Settings {
  py::object model, api_key, provider, objective;
  bool verbose = false;
  // The backend's LLM proxy (each part may be None); a non-empty URL sends
  // the call through it.
  Connection proxy;

  // Refuses wrong types (TypeError naming the parameter, in this order):
  // model and objective str; api_key, provider, proxy URL and token str or
  // None (the proxy's parameters are named proxyrelay_*); the runner id any
  // real number (made an int) or None. verbose is read by its truth value.
  static Settings check(py::handle model, py::handle api_key, py::handle provider, py::handle objective,
                        py::handle verbose, py::handle backend_url = py::none(), py::handle runner_id = py::none(),
                        py::handle token = py::none());

  bool proxied() const;

  // The keyword arguments of refactor_function_lines: model, api_key,
  // provider, objective, verbose when `with_verbose`, and the three
  // proxyrelay_* settings.
  py::dict refactor_kwargs(bool with_verbose) const;
};

using Annotations = std::vector<std::pair<std::string, std::string>>;
// Annotations of model, api_key, provider, verbose, objective.
const Annotations& settings_annotations();
// Annotations of the three proxyrelay_* parameters.
const Annotations& proxy_annotations();
// The parts joined, in order.
Annotations join(std::initializer_list<Annotations> parts);

}  // namespace vm::llm
