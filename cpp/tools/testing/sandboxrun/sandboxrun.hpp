// Collection runs of the call recorder in a child interpreter with an
// allow-listed environment and a hard time-out.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vm::sandboxrun {

namespace py = pybind11;

// The child's default environment: the allow-listed variables the runner
// has, fixed interpreter settings, and PYTHONPATH from the module search
// path.
py::dict build_restricted_env();

struct CollectRequest {
  py::str script;
  py::object target_functions;  // list or None
  py::str repo_root;
  py::str output_file;
  py::object pytest_test_ids;   // list or None
  double timeout_s;
  py::object env;               // dict or None
};

// Runs the recorder on one script in a child interpreter and returns
// (timed_out, returncode or None, stripped standard error).
py::tuple run_collect(const CollectRequest& req);

// The bytes of the child's standard error that went before the text the
// last run_collect of the calling thread returned (what the kept tail
// dropped, and white space stripped at its start), then 0 until the next:
// the collect step counts them in the note of a cut failure text.
size_t take_stderr_dropped();

// What the last run_collect of the calling thread showed: its exit, and
// of its standard output and error the kept tail (the last
// proc::kCustomerTail bytes, as written, from the first line that begins
// in them), the bytes before it, a digest of all of it and one of each
// line before it (none known past linedigest::kMaxLines: `*_lines_known`
// false); then nothing until the next. Nothing when it timed out.
struct Shown {
  int returncode = 0;
  std::string out, err;
  size_t out_dropped = 0, err_dropped = 0;
  uint64_t out_digest = 0, err_digest = 0;
  std::vector<uint64_t> out_lines, err_lines;
  bool out_lines_known = true, err_lines_known = true;
};

std::optional<Shown> take_shown();

// The memory bound in MB (proc::child_memory_mb) at which the last
// run_collect of the calling thread was stopped, its tree killed, then 0
// until the next; 0 when it was not.
long take_memory_stop();

}  // namespace vm::sandboxrun
