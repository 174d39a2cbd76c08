// shutil.copytree(src, dst, dirs_exist_ok=...) with its default options:
// links followed (a link to a folder is copied as a folder, a dangling link
// is a failed entry), files copied with copy2, folder times and permission
// bits copied after their content, and the failures of single entries
// gathered and raised together as shutil.Error once the walk is over.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "common/fsutil.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"

namespace vm::fs {

namespace {

namespace py = pybind11;

void copy_into(const std::string& src, const std::string& dst, bool dirs_exist_ok, std::vector<CopyError>& errors) {
  std::vector<DirEntry> entries = scandir_or_raise(src);
  makedirs(dst, dirs_exist_ok);
  for (const DirEntry& e : entries) {
    std::string srcname = join(src, e.name), dstname = join(dst, e.name);
    try {
      if (e.is_dir)
        copy_into(srcname, dstname, dirs_exist_ok, errors);
      else
        copy2(srcname, dstname);
    } catch (py::error_already_set& err) {
      if (!err.matches(PyExc_OSError)) throw;
      errors.emplace_back(srcname, dstname, text::to_utf8(py::str(err.value())));
    }
  }
  copy_dir_stat(src, dst, errors);
}

}  // namespace

void copytree(std::string_view src, std::string_view dst, bool dirs_exist_ok) {
  std::vector<CopyError> errors;
  copy_into(std::string(src), std::string(dst), dirs_exist_ok, errors);
  if (!errors.empty()) raise_copy_errors(errors);
}

std::string oserror_text(int err, const std::string& path) {
  py::object e = py::reinterpret_steal<py::object>(
      PyObject_CallFunction(PyExc_OSError, "isO", err, std::strerror(err), text::fs_to_py(path).ptr()));
  if (!e) throw py::error_already_set();
  return text::to_utf8(py::str(e));
}

std::vector<DirEntry> scandir_or_raise(const std::string& dir) {
  auto entries = scandir(dir);
  if (entries) return std::move(*entries);
  DIR* d = ::opendir(dir.c_str());
  int err = d ? EIO : errno;
  if (d) ::closedir(d);
  py_util::raise_oserror(err, dir);
}

void copy_dir_stat(const std::string& src, const std::string& dst, std::vector<CopyError>& errors) {
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) {
    errors.emplace_back(src, dst, oserror_text(errno, src));
    return;
  }
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, dst.c_str(), times, 0) != 0) {
    errors.emplace_back(src, dst, oserror_text(errno, dst));
    return;
  }
  if (::chmod(dst.c_str(), st.st_mode & 07777) != 0) errors.emplace_back(src, dst, oserror_text(errno, dst));
}

void raise_copy_errors(const std::vector<CopyError>& errors) {
  py::list items;
  for (const auto& [s, d, why] : errors) items.append(py::make_tuple(text::fs_to_py(s), text::fs_to_py(d), text::to_py(why)));
  py::object type = py::module_::import("shutil").attr("Error");
  PyErr_SetObject(type.ptr(), items.ptr());
  throw py::error_already_set();
}

}  // namespace vm::fs
