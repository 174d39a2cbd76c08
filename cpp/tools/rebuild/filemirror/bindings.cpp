// tools.rebuild.filemirror: mirror a repository's non-code files into
// another tree; copy a folder into another.
#include <pybind11/pybind11.h>

#include "common/module_init.hpp"
#include "common/pyfunc.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "mirror.hpp"

namespace py = pybind11;
using namespace vm::filemirror;

namespace {

// Each call builds a fresh set of str, so changing DEFAULT_EXCLUDE_DIRS or DEFAULT_CODE_EXTS from
// Python does not change the defaults that copy_noncode_assets builds again from the same tables.
py::set const_set(const std::vector<const char*>& v) {
  py::set s;
  for (const char* x : v) s.add(py::str(x));
  return s;
}

// Goes through pathlib's resolve, so a relative root becomes absolute against the working folder
// and links in it are followed, before fspath turns it into file-system bytes.
std::string resolved(py::handle p) {
  return vm::text::fspath(py::module_::import("pathlib").attr("Path")(p).attr("resolve")());
}

using vm::py_util::truthy;

// An object without a length makes py::len raise TypeError rather than return false.
bool is_empty_or_none(py::handle v) { return v.is_none() || py::len(v) == 0; }

}  // namespace

VELMORA_MODULE(VELMORA_MODULE_NAME, m) {
  m.doc() = "Mirror the non-code files of a repository into another tree, and copy whole folders.";
  m.attr("DEFAULT_EXCLUDE_DIRS") = const_set(kDefaultExcludeDirs);
  m.attr("DEFAULT_CODE_EXTS") = const_set(kDefaultCodeExts);

  vm::pyfunc::define(m, {"_match_any", "patterns, rel", {{"patterns", "list[str]"}, {"rel", "str"}, {"return", "bool"}},
                         "True when one of the fnmatch patterns matches the relative path."},
                     py::cpp_function([](py::handle patterns, py::handle rel) {
                       // The patterns are compiled again on every call; None gives an empty set,
                       // which matches nothing.
                       return GlobSet(patterns).match_any(rel);
                     }));

  vm::pyfunc::define(m, {"copy_noncode_assets",
                         "src_repo_root, dst_repo_root, *, code_exts=None, exclude_dirs=None, include_globs=None, "
                         "exclude_globs=None, skip_if_exists=True, preserve_times=True",
                         {{"return", "list[str]"}},
                         "Mirror the folders of a tree and copy its non-code files; returns the destination paths "
                         "copied."},
                     py::cpp_function([](py::handle src_repo_root, py::handle dst_repo_root, py::handle code_exts,
                                  py::handle exclude_dirs, py::handle include_globs, py::handle exclude_globs,
                                  py::handle skip_if_exists, py::handle preserve_times) {
    // Both roots are resolved once, so the walk and the destination paths built under dst all
    // start from absolute paths.
    std::string src = resolved(src_repo_root), dst = resolved(dst_repo_root);
    MirrorOptions opt;
    // Each extension is lower-cased through its own lower method to match the lower-cased suffix
    // taken from each file name, so ".PNG" given here and a file "a.png" meet as ".png".
    py::object exts = code_exts.is_none() ? py::object(const_set(kDefaultCodeExts)) : py::reinterpret_borrow<py::object>(code_exts);
    for (py::handle e : exts) opt.code_exts.insert(vm::text::to_utf8(e.attr("lower")()));
    py::object names = exclude_dirs.is_none() ? py::object(const_set(kDefaultExcludeDirs)) : py::reinterpret_borrow<py::object>(exclude_dirs);
    for (py::handle n : names) {
      // Only str entries are taken; entries of any other type are passed over without error.
      if (PyUnicode_Check(n.ptr())) opt.exclude_names.insert(vm::text::fspath(n));
    }
    // An empty list of globs becomes None, so it acts as no filter rather than a filter that
    // matches nothing.
    opt.include_globs = is_empty_or_none(include_globs) ? py::object(py::none()) : py::reinterpret_borrow<py::object>(include_globs);
    opt.exclude_globs = is_empty_or_none(exclude_globs) ? py::object(py::none()) : py::reinterpret_borrow<py::object>(exclude_globs);
    opt.skip_if_exists = truthy(skip_if_exists);
    opt.preserve_times = truthy(preserve_times);
    py::list out;
    // The destination paths come back as file-system bytes and are turned into Python str.
    for (const auto& p : copy_noncode_assets(src, dst, opt)) out.append(vm::text::fs_to_py(p));
    return out;
  }));

  vm::pyfunc::define(m, {"copy_folder", "src, dst", {{"return", "None"}},
                         "Copy the folder src, with everything below it, into dst."},
                     py::cpp_function([](py::handle src, py::handle dst) {
                       // Unlike copy_noncode_assets, the paths are not resolved; the copy lands in
                       // dst joined with the last part of src, and errors met on the way are
                       // raised together at the end.
                       copy_folder(vm::text::fspath(src), vm::text::fspath(dst));
                     }));
}
