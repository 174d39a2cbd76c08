// What an entry script's re-run shows (its exit, standard output and
// standard error), compared with what the unchanged code's runs of that
// script show. Two runs of the unchanged code are lined up as a diff does,
// line by line and then word by word: what they do not share is left out
// and nothing else (the lines and blocks in which they differ, the words
// within a line that differ, each widened to the whole word of its kind,
// and the order only of the lines that moved). The work of lining up has
// a bound for the whole job (Comparer): past it a stream settles nothing,
// and a line says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace vm::shownout {

// One run's exit and output: of each stream the kept tail (from a line's
// start), the bytes before it, a digest of all of it, and a digest of each
// line before the tail (linedigest.hpp), where they are known: with
// `*_lines_known` false (too many lines, or a tail given up later) the
// part before the tail is known by the length and the whole digest alone.
struct ShownRun {
  int returncode = 0;
  std::string out, err;
  size_t out_dropped = 0, err_dropped = 0;
  uint64_t out_digest = 0, err_digest = 0;
  std::vector<uint64_t> out_lines, err_lines;
  bool out_lines_known = true, err_lines_known = true;
};

// Where a run's output names lines of the rewritten file: that file's path
// as the runs' frames name it, and the lines the rewrite replaced (first,
// last) with the count of lines put in their place. A line number that
// follows the file's name (a traceback's `File "<path>", line N`, a
// warning's `<path>:N:`, a log line's `name.py:N`, `name.py, line N`) is
// read through the edit's mapping of old lines to new ones: a line inside
// the replaced span is "inside the function" on either side (in a
// traceback together with the source lines shown under it); a line after
// it is moved back by what the rewrite added or took away.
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
  // A stream whose runs of the unchanged code cannot be lined up at all:
  // it settles nothing.
  std::vector<std::string> unsettled;
  // A stream whose comparison would take more than the job's bound of
  // work: it settles nothing.
  std::vector<std::string> over_bound;
};

// The comparisons of one job: the templates made from each two runs of the
// unchanged code (made once, kept for every later comparison of the same
// runs), and what the job may still spend on lining texts up. Not shared
// between threads.
class Comparer {
 public:
  // The work a job's comparisons may take together: cells of the word
  // alignments, steps of the line diffs and of the matching of a run.
  static constexpr size_t kJobWork = size_t{48} << 20;
  explicit Comparer(size_t work = kJobWork);
  ~Comparer();
  Comparer(const Comparer&) = delete;
  Comparer& operator=(const Comparer&) = delete;

  // Whether the candidate's run `cand` shows what the unchanged code's
  // runs show. With one unchanged run, anything but sameness is a
  // difference (the caller makes a second run to tell what varies); with
  // two or more, what the first two do not share is left out. `script` is
  // the script's name as the reason shows it.
  ShownVerdict compare(const std::string& script, const std::vector<const ShownRun*>& unchanged,
                       const LineMoves& unchanged_moves, const ShownRun& cand, const LineMoves& cand_moves);

  size_t work_left() const { return work_; }

  // The most lines known by their digests alone the kept templates hold
  // together (each line about 80 bytes).
  static constexpr size_t kKeptDigestedLines = size_t{1} << 19;

  struct StreamTemplate;

 private:
  size_t work_;
  std::map<std::tuple<uint64_t, uint64_t, uint64_t>, std::shared_ptr<StreamTemplate>> templates_;
};

// compare() of a Comparer of its own.
ShownVerdict compare_shown(const std::string& script, const std::vector<const ShownRun*>& unchanged,
                           const LineMoves& unchanged_moves, const ShownRun& cand, const LineMoves& cand_moves);

// Whether a candidate run is exactly one of the unchanged code's, line
// numbers of the rewritten file mapped (no second run needed).
bool same_as(const ShownRun& unchanged, const LineMoves& unchanged_moves, const ShownRun& cand,
             const LineMoves& cand_moves);

// A test run's output (pytest's) without the test runner's own measures of
// time, which are not the program's output: the time its summary line
// gives ("== 2 passed, 1 warning in 0.02s ==") replaced by "<time>", and
// the lines of its "slowest durations" report (each test's time, the count
// of those hidden) left out below the report's heading.
std::string without_test_run_time(const std::string& text);

// The template of one line from two runs of the unchanged code and the
// test of a third against it (exposed for the module's tests): true when
// `c` differs from `a` only within the words where `a` and `b` differ,
// each holding characters of the kind they hold there. `aligned` is false
// when the two cannot be lined up.
bool line_matches(const std::string& a, const std::string& b, const std::string& c, bool* aligned);

}  // namespace vm::shownout
