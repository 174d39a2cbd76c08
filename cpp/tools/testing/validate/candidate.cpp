/*
 * Checks and trims model answers for a Python function. `candidate_problem` bounds an answer's
 * size and line count, splits and parses its lines with the common indent removed, and requires
 * exactly one definition with the expected name. `interface_change` then compares parameters and
 * decorators as `ast.dump` trees against the original's. `file_decorators` and
 * `without_kept_decorators` let an answer that repeats the file's own decorators be cut back to
 * its `def` line, so the interface check sees what the file would. `kept_answer`,
 * `kept_explanation` and `kept_explanation_of` bound what is stored or sent back, turning a
 * malformed explanation into a one-line note instead of an error.
 */
#include "tools/testing/validate/candidate.hpp"

#include <string_view>
#include <vector>

#include "common/pyparse.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "tools/testing/validate/loader.hpp"

namespace vm::validate {

namespace {

std::string utf8(py::handle s) { return text::to_utf8(s); }

// The indentation of the first line that holds code (not blank, not only a
// comment): the place of the definition or its first decorator.
std::string base_indent(const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    std::string_view rest = text::lstrip(l);
    if (rest.empty() || rest[0] == '#') continue;
    // Returns only the leading whitespace prefix, so a line indented by four spaces under a
    // decorator yields "    " for every line to strip.
    return l.substr(0, l.size() - rest.size());
  }
  // Every line blank or only a comment: nothing is stripped.
  return {};
}

// How a statement of the answer is named in a reason.
std::string describe(py::handle stmt) {
  std::string kind = utf8(py::type::of(stmt).attr("__name__"));
  std::string where = " (line " + utf8(py::str(stmt.attr("lineno"))) + ")";
  if (kind == "FunctionDef" || kind == "AsyncFunctionDef") return "def " + utf8(stmt.attr("name")) + where;
  if (kind == "ClassDef") return "class " + utf8(stmt.attr("name")) + where;
  bool vowel = kind.find_first_of("AEIOU") == 0;
  return std::string(vowel ? "an " : "a ") + kind + " statement" + where;
}

bool is_def(py::handle stmt) {
  std::string kind = utf8(py::type::of(stmt).attr("__name__"));
  return kind == "FunctionDef" || kind == "AsyncFunctionDef";
}

py::list note(const std::string& why) {
  py::list out;
  out.append(text::to_py("- Explanation unavailable: " + why));
  return out;
}

// The lines (already split) as one module's source, their common indent
// taken off, parsed.
py::object parse_lines(py::handle split) {
  std::vector<std::string> text_lines;
  for (py::handle l : split) text_lines.push_back(utf8(l));
  std::string indent = base_indent(text_lines);
  std::string source;
  for (const auto& l : text_lines) {
    // A line lacking the indent prefix, such as a continuation inside a multi-line string, is kept
    // whole; if that breaks the block structure the parse fails and the caller reports it.
    source += text::starts_with(l, indent) ? l.substr(indent.size()) : l;
    source += '\n';
  }
  // The "<answer>" filename is what a syntax error message names.
  return pyparse::parse(text::to_py(source), "<answer>");
}

// A definition's parameters (names, kinds, order, default expressions,
// annotations left out) and decorators, as parsed trees and as they read.
struct Interface {
  std::string params, decorators;
  std::string params_text, decorators_text;
};

Interface interface_of(py::handle def) {
  py::module_ ast = py::module_::import("ast");
  py::object args = def.attr("args");
  // Annotations are set to None on the passed tree itself, so a changed type hint alone never
  // counts as an interface change; the caller's tree is altered.
  for (const char* field : {"posonlyargs", "args", "kwonlyargs"})
    for (py::handle a : args.attr(field)) a.attr("annotation") = py::none();
  for (const char* field : {"vararg", "kwarg"}) {
    py::object a = args.attr(field);
    if (!a.is_none()) a.attr("annotation") = py::none();
  }
  Interface out;
  // `ast.dump` leaves out line and column attributes by default, so identical parameters written
  // on different lines still compare equal.
  out.params = utf8(ast.attr("dump")(args));
  out.params_text = "(" + utf8(ast.attr("unparse")(args)) + ")";
  std::vector<std::string> shown;
  for (py::handle d : def.attr("decorator_list")) {
    out.decorators += utf8(ast.attr("dump")(d)) + "\n";
    shown.push_back("@" + utf8(ast.attr("unparse")(d)));
  }
  // "none" is only the readable form used in a reason; the comparison uses the dumps.
  out.decorators_text = shown.empty() ? std::string("none") : text::join(shown, " ");
  return out;
}

}  // namespace

py::list split_candidate_lines(py::handle lines) {
  py::list out;
  for (py::handle l : lines) {
    std::string s = utf8(l);
    auto parts = text::split_source_lines(s);
    if (parts.empty()) {
      out.append(py::str(""));
      continue;
    }
    // A line that needs no splitting is appended as its original object, not a rebuilt string.
    if (parts.size() == 1 && parts[0].size() == s.size()) {
      out.append(l);
      continue;
    }
    for (std::string_view p : parts) out.append(text::to_py(p));
  }
  return out;
}

std::optional<std::string> candidate_problem(py::handle lines, const std::string& name, size_t original_lines,
                                             py::handle original, const std::string& above) {
  size_t bytes = 0;
  // Each line counts its UTF-8 bytes plus one for the line end it will get.
  for (py::handle l : lines) bytes += utf8(l).size() + 1;
  if (bytes > kCandidateMaxBytes)
    return "the answer is larger than 1 MiB (" + std::to_string(bytes) + " bytes of text)";
  py::list split = split_candidate_lines(lines);
  size_t n = static_cast<size_t>(PyList_GET_SIZE(split.ptr()));
  // An original of 0 lines is treated as 1, so the bound is at least 10 lines; an original of 7
  // lines allows up to 70.
  size_t bound = kCandidateLineFactor * std::max<size_t>(original_lines, 1);
  if (n > bound)
    return "the answer has " + std::to_string(n) + " lines, more than " + std::to_string(kCandidateLineFactor) +
           " times the original's " + std::to_string(original_lines);

  py::object tree;
  try {
    tree = parse_lines(split);
  } catch (py::error_already_set& e) {
    // Only parse failures become a reason; any other exception propagates.
    if (!pyparse::is_parse_failure(e)) throw;
    return "the answer does not parse: " + error_text(e);
  }
  py::list body = tree.attr("body");
  Py_ssize_t count = PyList_GET_SIZE(body.ptr());
  // The first statement is not a definition (or there is none). If the named function appears
  // later, the first statement is what the reason points at as the extra content.
  if (count == 0 || !is_def(body[0])) {
    for (Py_ssize_t i = 0; i < count; ++i)
      if (is_def(body[i]) && utf8(body[i].attr("name")) == name)
        return "the answer defines more than the function '" + name + "': it also holds " + describe(body[0]);
    return "the answer holds no definition of the function '" + name + "'";
  }
  std::string defined = utf8(body[0].attr("name"));
  if (defined != name) return "the answer defines '" + defined + "', not the function '" + name + "'";
  if (count > 1) return "the answer defines more than the function '" + name + "': it also holds " + describe(body[1]);
  // Only reached for a single definition with the right name; the interface check runs only when
  // the caller passes the original lines.
  if (!original.is_none()) return interface_change(body[0], original, name, above);
  return std::nullopt;
}

std::optional<std::string> interface_change(py::handle def, py::handle original, const std::string& name,
                                            const std::string& above) {
  // An original that is not a list of str is not compared at all.
  if (!PyList_Check(original.ptr())) return std::nullopt;
  for (py::handle l : original)
    if (!PyUnicode_Check(l.ptr())) return std::nullopt;
  py::object tree;
  try {
    tree = parse_lines(split_candidate_lines(original));
  } catch (py::error_already_set& e) {
    if (!pyparse::is_parse_failure(e)) throw;
    return std::nullopt;  // an original that does not parse has no interface to keep
  }
  py::list body = tree.attr("body");
  if (PyList_GET_SIZE(body.ptr()) == 0 || !is_def(body[0])) return std::nullopt;
  // A tree too deep to be shown (RecursionError) is refused, never fatal.
  Interface before, after;
  try {
    before = interface_of(body[0]);
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
    return std::nullopt;
  }
  try {
    after = interface_of(def);
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
    return "the parameters and decorators of the answer's '" + name + "' cannot be read: " + error_text(e);
  }
  if (before.params != after.params)
    return "the answer changes the parameters of '" + name + "': " + before.params_text + " became " +
           after.params_text;
  // Decorators above the original's lines stay where they are: the answer
  // brings none of them, or (see without_kept_decorators) all of them.
  if (before.decorators != after.decorators)
    return "the answer changes the decorators of '" + name + "': " +
           (before.decorators.empty() && !above.empty() ? above : before.decorators_text) + " became " +
           after.decorators_text;
  return std::nullopt;
}

namespace {

std::string decorator_dumps(py::handle def) {
  py::module_ ast = py::module_::import("ast");
  std::string out;
  for (py::handle d : def.attr("decorator_list")) out += utf8(ast.attr("dump")(d)) + "\n";
  return out;
}

}  // namespace

Decorators file_decorators(const std::string& source, long long def_line) {
  try {
    py::object tree = pyparse::parse(text::to_py(source), "<module>");
    py::module_ ast = py::module_::import("ast");
    for (py::handle node : ast.attr("walk")(tree)) {
      if (!is_def(node)) continue;
      py::object line = node.attr("lineno");
      // For a decorated function, `ast` gives the `def` line as `lineno`, not the first
      // decorator's. The first definition the walk meets on `def_line` is the one used.
      if (!PyLong_Check(line.ptr()) || PyLong_AsLongLong(line.ptr()) != def_line) continue;
      Decorators out;
      std::vector<std::string> shown;
      for (py::handle d : node.attr("decorator_list")) {
        out.dump += utf8(ast.attr("dump")(d)) + "\n";
        shown.push_back("@" + utf8(ast.attr("unparse")(d)));
      }
      out.text = text::join(shown, " ");
      return out;
    }
  } catch (py::error_already_set& e) {
    // Ordinary exceptions, a parse failure among them, leave the result empty; others propagate.
    if (!py_util::is_exception_family(e)) throw;
  }
  return {};
}

py::object without_kept_decorators(py::handle lines, const std::string& kept) {
  py::object same = py::reinterpret_borrow<py::object>(lines);
  if (kept.empty() || !PyList_Check(lines.ptr())) return same;
  for (py::handle l : lines)
    if (!PyUnicode_Check(l.ptr())) return same;
  py::list split = split_candidate_lines(lines);
  try {
    py::object tree = parse_lines(split);
    py::list body = tree.attr("body");
    if (PyList_GET_SIZE(body.ptr()) == 0 || !is_def(body[0])) return same;
    py::object def = body[0];
    // Cut only when the decorators equal the file's exactly, in order, as trees; otherwise the
    // answer is left for the interface check.
    if (decorator_dumps(def) != kept) return same;
    // The answer's own lines map one to one onto the parsed text's.
    long long at = py::cast<long long>(def.attr("lineno"));
    if (at < 2 || at > PyList_GET_SIZE(split.ptr())) return same;
    PyObject* rest = PyList_GetSlice(split.ptr(), static_cast<Py_ssize_t>(at - 1), PyList_GET_SIZE(split.ptr()));
    if (!rest) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(rest);
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
    return same;
  }
}

py::object kept_answer(py::handle lines) {
  size_t bytes = 0;
  for (py::handle l : lines) bytes += utf8(l).size() + 1;
  // Within the bound the caller's own object comes back unchanged.
  if (bytes <= kExplanationMaxBytes) return py::reinterpret_borrow<py::object>(lines);
  py::list out;
  size_t used = 0;
  for (py::handle l : lines) {
    size_t n = utf8(l).size() + 1;
    // Whole lines only; the first line that would cross the bound, and all after it, are dropped.
    if (used + n > kExplanationMaxBytes) break;
    used += n;
    out.append(l);
  }
  // The note gives the full answer's line count and byte count, not those kept.
  out.append(text::to_py("# [answer cut here: " + std::to_string(PyObject_Length(lines.ptr())) + " lines, " +
                         std::to_string(bytes) + " bytes of text]"));
  return out;
}

py::list kept_explanation(py::handle answer) {
  if (!PyList_Check(answer.ptr()))
    return note("the answer was " + py_util::type_name(answer.ptr()) + ", not a list of lines.");
  py::list lines = py::reinterpret_borrow<py::list>(answer);
  // All lines are checked before any are kept, so a bad line anywhere gives only the note.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.ptr()); ++i) {
    PyObject* l = PyList_GET_ITEM(lines.ptr(), i);
    if (!PyUnicode_Check(l))
      return note("line " + std::to_string(i) + " of the answer was " + py_util::type_name(l) + ", not text.");
  }
  size_t used = 0;
  py::list out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.ptr()); ++i) {
    PyObject* l = PyList_GET_ITEM(lines.ptr(), i);
    std::string s = utf8(l);
    if (used + s.size() > kExplanationMaxBytes) {
      // The cut point inside the overflowing line is the bytes still free before the bound, or 0
      // if none are.
      size_t cut = used < kExplanationMaxBytes ? kExplanationMaxBytes - used : 0;
      while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
      out.append(text::to_py(std::string_view(s).substr(0, cut)));
      out.append(py::str("[explanation cut at 64 KiB]"));
      return out;
    }
    // The extra byte counts the line break between kept lines.
    used += s.size() + 1;
    out.append(l);
  }
  return out;
}

py::list kept_explanation_of(const std::function<py::object()>& ask) {
  py::object answer;
  try {
    answer = ask();
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
    py::object provider_error = py::module_::import("tools.LLM.errors").attr("LLMProviderError");
    // A provider failure is not turned into a note; it propagates to the caller like a
    // non-ordinary exception.
    if (e.matches(provider_error)) throw;
    return note("the answer could not be read (" + py_util::type_name(e.value().ptr()) + ").");
  }
  return kept_explanation(answer);
}

}  // namespace vm::validate
