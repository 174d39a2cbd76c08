#include "tools/testing/validate/recording.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <set>
#include <unordered_map>

#include "common/json_writer.hpp"
#include "common/pyutil.hpp"
#include "common/relay.hpp"
#include "common/text.hpp"
#include "common/recorded_time.hpp"
#include "common/textalign.hpp"
#include "tools/testing/validate/raised.hpp"
#include "tools/testing/validate/records.hpp"

namespace vm::validate {

using jsondoc::Kind;

namespace {

bool digits_only(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Orders digit texts by their integer value.
bool int_text_less(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    size_t i = 0;
    while (i + 1 < s.size() && s[i] == '0') ++i;
    return s.substr(i);
  };
  a = strip(a);
  b = strip(b);
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

std::string key_text(const Document& d, NodeId k) {
  std::string scratch;
  return std::string(d.str_view(k, scratch));
}

std::optional<NodeId> member(const Document& d, NodeId obj, std::string_view key) {
  if (!d.is_object(obj)) return std::nullopt;
  return d.find(obj, key);
}

std::optional<std::string> nonempty_text(const Document& d, std::optional<NodeId> v) {
  if (!v || d.kind(*v) != Kind::String) return std::nullopt;
  std::string s = key_text(d, *v);
  if (s.empty()) return std::nullopt;
  return s;
}

bool is_numeric(Kind k) { return k == Kind::Int || k == Kind::Float || k == Kind::True || k == Kind::False; }

long double number_of(const Document& d, NodeId v) {
  switch (d.kind(v)) {
    case Kind::True: return 1;
    case Kind::False: return 0;
    case Kind::Float: return d.as_double(v);
    case Kind::Int: {
      if (auto i = d.as_int64(v)) return static_cast<long double>(*i);
      std::string r(d.raw(v));
      return std::strtold(r.c_str(), nullptr);
    }
    default: return 0;
  }
}

// A baseline time as milliseconds; anything but a number (a text such as
// "86400000", null, a list) is no time. Customer code writes its recording.
std::optional<double> time_of(const Document& d, NodeId v) {
  if (!is_numeric(d.kind(v))) return std::nullopt;
  return static_cast<double>(number_of(d, v));
}

// Python's dict view of an object: the last value of each key.
std::unordered_map<std::string, NodeId> last_values(const Document& d, NodeId obj) {
  std::unordered_map<std::string, NodeId> out;
  for (uint32_t i = 0; i < d.size(obj); ++i) out[key_text(d, d.key(obj, i))] = d.value(obj, i);
  return out;
}

std::optional<NodeId> output_of(const Document& d, NodeId c) {
  auto o = member(d, c, "Output");
  if (!o || d.kind(*o) == Kind::Null) return std::nullopt;
  return o;
}

}  // namespace

namespace {

// A case's "changed_args" (or "changed_digests", "output_digests"): an
// object with members, or nothing (missing, null or empty).
std::optional<NodeId> changed_member(const Document& d, NodeId c, std::string_view key) {
  auto v = member(d, c, key);
  if (!v || !d.is_object(*v) || d.size(*v) == 0) return std::nullopt;
  return v;
}

std::optional<NodeId> lookup(const std::unordered_map<std::string, NodeId>& m, const std::string& k) {
  auto it = m.find(k);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// The keys of an object in their order, each once.
std::vector<std::string> keys_of(const Document& d, NodeId obj) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (uint32_t i = 0; i < d.size(obj); ++i) {
    std::string k = key_text(d, d.key(obj, i));
    if (seen.insert(k).second) out.push_back(std::move(k));
  }
  return out;
}

// A recorded value text is cut at this many code points (then "...").
constexpr size_t kWholeText = 2000;

enum class Verdict { Same, Differ, TooLarge };

// A digest ends in "~" where the walk that made it was cut short.
bool cut_digest(const Document& d, NodeId v) {
  if (d.kind(v) != Kind::String) return false;
  std::string scratch;
  std::string_view s = d.str_view(v, scratch);
  return !s.empty() && s.back() == '~';
}

// Whether a text reads back as a literal (ast.literal_eval succeeds).
bool reads_as_literal(const std::string& s) {
  // Never longer than the recorder's cut: a longer text is none of its own.
  if (text::cp_len(s) > kWholeText) return false;
  try {
    py::module_::import("ast").attr("literal_eval")(text::to_py(s));
    return true;
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
    return false;
  }
}

// Whether a recorded text shows all of its value: a value text that is not
// cut short and reads back as a literal (plain data), or the snapshot of an
// object every attribute text of which is such a text (no warnings).
bool shows_whole(const Document& d, NodeId t) {
  if (d.kind(t) == Kind::String) {
    std::string s = d.str(t);
    return text::cp_len(s) <= kWholeText && reads_as_literal(s);
  }
  if (!d.is_object(t)) return false;
  auto state = member(d, t, "self_state");
  if (!state || !d.is_object(*state)) return false;
  if (auto w = member(d, t, "self_state_warnings"))
    if (d.kind(*w) != Kind::Array || d.size(*w) > 0) return false;
  for (uint32_t i = 0; i < d.size(*state); ++i) {
    NodeId v = d.value(*state, i);
    if (d.kind(v) != Kind::String || text::cp_len(d.str(v)) > kWholeText) return false;
  }
  return true;
}

// A part's digest without the mark of what the comparison may make of it
// ("=": its text shows it whole; "!": it has no parts).
std::string_view unmarked(std::string_view s) {
  return !s.empty() && (s[0] == '=' || s[0] == '!') ? s.substr(1) : s;
}
char mark_of(const Document& d, NodeId v) {
  if (d.kind(v) != Kind::String) return 0;
  std::string scratch;
  std::string_view s = d.str_view(v, scratch);
  return !s.empty() && (s[0] == '=' || s[0] == '!') ? s[0] : 0;
}

// Two digests, marked or not.
bool digest_equal(const Document& a, NodeId x, const Document& b, NodeId y) {
  if (a.kind(x) != Kind::String || b.kind(y) != Kind::String) return json_equal(a, x, b, y);
  std::string sx, sy;
  return unmarked(a.str_view(x, sx)) == unmarked(b.str_view(y, sy));
}

// One value of two cases, by its texts and its digests (either may be
// missing): where both digests are there and whole, they decide; a digest
// cut short is settled by the texts only where they differ or show all of
// the value.
Verdict compare_value(const Document& a, std::optional<NodeId> ta, std::optional<NodeId> ga, const Document& b,
                      std::optional<NodeId> tb, std::optional<NodeId> gb) {
  if (ga && gb) {
    if (!digest_equal(a, *ga, b, *gb)) return Verdict::Differ;
    if (!cut_digest(a, *ga) && !cut_digest(b, *gb)) return Verdict::Same;
    if (ta && tb && !json_equal(a, *ta, b, *tb)) return Verdict::Differ;
    return ta && tb && shows_whole(a, *ta) ? Verdict::Same : Verdict::TooLarge;
  }
  if (!ta || !tb) return ta || tb ? Verdict::Differ : Verdict::Same;
  return json_equal(a, *ta, b, *tb) ? Verdict::Same : Verdict::Differ;
}

// A case's values as the comparison reads them.
struct CaseValues {
  std::optional<NodeId> output;                            // Output, not null
  std::unordered_map<std::string, NodeId> out_digests;     // "output_digests"
  std::vector<std::string> names;                          // "changed_args", in order
  std::unordered_map<std::string, NodeId> texts, digests;  // "changed_args", "changed_digests"
  bool has_digests = false;
  std::unordered_map<std::string, NodeId> parts;           // "changed_parts": name -> {attribute: digest}
  std::set<std::string> whole_text;                        // "changed_parts": name -> "=", its text shows it whole
  std::unordered_map<std::string, std::string> lengths;    // "changed_parts": name -> "#n", its text cut short
  std::unordered_map<std::string, NodeId> out_parts;       // "output_parts": key -> {attribute: digest}
  std::unordered_map<std::string, NodeId> class_data;      // "changed_class": name -> {datum: ...}
  std::vector<NodeId> filled;                              // "filled_self": a rewrite's re-run only

  CaseValues(const Document& d, NodeId c) {
    output = output_of(d, c);
    if (auto g = changed_member(d, c, "output_digests")) out_digests = last_values(d, *g);
    if (auto x = changed_member(d, c, "changed_args")) {
      texts = last_values(d, *x);
      names = keys_of(d, *x);
    }
    // A recording made before digests were kept has none.
    if (auto g = member(d, c, "changed_digests"); g && d.is_object(*g)) {
      has_digests = true;
      digests = last_values(d, *g);
    }
    if (auto p = changed_member(d, c, "changed_parts"))
      for (auto& [k, v] : last_values(d, *p)) {
        if (d.is_object(v)) parts.emplace(k, v);
        if (d.kind(v) == Kind::String && d.str(v) == "=") whole_text.insert(k);
        if (d.kind(v) == Kind::String && d.str(v).rfind("#", 0) == 0) lengths.emplace(k, d.str(v).substr(1));
      }
    if (auto p = changed_member(d, c, "output_parts"))
      for (auto& [k, v] : last_values(d, *p))
        if (d.is_object(v)) out_parts.emplace(k, v);
    if (auto p = changed_member(d, c, "changed_class"))
      for (auto& [k, v] : last_values(d, *p))
        if (d.is_object(v)) class_data.emplace(k, v);
    // The object a method ran on as it would stand with the cached
    // properties the call left uncomputed filled: each way of filling them.
    if (auto f = member(d, c, "filled_self"); f && d.kind(*f) == Kind::Array)
      for (uint32_t i = 0; i < d.size(*f); ++i)
        if (d.is_object(d.element(*f, i))) filled.push_back(d.element(*f, i));
  }
};

// The names either case changed, the recorded case's first.
std::vector<std::string> all_names(const CaseValues& x, const CaseValues& y) {
  std::vector<std::string> out = x.names;
  for (const auto& n : y.names)
    if (!x.texts.count(n)) out.push_back(n);
  return out;
}

// The attribute texts of an object's snapshot ({"self_state": {...}}).
std::unordered_map<std::string, NodeId> attribute_texts(const Document& d, std::optional<NodeId> shown) {
  if (!shown || !d.is_object(*shown)) return {};
  auto state = member(d, *shown, "self_state");
  if (!state || !d.is_object(*state)) return {};
  return last_values(d, *state);
}

std::string excerpt(const std::string& s, size_t from);

// ---- what is left out inside a value --------------------------------------

std::string repr_of(py::handle v) { return py::str(py::repr(v)).cast<std::string>(); }
bool same_type(py::handle x, py::handle y) { return Py_TYPE(x.ptr()) == Py_TYPE(y.ptr()); }
bool sequence(py::handle v) { return PyList_CheckExact(v.ptr()) || PyTuple_CheckExact(v.ptr()); }
bool text_like(py::handle v) { return PyUnicode_CheckExact(v.ptr()) || PyBytes_CheckExact(v.ptr()); }
bool any_set(py::handle v) { return PyAnySet_CheckExact(v.ptr()); }
std::string index_step(size_t i) { return "[" + std::to_string(i) + "]"; }
std::string key_step(py::handle k) { return "[" + repr_of(k) + "]"; }
std::string field_step(py::handle k) { return "." + py::str(k).cast<std::string>(); }

// What a recorded text shows besides plain data, read back: a value with
// no parts of its own (a datetime, a Decimal, a UUID) as its text, of the
// kind its text names before "(" ("datetime.datetime"), compared whole;
// and a dataclass as its fields by name, of the kind of its class's name,
// taken apart as an object's attributes are.
struct ReadTypes {
  PyObject* atom;    // a str subclass: the value's text; repr() gives it back as it is
  PyObject* fields;  // a dict subclass: field name -> value; its kind in "kind"
};

const ReadTypes& read_types() {
  static const ReadTypes* types = [] {
    py::module_ b = py::module_::import("builtins");
    py::object type = b.attr("type"), str = b.attr("str");
    py::dict atom_ns;
    atom_ns["__slots__"] = py::tuple();
    atom_ns["__repr__"] = str.attr("__str__");
    py::object atom = type("RecordedAtom", py::make_tuple(str), atom_ns);
    // Equal to its own kind only: never to a text that reads the same.
    atom.attr("__eq__") = py::cpp_function(
        [](py::handle self, py::handle other) -> py::object {
          if (Py_TYPE(other.ptr()) != Py_TYPE(self.ptr())) return py::bool_(false);
          return py::bool_(py::str(self).cast<std::string>() == py::str(other).cast<std::string>());
        },
        py::is_method(atom));
    atom.attr("__hash__") = str.attr("__hash__");
    py::object fields = type("RecordedFields", py::make_tuple(b.attr("dict")), py::dict());
    // As a dataclass's repr() writes it: Kind(name=value, ...).
    fields.attr("__repr__") = py::cpp_function(
        [](py::handle self) {
          std::vector<std::string> items;
          PyObject *k, *v;
          Py_ssize_t pos = 0;
          while (PyDict_Next(self.ptr(), &pos, &k, &v))
            items.push_back(py::str(k).cast<std::string>() + "=" + repr_of(v));
          return py::str(self.attr("kind")).cast<std::string>() + "(" + text::join(items, ", ") + ")";
        },
        py::is_method(fields));
    return new ReadTypes{atom.release().ptr(), fields.release().ptr()};
  }();
  return *types;
}

bool is_atom(py::handle v) { return Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject*>(read_types().atom); }
bool is_fields(py::handle v) { return Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject*>(read_types().fields); }

std::string atom_kind(py::handle v) {
  std::string s = py::str(v).cast<std::string>();
  return s.substr(0, s.find('('));
}
std::string fields_kind(py::handle v) { return py::str(v.attr("kind")).cast<std::string>(); }

// The kind of a value (atom or dataclass) where it has one, else "".
std::string kind_of_value(py::handle v) {
  if (is_atom(v)) return atom_kind(v);
  if (is_fields(v)) return fields_kind(v);
  return {};
}

// The kinds of values with no parts whose texts name them with keywords
// (datetime.timedelta(seconds=5)): no dataclass.
bool keyword_atom(const std::string& kind) {
  static const std::set<std::string> kinds = {"datetime.datetime", "datetime.date", "datetime.time",
                                              "datetime.timedelta", "datetime.timezone"};
  return kinds.count(kind) > 0;
}

// The dotted name a call's function is written as ("datetime.datetime",
// "Order"), or "" where it is anything else.
std::string dotted_name(py::handle node, const py::object& name_type, const py::object& attribute_type) {
  if (py::isinstance(node, name_type)) return py::str(node.attr("id")).cast<std::string>();
  if (py::isinstance(node, attribute_type)) {
    std::string base = dotted_name(node.attr("value"), name_type, attribute_type);
    return base.empty() ? base : base + "." + py::str(node.attr("attr")).cast<std::string>();
  }
  return {};
}

// A parsed text's expression as the value it shows (null where it is no
// such text): literals as ast.literal_eval reads them, the built-in
// containers of them, values with no parts as their texts, dataclasses as
// their fields.
py::object from_node(py::handle node, int depth) {
  struct Ast {
    py::object literal_eval, unparse, constant, unary, binary, list, tuple, set, dict, call, name, attribute;
  };
  static const Ast* ast = [] {
    py::module_ m = py::module_::import("ast");
    return new Ast{m.attr("literal_eval"), m.attr("unparse"), m.attr("Constant"), m.attr("UnaryOp"),
                   m.attr("BinOp"),        m.attr("List"),    m.attr("Tuple"),    m.attr("Set"),
                   m.attr("Dict"),         m.attr("Call"),    m.attr("Name"),     m.attr("Attribute")};
  }();
  if (depth > 64) return py::object();
  if (py::isinstance(node, ast->constant) || py::isinstance(node, ast->unary) || py::isinstance(node, ast->binary))
    return ast->literal_eval(node);
  auto items = [&](py::handle seq, py::list& out) {
    for (py::handle e : seq) {
      py::object v = from_node(e, depth + 1);
      if (!v) return false;
      out.append(v);
    }
    return true;
  };
  if (py::isinstance(node, ast->list) || py::isinstance(node, ast->tuple) || py::isinstance(node, ast->set)) {
    py::list out;
    if (!items(node.attr("elts"), out)) return py::object();
    if (py::isinstance(node, ast->list)) return out;
    if (py::isinstance(node, ast->tuple)) return py::tuple(out);
    return py::set(out);
  }
  if (py::isinstance(node, ast->dict)) {
    py::list keys, values;
    for (py::handle k : node.attr("keys"))
      if (k.is_none()) return py::object();  // {**x}
    if (!items(node.attr("keys"), keys) || !items(node.attr("values"), values)) return py::object();
    py::dict out;
    for (size_t i = 0; i < py::len(keys); ++i) out[keys[i]] = values[i];
    return out;
  }
  if (py::isinstance(node, ast->call)) {
    std::string kind = dotted_name(node.attr("func"), ast->name, ast->attribute);
    if (kind.empty()) return py::object();
    py::object args = node.attr("args"), keywords = node.attr("keywords");
    if (py::len(args) == 0 && py::len(keywords) > 0 && !keyword_atom(kind)) {
      py::object out = py::reinterpret_borrow<py::object>(read_types().fields)();
      for (py::handle kw : keywords) {
        if (kw.attr("arg").is_none() || out.contains(kw.attr("arg"))) return py::object();
        py::object v = from_node(kw.attr("value"), depth + 1);
        if (!v) return py::object();
        out[kw.attr("arg")] = v;
      }
      out.attr("kind") = py::str(kind);
      return out;
    }
    return py::reinterpret_borrow<py::object>(read_types().atom)(ast->unparse(node));
  }
  // A value named by its module's attribute: datetime.timezone.utc.
  if (py::isinstance(node, ast->attribute) && !dotted_name(node, ast->name, ast->attribute).empty())
    return py::reinterpret_borrow<py::object>(read_types().atom)(ast->unparse(node));
  return py::object();
}

// A recorded text that shows its value whole, read back as that value;
// null where it does not read back.
py::object read_back(const Document& d, std::optional<NodeId> t) {
  if (!t || d.kind(*t) != Kind::String) return py::object();
  // A text longer than the recorder's cut is none of its own: never read
  // back (reading one costs at most what kWholeText code points build).
  std::string s = d.str(*t);
  if (text::cp_len(s) > kWholeText) return py::object();
  py::str text = text::to_py(s);
  try {
    return py::module_::import("ast").attr("literal_eval")(text);
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
  }
  // Values with no parts of their own, dataclasses, read from their
  // constructors' texts.
  try {
    py::object tree = py::module_::import("ast").attr("parse")(text, "<recorded>", "eval");
    return from_node(tree.attr("body"), 0);
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
    return py::object();
  }
}

const Mask* child_of(const Mask* m, const std::string& step) {
  if (!m) return nullptr;
  auto it = m->children.find(step);
  return it == m->children.end() ? nullptr : &it->second;
}

// ---- texts: what two runs of the unchanged code differ in -----------------

using textalign::differing_stretches;
using textalign::kDigit;
using textalign::kHexLower;
using textalign::kHexUpper;
using textalign::kNumber;
using textalign::Stretch;
using textalign::text_kind;
using textalign::kExponent;
using textalign::kLower;
using textalign::kOtherWord;
using textalign::kPoint;
using textalign::kSign;
using textalign::kUpper;
using textalign::number_end;
using textalign::of_kinds;
using textalign::tokens_of;
using textalign::word_char;

// A text or bytes value as code points (a byte each for bytes).
std::u32string code_points(py::handle v) {
  std::u32string out;
  if (PyBytes_CheckExact(v.ptr())) {
    const char* s = PyBytes_AS_STRING(v.ptr());
    for (Py_ssize_t i = 0; i < PyBytes_GET_SIZE(v.ptr()); ++i) out.push_back(static_cast<unsigned char>(s[i]));
    return out;
  }
  const int kind = PyUnicode_KIND(v.ptr());
  const void* data = PyUnicode_DATA(v.ptr());
  const Py_ssize_t n = PyUnicode_GET_LENGTH(v.ptr());
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(static_cast<char32_t>(PyUnicode_READ(kind, data, i)));
  return out;
}

bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// What may stand in a stretch in which two runs differ, and where it lies
// in the recorded text; nullopt where the runs do not line up there (they
// differ in a character of no kind: a space, a bracket). What both runs
// share at the stretch's edges is fixed text, compared, but where it is of
// the varying value's own kind: a number (a stretch of digits and points
// alone, "1765766400.25") varies as a whole, and a hex token (hex digits
// with a hex letter among what differs) takes in the hex digits both runs
// share beside it, up to the first character of another kind ("tok" of
// "tok<random hex>" stays fixed, as "ord2" of "ord2<random digits>" does).
// It may hold the kinds of characters the runs hold there (any hex digit
// for a hex token), as many as they do where they agree on it and it is no
// number, else any number of them.
std::optional<TextRun> stretch_run(const std::u32string& a, const std::u32string& b, const Stretch& s, bool bytes) {
  size_t la = s.a1 - s.a0, lb = s.b1 - s.b0;
  size_t head = 0;
  while (head < la && head < lb && a[s.a0 + head] == b[s.b0 + head]) ++head;
  size_t tail = 0;
  while (tail < la - head && tail < lb - head && a[s.a1 - 1 - tail] == b[s.b1 - 1 - tail]) ++tail;
  auto kinds_in = [&](const std::u32string& t, size_t from, size_t to) -> std::optional<uint32_t> {
    uint32_t kinds = 0;
    for (size_t i = from; i < to; ++i) {
      uint32_t k = text_kind(t[i], bytes);
      if (!k) return std::nullopt;
      kinds |= k;
    }
    return kinds;
  };
  auto ka = kinds_in(a, s.a0 + head, s.a1 - tail), kb = kinds_in(b, s.b0 + head, s.b1 - tail);
  if (!ka || !kb) return std::nullopt;
  const uint32_t differing = *ka | *kb;
  // The kinds of a stretch that holds nothing but numbers (an exponent
  // part of its number), or nullopt.
  auto number_kinds = [&](const std::u32string& t, size_t from, size_t to) -> std::optional<uint32_t> {
    uint32_t kinds = 0;
    for (size_t i = from; i < to; ++i) {
      char32_t c = t[i];
      if ((c == 'e' || c == 'E') && i > from && ascii_digit(t[i - 1]) && i + 1 < to &&
          (ascii_digit(t[i + 1]) || t[i + 1] == '+' || t[i + 1] == '-')) {
        kinds |= kExponent;
        continue;
      }
      uint32_t k = text_kind(c, bytes);
      if (!k || (k & ~kNumber)) return std::nullopt;
      kinds |= k;
    }
    return kinds;
  };
  auto wa = number_kinds(a, s.a0, s.a1), wb = number_kinds(b, s.b0, s.b1);
  const bool number = wa && wb && ((*wa | *wb) & kDigit) && (differing & (kDigit | kHexLower | kHexUpper));
  uint32_t hex = 0;
  if ((differing & kHexLower) && !(differing & ~(kDigit | kHexLower))) hex = kDigit | kHexLower;
  if ((differing & kHexUpper) && !(differing & ~(kDigit | kHexUpper))) hex = kDigit | kHexUpper;
  uint32_t kinds = differing;
  if (number) {
    head = tail = 0;
    kinds = *wa | *wb;
  } else if (hex) {
    kinds = hex;
    while (head > 0 && (text_kind(a[s.a0 + head - 1], bytes) & hex)) --head;
    while (tail > 0 && (text_kind(a[s.a1 - tail], bytes) & hex)) --tail;
  }
  TextRun run;
  run.kinds = kinds;
  run.from = s.a0 + head;
  run.to = s.a1 - tail;
  const size_t ra = run.to - run.from, rb = s.b1 - tail - (s.b0 + head);
  if (ra == rb && !number) run.length = ra;
  run.shortest = ra && rb ? 1 : 0;
  return run;
}

// Whether a text is the recorded one but in the stretches `m` leaves out,
// each holding characters of its kinds only, as many as it may.
bool text_fits(const Mask& m, const std::u32string& c) {
  const size_t n = c.size();
  std::vector<char> reach(n + 1, 0), next(n + 1, 0);
  reach[0] = 1;
  auto fixed = [&](const std::u32string& f) {
    std::fill(next.begin(), next.end(), 0);
    for (size_t p = 0; p + f.size() <= n; ++p)
      if (reach[p] && c.compare(p, f.size(), f) == 0) next[p + f.size()] = 1;
    reach.swap(next);
  };
  std::vector<size_t> span(n + 1, 0);
  std::vector<int> starts(n + 2, 0);
  for (size_t k = 0; k < m.fixed.size(); ++k) {
    fixed(m.fixed[k]);
    if (k == m.runs.size()) break;
    const TextRun& r = m.runs[k];
    // span[p]: how many characters of the run's kinds stand from p on.
    span[n] = 0;
    for (size_t p = n; p-- > 0;) span[p] = of_kinds(c[p], r.kinds, m.bytes) ? span[p + 1] + 1 : 0;
    std::fill(next.begin(), next.end(), 0);
    if (r.length) {
      for (size_t p = 0; p + *r.length <= n; ++p)
        if (reach[p] && span[p] >= *r.length) next[p + *r.length] = 1;
    } else {
      std::fill(starts.begin(), starts.end(), 0);
      for (size_t p = 0; p <= n; ++p)
        if (reach[p] && span[p] >= r.shortest) {
          ++starts[p + r.shortest];
          --starts[p + span[p] + 1];
        }
      int open = 0;
      for (size_t p = 0; p <= n; ++p) {
        open += starts[p];
        next[p] = open > 0;
      }
    }
    reach.swap(next);
  }
  return reach[n];
}

// The stretches a text mask leaves out, as a line names them: "[2:10]".
std::string run_steps(const Mask& m) {
  std::vector<std::string> out;
  for (const auto& r : m.runs) out.push_back("[" + std::to_string(r.from) + ":" + std::to_string(r.to) + "]");
  return text::join(out, ", ");
}

// Whether two dicts with the same keys hold them in the same order.
bool same_order(py::handle x, py::handle y) {
  PyObject *kx, *ky, *v;
  Py_ssize_t px = 0, py_ = 0;
  while (PyDict_Next(x.ptr(), &px, &kx, &v)) {
    if (!PyDict_Next(y.ptr(), &py_, &ky, &v)) return false;
    int eq = PyObject_RichCompareBool(kx, ky, Py_EQ);
    if (eq < 0) throw py::error_already_set();
    if (!eq) return false;
  }
  return true;
}

// Whether `now` is `recorded` but for what `m` leaves out (null: nothing):
// the same types, lengths, keys and key orders, and the same texts of plain
// values.
bool masked_equal(py::handle recorded, py::handle now, const Mask* m) {
  if (m) {
    switch (m->kind) {
      case Mask::kAny: return true;
      case Mask::kAtom: return m->type.empty() || (same_type(recorded, now) && kind_of_value(now) == m->type);
      case Mask::kSameType: return m->type == Py_TYPE(now.ptr())->tp_name;
      case Mask::kText: return same_type(recorded, now) && text_fits(*m, code_points(now));
      case Mask::kInner: break;
    }
  }
  if (!same_type(recorded, now)) return false;
  if (sequence(recorded)) {
    size_t n = py::len(recorded);
    if (py::len(now) != n) return false;
    for (size_t i = 0; i < n; ++i)
      if (!masked_equal(recorded[py::int_(i)], now[py::int_(i)], child_of(m, index_step(i)))) return false;
    return true;
  }
  const bool fields = is_fields(recorded);
  if (PyDict_CheckExact(recorded.ptr()) || fields) {
    if (py::len(now) != py::len(recorded)) return false;
    if (fields && fields_kind(recorded) != fields_kind(now)) return false;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(recorded.ptr(), &pos, &k, &v)) {
      PyObject* w = PyDict_GetItemWithError(now.ptr(), k);
      if (!w) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
      }
      if (!masked_equal(v, w, child_of(m, fields ? field_step(k) : key_step(k)))) return false;
    }
    return fields || (m && m->any_order) || same_order(recorded, now);
  }
  if (any_set(recorded)) {
    int eq = PyObject_RichCompareBool(recorded.ptr(), now.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq == 1;
  }
  return repr_of(recorded) == repr_of(now);
}

enum class Narrow { Ok, Shape, Unsettled };

bool mask_empty(const Mask& m) { return m.kind == Mask::kInner && m.children.empty() && !m.any_order; }

// What two runs of the unchanged code left in one value (`recorded`, the
// baseline's; `again`, the re-run's), taken apart down to the smallest
// parts that differ: those `m` leaves out, each named in `paths`. Shape:
// they differ in a length, a set of keys; Unsettled: in a part that has no
// path (a set), or texts that do not line up.
Narrow narrow(py::handle recorded, py::handle again, Mask& m, const std::string& path,
              std::vector<std::string>& paths) {
  if (masked_equal(recorded, again, nullptr)) return Narrow::Ok;
  if (!same_type(recorded, again) || kind_of_value(recorded) != kind_of_value(again)) {
    m.kind = Mask::kAny;
    paths.push_back(path);
    return Narrow::Ok;
  }
  auto inner = [&](py::handle x, py::handle y, const std::string& step) {
    Mask c;
    Narrow r = narrow(x, y, c, path + step, paths);
    if (r == Narrow::Ok && !mask_empty(c)) m.children.emplace(step, std::move(c));
    return r;
  };
  if (sequence(recorded)) {
    size_t n = py::len(recorded);
    if (py::len(again) != n) return Narrow::Shape;
    for (size_t i = 0; i < n; ++i)
      if (Narrow r = inner(recorded[py::int_(i)], again[py::int_(i)], index_step(i)); r != Narrow::Ok) return r;
    return Narrow::Ok;
  }
  const bool fields = is_fields(recorded);
  if (PyDict_CheckExact(recorded.ptr()) || fields) {
    if (py::len(again) != py::len(recorded)) return Narrow::Shape;
    py::object items = py::reinterpret_steal<py::object>(PyDict_Items(recorded.ptr()));
    if (!items) throw py::error_already_set();
    for (py::handle item : items) {
      py::handle k = PyTuple_GET_ITEM(item.ptr(), 0);
      PyObject* w = PyDict_GetItemWithError(again.ptr(), k.ptr());
      if (!w) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return Narrow::Shape;
      }
      if (Narrow r = inner(PyTuple_GET_ITEM(item.ptr(), 1), w, fields ? field_step(k) : key_step(k)); r != Narrow::Ok)
        return r;
    }
    // The same keys in another order: the order alone is left out.
    if (!fields && !same_order(recorded, again)) {
      m.any_order = true;
      paths.push_back(path + "'s key order");
    }
    return Narrow::Ok;
  }
  if (text_like(recorded)) {
    // Each stretch in which the runs differ, lined up word by word, by
    // itself; the text around and between them compared.
    const bool bytes = PyBytes_CheckExact(recorded.ptr());
    std::u32string a = code_points(recorded), b = code_points(again);
    // A uuid is one word: a group of it that holds digits only in both runs takes hex letters too.
    auto stretches = differing_stretches(a, b, bytes, textalign::kMaxCells, nullptr, true);
    if (!stretches) return Narrow::Unsettled;
    Mask t;
    t.kind = Mask::kText;
    t.bytes = bytes;
    size_t at = 0;
    for (const auto& s : *stretches) {
      auto run = stretch_run(a, b, s, bytes);
      if (!run) return Narrow::Unsettled;
      t.fixed.push_back(a.substr(at, run->from - at));
      at = run->to;
      t.runs.push_back(*run);
    }
    t.fixed.push_back(a.substr(at));
    // Both runs are what the mask allows, or nothing is left out.
    if (t.runs.empty() || !text_fits(t, a) || !text_fits(t, b)) return Narrow::Unsettled;
    for (const auto& r : t.runs) paths.push_back(path + "[" + std::to_string(r.from) + ":" + std::to_string(r.to) + "]");
    m = std::move(t);
    return Narrow::Ok;
  }
  if (any_set(recorded)) return Narrow::Unsettled;
  if (is_atom(recorded)) {
    m.kind = Mask::kAtom;
    m.type = atom_kind(recorded);
    paths.push_back(path);
    return Narrow::Ok;
  }
  m.kind = Mask::kSameType;
  m.type = Py_TYPE(recorded.ptr())->tp_name;
  paths.push_back(path);
  return Narrow::Ok;
}

// A value as a reason shows it: its repr(), at most kShown code points.
std::string shown_repr(py::handle v) { return excerpt(repr_of(v), 0); }

// A dict's keys in their order, as a reason shows them.
std::string shown_keys(py::handle d) {
  return shown_repr(py::reinterpret_steal<py::object>(PySequence_List(d.ptr())));
}

// Where `now` first differs from `recorded` but for what `m` leaves out,
// named by its path and shown with both values; nullopt where it does not.
std::optional<std::string> first_difference(py::handle recorded, py::handle now, const Mask* m,
                                            const std::string& path) {
  auto both = [&] {
    return "the call left " + path + " as " + shown_repr(now) + ", the recorded call as " + shown_repr(recorded);
  };
  if (m && m->kind != Mask::kInner) {
    if (masked_equal(recorded, now, m)) return std::nullopt;
    switch (m->kind) {
      case Mask::kText:
        return both() + " (only " + path + run_steps(*m) +
               ", where two runs of the unchanged code differ, may vary, each as characters of the kinds they hold "
               "there)";
      case Mask::kAtom: return both() + " (only its value, not its kind, may vary between runs of the unchanged code)";
      default: return both() + " (only its value, not its type, may vary between runs of the unchanged code)";
    }
  }
  if (!same_type(recorded, now) || kind_of_value(recorded) != kind_of_value(now)) return both();
  if (sequence(recorded)) {
    size_t n = py::len(recorded), k = py::len(now);
    for (size_t i = 0; i < std::min(n, k); ++i)
      if (auto d = first_difference(recorded[py::int_(i)], now[py::int_(i)], child_of(m, index_step(i)),
                                    path + index_step(i)))
        return d;
    if (n == k) return std::nullopt;
    return "the call left " + path + " with " + std::to_string(k) + " element(s), the recorded call with " +
           std::to_string(n) + " (" + path + " " + shown_repr(now) + ", the recorded call's " + shown_repr(recorded) + ")";
  }
  const bool fields = is_fields(recorded);
  if (PyDict_CheckExact(recorded.ptr()) || fields) {
    auto step = [&](PyObject* k) { return fields ? field_step(k) : key_step(k); };
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(recorded.ptr(), &pos, &k, &v)) {
      PyObject* w = PyDict_GetItemWithError(now.ptr(), k);
      if (!w) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return "the call left no " + path + step(k) + ", the recorded call left it as " + shown_repr(v);
      }
      if (auto d = first_difference(v, w, child_of(m, step(k)), path + step(k))) return d;
    }
    pos = 0;
    while (PyDict_Next(now.ptr(), &pos, &k, &v))
      if (!PyDict_Contains(recorded.ptr(), k))
        return "the call left " + path + step(k) + " as " + shown_repr(v) + ", the recorded call left none";
    if (!fields && !(m && m->any_order) && !same_order(recorded, now))
      return "the call left " + path + " with its keys in the order " + shown_keys(now) + ", the recorded call in " +
             shown_keys(recorded);
    return std::nullopt;
  }
  if (masked_equal(recorded, now, nullptr)) return std::nullopt;
  return both();
}

// One part of a changed value (an attribute, a datum its class holds): its
// marked digest and its text, where the recording holds them.
struct PartView {
  std::optional<NodeId> digest, text;
};

// A datum a class holds: [marked digest, text] or its marked digest.
PartView datum_view(const Document& d, std::optional<NodeId> v) {
  PartView out;
  if (!v) return out;
  if (d.kind(*v) == Kind::Array && d.size(*v) == 2) {
    out.digest = d.element(*v, 0);
    out.text = d.element(*v, 1);
  } else if (d.kind(*v) == Kind::String) {
    out.digest = v;
  }
  return out;
}

// Whether two parts are the same by their digests, whole (not cut).
bool same_digests(const Document& a, const PartView& x, const Document& b, const PartView& y) {
  return x.digest && y.digest && digest_equal(a, *x.digest, b, *y.digest) && !cut_digest(a, *x.digest) &&
         !cut_digest(b, *y.digest);
}

// One part two runs of the unchanged code left otherwise, taken apart.
Narrow narrow_part(const Document& a, const PartView& x, const Document& b, const PartView& y, Mask& m,
                   const std::string& path, std::vector<std::string>& paths) {
  if (!x.digest || !y.digest) return Narrow::Unsettled;
  if (digest_equal(a, *x.digest, b, *y.digest)) return Narrow::Ok;
  char mx = mark_of(a, *x.digest), my = mark_of(b, *y.digest);
  if (mx == '=' && my == '=') {
    py::object vx = read_back(a, x.text), vy = read_back(b, y.text);
    if (vx && vy) return narrow(vx, vy, m, path, paths);
  }
  if (mx == '!' && my == '!') {
    m.kind = Mask::kAtom;
    paths.push_back(path);
    return Narrow::Ok;
  }
  return Narrow::Unsettled;
}

// One part of a recorded case and a re-run's case of it, `m` leaving out
// what the unchanged code does not reproduce.
Verdict compare_part(const Document& a, const PartView& x, const Document& b, const PartView& y, const Mask& m) {
  if (same_digests(a, x, b, y)) return Verdict::Same;
  if (!x.digest || !y.digest) return Verdict::Differ;
  if (m.kind == Mask::kAtom) {
    if (mark_of(b, *y.digest) != '!') return Verdict::Differ;
    // Of the same kind: a datetime's text begins with its type.
    if (!x.text || !y.text) return Verdict::Same;
    std::string tx = a.str(*x.text), ty = b.str(*y.text);
    return tx.substr(0, tx.find('(')) == ty.substr(0, ty.find('(')) ? Verdict::Same : Verdict::Differ;
  }
  if (mark_of(b, *y.digest) != '=') return Verdict::Differ;
  py::object vx = read_back(a, x.text), vy = read_back(b, y.text);
  if (!vx || !vy) return Verdict::Differ;
  return masked_equal(vx, vy, &m) ? Verdict::Same : Verdict::Differ;
}

const Mask* mask_for(const std::map<std::string, Mask>* masks, const std::string& part) {
  if (!masks) return nullptr;
  auto it = masks->find(part);
  return it == masks->end() ? nullptr : &it->second;
}

const std::string kClassPart = "__class__";

// The keys of two objects, as sets, the same.
bool same_keys(const Document& a, NodeId x, const Document& b, NodeId y) {
  auto kx = keys_of(a, x), ky = keys_of(b, y);
  return std::set<std::string>(kx.begin(), kx.end()) == std::set<std::string>(ky.begin(), ky.end());
}

// Changed value `n` of two cases by its parts, `masks` (by part) leaving
// out what the unchanged code does not reproduce: every other part
// compared, a case without its parts' digests cannot show the rest is the
// same.
Verdict compare_by_parts(const Document& a, const CaseValues& x, const Document& b, const CaseValues& y,
                         const std::string& n, const std::map<std::string, Mask>* masks) {
  auto ta = lookup(x.texts, n), tb = lookup(y.texts, n);
  if (!ta || !tb) return ta || tb ? Verdict::Differ : Verdict::Same;
  if (const Mask* m = mask_for(masks, "")) {
    if (!x.whole_text.count(n) || !y.whole_text.count(n)) return Verdict::Differ;
    py::object vx = read_back(a, ta), vy = read_back(b, tb);
    return vx && vy && masked_equal(vx, vy, m) ? Verdict::Same : Verdict::Differ;
  }
  auto pa = x.parts.find(n), pb = y.parts.find(n);
  if (pa == x.parts.end() || pb == y.parts.end() || !same_keys(a, pa->second, b, pb->second)) return Verdict::Differ;
  auto ma = last_values(a, pa->second), mb = last_values(b, pb->second);
  auto sa = attribute_texts(a, ta), sb = attribute_texts(b, tb);
  Verdict out = Verdict::Same;
  auto take = [&](Verdict v) {
    if (v == Verdict::TooLarge && out == Verdict::Same) out = v;
    return v == Verdict::Differ;
  };
  for (const auto& k : keys_of(a, pa->second)) {
    if (k == kClassPart && a.is_object(ma[k]) && b.is_object(mb[k])) {
      if (!same_keys(a, ma[k], b, mb[k])) return Verdict::Differ;
      auto ca = last_values(a, ma[k]), cb = last_values(b, mb[k]);
      for (const auto& d : keys_of(a, ma[k])) {
        PartView vx = datum_view(a, ca[d]), vy = datum_view(b, cb[d]);
        const Mask* m = mask_for(masks, kClassPart + "." + d);
        if (take(m ? compare_part(a, vx, b, vy, *m) : compare_value(a, vx.text, vx.digest, b, vy.text, vy.digest)))
          return Verdict::Differ;
      }
      continue;
    }
    if (k == kClassPart && (a.is_object(ma[k]) || b.is_object(mb[k]))) return Verdict::Differ;
    const Mask* m = mask_for(masks, k);
    PartView vx{ma[k], lookup(sa, k)}, vy{mb[k], lookup(sb, k)};
    if (take(m ? compare_part(a, vx, b, vy, *m) : compare_value(a, vx.text, vx.digest, b, vy.text, vy.digest)))
      return Verdict::Differ;
  }
  return out;
}

// Changed value `n` as two runs of the unchanged code left it (the
// baseline's case `x`, the re-run's `y`), where it differs: taken apart
// down to the smallest parts that differ, which `parts` receives; the parts
// that cannot be taken apart so far are named in `unsettled`.
Narrow narrow_changed(const Document& a, const CaseValues& x, const Document& b, const CaseValues& y,
                      const std::string& n, CaseParts& parts, std::vector<std::string>& unsettled) {
  auto ta = lookup(x.texts, n), tb = lookup(y.texts, n);
  // Changed by one run only: what the call does differs, not a value in it.
  if (!ta || !tb) return Narrow::Shape;
  std::map<std::string, Mask> masks;
  std::vector<std::string> paths;
  bool unsure = false;
  auto part = [&](const std::string& key, const PartView& vx, const PartView& vy, const std::string& path) {
    Mask m;
    Narrow r = narrow_part(a, vx, b, vy, m, path, paths);
    if (r == Narrow::Unsettled) {
      unsettled.push_back(path);
      unsure = true;
    } else if (r == Narrow::Ok && !mask_empty(m)) {
      masks.emplace(key, std::move(m));
    }
    return r;
  };
  if (x.whole_text.count(n) && y.whole_text.count(n)) {
    py::object vx = read_back(a, ta), vy = read_back(b, tb);
    if (!vx || !vy) {
      unsettled.push_back(n);
      return Narrow::Unsettled;
    }
    Mask m;
    Narrow r = narrow(vx, vy, m, n, paths);
    if (r == Narrow::Unsettled) unsettled.push_back(n);
    if (r != Narrow::Ok) return r;
    if (!mask_empty(m)) masks.emplace("", std::move(m));
  } else {
    auto pa = x.parts.find(n), pb = y.parts.find(n);
    if (pa == x.parts.end() || pb == y.parts.end()) {
      unsettled.push_back(n);
      return Narrow::Unsettled;
    }
    if (!same_keys(a, pa->second, b, pb->second)) return Narrow::Shape;
    auto ma = last_values(a, pa->second), mb = last_values(b, pb->second);
    auto sa = attribute_texts(a, ta), sb = attribute_texts(b, tb);
    for (const auto& k : keys_of(a, pa->second)) {
      if (k == kClassPart && a.is_object(ma[k]) && b.is_object(mb[k])) {
        if (!same_keys(a, ma[k], b, mb[k])) return Narrow::Shape;
        auto ca = last_values(a, ma[k]), cb = last_values(b, mb[k]);
        for (const auto& d : keys_of(a, ma[k]))
          if (part(kClassPart + "." + d, datum_view(a, ca[d]), datum_view(b, cb[d]), n + "." + d) == Narrow::Shape)
            return Narrow::Shape;
        continue;
      }
      if (k == kClassPart) {
        if (!json_equal(a, ma[k], b, mb[k])) {
          unsettled.push_back(n + "." + k);
          unsure = true;
        }
        continue;
      }
      if (part(k, PartView{ma[k], lookup(sa, k)}, PartView{mb[k], lookup(sb, k)}, n + "." + k) == Narrow::Shape)
        return Narrow::Shape;
    }
  }
  if (unsure) return Narrow::Unsettled;
  if (masks.empty()) {
    // The whole values differ, their parts do not: nothing to leave out.
    unsettled.push_back(n);
    return Narrow::Unsettled;
  }
  auto& into = parts.masks[n];
  for (auto& [k, m] : masks) into.emplace(k, std::move(m));
  for (auto& p : paths) parts.paths.push_back(std::move(p));
  return Narrow::Ok;
}

// Changed value `n` of two cases, `masks` (by part) leaving out what the
// unchanged code does not reproduce.
Verdict compare_changed(const Document& a, const CaseValues& x, const Document& b, const CaseValues& y,
                        const std::string& n, const std::map<std::string, Mask>* masks) {
  auto ta = lookup(x.texts, n), tb = lookup(y.texts, n);
  if (!ta || !tb) return ta || tb ? Verdict::Differ : Verdict::Same;
  if (masks) return compare_by_parts(a, x, b, y, n, masks);
  std::optional<NodeId> ga, gb;
  if (x.has_digests && y.has_digests) {
    ga = lookup(x.digests, n);
    gb = lookup(y.digests, n);
    if (!ga || !gb) return Verdict::Differ;
  }
  return compare_value(a, ta, ga, b, tb, gb);
}

// The names of the cached properties one way of filling `w` fills.
std::vector<std::string> filled_names(const Document& b, NodeId w) {
  std::vector<std::string> out;
  if (auto n = member(b, w, "names"); n && b.kind(*n) == Kind::Array)
    for (uint32_t i = 0; i < b.size(*n); ++i)
      if (b.kind(b.element(*n, i)) == Kind::String) out.push_back(b.str(b.element(*n, i)));
  return out;
}

// The rewrite's case with the object its method ran on as it would stand
// with the cached properties of `w` filled; nothing where they could not
// be computed.
std::optional<CaseValues> with_filled(const Document& b, const CaseValues& y, NodeId w) {
  auto st = member(b, w, "state");
  if (!st || !b.is_object(*st)) return std::nullopt;
  auto t = member(b, *st, "text"), g = member(b, *st, "digest");
  if (!t || !g || b.kind(*g) != Kind::String) return std::nullopt;
  CaseValues z = y;
  const std::string n = "self";
  z.texts[n] = *t;
  z.digests[n] = *g;
  z.has_digests = true;
  z.parts.erase(n);
  z.whole_text.erase(n);
  z.lengths.erase(n);
  if (auto p = member(b, *st, "parts")) {
    if (b.is_object(*p)) z.parts.emplace(n, *p);
    if (b.kind(*p) == Kind::String && b.str(*p) == "=") z.whole_text.insert(n);
    if (b.kind(*p) == Kind::String && b.str(*p).rfind("#", 0) == 0) z.lengths.emplace(n, b.str(*p).substr(1));
  }
  if (std::find(z.names.begin(), z.names.end(), n) == z.names.end()) z.names.push_back(n);
  return z;
}

// The object a method ran on, where the recorded call changed it and the
// rewrite's call left it otherwise: the same where, with the cached
// properties the rewrite left uncomputed filled with their values computed
// after its call, it stands as the recorded call left it (a caller reading
// them later gets those values either way).
Verdict filled_verdict(const Document& a, const CaseValues& x, const Document& b, const CaseValues& y,
                       const std::map<std::string, Mask>* masks) {
  Verdict out = Verdict::Differ;
  if (!lookup(x.texts, "self")) return out;
  for (NodeId w : y.filled)
    if (auto z = with_filled(b, y, w)) {
      Verdict v = compare_changed(a, x, b, *z, "self", masks);
      if (v == Verdict::Same) return v;
      if (v == Verdict::TooLarge) out = v;
    }
  return out;
}

// What the two cases returned; `keys` receives each returned value (by its
// key) that differs or cannot be settled, with its verdict.
Verdict compare_output(const Document& a, const CaseValues& x, const Document& b, const CaseValues& y,
                       std::vector<std::pair<std::string, Verdict>>* keys = nullptr) {
  if (!x.output || !y.output) return x.output || y.output ? Verdict::Differ : Verdict::Same;
  if (!a.is_object(*x.output) || !b.is_object(*y.output))
    return json_equal(a, *x.output, b, *y.output) ? Verdict::Same : Verdict::Differ;
  auto mx = last_values(a, *x.output), my = last_values(b, *y.output);
  if (mx.size() != my.size()) return Verdict::Differ;
  Verdict out = Verdict::Same;
  for (const auto& k : keys_of(a, *x.output)) {
    auto ty = lookup(my, k);
    if (!ty) return Verdict::Differ;
    Verdict v = compare_value(a, mx[k], lookup(x.out_digests, k), b, ty, lookup(y.out_digests, k));
    if (v == Verdict::Same) continue;
    if (keys) keys->emplace_back(k, v);
    if (v == Verdict::Differ) {
      if (!keys) return v;
      out = v;
    } else if (out == Verdict::Same) {
      out = v;
    }
  }
  return out;
}

Verdict compare_case(const Document& a, NodeId ca, const Document& b, NodeId cb, const CaseParts* skip) {
  if (!same_raised(a, ca, b, cb, skip)) return Verdict::Differ;
  CaseValues x(a, ca), y(b, cb);
  Verdict out = compare_output(a, x, b, y);
  if (out == Verdict::Differ) return out;
  for (const auto& n : all_names(x, y)) {
    const std::map<std::string, Mask>* masks = nullptr;
    if (skip)
      if (auto it = skip->masks.find(n); it != skip->masks.end()) masks = &it->second;
    Verdict v = compare_changed(a, x, b, y, n, masks);
    if (v == Verdict::Differ && n == "self" && !y.filled.empty()) v = filled_verdict(a, x, b, y, masks);
    if (v == Verdict::Differ) return v;
    if (v == Verdict::TooLarge) out = v;
  }
  return out;
}

// ---- reasons ----------------------------------------------------------------

// A value shown in a reason at most this many code points long; a longer
// one is shown around the place where it differs.
constexpr size_t kShown = 200;
constexpr size_t kBefore = 60;

// A changed value as a reason shows it: a text as it is, anything else
// (an object's snapshot) as the interpreter writes it.
std::string value_text(const Document& d, NodeId v) {
  if (d.kind(v) == Kind::String) return d.str(v);
  py::object value = d.to_py(v);
  return py::str(py::repr(value)).cast<std::string>();
}

// At most kShown code points of a text from code point `from`, with "..."
// where it goes on and before where it starts later.
std::string excerpt(const std::string& s, size_t from) {
  size_t len = text::cp_len(s);
  if (len <= kShown && from == 0) return s;
  size_t b = text::cp_offset(s, from), e = text::cp_offset(s, from + kShown);
  return (from ? "..." : "") + s.substr(b, e - b) + (e < s.size() ? "..." : "");
}

// A value as a reason shows it: at most kShown code points.
std::string shown_value(const Document& d, NodeId v) { return excerpt(value_text(d, v), 0); }

// Where the values of two texts of a list, tuple or dict first differ:
// "index 412", "key 'b'"; empty where the texts do not read back as such
// (a text cut short does not).
std::string first_differing_item(const std::string& now, const std::string& recorded) {
  if (text::cp_len(now) > kWholeText || text::cp_len(recorded) > kWholeText) return {};
  try {
    py::object eval = py::module_::import("ast").attr("literal_eval");
    py::object x = eval(text::to_py(now)), y = eval(text::to_py(recorded));
    auto sequence = [](const py::object& v) { return PyList_CheckExact(v.ptr()) || PyTuple_CheckExact(v.ptr()); };
    if (sequence(x) && sequence(y)) {
      size_t nx = py::len(x), ny = py::len(y);
      for (size_t i = 0; i < std::min(nx, ny); ++i)
        if (!py::object(x[py::int_(i)]).equal(py::object(y[py::int_(i)]))) return "index " + std::to_string(i);
      return nx == ny ? std::string() : "index " + std::to_string(std::min(nx, ny));
    }
    if (PyDict_CheckExact(x.ptr()) && PyDict_CheckExact(y.ptr())) {
      py::dict dx = py::reinterpret_borrow<py::dict>(x), dy = py::reinterpret_borrow<py::dict>(y);
      auto key = [](py::handle k) { return "key " + excerpt(py::str(py::repr(k)).cast<std::string>(), 0); };
      for (auto [k, v] : dy)
        if (!dx.contains(k) || !py::object(dx[k]).equal(v)) return key(k);
      for (auto [k, v] : dx)
        if (!dy.contains(k)) return key(k);
    }
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
  }
  return {};
}

// Two texts that differ, as a reason shows them: whole where short, else
// each around the first place where they differ (addresses masked), with
// the character it starts at and, for a list, tuple or dict shown whole,
// the item that differs first.
std::pair<std::string, std::string> shown_pair(const std::string& now, const std::string& recorded) {
  if (text::cp_len(now) <= kShown && text::cp_len(recorded) <= kShown) return {now, recorded};
  auto [i, j] = mismatch_masking_addresses(now, recorded);
  size_t ci = text::cp_len(std::string_view(now).substr(0, i)), cj = text::cp_len(std::string_view(recorded).substr(0, j));
  size_t fi = ci > kBefore ? ci - kBefore : 0, fj = cj > kBefore ? cj - kBefore : 0;
  std::string item = first_differing_item(now, recorded);
  auto at = [&](size_t from, bool named) {
    std::vector<std::string> notes;
    if (from) notes.push_back("from character " + std::to_string(from));
    if (named && !item.empty()) notes.push_back("first differing at " + item);
    return notes.empty() ? std::string() : " (" + text::join(notes, "; ") + ")";
  };
  return {excerpt(now, fi) + at(fi, true), excerpt(recorded, fj) + at(fj, false)};
}

std::string changed_label(const std::string& name) {
  return name == "self" ? "the object the method runs on (self)" : "its argument " + name;
}

const char* kTooLarge = "was too large to compare: its digest was cut short and its text does not show all of it";

// What "both show" a text whose whole value differs says.
std::string beyond(const std::string& shown) {
  if (address_only_text(shown))
    return "its text " + shown.substr(0, shown.find(" at 0x")) + "> shows no part of its state, and its whole value differs";
  return "both show " + excerpt(shown, 0) + ", but their whole values differ beyond what that shows";
}

// How a reason names a changed value's part: "self.t", "rec['t']".
std::string part_path(const std::string& n, const std::string& k) { return n + "." + k; }

// One part of changed value `n` that differs (`m`: what is left out of
// it), named by the path to what differs inside it and shown; nullopt
// where it does not differ.
std::optional<std::string> part_reason(const Document& a, const PartView& x, const Document& b, const PartView& y,
                                       const Mask* m, const std::string& path) {
  Verdict v = m ? compare_part(a, x, b, y, *m) : compare_value(a, x.text, x.digest, b, y.text, y.digest);
  if (v == Verdict::Same) return std::nullopt;
  if (!x.text || !y.text) {
    if (x.text) return "the call left no " + path + ", the recorded call left it as " + shown_value(a, *x.text);
    if (y.text) return "the call left " + path + " as " + shown_value(b, *y.text) + ", the recorded call left none";
    return "the call left " + path + " otherwise than the recorded call";
  }
  if (v == Verdict::TooLarge) return path + " " + kTooLarge;
  // Plain data both texts show whole: down to what differs inside it.
  py::object vx = read_back(a, x.text), vy = read_back(b, y.text);
  if (vx && vy && (!x.digest || mark_of(a, *x.digest) != '!'))
    if (auto d = first_difference(vx, vy, m, path)) return d;
  if (!json_equal(a, *x.text, b, *y.text)) {
    auto [now, rec] = shown_pair(value_text(b, *y.text), value_text(a, *x.text));
    return "the call left " + path + " as " + now + ", the recorded call as " + rec;
  }
  return "the call left " + path + " otherwise than the recorded call: " + beyond(value_text(b, *y.text));
}

// The parts of changed value `n` that differ, each named and shown; empty
// where the recording does not tell them apart.
std::vector<std::string> attribute_reasons(const Document& a, const CaseValues& x, const Document& b,
                                           const CaseValues& y, const std::string& n,
                                           const std::map<std::string, Mask>* masks) {
  std::vector<std::string> out;
  auto ta = lookup(x.texts, n), tb = lookup(y.texts, n);
  if (x.whole_text.count(n) && y.whole_text.count(n)) {
    py::object vx = read_back(a, ta), vy = read_back(b, tb);
    if (vx && vy)
      if (auto d = first_difference(vx, vy, mask_for(masks, ""), n)) out.push_back(*d);
    return out;
  }
  auto sa = attribute_texts(a, ta), sb = attribute_texts(b, tb);
  std::unordered_map<std::string, NodeId> ga, gb;
  if (auto it = x.parts.find(n); it != x.parts.end()) ga = last_values(a, it->second);
  if (auto it = y.parts.find(n); it != y.parts.end()) gb = last_values(b, it->second);
  // The data the object's classes hold, one name at a time.
  auto class_reasons = [&](NodeId ca, NodeId cb) {
    auto da = last_values(a, ca), db = last_values(b, cb);
    std::vector<std::string> names = keys_of(a, ca);
    for (const auto& d : keys_of(b, cb))
      if (!da.count(d)) names.push_back(d);
    for (const auto& d : names) {
      PartView vx = datum_view(a, lookup(da, d)), vy = datum_view(b, lookup(db, d));
      if (auto r = part_reason(a, vx, b, vy, mask_for(masks, kClassPart + "." + d), part_path(n, d)))
        out.push_back(*r);
    }
  };
  // An object with no parts of its own: the data its classes hold, where
  // that is what differs.
  if (ga.empty() && gb.empty() && !masks) {
    auto ca = x.class_data.find(n), cb = y.class_data.find(n);
    if (ca != x.class_data.end() && cb != y.class_data.end()) class_reasons(ca->second, cb->second);
    if (!out.empty()) return out;
  }
  if (sa.empty() && sb.empty() && ga.empty() && gb.empty()) return out;
  // Parts left out of a value that has no parts on one side: nothing tells.
  if (masks && (ga.empty() || gb.empty())) return out;
  std::vector<std::string> attrs;
  std::set<std::string> seen;
  auto add = [&](const std::vector<std::string>& ks) {
    for (const auto& k : ks)
      if (k != kClassPart && seen.insert(k).second) attrs.push_back(k);
  };
  if (auto s = member(a, *ta, "self_state"); s && a.is_object(*s)) add(keys_of(a, *s));
  if (auto s = member(b, *tb, "self_state"); s && b.is_object(*s)) add(keys_of(b, *s));
  for (const auto& k : attrs) {
    PartView vx{lookup(ga, k), lookup(sa, k)}, vy{lookup(gb, k), lookup(sb, k)};
    if (!ga.empty() && !gb.empty() && (!vx.digest || !vy.digest)) {
      vx.digest.reset();
      vy.digest.reset();
    }
    if (auto r = part_reason(a, vx, b, vy, mask_for(masks, k), part_path(n, k))) out.push_back(*r);
  }
  auto ca = lookup(ga, kClassPart), cb = lookup(gb, kClassPart);
  if (ca && cb && a.is_object(*ca) && b.is_object(*cb)) {
    class_reasons(*ca, *cb);
  } else if (ca && cb && !json_equal(a, *ca, b, *cb)) {
    out.push_back("the call left the data the classes of " + n + " hold otherwise than the recorded call");
  }
  return out;
}

// What the recorded call changed of value `n` where the call left it
// unchanged: its parts that the recorded call left otherwise than they were
// when it started (its attributes), or, where none did, the data its
// classes hold, named and shown.
std::string unchanged_reason(const Document& a, const CaseValues& x, NodeId rc, const std::string& n) {
  auto ta = lookup(x.texts, n);
  std::vector<std::string> named;
  auto sa = attribute_texts(a, ta);
  std::unordered_map<std::string, NodeId> before;
  if (n == "self") {
    if (auto s = member(a, rc, "self_state"); s && a.is_object(*s)) before = last_values(a, *s);
  } else if (auto p = member(a, rc, "param_states"); p && a.is_object(*p)) {
    if (auto s = member(a, *p, n); s && a.is_object(*s))
      if (auto st = member(a, *s, "self_state"); st && a.is_object(*st)) before = last_values(a, *st);
  }
  for (const auto& [k, t] : sa) {
    auto was = lookup(before, k);
    if (!was || !json_equal(a, *was, a, t))
      named.push_back(part_path(n, k) + " as " + shown_value(a, t) +
                      (was ? " (it was " + shown_value(a, *was) + ")" : std::string()));
  }
  if (named.empty()) {
    std::optional<NodeId> c;
    if (auto it = x.parts.find(n); it != x.parts.end()) c = member(a, it->second, kClassPart);
    else if (auto jt = x.class_data.find(n); jt != x.class_data.end()) c = jt->second;
    if (c && a.is_object(*c))
        for (const auto& d : keys_of(a, *c)) {
          PartView v = datum_view(a, member(a, *c, d));
          named.push_back(part_path(n, d) + (v.text ? " as " + shown_value(a, *v.text) : std::string()));
        }
  }
  if (named.empty()) return "the call left " + changed_label(n) + " unchanged, the recorded call left it as " + shown_value(a, *ta);
  std::sort(named.begin(), named.end());
  return "the call left " + changed_label(n) + " unchanged, the recorded call left " + text::join(named, ", ");
}

// Why changed value `n` differs or cannot be settled, named and shown.
std::vector<std::string> changed_reasons(const Document& a, const CaseValues& x, NodeId rc, const Document& b,
                                         const CaseValues& y, const std::string& n, Verdict v,
                                         const std::map<std::string, Mask>* masks) {
  auto ta = lookup(x.texts, n), tb = lookup(y.texts, n);
  const std::string label = changed_label(n);
  if (!tb) return {unchanged_reason(a, x, rc, n)};
  if (!ta) return {"the call left " + label + " as " + shown_value(b, *tb) + ", the recorded call left it unchanged"};
  if (v == Verdict::TooLarge && !masks) return {"the state the call left in " + label + " " + kTooLarge};
  auto parts = attribute_reasons(a, x, b, y, n, masks);
  if (!parts.empty()) return parts;
  if (v == Verdict::TooLarge) return {"the state the call left in " + label + " " + kTooLarge};
  std::string sa = value_text(a, *ta), sb = value_text(b, *tb);
  if (masks) {
    auto [now, rec] = shown_pair(sb, sa);
    return {"the call left " + label + " as " + now + ", the recorded call as " + rec +
            " (its parts cannot be compared one by one)"};
  }
  // Past the recording's cut: how long each value is.
  std::string lengths;
  if (auto la = x.lengths.find(n), lb = y.lengths.find(n); la != x.lengths.end() && lb != y.lengths.end())
    lengths = " (past the recording's cut at " + std::to_string(kWholeText) + " characters of its text: the call left " +
              n + " with " + lb->second + " element(s) or character(s), the recorded call with " + la->second + ")";
  if (!json_equal(a, *ta, b, *tb)) {
    auto [now, rec] = shown_pair(sb, sa);
    return {"the call left " + label + " as " + now + ", the recorded call as " + rec + lengths};
  }
  return {"the call left " + label + " otherwise than the recorded call: " + beyond(sb) + lengths};
}

// Why the object a method ran on differs where the rewrite left cached
// properties uncomputed that the recorded call filled: told with their
// values computed after the rewrite's call, or, where they could not be
// computed, that the runner cannot tell. Nothing where no way of filling
// fills only what the recorded call left on the object.
std::optional<std::vector<std::string>> filled_reasons(const Document& a, const CaseValues& x, NodeId rc,
                                                       const Document& b, const CaseValues& y,
                                                       const std::map<std::string, Mask>* masks) {
  auto pa = x.parts.find("self");
  if (!lookup(x.texts, "self") || pa == x.parts.end()) return std::nullopt;
  std::set<std::string> left;
  for (const auto& k : keys_of(a, pa->second)) left.insert(k);
  std::optional<NodeId> chosen;
  size_t most = 0;
  for (NodeId w : y.filled) {
    auto names = filled_names(b, w);
    bool within = !names.empty();
    for (const auto& k : names) within = within && left.count(k);
    if (within && names.size() > most) {
      chosen = w;
      most = names.size();
    }
  }
  if (!chosen) return std::nullopt;
  std::vector<std::string> shown;
  for (const auto& k : filled_names(b, *chosen)) shown.push_back(part_path("self", k));
  std::string which = text::join(shown, ", ");
  auto z = with_filled(b, y, *chosen);
  if (!z) {
    std::string why;
    if (auto r = member(b, *chosen, "raised"); r && b.kind(*r) == Kind::String) why = " (" + b.str(*r) + ")";
    return std::vector<std::string>{"the runner cannot tell whether the call left the object the method runs on "
                                    "(self) as the recorded call did: the rewrite left " + which +
                                    " uncomputed, and " + (shown.size() > 1 ? "their values" : "its value") +
                                    " could not be computed here" + why};
  }
  Verdict v = compare_changed(a, x, b, *z, "self", masks);
  if (v == Verdict::Same) return std::vector<std::string>{};
  auto out = changed_reasons(a, x, rc, b, *z, "self", v, masks);
  for (auto& r : out) r += " (with " + which + ", which the rewrite left uncomputed, computed after its call)";
  return out;
}

}  // namespace

bool same_case(const Document& a, NodeId ca, const Document& b, NodeId cb, const CaseParts* skip) {
  return compare_case(a, ca, b, cb, skip) == Verdict::Same;
}

namespace {

// A returned value as a caller sees it: the return value, or an element
// of the tuple returned.
std::string returned_name(const std::unordered_map<std::string, NodeId>& output, const std::string& k) {
  if (output.size() == 1 && k == "return_0") return "the return value";
  if (k.rfind("return_", 0) == 0) return "the returned tuple's element " + k.substr(7);
  return k;
}

}  // namespace

std::optional<std::string> effect_difference(const Document& recorded, NodeId rc, const Document& now, NodeId nc,
                                             const CaseParts* skip) {
  CaseValues x(recorded, rc), y(now, nc);
  std::vector<std::string> parts;
  // A returned value whose text is the same as the recorded one: its whole
  // value tells (what the texts tell, output_text_difference says).
  std::vector<std::pair<std::string, Verdict>> keys;
  if (x.output && y.output && recorded.is_object(*x.output) && now.is_object(*y.output)) {
    compare_output(recorded, x, now, y, &keys);
    auto mx = last_values(recorded, *x.output), my = last_values(now, *y.output);
    for (const auto& [k, v] : keys) {
      auto tx = lookup(mx, k), ty = lookup(my, k);
      if (!tx || !ty || !json_equal(recorded, *tx, now, *ty)) continue;
      if (v == Verdict::TooLarge) {
        parts.push_back(returned_name(mx, k) + " " + kTooLarge);
        continue;
      }
      // An object shown by its address alone: the attributes whose digests
      // differ, each shown where both recordings hold its short text.
      std::vector<std::string> attrs, shown_attrs;
      auto pa = x.out_parts.find(k), pb = y.out_parts.find(k);
      if (pa != x.out_parts.end() && pb != y.out_parts.end()) {
        auto ga = last_values(recorded, pa->second), gb = last_values(now, pb->second);
        auto differs = [&](const std::string& a) {
          PartView vx = datum_view(recorded, lookup(ga, a)), vy = datum_view(now, lookup(gb, a));
          if (!vx.digest || !vy.digest) {
            if (!json_equal(recorded, ga[a], now, gb[a])) attrs.push_back(a);
            return;
          }
          if (digest_equal(recorded, *vx.digest, now, *vy.digest)) return;
          if (vx.text && vy.text && a != kClassPart) {
            auto [n, r] = shown_pair(value_text(now, *vy.text), value_text(recorded, *vx.text));
            shown_attrs.push_back("the call gave " + returned_name(mx, k) + "'s attribute " + a + " as " + n +
                                  ", the recorded call as " + r);
          } else {
            attrs.push_back(a);
          }
        };
        for (const auto& a : keys_of(recorded, pa->second))
          if (!gb.count(a)) attrs.push_back(a);
          else differs(a);
        for (const auto& a : keys_of(now, pb->second))
          if (!ga.count(a)) attrs.push_back(a);
      }
      std::string shown = value_text(now, *ty);
      for (auto& s : shown_attrs) parts.push_back(std::move(s));
      if (!shown_attrs.empty() && attrs.empty()) continue;
      if (!attrs.empty() && address_only_text(shown))
        parts.push_back("the call returned " + returned_name(mx, k) + " otherwise than the recorded call: its attribute" +
                        (attrs.size() > 1 ? "s " : " ") + text::join(attrs, ", ") + " differ" +
                        (attrs.size() > 1 ? "" : "s") + " (its text " + shown.substr(0, shown.find(" at 0x")) +
                        "> shows no part of its state)");
      else if (shown_attrs.empty())
        parts.push_back("the call returned " + returned_name(mx, k) + " otherwise than the recorded call: " +
                        beyond(shown));
    }
  }
  std::vector<std::string> changed;
  for (const auto& n : all_names(x, y)) {
    const std::map<std::string, Mask>* masks = nullptr;
    if (skip)
      if (auto it = skip->masks.find(n); it != skip->masks.end()) masks = &it->second;
    Verdict v = compare_changed(recorded, x, now, y, n, masks);
    if (v == Verdict::Same) continue;
    if (n == "self" && !y.filled.empty())
      if (auto filled = filled_reasons(recorded, x, rc, now, y, masks)) {
        for (auto& r : *filled) changed.push_back(std::move(r));
        continue;
      }
    for (auto& r : changed_reasons(recorded, x, rc, now, y, n, v, masks)) changed.push_back(std::move(r));
  }
  if (!changed.empty())
    parts.push_back(text::join(changed, "; ") + " (what it was given, as it was when the call returned)");
  if (parts.empty()) return std::nullopt;
  return text::join(parts, "; ");
}

std::optional<std::string> output_text_difference(const Document& recorded, NodeId rc, const Document& now,
                                                  NodeId nc) {
  // A call that raised is told by what it raised (or that it returned).
  if (raised_of(recorded, rc) || raised_of(now, nc)) return raised_difference(recorded, rc, now, nc, nullptr);
  auto x = output_of(recorded, rc), y = output_of(now, nc);
  if (!x && !y) return std::nullopt;
  if (x && y && json_equal(recorded, *x, now, *y)) return std::nullopt;
  auto whole = [](const Document& d, std::optional<NodeId> v) {
    return v ? py::str(py::repr(d.to_py(*v))).cast<std::string>() : std::string("None");
  };
  std::string sx = whole(recorded, x), sy = whole(now, y);
  constexpr size_t kWhole = 300;
  if (!x || !y || !recorded.is_object(*x) || !now.is_object(*y))
    return "the call gave " + relay::quoted(sy, kWhole) + ", the recorded call " + relay::quoted(sx, kWhole);
  auto mx = last_values(recorded, *x), my = last_values(now, *y);
  // A value where the recorded call returned a tuple, a tuple of another
  // length, nothing: each call's whole answer, as a caller sees it.
  if (mx.size() != my.size()) {
    auto answer = [](const Document& d, NodeId out, const std::unordered_map<std::string, NodeId>& m) {
      std::vector<std::string> items;
      for (const auto& k : keys_of(d, out)) items.push_back(value_text(d, m.at(k)));
      if (items.empty()) return std::string("no value");
      if (items.size() == 1) return "the return value " + relay::quoted(excerpt(items[0], 0));
      return "the tuple " + relay::quoted(excerpt("(" + text::join(items, ", ") + ")", 0));
    };
    return "the call gave " + answer(now, *y, my) + ", the recorded call " + answer(recorded, *x, mx);
  }
  // Each returned value that differs, named as a caller sees it (the
  // return value, an element of the tuple returned).
  auto name = [&](const std::string& k) { return returned_name(mx, k); };
  std::vector<std::string> parts;
  for (const auto& k : keys_of(recorded, *x)) {
    auto ty = lookup(my, k);
    if (!ty) {
      parts.push_back("the call gave nothing as " + name(k) + ", the recorded call gave it as " +
                      relay::quoted(shown_value(recorded, mx[k])));
      continue;
    }
    if (json_equal(recorded, mx[k], now, *ty)) continue;
    auto [n, r] = shown_pair(value_text(now, *ty), value_text(recorded, mx[k]));
    parts.push_back("the call gave " + name(k) + " as " + relay::quoted(n) + ", the recorded call as " + relay::quoted(r));
  }
  for (const auto& k : keys_of(now, *y))
    if (!mx.count(k))
      parts.push_back("the call gave " + name(k) + " as " + relay::quoted(shown_value(now, my[k])) +
                      ", the recorded call gave nothing as it");
  return text::join(parts, "; ");
}

std::optional<NodeId> test_map(const Document& doc, std::string_view key, bool strict) {
  NodeId root = doc.root();
  if (!doc.is_object(root)) {
    if (strict) py_util::raise(PyExc_TypeError, std::string("the recording must be a JSON object, not ") + doc.type_name(root));
    return std::nullopt;
  }
  auto entry = doc.find(root, key);
  if (!entry) return std::nullopt;
  if (!doc.is_object(*entry)) {
    if (strict)
      py_util::raise(PyExc_TypeError, "the recording of " + std::string(key) + " must be a JSON object, not " +
                                          doc.type_name(*entry));
    return std::nullopt;
  }
  auto test = doc.find(*entry, "test");
  if (!test) return std::nullopt;
  if (!doc.is_object(*test)) {
    if (strict)
      py_util::raise(PyExc_TypeError, "the cases of " + std::string(key) + " must be a JSON object, not " +
                                          doc.type_name(*test));
    return std::nullopt;
  }
  return test;
}

ScriptPlan plan_scripts(const Document& baseline, const std::vector<std::string>& keys, double limit_s) {
  ScriptPlan plan;
  // Pytest ids per script, from the numbered cases in numeric order.
  for (const auto& key : keys) {
    auto test = test_map(baseline, key, true);
    if (!test) continue;
    std::vector<uint32_t> numbered;
    for (uint32_t i = 0; i < baseline.size(*test); ++i)
      if (digits_only(baseline.raw(baseline.key(*test, i)))) numbered.push_back(i);
    std::stable_sort(numbered.begin(), numbered.end(), [&](uint32_t a, uint32_t b) {
      return int_text_less(baseline.raw(baseline.key(*test, a)), baseline.raw(baseline.key(*test, b)));
    });
    for (uint32_t i : numbered) {
      NodeId c = baseline.value(*test, i);
      if (!baseline.is_object(c)) continue;
      auto s = nonempty_text(baseline, baseline.find(c, "entry_script"));
      auto pid = nonempty_text(baseline, baseline.find(c, "pytest_test_id"));
      if (!s || !pid) continue;
      auto& ids = plan.pytest_ids[*s];
      if (std::find(ids.begin(), ids.end(), *pid) == ids.end()) ids.push_back(*pid);
    }
  }
  // Scripts in first-seen order, each timed through its first case.
  std::set<std::string> taken;
  for (const auto& key : keys) {
    auto test = test_map(baseline, key, true);
    if (!test) continue;
    std::optional<double> summed;
    if (auto v = baseline.find(*test, "summed_entry_script_execution_time_ms");
        v && baseline.kind(*v) != Kind::Null) {
      auto t = time_of(baseline, *v);
      // The sum of one time per script: within the limit for each of them.
      std::set<std::string> named;
      for (uint32_t i = 0; i < baseline.size(*test); ++i) {
        NodeId c = baseline.value(*test, i);
        if (!baseline.is_object(c)) continue;
        if (auto s = nonempty_text(baseline, baseline.find(c, "entry_script"))) named.insert(*s);
      }
      std::optional<double> within;
      if (t) within = recorded_time::within(*t, limit_s * static_cast<double>(std::max<size_t>(named.size(), 1)));
      if (within && *within != 0) summed = *within;
    }
    for (uint32_t i = 0; i < baseline.size(*test); ++i) {
      NodeId c = baseline.value(*test, i);
      if (!baseline.is_object(c)) continue;
      auto s = nonempty_text(baseline, baseline.find(c, "entry_script"));
      if (!s || taken.count(*s)) continue;
      taken.insert(*s);
      plan.scripts.push_back(*s);
      auto ids = plan.pytest_ids.find(*s);
      double n_ids = ids == plan.pytest_ids.end() || ids->second.empty() ? 1.0 : double(ids->second.size());
      double ms = 0;
      if (summed) {
        ms = n_ids * *summed;
      } else if (auto t = baseline.find(c, "entry_script_execution_time_ms")) {
        if (auto v = time_of(baseline, *t)) ms = recorded_time::within(*v, limit_s).value_or(0);
      }
      plan.times_ms[*s] = ms;
    }
  }
  return plan;
}

bool json_equal(const Document& a, NodeId x, const Document& b, NodeId y) {
  Kind kx = a.kind(x), ky = b.kind(y);
  if (is_numeric(kx) && is_numeric(ky)) {
    if (kx == Kind::Int && ky == Kind::Int) {
      auto ix = a.as_int64(x), iy = b.as_int64(y);
      if (ix && iy) return *ix == *iy;
      auto norm = [](std::string_view r) { return r == "-0" ? std::string_view("0") : r; };
      return norm(a.raw(x)) == norm(b.raw(y));
    }
    return number_of(a, x) == number_of(b, y);
  }
  if (kx != ky) return false;
  switch (kx) {
    case Kind::Null: return true;
    case Kind::String: {
      if (!a.escaped(x) && !b.escaped(y) && a.raw(x) == b.raw(y)) return true;
      std::string sx = a.str(x), sy = b.str(y);
      return sx == sy || equal_masking_addresses(sx, sy);
    }
    case Kind::Array: {
      if (a.size(x) != b.size(y)) return false;
      for (uint32_t i = 0; i < a.size(x); ++i)
        if (!json_equal(a, a.element(x, i), b, b.element(y, i))) return false;
      return true;
    }
    case Kind::Object: {
      auto mx = last_values(a, x), my = last_values(b, y);
      if (mx.size() != my.size()) return false;
      for (const auto& [k, v] : mx) {
        auto it = my.find(k);
        if (it == my.end() || !json_equal(a, v, b, it->second)) return false;
      }
      return true;
    }
    default: return false;
  }
}

namespace {

// The capture's own JSON: one line, text as it is (a lone surrogate as its
// \u escape), no spaces. It never holds a raw line feed, which therefore
// ends each case text of a piece.
json::Options capture_options() {
  json::Options o = json::Options::python(-1, false);
  o.escape_surrogates = true;
  o.item_sep = ",";
  o.key_sep = ":";
  return o;
}

// What an indent of two spaces a level adds to a value's compact text (","
// and ":" separators) at nesting `level`: before each member or element a
// line feed and its indentation, after each key a space, and a line feed
// and indentation before the closing bracket of a container that is not
// empty.
size_t indent_extra(const Document& d, NodeId id, size_t level) {
  Kind k = d.kind(id);
  if ((k != Kind::Array && k != Kind::Object) || d.size(id) == 0) return 0;
  size_t n = d.size(id);
  size_t extra = n * (1 + 2 * (level + 1)) + 1 + 2 * level;
  if (k == Kind::Object) extra += n;
  for (uint32_t i = 0; i < n; ++i)
    extra += indent_extra(d, k == Kind::Object ? d.value(id, i) : d.element(id, i), level + 1);
  return extra;
}

}  // namespace

RecordingPiece recording_piece(const Document& d, const std::set<std::string>& keys) {
  RecordingPiece piece;
  NodeId root = d.root();
  if (!d.is_object(root)) return piece;
  const json::Options o = capture_options();
  for (uint32_t i = 0; i < d.size(root); ++i) {
    NodeId entry = d.value(root, i);
    if (!d.is_object(entry)) continue;
    auto test = d.find(entry, "test");
    if (!test) continue;
    std::string fq = key_text(d, d.key(root, i));
    if (!keys.count(fq)) continue;
    RecordingPiece::Entry e;
    e.fq = std::move(fq);
    if (auto t = d.find(entry, "types")) {
      e.types.emplace();
      d.append(*e.types, *t, o);
      piece.indented += e.types->size() + indent_extra(d, *t, 2);
    }
    if (d.is_object(*test)) {
      for (uint32_t k = 0; k < d.size(*test); ++k) {
        NodeId c = d.value(*test, k);
        if (!d.is_object(c)) continue;
        d.append(e.cases, c, o);
        e.cases.push_back('\n');
        piece.indented += indent_extra(d, c, 3);
        ++e.count;
      }
    }
    piece.indented += e.cases.size();
    piece.entries.push_back(std::move(e));
  }
  return piece;
}

std::string merge_pieces(std::vector<std::optional<RecordingPiece>>& pieces) {
  struct Merged {
    std::string fq;
    std::optional<std::string> types;
    std::string test;  // the members of "test"
    size_t count = 0;
  };
  std::vector<Merged> order;
  std::unordered_map<std::string, size_t> index;
  for (auto& piece : pieces) {
    if (!piece) continue;
    for (auto& e : piece->entries) {
      auto it = index.find(e.fq);
      if (it == index.end()) {
        it = index.emplace(e.fq, order.size()).first;
        order.push_back(Merged{e.fq, std::move(e.types), {}, 0});
      }
      Merged& m = order[it->second];
      for (size_t at = 0; at < e.cases.size();) {
        size_t end = e.cases.find('\n', at);
        if (m.count) m.test.push_back(',');
        m.test += '"' + std::to_string(++m.count) + "\":";
        m.test.append(e.cases, at, end - at);
        at = end + 1;
      }
      std::string().swap(e.cases);
    }
    piece.reset();
  }
  const json::Options o = capture_options();
  std::string out = "{";
  for (size_t f = 0; f < order.size(); ++f) {
    Merged& m = order[f];
    if (f) out.push_back(',');
    json::append_string(out, m.fq, o);
    out += ":{\"types\":";
    out += m.types ? *m.types : std::string("{}");
    out += ",\"test\":{";
    out += m.test;
    out += "}}";
    std::string().swap(m.test);
  }
  out.push_back('}');
  return out;
}

LeftOut unreproduced(const Document& baseline, std::string_view key, const Document* capture, size_t* total) {
  LeftOut out;
  if (total) *total = 0;
  auto test = test_map(baseline, key, true);
  if (!test) return out;
  std::optional<NodeId> mine = capture ? test_map(*capture, key, false) : std::nullopt;
  for (uint32_t i = 0; i < baseline.size(*test); ++i) {
    NodeId c = baseline.value(*test, i);
    if (!baseline.is_object(c)) continue;
    if (total) ++*total;
    std::string id = key_text(baseline, baseline.key(*test, i));
    std::optional<NodeId> rc = mine ? capture->find(*mine, id) : std::nullopt;
    if (!rc || !capture->is_object(*rc)) {
      out.cases.insert(id);
      continue;
    }
    CaseValues x(baseline, c), y(*capture, *rc);
    if (compare_output(baseline, x, *capture, y) == Verdict::Differ) {
      out.cases.insert(id);
      continue;
    }
    // What the call returned is reproduced: of the values it changed, only
    // the smallest parts that differ are left out; a case that differs in
    // a shape is not reproduced, one whose difference cannot be taken
    // apart so far is unsettled.
    CaseParts parts;
    std::vector<std::string> unsettled;
    bool shape = false;
    narrow_raised(baseline, c, *capture, *rc, parts, unsettled, shape);
    for (const auto& n : all_names(x, y)) {
      if (shape) break;
      if (compare_changed(baseline, x, *capture, y, n, nullptr) != Verdict::Differ) continue;
      if (narrow_changed(baseline, x, *capture, y, n, parts, unsettled) == Narrow::Shape) {
        shape = true;
        break;
      }
    }
    if (shape) {
      out.cases.insert(id);
      continue;
    }
    if (!unsettled.empty()) {
      out.unsettled.emplace(id, std::move(unsettled));
      continue;
    }
    if (!parts.empty()) out.parts.emplace(std::move(id), std::move(parts));
  }
  return out;
}

std::vector<std::string> unreproduced_cases(const Document& baseline, std::string_view key, const Document* capture,
                                            size_t* total, const LeftOut* left_out) {
  std::vector<std::string> out;
  if (total) *total = 0;
  auto test = test_map(baseline, key, true);
  if (!test) return out;
  std::optional<NodeId> mine = capture ? test_map(*capture, key, false) : std::nullopt;
  for (uint32_t i = 0; i < baseline.size(*test); ++i) {
    NodeId c = baseline.value(*test, i);
    if (!baseline.is_object(c)) continue;
    if (total) ++*total;
    std::string id = key_text(baseline, baseline.key(*test, i));
    std::optional<NodeId> rc = mine ? capture->find(*mine, id) : std::nullopt;
    const CaseParts* skip = left_out ? left_out->parts_of(id) : nullptr;
    if (!rc || !capture->is_object(*rc) || !same_case(baseline, c, *capture, *rc, skip)) out.push_back(id);
  }
  return out;
}

bool outputs_match(const Document& baseline, std::string_view key, const Document* merged, const LeftOut* left_out,
                   size_t* compared) {
  if (compared) *compared = 0;
  auto test = test_map(baseline, key, true);
  if (!test) return true;
  std::optional<NodeId> mine = merged ? test_map(*merged, key, false) : std::nullopt;
  uint32_t have = mine ? merged->size(*mine) : 0;
  for (uint32_t i = 0; i < baseline.size(*test); ++i) {
    NodeId c = baseline.value(*test, i);
    if (!baseline.is_object(c)) continue;
    std::string_view k = baseline.raw(baseline.key(*test, i));
    std::string id = key_text(baseline, baseline.key(*test, i));
    if (left_out && left_out->cases.count(id)) continue;
    if (!digits_only(k) || (k.size() > 1 && k[0] == '0') || k.size() > 18) return false;
    size_t n = std::stoull(std::string(k));
    if (n == 0 || n > have) return false;
    const CaseParts* skip = left_out ? left_out->parts_of(id) : nullptr;
    if (!same_case(baseline, c, *merged, merged->value(*mine, static_cast<uint32_t>(n - 1)), skip)) return false;
    if (compared) ++*compared;
  }
  return true;
}

namespace {

// The parts a mask leaves out as a line names them, `path` naming the value.
void mask_labels(const Mask& m, const std::string& path, std::vector<std::string>& out) {
  switch (m.kind) {
    case Mask::kInner:
      for (const auto& [step, c] : m.children) mask_labels(c, path + step, out);
      if (m.any_order) out.push_back(path + "'s key order");
      return;
    case Mask::kText:
      for (const auto& r : m.runs) out.push_back(path + "[" + std::to_string(r.from) + ":" + std::to_string(r.to) + "]");
      return;
    default: out.push_back(path);
  }
}

// The stretches two masks of the same recorded text leave out, together:
// stretches that overlap or touch become one, of the kinds of both, of a
// fixed length only where each was (then the others hold as many there as
// the recorded text does). False where the masks are of different texts.
bool merge_text(Mask& into, const Mask& more) {
  if (into.bytes != more.bytes) return false;
  auto length_of = [](const Mask& m) {
    size_t n = 0;
    for (const auto& f : m.fixed) n += f.size();
    for (const auto& r : m.runs) n += r.to - r.from;
    return n;
  };
  const size_t n = length_of(into);
  if (n != length_of(more) || into.fixed.size() != into.runs.size() + 1) return false;
  // The recorded text where `into` holds it (outside its stretches).
  std::u32string recorded(n, 0);
  size_t at = 0;
  for (size_t k = 0; k < into.fixed.size(); ++k) {
    recorded.replace(at, into.fixed[k].size(), into.fixed[k]);
    at += into.fixed[k].size();
    if (k < into.runs.size()) {
      if (into.runs[k].from != at) return false;
      at = into.runs[k].to;
    }
  }
  std::vector<TextRun> all(into.runs);
  all.insert(all.end(), more.runs.begin(), more.runs.end());
  std::stable_sort(all.begin(), all.end(), [](const TextRun& x, const TextRun& y) { return x.from < y.from; });
  std::vector<TextRun> merged;
  for (const auto& r : all) {
    if (r.to > n || r.from > r.to) return false;
    if (!merged.empty() && r.from <= merged.back().to) {
      TextRun& m = merged.back();
      const bool fixed = m.length && r.length;
      m.to = std::max(m.to, r.to);
      m.kinds |= r.kinds;
      m.shortest = std::min(m.shortest, r.shortest);
      m.length = fixed ? std::optional<size_t>(m.to - m.from) : std::nullopt;
    } else {
      merged.push_back(r);
    }
  }
  Mask out;
  out.kind = Mask::kText;
  out.bytes = into.bytes;
  at = 0;
  for (const auto& r : merged) {
    out.fixed.push_back(recorded.substr(at, r.from - at));
    at = r.to;
  }
  out.fixed.push_back(recorded.substr(at));
  out.runs = std::move(merged);
  into = std::move(out);
  return true;
}

// A mask widened by another of the same value; false where they take it
// apart otherwise.
bool merge_mask(Mask& into, const Mask& more) {
  if (into.kind == Mask::kAny) return true;
  if (more.kind == Mask::kAny) {
    into = more;
    return true;
  }
  if (into.kind != more.kind) return false;
  switch (into.kind) {
    case Mask::kInner:
      into.any_order = into.any_order || more.any_order;
      for (const auto& [step, m] : more.children) {
        auto it = into.children.find(step);
        if (it == into.children.end()) {
          into.children.emplace(step, m);
        } else if (!merge_mask(it->second, m)) {
          return false;
        }
      }
      return true;
    case Mask::kText: return merge_text(into, more);
    default: return into.type == more.type;
  }
}

bool holds_text(const Mask& m) {
  if (m.kind == Mask::kText) return true;
  for (const auto& [step, c] : m.children)
    if (holds_text(c)) return true;
  return false;
}

}  // namespace

bool leaves_out_text(const LeftOut& left_out, const std::string& id) {
  const CaseParts* parts = left_out.parts_of(id);
  if (!parts) return false;
  for (const auto& [name, masks] : parts->masks)
    for (const auto& [part, m] : masks)
      if (holds_text(m)) return true;
  return false;
}

size_t widen(LeftOut& into, const LeftOut& more) {
  size_t widened = 0;
  for (const auto& [id, extra] : more.parts) {
    if (into.cases.count(id) || into.unsettled.count(id)) continue;
    CaseParts parts;
    if (const CaseParts* had = into.parts_of(id)) parts = *had;
    // Named as widen names them, to tell whether anything is wider.
    auto named = [](CaseParts& p) {
      p.paths.clear();
      for (const auto& [name, masks] : p.masks)
        for (const auto& [part, m] : masks) {
          std::string path = name;
          if (!part.empty())
            path += "." + (part.rfind(kClassPart + ".", 0) == 0 ? part.substr(kClassPart.size() + 1) : part);
          mask_labels(m, path, p.paths);
        }
    };
    CaseParts before = parts;
    named(before);
    bool ok = true;
    for (const auto& [name, masks] : extra.masks) {
      auto& target = parts.masks[name];
      for (const auto& [part, m] : masks) {
        auto it = target.find(part);
        if (it == target.end()) {
          target.emplace(part, m);
        } else if (!merge_mask(it->second, m)) {
          ok = false;
          break;
        }
      }
      if (!ok) break;
    }
    if (!ok) continue;
    // Each part named again, as it now stands.
    named(parts);
    if (into.parts_of(id) && before.paths == parts.paths) continue;  // nothing wider
    into.parts[id] = std::move(parts);
    ++widened;
  }
  return widened;
}

CaseComparison compare_cases(std::string recorded, std::string now, std::optional<std::string> unchanged,
                             std::optional<std::string> again) {
  auto doc = [](std::string c) { return Document::parse("{\"f\":{\"test\":{\"1\":" + c + "}}}"); };
  auto case_of = [](const Document& d) { return *d.find(*test_map(d, "f", true), "1"); };
  Document a = doc(std::move(recorded)), b = doc(std::move(now));
  CaseComparison out;
  LeftOut left;
  if (unchanged) {
    Document u = doc(std::move(*unchanged));
    left = unreproduced(a, "f", &u, nullptr);
    if (again) {
      Document g = doc(std::move(*again));
      widen(left, unreproduced(a, "f", &g, nullptr));
    }
  }
  out.whole_case_left_out = left.cases.count("1") > 0;
  if (auto it = left.unsettled.find("1"); it != left.unsettled.end()) {
    out.unsettled = it->second;
    return out;
  }
  const CaseParts* skip = left.parts_of("1");
  if (skip) out.left_out = skip->labels();
  out.same = out.whole_case_left_out || same_case(a, case_of(a), b, case_of(b), skip);
  if (!out.same) {
    std::vector<std::string> why;
    if (auto g = output_text_difference(a, case_of(a), b, case_of(b))) why.push_back(*g);
    if (auto e = effect_difference(a, case_of(a), b, case_of(b), skip)) why.push_back(*e);
    if (!why.empty()) out.reason = text::join(why, "; ");
  }
  return out;
}

std::optional<Mask> text_leave_out(const std::string& recorded, const std::string& again, const std::string& path,
                                   std::vector<std::string>& paths) {
  Mask m;
  std::vector<std::string> named;
  py::str a = text::to_py(recorded), b = text::to_py(again);
  if (narrow(a, b, m, path, named) != Narrow::Ok || m.kind != Mask::kText) return std::nullopt;
  for (auto& n : named) paths.push_back(std::move(n));
  return m;
}

bool text_allowed(const Mask& m, const std::string& now) {
  if (m.kind != Mask::kText || m.bytes) return false;
  return text_fits(m, code_points(text::to_py(now)));
}

}  // namespace vm::validate
