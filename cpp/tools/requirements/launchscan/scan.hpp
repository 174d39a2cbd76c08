// Entry-script rules, the repository walk and source parsing.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/stackworker.hpp"

namespace vm::launchscan {

namespace py = pybind11;

inline constexpr std::array<const char*, 15> kSkipDirs = {
    ".git", "__pycache__", ".venv", "venv", "env", ".env", "node_modules", ".tox",
    ".mypy_cache", ".pytest_cache", "dist", "build", "eggs", ".eggs", "site-packages"};
inline constexpr std::array<const char*, 6> kEntryFilenames = {"main.py", "app.py", "start.py",
                                                               "cli.py",  "manage.py", "run.py"};
inline constexpr std::array<const char*, 1> kEntryFilenamePrefixes = {"run_"};
inline constexpr std::array<const char*, 4> kEntryDirs = {"scripts", "bin", "cli", "tasks"};

inline constexpr const char* kReasonMainGuard = "if __name__ == \"__main__\"";
inline constexpr const char* kReasonTestFile = "pytest test file";

bool is_skip_dir(std::string_view name);

// Reads a source file as text and parses it. The text is decoded as the
// interpreter decodes a source file (byte-order mark, coding declaration,
// universal newlines), as the extraction reads it; a file the interpreter
// could not decode is read as UTF-8 with undecodable bytes replaced. nullopt
// for source the parser refuses; read errors raise. `path` is file-system
// bytes.
std::optional<py::object> parse_file(const std::string& path);
// The same, parsing on a worker kept for many files.
std::optional<py::object> parse_file(const std::string& path, vm::stackworker::StackWorker& worker);
// The text the parser sees for a file.
py::str read_source(const std::string& path);

// A "*.py" regular file found below a root.
struct PyFile {
  std::string rel;  // '/'-separated, relative to the root
  bool is_symlink;  // the entry itself is a link
};

// The "*.py" entries below `root`, in the order of Path.rglob: a folder's
// matches in listing order, then its sub-folders one after another. Links
// to folders are not entered; folders that cannot be listed are passed
// over; folders below the root named in SKIP_DIRS are not entered. Entries
// that are not regular files (after following links) are left out.
std::vector<PyFile> list_py_files(const std::string& root);

// Path order of pathlib: component by component, each by code point.
bool path_less(std::string_view a, std::string_view b);

// The reason `rel` is an entry script, or nullopt. `rel` is relative to the
// analysed root.
std::optional<std::string> entry_reason(std::string_view rel, bool has_main);

}  // namespace vm::launchscan
