// JSON text written byte for byte as the interpreter's json module writes it.
//
// dumps() serialises Python objects like json.dumps (same type rules, the
// same errors); Writer builds a document from native values with the same
// layout rules, for modules that assemble their documents natively;
// FileWriter does the same straight into a file, a chunk at a time, so a
// document of hundreds of megabytes never sits whole in memory.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/fsutil.hpp"

namespace vm::json {

namespace py = pybind11;

struct Options {
  int indent = -1;           // < 0: everything on one line
  bool ensure_ascii = true;  // escape every character outside ' '..'~'
  bool escape_del = true;    // with ensure_ascii: U+007F as \u007f, as json.dumps does
  std::string item_sep = ", ";
  std::string key_sep = ": ";
  bool allow_nan = true;
  // For JSON placed inside an HTML <script> element: every "<" is written as
  // \u003c (so "</script>" or "<!--" in a value cannot end or break the
  // element) and a lone surrogate as its \u escape (so the text is valid
  // UTF-8 even without ensure_ascii). JSON readers get the same strings back.
  bool script_safe = false;
  // A lone surrogate as its \u escape, nothing else changed: the text of a
  // document written with ensure_ascii=False stays valid UTF-8, and readers
  // get the same strings back.
  bool escape_surrogates = false;

  // json.dumps's defaults for the given indent (None = -1): the item
  // separator is "," when indenting and ", " otherwise.
  static Options python(int indent = -1, bool ensure_ascii = true) {
    Options o;
    o.indent = indent;
    o.ensure_ascii = ensure_ascii;
    o.item_sep = indent >= 0 ? "," : ", ";
    return o;
  }
};

// float.__repr__ text, or NaN / Infinity / -Infinity as json writes them.
std::string float_repr(double v);
// Appends a quoted JSON string for UTF-8 text (surrogates in their
// generalised three-byte form are written as \udxxx escapes).
void append_string(std::string& out, std::string_view utf8, const Options& o);
// Appends a quoted JSON string for a Python str (any subclass).
void append_py_string(std::string& out, PyObject* s, const Options& o);
// json.dumps(obj, ...) as UTF-8 bytes. With ensure_ascii=False, lone
// surrogates come out in their generalised UTF-8 form (see text.hpp).
std::string dumps(py::handle obj, const Options& o);
// Appends one value at the given nesting level (for Writer and callers that
// mix native structure with Python values).
void append_py(std::string& out, py::handle obj, const Options& o, int level);

// Streaming writer with json.dumps's layout.
class Writer {
 public:
  explicit Writer(Options o) : o_(std::move(o)) {}
  void begin_object() { value_prefix(); out_.push_back('{'); stack_.push_back(0); }
  void end_object() { close('}'); }
  void begin_array() { value_prefix(); out_.push_back('['); stack_.push_back(0); }
  void end_array() { close(']'); }
  void key(std::string_view utf8);
  void string(std::string_view utf8) { value_prefix(); append_string(out_, utf8, o_); }
  void integer(long long v) { value_prefix(); out_ += std::to_string(v); }
  void number(double v);
  void boolean(bool v) { value_prefix(); out_ += v ? "true" : "false"; }
  void null() { value_prefix(); out_ += "null"; }
  // An already serialised value (its inner lines must carry their own
  // indentation for the current level).
  void raw(std::string_view text) { value_prefix(); out_.append(text); }
  void py_value(py::handle v) { value_prefix(); append_py(out_, v, o_, static_cast<int>(stack_.size())); }
  void string_list(const std::vector<std::string>& items) {
    begin_array();
    for (const auto& s : items) string(s);
    end_array();
  }
  // Room for this many more bytes of output, so that a large document
  // grows its buffer once rather than by repeated doubling.
  void reserve(size_t more) { out_.reserve(out_.size() + more); }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  const Options& options() const { return o_; }

 protected:
  // Text written so far is handed to `sink` whenever a value or a key
  // begins and `chunk` bytes or more are waiting.
  void stream_to(fs::AtomicFile* sink, size_t chunk) {
    sink_ = sink;
    chunk_ = chunk;
  }
  void spill();

 private:
  void newline(size_t level);
  void value_prefix();
  void close(char c);
  Options o_;
  std::string out_;
  std::vector<size_t> stack_;  // members written per open container
  bool after_key_ = false;
  fs::AtomicFile* sink_ = nullptr;
  size_t chunk_ = 0;
};

// A Writer whose output goes to a file as it is written, with the
// guarantees of fs::atomic_write: the text is written to a temporary file
// beside the target and renamed over it by commit(); a device or pipe
// target is written in place; an existing file keeps its permission bits.
// Destroyed without commit() (an error, an exception), the temporary file
// is removed and the target is left as it was. str() and take() hold only
// the part not yet written out.
class FileWriter : public Writer {
 public:
  static constexpr size_t kChunk = size_t{1} << 20;
  FileWriter(Options o, std::string_view path, size_t chunk = kChunk);
  // Writes what is left and puts the file in place.
  void commit();
  const std::string& target() const { return file_.target(); }

 private:
  fs::AtomicFile file_;
};

}  // namespace vm::json
