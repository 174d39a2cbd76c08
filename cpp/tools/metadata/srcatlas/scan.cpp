#include "tools/metadata/srcatlas/scan.hpp"

#include "common/pysource.hpp"
#include "common/text.hpp"
#include "tools/metadata/srcatlas/re_classes.hpp"

namespace vm::srcatlas {

std::vector<std::string_view> split_lines_keepends(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

namespace {

// One letter of a keyword matched with re.IGNORECASE: the ASCII letter in
// either case, and for "i" also U+0130 and U+0131, which re's case folding
// treats as equal to it.
bool ci_letter_at(std::string_view s, size_t& i, char lower) {
  if (i >= s.size()) return false;
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    if (c == static_cast<unsigned char>(lower) || c == static_cast<unsigned char>(lower - 'a' + 'A')) {
      ++i;
      return true;
    }
    return false;
  }
  if (lower != 'i') return false;
  size_t j = i;
  char32_t cp = text::next_cp(s, j);
  if (cp == 0x130 || cp == 0x131) {
    i = j;
    return true;
  }
  return false;
}

bool ci_word_at(std::string_view s, size_t& i, std::string_view lower_word) {
  size_t j = i;
  for (char c : lower_word)
    if (!ci_letter_at(s, j, c)) return false;
  i = j;
  return true;
}

// \s+ from i: at least one white-space character, then as many as follow.
bool space_run(std::string_view s, size_t& i) {
  size_t j = skip_space(s, i);
  if (j == i) return false;
  i = j;
  return true;
}

// ".+" from i: the rest of the line up to a "\n" (at least one character).
bool rest_of_line(std::string_view s, size_t i, std::string_view* out) {
  size_t nl = s.find('\n', i);
  size_t end = nl == std::string_view::npos ? s.size() : nl;
  if (end == i) return false;
  *out = s.substr(i, end - i);
  return true;
}

std::string strip_copy(std::string_view s) { return std::string(text::strip(s)); }

// Text before the first occurrence of sep (all of s when absent).
std::string_view before(std::string_view s, std::string_view sep) {
  size_t p = s.find(sep);
  return p == std::string_view::npos ? s : s.substr(0, p);
}

}  // namespace

namespace {

size_t prev_start(std::string_view s, size_t j) {
  do {
    --j;
  } while (j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80);
  return j;
}

// "\s+(.+)" where the spaces start at kw_end and greedily run to i: ".+"
// takes the rest of the line from i; when nothing is left there, \s+ gives
// back characters, one at a time, until ".+" can start (not on a "\n").
bool spaces_then_rest(std::string_view s, size_t kw_end, size_t i, std::string_view* out) {
  if (rest_of_line(s, i, out)) return true;
  for (size_t k = i; k > kw_end;) {
    k = prev_start(s, k);
    if (k <= kw_end) break;
    if (rest_of_line(s, k, out)) return true;
  }
  return false;
}

}  // namespace

bool match_import_line(std::string_view s, std::string_view* names) {
  size_t i = skip_space(s, 0);
  if (!ci_word_at(s, i, "import")) return false;
  size_t kw_end = i;
  if (!space_run(s, i)) return false;
  return spaces_then_rest(s, kw_end, i, names);
}

bool match_from_line(std::string_view s, std::string_view* module, std::string_view* names) {
  size_t i = skip_space(s, 0);
  if (!ci_word_at(s, i, "from")) return false;
  if (!space_run(s, i)) return false;
  size_t mod_start = i, n;
  while (i < s.size()) {
    if (s[i] == '.') {
      ++i;
    } else if (word_at(s, i, &n)) {
      i = n;
    } else {
      break;
    }
  }
  if (i == mod_start) return false;
  *module = s.substr(mod_start, i - mod_start);
  if (!space_run(s, i)) return false;
  if (!ci_word_at(s, i, "import")) return false;
  size_t kw_end = i;
  if (!space_run(s, i)) return false;
  return spaces_then_rest(s, kw_end, i, names);
}

ImportScan scan_imports(const std::vector<std::string_view>& lines) {
  ImportScan out;
  for (std::string_view line : lines) {
    std::string_view stripped = text::strip(line);
    if (stripped.empty()) continue;
    if (auto name = pysource::def_line_name(stripped)) out.local_functions.emplace(*name);
    std::string_view names, module;
    if (match_import_line(stripped, &names)) {
      for (std::string_view segment : text::split(names, ",")) {
        std::string mod = strip_copy(segment);
        std::string head = strip_copy(before(mod, " as "));
        out.all_imported_modules.insert(std::string(before(head, ".")));
        size_t as = mod.find(" as ");
        if (as != std::string::npos) {
          std::string name = strip_copy(std::string_view(mod).substr(0, as));
          std::string alias = strip_copy(std::string_view(mod).substr(as + 4));
          // An empty name binds nothing.
          if (!alias.empty()) out.import_map.set(alias, name);
        } else if (!mod.empty()) {
          out.import_map.set(mod, mod);
        }
      }
    } else if (match_from_line(stripped, &module, &names)) {
      std::string module_name = strip_copy(module);
      out.all_imported_modules.insert(std::string(before(module_name, ".")));
      for (std::string_view segment : text::split(names, ",")) {
        std::string imp = strip_copy(segment);
        size_t as = imp.find(" as ");
        if (as != std::string::npos) {
          std::string alias = strip_copy(std::string_view(imp).substr(as + 4));
          if (!alias.empty()) out.direct_imports.set(alias, module_name);
        } else if (!imp.empty()) {
          // An unclosed parenthesised import ends its first line with a
          // comma; the empty name after it is no binding.
          out.direct_imports.set(imp, module_name);
        }
      }
    }
  }
  return out;
}

namespace {

bool is_blank(std::string_view line) { return text::strip(line).empty(); }

std::string_view code_form(std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

}  // namespace

std::vector<RawEntry> split_entries(const std::vector<std::string_view>& lines) {
  std::vector<RawEntry> out;
  long block_counter = 1;
  bool inside = false;
  RawEntry func;
  size_t current_indent = 0;
  std::vector<std::string_view> block_lines;
  long block_start = 0;

  auto emit_block = [&](long last) {
    RawEntry b;
    b.is_function = false;
    b.name = "block_" + std::to_string(block_counter++);
    b.start = block_start;
    b.end = last;
    b.code = std::move(block_lines);
    block_lines = {};
    out.push_back(std::move(b));
  };
  auto emit_function = [&](long last) {
    func.end = last;
    out.push_back(std::move(func));
    func = RawEntry{};
    inside = false;
  };

  long idx = 0;
  for (std::string_view line : lines) {
    ++idx;
    if (auto name = pysource::def_line_name(line)) {
      if (!block_lines.empty()) emit_block(idx - 1);
      if (inside) emit_function(idx - 1);
      func = RawEntry{};
      func.is_function = true;
      func.name = std::string(*name);
      func.start = idx;
      func.code.push_back(code_form(line));
      current_indent = text::indent_width(line);
      inside = true;
    } else if (inside) {
      if (is_blank(line) || text::indent_width(line) > current_indent) {
        func.code.push_back(code_form(line));
      } else {
        emit_function(idx - 1);
        block_lines.push_back(code_form(line));
        block_start = idx;
      }
    } else {
      if (is_blank(line)) continue;
      if (block_lines.empty()) block_start = idx;
      block_lines.push_back(code_form(line));
    }
  }
  long total = static_cast<long>(lines.size());
  if (inside) {
    emit_function(total);
  } else if (!block_lines.empty()) {
    emit_block(total);
  }
  return out;
}

std::string dedent(std::string_view text) {
  // Lines of spaces and tabs only are emptied; the margin is the longest
  // run of leading spaces and tabs common to every other non-empty line.
  std::vector<std::string_view> lines = text::split(text, "\n");
  std::vector<bool> emptied(lines.size(), false);
  bool have_margin = false;
  std::string_view margin;
  for (size_t k = 0; k < lines.size(); ++k) {
    std::string_view l = lines[k];
    size_t ws = l.find_first_not_of(" \t");
    if (ws == std::string_view::npos) {
      emptied[k] = !l.empty();
      continue;
    }
    std::string_view indent = l.substr(0, ws);
    if (!have_margin) {
      margin = indent;
      have_margin = true;
    } else {
      size_t i = 0;
      while (i < margin.size() && i < indent.size() && margin[i] == indent[i]) ++i;
      margin = margin.substr(0, i);
    }
  }
  std::string out;
  out.reserve(text.size());
  for (size_t k = 0; k < lines.size(); ++k) {
    if (k) out.push_back('\n');
    if (emptied[k]) continue;
    std::string_view l = lines[k];
    if (!margin.empty() && l.substr(0, margin.size()) == margin) l.remove_prefix(margin.size());
    out.append(l);
  }
  return out;
}

}  // namespace vm::srcatlas
