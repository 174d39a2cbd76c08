// What a child's captured output becomes when the interpreter's subprocess
// reads it in text mode: decoded with the locale's preferred encoding
// (locale.getpreferredencoding(False), "utf-8" in UTF-8 mode), then every
// CR LF and lone CR turned into LF.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace vm::textmode {

namespace py = pybind11;

// Strict decoding: undecodable bytes raise the interpreter's
// UnicodeDecodeError, as subprocess.run(..., text=True) does.
py::str decode(std::string_view bytes);

// The same text as UTF-8 (surrogates in their generalised form).
std::string decode_utf8(std::string_view bytes);

// Lenient decoding for texts that only go into a message: undecodable bytes
// become U+FFFD instead of raising. Returns UTF-8.
std::string decode_lenient_utf8(std::string_view bytes);

}  // namespace vm::textmode
