// Handing the whole-file parse of the extraction on to the later steps of
// the same run (the entry-script detection and the import graph of the
// summaries), so that a file of the repository is parsed once. The facts
// of each parse are kept by launchscan (its parsefacts.hpp); this module
// reaches them through launchscan's capsule.
#pragma once

#include <pybind11/pybind11.h>

#include <sys/stat.h>

#include <string>

#include "tools/requirements/launchscan/parsefacts.hpp"

namespace vm::srcatlas {

namespace py = pybind11;

// Called by the extraction for every file it has parsed as a whole: `path`
// is the file as opened (file-system bytes), `st` its status taken when it
// was read, and `tree` the module tree of its text as the extraction reads
// it (strict UTF-8, universal newlines), or nullptr when the parser refused
// the text. Call with the GIL held.
//
// For a strictly decodable file that text is the one launchscan reads
// (UTF-8 with replacement, universal newlines), so the facts of the tree
// are the ones launchscan would find. A refused text is not kept (launchscan
// parses such a file itself); nor is anything when launchscan cannot be
// loaded.
void share_file_parse(const std::string& path, const struct stat& st, PyObject* tree);

// launchscan's API for the kept facts. With `required`, a failure to reach
// it raises; without, it gives nullptr. Fetched once per process.
const launchscan::ParseFactsApi* parse_facts_api(bool required);

// Reads, parses and shares one file as the extraction does (for tests).
void share_path(const std::string& path);

}  // namespace vm::srcatlas
