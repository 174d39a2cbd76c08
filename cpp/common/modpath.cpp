/*
 * Looks up the shared object holding this code by passing dladdr the address of one of its own
 * functions, and uses that path when a module's __file__ is missing or None.
 */
#include "common/modpath.hpp"

#include <dlfcn.h>

#include "common/text.hpp"

namespace vm::modpath {

std::string own_shared_object() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&own_shared_object), &info) == 0 || !info.dli_fname) return {};
  return info.dli_fname;
}

pybind11::object module_file(const pybind11::module_& m) {
  if (pybind11::hasattr(m, "__file__")) {
    pybind11::object f = m.attr("__file__");
    // A __file__ present but None falls through to the loader's path, like a missing one.
    if (!f.is_none()) return f;
  }
  return text::fs_to_py(own_shared_object());
}

}  // namespace vm::modpath
