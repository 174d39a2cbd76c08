/*
 * Builds and runs the git commands for clones and fetches that send a token as an HTTP header.
 * remote turns a URL and a token into a Remote. Its header setting is keyed by the URL's scheme
 * and host (split_url, extraheader_config), and its secrets list holds the token and its Base64
 * form. clone and fetch turn a Remote into a GitCall and hand it to run_git. run_git adds the
 * header and the low-speed limits to the allowed environment through environment_with, runs git,
 * and on a non-zero exit raises RuntimeError with a redacted, shortened standard error.
 */
#include "tools/repofetch/gitfetch.hpp"

#include <pybind11/pybind11.h>

#include <cerrno>

#include "common/git.hpp"
#include "common/proc.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "common/textmode.hpp"

namespace vm::repofetch {

namespace py = pybind11;

namespace {

// Counted in code points, not bytes, when run_git trims standard error.
constexpr size_t kStderrTail = 2000;
constexpr std::string_view kRedacted = "***";

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_scheme_char(char c) {
  return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Returns the value of the first NAME=value entry; an entry that is exactly NAME without '=' does
// not match, while NAME= gives an empty value.
std::optional<std::string_view> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env)
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      return std::string_view(e).substr(name.size() + 1);
  return std::nullopt;
}

// GIT_CONFIG_COUNT as git reads it: a plain decimal count.
std::optional<unsigned long> parse_count(std::string_view s) {
  // At most nine digits keep n below 10^9, within any unsigned long; empty text, signs, spaces or
  // longer text give nullopt, e.g. "3" gives 3 and "+3" gives nullopt.
  if (s.empty() || s.size() > 9) return std::nullopt;
  unsigned long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  return n;
}

}  // namespace

UrlHead split_url(std::string_view url) {
  // urlsplit: lstrip the WHATWG C0-control-or-space set, drop tab/CR/LF.
  size_t start = 0;
  while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20) ++start;
  // The unsigned comparison strips every leading byte up to 0x20 while keeping UTF-8 lead bytes;
  // tab, CR and LF are then dropped anywhere, so "ht\ttps:" reads as "https:".
  std::string u;
  u.reserve(url.size() - start);
  for (size_t i = start; i < url.size(); ++i)
    if (url[i] != '\t' && url[i] != '\r' && url[i] != '\n') u.push_back(url[i]);

  UrlHead head;
  std::string_view rest = u;
  size_t colon = rest.find(':');
  // Since 3.11.1 a scheme must start with an ASCII letter; 3.10 takes any
  // run of scheme characters.
#if PY_VERSION_HEX >= 0x030B0100
  bool first_ok = colon != std::string_view::npos && is_ascii_alpha(rest[0]);
#else
  bool first_ok = true;
#endif
  if (colon != std::string_view::npos && colon > 0 && first_ok) {
    bool ok = true;
    for (size_t i = 0; i < colon && ok; ++i) ok = is_scheme_char(rest[i]);
    if (ok) {
      head.scheme = text::ascii_lower(rest.substr(0, colon));
      rest = rest.substr(colon + 1);
    }
  }
  // The netloc exists only after "//" and runs to the first '/', '?' or '#', or to the end; unlike
  // the scheme it keeps its case.
  if (rest.substr(0, 2) == "//") {
    size_t end = rest.find_first_of("/?#", 2);
    head.netloc = std::string(rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2));
  }
  return head;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Exactly four characters per started group of three bytes, e.g. 4 bytes give 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Each whole 3-byte group becomes 24 bits split into four 6-bit indexes: "Man" gives "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t left = bytes.size() - i;
  // One or two trailing bytes are zero-padded and the missing characters written as '=': "Ma"
  // gives "TWE=", "M" gives "TQ==".
  if (left) {
    unsigned v = at(i) << 16;
    if (left == 2) v |= at(i + 1) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

HeaderSetting extraheader_config(std::string_view url, std::string_view credentials_b64) {
  UrlHead head = split_url(url);
  std::string scope = head.scheme + "://" + head.netloc + "/";
  return {"http." + scope + ".extraheader", "AUTHORIZATION: basic " + std::string(credentials_b64)};
}

std::vector<HeaderSetting> low_speed_settings() {
  return {{"http.lowSpeedLimit", "1000"}, {"http.lowSpeedTime", "60"}};
}

std::vector<std::string> environment_with(const std::vector<std::string>& base,
                                          const std::vector<HeaderSetting>& settings) {
  // Numbering continues after an existing GIT_CONFIG_COUNT, so inherited settings keep their
  // slots; an unparsable count is treated as 0.
  unsigned long first = 0;
  if (auto existing = env_value(base, "GIT_CONFIG_COUNT")) first = parse_count(*existing).value_or(0);
  const std::string count_name = "GIT_CONFIG_COUNT";
  std::vector<std::string> key_names, value_names;
  for (size_t i = 0; i < settings.size(); ++i) {
    key_names.push_back("GIT_CONFIG_KEY_" + std::to_string(first + i));
    value_names.push_back("GIT_CONFIG_VALUE_" + std::to_string(first + i));
  }
  // The names the new entries will define; inherited entries with these names are dropped so no
  // name appears twice.
  auto replaced = [&](std::string_view name) {
    if (name == count_name) return true;
    for (size_t i = 0; i < settings.size(); ++i)
      if (name == key_names[i] || name == value_names[i]) return true;
    return false;
  };
  std::vector<std::string> env;
  env.reserve(base.size() + 1 + 2 * settings.size());
  // Kept entries stay in their original order; an entry without '=' is named by its whole text.
  for (const auto& e : base) {
    std::string_view name = std::string_view(e).substr(0, e.find('='));
    if (!replaced(name)) env.push_back(e);
  }
  // An inherited count of 2 and three settings give GIT_CONFIG_COUNT=5 with KEY_2 to KEY_4 and
  // VALUE_2 to VALUE_4, while the inherited KEY_0 and KEY_1 pairs stay in effect.
  env.push_back(count_name + "=" + std::to_string(first + settings.size()));
  for (size_t i = 0; i < settings.size(); ++i) {
    env.push_back(key_names[i] + "=" + settings[i].key);
    env.push_back(value_names[i] + "=" + settings[i].value);
  }
  return env;
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  // Secrets are replaced with "***" in list order; empty ones are skipped.
  for (const auto& s : secrets)
    if (!s.empty()) text = text::replace_all(text, s, kRedacted);
  return text;
}

void run_git(const GitCall& call) {
  git::Call c{call.argv, call.cwd, std::nullopt, false};
  std::vector<HeaderSetting> settings;
  if (call.header) settings.push_back(*call.header);
  if (call.transfer_limits) {
    for (auto& s : low_speed_settings()) settings.push_back(std::move(s));
  }
  // An explicit environment from git::allowed_environ() is set only when there is something to
  // add; otherwise c.env stays as git::Call was built.
  if (!settings.empty()) c.env = environment_with(git::allowed_environ(), settings);
  git::Output r = git::run(c);
  if (r.returncode == 0) return;

  // Redaction runs on the whole decoded text before trimming, so a secret straddling the
  // 2000-character cut is still removed in full.
  std::string err = redact(textmode::decode_lenient_utf8(r.err), call.secrets);
  std::string_view stripped = text::strip(err);
  size_t n = text::cp_len(stripped);
  // cp_offset turns a code-point index into a byte offset, so the cut never splits a UTF-8
  // sequence: 2500 code points keep the last 2000, starting at code point 500.
  if (n > kStderrTail) stripped = stripped.substr(text::cp_offset(stripped, n - kStderrTail));
  std::string message = call.action + " failed (exit " + std::to_string(r.returncode) + "):\n" + std::string(stripped);

  // raise RuntimeError(message) from None
  py::object exc = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(text::to_py(message));
  PyException_SetCause(exc.ptr(), nullptr);  // also sets __suppress_context__
  // PyErr_SetObject with an instance raises that very instance, and error_already_set carries it
  // back through pybind11 to the caller.
  PyErr_SetObject(PyExc_RuntimeError, exc.ptr());
  throw py::error_already_set();
}

Remote remote(std::string_view url_utf8, std::string_view token_utf8, std::string_view credentials_b64) {
  auto fs = [](std::string_view utf8) { return text::fspath(text::to_py(utf8)); };
  // url is the file-system form put on git's command line, url_utf8 the text form; without a
  // token, header stays nullopt and secrets stays empty.
  Remote r{fs(url_utf8), std::string(url_utf8), std::nullopt, {}};
  if (token_utf8.empty()) return r;
  HeaderSetting h = extraheader_config(url_utf8, credentials_b64);
  // Key and value are converted to file-system bytes, the form GitCall expects for every text
  // field except action and secrets.
  r.header = HeaderSetting{fs(h.key), fs(h.value)};
  // Both the raw token and its Base64 credentials are redacted; the credentials are what git
  // receives inside the header value.
  r.secrets = {std::string(token_utf8), std::string(credentials_b64)};
  return r;
}

void clone(const Remote& r, const std::string& dest, const std::optional<std::string>& branch,
           const std::optional<std::string>& depth) {
  // cwd nullopt runs git in the current folder, and transfer_limits is on so the low-speed
  // settings go along.
  GitCall call{{"git", "clone"}, std::nullopt, "git clone", r.header, true, r.secrets};
  if (depth) call.argv.push_back("--depth=" + *depth);
  if (branch) {
    call.argv.push_back("--branch");
    call.argv.push_back(*branch);
  }
  // "--" ends option parsing, so a url or dest that begins with '-' is still taken as a positional
  // argument.
  call.argv.push_back("--");
  call.argv.push_back(r.url);
  call.argv.push_back(dest);
  run_git(call);
}

void fetch(const Remote& r, const std::string& dest, const std::string& ref, const std::optional<std::string>& depth) {
  // Runs inside dest and fetches from the clone's origin remote; r.url is not on the command line
  // and only scoped the header when remote built r.
  GitCall call{{"git", "fetch"}, dest, "git fetch", r.header, true, r.secrets};
  if (depth) call.argv.push_back("--depth=" + *depth);
  call.argv.push_back("--");
  call.argv.push_back("origin");
  call.argv.push_back(ref);
  run_git(call);
}

}  // namespace vm::repofetch
