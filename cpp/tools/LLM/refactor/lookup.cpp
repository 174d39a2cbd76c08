#include "tools/LLM/refactor/lookup.hpp"

#include <deque>
#include <optional>
#include <string>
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

struct ClassSpan {
  py::object name;
  py::object start;            // lineno (int)
  py::object end;              // end_lineno (int), or None for unbounded
  std::vector<py::object> bases;  // names of bases written as a plain name (or Name[...])
};

bool less_equal(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LE);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The entry's first line: lines[0], or 0 when `lines` is missing, null or empty.
py::object start_line(py::handle entry) {
  py::object lines = entry_get(entry, "lines");
  if (!truthy(lines)) return py::int_(0);
  return lines[py::int_(0)];
}

bool contains(const ClassSpan& c, py::handle line) {
  return less_equal(c.start, line) && (c.end.is_none() || less_equal(line, c.end));
}

// Every class definition of the module in ast.walk order (breadth first from
// the module node), or nullopt when the source does not parse.
std::optional<std::vector<ClassSpan>> class_spans(const std::string& path) {
  // Decoded as the interpreter decodes the file (its declaration honoured);
  // a file it cannot decode raises the UTF-8 reader's error.
  std::optional<std::string> decoded = srcdecode::read(path);
  std::string source = decoded ? std::move(*decoded) : fs::read_text(path);
  std::optional<py::object> tree = pyparse::try_parse(text::to_py(source));
  if (!tree) return std::nullopt;
  py::module_ ast = py::module_::import("ast");
  py::object class_def = ast.attr("ClassDef");
  py::object name_node = ast.attr("Name");
  py::object subscript = ast.attr("Subscript");
  std::vector<ClassSpan> out;
  for (py::handle node : ast.attr("walk")(*tree)) {
    if (!py::isinstance(node, class_def)) continue;
    ClassSpan c;
    c.name = node.attr("name");
    c.start = node.attr("lineno");
    c.end = py::getattr(node, "end_lineno", py::none());
    for (py::handle base : node.attr("bases")) {
      py::object b = py::reinterpret_borrow<py::object>(base);
      if (py::isinstance(b, subscript)) b = b.attr("value");
      if (py::isinstance(b, name_node)) c.bases.push_back(b.attr("id"));
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Index of the innermost class holding `line` (the latest start wins), or -1.
long owner_of(const std::vector<ClassSpan>& classes, py::handle line) {
  long best = -1;
  for (size_t i = 0; i < classes.size(); ++i) {
    if (!contains(classes[i], line)) continue;
    if (best < 0 || less_equal(classes[static_cast<size_t>(best)].start, classes[i].start))
      best = static_cast<long>(i);
  }
  return best;
}

}  // namespace

py::object find_fn_in_class(py::handle functions, py::handle func_name, py::handle class_name,
                            py::handle source_py_path) {
  std::vector<py::object> matches;
  for (py::handle entry : py::iter(functions)) {
    if (equal(entry_get(entry, "name"), func_name)) matches.push_back(py::reinterpret_borrow<py::object>(entry));
  }
  if (matches.empty()) return py::none();
  // A class name decides even for a single match: a method of another
  // class is no match.
  if (!truthy(class_name)) return matches[0];
  if (!truthy(source_py_path)) return matches[0];
  std::string path = text::fspath(source_py_path);
  if (!fs::exists(path)) return matches[0];
  std::optional<std::vector<ClassSpan>> classes = class_spans(path);
  if (!classes) return matches[0];

  std::vector<long> owners;
  for (const auto& m : matches) owners.push_back(owner_of(*classes, start_line(m)));
  auto held_by = [&](size_t cls) -> py::object {
    for (size_t i = 0; i < matches.size(); ++i)
      if (owners[i] == static_cast<long>(cls)) return matches[i];
    return py::object();
  };

  std::vector<bool> seen(classes->size(), false);
  std::vector<py::object> level;
  bool named = false;
  for (size_t c = 0; c < classes->size(); ++c) {
    if (!equal((*classes)[c].name, class_name)) continue;
    named = true;
    seen[c] = true;
    if (py::object m = held_by(c)) return m;
    for (const auto& b : (*classes)[c].bases) level.push_back(b);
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
    std::vector<py::object> next;
    for (const auto& base : level) {
      for (size_t c = 0; c < classes->size(); ++c) {
        if (seen[c] || !equal((*classes)[c].name, base)) continue;
        seen[c] = true;
        if (py::object m = held_by(c)) return m;
        for (const auto& b : (*classes)[c].bases) next.push_back(b);
      }
    }
    level = std::move(next);
  }
  return py::none();
}

}  // namespace vm::refactor
