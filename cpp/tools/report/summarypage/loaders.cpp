/*
 * Loads the JSON files of a results folder into jsondoc Documents and turns them into Python dicts
 * or straight into JSON text. load_validation reads the validation_results.json of each
 * execute2_group_* folder in sorted path order into a ValidationMap. Its entries refer to a
 * document by index and to a record node, are merged by name, and hold the nodes for three derived
 * keys, which write_validation and validation_to_py emit. load_test_data checks the shape of
 * results.json and keeps the document for write_test_data and test_data_to_py, which reshape it
 * per function into types and cases. Records of an unexpected shape raise the error the equivalent
 * Python steps would raise, while run_summary.json and the testability document load quietly.
 */
#include "tools/report/summarypage/loaders.hpp"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "common/fsutil.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"

namespace vm::summarypage {

using jsondoc::Document;
using jsondoc::Kind;
using jsondoc::NodeId;

namespace {

constexpr std::string_view kGroupPrefix = "execute2_group_";

// Raises AttributeError in the interpreter's wording, built from doc.type_name of the node, e.g.
// "'list' object has no attribute 'items'".
[[noreturn]] void no_attribute(const Document& doc, NodeId id, const char* attr) {
  py_util::raise(PyExc_AttributeError,
                 std::string("'") + doc.type_name(id) + "' object has no attribute '" + attr + "'");
}

// The derived keys computed on the parsed objects themselves, the way
// `rec.get("attempts") or []`, `attempts[-1]` and `last.get(...)` behave:
// used for the dictionaries the loader returns, and to raise the very error
// those steps raise for a record of an unexpected shape.
void derive_py(py::handle rec) {
  // rec.get itself raises AttributeError when the record is not a dict, as the Python steps do.
  py::object get = rec.attr("get");
  py::object attempts = get("attempts");
  py::object avg = py::none();
  py::object timings = py::dict();
  // PyObject_IsTrue gives 1, 0 or -1 on error; an error from the truth test is rethrown, while
  // None, [] or a missing key leave avg None and timings {}.
  if (PyObject_IsTrue(attempts.ptr()) == 1) {
    // Indexing with -1 raises as Python does for a record of the wrong shape, e.g. KeyError for a
    // non-empty dict; a non-empty string yields its last character, whose .get then raises
    // AttributeError.
    py::object last = attempts[py::int_(-1)];
    py::object last_get = last.attr("get");
    avg = last_get("avg_execution_time_ms");
    timings = last_get("timings", py::dict());
  } else if (PyErr_Occurred()) {
    throw py::error_already_set();
  }
  // Read before the writes below, so an existing value is kept and a missing one becomes None; all
  // three keys end up present.
  py::object orig = get("original_avg_ms_local");
  rec[py::str("avg_refactored_time_ms")] = avg;
  rec[py::str("refactored_timings")] = timings;
  rec[py::str("original_avg_ms_local")] = orig;
}

// The derived keys on the native document; falls back to the Python steps
// (which raise) for anything but an object record with a list of attempts
// whose last entry is an object.
void derive_native(const Document& doc, ValidationMap::Entry& e) {
  NodeId rec = e.record;
  // Only an object record can take the native path; any other record, such as a list, goes to
  // derive_py to raise.
  bool plain = doc.kind(rec) == Kind::Object;
  std::optional<NodeId> last;
  if (plain) {
    auto attempts = doc.find(rec, "attempts");
    // Missing or falsy attempts leave last empty, like the [] fallback of the Python steps.
    if (attempts && doc.truthy(*attempts)) {
      // A truthy attempts that is not an array, or whose last element is not an object, also goes
      // to derive_py so that the interpreter's own error is raised.
      if (doc.kind(*attempts) == Kind::Array && doc.kind(doc.element(*attempts, doc.size(*attempts) - 1)) == Kind::Object)
        last = doc.element(*attempts, doc.size(*attempts) - 1);
      else
        plain = false;
    }
  }
  if (!plain) {
    derive_py(doc.to_py(rec));
    throw py::type_error("unexpected validation record");  // not reached: the steps above raise
  }
  // A missing key stays nullopt and is written later as null or {}, the Python defaults.
  if (last) {
    e.avg = doc.find(*last, "avg_execution_time_ms");
    e.timings = doc.find(*last, "timings");
  }
  e.orig = doc.find(rec, "original_avg_ms_local");
}

std::string results_json_path(std::string_view results_dir) {
  return fs::join(fs::join(fs::join(results_dir, "collect_run"), "io_results"), "results.json");
}

}  // namespace

ValidationMap load_validation(std::string_view results_dir) {
  ValidationMap v;
  std::vector<std::string> groups;
  // A folder that cannot be scanned gives no groups and an empty map.
  if (auto listing = fs::scandir(results_dir)) {
    for (const auto& entry : *listing)
      if (entry.name.compare(0, kGroupPrefix.size(), kGroupPrefix) == 0) groups.push_back(fs::join(results_dir, entry.name));
  }
  // Sorting the full paths fixes the merge order: a later group overrides a record of the same
  // name from an earlier one.
  std::sort(groups.begin(), groups.end());
  std::unordered_map<std::string, size_t> index;
  for (const auto& group : groups) {
    std::string file = fs::join(group, "validation_results.json");
    if (!fs::exists(file)) continue;
    // Errors from reading or parsing a file that exists propagate.
    Document doc = Document::load_file(file);
    NodeId root = doc.root();
    if (doc.kind(root) != Kind::Object) no_attribute(doc, root, "items");
    // Entries hold the document's index, not a pointer, so moving doc into v.docs afterwards and
    // the vector's growth leave them valid.
    uint32_t d = static_cast<uint32_t>(v.docs.size());
    for (uint32_t i = 0; i < doc.size(root); ++i) {
      std::string name = doc.str(doc.key(root, i));
      // Like dict.update: a name keeps the position of its first appearance but takes the document
      // and record of the last group that has it.
      auto [it, fresh] = index.emplace(name, v.entries.size());
      if (fresh) {
        v.entries.push_back({std::move(name), d, doc.value(root, i), {}, {}, {}});
      } else {
        v.entries[it->second].doc = d;
        v.entries[it->second].record = doc.value(root, i);
      }
    }
    v.docs.push_back(std::move(doc));
  }
  // Derivation runs only after all merging, so only the winning records are checked, and the first
  // malformed one raises.
  for (auto& e : v.entries) derive_native(v.docs[e.doc], e);
  return v;
}

TestData load_test_data(std::string_view results_dir) {
  TestData t;
  std::string file = results_json_path(results_dir);
  // A missing results.json gives a TestData without a document, written as {} and converted to an
  // empty dict.
  if (!fs::exists(file)) return t;
  Document doc = Document::load_file(file);
  NodeId root = doc.root();
  // Checked up front with the errors the Python steps would raise: the root needs .items, each
  // entry .get, and a "test" member, when present, .items.
  if (doc.kind(root) != Kind::Object) no_attribute(doc, root, "items");
  for (uint32_t i = 0; i < doc.size(root); ++i) {
    NodeId entry = doc.value(root, i);
    if (doc.kind(entry) != Kind::Object) no_attribute(doc, entry, "get");
    auto test = doc.find(entry, "test");
    if (test && doc.kind(*test) != Kind::Object) no_attribute(doc, *test, "items");
  }
  t.doc = std::move(doc);
  return t;
}

namespace {

void write_member(std::string& out, std::string_view key, const json::Options& o) {
  json::append_string(out, key, o);
  out += o.key_sep;
}

// The value of a member, or `fallback` (JSON text) when absent.
void write_or(std::string& out, const Document& doc, std::optional<NodeId> id, std::string_view fallback,
              const json::Options& o) {
  if (id)
    doc.append(out, *id, o, 0);
  else
    out += fallback;
}

// The members of a case record after its "case" key: the name written, the
// recording's key it copies and the JSON written when that key is missing.
struct CaseField {
  std::string_view name, key, fallback;
};
// This order is the member order of every written case, after "case".
constexpr CaseField kCaseFields[] = {{"inputs", "Input", "{}"},
                                     {"outputs", "Output", "{}"},
                                     {"function_time_ms", "function_execution_time_ms", "null"},
                                     {"entry_script", "entry_script", "\"\""}};

}  // namespace

void write_validation(std::string& out, const ValidationMap& v, const json::Options& o) {
  // Each fallback matches derive_py's default for the same key: None, {} and None.
  static const std::string_view kDerived[3] = {"avg_refactored_time_ms", "refactored_timings", "original_avg_ms_local"};
  static const std::string_view kFallback[3] = {"null", "{}", "null"};
  out.push_back('{');
  bool first = true;
  for (const auto& e : v.entries) {
    if (!first) out += o.item_sep;
    first = false;
    write_member(out, e.name, o);
    const Document& doc = v.docs[e.doc];
    const std::optional<NodeId> derived[3] = {e.avg, e.timings, e.orig};
    bool present[3] = {false, false, false};
    out.push_back('{');
    bool first_member = true;
    std::string scratch;
    // Record members are written in their own order; a derived key the record already has is
    // replaced in place, as assigning an existing dict key keeps its position.
    for (uint32_t i = 0; i < doc.size(e.record); ++i) {
      if (!first_member) out += o.item_sep;
      first_member = false;
      NodeId key = doc.key(e.record, i);
      doc.append_string(out, key, o);
      out += o.key_sep;
      std::string_view name = doc.str_view(key, scratch);
      int which = -1;
      for (int k = 0; k < 3; ++k)
        if (name == kDerived[k]) which = k;
      if (which < 0) {
        doc.append(out, doc.value(e.record, i), o, 0);
      } else {
        present[which] = true;
        write_or(out, doc, derived[which], kFallback[which], o);
      }
    }
    // Derived keys the record lacked are appended in kDerived order: {"original_avg_ms_local": 5,
    // "x": 1} becomes that plus "avg_refactored_time_ms": null and "refactored_timings": {}, with
    // the 5 kept.
    for (int k = 0; k < 3; ++k) {
      if (present[k]) continue;
      if (!first_member) out += o.item_sep;
      first_member = false;
      write_member(out, kDerived[k], o);
      write_or(out, doc, derived[k], kFallback[k], o);
    }
    out.push_back('}');
  }
  out.push_back('}');
}

void write_test_data(std::string& out, const TestData& t, const json::Options& o) {
  // No document means results.json was missing.
  if (!t.doc) {
    out += "{}";
    return;
  }
  const Document& doc = *t.doc;
  NodeId root = doc.root();
  out.push_back('{');
  for (uint32_t i = 0; i < doc.size(root); ++i) {
    if (i) out += o.item_sep;
    doc.append_string(out, doc.key(root, i), o);
    out += o.key_sep;
    NodeId entry = doc.value(root, i);
    out.push_back('{');
    write_member(out, "types", o);
    // Each function becomes {"types": ..., "cases": [...]}, with types defaulting to {}.
    write_or(out, doc, doc.find(entry, "types"), "{}", o);
    out += o.item_sep;
    write_member(out, "cases", o);
    out.push_back('[');
    bool first = true;
    if (auto test = doc.find(entry, "test")) {
      for (uint32_t c = 0; c < doc.size(*test); ++c) {
        NodeId rec = doc.value(*test, c);
        if (doc.kind(rec) != Kind::Object) continue;  // e.g. the summed script time of a merged recording
        if (!first) out += o.item_sep;
        first = false;
        out.push_back('{');
        write_member(out, "case", o);
        // The case name is the record's key inside "test".
        doc.append_string(out, doc.key(*test, c), o);
        for (const CaseField& f : kCaseFields) {
          out += o.item_sep;
          write_member(out, f.name, o);
          write_or(out, doc, doc.find(rec, f.key), f.fallback, o);
        }
        out.push_back('}');
      }
    }
    out += "]}";
  }
  out.push_back('}');
}

py::dict validation_to_py(const ValidationMap& v) {
  py::dict out;
  for (const auto& e : v.entries) {
    // A fresh Python copy of each record, which derive_py then updates in place; the order of
    // entries gives the dict's key order.
    py::object rec = v.docs[e.doc].to_py(e.record);
    derive_py(rec);
    out[text::to_py(e.name)] = rec;
  }
  return out;
}

py::dict test_data_to_py(const TestData& t) {
  py::dict out;
  if (!t.doc) return out;
  const Document& doc = *t.doc;
  NodeId root = doc.root();
  // A member that is found is converted to Python; otherwise the given fallback object is
  // returned.
  auto value_or = [&](NodeId obj, std::string_view key, py::object fallback) -> py::object {
    auto id = doc.find(obj, key);
    return id ? doc.to_py(*id) : fallback;
  };
  // The same shape and key order as write_test_data, built as Python objects.
  for (uint32_t i = 0; i < doc.size(root); ++i) {
    NodeId entry = doc.value(root, i);
    py::list cases;
    if (auto test = doc.find(entry, "test")) {
      for (uint32_t c = 0; c < doc.size(*test); ++c) {
        NodeId rec = doc.value(*test, c);
        if (doc.kind(rec) != Kind::Object) continue;
        py::dict item;
        item["case"] = doc.key_to_py(doc.key(*test, c));
        item["inputs"] = value_or(rec, "Input", py::dict());
        item["outputs"] = value_or(rec, "Output", py::dict());
        item["function_time_ms"] = value_or(rec, "function_execution_time_ms", py::none());
        item["entry_script"] = value_or(rec, "entry_script", py::str(""));
        cases.append(item);
      }
    }
    py::dict fn;
    fn["types"] = value_or(entry, "types", py::dict());
    fn["cases"] = cases;
    out[doc.key_to_py(doc.key(root, i))] = fn;
  }
  return out;
}

namespace {

// Parses a whole JSON file into a dict; every failure of the Exception
// family, and any value other than an object, gives an empty dict.
py::dict load_object_quietly(const std::function<std::string()>& path) {
  try {
    // The path is computed inside the try, so an Exception-family failure while converting it also
    // yields {}.
    std::string p = path();
    Document doc = Document::load_file(p);
    if (doc.kind(doc.root()) != Kind::Object) return py::dict();
    // release() passes ownership of the converted object to the returned dict.
    return py::reinterpret_steal<py::dict>(doc.to_py(doc.root()).release());
  } catch (py::error_already_set& e) {
    // Only exceptions that py_util::is_exception_family does not accept propagate.
    if (!py_util::is_exception_family(e)) throw;
    return py::dict();
  }
}

}  // namespace

py::dict load_run_summary(py::handle results_dir) {
  // results_dir is converted outside load_object_quietly, so a failure to convert it propagates; a
  // missing file gives {} without any read.
  std::string file = fs::join(text::fspath(results_dir), "run_summary.json");
  if (!fs::exists(file)) return py::dict();
  return load_object_quietly([&] { return file; });
}

py::dict load_launchscan(py::handle launchscan_path) {
  // The path conversion runs inside load_object_quietly, so its Exception-family failures also
  // give {}.
  return load_object_quietly([&] { return text::fspath(launchscan_path); });
}

}  // namespace vm::summarypage
