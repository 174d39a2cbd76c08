#include "tools/LLM/jsonrewrite/rewrite.hpp"

#include <algorithm>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "common/fsutil.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "tools/LLM/llmcommon/entries.hpp"

namespace vm::jsonrewrite {

using llm::entry_get;
using py_util::borrow;
using py_util::equal;
using py_util::truthy;

namespace {

constexpr const char* kNoCode = "the LLM answered with no code";

py::object int_of(py::handle v) {
  PyObject* r = PyNumber_Long(v.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object add(py::handle a, long long b) {
  PyObject* r = PyNumber_Add(a.ptr(), py::int_(b).ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

bool greater(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

std::optional<long long> as_ll(py::handle v) {
  if (!PyLong_CheckExact(v.ptr())) return std::nullopt;
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (overflow || (x == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return std::nullopt;
  }
  return x;
}

std::string error_text(py::error_already_set& e) {
  try {
    return str_of(e.value());
  } catch (py::error_already_set&) {
    return "<unprintable " + py_util::type_name(e.type().ptr()) + ">";
  }
}

py::list copy_list(py::handle l) {
  PyObject* r = PySequence_List(l.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(r);
}

// One function's new code: the LLM's answer as lines without trailing blank
// lines. A failed call, and an answer that holds no code, fall back to the
// function's own code (trimmed the same way); "pass" when that is empty too.
// LLMProviderError and exceptions outside the Exception family pass through.
py::list new_code(const Context& ctx, const std::function<py::object()>& ask, py::handle orig_code,
                  const std::string& name, bool verbose) {
  py::list lines;
  std::optional<std::string> failure;
  try {
    lines = to_lines(ask());
  } catch (py::error_already_set& e) {
    if (e.matches(ctx.provider_error()) || !py_util::is_exception_family(e)) throw;
    failure = error_text(e);
  }
  if (!failure) {
    lines = llm::strip_trailing_blank_lines(lines);
    if (PyList_GET_SIZE(lines.ptr()) == 0) failure = kNoCode;
  }
  if (failure) {
    if (verbose) say("  ! Refactor failed for '" + name + "' \u2014 using original. Error: " + *failure);
    lines = llm::strip_trailing_blank_lines(copy_list(orig_code));
  }
  if (PyList_GET_SIZE(lines.ptr()) == 0) lines.append(py::str("pass"));
  return lines;
}

// The function's own code as the rewrites fall back to it: function_code
// when truthy (it must then be a list), else an empty list.
py::object own_code(py::handle entry) {
  py::object code = entry_get(entry, "function_code");
  if (!truthy(code)) return py::list();
  if (!PyList_Check(code.ptr())) {
    py_util::raise(PyExc_TypeError, "function_code must be a list of lines, not " + py_util::type_name(code.ptr()));
  }
  return code;
}

py::list pair(py::handle a, py::handle b) {
  py::list l;
  l.append(a);
  l.append(b);
  return l;
}

// Stable ascending order of keys, as sorted(..., key=...) gives it.
std::vector<size_t> sort_order(const std::vector<py::object>& keys) {
  std::vector<size_t> order(keys.size());
  std::iota(order.begin(), order.end(), 0);
  std::vector<long long> fast;
  for (const auto& k : keys) {
    auto v = as_ll(k);
    if (!v) break;
    fast.push_back(*v);
  }
  if (fast.size() == keys.size()) {
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return fast[a] < fast[b]; });
    return order;
  }
  py::list held;
  for (const auto& k : keys) held.append(k);
  py::object sorted = py::module_::import("builtins").attr("sorted")(
      py::module_::import("builtins").attr("range")(keys.size()), py::arg("key") = held.attr("__getitem__"));
  order.clear();
  for (py::handle i : sorted) order.push_back(i.cast<size_t>());
  return order;
}

struct Span {
  long long start, end;
};

// The [start, end] of an entry when both are plain integers.
std::optional<Span> span_of(py::handle entry) {
  if (!PyDict_Check(entry.ptr())) return std::nullopt;
  PyObject* lines = PyDict_GetItemString(entry.ptr(), "lines");
  if (!lines || !PyList_Check(lines) || PyList_GET_SIZE(lines) != 2) return std::nullopt;
  auto s = as_ll(PyList_GET_ITEM(lines, 0));
  auto e = as_ll(PyList_GET_ITEM(lines, 1));
  if (!s || !e) return std::nullopt;
  return Span{*s, *e};
}

// Moving a function down moves the blocks that follow it (up to the next
// rewritten function) by the same amount, and the next rewritten function
// then starts after them, so that functions and blocks keep their order.
class BlockShift {
 public:
  explicit BlockShift(py::handle doc) {
    py::object blocks = PyDict_Check(doc.ptr()) ? entry_get(doc, "blocks") : py::none();
    if (!PyList_Check(blocks.ptr())) return;
    for (py::handle b : blocks)
      if (auto s = span_of(b)) spans_.push_back(*s);
    std::stable_sort(spans_.begin(), spans_.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  }

  // The first line the function recorded at `orig` may take: after the
  // shifted blocks that lie between the previous rewritten function and it.
  std::optional<long long> floor_for(long long orig) {
    std::optional<long long> floor;
    while (next_ < spans_.size() && spans_[next_].start < orig) {
      const Span& b = spans_[next_++];
      if (!moved_.empty() && b.start > moved_.back().orig && moved_.back().delta > 0) {
        long long f = b.end + moved_.back().delta + 1;
        if (!floor || f > *floor) floor = f;
      }
    }
    return floor;
  }

  void record(long long orig, long long delta) { moved_.push_back({orig, delta}); }

  // Applies the shifts to the blocks of the document written back.
  void apply(py::handle doc) const {
    if (moved_.empty() || !PyDict_Check(doc.ptr())) return;
    py::object blocks = entry_get(doc, "blocks");
    if (!PyList_Check(blocks.ptr())) return;
    for (py::handle b : blocks) {
      auto s = span_of(b);
      if (!s) continue;
      // The last rewritten function recorded before the block.
      auto it = std::partition_point(moved_.begin(), moved_.end(), [&](const Moved& m) { return m.orig < s->start; });
      if (it == moved_.begin()) continue;
      long long d = std::prev(it)->delta;
      if (d <= 0) continue;
      b[py::str("lines")] = pair(py::int_(s->start + d), py::int_(s->end + d));
    }
  }

 private:
  struct Moved {
    long long orig, delta;
  };
  std::vector<Span> spans_;
  size_t next_ = 0;
  std::vector<Moved> moved_;  // rewritten functions in processing (ascending) order
};

[[noreturn]] void raise_input_missing(const std::string& path) {
  py::object exc = borrow(PyExc_FileNotFoundError)(text::to_py("Input JSON not found: ") + text::fs_to_py(path));
  PyErr_SetObject(PyExc_FileNotFoundError, exc.ptr());
  throw py::error_already_set();
}

}  // namespace

py::list to_lines(py::handle obj) {
  if (obj.is_none()) return py::list();
  if (PyList_Check(obj.ptr())) {
    Py_ssize_t n = PyList_GET_SIZE(obj.ptr());
    py::list out(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyList_GET_ITEM(obj.ptr(), i);
      PyObject* s = PyUnicode_Check(item) ? (Py_INCREF(item), item) : PyObject_Str(item);
      if (!s) throw py::error_already_set();
      PyList_SET_ITEM(out.ptr(), i, s);
    }
    return out;
  }
  PyObject* s = PyObject_Str(obj.ptr());
  if (!s) throw py::error_already_set();
  py::object text = py::reinterpret_steal<py::object>(s);
  PyObject* parts = PyUnicode_Splitlines(text.ptr(), 0);
  if (!parts) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(parts);
}

void refactor_single_function(const Context& ctx, py::handle input_json_path, py::handle output_json_path,
                              py::handle func_name, py::handle class_name, py::handle source_py_path,
                              const llm::Settings& req, py::handle first_line) {
  std::string in_path = llm::path_of(input_json_path);
  std::string out_path = llm::path_of(output_json_path);
  std::string name = str_of(func_name);
  // A path object is read once, so that the entry rewritten is the entry
  // read: both look-ups below see the same source file.
  py::object source = py::reinterpret_borrow<py::object>(source_py_path);
  if (!source.is_none() && !PyUnicode_Check(source.ptr()) && PyObject_HasAttrString(source.ptr(), "__fspath__"))
    source = text::fs_to_py(text::fspath(source));

  py::object doc = read_json(in_path);
  py::object orig_fn = ctx.find_fn(functions_of(doc), func_name, class_name, source, first_line);
  if (orig_fn.is_none()) {
    if (req.verbose) say("  ! Function '" + name + "' not found in " + text::to_utf8(text::fs_to_py(in_path)));
    return;
  }
  py::object orig_lines = entry_get(orig_fn, "lines");
  py::object orig_code = own_code(orig_fn);

  if (req.verbose) say("\u2192 Refactoring function: " + name);
  py::list lines = new_code(
      ctx, [&]() { return ctx.refactor(orig_fn[py::str("function_code")], req.refactor_kwargs(true)); }, orig_code,
      name, req.verbose);

  py::object start = truthy(orig_lines) ? int_of(orig_lines[py::int_(0)]) : py::int_(1);
  py::object end = add(start, PyList_GET_SIZE(lines.ptr()) - 1);
  py::list wrapped;
  wrapped.append(lines);
  update_function_in_json(ctx, text::fs_to_py(out_path), func_name, pair(start, end), wrapped, class_name, source,
                          first_line);
  if (req.verbose)
    say("\u2705 Refactored '" + name + "' written to: " + text::to_utf8(text::fs_to_py(out_path)));
}

void rewrite_document(const Context& ctx, py::handle input_json_path, py::handle output_json_path,
                      const llm::Settings& req, bool minimal) {
  std::string in_path = llm::path_of(input_json_path);
  std::string out_path = llm::path_of(output_json_path);
  if (!fs::exists(in_path)) raise_input_missing(in_path);

  std::string in_text = read_document_text(in_path);
  py::object doc = parse_json(in_text);
  py::object functions = doc.attr("get")("functions", py::list());
  if (!PyList_Check(functions.ptr())) py_util::raise(PyExc_ValueError, "Invalid JSON: 'functions' must be a list.");

  // Eligible entries: `lines` a list of exactly two elements; in ascending
  // recorded start, equal starts in document order.
  std::vector<std::pair<size_t, py::object>> eligible;
  std::vector<py::object> keys;
  Py_ssize_t count = PyList_GET_SIZE(functions.ptr());
  for (Py_ssize_t i = 0; i < count; ++i) {
    py::object entry = borrow(PyList_GET_ITEM(functions.ptr(), i));
    py::object lines = entry_get(entry, "lines");
    if (PyList_Check(lines.ptr()) && PyList_GET_SIZE(lines.ptr()) == 2) {
      keys.push_back(borrow(PyList_GET_ITEM(lines.ptr(), 0)));
      eligible.emplace_back(static_cast<size_t>(i), entry);
    }
  }
  std::vector<size_t> order = sort_order(keys);

  BlockShift shift(minimal ? py::handle(py::none()) : py::handle(doc));
  py::object out_doc;       // the output document, read at its first update
  bool dirty = false;       // the output document is to be written back
  py::list processed;       // minimal document entries

  auto write_back = [&]() {
    shift.apply(out_doc);
    replace_file(out_path, text_indent2(out_doc));
  };

  py::object last_end = py::none();
  try {
    for (size_t pos = 0; pos < order.size(); ++pos) {
      const auto& [index, entry] = eligible[order[pos]];
      py::object name = entry_get(entry, "name");
      py::object code = own_code(entry);
      if (!truthy(name)) {
        if (req.verbose) say("\u2022 Skipping function at index " + std::to_string(pos) + ": missing 'name'");
        continue;
      }
      std::string name_text = str_of(name);
      if (req.verbose) say("\u2192 Refactoring function: " + name_text);

      // The entry's own code goes to the refactor core: entries are
      // addressed by their position, so same-named methods stay apart.
      py::list lines = new_code(
          ctx,
          [&]() -> py::object {
            if (!PyUnicode_CheckExact(name.ptr()))
              py_util::raise(PyExc_TypeError,
                             "function_name must be str or None, not " + py_util::type_name(name.ptr()));
            return ctx.refactor(entry[py::str("function_code")], req.refactor_kwargs(false));
          },
          code, name_text, req.verbose);

      py::object orig = int_of(entry[py::str("lines")][py::int_(0)]);
      py::object start = orig;
      if (!last_end.is_none()) {
        py::object after = add(last_end, 3);
        if (greater(after, orig)) start = after;
      }
      auto orig_ll = as_ll(orig);
      if (!minimal && orig_ll) {
        if (auto floor = shift.floor_for(*orig_ll)) {
          py::object f = py::int_(*floor);
          if (greater(f, start)) start = f;
        }
      }
      py::object end = add(start, PyList_GET_SIZE(lines.ptr()) - 1);
      last_end = end;
      if (!minimal && orig_ll) {
        if (auto start_ll = as_ll(start)) shift.record(*orig_ll, *start_ll - *orig_ll);
      }

      if (minimal) {
        py::dict item;
        item["name"] = name;
        item["lines"] = pair(start, end);
        item["simplified_code"] = lines;
        processed.append(item);
        continue;
      }
      if (!out_doc) {
        // A copy that is still byte for byte its input (as the tree walk
        // makes it) parses to the same document: the input's parse serves
        // as the output. Each entry is read before it is written, and once.
        std::string out_text = read_document_text(out_path);
        out_doc = out_text == in_text ? doc : parse_json(out_text);
      }
      py::object out_functions = functions_of(out_doc);
      py::object target;
      if (PyList_Check(out_functions.ptr()) && static_cast<Py_ssize_t>(index) < PyList_GET_SIZE(out_functions.ptr())) {
        py::object same = borrow(PyList_GET_ITEM(out_functions.ptr(), static_cast<Py_ssize_t>(index)));
        if (PyDict_Check(same.ptr()) && equal(entry_get(same, "name"), name)) target = same;
      }
      if (!target) {
        // The copy no longer matches the input at this position: the first
        // entry of that name.
        for (py::handle f : py::iter(out_functions)) {
          if (equal(entry_get(f, "name"), name)) {
            target = py::reinterpret_borrow<py::object>(f);
            break;
          }
        }
      }
      if (target) {
        py::list wrapped;
        wrapped.append(lines);
        set_entry(target, pair(start, end), wrapped);
      }
      dirty = true;
    }
  } catch (...) {
    // What was rewritten before the failure is kept, as if written one
    // function at a time.
    if (dirty) {
      try {
        write_back();
      } catch (...) {
        // The failure that stopped the rewrite is the one reported.
      }
    }
    throw;
  }

  if (minimal) {
    fs::makedirs(fs::dirname(out_path).empty() ? "." : fs::dirname(out_path), true);
    py::dict result;
    result["functions"] = processed;
    replace_file(out_path, text_indent4_ascii(result));
  } else if (dirty) {
    write_back();
  }
  if (req.verbose)
    say("\u2705 Refactored minimal JSON written to: " + text::to_utf8(text::fs_to_py(out_path)));
}

}  // namespace vm::jsonrewrite
