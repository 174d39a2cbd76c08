// The Python language adapter: seven methods that hand their arguments to
// the analysis, recording and rebuild modules (imported at each call, so a
// replaced module is seen at once), and the dependency installation, which
// runs pip in a child process and never fails on pip's account.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace vm::langbridge {

namespace py = pybind11;

// ---- argument and result checks (forward.cpp) ----------------------------------

// TypeError "Argument '<name>' has incorrect type (expected <type>, got <type name>)"
[[noreturn]] void wrong_type(const char* name, const char* expected, py::handle got);
void check_str(py::handle v, const char* name);
void check_list(py::handle v, const char* name, bool none_ok);

// ---- the forwarding methods (forward.cpp); `self` is unused ---------------------

py::object discover_functions(py::object self, py::object repo_dir, py::object metadata_dir,
                              py::object builtin_methods_file);
py::object generate_directory_summary(py::object self, py::object metadata_dir);
py::object discover_launchscan(py::object self, py::object repo_dir, py::object scan_dir);
py::object generate_launchscan_summary(py::object self, py::object metadata_dir, py::object repo_dir);
py::object discover_pytest_ids(py::object self, py::object script_path);
py::object capture_io(py::object self, py::object entry_script, py::object target_functions, py::object repo_root,
                      py::object output_file, py::object pytest_test_ids);
py::object rebuild_source(py::object self, py::object json_root, py::object output_root);

// ---- dependency installation (deps.cpp) ------------------------------------------

// The time-out of a pip run in seconds: the module constant _PIP_TIMEOUT_S.
constexpr double kPipTimeoutS = 1800.0;

py::object install_dependencies(py::object self, py::object packages);

}  // namespace vm::langbridge
