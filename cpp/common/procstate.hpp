// What every module of this process must agree on about child processes,
// though each extension module links its own copy of the shared library:
// the keepers this process started and still waits for (so that anything
// else re-parented to it can be told apart and killed), the sandbox ABI read
// at start and the view of the file system its children get, the customer
// text it may still relay (relay.hpp), the failure text the job may still
// keep (the collect step's error files) and what the job's collection may
// still take of its budget for recordings (fsutil.hpp), and the time limit
// of its collection's entry scripts (recorded_time.hpp). One
// instance lives in the interpreter's dictionary for extension state; the
// first module to ask creates it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/ipcobjects.hpp"

namespace vm::proc {

struct ProcessState {
  int layout = 0;        // kLayout of the build that made it
  std::mutex mu;         // guards `live`, held across the fork of a keeper
  std::vector<pid_t> live;  // keepers started and not yet reaped
  int abi = -1;          // the Landlock ABI (-1: not read yet); guarded by the GIL
  // How sandboxed children see the file system (sandbox::View; -1: not
  // decided yet), and why not read-only where they cannot; guarded by the GIL.
  int view = -1;
  std::string view_refusal;
  // In a view it entered itself (a worker): its children each make a view
  // of their own inside it where they can, else keep it (and then may not
  // write in /tmp (/dev/shm), where its own places lie); guarded by the GIL.
  bool in_own_view = false;
  // It holds capabilities its children must drop (sandbox::sandbox_self).
  bool kept_capabilities = false;
  bool tmp_shut = false, shm_shut = false;
  bool claimed = false;  // every child of this process is started through run()
  // The places of its own this process takes its rights back on (the work
  // folder and the folders on its way, the job's folders, a group's output
  // folder), each with the mode it had when noted and which file it was
  // (device, inode) (proc::own_place); guarded by the GIL.
  struct OwnedPlace {
    std::string path;
    unsigned mode;
    unsigned long long dev, ino;
  };
  std::vector<OwnedPlace> own_places;
  // The places found replaced since noted (a link or another entry in their
  // place), forgotten then; guarded by the GIL.
  std::vector<std::string> replaced_places;
  // The customer text this process may still relay to its output
  // (relay.hpp); guarded by relay_mu.
  std::mutex relay_mu;
  size_t relay_left = size_t{8} << 20;
  // The failure text the job may still keep whole in its groups' error
  // files (the collect step); guarded by relay_mu.
  size_t failures_left = size_t{16} << 20;
  // What the job's collection may still take of its budget for recordings
  // (fs::kCollectRecordingBudget); guarded by relay_mu. While groups run
  // side by side in workers, the count lives in memory shared by the runner
  // and its workers (fs::share_collect_budget), mapped here: its word, and
  // the lock of the groups' turns (fs::CollectTurn, a pthread_mutex_t). The
  // runner keeps the descriptor it passes to each worker it starts.
  size_t recordings_left = size_t{64} << 20;
  uint64_t* recordings_shared = nullptr;
  void* recordings_turn = nullptr;
  int recordings_fd = -1;
  // The collection's time limit per entry script, in seconds
  // (recorded_time.hpp); guarded by relay_mu.
  double collect_limit_s = 86400.0;
  // The System V IPC objects its sandboxed children share this process's
  // namespace for (ipcobjects.hpp): how many such children run, and the
  // mark taken when the first of them started; guarded by `mu`. A worker
  // without its own namespace leaves their removal to the runner.
  int ipc_running = 0;
  ipc::Mark ipc_mark;
  bool ipc_left_to_parent = false;
};

// Call with the GIL held the first time in each module; afterwards the
// instance may be used from any thread.
ProcessState& process_state();

}  // namespace vm::proc
