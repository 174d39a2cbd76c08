// Clone and fetch with the access token sent as an HTTP header.
//
// The token never travels in the URL, on git's command line or in the
// clone's configuration: git receives the header setting through its
// environment (GIT_CONFIG_COUNT / GIT_CONFIG_KEY_<n> / GIT_CONFIG_VALUE_<n>),
// which other local users cannot read, and failure texts have the token and
// its Base64 form removed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vm::repofetch {

// The scheme and network location of a URL, split as the interpreter's
// urllib.parse.urlsplit splits them (leading C0 controls and spaces
// dropped, tab, CR and LF removed, scheme lower-cased when it starts with
// an ASCII letter and holds only scheme characters), without validating
// the URL.
struct UrlHead {
  std::string scheme;
  std::string netloc;
};
UrlHead split_url(std::string_view url);

// RFC 4648 Base64, standard alphabet, with padding.
std::string base64(std::string_view bytes);

// The http.<scope>.extraheader setting for `url` (UTF-8 text) and the
// Base64 form of "x-access-token:<token>".
struct HeaderSetting {
  std::string key;
  std::string value;
};
HeaderSetting extraheader_config(std::string_view url, std::string_view credentials_b64);

// One git invocation. Text fields are file-system bytes except `action` and
// `secrets`, which are UTF-8.
struct GitCall {
  std::vector<std::string> argv;
  std::optional<std::string> cwd;  // nullopt: the current folder
  std::string action;              // "git clone", "git fetch"
  std::optional<HeaderSetting> header;
  bool transfer_limits = false;      // low_speed_settings() go along
  std::vector<std::string> secrets;  // removed from any failure text
};

// git's own stall limit for clones and fetches: a transfer slower than
// 1000 bytes/s for 60 s in a row fails (a server that stops answering no
// longer holds the runner for ever), while a slow large clone goes on.
std::vector<HeaderSetting> low_speed_settings();

// The runner's environment with the settings appended as further
// GIT_CONFIG_* entries (after any the environment already declares).
std::vector<std::string> environment_with(const std::vector<std::string>& base,
                                          const std::vector<HeaderSetting>& settings);

// Runs git (common/git) with the runner's environment (plus the header and
// transfer settings) and standard input, capturing its standard error.
// Returns on exit code 0;
// otherwise raises RuntimeError "<action> failed (exit <code>):\n<tail>",
// tail being the last 2000 characters of the stripped, redacted standard
// error, with the exception's context suppressed. An error starting the
// process (no git, a missing folder) propagates as the interpreter's OSError.
void run_git(const GitCall& call);

// Where a clone or fetch goes to: the URL (file-system bytes and UTF-8) and,
// with a token, the header setting and the secrets to redact.
struct Remote {
  std::string url;       // file-system bytes
  std::string url_utf8;
  std::optional<HeaderSetting> header;  // file-system bytes
  std::vector<std::string> secrets;     // UTF-8
};
// The remote of `url` with the Base64 credentials of `token` (UTF-8), when
// the token is not empty.
Remote remote(std::string_view url_utf8, std::string_view token_utf8, std::string_view credentials_b64);

// git clone [--depth=<depth>] [--branch <branch>] -- <url> <dest>
void clone(const Remote& r, const std::string& dest, const std::optional<std::string>& branch,
           const std::optional<std::string>& depth);
// git fetch [--depth=<depth>] -- origin <ref>, in the clone at <dest>
void fetch(const Remote& r, const std::string& dest, const std::string& ref, const std::optional<std::string>& depth);

// Removes every occurrence of each non-empty secret from `text`.
std::string redact(std::string text, const std::vector<std::string>& secrets);

}  // namespace vm::repofetch
