// The LLM provider table and what is built from it: the configuration of
// one call, an OpenAI-protocol client, and the one Anthropic Messages call.
// The vendor client libraries are imported only inside the operation that
// needs them.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

namespace vm::providers {

namespace py = pybind11;

struct Row {
  const char* name;
  const char* base_url;  // nullptr: OpenAI's own endpoint
  const char* default_model;
  bool use_responses_api;
  const char* json_mode;  // nullptr: ask without a JSON response format
};

// The OpenAI-protocol providers, in table order.
const std::vector<Row>& table();
extern const char* const kAnthropicDefaultModel;

// The dataclass ProviderConfig, built once when the module loads.
py::object make_provider_config_class();

// provider, api_key, model: str or None (checked by the caller).
py::object resolve_provider(py::handle config_class, py::handle provider, py::handle api_key, py::handle model);

py::object get_openai_client(py::handle cfg);

// max_tokens already converted to int; the rest checked by the caller.
py::object call_anthropic(py::handle cfg, py::handle system, py::handle prompt, py::handle json_schema,
                          py::handle max_tokens);

}  // namespace vm::providers
