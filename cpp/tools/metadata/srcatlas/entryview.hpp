// Which part of a file's syntax tree an entry's lines stand for.
//
// A function or block entry is a run of whole lines of the file. Its
// analyses are defined on the entry's text parsed on its own, after
// dedenting. Where the lines hold whole statements (the last one possibly a
// class or function cut after some of its members) and the dedent removes
// exactly their indentation, that parse would give the same nodes as the
// file's own tree, so the analyses read the file's tree instead of parsing
// again. Where the text ends inside a statement in a way no parse accepts
// (within a simple statement, within a compound statement's header, after
// decorators), the result of a refused parse is known without parsing.
// Anything else is parsed on its own.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>
#include <vector>

#include "tools/metadata/srcatlas/analysis.hpp"

namespace vm::srcatlas {

namespace py = pybind11;

class FileStatements {
 public:
  // Indexes the statements of `module` (the tree of the whole text whose
  // lines are `lines`, each with its "\n"). The tree must outlive this.
  FileStatements(PyObject* module, const std::vector<std::string_view>& lines);

  enum class Fit {
    tree,     // the view holds the nodes the entry's text parses to
    refused,  // the entry's text does not parse
    alone,    // neither is known: parse the text on its own
  };
  // The entry of lines start..end (1-based, inclusive); `code` holds those
  // lines without their line ends.
  Fit fit(long start, long end, const std::vector<std::string_view>& code, TreeView& view) const;

  // For a view that fit() made: whether it holds a return statement with a
  // value other than None, and its first function definition in ast.walk
  // order (breadth first), or nullptr.
  bool has_return(const TreeView& view) const;
  PyObject* first_function(const TreeView& view) const;

 private:
  enum class Shape { simple, member_body, compound };
  struct Stmt {
    PyObject* node;
    Shape shape;
    long first_line;  // of its first token: the first decorator's "@" line when decorated
    long lineno;      // of the def or class keyword when decorated
    long col;
    long end_line;
    long end_col;
    long inner_first = 0;  // first line of the first statement it holds (compound statements)
    bool decorated = false;
    int list = -1;  // the statement list it is in, and its place there
    size_t pos = 0;
    int body = -1;  // its member list (classes and functions)
    bool function = false;
    bool valued_return = false;
    int end_id = 0;  // one past the last statement it holds, in index order
    // Its statement lists and clause lists (except handlers, match cases),
    // in field order.
    std::vector<std::pair<bool, int>> groups;  // (clauses, list)
  };

  int index_list(PyObject* list_obj, int parent_stmt);
  int add_stmt(PyObject* node);
  bool first_token_at_line_start(const Stmt& s, long line, bool def_line) const;
  Fit cut(int si, long end, TreeView& view) const;
  bool clean_after(const Stmt& s, long end) const;
  std::string_view line(long n) const;

  const std::vector<std::string_view>& lines_;
  std::vector<Stmt> stmts_;
  std::vector<std::vector<int>> lists_;
  std::vector<std::vector<int>> clause_lists_;  // each clause's statement list
  std::vector<int> returns_before_;             // valued returns among the statements before each
  // By line number: the outermost statement whose first token is on the
  // line, and a decorated class or function whose keyword is; -1 for none.
  std::vector<int> by_first_line_;
  std::vector<int> by_def_line_;
};

}  // namespace vm::srcatlas
