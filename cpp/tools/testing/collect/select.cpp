// Selection of the functions that have recorded test data.
#include <Python.h>

#include <algorithm>
#include <string>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "tools/testing/collect/collect.hpp"

namespace vm::collect {

using jsondoc::Document;
using jsondoc::Kind;
using jsondoc::NodeId;

// This is the parsed-document form of the rule. It returns false when "types" or its "Output data
// types" is missing, is no object, or the output types are empty. Otherwise every value must be
// the string "NoneType": {"a": "NoneType", "b": "int"} stops at "b" with false.
bool returns_only_none(const Document& doc, NodeId entry) {
  auto types = doc.find(entry, "types");
  if (!types || !doc.is_object(*types)) return false;
  auto out = doc.find(*types, "Output data types");
  if (!out || !doc.is_object(*out) || doc.size(*out) == 0) return false;
  for (uint32_t i = 0; i < doc.size(*out); ++i) {
    NodeId v = doc.value(*out, i);
    if (doc.kind(v) != Kind::String || !doc.str_equals(v, "NoneType")) return false;
  }
  return true;
}

// This is the same rule on Python objects. Values are compared with ==, so any object equal to
// "NoneType" counts as one.
bool returns_only_none(py::handle blob) {
  py::object types = blob.attr("get")("types");
  if (!PyDict_Check(types.ptr())) return false;
  // The lookup returns null both when the key is absent and on error, so the error indicator tells
  // the two apart.
  PyObject* out = PyDict_GetItemWithError(types.ptr(), py::str("Output data types").ptr());
  if (!out) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  if (!PyDict_Check(out) || PyDict_GET_SIZE(out) == 0) return false;
  py::str none_type("NoneType");
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  // The new reference keeps out alive through the loop, even if a comparison's Python code removes
  // it from types.
  py::object hold = py::reinterpret_borrow<py::object>(out);
  while (PyDict_Next(out, &pos, &key, &value)) {
    int eq = PyObject_RichCompareBool(value, none_type.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    if (!eq) return false;
  }
  return true;
}

namespace {

// Test data means at least one recorded case: an object member of "test".
// The summed entry-script time that merged documents add there is no case.
bool has_case(const Document& doc, NodeId entry) {
  // A missing or non-object "test" means no cases. Non-object members, such as a summed time
  // number, are never counted.
  auto test = doc.find(entry, "test");
  if (!test || !doc.is_object(*test)) return false;
  for (uint32_t i = 0; i < doc.size(*test); ++i)
    if (doc.is_object(doc.value(*test, i))) return true;
  return false;
}

}  // namespace

py::list get_functions_with_test_data(py::object io_results_path, bool filter_none_returns, py::object also_include) {
  Document doc = Document::load_file(text::fspath(io_results_path));
  NodeId root = doc.root();
  // A non-object root raises the AttributeError that .items() would give in Python.
  if (!doc.is_object(root))
    py_util::raise(PyExc_AttributeError, std::string("'") + doc.type_name(root) + "' object has no attribute 'items'");

  std::vector<uint32_t> selected;  // member indexes, in document order
  for (uint32_t i = 0; i < doc.size(root); ++i) {
    NodeId entry = doc.value(root, i);
    // A non-object entry raises here, whereas recording_facts skips it.
    if (!doc.is_object(entry))
      py_util::raise(PyExc_AttributeError, std::string("'") + doc.type_name(entry) + "' object has no attribute 'get'");
    if (has_case(doc, entry)) selected.push_back(i);
  }
  if (filter_none_returns) {
    // remove_if keeps the order of the remaining indexes, so the result stays in document order.
    selected.erase(std::remove_if(selected.begin(), selected.end(),
                                  [&](uint32_t i) { return returns_only_none(doc, doc.value(root, i)); }),
                   selected.end());
  }

  py::list out;
  // With None or an empty set, the names come in document order; otherwise they are sorted and
  // unique.
  if (also_include.is_none() || PySet_GET_SIZE(also_include.ptr()) == 0) {
    for (uint32_t i : selected) out.append(doc.key_to_py(doc.key(root, i)));
    return out;
  }
  // Named functions join when they are members; the union comes sorted.
  std::unordered_set<std::string> members;
  // members holds every key of the root, so also_include can add a name that has no cases or only
  // returns None, as long as the document names it.
  members.reserve(doc.size(root) * 2);
  for (uint32_t i = 0; i < doc.size(root); ++i) members.insert(doc.str(doc.key(root, i)));
  std::vector<std::string> names;
  for (uint32_t i : selected) names.push_back(doc.str(doc.key(root, i)));
  for (py::handle n : also_include) {
    // Members of also_include that are not str are dropped without an error.
    if (!PyUnicode_Check(n.ptr())) continue;
    std::string s = text::to_utf8(n);
    if (members.count(s)) names.push_back(std::move(s));
  }
  // UTF-8 byte order is code-point order, surrogates included.
  std::sort(names.begin(), names.end());
  // This drops a name that is both selected and in also_include. For example, selected ["b", "a"]
  // plus "a" and a member "c" sort to ["a", "a", "b", "c"] and become ["a", "b", "c"].
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const auto& n : names) out.append(text::to_py(n));
  return out;
}

py::tuple recording_facts(const std::string& text, double limit_s) {
  Document doc = Document::parse(text);
  NodeId root = doc.root();
  py::dict cases, scripts, first_lines;
  py::list selected;
  // A non-object root makes selected come back as None. Its emptiness then goes by truthiness:
  // null or [] counts as empty, [1] does not.
  bool all_objects = doc.is_object(root);
  const bool empty = doc.is_object(root) ? doc.size(root) == 0 : !doc.truthy(root);
  const double limit_ms = limit_s * 1000;
  // Rechecking the root's kind in the condition makes a non-object root run no iterations.
  for (uint32_t i = 0; doc.is_object(root) && i < doc.size(root); ++i) {
    NodeId entry = doc.value(root, i);
    if (!doc.is_object(entry)) {
      all_objects = false;
      continue;
    }
    py::object name = doc.key_to_py(doc.key(root, i));
    // This is the rule of get_functions_with_test_data with filtering on.
    if (has_case(doc, entry) && !returns_only_none(doc, entry)) selected.append(name);
    auto test = doc.find(entry, "test");
    if (!test || !doc.is_object(*test)) continue;
    long long count = 0;
    // script -> its time; in the order first seen
    std::vector<std::pair<std::string, std::optional<double>>> found;
    std::unordered_map<std::string, size_t> at;
    // The first lines of the code its calls ran: more than one means that
    // several functions of the file share the name.
    std::vector<long long> lines;
    for (uint32_t j = 0; j < doc.size(*test); ++j) {
      NodeId c = doc.value(*test, j);
      if (!doc.is_object(c)) continue;
      ++count;
      // A line is kept only when it is an int that fits int64, is above zero and has not been seen
      // yet; the list is sorted after the loop.
      if (auto line = doc.find(c, "first_line"); line && doc.kind(*line) == Kind::Int) {
        std::optional<long long> n = doc.as_int64(*line);
        if (n && *n > 0 && std::find(lines.begin(), lines.end(), *n) == lines.end()) lines.push_back(*n);
      }
      auto script = doc.find(c, "entry_script");
      // A case without a string entry_script, or with an empty one, is still counted but names no
      // script.
      if (!script || doc.kind(*script) != Kind::String) continue;
      std::string s = doc.str(*script);
      if (s.empty()) continue;
      auto known = at.find(s);
      // Once a script has a time, later cases leave it alone; a script without one yet takes the
      // next case's time. So (s, none), (s, 5), (s, 7) gives 5.
      if (known != at.end() && found[known->second].second) continue;
      std::optional<double> ms;
      if (auto t = doc.find(c, "entry_script_execution_time_ms")) {
        if (doc.kind(*t) == Kind::Int) {
          std::optional<long long> n = doc.as_int64(*t);
          // Negative values, values past limit_ms and ints outside int64 give no time. With
          // limit_s 1, limit_ms is 1000, so 1500 gives None.
          if (n && *n >= 0 && static_cast<double>(*n) <= limit_ms) ms = static_cast<double>(*n);
        } else if (doc.kind(*t) == Kind::Float) {
          double d = doc.as_double(*t);
          if (d >= 0 && d <= limit_ms) ms = d;  // NaN compares false, infinities are past the limit
        }
      }
      if (known != at.end()) {
        // The script keeps the position where it was first seen, and its time may stay empty.
        found[known->second].second = ms;
      } else {
        at.emplace(s, found.size());
        found.emplace_back(std::move(s), ms);
      }
    }
    cases[name] = count;
    std::sort(lines.begin(), lines.end());
    py::list line_list;
    for (long long n : lines) line_list.append(n);
    first_lines[name] = line_list;
    py::dict by_script;
    for (const auto& [s, ms] : found) by_script[text::to_py(s)] = ms ? py::object(py::float_(*ms)) : py::none();
    scripts[name] = by_script;
  }
  return py::make_tuple(cases, scripts, all_objects ? py::object(selected) : py::none(), empty, first_lines);
}

}  // namespace vm::collect
