#include "tools/testing/namewalk/namewalk.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "common/fsutil.hpp"
#include "common/json_reader.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"

namespace vm::namewalk {

namespace {

using jsondoc::Document;
using jsondoc::Kind;
using jsondoc::NodeId;

[[noreturn]] void no_attribute(const char* type, const char* attr) {
  py_util::raise(PyExc_AttributeError, std::string("'") + type + "' object has no attribute '" + attr + "'");
}

// A file or folder name as text (ASCII as it stands; anything else through
// the file-system decoding, undecodable bytes as escapes).
std::string name_text(const std::string& fs_name) {
  for (unsigned char c : fs_name)
    if (c >= 0x80) return text::to_utf8(text::fs_to_py(fs_name));
  return fs_name;
}

// The last component's name without its final extension (PurePath.stem).
std::string_view stem(std::string_view name) {
  size_t i = name.rfind('.');
  if (i != std::string_view::npos && i > 0 && i < name.size() - 1) return name.substr(0, i);
  return name;
}

std::string child_path(const std::string& dir, const std::string& name) {
  return dir == "." ? name : fs::join(dir, name);
}

class Lister {
 public:
  explicit Lister(std::string prefix) : prefix_(std::move(prefix)) {}

  // One matching entry: its path and its path's components below the root.
  void document(const std::string& path, const std::vector<std::string>& parts) {
    std::string module = prefix_.empty() ? std::string() : prefix_ + ".";
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i) module.push_back('.');
      module += i + 1 == parts.size() ? std::string(stem(parts[i])) : parts[i];
    }
    Document doc = Document::load_file(path);
    NodeId root = doc.root();
    if (!doc.is_object(root)) no_attribute(doc.type_name(root), "get");
    auto functions = doc.find(root, "functions");
    if (!functions) return;
    switch (doc.kind(*functions)) {
      case Kind::Array:
        for (uint32_t i = 0; i < doc.size(*functions); ++i) entry(doc, doc.element(*functions, i), module);
        return;
      case Kind::Object:  // iterating a dict gives its keys
        if (doc.size(*functions)) no_attribute("str", "get");
        return;
      case Kind::String:  // and a str its characters
        if (doc.size(*functions)) no_attribute("str", "get");
        return;
      default:
        py_util::raise(PyExc_TypeError, std::string("'") + doc.type_name(*functions) + "' object is not iterable");
    }
  }

  py::list take() { return std::move(out_); }

 private:
  void entry(const Document& doc, NodeId fn, const std::string& module) {
    if (!doc.is_object(fn)) no_attribute(doc.type_name(fn), "get");
    auto name = doc.find(fn, "name");
    if (!name || !doc.truthy(*name)) return;
    std::string text = module + ".";
    if (doc.kind(*name) == Kind::String) {
      text += doc.str(*name);
    } else {
      text += text::to_utf8(py::str(doc.to_py(*name)));
    }
    out_.append(text::to_py(text));
  }

  std::string prefix_;
  py::list out_;
};

bool plain_suffix(std::string_view s) {
  return s.find_first_of(std::string_view("*?[/\0", 5)) == std::string_view::npos;
}

// The recursive glob for "*" + suffix: a folder's own matches, then its
// subfolders in listing order; links to folders are not entered and
// folders that cannot be listed are passed over.
void walk(const std::string& dir, std::vector<std::string>& parts, std::string_view suffix, Lister& lister) {
  auto entries = fs::scandir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string name = name_text(e.name);
    if (!text::ends_with(name, suffix)) continue;
    parts.push_back(name);
    lister.document(child_path(dir, e.name), parts);
    parts.pop_back();
  }
  for (const auto& e : *entries) {
    if (!e.is_dir || e.is_symlink) continue;
    parts.push_back(name_text(e.name));
    walk(child_path(dir, e.name), parts, suffix, lister);
    parts.pop_back();
  }
}

}  // namespace

py::list collect_function_paths(py::object root, const std::string& prefix_utf8, py::str suffix) {
  Lister lister(prefix_utf8);
  std::string suffix_utf8 = text::to_utf8(suffix);
  if (plain_suffix(suffix_utf8)) {
    std::string top = text::fspath(root);
    if (fs::is_dir(top)) {
      std::vector<std::string> parts;
      walk(top, parts, suffix_utf8, lister);
    }
    return lister.take();
  }
  // A suffix with glob syntax in it: the interpreter's own glob decides.
  py::str pattern = py::str("*") + suffix;
  py::object matches = root.attr("rglob")(pattern);
  for (py::handle p : matches) {
    py::object rel = p.attr("relative_to")(root);
    py::object rel_parts = rel.attr("parts");
    std::vector<std::string> parts;
    for (py::handle part : rel_parts) parts.push_back(text::to_utf8(part));
    lister.document(text::fspath(p), parts);
  }
  return lister.take();
}

}  // namespace vm::namewalk
