// Mirroring a repository's non-code files into another tree, and copying
// one folder into another.
#pragma once

#include <pybind11/pybind11.h>

#include <set>
#include <string>
#include <vector>

namespace vm::filemirror {

namespace py = pybind11;

extern const std::vector<const char*> kDefaultExcludeDirs;
extern const std::vector<const char*> kDefaultCodeExts;

// fnmatch patterns, each compiled once (Python's own translation, so the
// meaning is fnmatch's exactly).
class GlobSet {
 public:
  explicit GlobSet(py::handle patterns);
  bool empty() const { return matchers_.empty(); }
  bool match_any(py::handle rel) const;

 private:
  std::vector<py::object> matchers_;
};

struct MirrorOptions {
  std::set<std::string> code_exts;     // lower-cased, UTF-8
  std::set<std::string> exclude_names; // file-system bytes
  py::object include_globs;            // None or a list
  py::object exclude_globs;
  bool skip_if_exists = true;
  bool preserve_times = true;
};

// Returns the absolute destination paths of the files copied (file-system bytes).
std::vector<std::string> copy_noncode_assets(const std::string& src_root, const std::string& dst_root,
                                             const MirrorOptions& opt);

void copy_folder(const std::string& src, const std::string& dst);

}  // namespace vm::filemirror
