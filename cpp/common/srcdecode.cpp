/*
 * Decodes and re-encodes Python source bytes as the interpreter reads them. Bytes whose first two
 * lines lack the text "coding" take a native path: a leading UTF-8 BOM is dropped, UTF-8 is
 * validated in C++, and Python is called only to fetch an error message. Bytes that contain it go
 * through tokenize.detect_encoding and bytes.decode, so a declaration is honoured as importlib
 * would honour it, and those calls need the GIL. Decode failures become nullopt with the message
 * in why, and other Python errors propagate. read checks the size before and after reading, then
 * decodes.
 */
#include "common/srcdecode.hpp"

#include <pybind11/pybind11.h>

#include "common/fsutil.hpp"
#include "common/text.hpp"

namespace vm::srcdecode {

namespace py = pybind11;

namespace {

constexpr std::string_view kBom = "\xef\xbb\xbf";

// The first two lines as tokenize reads them (split at LF): only there can
// a coding declaration stand.
std::string_view head_lines(std::string_view raw) {
  // Stops after the second LF: "a\nb\nc" gives "a\nb\n"; with fewer than two LFs the whole input
  // is returned.
  size_t nl = raw.find('\n');
  if (nl != std::string_view::npos) nl = raw.find('\n', nl + 1);
  return nl == std::string_view::npos ? raw : raw.substr(0, nl + 1);
}

// The text of the pending Python error, which is cleared.
std::string error_text(py::error_already_set& e) {
  py::object value = e.value();
  // An error with no value object gives an empty message.
  return value ? std::string(py::str(value)) : std::string();
}

bool is_decode_failure(py::error_already_set& e) {
  // Covers a malformed declaration (SyntaxError), an unknown codec (LookupError) and bytes the
  // codec rejects (UnicodeDecodeError is a ValueError).
  return e.matches(PyExc_SyntaxError) || e.matches(PyExc_ValueError) || e.matches(PyExc_LookupError);
}

// tokenize.detect_encoding and bytes.decode, as importlib decodes a source.
std::optional<std::string> decode_declared(std::string_view raw, std::string* why) {
  try {
    py::bytes data(raw.data(), raw.size());
    py::object readline = py::module_::import("io").attr("BytesIO")(data).attr("readline");
    py::object found = py::module_::import("tokenize").attr("detect_encoding")(readline);
    // detect_encoding returns a (name, lines) tuple; a BOM gives the name "utf-8-sig", whose
    // decoding drops the mark.
    py::object text = data.attr("decode")(py::tuple(found)[0]);
    if (!PyUnicode_Check(text.ptr())) {
      if (why) *why = "decoding does not give text";
      return std::nullopt;
    }
    return text::to_utf8(text);
  } catch (py::error_already_set& e) {
    if (!is_decode_failure(e)) throw;
    if (why) *why = error_text(e);
    return std::nullopt;
  }
}

// Runs a codec call; a codec failure gives nullopt with its text.
template <class F>
std::optional<std::string> codec_call(F&& f, std::string* why) {
  try {
    return f();
  } catch (py::error_already_set& e) {
    // Narrower than is_decode_failure: codec calls do not raise SyntaxError.
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_LookupError)) throw;
    if (why) *why = error_text(e);
    return std::nullopt;
  }
}

}  // namespace

std::optional<Encoding> detect(std::string_view raw, std::string* why) {
  Encoding enc;
  enc.bom = text::starts_with(raw, kBom);
  // The cheap check that keeps undeclared sources away from the interpreter; name stays "utf-8"
  // and only the BOM is recorded.
  if (head_lines(raw).find("coding") == std::string_view::npos) return enc;
  try {
    // Only the first two lines are handed over, since detection reads no further.
    py::bytes head(raw.data(), head_lines(raw).size());
    py::object readline = py::module_::import("io").attr("BytesIO")(head).attr("readline");
    py::object found = py::module_::import("tokenize").attr("detect_encoding")(readline);
    enc.name = py::str(py::tuple(found)[0]);
    // The BOM is already held in enc.bom, so "utf-8-sig" folds into plain UTF-8.
    if (enc.name == "utf-8-sig") enc.name = "utf-8";
    if (enc.utf8()) return enc;
    // Line ends, indents and comment signs must be the same bytes.
    static constexpr std::string_view kAscii = "\r\n\t #\"'()=:abcXYZ019";
    // The sample encoded must come back byte for byte; a codec that widens or prefixes ASCII fails
    // the comparison.
    py::object probe = text::to_py(kAscii).attr("encode")(enc.name);
    if (!PyBytes_Check(probe.ptr()) || std::string_view(PyBytes_AS_STRING(probe.ptr()),
                                                        static_cast<size_t>(PyBytes_GET_SIZE(probe.ptr()))) != kAscii) {
      if (why) *why = "the encoding " + enc.name + " does not keep ASCII text as it is";
      return std::nullopt;
    }
    return enc;
  } catch (py::error_already_set& e) {
    if (!is_decode_failure(e)) throw;
    if (why) *why = error_text(e);
    return std::nullopt;
  }
}

std::optional<std::string> encode(std::string_view utf8_text, const Encoding& enc, std::string* why) {
  return codec_call(
      [&]() -> std::string {
        // Valid UTF-8 is returned as is; anything else, such as the surrogate bytes to_utf8 can
        // produce, goes to the strict codec, whose UnicodeEncodeError is a ValueError and becomes
        // nullopt.
        if (enc.utf8() && text::find_invalid_utf8(utf8_text) == std::string_view::npos) return std::string(utf8_text);
        py::object b = text::to_py(utf8_text).attr("encode")(enc.name, "strict");
        if (!PyBytes_Check(b.ptr())) throw py::value_error("encoding does not give bytes");
        return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
      },
      why);
}

std::optional<std::string> decode_as(std::string_view raw, const Encoding& enc, std::string* why) {
  return codec_call(
      [&]() -> std::string {
        // Same fast path as encode: valid UTF-8 under a UTF-8 encoding skips the interpreter.
        if (enc.utf8() && text::find_invalid_utf8(raw) == std::string_view::npos) return std::string(raw);
        py::object t = py::bytes(raw.data(), raw.size()).attr("decode")(enc.name, "strict");
        if (!PyUnicode_Check(t.ptr())) throw py::value_error("decoding does not give text");
        return text::to_utf8(t);
      },
      why);
}

std::string as_declared(std::string utf8_text) {
  std::optional<Encoding> enc = detect(utf8_text);
  // A refused declaration or UTF-8 leaves the text unchanged; detect is called without a why, so
  // the reason is dropped.
  if (!enc || enc->utf8()) return utf8_text;
  py::object b = text::to_py(utf8_text).attr("encode")(enc->name, "strict");
  if (!PyBytes_Check(b.ptr())) throw py::value_error("encoding does not give bytes");
  return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

std::optional<std::string> decode(std::string_view raw, std::string* why) {
  std::optional<std::string> out;
  // The same "coding" test as detect, so both take the interpreter path for the same inputs.
  if (head_lines(raw).find("coding") != std::string_view::npos) {
    out = decode_declared(raw, why);
  } else {
    // Only this path strips the BOM; the declared path leaves it to detect_encoding's "utf-8-sig".
    std::string_view body = text::starts_with(raw, kBom) ? raw.substr(kBom.size()) : raw;
    if (text::find_invalid_utf8(body) == std::string_view::npos) {
      out.emplace(body);
    } else if (why) {
      // The bytes are decoded again only to obtain Python's own error text, so the GIL is needed
      // just when why is given and the bytes are invalid.
      PyObject* s = PyUnicode_DecodeUTF8(body.data(), static_cast<Py_ssize_t>(body.size()), "strict");
      if (s) {
        Py_DECREF(s);
      } else {
        py::error_already_set e;
        *why = error_text(e);
      }
    }
  }
  // Translates only when a CR is present: "a\r\nb\rc" becomes "a\nb\nc".
  if (out && out->find('\r') != std::string::npos) *out = text::universal_newlines(*out);
  return out;
}

std::string size_fault(long long size) {
  // Exactly kMaxSourceBytes is still allowed.
  if (size <= static_cast<long long>(kMaxSourceBytes)) return {};
  return "larger than 1 MiB (" + std::to_string(size) + " bytes), the most a source file the runner reads may hold";
}

std::optional<std::string> read(std::string_view path, struct ::stat* st, std::string* why) {
  // Its size first, so that a file past the cap is never held; then that of
  // what was read, should it have grown in between.
  struct ::stat before;
  // A failed stat skips the early check and leaves any error to the read itself.
  if (::stat(std::string(path).c_str(), &before) == 0)
    if (std::string fault = size_fault(before.st_size); !fault.empty()) {
      if (st) *st = before;
      if (why) *why = fault;
      return std::nullopt;
    }
  std::string raw = fs::read_file(path, st);
  // Catches a file that grew between the stat and the read.
  if (std::string fault = size_fault(static_cast<long long>(raw.size())); !fault.empty()) {
    if (why) *why = fault;
    return std::nullopt;
  }
  return decode(raw, why);
}

}  // namespace vm::srcdecode
