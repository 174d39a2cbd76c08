// tools.LLM.providers: the LLM provider table and configuration.
#include <pybind11/pybind11.h>

#include "common/argcheck.hpp"
#include "tools/LLM/providers/providers.hpp"

namespace py = pybind11;
using namespace vm;

PYBIND11_MODULE(providers, m) {
  m.doc() =
      "LLM providers for the local LLM calls.\n\n"
      "resolve_provider turns a provider name, key and model into a ProviderConfig; for the\n"
      "family 'openai' get_openai_client builds a client of the openai library pointed at the\n"
      "vendor's OpenAI-compatible endpoint, for 'anthropic' call_anthropic makes one Messages\n"
      "call. The vendor libraries are imported only by the operation that needs them.";

  py::object config_class = providers::make_provider_config_class();
  m.attr("ProviderConfig") = config_class;

  py::dict rows;
  for (const auto& r : providers::table()) {
    py::dict row;
    row["base_url"] = r.base_url ? py::object(py::str(r.base_url)) : py::object(py::none());
    row["default_model"] = r.default_model;
    row["use_responses_api"] = r.use_responses_api;
    row["json_mode"] = r.json_mode ? py::object(py::str(r.json_mode)) : py::object(py::none());
    rows[r.name] = row;
  }
  m.attr("_OPENAI_COMPATIBLE") = rows;
  m.attr("_ANTHROPIC_DEFAULT_MODEL") = providers::kAnthropicDefaultModel;

  // The configuration class travels with the function, so a resolved
  // configuration is always of the class the module was loaded with.
  m.def(
      "resolve_provider",
      [config_class](py::object provider, py::object api_key, py::object model) {
        argcheck::str_or_none(provider, "provider");
        argcheck::str_or_none(api_key, "api_key");
        argcheck::str_or_none(model, "model");
        return providers::resolve_provider(config_class, provider, api_key, model);
      },
      py::arg("provider"), py::arg("api_key"), py::arg("model") = py::none(),
      "Returns a new ProviderConfig for the provider name, key and model (each str or None).");

  m.def("get_openai_client", &providers::get_openai_client, py::arg("cfg"),
        "Returns a new openai.OpenAI client for a configuration of family 'openai'.");

  m.def(
      "call_anthropic",
      [](py::object cfg, py::object system, py::object prompt, py::object json_schema, py::object max_tokens) {
        argcheck::str(system, "system");
        argcheck::str(prompt, "prompt");
        argcheck::dict(json_schema, "json_schema");
        py::object tokens = argcheck::to_int(max_tokens, "max_tokens");
        return providers::call_anthropic(cfg, system, prompt, json_schema, tokens);
      },
      py::arg("cfg"), py::arg("system"), py::arg("prompt"), py::arg("json_schema"), py::arg("max_tokens") = 16000,
      "Makes one Anthropic Messages call asking for JSON that follows json_schema and returns the\n"
      "answer's text unparsed.");
}
