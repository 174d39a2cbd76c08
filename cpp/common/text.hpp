// Text helpers with the interpreter's own Unicode rules.
//
// Text inside the native code is UTF-8. Python strings may hold lone
// surrogates; those travel as their three-byte generalised UTF-8 form
// ("surrogatepass"), so every Python string survives a round trip.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vm::text {

namespace py = pybind11;

// ---- code points -------------------------------------------------------

// Decodes the code point starting at s[i] and advances i. Invalid bytes
// decode as themselves (U+0080..U+00FF range is never produced for them:
// they give 0xFFFD) so that scanning never stops.
char32_t next_cp(std::string_view s, size_t& i);
// Appends the (generalised) UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);
// Number of code points (Python len()).
size_t cp_len(std::string_view s);
// Byte offset of the code point with index n (or s.size()).
size_t cp_offset(std::string_view s, size_t n);

// ---- character classes (str methods) -----------------------------------

// str.isspace() for one character.
bool is_space(char32_t c);
// A line boundary of str.splitlines() (except the CR LF pair).
bool is_line_break(char32_t c);
// str.isalnum(); \w of re for str patterns is is_alnum(c) || c == '_'.
bool is_alnum(char32_t c);
bool is_alpha(char32_t c);
bool is_digit(char32_t c);
bool is_word(char32_t c);
// str.isidentifier() of a whole text.
bool is_identifier(std::string_view s);

// ---- str methods --------------------------------------------------------

std::string_view strip(std::string_view s);
std::string_view lstrip(std::string_view s);
std::string_view rstrip(std::string_view s);
// str.strip(chars) with an explicit ASCII character set.
std::string_view rstrip_chars(std::string_view s, std::string_view chars);
std::string_view lstrip_chars(std::string_view s, std::string_view chars);
// str.splitlines(keepends)
std::vector<std::string_view> splitlines(std::string_view s, bool keepends = false);
// The same cut at the line ends the interpreter reads in source only ("\r\n",
// "\r", "\n"): the other boundaries str.splitlines knows (form feed, U+2028,
// ...) may stand inside a string literal or a comment of one line of code.
// A final line end gives no empty last line; the empty text gives no line.
std::vector<std::string_view> split_source_lines(std::string_view s, bool keepends = false);
// str.split() without arguments (runs of white space).
std::vector<std::string_view> split_ws(std::string_view s);
// str.split(sep) with a non-empty separator, maxsplit -1.
std::vector<std::string_view> split(std::string_view s, std::string_view sep);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
// Number of leading white-space characters (code points).
size_t indent_width(std::string_view line);
// str.lower()/upper() for ASCII letters only.
std::string ascii_lower(std::string_view s);
// str.replace(old, new) (old non-empty)
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
// "".join
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string join(const std::vector<std::string_view>& parts, std::string_view sep);

// Universal-newline translation of text read in text mode: CR LF and CR
// become LF.
std::string universal_newlines(std::string_view s);

// Length of the strict UTF-8 sequence (no surrogates, no overlongs) that
// starts at p[0] (a byte >= 0x80), or 0 when it is not one.
size_t utf8_seq_len(const unsigned char* p, size_t avail);

// Checks that bytes are valid UTF-8 as Python's strict decoder sees it
// (no surrogates, no overlongs). Returns the offset of the first bad byte
// or npos.
size_t find_invalid_utf8(std::string_view s);


// ---- bridging with Python str -------------------------------------------

// Python str -> UTF-8 (surrogates kept as their generalised form).
std::string to_utf8(py::handle s);
// UTF-8 (surrogates allowed) -> Python str.
py::str to_py(std::string_view s);
// File-system bytes of a str or path-like (os.fspath, then the file-system
// encoding with surrogateescape), for handing to the operating system.
std::string fspath(py::handle p);
// File-system bytes -> Python str (os.fsdecode).
py::str fs_to_py(std::string_view bytes);

// Strict decode of file bytes as Python's open(..., encoding="utf-8")
// does; raises UnicodeDecodeError exactly like the interpreter.
std::string decode_utf8_strict(std::string_view bytes);

}  // namespace vm::text
