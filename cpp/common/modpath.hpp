// The file of the extension module being initialised.
//
// With multi-phase initialisation the import system sets __file__ before
// the module body runs; with the older single-phase kind it does so only
// after the init function has returned, yet a module that finds its
// neighbours while it loads needs its path then. The shared object that
// holds this code is the module's file: the loader opened it under the path
// it stores as __file__.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vm::modpath {

// The path under which the dynamic loader opened the calling module's
// shared object (file-system bytes); empty when it cannot be told.
std::string own_shared_object();

// m.__file__ when it is set, else own_shared_object() as text.
pybind11::object module_file(const pybind11::module_& m);

}  // namespace vm::modpath
