/*
 * Turns Python objects and UTF-8 text into JSON text, with separators, indentation and escaping
 * chosen by Options and the same exception types and messages as Python's json module. Encoder
 * walks an object tree recursively, and its markers set holds the containers on the current path
 * so that cycles and deep nesting raise. Strings are escaped in runs: plain bytes are copied in
 * one piece and everything else goes through append_cp. Writer builds JSON step by step from
 * key/value calls, keeping one element count per open container in stack_ and an after_key_ flag.
 * When it has a sink, it spills out_ once out_ reaches chunk_, and FileWriter::commit flushes what
 * is left.
 */
#include "common/json_writer.hpp"

#include <Python.h>

#include <cmath>
#include <unordered_set>

#include "common/pyutil.hpp"
#include "common/text.hpp"

namespace vm::json {

using vm::py_util::type_name;

namespace {

const char kHex[] = "0123456789abcdef";

inline void append_u_escape(std::string& out, unsigned v) {
  char buf[6] = {'\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF], kHex[v & 0xF]};
  out.append(buf, 6);
}

// Appends one code point, escaped as the options ask.
inline void append_cp(std::string& out, char32_t c, const Options& o) {
  if ((o.script_safe && c == '<') || ((o.script_safe || o.escape_surrogates) && c >= 0xD800 && c <= 0xDFFF)) {
    append_u_escape(out, c);
    return;
  }
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    default: break;
  }
  if (c < 0x20) {
    append_u_escape(out, c);
    return;
  }
  if (c < 0x7F) {
    out.push_back(static_cast<char>(c));
    return;
  }
  // Without ensure_ascii, every code point from DEL upward is written as UTF-8. With it, DEL stays
  // raw unless escape_del is set.
  if (!o.ensure_ascii || (c == 0x7F && !o.escape_del)) {
    text::append_utf8(out, c);
    return;
  }
  if (c >= 0x10000) {
    char32_t v = c - 0x10000;
    append_u_escape(out, 0xD800 | ((v >> 10) & 0x3FF));
    append_u_escape(out, 0xDC00 | (v & 0x3FF));
  } else {
    append_u_escape(out, c);
  }
}

inline bool plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }
// A byte written as it stands under the options.
inline bool plain_for(unsigned char c, const Options& o) { return plain_ascii(c) && (c != '<' || !o.script_safe); }

[[noreturn]] void throw_current() { throw py::error_already_set(); }

// Values that fit a long long are formatted directly. On overflow it falls back to int's own repr
// slot, so a subclass's __repr__ is never used.
std::string long_repr(PyObject* v) {
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (x == -1 && PyErr_Occurred()) throw_current();
  if (!overflow) return std::to_string(x);
  PyObject* r = PyLong_Type.tp_repr(v);
  if (!r) throw_current();
  std::string s = text::to_utf8(r);
  Py_DECREF(r);
  return s;
}

std::string float_text(PyObject* v, const Options& o) {
  double d = PyFloat_AS_DOUBLE(v);
  if (!std::isfinite(d) && !o.allow_nan) {
    PyErr_SetString(PyExc_ValueError, "Out of range float values are not JSON compliant");
    throw_current();
  }
  return float_repr(d);
}

struct Encoder {
  const Options& o;
  std::string& out;
  std::unordered_set<PyObject*> markers;

  void newline(int level) {
    out.push_back('\n');
    out.append(static_cast<size_t>(o.indent) * static_cast<size_t>(level), ' ');
  }

  // None, True and False are tested before PyLong_Check because bool is a subclass of int;
  // otherwise True would be written as 1.
  void encode(PyObject* v, int level) {
    if (v == Py_None) {
      out += "null";
    } else if (v == Py_True) {
      out += "true";
    } else if (v == Py_False) {
      out += "false";
    } else if (PyUnicode_Check(v)) {
      append_py_string(out, v, o);
    } else if (PyLong_Check(v)) {
      out += long_repr(v);
    } else if (PyFloat_Check(v)) {
      out += float_text(v, o);
    } else if (PyList_Check(v) || PyTuple_Check(v)) {
      encode_list(v, level);
    } else if (PyDict_Check(v)) {
      encode_dict(v, level);
    } else {
      PyErr_Format(PyExc_TypeError, "Object of type %s is not JSON serializable", type_name(v).c_str());
      throw_current();
    }
  }

  // Entering a container fails with ValueError if that object is already on the path, and with
  // RecursionError past the interpreter's depth limit. The destructor undoes both steps, even
  // while an exception unwinds.
  struct Mark {
    Encoder& e;
    PyObject* v;
    Mark(Encoder& enc, PyObject* obj) : e(enc), v(obj) {
      if (!e.markers.insert(v).second) {
        PyErr_SetString(PyExc_ValueError, "Circular reference detected");
        throw_current();
      }
      if (Py_EnterRecursiveCall(" while encoding a JSON object")) {
        e.markers.erase(v);
        throw_current();
      }
    }
    ~Mark() {
      Py_LeaveRecursiveCall();
      e.markers.erase(v);
    }
  };

  void encode_list(PyObject* v, int level) {
    // The hold object owns the fast sequence, so the reference is released on every exit,
    // including throws.
    PyObject* seq = PySequence_Fast(v, "_iterencode_list needs a sequence");
    if (!seq) throw_current();
    py::object hold = py::reinterpret_steal<py::object>(seq);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    // Empty containers return before Mark, so they are never tracked and get no newline: [] stays
    // on one line.
    if (n == 0) {
      out += "[]";
      return;
    }
    Mark mark(*this, v);
    out.push_back('[');
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i) out += o.item_sep;
      // A negative indent means compact output. An indent of 0 still puts each item on its own
      // line.
      if (o.indent >= 0) newline(level + 1);
      encode(PySequence_Fast_GET_ITEM(seq, i), level + 1);
    }
    if (o.indent >= 0) newline(level);
    out.push_back(']');
  }

  void encode_key(PyObject* k) {
    if (PyUnicode_Check(k)) {
      append_py_string(out, k, o);
      return;
    }
    std::string s;
    // Non-string keys become text and are then quoted: 1.5 becomes "1.5" and True becomes "true".
    // Bools are tested before PyLong_Check for the same subclass reason as in encode.
    if (PyFloat_Check(k)) {
      s = float_text(k, o);
    } else if (k == Py_True) {
      s = "true";
    } else if (k == Py_False) {
      s = "false";
    } else if (k == Py_None) {
      s = "null";
    } else if (PyLong_Check(k)) {
      s = long_repr(k);
    } else {
      PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %s", type_name(k).c_str());
      throw_current();
    }
    append_string(out, s, o);
  }

  void encode_dict(PyObject* v, int level) {
    if (PyDict_GET_SIZE(v) == 0) {
      out += "{}";
      return;
    }
    Mark mark(*this, v);
    // items() may come from a dict subclass, so each entry is checked to be a 2-tuple before it is
    // read.
    PyObject* items = PyMapping_Items(v);
    if (!items) throw_current();
    py::object hold = py::reinterpret_steal<py::object>(items);
    Py_ssize_t n = PyList_GET_SIZE(items);
    out.push_back('{');
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyList_GET_ITEM(items, i);
      if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
        PyErr_SetString(PyExc_ValueError, "items must return 2-tuples");
        throw_current();
      }
      if (i) out += o.item_sep;
      if (o.indent >= 0) newline(level + 1);
      encode_key(PyTuple_GET_ITEM(item, 0));
      out += o.key_sep;
      encode(PyTuple_GET_ITEM(item, 1), level + 1);
    }
    if (o.indent >= 0) newline(level);
    out.push_back('}');
  }
};

}  // namespace

std::string float_repr(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  // The 'r' format gives the shortest text that reads back to the same double, and
  // Py_DTSF_ADD_DOT_0 keeps 1.0 as "1.0" rather than "1". The buffer must be released with
  // PyMem_Free.
  char* buf = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
  if (!buf) throw py::error_already_set();
  std::string s(buf);
  PyMem_Free(buf);
  return s;
}

void append_string(std::string& out, std::string_view s, const Options& o) {
  out.push_back('"');
  size_t i = 0, n = s.size();
  while (i < n) {
    size_t start = i;
    while (i < n && plain_for(static_cast<unsigned char>(s[i]), o)) ++i;
    out.append(s.data() + start, i - start);
    if (i >= n) break;
    // The text at i is not a plain byte, so one whole UTF-8 code point is decoded here and passed
    // to append_cp.
    char32_t c = text::next_cp(s, i);
    append_cp(out, c, o);
  }
  out.push_back('"');
}

void append_py_string(std::string& out, PyObject* s, const Options& o) {
  if (PyUnicode_READY(s) < 0) throw py::error_already_set();
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  out.push_back('"');
  // ASCII-only strings are scanned as bytes so that plain runs are copied at once. Other strings
  // are read code point by code point for their 1-, 2- or 4-byte kind.
  if (PyUnicode_IS_ASCII(s)) {
    const auto* p = static_cast<const unsigned char*>(data);
    Py_ssize_t i = 0;
    while (i < n) {
      Py_ssize_t start = i;
      while (i < n && plain_for(p[i], o)) ++i;
      out.append(reinterpret_cast<const char*>(p) + start, static_cast<size_t>(i - start));
      if (i >= n) break;
      append_cp(out, p[i], o);
      ++i;
    }
  } else {
    for (Py_ssize_t i = 0; i < n; ++i) append_cp(out, PyUnicode_READ(kind, data, i), o);
  }
  out.push_back('"');
}

void append_py(std::string& out, py::handle obj, const Options& o, int level) {
  // Each call uses a fresh Encoder, so cycle tracking starts empty.
  Encoder e{o, out, {}};
  e.encode(obj.ptr(), level);
}

std::string dumps(py::handle obj, const Options& o) {
  std::string out;
  append_py(out, obj, o, 0);
  return out;
}

void Writer::newline(size_t level) {
  out_.push_back('\n');
  out_.append(static_cast<size_t>(o_.indent) * level, ' ');
}

void Writer::spill() {
  if (!sink_) return;
  sink_->write(out_);
  out_.clear();
}

// Spilling happens only between values, once out_ has reached chunk_. A value that follows a key
// takes no separator, and a top-level value takes none either. The post-increment leaves the first
// element of a container without item_sep.
void Writer::value_prefix() {
  if (sink_ && out_.size() >= chunk_) spill();
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  if (stack_.back()++) out_ += o_.item_sep;
  if (o_.indent >= 0) newline(stack_.size());
}

// A key goes through value_prefix so that it gets the member separator. Setting after_key_ then
// stops its value from adding another.
void Writer::key(std::string_view utf8) {
  value_prefix();
  append_string(out_, utf8, o_);
  out_ += o_.key_sep;
  after_key_ = true;
}

void Writer::number(double v) {
  value_prefix();
  if (!std::isfinite(v) && !o_.allow_nan) throw py::value_error("Out of range float values are not JSON compliant");
  out_ += float_repr(v);
}

void Writer::close(char c) {
  if (sink_ && out_.size() >= chunk_) spill();
  // A count of 0 means nothing was written, so the close bracket follows the open one directly.
  // Otherwise the bracket goes on a new line at the parent's depth.
  size_t count = stack_.back();
  stack_.pop_back();
  if (count && o_.indent >= 0) newline(stack_.size());
  out_.push_back(c);
}

FileWriter::FileWriter(Options o, std::string_view path, size_t chunk) : Writer(std::move(o)), file_(path) {
  stream_to(&file_, chunk);
  // The room past chunk lets out_ overshoot chunk_ by one piece before the next spill.
  reserve(chunk + chunk / 4);
}

void FileWriter::commit() {
  // The buffered tail must be spilled before the file is committed, or the last partial chunk
  // would be missing from it.
  spill();
  file_.commit();
}

}  // namespace vm::json
