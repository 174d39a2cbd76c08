// The kept facts of whole-file parses (see parsefacts.hpp), keyed by the
// resolved path, size and modification time (ns) of a file. A file whose key
// changed is parsed again. Only facts are kept, never trees; the least
// recently used are dropped beyond a memory bound, so that a long-lived
// runner does not grow with every repository it has seen.
#pragma once

#include <pybind11/pybind11.h>
#include <sys/stat.h>

#include <string>

#include "parsefacts.hpp"

namespace vm::launchscan::factstore {

namespace py = pybind11;

// The facts of `tree` (nullptr: the parser refused the text).
ParsedPtr of_tree(PyObject* tree);

// Facts kept for `path` (resolved here) with status `st`, or nullptr.
ParsedPtr find(const std::string& path, const struct stat& st);

// Keeps `facts` for `path` (resolved here) with status `st`.
void keep(const std::string& path, const struct stat& st, ParsedPtr facts);

// The kept facts of `path`, or the file read and parsed on this thread and
// kept. Read errors raise.
ParsedPtr get(const std::string& path);

// Same, with the status already taken.
ParsedPtr get(const std::string& path, const struct stat& st);

using Stats = ParseFactsStats;
Stats stats();
void clear();

// Places the C API in the interpreter's dictionary (module load).
void publish();

}  // namespace vm::launchscan::factstore
