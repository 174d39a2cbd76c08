// What every module of this process must agree on about child processes,
// though each extension module links its own copy of the shared library:
// the keepers this process started and still waits for (so that anything
// else re-parented to it can be told apart and killed), and the sandbox ABI
// read at start. One instance lives in the interpreter's dictionary for
// extension state; the first module to ask creates it.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <vector>

namespace vm::proc {

struct ProcessState {
  int layout = 0;        // kLayout of the build that made it
  std::mutex mu;         // guards `live`, held across the fork of a keeper
  std::vector<pid_t> live;  // keepers started and not yet reaped
  int abi = -1;          // the Landlock ABI (-1: not read yet); guarded by the GIL
  bool claimed = false;  // every child of this process is started through run()
};

// Call with the GIL held the first time in each module; afterwards the
// instance may be used from any thread.
ProcessState& process_state();

}  // namespace vm::proc
