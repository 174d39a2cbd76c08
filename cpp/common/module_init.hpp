// VELMORA_MODULE(name, m): PYBIND11_MODULE, except that an error raised
// while the module body runs reaches the importer unchanged.
//
// pybind11 turns every such error into ImportError("initialization
// failed") with the real error only as its cause. A module whose loading
// fails by design (a missing collaborator, a missing file beside it) must
// raise that failure itself: its type and text are what callers see and
// test. With pybind11 versions that lack the multi-phase macros this falls
// back to PYBIND11_MODULE.
#pragma once

#include <pybind11/pybind11.h>

#if defined(PYBIND11_MODULE_PYINIT) && defined(PYBIND11_MODULE_EXEC)
namespace vm::module_init {

// The exec slot of a module: runs `init` on the new module object (once per
// module name when `reuse_cached`, as pybind11 does) and lets an error reach
// the importer unchanged.
inline int exec(PyObject* pm, void (*init)(pybind11::module_&), bool reuse_cached) {
  try {
    pybind11::detail::ensure_internals();
    auto m = pybind11::reinterpret_borrow<pybind11::module_>(pm);
    if (!reuse_cached) {
      init(m);
    } else if (!pybind11::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
      init(m);
      pybind11::detail::cache_completed_module(m);
    }
    return 0;
  } catch (pybind11::error_already_set& e) {
    e.restore();
  } catch (const std::exception& e) {
    pybind11::set_error(PyExc_ImportError, e.what());
  }
  return -1;
}

}  // namespace vm::module_init

#define VELMORA_MODULE_IMPL(name, variable, reuse_cached)                                         \
  PYBIND11_MODULE_PYINIT(name)                                                                    \
  static void PYBIND11_CONCAT(velmora_init_, name)(::pybind11::module_&);                         \
  int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * pm) {                                      \
    return ::vm::module_init::exec(pm, &PYBIND11_CONCAT(velmora_init_, name), reuse_cached);      \
  }                                                                                               \
  void PYBIND11_CONCAT(velmora_init_, name)(::pybind11::module_ & variable)

#define VELMORA_MODULE(name, variable) VELMORA_MODULE_IMPL(name, variable, true)
// VELMORA_MODULE_PER_LOAD(name, m): the same, for a module loaded by file
// path whose every load must run its set-up on a module object of its own
// (nothing shared with an earlier load, nothing reused from a cache).
#define VELMORA_MODULE_PER_LOAD(name, variable) VELMORA_MODULE_IMPL(name, variable, false)
#else
#define VELMORA_MODULE(name, variable) PYBIND11_MODULE(name, variable)
#define VELMORA_MODULE_PER_LOAD(name, variable) PYBIND11_MODULE(name, variable)
#endif
