// Customer text in the runner's output.
//
// What customer code prints (a failed script's output, test generation's
// tails, the generated tests' output) reaches the operator's terminal or
// journal only framed and budgeted:
// - framed: every line carries kFrame, a prefix no line of the runner's own
//   has, and every control character but tab is shown escaped ("\x1b"), so
//   a customer line can neither pass for the runner's nor drive a terminal;
// - budgeted: a job relays at most kJobBudget bytes of customer text in all,
//   however many children print. What is over the budget is left out, and
//   one line per child says how much.
// The budget lives in the process state that every module of this process
// shares (procstate.hpp); the job's scope sets it, and a worker starts with
// what its runner had left.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vm::relay {

// The prefix of every relayed customer line.
inline constexpr std::string_view kFrame = "  | ";
// Customer text a job may relay to the runner's output.
inline constexpr size_t kJobBudget = size_t{8} << 20;

// One line with its control characters (C0 but tab, DEL, and the C1 range
// U+0080..U+009F written in UTF-8, NEL U+0085 among them) shown as "\xNN",
// and the line and paragraph separators U+2028 and U+2029 as "\u2028" and
// "\u2029": no line break of any kind is left in it. A lone surrogate in
// its generalised UTF-8 form (a text from Python holding a file name's byte
// that is not UTF-8, as U+DC80..U+DCFF) is shown as the byte it stands for,
// "\xfe", any other as "\udXXX": a line holding a name that is not UTF-8
// can always be written. Other bytes, invalid UTF-8 included, are kept as
// they are.
std::string escape_controls(std::string_view line);

// A customer text quoted inside a line of the runner's (a failure's last
// line): escaped as escape_controls does it, and at most `max` bytes of
// that, cut before a character or an escape, then "... (N more bytes)"
// counting the bytes of `line` left out. kQuoted is the bound a line of the
// runner's quotes a failure with.
inline constexpr size_t kQuoted = 1024;
std::string quoted(std::string_view line, size_t max = kQuoted);

// A text of several lines (an error's traceback) with each line escaped as
// above and its "\n" line ends kept.
std::string escape_lines(std::string_view text);

// Customer text kept as a value (a failure's text in a result): at most
// `max` bytes, cut before a character, then "... (N more bytes)" when
// anything was cut.
std::string clipped(std::string text, size_t max);

// The text framed: split at "\r\n", "\r" and "\n" (a final line end adds no
// empty line), every line escaped and prefixed with `prefix`, joined with
// "\n" and without a final line end. The empty text gives "".
std::string frame(std::string_view text, std::string_view prefix = kFrame);

// What the budget lets through of `text`: all of it while it fits, else
// its last part that fits, cut at a line start (a line longer than what is
// left is passed over whole). `left_out` counts the bytes not shown.
struct Taken {
  std::string text;
  size_t left_out = 0;
};
// Charges this process's budget. Thread-safe.
Taken take(std::string_view text);

// The runner's line that stands for customer text left out, such as
// "  [12345 bytes of the script's output left out: the job's 8 MiB of
// customer text in the log are spent]". It is no framed line: whoever passes
// a worker's output on (the runner) tells it from customer text by the
// frame, and neither charges it nor counts it as left out again.
std::string left_out_line(std::string_view what, size_t bytes);

// Takes `text` from the budget and frames it, with the left-out line first
// when anything was left out; "" when nothing at all is shown and nothing
// was left out.
std::string budgeted(std::string_view what, std::string_view text, std::string_view prefix = kFrame);

// A child's kept tail (`text`), after the `dropped` bytes it wrote before
// it, taken from the budget and framed. While the budget lets all of the
// tail through, the runner's line saying how much went before it
// (proc::dropped_line, behind `note_prefix`) comes first; once anything of
// it is left out, the one left-out line counts the dropped bytes too, so no
// line promises text that does not follow. "" when there is no tail.
std::string budgeted_tail(std::string_view what, std::string_view text, size_t dropped,
                          std::string_view note_prefix = "");

// This process's budget: what is left, and setting it (the job's scope; a
// worker's start). Call with the GIL held the first time in each module.
size_t left();
void set_left(size_t bytes);

// The failure text a job keeps (its groups' error files): kJobFailureText
// bytes in all, as stored. Past them each failure keeps only its last line,
// cut short.
inline constexpr size_t kJobFailureText = size_t{16} << 20;
// Charges `bytes` of failure text; false once they do not fit, and from
// then on for every later charge (the budget is spent). Thread-safe.
bool keep_failure_text(size_t bytes);
size_t failures_left();
void set_failures_left(size_t bytes);

}  // namespace vm::relay
