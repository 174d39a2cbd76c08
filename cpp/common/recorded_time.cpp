/*
 * Keeps the process-wide collection time limit under the shared relay_mu and checks recorded times
 * against it. set_collect_limit_s normalises what it is given. no_time tests one JSON node of a
 * recording. rerun_timeout_s scales a recorded time and clamps it between the floor from
 * rerun_floor_s and a ceiling built from the limit.
 */
#include "common/recorded_time.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "common/procstate.hpp"

namespace vm::recorded_time {

double collect_limit_s() {
  proc::ProcessState& st = proc::process_state();
  std::lock_guard<std::mutex> lock(st.relay_mu);
  return st.collect_limit_s;
}

void set_collect_limit_s(double seconds) {
  proc::ProcessState& st = proc::process_state();
  std::lock_guard<std::mutex> lock(st.relay_mu);
  // NaN fails "seconds > 0". So set(120) keeps 120, while set(0), set(-1), set(NaN) and set(90000)
  // all store 86400.
  st.collect_limit_s = seconds > 0 && seconds <= kMaxCollectSeconds ? seconds : kMaxCollectSeconds;
}

bool no_time(const jsondoc::Document& d, jsondoc::NodeId v, double limit_s) {
  switch (d.kind(v)) {
    case jsondoc::Kind::Float: return !within(d.as_double(v), limit_s);
    case jsondoc::Kind::Int: {
      // An integer past 64 bits is past every limit.
      auto i = d.as_int64(v);
      // An empty optional means the value did not fit in int64. With limit_s 60, 60000 is a time
      // and 60001 is not.
      return !i || !within(static_cast<double>(*i), limit_s);
    }
    default: return true;
  }
}

double rerun_floor_s() {
  // Computed once per process, at the first call, from the environment at that moment.
  static const double floor = [] {
    const char* v = std::getenv(kRerunFloorVariable);
    if (!v || !*v) return kRerunFloorSeconds;
    char* end = nullptr;
    double s = std::strtod(v, &end);
    // strtod must consume the whole text, so "5" gives 5, while "5s", "45", "0" and "nan" give the
    // default 30.
    if (*end != '\0' || !(s > 0 && s < kRerunFloorSeconds)) return kRerunFloorSeconds;
    return s;
  }();
  return floor;
}

double rerun_timeout_s(double ms, double multiplier, double scale, double limit_s) {
  // The multiplier and the scale are the runner's own, checked where they
  // come in; a value that is not a positive finite number counts as 1.
  if (!(multiplier > 0 && std::isfinite(multiplier))) multiplier = 1;
  if (!(scale > 0 && std::isfinite(scale))) scale = 1;
  if (!(limit_s > 0 && limit_s <= kMaxCollectSeconds)) limit_s = kMaxCollectSeconds;
  const double floor = rerun_floor_s();
  // Taking the max keeps ceiling at or above floor, which std::clamp requires.
  double ceiling = std::max(floor, limit_s * multiplier * scale);
  double timeout = ms / 1000.0 * multiplier * scale;
  if (std::isnan(timeout)) return floor;
  // Example with floor 30, limit 60, multiplier 2 and scale 1: the ceiling is 120. A recorded 2000
  // ms gives 4 s, clamped up to 30. A recorded 100000 ms gives 200 s, clamped down to 120. An
  // infinite ms gives 120.
  return std::clamp(timeout, floor, ceiling);
}

}  // namespace vm::recorded_time
