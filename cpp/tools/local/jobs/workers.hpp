// tools.local.jobs: worker processes that run several groups of work side
// by side, each a child interpreter started through the shared child-process
// runner (common/proc), so workers get the same guarantees as every other
// child the runner starts.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace vm::jobs {

namespace py = pybind11;

// Runs the commands (dicts with "argv", "env", "input" and "output"), at
// most `max_workers` at once, in list order. Each child reads `input` on
// its standard input, writes its standard output and error to the file
// `output`, leads a session of its own and has no time-out. When one ends,
// on_exit(index, returncode, error) is called on the caller's thread
// (`error`: the text of the error that kept it from starting, else None).
// An interrupt while waiting, or an exception of on_exit, kills every child
// still running (with its process group), waits for them all, starts no
// other and passes the exception on.
void run_workers(py::handle commands, std::size_t max_workers, py::handle on_exit);

}  // namespace vm::jobs
