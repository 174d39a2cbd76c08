// The four proxied LLM operations: the request body in parameter order,
// the exchange, and the reading of the answer, with the fallback and its
// one printed line when the exchange fails.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "runner/proxyrelay/transport.hpp"
#include "tools/LLM/llmcommon/settings.hpp"

namespace vm::proxyrelay {

namespace py = pybind11;

// Module-level objects the operations need at call time.
struct ModuleRefs {
  py::handle module;          // runner.proxyrelay (kept alive for the process)
  py::handle proxyrelay_error;
};
ModuleRefs& refs();

// The three connection parameters, checked (shared with the LLM modules).
using llm::Connection;
using llm::check_connection;

using Fields = std::vector<std::pair<const char*, py::object>>;

// The JSON text of an object with these members in this order, as
// json.dumps writes it with default settings.
std::string request_body(const Fields& fields);

// One exchange: raises LLMProviderError and lets other errors through;
// throws TransportFailure for a transport failure.
py::object exchange(const Connection& c, std::string_view path, const std::string& body, const Secrets& secrets);

// The reply's "lines": a list, or None for null.
py::object reply_lines(py::handle reply);

// Prints "[proxyrelay] " + what + the failure's message.
void print_degrade(std::string_view what, const TransportFailure& f);

}  // namespace vm::proxyrelay
