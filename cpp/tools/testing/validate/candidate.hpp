// What an LLM answer must be before it stands in for a function: its lines,
// split at every line break, hold exactly one function definition (its
// decorators allowed) named as the function it replaces, and nothing else,
// within a size bound, with the original's parameters and decorators. Anything more would be spliced into the customer's
// file with the rewrite and could change other code (another function, a
// class attribute) that no comparison looks at. And what an explanation
// answer is turned into before it is kept: lines of text, bounded.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>

namespace vm::validate {

namespace py = pybind11;

// Size bounds of a candidate: at most this many times the original's lines,
// and at most this many bytes of text.
constexpr size_t kCandidateLineFactor = 10;
constexpr size_t kCandidateMaxBytes = size_t{1} << 20;
// Bound of a kept explanation, in bytes of text.
constexpr size_t kExplanationMaxBytes = size_t{64} << 10;

// The lines (exactly a list of str) with every line end inside a line made
// a line boundary, where the interpreter ends a line of source ("\r\n", "\r"
// or "\n"; an empty line stays one). Other characters str.splitlines breaks
// at (form feed, U+2028, ...) stay in their line: they may belong to a
// string literal. Validation, the recorded answer and the delivery all split
// an answer with this one function.
py::list split_candidate_lines(py::handle lines);

// Why the candidate cannot stand in for the function `name` whose original
// has `original_lines` lines; nullopt when it can. `lines` must be a list
// of str (the caller checks that first). With the original's lines
// (`original`), the candidate must also keep its interface
// (interface_change).
// `above`: the decorators the file puts above the original's lines, as
// they read, named in the reason when the answer brings others.
std::optional<std::string> candidate_problem(py::handle lines, const std::string& name, size_t original_lines,
                                             py::handle original = py::none(), const std::string& above = {});

// Why the parsed definition `def` does not keep the interface of the
// original function (its lines): its parameters (names, kinds, order,
// default expressions; annotations may differ) and its decorators, compared
// as parsed trees. nullopt when they are the same, or when the original
// cannot be read as one definition.
std::optional<std::string> interface_change(py::handle def, py::handle original, const std::string& name,
                                            const std::string& above = {});

// The decorators the module source `source` puts on the function whose
// `def` line is `def_line` (an entry that begins at its `def` line: the
// decorator lines stand before it, in another entry), each as its parsed
// tree reads and as its text reads; empty when it has none, or when the
// source does not parse.
struct Decorators {
  std::string dump;  // ast.dump of each, one a line
  std::string text;  // as they read: "@a @b(1)"
};
Decorators file_decorators(const std::string& source, long long def_line);

// An answer that repeats the function's decorators exactly as the file has
// them above the function's lines (`kept`, as file_decorators gives them)
// changes nothing there: its lines from its `def` line on, the decorators
// staying where they are. Any other answer (other decorators, none, one that
// does not parse) is returned as it is, for the interface check to judge.
py::object without_kept_decorators(py::handle lines, const std::string& kept);

// A refused answer as it is kept and sent back: itself when within the
// explanation bound, else its lines up to that bound and a last comment line
// giving the whole answer's size.
py::object kept_answer(py::handle lines);

// An explanation answer as it is kept: a list of str cut to the byte bound
// (a last line says so), or a one-line note for an answer of another shape.
py::list kept_explanation(py::handle answer);

// kept_explanation of what `ask` returns; an ordinary exception while the
// answer is got or read (a reply without lines, say) gives a one-line note
// too. An account-level LLM failure (LLMProviderError) propagates.
py::list kept_explanation_of(const std::function<py::object()>& ask);

}  // namespace vm::validate
