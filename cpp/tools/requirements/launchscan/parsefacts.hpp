// The facts of whole-file parses, shared between extension modules.
//
// srcatlas (the extraction and the import graph of its summaries) and this
// module (the entry-script analysis) read the same files of a repository in
// one run. Each extension module has its own copy of static data, so the
// kept facts live here, in launchscan, and other modules reach them through
// the C functions of a capsule that launchscan places, when it loads, in the
// interpreter's dictionary for extension state (PyInterpreterState_GetDict)
// under kParseFactsKey: out of sight of the module's own names. Fetched once
// per process (see srcatlas's parseshare.cpp). Both sides are built together
// from this header; the ABI fields refuse a capsule from another build.
#pragma once

#include <Python.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "astfacts.hpp"

namespace vm::launchscan {

// What one parse of a whole file gave. Immutable once made.
struct ParsedFile {
  bool parsed = false;  // false: the parser refused the text
  FileFacts facts;
  size_t bytes = 0;  // rough memory held, for the store's bound
};
using ParsedPtr = std::shared_ptr<const ParsedFile>;

inline constexpr const char* kParseFactsKey = "velmora_saas.launchscan.parse_facts_api";
inline constexpr const char* kParseFactsCapsule = "velmora_saas.launchscan.parse_facts_api";
inline constexpr uint32_t kParseFactsAbi = 2;

// Counters of the store, for tests and benchmarks.
struct ParseFactsStats {
  size_t parses = 0;  // whole-file parses made by the store
  size_t shared = 0;  // parses handed in from elsewhere
  size_t hits = 0;    // look-ups answered from kept facts
  size_t entries = 0;
  size_t bytes = 0;
};

// Every function is called with the GIL held and returns 0, or -1 with a
// Python error set.
struct ParseFactsApi {
  uint32_t abi;
  uint32_t parsed_file_size;  // sizeof(ParsedFile) of the publishing build
  // Keeps the facts of `tree` (never the tree) for the file `path` whose
  // status when read was `st`. `tree` is the module tree of the file's text
  // as launchscan reads it; nullptr (the parser refused the text) keeps
  // nothing.
  int (*share)(const std::string& path, const struct stat& st, PyObject* tree);
  // The facts of the file at `path`, whose status is `st`: the kept ones
  // when the file's resolved path, size and modification time match them,
  // else the file is read (decoded as the interpreter decodes a source file,
  // or as UTF-8 with replacement when it cannot be) and
  // parsed on the calling thread (give it a large stack), and the facts are
  // kept. A read error is an OSError.
  int (*facts)(const std::string& path, const struct stat& st, ParsedPtr* out);
  ParseFactsStats (*stats)();
  // Drops every kept fact and resets the counters.
  void (*clear)();
  // Sets the memory bound (0: the default); gives the previous one.
  size_t (*limit)(size_t max_bytes);
};

}  // namespace vm::launchscan
