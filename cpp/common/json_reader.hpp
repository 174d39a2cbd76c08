// A read-only JSON document with json.loads's rules, for large documents.
//
// The text is parsed once into a compact node table that refers back into
// the text (strings and integers stay as their source spans), so a document
// of hundreds of megabytes costs little more than its text. Values read the
// way json.loads reads them: NaN / Infinity / -Infinity, integers of any
// size kept exactly, a repeated object key keeps the first key's place with
// the last value (as a dict does), \u escapes with surrogate pairs joined and
// lone surrogates kept, floats read to the same double.
//
// Invalid text raises exactly what the interpreter raises: UnicodeDecodeError
// for bytes that are not UTF-8, json.JSONDecodeError (the error itself comes
// from json.loads, called only on that path), ValueError for an integer over
// the interpreter's digit limit, RecursionError for nesting json.loads
// refuses.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.hpp"

namespace vm::jsondoc {

namespace py = pybind11;

enum class Kind : uint8_t { Null, False, True, Int, Float, String, Array, Object };

using NodeId = uint32_t;

struct Node {
  Kind kind;
  uint8_t flags;   // strings: kEscaped, kPlain
  uint16_t pad;
  uint32_t len;    // string/int: bytes of source; array: elements; object: members
  uint64_t off;    // string/int: source offset; array/object: first child; float: bits
};

class Document {
 public:
  static constexpr uint8_t kEscaped = 1;  // holds a backslash escape
  static constexpr uint8_t kPlain = 2;    // only ' '..'~' without '"' and '\\': written as it stands

  Document() = default;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Parses UTF-8 JSON text (taking it over). Raises as described above.
  static Document parse(std::string text);
  // The same for text whose size a customer controls: nullopt, and the
  // text dropped, once it holds more than `max_values` values (keys and
  // containers count: each is a Node while parsed; of a repeated key, only
  // the member kept once its object closes), so the parse takes at most
  // about 3 * sizeof(Node) * max_values bytes besides the text. Invalid
  // text met before that raises as parse() does.
  static std::optional<Document> parse_bounded(std::string text, size_t max_values);
  // Reads a file (open() errors) and parses it as UTF-8 text.
  static Document load_file(std::string_view path);

  NodeId root() const { return root_; }
  Kind kind(NodeId id) const { return nodes_[id].kind; }
  const Node& node(NodeId id) const { return nodes_[id]; }
  bool is_object(NodeId id) const { return kind(id) == Kind::Object; }
  // Elements of an array or members of an object.
  uint32_t size(NodeId id) const { return nodes_[id].len; }
  NodeId element(NodeId arr, uint32_t i) const { return static_cast<NodeId>(nodes_[arr].off + i); }
  NodeId key(NodeId obj, uint32_t i) const { return static_cast<NodeId>(nodes_[obj].off + 2 * i); }
  NodeId value(NodeId obj, uint32_t i) const { return static_cast<NodeId>(nodes_[obj].off + 2 * i + 1); }
  // The value of a member, or nullopt.
  std::optional<NodeId> find(NodeId obj, std::string_view key_utf8) const;

  // Source text of a string's content (still escaped) or of an integer.
  std::string_view raw(NodeId id) const {
    return std::string_view(text_.data() + nodes_[id].off, nodes_[id].len);
  }
  bool escaped(NodeId id) const { return nodes_[id].flags & kEscaped; }
  // A string's value as UTF-8 (lone surrogates in their three-byte form).
  std::string str(NodeId id) const;
  // The value for a plain string, else decoded into `scratch`.
  std::string_view str_view(NodeId id, std::string& scratch) const;
  bool str_equals(NodeId id, std::string_view utf8) const;
  double as_double(NodeId id) const;  // Float nodes
  // An Int node's value when it fits a signed 64-bit integer.
  std::optional<long long> as_int64(NodeId id) const;

  // bool(value) as the interpreter sees the parsed value.
  bool truthy(NodeId id) const;
  // type(value).__name__ of the parsed value.
  const char* type_name(NodeId id) const;
  // The value as Python objects, as json.loads returns it.
  py::object to_py(NodeId id) const;
  py::object key_to_py(NodeId id) const;

  // Appends the value as json.dumps writes it with `o`, at nesting `level`.
  void append(std::string& out, NodeId id, const json::Options& o, int level = 0) const;
  // Appends a string value as a quoted JSON string.
  void append_string(std::string& out, NodeId id, const json::Options& o) const;

  size_t text_size() const { return text_.size(); }

 private:
  friend class Parser;
  static std::optional<Document> parse_at_most(std::string text, size_t max_values);
  std::string text_;
  std::vector<Node> nodes_;
  NodeId root_ = 0;
};

// Decodes the content of a JSON string literal (between the quotes, already
// checked) into UTF-8, joining surrogate pairs as json.loads does.
void decode_string(std::string_view raw, std::string& out);

}  // namespace vm::jsondoc
