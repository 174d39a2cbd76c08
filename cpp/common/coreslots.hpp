// A core of its own for each timed child run while several workers run
// groups side by side.
//
// Validation times candidates and their baselines by re-running entry
// scripts. When several worker processes validate at once, the children they
// start would otherwise share the cores, and a measured time would depend on
// what the other workers happen to run. The runner gives its workers a folder
// of slot files, one per core it may use, in the environment variable
// VELMORA_TIMED_SLOTS; a timed child runs only while its caller holds one
// slot (an exclusive lock on one of the files), so at most one timed child
// per core runs at any moment, as with a single worker on an idle machine.
// A lock ends with the process that holds it, so a worker that is killed
// frees its slots. Without the variable no slot is taken.
#pragma once

namespace vm::coreslots {

class Slot {
 public:
  // Waits (without the GIL when called with it) until a slot is free and
  // takes it; takes nothing when the runner gave no slots.
  Slot();
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace vm::coreslots
