// Times read from a recording. Customer code can write its recordings, so a
// time taken from one bounds or adds to nothing until it is checked: a
// finite number of milliseconds, not negative, and within the collection's
// own time limit per entry script (no script of the collection ran longer).
// Anything else counts as no time.
//
// A re-run's time-out comes from its script's recorded time and always has
// a ceiling: the collection's limit times the multiplier (and the re-run's
// own factor), never under kRerunFloorSeconds. A script's recorded time
// is its whole run in the collection child, from the child's start: the
// imports of its targets' modules, which the re-run makes again, included.
#pragma once

#include <optional>

#include "common/json_reader.hpp"

namespace vm::recorded_time {

// The bounds a job sets (collect_timeout_s, timeout_multiplier).
constexpr double kMaxCollectSeconds = 86400.0;  // one day
constexpr double kMaxTimeoutMultiplier = 100.0;
// No re-run is given less than this, whatever its recorded time.
constexpr double kRerunFloorSeconds = 30.0;
// A test's switch: a lower floor, so that a test of re-runs that outlast
// theirs need not wait for kRerunFloorSeconds. Read once per process (a
// worker gets the runner's environment); a number of seconds above 0 and
// below kRerunFloorSeconds, anything else is not read.
constexpr const char* kRerunFloorVariable = "_VELMORA_RERUN_FLOOR_S";

// kRerunFloorSeconds, or the lower floor kRerunFloorVariable sets.
double rerun_floor_s();

// The collection's time limit per entry script, in seconds, for the job this
// process runs (shared by every module of the process, procstate.hpp):
// kMaxCollectSeconds until a job sets it. `seconds` not finite, not above 0
// or past kMaxCollectSeconds sets kMaxCollectSeconds. Call with the GIL held
// the first time in each module.
double collect_limit_s();
void set_collect_limit_s(double seconds);

// Sets the limit for as long as it lives (a job, an orchestrator run), then
// puts back the one before, so that what ran before or after in the same
// process is bounded by its own limit.
class ScopedCollectLimit {
 public:
  explicit ScopedCollectLimit(double seconds) : before_(collect_limit_s()) { set_collect_limit_s(seconds); }
  ~ScopedCollectLimit() { set_collect_limit_s(before_); }
  ScopedCollectLimit(const ScopedCollectLimit&) = delete;
  ScopedCollectLimit& operator=(const ScopedCollectLimit&) = delete;

 private:
  double before_;
};

// `ms` when it is a time within `limit_s` seconds (finite, 0 or more).
inline std::optional<double> within(double ms, double limit_s) {
  if (ms >= 0 && ms <= limit_s * 1000.0) return ms;  // false for NaN and infinities
  return std::nullopt;
}

// True when `v` of a recording is no time within `limit_s`: anything but a
// number (a text such as "86400000", true, null, a list), or an integer or
// float out of range. Its reader counts it as no time.
bool no_time(const jsondoc::Document& d, jsondoc::NodeId v, double limit_s);

// A re-run's time-out in seconds for a script recorded at `ms` (0 for no
// time): ms × multiplier × scale, at least kRerunFloorSeconds and at most
// the collection's limit × multiplier × scale, whatever `ms` holds. The
// floor is rerun_floor_s().
double rerun_timeout_s(double ms, double multiplier, double scale, double limit_s);

}  // namespace vm::recorded_time
