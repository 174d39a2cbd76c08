/*
 * Reads a subset of Python literal syntax straight from a str's code points, with no tokenizer or
 * syntax tree. read_simple_literal builds a Reader over the string's storage and calls read_all.
 * read_all hands the first character to value, which picks a recursive reader for names, quoted
 * text, numbers, brackets or braces. Each reader advances the shared cursor i_. Any text outside
 * the subset throws Unsupported, which becomes nullopt, and interpreter errors raised while
 * building values are cleared before that throw.
 */
#include "tools/testing/validate/literal.hpp"

#include <string>

namespace vm::validate {

namespace {

// Depth counts enclosing brackets, so an element inside 51 nested containers is read at depth 51
// and throws; this bounds the recursion of value.
constexpr int kMaxDepth = 50;

struct Unsupported {};  // the text leaves the subset: ast.literal_eval decides

class Reader {
 public:
  // Kind and data pointer are taken once, so the Reader reads the string's storage directly and
  // relies on it staying unchanged while reading.
  explicit Reader(PyObject* s)
      : s_(s), n_(PyUnicode_GET_LENGTH(s)), kind_(PyUnicode_KIND(s)), data_(PyUnicode_DATA(s)) {}

  py::object read_all() {
    if (n_ == 0 || at(0) == ' ' || at(n_ - 1) == ' ') throw Unsupported{};
    py::object v = value(0);
    // A complete value followed by more text is rejected: for "1 2", number stops at the space
    // with i_ = 1, which is not n_ = 3.
    if (i_ != n_) throw Unsupported{};
    return v;
  }

 private:
  // Past the end this gives 0, which matches no digit, quote or delimiter, so the readers can peek
  // beyond the text without their own bounds checks.
  Py_UCS4 at(Py_ssize_t k) const { return k < n_ ? PyUnicode_READ(kind_, data_, k) : 0; }
  Py_UCS4 peek() const { return at(i_); }
  void spaces() {
    while (i_ < n_ && at(i_) == ' ') ++i_;
  }
  static bool digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }
  static bool ident_char(Py_UCS4 c) {
    // Code points from 0x80 up are taken as identifier characters so a non-ASCII word is consumed
    // whole and then rejected by name.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || digit(c) || c == '_' || c >= 0x80;
  }
  // A token must end at a delimiter the subset knows.
  void end_of_token() const {
    Py_UCS4 c = peek();
    // For "1a", number stops at 'a', which is no delimiter, so the text throws.
    if (!(i_ == n_ || c == ' ' || c == ',' || c == ']' || c == ')' || c == '}' || c == ':')) throw Unsupported{};
  }

  py::object check(PyObject* o) {
    if (!o) {
      PyErr_Clear();
      throw Unsupported{};
    }
    // Takes ownership of the new reference; a null result had set an error, which is cleared
    // above.
    return py::reinterpret_steal<py::object>(o);
  }

  py::object value(int depth) {
    if (depth > kMaxDepth) throw Unsupported{};
    Py_UCS4 c = peek();
    if (c == '\'' || c == '"') return string();
    if (c == '-' || digit(c) || c == '.') return number();
    if (c == '[') return sequence(depth, ']');
    if (c == '(') return sequence(depth, ')');
    if (c == '{') return braces(depth);
    // Anything else, an empty token included (a tab, say), reaches name, which throws unless the
    // word is None, True or False.
    return name();
  }

  py::object name() {
    Py_ssize_t start = i_;
    while (i_ < n_ && ident_char(at(i_))) ++i_;
    std::string word;
    for (Py_ssize_t k = start; k < i_; ++k) {
      if (at(k) >= 0x80) throw Unsupported{};
      word.push_back(static_cast<char>(at(k)));
    }
    end_of_token();
    if (word == "None") return py::none();
    if (word == "True") return py::bool_(true);
    if (word == "False") return py::bool_(false);
    throw Unsupported{};
  }

  py::object string() {
    Py_UCS4 q = peek();
    Py_ssize_t start = ++i_;
    while (i_ < n_ && at(i_) != q) {
      Py_UCS4 c = at(i_);
      // Text between the quotes is copied verbatim, so backslashes, control characters, DEL and
      // surrogates are refused; the other quote character is kept as plain text.
      if (c == '\\' || c < 0x20 || c == 0x7f || (c >= 0xD800 && c <= 0xDFFF)) throw Unsupported{};
      ++i_;
    }
    // No closing quote before the end.
    if (i_ >= n_) throw Unsupported{};
    PyObject* sub = PyUnicode_Substring(s_, start, i_);
    ++i_;
    // Adjacent literals are joined by the parser: not read here.
    Py_ssize_t k = i_;
    while (k < n_ && at(k) == ' ') ++k;
    // Python would join "'a' 'b'" into one string, so the pair is refused; sub is released here
    // because check has not yet taken it.
    if (k < n_ && (at(k) == '\'' || at(k) == '"')) {
      Py_XDECREF(sub);
      throw Unsupported{};
    }
    end_of_token();
    return check(sub);
  }

  py::object number() {
    Py_ssize_t start = i_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++i_;
      // A lone "-" or "-x" is refused; "-.5" goes on.
      if (!(digit(peek()) || peek() == '.')) throw Unsupported{};
    }
    Py_ssize_t int_start = i_;
    while (digit(peek())) ++i_;
    Py_ssize_t int_digits = i_ - int_start;
    bool is_float = false;
    if (peek() == '.') {
      is_float = true;
      ++i_;
      Py_ssize_t frac_start = i_;
      while (digit(peek())) ++i_;
      // "." alone is refused, while "5." and ".5" are floats.
      if (int_digits == 0 && i_ == frac_start) throw Unsupported{};
    } else if (int_digits == 0) {
      throw Unsupported{};
    }
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      Py_ssize_t exp_start = i_;
      while (digit(peek())) ++i_;
      // "1e" and "1e+" are refused.
      if (i_ == exp_start) throw Unsupported{};
    }
    end_of_token();
    std::string token;
    for (Py_ssize_t k = start; k < i_; ++k) token.push_back(static_cast<char>(at(k)));
    if (is_float) {
      double v = PyOS_string_to_double(token.c_str(), nullptr, nullptr);
      if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw Unsupported{};
      }
      return check(PyFloat_FromDouble(v));
    }
    // Decimal integers: no leading zeros except a lone 0.
    if (int_digits > 1 && at(int_start) == '0') throw Unsupported{};
    if (int_digits > 18) throw Unsupported{};  // long ones keep the interpreter's own digit-limit rules
    (void)negative;
    // The token keeps its '-' sign, so the sign is parsed here and negative is not needed.
    return check(PyLong_FromString(token.c_str(), nullptr, 10));
  }

  // [a, b] or (a, b), (a,), (), (a)
  py::object sequence(int depth, Py_UCS4 close) {
    ++i_;
    py::list items;
    bool trailing_comma = false;
    spaces();
    while (peek() != close) {
      // peek() gives 0 at the end, which never equals close, so without this check an unclosed
      // "[1," would keep looping.
      if (i_ >= n_) throw Unsupported{};
      items.append(value(depth + 1));
      spaces();
      // Reset after each element, so only a comma directly before the closing bracket counts as
      // trailing.
      trailing_comma = false;
      if (peek() == ',') {
        ++i_;
        trailing_comma = true;
        spaces();
      } else if (peek() != close) {
        // Two elements with no comma, as in "[1 2]".
        throw Unsupported{};
      }
    }
    ++i_;
    end_of_token();
    if (close == ']') return items;
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    // "(a)" is just a, borrowed because the list still holds it, while "(a,)" becomes a
    // one-element tuple and "()" an empty one.
    if (n == 1 && !trailing_comma) return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), 0));
    return check(PyList_AsTuple(items.ptr()));
  }

  // After an element inside braces: reads the next one into `out` and returns
  // true, or returns false at the closing brace (left unread), a trailing
  // comma allowed.
  bool next_in_braces(int depth, py::object& out) {
    if (peek() == '}') return false;
    if (peek() != ',') throw Unsupported{};
    ++i_;
    spaces();
    if (peek() == '}') return false;
    out = value(depth + 1);
    spaces();
    return true;
  }

  // {k: v, ...} or {a, b, ...}; {} is a dict
  py::object braces(int depth) {
    ++i_;
    spaces();
    if (peek() == '}') {
      ++i_;
      end_of_token();
      return py::dict();
    }
    py::object first = value(depth + 1);
    spaces();
    // A ':' after the first element makes the braces a dict; otherwise they hold a set.
    if (peek() == ':') {
      py::dict d;
      py::object key = first;
      for (;;) {
        if (peek() != ':') throw Unsupported{};
        ++i_;
        spaces();
        py::object v = value(depth + 1);
        // An unhashable key, such as a list, fails here and falls back; a repeated key keeps its
        // last value.
        if (PyDict_SetItem(d.ptr(), key.ptr(), v.ptr()) < 0) {
          PyErr_Clear();
          throw Unsupported{};
        }
        spaces();
        // The next key is read straight into key; false means the closing brace is left for the
        // line below.
        if (!next_in_braces(depth, key)) break;
      }
      ++i_;
      end_of_token();
      return d;
    }
    py::list items;
    items.append(first);
    py::object item;
    while (next_in_braces(depth, item)) items.append(item);
    ++i_;
    end_of_token();
    // An unhashable member makes PySet_New fail, and check turns that into Unsupported.
    return check(PySet_New(items.ptr()));
  }

  PyObject* s_;
  Py_ssize_t n_;
  int kind_;
  const void* data_;
  // Cursor shared by every reader: the index of the next code point to read.
  Py_ssize_t i_ = 0;
};

}  // namespace

std::optional<py::object> read_simple_literal(PyObject* text) {
  try {
    return Reader(text).read_all();
  } catch (const Unsupported&) {
    return std::nullopt;
  }
}

}  // namespace vm::validate
