/*
 * Finds Python functions by text alone. A def line opens a function, and the lines after it that
 * are blank or indented deeper than that def line form its body. Each body is normalised by
 * stripping every line and dropping the empty ones. It is stored under the function's bare name in
 * a table kept in first-appearance order. compare_tables then diffs two such tables by name and by
 * normalised body. The file also has the path helpers: a path turned into a module prefix, and the
 * .py names picked out of git's NUL-separated listing.
 */
#include "tools/diff/revcompare/compare.hpp"

#include <algorithm>
#include <unordered_map>

#include "common/pyutil.hpp"
#include "common/pysource.hpp"
#include "common/text.hpp"

namespace vm::revcompare {

namespace {

// Each line stripped, empty ones left out, joined with "\n".
std::string normalise(const std::vector<std::string_view>& body) {
  std::string out;
  for (std::string_view line : body) {
    std::string_view s = text::strip(line);
    if (s.empty()) continue;
    if (!out.empty()) out += '\n';
    out.append(s);
  }
  return out;
}

struct TableBuilder {
  FunctionTable table;
  std::unordered_map<std::string, size_t> index;

  // The index maps a name to its slot in the table. A repeated name overwrites the body in that
  // slot, so the name keeps its first position.
  void store(std::string_view name, const std::vector<std::string_view>& body) {
    std::string key(name);
    auto it = index.find(key);
    if (it != index.end()) {
      table[it->second].second = normalise(body);
    } else {
      index.emplace(key, table.size());
      table.emplace_back(std::move(key), normalise(body));
    }
  }
};

std::vector<std::string> sorted_names(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

FunctionTable extract_functions(std::string_view source) {
  TableBuilder tb;
  bool open = false;
  std::string_view name;
  size_t indent = 0;
  std::vector<std::string_view> body;
  for (std::string_view line : text::splitlines(source)) {
    // A def line ends any open function, even when it is nested. For an inner def, the outer body
    // stops there. Outer lines after the inner function close it, because their indent is not
    // deeper than the inner def's indent, and those lines then belong to no function.
    if (auto def = pysource::def_line_name(line)) {
      if (open) tb.store(name, body);
      open = true;
      name = *def;
      indent = text::indent_width(line);
      body.assign(1, line);
      continue;
    }
    if (!open) continue;
    // Blank lines are kept here and dropped later by normalise. A line at or left of the def's
    // indent, such as a class line, ends the body.
    if (text::strip(line).empty() || text::indent_width(line) > indent) {
      body.push_back(line);
      continue;
    }
    tb.store(name, body);
    open = false;
  }
  // The end of the text closes the last function.
  if (open) tb.store(name, body);
  return std::move(tb.table);
}

std::string module_prefix(std::string_view path) {
  // Only one trailing ".py" is removed, and the separators become dots.
  if (text::ends_with(path, ".py")) path.remove_suffix(3);
  std::string out(path);
  for (char& c : out)
    if (c == '\\' || c == '/') c = '.';
  return out;
}

std::vector<std::string> python_paths(std::string_view listing) {
  std::vector<std::string> out;
  // A trailing NUL leaves an empty last piece, and the ".py" check drops it.
  for (std::string_view name : text::split(listing, std::string_view("\0", 1)))
    if (text::ends_with(name, ".py")) out.emplace_back(name);
  return out;
}

NameChanges compare_tables(const FunctionTable& before, const FunctionTable& now) {
  // The maps hold views into both tables, so the tables must outlive them.
  std::unordered_map<std::string_view, std::string_view> old_bodies;
  for (const auto& [n, b] : before) old_bodies.emplace(n, b);
  std::unordered_map<std::string_view, bool> in_new;
  NameChanges c;
  for (const auto& [n, b] : now) {
    in_new.emplace(n, true);
    auto it = old_bodies.find(n);
    if (it == old_bodies.end()) {
      c.added.push_back(n);
    } else if (it->second != b) {
      c.modified.push_back(n);
    }
  }
  for (const auto& [n, b] : before)
    if (!in_new.count(n)) c.removed.push_back(n);
  // Sorting bytes of UTF-8 gives the code-point order promised in the header.
  c.added = sorted_names(std::move(c.added));
  c.modified = sorted_names(std::move(c.modified));
  c.removed = sorted_names(std::move(c.removed));
  return c;
}

}  // namespace vm::revcompare
