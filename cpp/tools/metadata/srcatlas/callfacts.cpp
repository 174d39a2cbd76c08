#include "tools/metadata/srcatlas/callfacts.hpp"

#include <pybind11/pybind11.h>

#include "common/text.hpp"
#include "tools/metadata/srcatlas/re_classes.hpp"

namespace py = pybind11;

namespace vm::srcatlas {

void CallFacts::merge(const CallFacts& e) {
  modules_used.insert(e.modules_used.begin(), e.modules_used.end());
  for (const auto& [key, methods] : e.imported_funcs.items()) {
    auto& dst = imported_funcs.add(key);
    dst.insert(methods.begin(), methods.end());
  }
  local_calls.insert(e.local_calls.begin(), e.local_calls.end());
  builtin_calls.insert(e.builtin_calls.begin(), e.builtin_calls.end());
  builtin_methods.insert(e.builtin_methods.begin(), e.builtin_methods.end());
  other_methods.insert(e.other_methods.begin(), e.other_methods.end());
}

namespace {

// Dotted words: "np", "os.path". Such a key can only match where a chain of
// words separated by dots ends just before a call site's dot.
bool is_dotted_words(std::string_view s) {
  if (s.empty()) return false;
  for (std::string_view part : text::split(s, "."))
    if (!all_word(part)) return false;
  return true;
}

// A maximal run of \w characters, and where "\s*\(" after it puts its
// parenthesis (npos when it is not followed by one).
struct Run {
  size_t start;
  size_t end;
  size_t paren;
};

std::vector<Run> word_runs(std::string_view s) {
  std::vector<Run> runs;
  size_t i = 0, n;
  while (i < s.size()) {
    if (word_at(s, i, &n)) {
      size_t start = i;
      i = skip_word(s, n);
      size_t j = skip_space(s, i);
      runs.push_back({start, i, j < s.size() && s[j] == '(' ? j : std::string_view::npos});
    } else {
      i = n;
    }
  }
  return runs;
}

// "\b" at p when the text matched there begins with `first`.
bool boundary_before(std::string_view s, size_t p, std::string_view first) {
  size_t n;
  return word_before(s, p) != word_at(first, 0, &n);
}

// re.findall(r"\b" + re.escape(alias) + r"\.([a-zA-Z_]\w*)\s*\(", s) for an
// alias of any form.
std::vector<std::string_view> literal_attr_calls(std::string_view s, std::string_view alias) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t p = s.find(alias, pos);
    if (p == std::string_view::npos) break;
    size_t j = p + alias.size();
    if (boundary_before(s, p, alias) && j + 1 < s.size() && s[j] == '.' &&
        ascii_letter_or_underscore(static_cast<unsigned char>(s[j + 1]))) {
      size_t e = skip_word(s, j + 1);
      size_t k = skip_space(s, e);
      if (k < s.size() && s[k] == '(') {
        out.push_back(s.substr(j + 1, e - j - 1));
        pos = k + 1;
        continue;
      }
    }
    pos = p + 1;
  }
  return out;
}

// re.search(r"\b" + re.escape(key) + r"\s*\(", s) for a key of any form.
bool literal_call(std::string_view s, std::string_view key) {
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t p = s.find(key, pos);
    if (p == std::string_view::npos) return false;
    if (boundary_before(s, p, key)) {
      size_t k = skip_space(s, p + key.size());
      if (k < s.size() && s[k] == '(') return true;
    }
    pos = p + 1;
  }
  return false;
}

std::string_view run_text(std::string_view s, const Run& r) { return s.substr(r.start, r.end - r.start); }

}  // namespace

FileCallContext::FileCallContext(const ImportScan& imports, const std::unordered_set<std::string>& builtin_methods,
                                 const CallableBuiltins& builtins)
    : imports_(imports), builtin_methods_(builtin_methods), builtins_(builtins) {
  for (const auto& k : imports_.import_map.keys())
    if (is_dotted_words(k)) simple_aliases_.insert(k);
  for (const auto& k : imports_.direct_imports.keys())
    if (all_word(k)) simple_direct_.insert(k);
}

CallFacts FileCallContext::scan(std::string_view s, std::string_view name) const {
  CallFacts f;
  const auto& import_map = imports_.import_map;
  const auto& direct = imports_.direct_imports;
  std::vector<Run> runs = word_runs(s);

  // Words directly followed by "\s*\(", any or not after a ".".
  std::unordered_set<std::string_view> called_any, called_nodot;
  // Call sites "X.name\s*(": the index of the run of `name`.
  std::vector<size_t> sites;
  for (size_t k = 0; k < runs.size(); ++k) {
    const Run& r = runs[k];
    if (r.paren == std::string_view::npos) continue;
    bool after_dot = r.start > 0 && s[r.start - 1] == '.';
    std::string_view w = run_text(s, r);
    called_any.insert(w);
    if (!after_dot) called_nodot.insert(w);
    if (after_dot && ascii_letter_or_underscore(static_cast<unsigned char>(s[r.start]))) sites.push_back(k);
  }

  // Step 2: "(\w+)\s*=\s*([\w\.]+)\s*\(" left to right.
  std::unordered_map<std::string, std::string> var_to_func;
  size_t pos = 0;
  for (const Run& r : runs) {
    if (r.start < pos) continue;
    size_t j = skip_space(s, r.end);
    if (j >= s.size() || s[j] != '=') continue;
    j = skip_space(s, j + 1);
    size_t c0 = j, n;
    while (j < s.size()) {
      if (s[j] == '.') {
        ++j;
      } else if (word_at(s, j, &n)) {
        j = n;
      } else {
        break;
      }
    }
    if (j == c0) continue;
    size_t k = skip_space(s, j);
    if (k >= s.size() || s[k] != '(') continue;
    pos = k + 1;
    std::string_view var = run_text(s, r), call = s.substr(c0, j - c0);
    std::string parent;
    size_t dot = call.find('.');
    if (dot != std::string_view::npos) {
      const std::string* mod = import_map.get(call.substr(0, dot));
      if (!mod) continue;
      parent = *mod + "." + std::string(call.substr(dot + 1));
    } else if (const std::string* mod = direct.get(call)) {
      parent = *mod + "." + std::string(call);
    } else {
      continue;
    }
    var_to_func[std::string(var)] = parent;
    f.imported_funcs.add(parent);
  }

  // Step 3: attribute calls on imported module names, alias by alias.
  if (import_map.size()) {
    std::unordered_map<std::string, std::vector<std::string_view>> site_calls;
    if (!simple_aliases_.empty()) {
      for (size_t k : sites) {
        size_t dot = runs[k].start - 1;
        std::string_view callee = run_text(s, runs[k]);
        // Walk back over "a.b.c" before the dot: each suffix that starts a
        // word run is a candidate alias.
        size_t idx = k;
        size_t end = dot;
        while (idx > 0 && runs[idx - 1].end == end) {
          const Run& prev = runs[idx - 1];
          std::string cand(s.substr(prev.start, dot - prev.start));
          if (simple_aliases_.count(cand)) site_calls[cand].push_back(callee);
          if (prev.start == 0 || s[prev.start - 1] != '.') break;
          end = prev.start - 1;
          --idx;
        }
      }
    }
    for (const auto& alias : import_map.keys()) {
      std::vector<std::string_view> calls;
      if (simple_aliases_.count(alias)) {
        auto it = site_calls.find(alias);
        if (it != site_calls.end()) calls = it->second;
      } else {
        calls = literal_attr_calls(s, alias);
      }
      if (calls.empty()) continue;
      const std::string& mod = import_map.at(alias);
      f.modules_used.insert(mod);
      for (auto c : calls) f.imported_funcs.add(mod + "." + std::string(c));
    }
  }

  // Step 4: calls of directly imported names.
  for (const auto& key : direct.keys()) {
    bool found = simple_direct_.count(key) ? called_any.count(key) != 0 : literal_call(s, key);
    if (!found) continue;
    const std::string& mod = direct.at(key);
    f.modules_used.insert(mod);
    f.imported_funcs.add(mod + "." + key);
  }

  // Step 5: "(\w+)\.([a-zA-Z_]\w*)\s*\(": the word right before the dot.
  for (size_t k : sites) {
    if (k == 0 || runs[k - 1].end != runs[k].start - 1) continue;
    std::string var(run_text(s, runs[k - 1]));
    std::string method(run_text(s, runs[k]));
    if (import_map.contains(var)) continue;
    auto it = var_to_func.find(var);
    if (it != var_to_func.end()) {
      f.imported_funcs.add(it->second, method);
    } else if (builtin_methods_.count(method)) {
      f.builtin_methods.insert(std::move(method));
    } else {
      f.other_methods.insert(std::move(method));
    }
  }

  // Step 6: functions of the same file (their names are plain words).
  for (std::string_view w : called_any) {
    std::string word(w);
    if (word != name && imports_.local_functions.count(word)) f.local_calls.insert(std::move(word));
  }

  // Step 7: built-ins, not directly after a ".".
  for (std::string_view w : called_nodot) {
    std::string word(w);
    if (builtins_.words.count(word)) f.builtin_calls.insert(std::move(word));
  }
  if (!builtins_.others.empty()) {
    py::object search = py::module_::import("re").attr("search");
    py::str code = text::to_py(s);
    for (const auto& b : builtins_.others) {
      std::string pattern = "(?<!\\.)\\b" + b + "\\s*\\(";
      if (!search(text::to_py(pattern), code).is_none()) f.builtin_calls.insert(b);
    }
  }
  return f;
}

}  // namespace vm::srcatlas
