/*
 * Resolves which LLM vendor and settings a call uses and makes the vendor calls. A static table of
 * OpenAI-protocol providers feeds resolve_provider, which fills a ProviderConfig dataclass built
 * at run time. Its family field then selects the path: get_openai_client accepts only family
 * 'openai' and builds a client from base_url and api_key, while call_anthropic sends one Messages
 * request and returns the first text block. Keys come from the arguments or, for the two default
 * vendors, from environment variables read at call time.
 */
#include "tools/LLM/providers/providers.hpp"

#include "common/pyutil.hpp"
#include "common/text.hpp"

namespace vm::providers {

// resolve_provider falls back to the first row for unknown names, so the "openai" row must stay
// first; this order is also the order of the exported dict.
const std::vector<Row>& table() {
  static const std::vector<Row> rows = {
      {"openai", nullptr, "gpt-4o", true, "json_object"},
      {"kimi", "https://api.moonshot.ai/v1", "kimi-k3", false, "json_object"},
      {"xai", "https://api.x.ai/v1", "grok-4.5", false, "json_object"},
      {"deepseek", "https://api.deepseek.com", "deepseek-v4-pro", false, "json_object"},
      {"mistral", "https://api.mistral.ai/v1", "mistral-large-latest", false, "json_object"},
      {"gemini", "https://generativelanguage.googleapis.com/v1beta/openai/", "gemini-3.5-flash", false, nullptr},
      {"openrouter", "https://openrouter.ai/api/v1", "openrouter/auto-beta", false, nullptr},
  };
  return rows;
}

const char* const kAnthropicDefaultModel = "claude-opus-5";

namespace {

py::object str_or_none(const char* s) { return s ? py::object(py::str(s)) : py::object(py::none()); }

// A str argument that is neither None nor empty.
bool given(py::handle v) { return !v.is_none() && PyUnicode_GetLength(v.ptr()) > 0; }

// os.environ.get(name, "") at this moment.
py::object env(const char* name) { return py::module_::import("os").attr("environ").attr("get")(name, ""); }

// A linear, case-sensitive exact match, where the first of two rows with one name wins; for
// example "OpenAI" matches nothing and takes the fallback.
const Row* find_row(const std::string& name) {
  for (const Row& r : table())
    if (name == r.name) return &r;
  return nullptr;
}

// Raises type(message) with both __cause__ and __context__ set to cause, as a raise ... from
// inside an except block would. Each setter takes over one reference, hence the two inc_ref calls.
[[noreturn]] void raise_from(PyObject* type, const std::string& message, py::handle cause) {
  py::object exc = py::reinterpret_borrow<py::object>(type)(text::to_py(message));
  PyException_SetCause(exc.ptr(), cause.inc_ref().ptr());
  PyException_SetContext(exc.ptr(), cause.inc_ref().ptr());
  PyErr_SetObject(type, exc.ptr());
  throw py::error_already_set();
}

}  // namespace

py::object make_provider_config_class() {
  py::module_ dataclasses = py::module_::import("dataclasses");
  py::object optional_str = py::module_::import("typing").attr("Optional")[py::type::of(py::str())];
  py::object field = dataclasses.attr("field");
  py::object str_t = py::type::of(py::str());
  py::object bool_t = py::type::of(py::bool_());
  // make_dataclass needs fields without defaults ahead of those with defaults, so the four
  // required fields come first and give the positional order provider, family, api_key, model.
  py::list fields;
  fields.append(py::make_tuple("provider", str_t));
  fields.append(py::make_tuple("family", str_t));
  // The key stays out of the text form: configurations end up in logs.
  fields.append(py::make_tuple("api_key", str_t, field(py::arg("repr") = false)));
  fields.append(py::make_tuple("model", str_t));
  fields.append(py::make_tuple("base_url", optional_str, field(py::arg("default") = py::none())));
  fields.append(py::make_tuple("use_responses_api", bool_t, field(py::arg("default") = false)));
  fields.append(py::make_tuple("json_mode", optional_str, field(py::arg("default") = "json_object")));
  py::object cls = dataclasses.attr("make_dataclass")("ProviderConfig", fields);
  cls.attr("__module__") = "tools.LLM.providers";
  return cls;
}

py::object resolve_provider(py::handle config_class, py::handle provider, py::handle api_key, py::handle model) {
  py::object cls = py::reinterpret_borrow<py::object>(config_class);
  // None or an empty string means the default vendor: provider="" resolves exactly like
  // provider="openai".
  std::string name = given(provider) ? text::to_utf8(provider) : std::string("openai");

  // Anthropic is tested before the table, where it has no row; base_url, use_responses_api and
  // json_mode keep the dataclass defaults (None, False, "json_object"). An unset environment key
  // gives an empty api_key, not an error.
  if (name == "anthropic") {
    py::object key = given(api_key) ? py::reinterpret_borrow<py::object>(api_key) : env("ANTHROPIC_API_KEY");
    py::object mdl = given(model) ? py::reinterpret_borrow<py::object>(model) : py::str(kAnthropicDefaultModel);
    return cls(py::arg("provider") = "anthropic", py::arg("family") = "anthropic", py::arg("api_key") = key,
               py::arg("model") = mdl);
  }

  const Row* row = find_row(name);
  py::object key;
  // Example: provider="foo", api_key="k" gives provider "openai" with that row's base_url and
  // default model and api_key "", so the recorded name is the row's, not the one asked for.
  if (!row) {
    // An unknown name gets the "openai" row, but never a key: neither the
    // environment's OpenAI key nor the caller's, which was meant for
    // another vendor.
    row = &table().front();
    key = py::str("");
  } else if (given(api_key)) {
    key = py::reinterpret_borrow<py::object>(api_key);
  } else if (name == "openai") {
    key = env("OPENAI_API_KEY");
  } else {
    key = py::str("");
  }
  py::object mdl = given(model) ? py::reinterpret_borrow<py::object>(model) : py::str(row->default_model);
  return cls(py::arg("provider") = row->name, py::arg("family") = "openai", py::arg("api_key") = key,
             py::arg("model") = mdl, py::arg("base_url") = str_or_none(row->base_url),
             py::arg("use_responses_api") = row->use_responses_api,
             py::arg("json_mode") = str_or_none(row->json_mode));
}

py::object get_openai_client(py::handle cfg) {
  py::object family = cfg.attr("family");
  // Compared with != rather than as text, so a family that is not a str also gets ValueError, and
  // an error raised by the comparison itself propagates.
  int ne = PyObject_RichCompareBool(family.ptr(), py::str("openai").ptr(), Py_NE);
  if (ne < 0) throw py::error_already_set();
  if (ne) {
    std::string msg = "get_openai_client() called with family=" + text::to_utf8(py::repr(family)) +
                      ", expected 'openai'";
    py_util::raise(PyExc_ValueError, msg);
  }
  // from openai import OpenAI
  py::object openai = py::module_::import("openai");
  if (!py::hasattr(openai, "OpenAI")) py_util::raise(PyExc_ImportError, "cannot import name 'OpenAI' from 'openai'");
  py::object OpenAI = openai.attr("OpenAI");
  py::object base_url = cfg.attr("base_url");
  py::object api_key = cfg.attr("api_key");
  // A truth test, so a base_url of None or "" both leave the client on the library's own default
  // endpoint.
  int has_base = PyObject_IsTrue(base_url.ptr());
  if (has_base < 0) throw py::error_already_set();
  if (has_base) return OpenAI(py::arg("api_key") = api_key, py::arg("base_url") = base_url);
  return OpenAI(py::arg("api_key") = api_key);
}

py::object call_anthropic(py::handle cfg, py::handle system, py::handle prompt, py::handle json_schema,
                          py::handle max_tokens) {
  py::object anthropic;
  try {
    anthropic = py::module_::import("anthropic");
  } catch (py::error_already_set& e) {
    // Only an ImportError is replaced, by one naming the package to install and chained to the
    // original; other import failures pass through.
    if (!e.matches(PyExc_ImportError)) throw;
    raise_from(PyExc_ImportError,
               "the 'anthropic' provider requires the anthropic package - run `pip install anthropic`", e.value());
  }
  py::object client = anthropic.attr("Anthropic")(py::arg("api_key") = cfg.attr("api_key"));

  py::dict message;
  message["role"] = "user";
  message["content"] = prompt;
  py::list messages;
  messages.append(message);
  py::dict format;
  format["type"] = "json_schema";
  format["schema"] = json_schema;
  py::dict output_config;
  output_config["format"] = format;
  py::object response = client.attr("messages").attr("create")(
      py::arg("model") = cfg.attr("model"), py::arg("max_tokens") = max_tokens, py::arg("system") = system,
      py::arg("messages") = messages, py::arg("output_config") = output_config);

  py::object stop_reason = response.attr("stop_reason");
  // The refusal test comes before the content is read, so a refused request never reaches the
  // empty-text error below.
  int refused = PyObject_RichCompareBool(stop_reason.ptr(), py::str("refusal").ptr(), Py_EQ);
  if (refused < 0) throw py::error_already_set();
  if (refused) {
    py::object details = py::getattr(response, "stop_details", py::none());
    py::object category = details.is_none() ? py::none() : py::getattr(details, "category", py::none());
    // A missing stop_details, a missing or None category, or an empty one all report
    // "unspecified".
    int named = category.is_none() ? 0 : PyObject_IsTrue(category.ptr());
    if (named < 0) throw py::error_already_set();
    std::string cat = named ? text::to_utf8(py::str(category)) : std::string("unspecified");
    py_util::raise(PyExc_RuntimeError,
                   "Anthropic declined this request (refusal category: " + cat + ") - no content returned");
  }

  py::object text_value = py::str("");
  // Only the first block whose type is "text" is used; later text blocks are ignored, and with
  // none the empty default remains.
  for (py::handle block : response.attr("content")) {
    py::object type = block.attr("type");
    int is_text = PyObject_RichCompareBool(type.ptr(), py::str("text").ptr(), Py_EQ);
    if (is_text < 0) throw py::error_already_set();
    if (is_text) {
      text_value = block.attr("text");
      break;
    }
  }
  int non_empty = PyObject_IsTrue(text_value.ptr());
  if (non_empty < 0) throw py::error_already_set();
  if (!non_empty) {
    py_util::raise(PyExc_RuntimeError,
                   "Anthropic returned no text content (stop_reason: " + text::to_utf8(py::str(stop_reason)) + ")");
  }
  return text_value;
}

}  // namespace vm::providers
