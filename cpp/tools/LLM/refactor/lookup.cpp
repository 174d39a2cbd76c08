#include "tools/LLM/refactor/lookup.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/fsutil.hpp"
#include "common/pyparse.hpp"
#include "common/srcdecode.hpp"
#include "common/text.hpp"
#include "tools/LLM/llmcommon/entries.hpp"

namespace vm::refactor {

using llm::entry_get;
using py_util::equal;
using py_util::truthy;

namespace {

// One class definition of a module: its name, the names of the classes
// that hold it (outermost first, joined by "."), its lines, and its bases
// written as a plain name (or Name[...]).
struct ClassSpan {
  std::string name;
  std::string path;  // "Outer.Inner" for Inner defined in Outer's body
  long long start = 0;
  std::optional<long long> end;
  std::vector<std::string> bases;
};

struct Parsed {
  bool parses = false;
  std::vector<ClassSpan> classes;  // ast.walk order
  // Each function's def line and the first line of its code object (its
  // first decorator's line where it has decorators, else the def line).
  std::vector<std::pair<long long, long long>> code_lines;
  // Each function's def line and the last line of the def (its end_lineno:
  // nested defs and classes included).
  std::vector<std::pair<long long, long long>> last_lines;
};

// The classes of a module, kept per file and text: a job looks up every
// target of a module in the same file, and the parse is what costs. The
// file is read every time (what it holds now decides), never parsed again
// for a text already parsed.
struct Kept {
  std::string path, source;
  Parsed parsed;
};

constexpr size_t kKeptBytes = size_t{32} << 20;

std::deque<Kept>& kept_files() {
  static auto* kept = new std::deque<Kept>();  // never freed: no Python object inside
  return *kept;
}

bool contains(const ClassSpan& outer, const ClassSpan& inner) {
  return &outer != &inner && outer.start <= inner.start && (!outer.end || inner.start <= *outer.end) &&
         (outer.start < inner.start || (outer.end && inner.end && *inner.end < *outer.end));
}

// Every class definition of the module in ast.walk order (breadth first from
// the module node); `parses` false when the source does not parse.
Parsed parse_classes(const std::string& path) {
  // Decoded as the interpreter decodes the file (its declaration honoured);
  // a file it cannot decode raises the UTF-8 reader's error.
  std::optional<std::string> decoded = srcdecode::read(path);
  std::string source = decoded ? std::move(*decoded) : fs::read_text(path);
  for (const Kept& k : kept_files())
    if (k.path == path && k.source == source) return k.parsed;
  Parsed out;
  std::optional<py::object> tree = pyparse::try_parse(text::to_py(source));
  if (tree) {
    out.parses = true;
    py::module_ ast = py::module_::import("ast");
    py::object class_def = ast.attr("ClassDef");
    py::object name_node = ast.attr("Name");
    py::object subscript = ast.attr("Subscript");
    py::object function_def = ast.attr("FunctionDef");
    py::object async_function_def = ast.attr("AsyncFunctionDef");
    for (py::handle node : ast.attr("walk")(*tree)) {
      if (py::isinstance(node, function_def) || py::isinstance(node, async_function_def)) {
        long long def_line = py::cast<long long>(node.attr("lineno"));
        long long first = def_line;
        for (py::handle d : node.attr("decorator_list")) first = std::min(first, py::cast<long long>(d.attr("lineno")));
        out.code_lines.emplace_back(def_line, first);
        py::object end = py::getattr(node, "end_lineno", py::none());
        if (!end.is_none()) out.last_lines.emplace_back(def_line, py::cast<long long>(end));
        continue;
      }
      if (!py::isinstance(node, class_def)) continue;
      ClassSpan c;
      c.name = text::to_utf8(node.attr("name"));
      c.start = py::cast<long long>(node.attr("lineno"));
      py::object end = py::getattr(node, "end_lineno", py::none());
      if (!end.is_none()) c.end = py::cast<long long>(end);
      for (py::handle base : node.attr("bases")) {
        py::object b = py::reinterpret_borrow<py::object>(base);
        if (py::isinstance(b, subscript)) b = b.attr("value");
        if (py::isinstance(b, name_node)) c.bases.push_back(text::to_utf8(b.attr("id")));
      }
      out.classes.push_back(std::move(c));
    }
    // Each class's path: the classes whose lines hold it, outermost first.
    for (auto& c : out.classes) {
      std::vector<const ClassSpan*> holders;
      for (const auto& o : out.classes)
        if (contains(o, c)) holders.push_back(&o);
      std::sort(holders.begin(), holders.end(), [](const ClassSpan* a, const ClassSpan* b) { return a->start < b->start; });
      for (const ClassSpan* h : holders) c.path += h->name + ".";
      c.path += c.name;
    }
  }
  auto& kept = kept_files();
  size_t bytes = source.size();
  for (const Kept& k : kept) bytes += k.source.size();
  while (!kept.empty() && bytes > kKeptBytes) {
    bytes -= kept.front().source.size();
    kept.pop_front();
  }
  if (source.size() <= kKeptBytes) kept.push_back(Kept{path, std::move(source), out});
  return out;
}

// The entry's first line: lines[0], or 0 when `lines` is missing, null or empty.
py::object start_line(py::handle entry) {
  py::object lines = entry_get(entry, "lines");
  if (!truthy(lines)) return py::int_(0);
  return lines[py::int_(0)];
}

bool less_equal(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LE);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Whether the class's lines hold `line` (compared as the interpreter
// compares it with an int).
bool holds(const ClassSpan& c, py::handle line) {
  if (PyLong_CheckExact(line.ptr())) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(line.ptr(), &overflow);
    if (!overflow && !(n == -1 && PyErr_Occurred())) return c.start <= n && (!c.end || n <= *c.end);
    PyErr_Clear();
  }
  return less_equal(py::int_(c.start), line) && (!c.end || less_equal(line, py::int_(*c.end)));
}

// Index of the innermost class holding `line` (the latest start wins), or -1.
long owner_of(const std::vector<ClassSpan>& classes, py::handle line) {
  long best = -1;
  for (size_t i = 0; i < classes.size(); ++i) {
    if (!holds(classes[i], line)) continue;
    if (best < 0 || classes[static_cast<size_t>(best)].start <= classes[i].start) best = static_cast<long>(i);
  }
  return best;
}

}  // namespace

py::object code_first_lines(py::handle source_py_path) {
  std::string path = text::fspath(source_py_path);
  if (!fs::exists(path)) return py::none();
  Parsed parsed = parse_classes(path);
  if (!parsed.parses) return py::none();
  py::dict out;
  for (const auto& [def, first] : parsed.code_lines) out[py::int_(def)] = py::int_(first);
  return out;
}

py::object def_last_lines(py::handle source_py_path) {
  std::string path = text::fspath(source_py_path);
  if (!fs::exists(path)) return py::none();
  Parsed parsed = parse_classes(path);
  if (!parsed.parses) return py::none();
  py::dict out;
  for (const auto& [def, last] : parsed.last_lines) out[py::int_(def)] = py::int_(last);
  return out;
}

py::object find_fn_in_class(py::handle functions, py::handle func_name, py::handle class_name,
                            py::handle source_py_path, py::handle first_line) {
  std::vector<py::object> matches;
  for (py::handle entry : py::iter(functions)) {
    if (equal(entry_get(entry, "name"), func_name)) matches.push_back(py::reinterpret_borrow<py::object>(entry));
  }
  if (matches.empty()) return py::none();
  // Several defs of the name, and the first line of the code that ran: the
  // one entry whose def begins that code object, else none (the def that
  // ran is not among them). A lone entry, or no source to read the lines
  // from, is chosen as before.
  if (matches.size() > 1 && PyLong_CheckExact(first_line.ptr()) && truthy(source_py_path)) {
    std::string path = text::fspath(source_py_path);
    if (fs::exists(path)) {
      Parsed parsed = parse_classes(path);
      if (parsed.parses) {
        int overflow = 0;
        long long wanted = PyLong_AsLongLongAndOverflow(first_line.ptr(), &overflow);
        if (overflow || (wanted == -1 && PyErr_Occurred())) {
          PyErr_Clear();
          return py::none();
        }
        for (const auto& m : matches) {
          py::object start = start_line(m);
          if (!PyLong_CheckExact(start.ptr())) continue;
          long long def_line = PyLong_AsLongLongAndOverflow(start.ptr(), &overflow);
          if (overflow || (def_line == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            continue;
          }
          for (const auto& [def, first] : parsed.code_lines)
            if (def == def_line && first == wanted) return m;
        }
        return py::none();
      }
    }
  }
  // A class name decides even for a single match: a method of another
  // class is no match.
  if (!truthy(class_name)) return matches[0];
  if (!truthy(source_py_path)) return matches[0];
  std::string path = text::fspath(source_py_path);
  if (!fs::exists(path)) return matches[0];
  Parsed parsed = parse_classes(path);
  if (!parsed.parses) return matches[0];
  const std::vector<ClassSpan>& classes = parsed.classes;
  // A dotted class name ("Outer.Inner") names a nested class by its path;
  // a plain one any class of that name.
  std::optional<std::string> wanted;
  if (PyUnicode_Check(class_name.ptr())) wanted = text::to_utf8(class_name);
  const bool by_path = wanted && wanted->find('.') != std::string::npos;
  auto is_named = [&](const ClassSpan& c) { return wanted && (by_path ? c.path : c.name) == *wanted; };

  std::vector<long> owners;
  for (const auto& m : matches) owners.push_back(owner_of(classes, start_line(m)));
  auto held_by = [&](size_t cls) -> py::object {
    for (size_t i = 0; i < matches.size(); ++i)
      if (owners[i] == static_cast<long>(cls)) return matches[i];
    return py::object();
  };

  std::vector<bool> seen(classes.size(), false);
  std::vector<std::string> level;
  bool named = false;
  for (size_t c = 0; c < classes.size(); ++c) {
    if (!is_named(classes[c])) continue;
    named = true;
    seen[c] = true;
    if (py::object m = held_by(c)) return m;
    for (const auto& b : classes[c].bases) level.push_back(b);
  }
  // A name that is no class of this file (a module-level function in module
  // form, a class defined elsewhere) names a function outside every class:
  // the first such match, else (a method named in module form) the first.
  if (!named) {
    for (size_t i = 0; i < matches.size(); ++i)
      if (owners[i] < 0) return matches[i];
    return matches[0];
  }

  // The bases defined in this file, nearest first.
  while (!level.empty()) {
    std::vector<std::string> next;
    for (const auto& base : level) {
      for (size_t c = 0; c < classes.size(); ++c) {
        if (seen[c] || classes[c].name != base) continue;
        seen[c] = true;
        if (py::object m = held_by(c)) return m;
        for (const auto& b : classes[c].bases) next.push_back(b);
      }
    }
    level = std::move(next);
  }
  return py::none();
}

}  // namespace vm::refactor
