/*
 * Validates and carries the settings of one LLM call. Settings::check runs every check before
 * storing anything, so the first wrong argument decides the TypeError. It then keeps the caller's
 * own objects, except the runner id, which is the object the int conversion returns.
 * refactor_kwargs turns them back into keyword arguments, and the annotation tables, built once,
 * are joined in the order given to assemble signatures.
 */
#include "tools/LLM/llmcommon/settings.hpp"

#include "common/argcheck.hpp"
#include "common/pyutil.hpp"

namespace vm::llm {

using py_util::borrow;

// For example model_param(kDefaultModel) yields model='gpt-5'; the name is pasted between the
// quotes as it is.
std::string model_param(const char* model) { return std::string("model='") + model + "'"; }

Connection check_connection(py::handle backend_url, py::handle runner_id, py::handle token) {
  argcheck::str(backend_url, "backend_url");
  py::object rid = argcheck::to_int(runner_id, "runner_id");
  argcheck::str(token, "token");
  return {borrow(backend_url), rid, borrow(token)};
}

Connection check_proxy_params(py::handle backend_url, py::handle runner_id, py::handle token) {
  argcheck::str_or_none(backend_url, "proxyrelay_backend_url");
  py::object rid = argcheck::to_int_or_none(runner_id, "proxyrelay_runner_id");
  argcheck::str_or_none(token, "proxyrelay_token");
  return {borrow(backend_url), rid, borrow(token)};
}

// Only the URL decides: a runner id or token without a URL, or an empty URL, keeps the call local.
// The length is read without a type test, so a URL that is not None must already be a str, as
// check_proxy_params requires.
bool proxied(const py::object& backend_url) {
  return !backend_url.is_none() && PyUnicode_GET_LENGTH(backend_url.ptr()) > 0;
}

Settings Settings::check(py::handle model, py::handle api_key, py::handle provider, py::handle objective,
                         py::handle verbose, py::handle backend_url, py::handle runner_id, py::handle token) {
  argcheck::str(model, "model");
  argcheck::str_or_none(api_key, "api_key");
  argcheck::str_or_none(provider, "provider");
  argcheck::str(objective, "objective");
  // verbose is read after the four str checks and before the proxy checks, so a truth test that
  // raises comes ahead of any proxyrelay_* error.
  bool flag = argcheck::to_bool(verbose);
  Connection proxy = check_proxy_params(backend_url, runner_id, token);
  Settings s;
  s.model = borrow(model);
  s.api_key = borrow(api_key);
  s.provider = borrow(provider);
  s.objective = borrow(objective);
  s.verbose = flag;
  s.proxy = std::move(proxy);
  return s;
}

bool Settings::proxied() const { return llm::proxied(proxy.backend_url); }

// When with_verbose is false the verbose key is left out entirely, so the callee's own default
// applies.
py::dict Settings::refactor_kwargs(bool with_verbose) const {
  py::dict kw;
  kw["model"] = model;
  kw["api_key"] = api_key;
  kw["provider"] = provider;
  kw["objective"] = objective;
  if (with_verbose) kw["verbose"] = py::bool_(verbose);
  kw["proxyrelay_backend_url"] = proxy.backend_url;
  kw["proxyrelay_runner_id"] = proxy.runner_id;
  kw["proxyrelay_token"] = proxy.token;
  return kw;
}

const Annotations& settings_annotations() {
  static const Annotations a = {{"model", "str"}, {"api_key", "Optional[str]"}, {"provider", "Optional[str]"},
                                {"verbose", "bool"}, {"objective", "str"}};
  return a;
}

const Annotations& proxy_annotations() {
  static const Annotations a = {{"proxyrelay_backend_url", "Optional[str]"}, {"proxyrelay_runner_id", "Optional[int]"},
                                {"proxyrelay_token", "Optional[str]"}};
  return a;
}

Annotations join(std::initializer_list<Annotations> parts) {
  Annotations out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace vm::llm
