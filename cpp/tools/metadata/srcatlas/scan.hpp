// Line-level reading of one source file: the lines as text mode reads them,
// the import and def-name scan, and the split into functions and blocks.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vm::srcatlas {

// Text split the way a text-mode file yields its lines: after every "\n",
// each line keeping its "\n" (the last one may have none).
std::vector<std::string_view> split_lines_keepends(std::string_view text);

// A map that keeps the position of a key's first insertion, like a dict.
class OrderedStrMap {
 public:
  void set(const std::string& key, const std::string& value) {
    auto [it, added] = values_.try_emplace(key, value);
    if (added) {
      keys_.push_back(key);
    } else {
      it->second = value;
    }
  }
  const std::string* get(std::string_view key) const {
    auto it = values_.find(std::string(key));
    return it == values_.end() ? nullptr : &it->second;
  }
  bool contains(std::string_view key) const { return values_.count(std::string(key)) != 0; }
  const std::vector<std::string>& keys() const { return keys_; }
  const std::string& at(const std::string& key) const { return values_.at(key); }
  size_t size() const { return keys_.size(); }

 private:
  std::vector<std::string> keys_;
  std::unordered_map<std::string, std::string> values_;
};

// What the first pass over a file's lines finds.
struct ImportScan {
  OrderedStrMap import_map;      // name bound by `import` -> dotted module path
  OrderedStrMap direct_imports;  // name bound by `from m import` -> m
  std::unordered_set<std::string> local_functions;
  std::set<std::string> all_imported_modules;  // top-level names
};

// The `import` line pattern "^\s*import\s+(.+)" (IGNORECASE) on a stripped
// line; returns whether it matched and sets `names` to group 1.
bool match_import_line(std::string_view stripped, std::string_view* names);
// The from-import pattern "^\s*from\s+([\w\.]+)\s+import\s+(.+)"
// (IGNORECASE) on a stripped line.
bool match_from_line(std::string_view stripped, std::string_view* module, std::string_view* names);

ImportScan scan_imports(const std::vector<std::string_view>& lines);

// One function or block of the split, in the order the split completes them
// (file order).
struct RawEntry {
  bool is_function = false;
  std::string name;
  long start = 0;
  long end = 0;
  std::vector<std::string_view> code;  // lines without their line terminator
};

std::vector<RawEntry> split_entries(const std::vector<std::string_view>& lines);

// textwrap.dedent
std::string dedent(std::string_view text);

}  // namespace vm::srcatlas
