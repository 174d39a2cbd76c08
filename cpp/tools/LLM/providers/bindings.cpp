// tools.LLM.providers: the LLM provider table and configuration.
#include <pybind11/pybind11.h>

#include "common/module_init.hpp"
#include "common/argcheck.hpp"
#include "common/pyfunc.hpp"
#include "tools/LLM/providers/providers.hpp"

namespace py = pybind11;
using namespace vm;

VELMORA_MODULE(VELMORA_MODULE_NAME, m) {
  m.doc() =
      "LLM providers for the local LLM calls.\n\n"
      "resolve_provider turns a provider name, key and model into a ProviderConfig; for the\n"
      "family 'openai' get_openai_client builds a client of the openai library pointed at the\n"
      "vendor's OpenAI-compatible endpoint, for 'anthropic' call_anthropic makes one Messages\n"
      "call. The vendor libraries are imported only by the operation that needs them.";

  // The class is created once per module load; the same object is exported as ProviderConfig and
  // captured by the resolve_provider closure below, so both always name the same class.
  py::object config_class = providers::make_provider_config_class();
  m.attr("ProviderConfig") = config_class;

  // A snapshot of the C++ table as {name: {base_url, default_model, use_responses_api,
  // json_mode}}, with null texts turned into None; resolve_provider reads the C++ table, so
  // editing this dict changes nothing it returns.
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
  // Anthropic has no row in the table, since resolve_provider handles that name separately, so its
  // default model is exported on its own.
  m.attr("_ANTHROPIC_DEFAULT_MODEL") = providers::kAnthropicDefaultModel;

  // The configuration class travels with the function, so a resolved
  // configuration is always of the class the module was loaded with.
  pyfunc::define(m, {"resolve_provider", "provider, api_key, model=None",
                     {{"provider", "str | None"}, {"api_key", "str | None"}, {"model", "str | None"},
                      {"return", "ProviderConfig"}},
                     "Returns a new ProviderConfig for the provider name, key and model (each str or None)."},
                 py::cpp_function([config_class](py::object provider, py::object api_key, py::object model) {
                   // The three checks run before any lookup, in parameter order, so the first
                   // wrong type names its own parameter.
                   argcheck::str_or_none(provider, "provider");
                   argcheck::str_or_none(api_key, "api_key");
                   argcheck::str_or_none(model, "model");
                   return providers::resolve_provider(config_class, provider, api_key, model);
                 }));

  // Bound with no checks here: get_openai_client tests the family itself and raises ValueError for
  // anything but 'openai'.
  pyfunc::define(m, {"get_openai_client", "cfg", {{"cfg", "ProviderConfig"}},
                     "Returns a new openai.OpenAI client for a configuration of family 'openai'."},
                 py::cpp_function(&providers::get_openai_client));

  pyfunc::define(m, {"call_anthropic", "cfg, system, prompt, json_schema, max_tokens=16000",
                     {{"cfg", "ProviderConfig"}, {"system", "str"}, {"prompt", "str"}, {"json_schema", "dict"},
                      {"max_tokens", "int"}, {"return", "str"}},
                     "Makes one Anthropic Messages call asking for JSON that follows json_schema and returns the\n"
                     "answer's text unparsed."},
                 py::cpp_function([](py::object cfg, py::object system, py::object prompt, py::object json_schema,
                                     py::object max_tokens) {
                   // cfg is passed on unchecked; the other four are checked in parameter order,
                   // and max_tokens goes on as the int the conversion returns, not as given.
                   argcheck::str(system, "system");
                   argcheck::str(prompt, "prompt");
                   argcheck::dict(json_schema, "json_schema");
                   py::object tokens = argcheck::to_int(max_tokens, "max_tokens");
                   return providers::call_anthropic(cfg, system, prompt, json_schema, tokens);
                 }));
}
