// The cross-group merge of recorded-IO documents.
//
// Every group document is parsed once and kept; the merged document refers
// to the groups' "types" and cases in place and is written straight from
// them, so no case is ever rebuilt.
#include <Python.h>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/fsutil.hpp"
#include "common/json_writer.hpp"
#include "common/merged_io.hpp"
#include "common/pyutil.hpp"
#include "common/recorded_time.hpp"
#include "common/text.hpp"
#include "tools/testing/collect/collect.hpp"

namespace vm::collect {

namespace {

using jsondoc::Document;
using jsondoc::Kind;
using jsondoc::NodeId;

struct Ref {
  uint32_t doc;
  NodeId node;
};

struct Function {
  Ref name;   // the key node that named it first
  Ref types;
  std::vector<Ref> cases;
  py::object summed;  // the summed entry-script time
};

[[noreturn]] void no_attribute(const char* type, const char* attr) {
  py_util::raise(PyExc_AttributeError, std::string("'") + type + "' object has no attribute '" + attr + "'");
}

[[noreturn]] void key_error(const char* key) {
  PyErr_SetObject(PyExc_KeyError, py::str(key).ptr());
  throw py::error_already_set();
}

py::object path_of(py::handle base, std::initializer_list<const char*> parts) {
  py::object p = py::module_::import("pathlib").attr("Path")(base);
  for (const char* part : parts) p = p.attr("__truediv__")(py::str(part));
  return p;
}

// Whether a "types" object's output types are known and all "NoneType", or
// known and not all "NoneType".
bool output_types_all_none(const Document& doc, NodeId types, bool want_none) {
  if (!doc.is_object(types)) return false;
  auto out = doc.find(types, "Output data types");
  if (!out || !doc.is_object(*out) || doc.size(*out) == 0) return false;
  bool all_none = true;
  for (uint32_t i = 0; i < doc.size(*out) && all_none; ++i) {
    NodeId v = doc.value(*out, i);
    all_none = doc.kind(v) == Kind::String && doc.str_equals(v, "NoneType");
  }
  return all_none == want_none;
}

bool types_only_none(const Document& doc, NodeId types) { return output_types_all_none(doc, types, true); }
bool types_give_a_value(const Document& doc, NodeId types) { return output_types_all_none(doc, types, false); }

// ---- summed entry-script time ---------------------------------------------------

// A time as the interpreter holds it: an int or a float.
struct Time {
  bool is_int = true;
  long long i = 0;
  double d = 0;
  double value() const { return is_int ? static_cast<double>(i) : d; }
};

constexpr long long kExactInDouble = 1LL << 53;

// The summed time of one function's cases, natively for string entry
// scripts and plain numbers (one within `limit_s`, else none); nullopt
// hands the case mix to the generic path.
std::optional<py::object> summed_native(const std::vector<Document>& docs, const std::vector<Ref>& cases,
                                        double limit_s) {
  std::unordered_map<std::string, size_t> index;
  std::vector<Time> times;
  std::string scratch;
  for (const Ref& c : cases) {
    const Document& doc = docs[c.doc];
    auto es = doc.find(c.node, "entry_script");
    if (!es || !doc.truthy(*es)) continue;
    if (doc.kind(*es) != Kind::String) return std::nullopt;
    Time t;
    if (auto tn = doc.find(c.node, "entry_script_execution_time_ms")) {
      if (recorded_time::no_time(doc, *tn, limit_s)) {
        // a value that is no time (a text, a number out of range) counts as none
      } else if (doc.kind(*tn) == Kind::Float) {
        t.is_int = false;
        t.d = doc.as_double(*tn);
      } else {
        auto v = doc.as_int64(*tn);
        if (!v || *v > kExactInDouble || *v < -kExactInDouble) return std::nullopt;
        t.i = *v;
      }
    }
    std::string_view key = doc.str_view(*es, scratch);
    auto [it, fresh] = index.try_emplace(std::string(key), times.size());
    if (fresh) times.push_back(Time{});
    Time& stored = times[it->second];
    if (t.value() > stored.value()) stored = t;
  }
  Time total;
  for (const Time& t : times) {
    if (total.is_int && t.is_int) {
      if (__builtin_add_overflow(total.i, t.i, &total.i)) return std::nullopt;
    } else {
      total.d = total.value() + t.value();
      total.is_int = false;
    }
  }
  if (total.is_int) return py::int_(total.i);
  return py::module_::import("builtins").attr("round")(py::float_(total.d), 2);
}

// The same rules on the interpreter's own values, for any case contents.
py::object summed_generic(const std::vector<Document>& docs, const std::vector<Ref>& cases, double limit_s) {
  py::dict table;
  py::int_ zero(0);
  for (const Ref& c : cases) {
    const Document& doc = docs[c.doc];
    auto es_node = doc.find(c.node, "entry_script");
    if (!es_node || !doc.truthy(*es_node)) continue;
    // A counted case names its entry script as text; a time that is no
    // number (a text, true or false) is no time.
    if (doc.kind(*es_node) != Kind::String)
      py_util::raise(PyExc_TypeError, std::string("malformed recording: entry_script must be str, not ") +
                                          doc.type_name(*es_node));
    py::object es = doc.to_py(*es_node);
    auto t_node = doc.find(c.node, "entry_script_execution_time_ms");
    bool none = !t_node || recorded_time::no_time(doc, *t_node, limit_s);
    py::object t = none ? py::object(zero) : doc.to_py(*t_node);
    PyObject* prev = PyDict_GetItemWithError(table.ptr(), es.ptr());
    if (!prev && PyErr_Occurred()) throw py::error_already_set();
    py::object stored = prev ? py::reinterpret_borrow<py::object>(prev) : py::object(zero);
    int greater = PyObject_RichCompareBool(t.ptr(), stored.ptr(), Py_GT);
    if (greater < 0) throw py::error_already_set();
    if (PyDict_SetItem(table.ptr(), es.ptr(), greater ? t.ptr() : stored.ptr()) < 0) throw py::error_already_set();
  }
  py::object total = zero;
  for (auto item : table) {
    PyObject* s = PyNumber_Add(total.ptr(), item.second.ptr());
    if (!s) throw py::error_already_set();
    total = py::reinterpret_steal<py::object>(s);
  }
  return py::module_::import("builtins").attr("round")(total, 2);
}

// ---- writing ----------------------------------------------------------------------

// The merged document with json.dumps(indent=2)'s layout, non-ASCII
// escaped and U+007F left as it stands.
std::string write_merged(const std::vector<Document>& docs, const std::vector<Function>& fns) {
  json::Options o = json::Options::python(2);
  o.escape_del = false;
  size_t estimate = 64;
  // Reserved address space costs nothing until written: room for compact
  // input that the indentation makes longer.
  for (const auto& d : docs) estimate += 2 * d.text_size();
  struct Source {
    const std::vector<Document>& docs;
    const std::vector<Function>& fns;
    const json::Options& o;
    void append_name(std::string& out, size_t f) const {
      const Ref& r = fns[f].name;
      docs[r.doc].append_string(out, r.node, o);
    }
    void append_types(std::string& out, size_t f) const {
      const Ref& r = fns[f].types;
      docs[r.doc].append(out, r.node, o, 2);
    }
    void append_cases(std::string& out, size_t f) const {
      for (size_t i = 0; i < fns[f].cases.size(); ++i) {
        const Ref& r = fns[f].cases[i];
        merged_io::case_entry(out, i + 1, [&](std::string& o2) { docs[r.doc].append(o2, r.node, o, 3); });
      }
    }
    const py::object& summed(size_t f) const { return fns[f].summed; }
  };
  return merged_io::write(Source{docs, fns, o}, fns.size(), o, estimate);
}

py::str ascii_to_py(std::string&& text) {
  PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
  if (!s) throw py::error_already_set();
  std::memcpy(PyUnicode_1BYTE_DATA(s), text.data(), text.size());
  std::string().swap(text);
  return py::reinterpret_steal<py::str>(s);
}

// ---- gathering generated tests ------------------------------------------------------

void gather_generated_tests(const py::list& group_dirs, py::handle merged_local_dir, const py::object& log_fn) {
  py::object dest = path_of(merged_local_dir, {"generated_tests"});
  std::string dest_fs = text::fspath(dest);
  for (size_t g = 0; g < static_cast<size_t>(PyList_GET_SIZE(group_dirs.ptr())); ++g) {
    py::object group = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(group_dirs.ptr(), g));
    py::object src = path_of(group, {"generated_tests"});
    std::string src_fs = text::fspath(src);
    if (!fs::is_dir(src_fs)) continue;
    fs::makedirs(dest_fs, true);
    auto entries = fs::scandir(src_fs);
    if (!entries) py_util::raise_oserror(errno, src_fs);
    for (const auto& e : *entries) {
      if (!e.is_file) continue;
      std::string from = fs::join(src_fs, e.name);
      std::string to = fs::join(dest_fs, e.name);
      struct stat a, b;
      if (::stat(from.c_str(), &a) == 0 && ::stat(to.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
        // Copying a file onto itself would empty it.
        py::object src_path = src.attr("__truediv__")(text::fs_to_py(e.name));
        py::object dst_path = dest.attr("__truediv__")(text::fs_to_py(e.name));
        py::str message = py::str("{!r} and {!r} are the same file").format(src_path, dst_path);
        PyErr_SetObject(py::module_::import("shutil").attr("SameFileError").ptr(), message.ptr());
        throw py::error_already_set();
      }
      fs::copy2(from, to);
    }
  }
  if (fs::is_dir(dest_fs)) {
    log_fn(py::str("[merge] Merged generated_tests/ from {} group(s) -> {}")
               .format(PyList_GET_SIZE(group_dirs.ptr()), py::str(dest)));
  }
}

}  // namespace

py::str merge_collect_results(py::list group_dirs, py::object log_fn, py::object merged_local_dir) {
  std::vector<Document> docs;
  std::vector<Function> fns;
  std::unordered_map<std::string, size_t> index;

  for (size_t g = 0; g < static_cast<size_t>(PyList_GET_SIZE(group_dirs.ptr())); ++g) {
    py::object group = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(group_dirs.ptr(), g));
    py::object results = path_of(group, {"io_results", "results.json"});
    std::string results_fs = text::fspath(results);
    if (!fs::exists(results_fs)) {
      log_fn(py::str("[merge] Warning: {} not found, skipping").format(py::str(results)));
      continue;
    }
    // A group's folder is written by the customer code it ran: no link,
    // no pipe, bounded.
    Document doc = Document::parse(fs::read_bounded(results_fs, fs::kRecordingCap));
    uint32_t d = static_cast<uint32_t>(docs.size());
    NodeId root = doc.root();
    if (!doc.is_object(root)) no_attribute(doc.type_name(root), "items");
    std::string scratch;
    for (uint32_t m = 0; m < doc.size(root); ++m) {
      NodeId entry = doc.value(root, m);
      if (!doc.is_object(entry)) continue;
      NodeId name = doc.key(root, m);
      auto [it, fresh] = index.try_emplace(std::string(doc.str_view(name, scratch)), fns.size());
      if (fresh) {
        auto types = doc.find(entry, "types");
        if (!types) key_error("types");
        fns.push_back(Function{{d, name}, {d, *types}, {}, {}});
      } else if (Function& kept = fns[it->second]; types_only_none(docs[kept.types.doc], kept.types.node)) {
        // Types that only say None (a generator whose iterations there all
        // ended without a value) give way to those of a group where a call
        // gave a value (where it yielded one): what it yields judges it.
        auto types = doc.find(entry, "types");
        if (types && types_give_a_value(doc, *types)) kept.types = Ref{d, *types};
      }
      auto test = doc.find(entry, "test");
      if (!test) key_error("test");
      if (!doc.is_object(*test)) no_attribute(doc.type_name(*test), "values");
      Function& fn = fns[it->second];
      for (uint32_t c = 0; c < doc.size(*test); ++c) {
        NodeId value = doc.value(*test, c);
        if (doc.is_object(value)) fn.cases.push_back(Ref{d, value});
      }
    }
    docs.push_back(std::move(doc));
  }

  // A time that is no time within the collection's limit (recorded_time.hpp)
  // adds nothing to a sum.
  double limit_s = recorded_time::collect_limit_s();
  for (Function& fn : fns) {
    auto native = summed_native(docs, fn.cases, limit_s);
    fn.summed = native ? *native : summed_generic(docs, fn.cases, limit_s);
  }

  if (!merged_local_dir.is_none()) gather_generated_tests(group_dirs, merged_local_dir, log_fn);

  std::string text = write_merged(docs, fns);
  size_t count = fns.size();
  std::vector<Function>().swap(fns);
  std::vector<Document>().swap(docs);
  py::str result = ascii_to_py(std::move(text));
  log_fn(py::str("[merge] Merged {} functions").format(count));
  return result;
}

}  // namespace vm::collect
