// What an entry script's re-run shows (its exit, standard output and
// standard error), compared with what the unchanged code's runs of that
// script show. What two runs of the unchanged code do not reproduce is
// left out, each differing run of characters by itself, and a line order
// that differs between them is compared as an order; nothing else is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vm::shownout {

// One run's exit and output: of each stream the kept tail, the bytes
// before it and a digest of all of it.
struct ShownRun {
  int returncode = 0;
  std::string out, err;
  size_t out_dropped = 0, err_dropped = 0;
  uint64_t out_digest = 0, err_digest = 0;
};

// Where a run's output names lines of the rewritten file: that file's path
// as the runs' frames name it, and the lines the rewrite replaced (first,
// last) with the count of lines put in their place. A frame line in a
// traceback (`File "<path>", line N`) or a warning (`<path>:N:`) is read
// through the edit's mapping of old lines to new ones: a line inside the
// replaced span is "inside the function" on either side, together with the
// source lines shown under it; a line after it is moved back by what the
// rewrite added or took away.
struct LineMoves {
  std::vector<std::string> paths;  // the file as frames may name it; none: nothing mapped
  long long first = 0, last = 0;
  long long placed = 0;  // lines of the code in the span; the unchanged code's: last - first + 1
};

// How a candidate's run compares.
struct ShownVerdict {
  // The first difference, as the reason states it (naming the script, the
  // stream and the line, the candidate's and the unchanged code's text,
  // both escaped and cut); nullopt when there is none.
  std::optional<std::string> difference;
  // What of it the unchanged code's runs do not reproduce themselves
  // (nothing compared there), each said as a line says it: "standard
  // output (its line order)", "the exit status"...
  std::vector<std::string> left_out;
  // A stream whose runs of the unchanged code cannot be aligned at all:
  // it settles nothing.
  std::vector<std::string> unsettled;
};

// Whether the candidate's run `cand` shows what the unchanged code's runs
// show. With one unchanged run, anything but sameness is a difference
// (the caller makes a second run to tell what varies); with two, what they
// do not share is left out. `script` is the script's name as the reason
// shows it.
ShownVerdict compare_shown(const std::string& script, const std::vector<const ShownRun*>& unchanged,
                           const LineMoves& unchanged_moves, const ShownRun& cand, const LineMoves& cand_moves);

// Whether a candidate run is exactly one of the unchanged code's, line
// numbers of the rewritten file mapped (no second run needed).
bool same_as(const ShownRun& unchanged, const LineMoves& unchanged_moves, const ShownRun& cand,
             const LineMoves& cand_moves);

// A test run's output (pytest's) with the time its summary line gives
// ("== 2 passed, 1 warning in 0.02s ==") replaced by "<time>": the test
// runner's own measure, not the program's output.
std::string without_test_run_time(const std::string& text);

// The template of one line from two runs of the unchanged code and the
// test of a third against it (exposed for the module's tests): true when
// `c` differs from `a` only within the runs where `a` and `b` differ, each
// holding characters of the kinds they hold there. `aligned` is false when
// the two cannot be aligned.
bool line_matches(const std::string& a, const std::string& b, const std::string& c, bool* aligned);

}  // namespace vm::shownout
