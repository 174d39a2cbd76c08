#include "mirror.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "common/fsutil.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"

namespace vm::filemirror {

const std::vector<const char*> kDefaultExcludeDirs = {".git",          "__pycache__",    ".mypy_cache",
                                                      ".pytest_cache", ".DS_Store",      ".hg",
                                                      ".svn"};
const std::vector<const char*> kDefaultCodeExts = {".py", ".pyi", ".pyx", ".pxd", ".ipynb", ".c",  ".h",
                                                   ".hpp", ".cpp", ".cc", ".java", ".rs", ".go", ".ts",
                                                   ".tsx", ".js", ".jsx", ".m", ".mm", ".f", ".f90",
                                                   ".f95", ".mat", ".mex", ".R", ".jl"};

namespace {

using vm::text::fs_to_py;

py::str py_path(const std::string& fs) { return fs_to_py(fs); }

[[noreturn]] void raise_shutil(const char* cls, const std::string& message) {
  py::object type = py::module_::import("shutil").attr(cls);
  PyErr_SetObject(type.ptr(), vm::text::to_py(message).ptr());
  throw py::error_already_set();
}

std::string repr_path(const std::string& fs) { return vm::text::to_utf8(py::repr(py_path(fs))); }

// The suffix of a file name the way pathlib sees it, as Python text.
std::string lower_suffix(const std::string& name) {
  size_t i = name.rfind('.');
  if (i == std::string::npos || i == 0 || i == name.size() - 1) return "";
  std::string suffix = name.substr(i);
  bool ascii = true;
  for (unsigned char c : suffix) ascii = ascii && c < 0x80;
  if (ascii) return vm::text::ascii_lower(suffix);
  return vm::text::to_utf8(fs_to_py(suffix).attr("lower")());
}

// One file copied the way shutil copies it: refused onto itself, from a
// named pipe, a device or a socket (a link to /dev/zero would be copied
// without end); content and permission bits, and with `times` the access and
// modification times. A folder at the destination is refused rather than
// copied into.
void copy_file(const std::string& src, const std::string& dst, bool times) {
  struct stat s, d;
  bool src_ok = ::stat(src.c_str(), &s) == 0;
  bool dst_ok = ::stat(dst.c_str(), &d) == 0;
  if (src_ok && dst_ok && s.st_dev == d.st_dev && s.st_ino == d.st_ino)
    raise_shutil("SameFileError", repr_path(src) + " and " + repr_path(dst) + " are the same file");
  if (const char* kind = src_ok ? vm::fs::special_kind(s.st_mode) : nullptr)
    raise_shutil("SpecialFileError", "`" + vm::text::to_utf8(py_path(src)) + "` is a " + kind);
  if (dst_ok && S_ISFIFO(d.st_mode)) raise_shutil("SpecialFileError", "`" + vm::text::to_utf8(py_path(dst)) + "` is a named pipe");
  if (dst_ok && S_ISDIR(d.st_mode)) vm::py_util::raise_oserror(EISDIR, dst);
  vm::fs::copy2(src, dst);
  if (!times && ::utimensat(AT_FDCWD, dst.c_str(), nullptr, 0) != 0) vm::py_util::raise_oserror(errno, dst);
}

}  // namespace

GlobSet::GlobSet(py::handle patterns) {
  if (patterns.is_none()) return;
  py::object translate = py::module_::import("fnmatch").attr("translate");
  py::object compile = py::module_::import("re").attr("compile");
  for (py::handle p : patterns) matchers_.push_back(compile(translate(p)).attr("match"));
}

bool GlobSet::match_any(py::handle rel) const {
  for (const auto& m : matchers_) {
    if (!m(rel).is_none()) return true;
  }
  return false;
}

std::vector<std::string> copy_noncode_assets(const std::string& src_root, const std::string& dst_root,
                                             const MirrorOptions& opt) {
  std::vector<std::string> copied;
  GlobSet includes(opt.include_globs), excludes(opt.exclude_globs);
  bool need_rel = !includes.empty() || !excludes.empty();
  // A destination inside the source tree is not walked: it holds the copies.
  vm::fs::FolderSkip skip_destination(dst_root);
  vm::fs::walk(src_root, [&](const std::string& dir, std::vector<std::string>& dirs, std::vector<std::string>& files) {
    dirs.erase(std::remove_if(dirs.begin(), dirs.end(), [&](const std::string& n) { return opt.exclude_names.count(n); }),
               dirs.end());
    std::string dst_dir = dir == src_root ? dst_root : vm::fs::join(dst_root, vm::fs::relpath(dir, src_root));
    vm::fs::makedirs(dst_dir, true);
    skip_destination.prune(dir, dirs);
    for (const auto& name : files) {
      std::string src_file = vm::fs::join(dir, name);
      if (need_rel) {
        py::str rel = fs_to_py(vm::text::replace_all(vm::fs::relpath(src_file, src_root), "\\", "/"));
        if (!includes.empty() && !includes.match_any(rel)) continue;
        if (!excludes.empty() && excludes.match_any(rel)) continue;
      }
      if (opt.code_exts.count(lower_suffix(name))) continue;
      if (opt.exclude_names.count(name)) continue;
      std::string dst_file = vm::fs::join(dst_dir, name);
      if (opt.skip_if_exists && vm::fs::exists(dst_file)) continue;
      // A link is copied only when what it points to lies inside the tree.
      if (vm::fs::is_link(src_file) && !vm::fs::is_within_resolved(src_root, vm::fs::realpath(src_file))) continue;
      // A device or socket is never read: it is passed over with a line. (A
      // named pipe still fails the call, as shutil refuses it.)
      struct stat st;
      if (::stat(src_file.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode)) {
        if (const char* kind = vm::fs::special_kind(st.st_mode)) {
          vm::py_util::print("Skipping " + vm::text::to_utf8(py_path(src_file)) + ": not a regular file (" + kind +
                             ")");
          continue;
        }
      }
      vm::fs::makedirs(dst_dir, true);
      copy_file(src_file, dst_file, opt.preserve_times);
      copied.push_back(dst_file);
    }
    return true;
  });
  return copied;
}

namespace {

using vm::fs::CopyError;

struct Ancestor {
  dev_t dev;
  ino_t ino;
  std::string path;
};

using vm::fs::copy_dir_stat;
using vm::fs::scandir_or_raise;

// What one copy of a folder carries down the tree: the folders entered
// (to stop at link cycles), the copy's own top folder (never copied into
// itself when it lies inside the source) and the errors met.
struct CopyWalk {
  std::vector<Ancestor> chain;
  std::string target;
  std::vector<CopyError> errors;
};

void copy_tree(const std::string& src, const std::string& dst, CopyWalk& walk);

// One entry of a folder; errors of this entry (and of its subtree) are
// recorded and the copy goes on.
void copy_entry(const vm::fs::DirEntry& e, const std::string& src, const std::string& dst, CopyWalk& walk) {
  std::vector<Ancestor>& chain = walk.chain;
  std::vector<CopyError>& errors = walk.errors;
  std::string srcname = vm::fs::join(src, e.name), dstname = vm::fs::join(dst, e.name);
  try {
    if (e.is_dir) {
      struct stat st;
      if (::stat(srcname.c_str(), &st) != 0) vm::py_util::raise_oserror(errno, srcname);
      for (const auto& a : chain) {
        if (a.dev == st.st_dev && a.ino == st.st_ino) {
          errors.emplace_back(srcname, dstname,
                              "symbolic link cycle: " + repr_path(srcname) + " leads back to " + repr_path(a.path));
          return;
        }
      }
      // The copy's own folder, met inside the source, is not copied into
      // itself.
      struct stat top;
      if (::stat(walk.target.c_str(), &top) == 0 && top.st_dev == st.st_dev && top.st_ino == st.st_ino) return;
      chain.push_back({st.st_dev, st.st_ino, srcname});
      struct Pop {
        std::vector<Ancestor>& c;
        ~Pop() { c.pop_back(); }
      } pop{chain};
      copy_tree(srcname, dstname, walk);
    } else {
      copy_file(srcname, dstname, true);
    }
  } catch (py::error_already_set& err) {
    if (!err.matches(PyExc_OSError) && !err.matches(py::module_::import("shutil").attr("Error"))) throw;
    errors.emplace_back(srcname, dstname, vm::text::to_utf8(py::str(err.value())));
  }
}

void copy_tree(const std::string& src, const std::string& dst, CopyWalk& walk) {
  auto entries = scandir_or_raise(src);
  vm::fs::makedirs(dst, true);
  for (const auto& e : entries) copy_entry(e, src, dst, walk);
  copy_dir_stat(src, dst, walk.errors);
}

}  // namespace

void copy_folder(const std::string& src, const std::string& dst) {
  CopyWalk walk;
  walk.target = vm::fs::join(dst, vm::fs::basename(src));
  struct stat st;
  if (::stat(src.c_str(), &st) == 0) walk.chain.push_back({st.st_dev, st.st_ino, src});
  copy_tree(src, walk.target, walk);
  if (!walk.errors.empty()) vm::fs::raise_copy_errors(walk.errors);
}

}  // namespace vm::filemirror
