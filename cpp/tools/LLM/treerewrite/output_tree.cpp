#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/fsutil.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "tools/LLM/treerewrite/tree.hpp"

namespace vm::treerewrite {

void refuse_overlap(const std::string& json_root, const std::string& output_root) {
  std::string a = fs::realpath(json_root), b = fs::realpath(output_root);
  if (!fs::is_within_resolved(a, b) && !fs::is_within_resolved(b, a)) return;
  std::string msg = "output_root '" + text::to_utf8(text::fs_to_py(output_root)) + "' and json_root '" +
                    text::to_utf8(text::fs_to_py(json_root)) +
                    "' overlap: the output tree must lie outside the metadata tree, and the other way round";
  py_util::raise(PyExc_ValueError, msg);
}

void copy_replace(const std::string& src, const std::string& dst) {
  if (fs::exists(dst) && !fs::is_file(dst) && !fs::is_dir(dst)) {
    // A device or pipe named as the output: its content is written into it
    // (never its mode or times), and it is never replaced by a file.
    fs::atomic_write(dst, fs::read_file(src));
    return;
  }
  std::string dir = fs::dirname(dst);
  if (dir.empty()) dir = ".";
  std::string tmp = fs::join(dir, "." + fs::basename(dst) + ".copy.XXXXXX");
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) py_util::raise_oserror(errno, dst);
  ::close(fd);
  try {
    fs::copy2(src, tmp);
    if (::rename(tmp.c_str(), dst.c_str()) != 0) py_util::raise_oserror(errno, dst);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

std::string error_text(py::error_already_set& e, const Settings& s) {
  std::string shown_text;
  try {
    shown_text = text::to_utf8(py::str(e.value()));
  } catch (py::error_already_set&) {
    return "<unprintable " + py_util::type_name(e.type().ptr()) + ">";
  }
  // An outside back end may quote the key or the token in its error: they
  // are hidden here, where the line is printed, longer one first so that a
  // secret holding the other is hidden whole.
  std::vector<std::string> secrets;
  for (const py::object* v : {&s.api_key, &s.proxy.token}) {
    if (!*v || !PyUnicode_Check(v->ptr())) continue;
    std::string value = text::to_utf8(*v);
    if (!value.empty()) secrets.push_back(std::move(value));
  }
  if (secrets.size() == 2 && secrets[1].size() > secrets[0].size()) std::swap(secrets[0], secrets[1]);
  for (const auto& secret : secrets) shown_text = text::replace_all(shown_text, secret, "***");
  return shown_text;
}

}  // namespace vm::treerewrite
