// Handing the whole-file parse of the extraction on to the later steps of
// the same run (the entry-script detection and the import graph of the
// summaries), so that a file of the repository is parsed once.
#pragma once

#include <pybind11/pybind11.h>

#include <sys/stat.h>

#include <string>

namespace vm::srcatlas {

namespace py = pybind11;

// Called by the extraction for every file it has parsed as a whole: `path`
// is the file as opened (file-system bytes), `st` its status taken when it
// was read, `source` the text given to the parser (strict UTF-8, universal
// newlines) and `tree` the module tree, or nullptr when the parser refused
// the text. Call with the GIL held. Keeps nothing for now.
inline void share_file_parse(const std::string& path, const struct stat& st, py::handle source, PyObject* tree) {
  (void)path;
  (void)st;
  (void)source;
  (void)tree;
}

}  // namespace vm::srcatlas
