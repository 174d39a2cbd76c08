// What a finished job left in its results folder, read for the result
// document: validation documents, validation re-run documents and the
// generated test scripts with their cases documents.
//
// Only regular files are read, and links are not followed: a link named
// like a result file could point anywhere on the machine, and a named pipe
// would block the runner for ever. A file that is not valid UTF-8 costs
// only its own entry, never the job's other results.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/fsutil.hpp"
#include "common/text.hpp"
#include "common/typedargs.hpp"
#include "runner/agent/agent.hpp"

namespace vm::agent {

namespace {

// The outcome of reading one file: its UTF-8 text, or the message of why it
// could not be read.
struct ReadOutcome {
  std::optional<std::string> text;
  std::string error;
};

std::string oserror_text(int err, const std::string& path) {
  py::object e = py::reinterpret_steal<py::object>(
      PyObject_CallFunction(PyExc_OSError, "isO", err, std::strerror(err), text::fs_to_py(path).ptr()));
  if (!e) throw py::error_already_set();
  return text::to_utf8(py::str(e));
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads a regular file without following a link at its own name.
ReadOutcome read_regular_utf8(const std::string& path) {
  ReadOutcome out;
  Fd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) {
    out.error = errno == ELOOP ? "not a regular file" : oserror_text(errno, path);
    return out;
  }
  struct stat st;
  if (::fstat(f.fd, &st) != 0) {
    out.error = oserror_text(errno, path);
    return out;
  }
  if (S_ISDIR(st.st_mode)) {
    out.error = oserror_text(EISDIR, path);  // what open() says of a folder
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.error = "not a regular file";
    return out;
  }
  std::string data;
  char buf[1 << 16];
  while (true) {
    ssize_t r = ::read(f.fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      out.error = oserror_text(errno, path);
      return out;
    }
    if (r == 0) break;
    data.append(buf, static_cast<size_t>(r));
  }
  try {
    text::decode_utf8_strict(data);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_UnicodeDecodeError)) throw;
    out.error = text::to_utf8(py::str(e.value()));
    return out;
  }
  out.text = text::universal_newlines(data);
  return out;
}

// The folder search: the root, then every folder below it, depth first in
// listing order, links to folders not entered.
template <typename Fn>
void search(const std::string& root, Fn&& visit) {
  fs::walk(root, [&](const std::string& dir, std::vector<std::string>& dirs, std::vector<std::string>& files) {
    visit(dir, dirs, files);
    return true;
  });
}

// Components of `dir` below `root` (both as the walk gives them).
std::vector<std::string> components_below(const std::string& root, const std::string& dir) {
  std::vector<std::string> parts;
  if (dir.size() <= root.size()) return parts;
  size_t start = root.size();
  while (start < dir.size() && dir[start] == '/') ++start;
  while (start < dir.size()) {
    size_t end = dir.find('/', start);
    if (end == std::string::npos) end = dir.size();
    if (end > start) parts.push_back(dir.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string slash_join(const std::vector<std::string>& parts) { return text::join(parts, "/"); }

py::object parse_json(const std::string& utf8) { return py::module_::import("json").attr("loads")(text::to_py(utf8)); }

}  // namespace

py::list collect_json_files(py::handle results_dir, py::handle filename) {
  typedargs::str(filename, "filename");
  std::string root = text::fspath(results_dir);
  std::string name = text::fspath(filename);
  std::vector<std::pair<std::string, std::string>> found;  // (relative path, path)
  search(root, [&](const std::string& dir, std::vector<std::string>&, std::vector<std::string>&) {
    std::string path = fs::join(dir, name);
    if (!fs::exists(path)) return;
    std::vector<std::string> rel = components_below(root, dir);
    rel.push_back(name);
    found.emplace_back(slash_join(rel), path);
  });

  py::list out;
  for (const auto& [rel, path] : found) {
    py::dict entry;
    entry["path"] = text::fs_to_py(rel);
    ReadOutcome r = read_regular_utf8(path);
    if (r.text) {
      try {
        entry["content"] = parse_json(*r.text);
      } catch (py::error_already_set& e) {
        if (!e.matches(py::module_::import("json").attr("JSONDecodeError").ptr())) throw;
        entry["error"] = py::str(e.value());
      }
    } else {
      entry["error"] = text::to_py(r.error);
    }
    out.append(entry);
  }
  return out;
}

py::list collect_generated_tests(py::handle results_dir) {
  std::string root = text::fspath(results_dir);
  std::vector<std::vector<std::string>> scripts;  // components below the root
  search(root, [&](const std::string& dir, std::vector<std::string>& dirs, std::vector<std::string>& files) {
    std::vector<std::string> base = components_below(root, dir);
    for (const auto* names : {&dirs, &files}) {
      for (const std::string& n : *names) {
        if (n.size() < 8 || n.compare(n.size() - 8, 8, "_test.py") != 0) continue;
        std::vector<std::string> parts = base;
        parts.push_back(n);
        scripts.push_back(std::move(parts));
      }
    }
  });
  // Path order: component by component, a leading part first ("a" before
  // "a-b", although "a/" > "a-" as texts).
  std::sort(scripts.begin(), scripts.end());

  py::list out;
  for (const auto& parts : scripts) {
    if (parts.size() < 2 || parts[parts.size() - 2] != "generated_tests") continue;
    std::string path = root;
    for (const auto& p : parts) path = fs::join(path, p);
    ReadOutcome script = read_regular_utf8(path);
    if (!script.text) continue;
    py::object cases = py::none();
    std::string cases_path = path.substr(0, path.size() - 8) + ".json";
    if (fs::exists(cases_path)) {
      ReadOutcome doc = read_regular_utf8(cases_path);
      if (doc.text) {
        try {
          cases = parse_json(*doc.text);
        } catch (py::error_already_set& e) {
          if (!e.matches(py::module_::import("json").attr("JSONDecodeError").ptr())) throw;
        }
      }
    }
    py::dict entry;
    entry["path"] = text::fs_to_py(slash_join(parts));
    entry["script"] = text::to_py(*script.text);
    entry["cases"] = cases;
    out.append(entry);
  }
  return out;
}

py::object read_run_summary(py::handle results_dir) {
  std::string path = fs::join(text::fspath(results_dir), "run_summary.json");
  if (!fs::exists(path)) return py::none();
  ReadOutcome r = read_regular_utf8(path);
  if (!r.text) return py::none();
  try {
    py::object doc = parse_json(*r.text);
    return PyDict_Check(doc.ptr()) ? doc : py::object(py::none());
  } catch (py::error_already_set& e) {
    if (!e.matches(py::module_::import("json").attr("JSONDecodeError").ptr())) throw;
    return py::none();
  }
}

}  // namespace vm::agent
