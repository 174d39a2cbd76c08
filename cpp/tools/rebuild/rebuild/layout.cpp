/*
 * Turns the "functions" and "blocks" entries of a parsed metadata document into Items, sorts them
 * by start line and lays them out line by line into a LineSink. materialize pads with blank lines
 * before an item to reach its start and after it to reach its recorded end, and an item longer
 * than its record pushes later ones down. TextSink keeps that text unchanged; NormalizingSink
 * splits it at line ends and keeps only the first blank line of each run. items_to_py and
 * items_from_py convert Items to and from dicts, so Python can run the collecting and laying-out
 * steps apart.
 */
#include "layout.hpp"

#include <algorithm>
#include <limits>

#include "common/pyutil.hpp"
#include "common/text.hpp"

namespace vm::rebuild {

namespace {

// KeyError, IndexError or TypeError from the lookup propagate as Python exceptions; any mapping or
// sequence works.
py::object getitem(py::handle o, py::handle key) {
  PyObject* v = PyObject_GetItem(o.ptr(), key.ptr());
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

// int() semantics: the string "7" gives 7 and 7.9 gives 7.
py::object to_int(py::handle v) {
  PyObject* r = PyNumber_Long(v.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// Uses __index__, so a float raises TypeError and a value outside the 64-bit range raises
// OverflowError; -1 is an error only when an exception is set.
int64_t as_int64(py::handle v) {
  PyObject* idx = PyNumber_Index(v.ptr());
  if (!idx) throw py::error_already_set();
  long long r = PyLong_AsLongLong(idx);
  Py_DECREF(idx);
  if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
  return r;
}

// Each entry needs "lines" indexable at 0 and 1; an entry without function_code still takes its
// lines, as padding.
void add_entries(std::vector<Item>& out, py::handle entries, bool block) {
  py::str lines_key("lines"), code_key("function_code");
  for (py::handle entry : entries) {
    py::object lines = getitem(entry, lines_key);
    Item it;
    it.block = block;
    // The converted Python int is kept as well, so items_to_py hands back the same int objects.
    it.start_obj = to_int(getitem(lines, py::int_(0)));
    it.end_obj = to_int(getitem(lines, py::int_(1)));
    it.start = as_int64(it.start_obj);
    it.end = as_int64(it.end_obj);
    it.code = entry.attr("get")(code_key, py::list());
    out.push_back(std::move(it));
  }
}

void sort_items(std::vector<Item>& items) {
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.block && !b.block;
  });
}

// One element of function_code with the line feeds at its end removed.
std::string code_line(py::handle elem, size_t index) {
  // Only trailing "\n" is stripped; a trailing "\r" stays, so "x\n\n" becomes "x" but "x\r\n"
  // becomes "x\r".
  if (PyUnicode_CheckExact(elem.ptr())) {
    std::string s = vm::text::to_utf8(elem);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // A non-exact str goes through its own rstrip, whose result must be a str or a TypeError naming
  // the element's index is raised.
  py::object r = elem.attr("rstrip")("\n");
  if (!PyUnicode_Check(r.ptr())) {
    vm::py_util::raise(PyExc_TypeError, "sequence item " + std::to_string(index) + ": expected str instance, " +
                                            vm::py_util::type_name(r.ptr()) + " found");
  }
  return vm::text::to_utf8(r);
}

}  // namespace

std::vector<Item> collect_items(py::handle data) {
  py::object get = data.attr("get");
  std::vector<Item> items;
  // Functions go in before blocks, so after the stable sort each kind keeps its document order.
  add_entries(items, get("functions", py::list()), false);
  add_entries(items, get("blocks", py::list()), true);
  sort_items(items);
  return items;
}

py::list items_to_py(const std::vector<Item>& items) {
  py::list out;
  for (const auto& it : items) {
    py::dict d;
    d["kind"] = it.block ? "block" : "func";
    d["start"] = it.start_obj;
    d["end"] = it.end_obj;
    d["code"] = it.code;
    out.append(d);
  }
  return out;
}

std::vector<Item> items_from_py(py::handle items) {
  std::vector<Item> out;
  py::str k_start("start"), k_end("end"), k_code("code");
  for (py::handle h : items) {
    Item it;
    it.start_obj = getitem(h, k_start);
    it.end_obj = getitem(h, k_end);
    it.start = as_int64(it.start_obj);
    it.end = as_int64(it.end_obj);
    // The code is not checked here; a non-iterable fails only when materialize walks it.
    it.code = getitem(h, k_code);
    out.push_back(std::move(it));
  }
  return out;
}

void materialize(const std::vector<Item>& items, LineSink& sink) {
  // cur: the 1-based number of the line the next text will occupy.
  __int128 cur = 1;
  for (const auto& it : items) {
    if (cur < it.start) {
      sink.blanks(static_cast<uint64_t>(it.start - cur));
      cur = it.start;
    }
    size_t index = 0;
    for (py::handle elem : it.code) {
      sink.line(code_line(elem, index++));
      ++cur;
    }
    // Lines up to cur - 1 are written; for an item at 7 to 10 with two code lines, cur is 9 and 10
    // - 8 = 2 blank lines pad it to its recorded end.
    __int128 missing = static_cast<__int128>(it.end) - (cur - 1);
    if (missing > 0) {
      sink.blanks(static_cast<uint64_t>(missing));
      cur += missing;
    }
  }
}

void TextSink::line(std::string_view text) {
  out_.append(text);
  out_.push_back('\n');
}

void TextSink::blanks(uint64_t count) {
  // The room is checked before the cast, so a huge count throws bad_alloc instead of being
  // truncated.
  if (count > out_.max_size() - out_.size()) throw std::bad_alloc();
  out_.append(static_cast<size_t>(count), '\n');
}

// The move leaves out_ valid but unspecified.
std::string TextSink::take() { return std::move(out_); }

void NormalizingSink::piece(std::string_view p) {
  // A line of only whitespace counts as blank; "a", "", " ", "b" gives "a\n\nb\n".
  if (vm::text::strip(p).empty()) {
    ++blank_count_;
  } else {
    blank_count_ = 0;
  }
  if (blank_count_ <= 1) {
    out_.append(p);
    out_.push_back('\n');
    any_ = true;
  }
}

// Text ending in "\n" yields a last empty piece: "a\n" gives pieces "a" and "".
void NormalizingSink::line(std::string_view text) {
  // The line as it stands in the joined text, followed by its "\n": split
  // at "\r\n", "\r" and "\n" only.
  size_t n = text.size(), start = 0, i = 0;
  while (i <= n) {
    char c = i < n ? text[i] : '\n';
    if (c == '\n') {
      piece(text.substr(start, i - start));
      start = ++i;
    } else if (c == '\r') {
      piece(text.substr(start, i - start));
      // "\r\n" and a "\r" ending the text skip two characters; in the second case that steps past
      // the end, so "a\r" yields only "a", unlike "a\n".
      i += (i + 1 == n || (i + 1 < n && text[i + 1] == '\n')) ? 2 : 1;
      start = i;
    } else {
      ++i;
    }
  }
}

void NormalizingSink::blanks(uint64_t count) {
  // Only the first two of a run matter: later ones are dropped anyway.
  for (uint64_t k = 0; k < std::min<uint64_t>(count, 2); ++k) piece("");
}

std::string NormalizingSink::take() {
  // No items at all still give one "\n".
  if (!any_) return "\n";
  return std::move(out_);
}

}  // namespace vm::rebuild
