/*
 * Rebuilds a Python source file from a metadata document of function and block entries, each
 * carrying its line span and code lines, and writes it beneath an output root that mirrors the
 * document's folders below a metadata root. A fast path reads the parsed JSON directly for the
 * usual shape. Any other shape goes back through the interpreter as a Python object so its own
 * conversions and errors apply. Both paths sort entries stably by start line and feed the same
 * normalizing sink.
 */
#include "tools/testing/validate/recompile.hpp"

#include <algorithm>
#include <optional>

#include "common/fsutil.hpp"
#include "common/json_reader.hpp"
#include "common/pyutil.hpp"
#include "common/srcdecode.hpp"
#include "common/text.hpp"
#include "tools/rebuild/rebuild/layout.hpp"
#include "tools/testing/validate/records.hpp"

namespace vm::validate {

namespace {

// Returns o[key] as an owned reference. A failed lookup leaves the Python error set and rethrows
// it.
py::object getitem(py::handle o, py::handle key) {
  PyObject* v = PyObject_GetItem(o.ptr(), key.ptr());
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

// Reads lines[index] as a 64-bit integer through int(), so a float such as 3.0 reads as 3. A value
// too large for long long raises OverflowError. `held` owns the converted int until the function
// returns.
int64_t bound(py::handle lines, int index) {
  py::object v = getitem(lines, py::int_(index));
  PyObject* as_int = PyNumber_Long(v.ptr());
  if (!as_int) throw py::error_already_set();
  py::object held = py::reinterpret_steal<py::object>(as_int);
  long long r = PyLong_AsLongLong(as_int);
  if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
  return r;
}

// A missing "lines" raises KeyError from getitem. A missing "function_code" becomes an empty list,
// which leaves only the span's blank lines.
void add_entries(std::vector<rebuild::Item>& out, py::handle entries, bool block) {
  py::str lines_key("lines"), code_key("function_code");
  for (py::handle entry : entries) {
    py::object lines = getitem(entry, lines_key);
    rebuild::Item it;
    it.block = block;
    it.start = bound(lines, 0);
    it.end = bound(lines, 1);
    it.code = entry.attr("get")(code_key, py::list());
    out.push_back(std::move(it));
  }
}

// Leading, doubled and trailing slashes yield empty parts and are dropped, as are "." parts, so
// "/a/./b/" gives [a, b].
std::vector<std::string> components(std::string_view p) {
  std::vector<std::string> out;
  for (std::string_view part : text::split(p, "/"))
    if (!part.empty() && part != ".") out.emplace_back(part);
  return out;
}

// The value of the last member named `key` (json.loads keeps the last of
// repeated keys).
std::optional<jsondoc::NodeId> member(const jsondoc::Document& doc, jsondoc::NodeId obj, std::string_view key) {
  std::optional<jsondoc::NodeId> found;
  for (uint32_t i = 0; i < doc.size(obj); ++i)
    if (doc.str_equals(doc.key(obj, i), key)) found = doc.value(obj, i);
  return found;
}

struct Placed {
  int64_t start = 0, end = 0;
  std::optional<jsondoc::NodeId> code;
};

// The rebuilt text straight from the parsed document, for the usual shape
// (entries that are objects, integer bounds, code as a list of text);
// nullopt for any other shape, which the general reading handles with the
// interpreter's own conversions and errors.
std::optional<std::string> plain_text(const jsondoc::Document& doc) {
  using jsondoc::Kind;
  // Returning nullopt at any check hands the whole document to recompile_text, so none of these
  // checks raises.
  jsondoc::NodeId root = doc.root();
  if (!doc.is_object(root)) return std::nullopt;
  std::vector<Placed> items;
  for (const char* key : {"functions", "blocks"}) {
    auto list = member(doc, root, key);
    if (!list) continue;
    if (doc.kind(*list) != Kind::Array) return std::nullopt;
    for (uint32_t i = 0; i < doc.size(*list); ++i) {
      jsondoc::NodeId entry = doc.element(*list, i);
      if (!doc.is_object(entry)) return std::nullopt;
      auto lines = member(doc, entry, "lines");
      if (!lines || doc.kind(*lines) != Kind::Array || doc.size(*lines) < 2) return std::nullopt;
      jsondoc::NodeId a = doc.element(*lines, 0), b = doc.element(*lines, 1);
      if (doc.kind(a) != Kind::Int || doc.kind(b) != Kind::Int) return std::nullopt;
      auto start = doc.as_int64(a), end = doc.as_int64(b);
      if (!start || !end) return std::nullopt;
      Placed p{*start, *end, member(doc, entry, "function_code")};
      if (p.code) {
        if (doc.kind(*p.code) != Kind::Array) return std::nullopt;
        for (uint32_t k = 0; k < doc.size(*p.code); ++k)
          if (doc.kind(doc.element(*p.code, k)) != Kind::String) return std::nullopt;
      }
      items.push_back(p);
    }
  }
  // Functions are gathered before blocks, so the stable sort keeps a function ahead of a block
  // with the same start.
  std::stable_sort(items.begin(), items.end(), [](const Placed& x, const Placed& y) { return x.start < y.start; });
  rebuild::NormalizingSink sink;
  // The line the next emitted line will occupy, starting at 1. It is 128-bit so adding up int64
  // bounds cannot overflow.
  __int128 cur = 1;
  std::string scratch;
  for (const Placed& it : items) {
    // Blank lines fill the gap up to the entry's start. An entry that starts before `cur`
    // (overlapping the previous one) simply continues after it.
    if (cur < it.start) {
      sink.blanks(static_cast<uint64_t>(it.start - cur));
      cur = it.start;
    }
    if (it.code) {
      for (uint32_t k = 0; k < doc.size(*it.code); ++k) {
        std::string_view line = doc.str_view(doc.element(*it.code, k), scratch);
        while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        sink.line(line);
        ++cur;
      }
    }
    // Pads the entry with blank lines out to its recorded end. For example, start 3, end 5 and two
    // code lines starting from cur 1 give 2 blanks, the two lines, cur 5, then missing = 5 - 4 = 1
    // more blank.
    __int128 missing = static_cast<__int128>(it.end) - (cur - 1);
    if (missing > 0) {
      sink.blanks(static_cast<uint64_t>(missing));
      cur += missing;
    }
  }
  return sink.take();
}

}  // namespace

std::string recompile_text(py::handle document) {
  py::object get = document.attr("get");
  std::vector<rebuild::Item> items;
  add_entries(items, get("functions", py::list()), false);
  add_entries(items, get("blocks", py::list()), true);
  std::stable_sort(items.begin(), items.end(),
                   [](const rebuild::Item& a, const rebuild::Item& b) { return a.start < b.start; });
  rebuild::NormalizingSink sink;
  rebuild::materialize(items, sink);
  return sink.take();
}

// The rebuilt file goes beneath the caller's output root. No step of a job
// writes with it: the re-runs splice candidates into the checkout through
// fs::write_beneath.
std::string recompile_script_from_json(const std::string& json_path, const std::string& output_root,
                                       const std::string& summary_root) {
  jsondoc::Document doc = jsondoc::Document::load_file(json_path);
  std::optional<std::string> plain = plain_text(doc);
  // The general path reads the same loaded document converted to Python objects, so the file is
  // parsed only once.
  std::string body = plain ? std::move(*plain) : recompile_text(doc.to_py(doc.root()));
  require_encodable(body);
  // Written in the encoding the text's own coding declaration names.
  body = srcdecode::as_declared(std::move(body));

  // Both paths are made absolute and normalized before the prefix test, so a ".." in the written
  // path cannot slip past it.
  std::vector<std::string> doc_parts = components(fs::normpath(fs::abspath(json_path)));
  std::vector<std::string> root_parts = components(fs::normpath(fs::abspath(summary_root)));
  // Judged both as written and resolved: a link to a folder outside the
  // root leads outside.
  if (doc_parts.size() <= root_parts.size() || !std::equal(root_parts.begin(), root_parts.end(), doc_parts.begin()) ||
      !fs::is_within(summary_root, json_path)) {
    // Raised before any folder is created or anything is written.
    py_util::raise(PyExc_ValueError, "'" + json_path + "' does not lie inside the metadata root '" + summary_root +
                                         "': nothing rebuilt");
  }
  std::vector<std::string> rel_dir;
  // Takes the folders between the root's parts and the file name. For root /m and
  // /m/pkg/sub/mod.json this gives [pkg, sub] and the output <output_root>/pkg/sub/mod.py.
  for (size_t i = root_parts.size(); i + 1 < doc_parts.size(); ++i) {
    // A backslash separates folders too; a part that then climbs out is refused.
    for (std::string_view part : text::split(text::replace_all(doc_parts[i], "\\", "/"), "/")) {
      if (part == "..") py_util::raise(PyExc_ValueError, "'" + json_path + "' has a folder that leaves the root");
      if (!part.empty()) rel_dir.emplace_back(part);
    }
  }
  std::string stem = fs::splitext(doc_parts.back()).first;
  std::string out_dir = output_root;
  for (const auto& part : rel_dir) out_dir = fs::join(out_dir, part);
  // Folders are created only when there is some directory to put the file in.
  if (!rel_dir.empty() || !out_dir.empty()) fs::makedirs(out_dir.empty() ? "." : out_dir, true);
  std::string out_path = fs::join(out_dir, stem + ".py");
  fs::write_file(out_path, body);
  py_util::print("[validate] Rebuilt: " + text::to_utf8(text::fs_to_py(out_path)));
  return out_path;
}

// Expects at least one part, since back() is taken. ["pkg", "sub", "mod.json"] gives
// "pkg.sub.mod".
std::string module_path(const std::vector<std::string>& rel_parts) {
  std::vector<std::string> parts = rel_parts;
  parts.back() = fs::splitext(parts.back()).first;
  return text::join(parts, ".");
}

}  // namespace vm::validate
