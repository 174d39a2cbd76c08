/*
 * Builds two summaries of a tree of per-file metadata JSON documents. directory_summary records
 * each document's function names and import lists, keyed by its relative path. launchscan_summary
 * interns every fq_name in facts.names and sorts each function into testable, no_return or
 * not_called. It writes the counts and the sorted lists, and when repo_root is truthy hands the
 * facts to write_script_map. Documents are read through load_for, which turns into Python objects
 * only the members a summary names.
 */
#include "tools/metadata/srcatlas/summaries.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "common/fsutil.hpp"
#include "common/gcpause.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "common/pyutil.hpp"
#include "common/relay.hpp"
#include "common/text.hpp"
#include "tools/metadata/srcatlas/scriptmap.hpp"

namespace vm::srcatlas {

std::string fs_utf8(std::string_view fs_bytes) {
  // Valid UTF-8 is returned unchanged; other bytes go through the interpreter's filesystem
  // decoding and come back as the UTF-8 of that str.
  if (text::find_invalid_utf8(fs_bytes) == std::string_view::npos) return std::string(fs_bytes);
  return text::to_utf8(text::fs_to_py(fs_bytes));
}

py::object load_document(const std::string& path) {
  jsondoc::Document doc = jsondoc::Document::parse(fs::read_text(path));
  jsondoc::NodeId top = doc.root();
  if (!doc.is_object(top)) return doc.to_py(top);
  py::dict members;
  for (const char* key : {"functions", "global_usage"})
    if (std::optional<jsondoc::NodeId> v = doc.find(top, key)) members[key] = doc.to_py(*v);
  return members;
}

uint32_t NameTable::intern(std::string_view name) {
  // A known name keeps the index it was first given, so indices are dense and in first-seen order.
  auto known = index_.find(name);
  if (known != index_.end()) return known->second;
  // A name longer than the room left opens a new block of at least 64 KiB, or of the name's own
  // size if larger; the old block's tail stays unused. Example: with 10 bytes left, a 20-byte name
  // opens a 65536-byte block and leaves 65516 of it.
  if (name.size() > room_) {
    size_t size = std::max<size_t>(name.size(), size_t{1} << 16);
    blocks_.push_back(std::make_unique<char[]>(size));
    next_ = blocks_.back().get();
    room_ = size;
  }
  std::copy(name.begin(), name.end(), next_);
  std::string_view held(next_, name.size());
  next_ += name.size();
  room_ -= name.size();
  auto id = static_cast<uint32_t>(names_.size());
  names_.push_back(held);
  // The key is a view into the block rather than into the caller's text, so it outlives the
  // argument.
  index_.emplace(held, id);
  return id;
}

namespace {

// The members of a metadata document that a summary reads: of each entry of
// "functions", and of "global_usage".
struct Reads {
  std::vector<const char*> entry;
  std::vector<const char*> usage;
};

// A member of an object: the object, reduced to `keys` when it is one.
py::object reduced(const jsondoc::Document& doc, jsondoc::NodeId id, const std::vector<const char*>& keys) {
  // A non-object is returned whole; an object keeps only those of `keys` it has.
  if (!doc.is_object(id)) return doc.to_py(id);
  py::dict out;
  for (const char* k : keys)
    if (auto v = doc.find(id, k)) out[k] = doc.to_py(*v);
  return out;
}

// The document as json.loads gives it, but holding only what `reads` names
// (the code text of every entry is never made into Python objects). Errors
// are json.loads's own, as with load_document.
py::object load_for(const std::string& path, const Reads& reads) {
  jsondoc::Document doc = jsondoc::Document::load_file(path);
  jsondoc::NodeId root = doc.root();
  if (!doc.is_object(root)) return doc.to_py(root);
  py::dict out;
  if (auto fns = doc.find(root, "functions")) {
    // Entries are reduced one by one into a preallocated list; a "functions" that is not an array
    // is converted whole.
    if (doc.kind(*fns) == jsondoc::Kind::Array) {
      uint32_t n = doc.size(*fns);
      py::list list(n);
      for (uint32_t i = 0; i < n; ++i) {
        py::object e = reduced(doc, doc.element(*fns, i), reads.entry);
        // PyList_SET_ITEM takes over the reference released from e, filling a slot that list(n)
        // left empty.
        PyList_SET_ITEM(list.ptr(), i, e.release().ptr());
      }
      out["functions"] = list;
    } else {
      out["functions"] = doc.to_py(*fns);
    }
  }
  if (auto usage = doc.find(root, "global_usage")) out["global_usage"] = reduced(doc, *usage, reads.usage);
  return out;
}

// Key of a document: its path relative to the root, "\" made "/".
std::string relative_key(const std::string& full, const std::string& root) {
  return text::replace_all(fs_utf8(fs::relpath(full, root)), "\\", "/");
}

py::object get(py::handle mapping, const char* key, py::object fallback) {
  // Calls the object's own get, so a missing key yields fallback rather than raising.
  return mapping.attr("get")(key, fallback);
}

std::string formatted(py::handle v) {
  // format(v) with an empty spec, so a name that is not a str still gives text for the key.
  PyObject* s = PyObject_Format(v.ptr(), nullptr);
  if (!s) throw py::error_already_set();
  return text::to_utf8(py::reinterpret_steal<py::object>(s));
}

}  // namespace

// Each value holds the entry names and four global_usage members, each an empty list or dict when
// absent.
void directory_summary(py::handle summary_root_arg, py::handle output_file) {
  std::string root = fs::abspath(text::fspath(summary_root_arg));
  gc::Pause gc_paused;
  py::dict summary;
  fs::walk(root, [&](const std::string& dir, std::vector<std::string>&, std::vector<std::string>& files) {
    for (const auto& name : files) {
      if (!text::ends_with(name, ".json")) continue;
      std::string full = fs::join(dir, name);
      py::str key = text::to_py(relative_key(full, root));
      static const Reads reads{{"name"},
                               {"imported_modules_used", "imported_functions_called", "internal_modules",
                                "external_modules"}};
      py::object data = load_for(full, reads);
      py::list functions;
      for (py::handle f : get(data, "functions", py::list())) functions.append(f["name"]);
      py::object usage = get(data, "global_usage", py::dict());
      py::dict entry;
      entry["functions"] = functions;
      entry["imported_modules"] = get(usage, "imported_modules_used", py::list());
      entry["imported_functions"] = get(usage, "imported_functions_called", py::dict());
      entry["internal_modules"] = get(usage, "internal_modules", py::list());
      entry["external_modules"] = get(usage, "external_modules", py::list());
      summary[key] = entry;
    }
    return true;
  });
  std::string out = fs::join(root, text::fspath(output_file));
  fs::atomic_write(out, json::dumps(summary, json::Options::python(4)));
  // The folder follows the customer's: shown escaped, line breaks included.
  py_util::print("\xe2\x9c\x85 Directory summary written to '" + relay::escape_controls(fs_utf8(out)) + "'");
}

// Walks the tree once, gathering per-name state, then classifies, writes the summary, and
// optionally builds the script map.
void launchscan_summary(py::handle summary_root_arg, py::handle output_file, py::handle repo_root,
                        py::handle script_map_file) {
  std::string root = fs::abspath(text::fspath(summary_root_arg));
  // Every document of the tree is read: its objects need no cycle collection.
  gc::Pause gc_paused;
  TreeFacts facts;
  NameTable& names = facts.names;
  // Per name: 0 when no function entry has it, else 1 + its return flag as
  // the last entry of that name gives it; and whether any document calls it.
  std::vector<uint8_t> function_state, called_anywhere;
  // Grows both per-name vectors together so any id from intern indexes them; names seen only as
  // calls keep state 0.
  auto room_for = [&](uint32_t id) {
    if (id >= function_state.size()) {
      function_state.resize(id + 1, 0);
      called_anywhere.resize(id + 1, 0);
    }
  };
  // fq_names of function entries, in first-seen order.
  std::vector<uint32_t> fq_order;
  // Position of each source_file in facts.file_to_fqs_all, so each file keeps one slot and its
  // entries stay in walk order.
  std::unordered_map<std::string, size_t> fqs_index;
  // Marks the names already called by the current document.
  std::vector<uint32_t> called_mark;
  // Doubles as the mark: it is 1 for the first document, so called_mark needs no clearing between
  // documents.
  uint32_t document_count = 0;

  fs::walk(root, [&](const std::string& dir, std::vector<std::string>&, std::vector<std::string>& files) {
    for (const auto& name : files) {
      if (!text::ends_with(name, ".json")) continue;
      // The tree's own summaries lie in its root folder; a document of that
      // name deeper down belongs to a source file of the repository.
      if (dir == root && (name == "directory_summary.json" || name == "launchscan.json")) continue;
      std::string full = fs::join(dir, name);
      std::string rel_path = relative_key(full, root);
      // Drops ".json": "pkg/mod.json" gives stem "pkg/mod", prefix "pkg.mod", source file
      // "pkg/mod.py" and parent package "pkg".
      std::string stem = rel_path.substr(0, rel_path.size() - 5);
      std::string module_prefix = text::replace_all(stem, "/", ".");
      std::string source_file = stem + ".py";
      size_t last_dot = module_prefix.rfind('.');
      std::string parent_pkg = last_dot == std::string::npos ? std::string() : module_prefix.substr(0, last_dot);

      static const Reads reads{{"name", "has_return_value"}, {"local_functions_called", "imported_functions_called"}};
      py::object data = load_for(full, reads);
      for (py::handle entry : get(data, "functions", py::list())) {
        uint32_t fq = names.intern(module_prefix + "." + formatted(entry["name"]));
        room_for(fq);
        // A missing has_return_value counts as true; other values follow Python truth, and a
        // failing __bool__ raises.
        py::object has_return = get(entry, "has_return_value", py::bool_(true));
        int truthy = PyObject_IsTrue(has_return.ptr());
        if (truthy < 0) throw py::error_already_set();
        // A repeated name enters fq_order once but is appended again to its file's list each time.
        if (!function_state[fq]) fq_order.push_back(fq);
        function_state[fq] = truthy ? 2 : 1;
        auto [pos, new_file] = fqs_index.try_emplace(source_file, facts.file_to_fqs_all.size());
        if (new_file) facts.file_to_fqs_all.emplace_back(source_file, std::vector<uint32_t>{});
        facts.file_to_fqs_all[pos->second].second.push_back(fq);
      }
      ++document_count;
      std::vector<uint32_t> file_called;
      auto add_called = [&](std::string_view called) {
        uint32_t id = names.intern(called);
        room_for(id);
        if (id >= called_mark.size()) called_mark.resize(id + 1, 0);
        // Repeated calls within one document are recorded once.
        if (called_mark[id] == document_count) return;
        called_mark[id] = document_count;
        called_anywhere[id] = 1;
        file_called.push_back(id);
      };
      py::object usage = get(data, "global_usage", py::dict());
      for (py::handle local : get(usage, "local_functions_called", py::list()))
        add_called(module_prefix + "." + formatted(local));
      py::object imported = get(usage, "imported_functions_called", py::dict());
      for (py::handle key : imported.attr("keys")()) {
        std::string k = text::to_utf8(key);
        // A key starting with "." resolves against the parent package: in "pkg.mod", ".util.f"
        // becomes "pkg.util.f". Otherwise leading dots are stripped, so a key of dots only becomes
        // the empty name.
        if (!k.empty() && k[0] == '.' && !parent_pkg.empty()) {
          add_called(parent_pkg + "." + k.substr(1));
        } else {
          size_t first = k.find_first_not_of('.');
          add_called(first == std::string::npos ? std::string_view() : std::string_view(k).substr(first));
        }
      }
      // One list per document is kept to the end, so spare capacity is dropped.
      file_called.shrink_to_fit();
      facts.file_to_called_fqs[source_file] = std::move(file_called);
    }
    return true;
  });
  called_mark = {};

  std::vector<uint32_t> testable, no_return, not_called;
  long with_return = 0, called = 0, called_without = 0;
  // Each distinct function lands in one list. Example: A, B and C return, A and B are called, D is
  // called without a return, E is neither: total 5, with_return 3, called 3, called_without 1,
  // testable 2.
  for (uint32_t fq : fq_order) {
    bool ret = function_state[fq] == 2;
    bool is_called = called_anywhere[fq] != 0;
    if (ret) ++with_return;
    if (is_called) ++called;
    if (is_called && !ret) ++called_without;
    if (!ret) {
      no_return.push_back(fq);
    } else if (is_called) {
      testable.push_back(fq);
    } else {
      not_called.push_back(fq);
    }
  }
  // Compares the interned text byte by byte.
  auto by_name = [&](uint32_t a, uint32_t b) { return names[a] < names[b]; };
  for (auto* v : {&testable, &no_return, &not_called}) std::sort(v->begin(), v->end(), by_name);
  long total = static_cast<long>(fq_order.size());
  auto name_list = [&](json::Writer& w, const std::vector<uint32_t>& ids) {
    w.begin_array();
    for (uint32_t id : ids) w.string(names[id]);
    w.end_array();
  };

  // The summary is built in memory and written atomically to the root.
  json::Writer w(json::Options::python(4));
  w.begin_object();
  w.key("summary");
  w.begin_object();
  w.key("total_functions");
  w.integer(total);
  w.key("with_return");
  w.integer(with_return);
  w.key("without_return");
  w.integer(total - with_return);
  w.key("called_functions");
  w.integer(called);
  w.key("called_with_return");
  w.integer(called - called_without);
  w.key("called_without_return");
  w.integer(called_without);
  w.key("testable");
  w.integer(static_cast<long>(testable.size()));
  w.end_object();
  w.key("testable_functions");
  name_list(w, testable);
  w.key("not_testable");
  w.begin_object();
  w.key("no_return");
  name_list(w, no_return);
  w.key("not_called");
  name_list(w, not_called);
  w.end_object();
  w.end_object();
  std::string out = fs::join(root, text::fspath(output_file));
  fs::atomic_write(out, w.str());
  py_util::print("\xe2\x9c\x85 Launchscan summary written to '" + fs_utf8(out) + "'");

  // repo_root's Python truth decides whether the script map follows; None stops here.
  int go_on = PyObject_IsTrue(repo_root.ptr());
  if (go_on < 0) throw py::error_already_set();
  if (!go_on) return;
  facts.testable = std::move(testable);
  // The lists write_script_map does not use are freed first, since facts stay alive for its whole
  // run.
  no_return = {};
  not_called = {};
  fq_order = {};
  function_state = {};
  called_anywhere = {};
  write_script_map(root, facts, repo_root, script_map_file);
}

}  // namespace vm::srcatlas
