// Pauses the interpreter's cyclic garbage collector for a batch of work that
// allocates many objects which are freed by reference counting alone (parse
// trees), so that the collector does not walk them again and again. The
// caller's setting comes back on every way out, exceptions included.
#pragma once

#include <Python.h>

namespace vm::gc {

class Pause {
 public:
  Pause() : was_enabled_(PyGC_Disable() != 0) {}
  ~Pause() {
    if (was_enabled_) PyGC_Enable();
  }
  Pause(const Pause&) = delete;
  Pause& operator=(const Pause&) = delete;

 private:
  bool was_enabled_;
};

}  // namespace vm::gc
