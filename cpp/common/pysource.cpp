#include "common/pysource.hpp"

#include "common/text.hpp"

namespace vm::pysource {

namespace {

// Skips \s* from i; returns the new position.
size_t skip_space(std::string_view s, size_t i) {
  while (i < s.size()) {
    size_t j = i;
    if (!text::is_space(text::next_cp(s, j))) break;
    i = j;
  }
  return i;
}

bool is_ascii_letter_or_underscore(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Position of the closing delimiter `delim` at or after i, honouring
// backslash escapes; npos when the line does not close it.
size_t find_close(std::string_view s, size_t i, std::string_view delim) {
  while (i < s.size()) {
    if (s[i] == '\\') {
      i += 2;
      continue;
    }
    if (s.compare(i, delim.size(), delim) == 0) return i;
    ++i;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> def_line_name(std::string_view line) {
  std::string_view s = line;
  size_t i = skip_space(s, 0);
  if (s.compare(i, 3, "def") != 0) return std::nullopt;
  i += 3;
  size_t after_def = skip_space(s, i);
  if (after_def == i) return std::nullopt;
  i = after_def;
  if (i >= s.size() || !is_ascii_letter_or_underscore(s[i])) return std::nullopt;
  size_t name_start = i++;
  while (i < s.size()) {
    size_t j = i;
    if (!text::is_word(text::next_cp(s, j))) break;
    i = j;
  }
  std::string_view name = s.substr(name_start, i - name_start);
  i = skip_space(s, i);
  if (i >= s.size() || s[i] != '(') return std::nullopt;
  // Some ")" after the "(" on the same line (".*" stops at a line feed),
  // then \s* (which may cross line feeds), then ":" or "->" and a ":" later
  // on that line.
  size_t line_end = s.find('\n', i + 1);
  for (size_t p = s.find(')', i + 1); p != std::string_view::npos && p < line_end; p = s.find(')', p + 1)) {
    size_t k = skip_space(s, p + 1);
    if (k < s.size() && s[k] == ':') return name;
    if (s.compare(k, 2, "->") == 0) {
      size_t colon = s.find(':', k + 2);
      if (colon != std::string_view::npos && colon < s.find('\n', k + 2)) return name;
    }
  }
  return std::nullopt;
}

void LocCounter::scan_code(std::string_view s, size_t i) {
  while (i < s.size()) {
    char c = s[i];
    if (c == '#') return;
    if (c == '"' || c == '\'') {
      if (i + 2 < s.size() && s[i + 1] == c && s[i + 2] == c) {
        std::string_view delim = s.substr(i, 3);
        size_t close = find_close(s, i + 3, delim);
        if (close == std::string_view::npos) {
          open_delim_ = std::string(delim);
          open_is_doc_ = false;
          return;
        }
        i = close + 3;
        continue;
      }
      size_t close = find_close(s, i + 1, std::string_view(&s[i], 1));
      if (close == std::string_view::npos) return;
      i = close + 1;
      continue;
    }
    ++i;
  }
}

void LocCounter::feed(std::string_view line) {
  std::string_view s = text::strip(line);
  if (!open_delim_.empty()) {
    bool doc = open_is_doc_;
    size_t close = find_close(s, 0, open_delim_);
    // A line of a string opened after code is code, unless it starts with
    // "#" (a comment line of a verbose pattern still reads as a comment).
    if (!doc && !s.empty() && s[0] != '#') ++count;
    if (close == std::string_view::npos) return;
    open_delim_.clear();
    scan_code(s, close + 3);
    return;
  }
  if (s.empty() || s[0] == '#') return;
  if (s.substr(0, 3) == "\"\"\"" || s.substr(0, 3) == "'''") {
    std::string_view delim = s.substr(0, 3);
    size_t close = find_close(s, 3, delim);
    if (close == std::string_view::npos) {
      open_delim_ = std::string(delim);
      open_is_doc_ = true;
      return;
    }
    scan_code(s, close + 3);
    return;
  }
  ++count;
  scan_code(s, 0);
}

size_t loc_no_comments(const std::vector<std::string_view>& lines) {
  LocCounter c;
  for (auto l : lines) c.feed(l);
  return c.count;
}

std::vector<std::string> file_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view l : text::split_source_lines(text, true)) lines.emplace_back(l);
  return lines;
}

std::string chomp(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace vm::pysource
