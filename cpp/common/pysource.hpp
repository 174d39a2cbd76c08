// Line-level facts about Python source shared by every module that finds
// functions by their def line, counts their lines of code or finds their
// recorded lines in a file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vm::pysource {

// The def-line test, applied to one line and anchored at its start:
//   ^\s*def\s+([a-zA-Z_]\w*)\s*\(.*\)\s*(?:->.*)?:
// with the meaning Python's re gives it (Unicode \s and \w; "." stops at a
// line feed). A signature may end in a return annotation or have white
// space before its colon. Returns the function name (group 1), or nullopt.
// `async def` lines and signatures spread over several lines do not match.
std::optional<std::string_view> def_line_name(std::string_view line);

// Lines of code of a function: a line counts unless, stripped, it is empty,
// starts with "#", or starts or lies inside a triple-quoted string that
// opens at the start of a line (a docstring). Lines of a triple-quoted
// string opened after code on its line are code and count, except those
// that start with "#": no line starting with "#" ever counts.
size_t loc_no_comments(const std::vector<std::string_view>& lines);

// Incremental form of loc_no_comments, for callers that hold lines in
// another container: feed each line in order, read `count` at the end.
struct LocCounter {
  size_t count = 0;
  void feed(std::string_view line);

 private:
  std::string open_delim_;  // the triple quote of a string still open
  bool open_is_doc_ = false;
  void scan_code(std::string_view s, size_t pos);
};

// A file's lines as the recorded line numbers count them: split after each
// line end the interpreter reads as one ("\r\n", "\n" or a "\r" alone),
// line ends kept (the last line without one when the text does not end in
// one; no line for an empty text).
std::vector<std::string> file_lines(std::string_view text);

// The line without the "\n" and "\r" characters at its end.
std::string chomp(std::string_view line);

}  // namespace vm::pysource
