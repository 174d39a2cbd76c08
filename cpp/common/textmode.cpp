/*
 * Decodes captured bytes as text-mode subprocess output: each call asks the locale for its
 * preferred encoding, decodes natively when that is UTF-8 and the bytes are valid, and otherwise
 * uses the interpreter's codec with the given error handler, then applies universal newlines.
 */
#include "common/textmode.hpp"

#include "common/text.hpp"

namespace vm::textmode {

namespace {

// The locale's preferred encoding, and whether it is UTF-8 (which is then
// decoded natively).
std::string preferred_encoding(bool& is_utf8) {
  py::object enc = py::module_::import("locale").attr("getpreferredencoding")(false);
  std::string name = text::to_utf8(enc);
  std::string norm;
  // Dashes and underscores are dropped and letters lowered, so "UTF-8" and "utf_8" both give
  // "utf8".
  for (char c : name)
    if (c != '-' && c != '_') norm.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  is_utf8 = norm == "utf8";
  return name;
}

std::string decode_with(std::string_view bytes, const char* errors) {
  bool is_utf8 = false;
  std::string enc = preferred_encoding(is_utf8);
  // Invalid bytes still go to the codec, so they raise or become U+FFFD as the error handler says.
  if (is_utf8 && text::find_invalid_utf8(bytes) == std::string_view::npos) return text::universal_newlines(bytes);
  PyObject* o = PyUnicode_Decode(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), enc.c_str(), errors);
  if (!o) throw py::error_already_set();
  py::object s = py::reinterpret_steal<py::object>(o);
  return text::universal_newlines(text::to_utf8(s));
}

}  // namespace

std::string decode_utf8(std::string_view bytes) { return decode_with(bytes, "strict"); }

py::str decode(std::string_view bytes) { return text::to_py(decode_utf8(bytes)); }

std::string decode_lenient_utf8(std::string_view bytes) { return decode_with(bytes, "replace"); }

}  // namespace vm::textmode
