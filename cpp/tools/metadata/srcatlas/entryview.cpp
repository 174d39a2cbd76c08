#include "tools/metadata/srcatlas/entryview.hpp"

#include "tools/metadata/srcatlas/astwalk.hpp"

namespace vm::srcatlas {

namespace {

struct Keys {
  PyObject* lineno;
  PyObject* col_offset;
  PyObject* end_lineno;
  PyObject* end_col_offset;
  PyObject* body;
  PyObject* orelse;
  PyObject* finalbody;
  PyObject* handlers;
  PyObject* cases;
  PyObject* decorator_list;
  PyObject* value;
};

const Keys& keys() {
  static const Keys* k = new Keys{
      PyUnicode_InternFromString("lineno"),     PyUnicode_InternFromString("col_offset"),
      PyUnicode_InternFromString("end_lineno"), PyUnicode_InternFromString("end_col_offset"),
      PyUnicode_InternFromString("body"),       PyUnicode_InternFromString("orelse"),
      PyUnicode_InternFromString("finalbody"),  PyUnicode_InternFromString("handlers"),
      PyUnicode_InternFromString("cases"),      PyUnicode_InternFromString("decorator_list"),
      PyUnicode_InternFromString("value")};
  return *k;
}

// The node's attribute dictionary (where the parser puts its fields and
// positions), as a new reference.
py::object node_dict(PyObject* node) {
  PyObject* d = PyObject_GenericGetDict(node, nullptr);
  if (!d) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(d);
}

PyObject* item(PyObject* dict, PyObject* key) {
  PyObject* v = PyDict_GetItemWithError(dict, key);
  if (!v && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

long number(PyObject* dict, PyObject* key) {
  PyObject* v = item(dict, key);
  if (!v || !PyLong_Check(v)) return -1;
  long n = PyLong_AsLong(v);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  return n;
}

PyObject* list_item(PyObject* dict, PyObject* key) {
  PyObject* v = item(dict, key);
  return v && PyList_Check(v) ? v : nullptr;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\f'; }

size_t first_non_space(std::string_view l) {
  size_t p = 0;
  while (p < l.size() && is_space(l[p])) ++p;
  return p;
}

// A line that the tokenizer skips wherever it stands: white space only, or
// a comment (its text alone parses to nothing).
bool blank_or_comment(std::string_view l) {
  size_t p = first_non_space(l);
  return p == l.size() || l[p] == '#';
}

// The margin textwrap.dedent removes from these lines: the longest run of
// spaces and tabs that every line not made of spaces and tabs only starts
// with.
std::string_view dedent_margin(const std::vector<std::string_view>& code) {
  bool have = false;
  std::string_view margin;
  for (std::string_view l : code) {
    size_t ws = l.find_first_not_of(" \t");
    if (ws == std::string_view::npos) continue;
    std::string_view indent = l.substr(0, ws);
    if (!have) {
      margin = indent;
      have = true;
    } else {
      size_t i = 0;
      while (i < margin.size() && i < indent.size() && margin[i] == indent[i]) ++i;
      margin = margin.substr(0, i);
    }
  }
  return margin;
}

// The tokenizer's column of the end of an indentation (tabs to the next
// multiple of 8).
size_t tab_column(std::string_view indent) {
  size_t col = 0;
  for (char c : indent) col = c == '\t' ? (col / 8 + 1) * 8 : col + 1;
  return col;
}

// Whether removing `margin` from the lines keeps the tokenizer's reading of
// their indentation: every indentation level shifts by the same amount. That
// holds unless a form feed (which resets the column) stands in an
// indentation, or a tab follows a margin that does not end on a tab stop.
bool margin_keeps_levels(const std::vector<std::string_view>& code, std::string_view margin) {
  bool tab_stop = tab_column(margin) % 8 == 0;
  for (std::string_view l : code) {
    size_t p = first_non_space(l);
    std::string_view indent = l.substr(0, p);
    if (indent.find('\f') != std::string_view::npos) return false;
    if (!tab_stop && indent.size() > margin.size() && indent.find('\t', margin.size()) != std::string_view::npos)
      return false;
  }
  return true;
}

}  // namespace

FileStatements::FileStatements(PyObject* module, const std::vector<std::string_view>& lines)
    : lines_(lines), by_first_line_(lines.size() + 2, -1), by_def_line_(lines.size() + 2, -1) {
  py::object d = node_dict(module);
  if (PyObject* body = list_item(d.ptr(), keys().body)) index_list(body, -1);
  returns_before_.resize(stmts_.size() + 1);
  for (size_t i = 0; i < stmts_.size(); ++i) returns_before_[i + 1] = returns_before_[i] + stmts_[i].valued_return;
}

std::string_view FileStatements::line(long n) const {
  if (n < 1 || static_cast<size_t>(n) > lines_.size()) return {};
  std::string_view l = lines_[static_cast<size_t>(n - 1)];
  if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
  return l;
}

int FileStatements::index_list(PyObject* list_obj, int parent_stmt) {
  int list = static_cast<int>(lists_.size());
  lists_.emplace_back();
  Py_ssize_t n = PyList_GET_SIZE(list_obj);
  for (Py_ssize_t i = 0; i < n; ++i) {
    int si = add_stmt(PyList_GET_ITEM(list_obj, i));
    stmts_[si].list = list;
    stmts_[si].pos = lists_[list].size();
    lists_[list].push_back(si);
    if (parent_stmt >= 0) {
      long& inner = stmts_[parent_stmt].inner_first;
      long first = stmts_[si].first_line;
      if (inner == 0 || first < inner) inner = first;
    }
  }
  return list;
}

int FileStatements::add_stmt(PyObject* node) {
  const AstTypes& t = ast_types();
  const Keys& k = keys();
  py::object d = node_dict(node);
  PyObject* dict = d.ptr();
  Stmt s;
  s.node = node;
  PyTypeObject* type = Py_TYPE(node);
  bool member_body = type == t.FunctionDef || type == t.AsyncFunctionDef || type == t.ClassDef;
  PyObject* body = list_item(dict, k.body);
  PyObject* cases = list_item(dict, k.cases);
  s.shape = member_body ? Shape::member_body : (body || cases) ? Shape::compound : Shape::simple;
  s.lineno = number(dict, k.lineno);
  s.col = number(dict, k.col_offset);
  s.end_line = number(dict, k.end_lineno);
  s.end_col = number(dict, k.end_col_offset);
  s.first_line = s.lineno;
  s.function = type == t.FunctionDef || type == t.AsyncFunctionDef;
  if (type == t.Return) {
    // A value other than the constant None.
    PyObject* value = item(dict, k.value);
    if (value && value != Py_None) {
      s.valued_return = true;
      if (Py_TYPE(value) == t.Constant) {
        py::object vd = node_dict(value);
        PyObject* c = item(vd.ptr(), k.value);
        if (c == Py_None) s.valued_return = false;
      }
    }
  }
  if (member_body) {
    PyObject* decorators = list_item(dict, k.decorator_list);
    if (decorators && PyList_GET_SIZE(decorators) > 0) {
      py::object dd = node_dict(PyList_GET_ITEM(decorators, 0));
      long deco_line = number(dd.ptr(), k.lineno);
      if (deco_line > 0 && deco_line < s.first_line) s.first_line = deco_line;
      s.decorated = true;
    }
  }
  int si = static_cast<int>(stmts_.size());
  stmts_.push_back(s);
  // The outermost statement whose first token is on a line is indexed
  // first: a parent before its members, a statement before the ones after
  // it on the same line.
  auto mark = [](std::vector<int>& by_line, long line, int si) {
    if (line >= 0 && static_cast<size_t>(line) < by_line.size() && by_line[static_cast<size_t>(line)] < 0)
      by_line[static_cast<size_t>(line)] = si;
  };
  mark(by_first_line_, s.first_line, si);
  if (s.decorated) mark(by_def_line_, s.lineno, si);
  if (s.shape != Shape::simple) {
    // In field order: body, handlers, orelse, finalbody; or cases.
    std::vector<std::pair<bool, int>> groups;
    if (body) {
      int list = index_list(body, si);
      if (member_body) stmts_[si].body = list;
      groups.emplace_back(false, list);
    }
    for (PyObject* key : {k.handlers, k.cases}) {
      PyObject* clauses = list_item(dict, key);
      if (!clauses) continue;
      std::vector<int> clause_bodies;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(clauses); ++i) {
        py::object cd = node_dict(PyList_GET_ITEM(clauses, i));
        PyObject* clause_body = list_item(cd.ptr(), k.body);
        clause_bodies.push_back(clause_body ? index_list(clause_body, si) : -1);
      }
      groups.emplace_back(true, static_cast<int>(clause_lists_.size()));
      clause_lists_.push_back(std::move(clause_bodies));
    }
    for (PyObject* key : {k.orelse, k.finalbody})
      if (PyObject* more = list_item(dict, key)) groups.emplace_back(false, index_list(more, si));
    stmts_[si].groups = std::move(groups);
  }
  stmts_[si].end_id = static_cast<int>(stmts_.size());
  return si;
}

bool FileStatements::has_return(const TreeView& view) const {
  if (view.root_ids.empty()) return false;
  return returns_before_[static_cast<size_t>(view.end_id)] > returns_before_[static_cast<size_t>(view.root_ids[0])];
}

PyObject* FileStatements::first_function(const TreeView& view) const {
  // Level by level, as ast.walk goes: a statement's children are its
  // statements and clauses in field order, a clause's its statements.
  // Other children hold no statements, so they do not change the order.
  // Statements from end_id on are not in the view.
  struct Item {
    bool clause;
    int id;  // statement, or clause body list
  };
  std::vector<Item> items, next_items;
  for (int r : view.root_ids) items.push_back({false, r});
  while (!items.empty()) {
    for (const Item& it : items)
      if (!it.clause && stmts_[static_cast<size_t>(it.id)].function) return stmts_[static_cast<size_t>(it.id)].node;
    next_items.clear();
    auto add_list = [&](int list) {
      if (list < 0) return;
      for (int c : lists_[static_cast<size_t>(list)])
        if (c < view.end_id) next_items.push_back({false, c});
    };
    for (const Item& it : items) {
      if (it.clause) {
        add_list(it.id);
        continue;
      }
      for (const auto& [clauses, id] : stmts_[static_cast<size_t>(it.id)].groups) {
        if (clauses) {
          for (int body : clause_lists_[static_cast<size_t>(id)]) next_items.push_back({true, body});
        } else {
          add_list(id);
        }
      }
    }
    items.swap(next_items);
  }
  return nullptr;
}

bool FileStatements::first_token_at_line_start(const Stmt& s, long line_no, bool def_line) const {
  std::string_view l = line(line_no);
  size_t p = first_non_space(l);
  if (p >= l.size()) return false;
  if (s.decorated && !def_line) return l[p] == '@';
  return s.col >= 0 && static_cast<size_t>(s.col) == p;
}

// Nothing but a semicolon, white space or a comment after the statement on
// its last line, and only blank or comment lines after it up to `end`.
bool FileStatements::clean_after(const Stmt& s, long end) const {
  std::string_view l = line(s.end_line);
  if (s.end_col < 0 || static_cast<size_t>(s.end_col) > l.size()) return false;
  size_t p = static_cast<size_t>(s.end_col);
  while (p < l.size() && (is_space(l[p]) || l[p] == ';')) ++p;
  if (p < l.size() && l[p] != '#') return false;
  for (long n = s.end_line + 1; n <= end; ++n)
    if (!blank_or_comment(line(n))) return false;
  return true;
}

// Statement si starts on or before `end` and ends after it. The text then
// ends inside it: within a simple statement or before the first statement
// of a compound one, no parse accepts it; between two members of a class or
// function, it parses to that statement with its first members only.
FileStatements::Fit FileStatements::cut(int si, long end, TreeView& view) const {
  const Stmt& s = stmts_[si];
  if (s.shape == Shape::simple) return Fit::refused;
  if (s.inner_first == 0 || s.inner_first > end) return Fit::refused;
  if (s.shape == Shape::compound || s.body < 0) return Fit::alone;
  const std::vector<int>& body = lists_[s.body];
  size_t k = 0;
  while (k < body.size() && stmts_[body[k]].first_line <= end) ++k;
  if (k == 0) return Fit::refused;
  const Stmt& last = stmts_[body[k - 1]];
  if (last.end_line > end) {
    Fit f = cut(body[k - 1], end, view);
    if (f != Fit::tree) return f;
  } else if (!clean_after(last, end)) {
    return Fit::alone;
  }
  std::vector<PyObject*>& out = view.left_out[s.node];
  for (size_t j = k; j < body.size(); ++j) out.push_back(stmts_[body[j]].node);
  // The statements it leaves out come last among those it holds, after the
  // ones a cut member leaves out.
  if (k < body.size() && last.end_line <= end) view.end_id = body[k];
  return Fit::tree;
}

FileStatements::Fit FileStatements::fit(long start, long end, const std::vector<std::string_view>& code,
                                        TreeView& view) const {
  view.roots.clear();
  view.root_ids.clear();
  view.end_id = -1;
  view.left_out.clear();
  // A block's text leaves out its blank lines. That changes nothing the
  // tokenizer reads, except where a backslash joins a line to a blank one.
  if (code.size() != static_cast<size_t>(end - start + 1)) {
    for (long n = start; n < end; ++n) {
      std::string_view l = line(n);
      if (!l.empty() && l.back() == '\\') return Fit::alone;
    }
  }
  long first_line = start;
  while (first_line <= end && blank_or_comment(line(first_line))) ++first_line;
  // Blank and comment lines only: the text parses to an empty module.
  if (first_line > end) return Fit::tree;

  // The first statement must open its line; a function whose text starts
  // at its def line stands without its decorators.
  int si = -1;
  bool drop_decorators = false;
  int at_line = by_first_line_[static_cast<size_t>(first_line)];
  int def_at_line = by_def_line_[static_cast<size_t>(first_line)];
  if (at_line >= 0 && first_token_at_line_start(stmts_[static_cast<size_t>(at_line)], first_line, false)) {
    si = at_line;
  } else if (def_at_line >= 0 && first_token_at_line_start(stmts_[static_cast<size_t>(def_at_line)], first_line, true)) {
    si = def_at_line;
    drop_decorators = true;
  }
  if (si < 0) return Fit::alone;

  // After the dedent, the first statement must stand at column 0; when it
  // stands further in, the tokenizer reports an unexpected indent.
  std::string_view margin = dedent_margin(code);
  std::string_view first_indent = line(first_line).substr(0, first_non_space(line(first_line)));
  if (first_indent.size() > margin.size() && first_indent.find('\f') == std::string_view::npos) return Fit::refused;

  // The statements from it on in its list, while they start within the text.
  const std::vector<int>& list = lists_[stmts_[si].list];
  Fit result = Fit::tree;
  size_t k = stmts_[si].pos;
  for (; k < list.size(); ++k) {
    const Stmt& s = stmts_[list[k]];
    if (k > stmts_[si].pos && s.first_line > end) break;
    view.roots.push_back(s.node);
    view.root_ids.push_back(list[k]);
    view.end_id = s.end_id;
    if (s.end_line > end) {
      result = cut(list[k], end, view);
      break;
    }
  }
  if (result != Fit::tree) return result;
  if (k == list.size() || stmts_[list[k]].first_line > end) {
    if (!clean_after(stmts_[list[k - 1]], end)) return Fit::alone;
  }

  // The dedent must take off exactly the statements' indentation, and keep
  // the indentation levels below it.
  long prev_end = 0;
  for (size_t j = stmts_[si].pos; j < stmts_[si].pos + view.roots.size(); ++j) {
    const Stmt& s = stmts_[list[j]];
    long at = j == stmts_[si].pos ? first_line : s.first_line;
    if (j == stmts_[si].pos || at > prev_end) {
      std::string_view l = line(at);
      if (l.substr(0, first_non_space(l)) != margin) return Fit::alone;
    }
    prev_end = s.end_line;
  }
  if (!margin_keeps_levels(code, margin)) return Fit::alone;

  if (drop_decorators) {
    py::object d = node_dict(stmts_[si].node);
    if (PyObject* decorators = list_item(d.ptr(), keys().decorator_list)) {
      std::vector<PyObject*>& out = view.left_out[stmts_[si].node];
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(decorators); ++i) out.push_back(PyList_GET_ITEM(decorators, i));
    }
  }
  return Fit::tree;
}

}  // namespace vm::srcatlas
