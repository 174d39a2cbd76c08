// Python source files decoded as the interpreter decodes them, for every
// reader of customer sources (the extraction, the entry-script analysis,
// the kept parse facts): a UTF-8 byte-order mark is removed, a coding
// declaration on the first or second line is honoured, UTF-8 is the
// default, and line ends are translated as text mode does (CR LF and CR
// become LF). A file the interpreter could not decode gives nothing, with
// the reason, so that one odd file is passed over rather than failing a
// whole run.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

namespace vm::srcdecode {

// The text of source bytes as UTF-8, or nullopt when they cannot be decoded
// (an unknown or unusable coding declaration, bytes invalid in the declared
// or default encoding); `why`, when given, then receives the decoder's
// error text. Needs the GIL: only files that declare an encoding reach the
// interpreter's own detection.
std::optional<std::string> decode(std::string_view raw, std::string* why = nullptr);

// The most a customer's source file may hold for the runner to read it.
// Parsing and analysing a source takes the runner's own process a couple of
// hundred bytes for each byte of it, in each step that reads it: a 40 MB
// generated table would take gigabytes, outside every bound the runner
// keeps. No hand-written module comes near 1 MiB (the largest of the
// standard library's hold a few hundred KB); a larger file is passed over
// with its reason, so its functions are never targets.
inline constexpr size_t kMaxSourceBytes = size_t{1} << 20;
// The reason a source of `size` bytes is passed over, or empty when it may
// be read: "larger than 1 MiB (N bytes), the most a source file the runner
// reads may hold".
std::string size_fault(long long size);

// The file at `path` (file-system bytes) read and decoded; with `st`, also
// the status of the opened file. Read errors raise OSError. A file past
// kMaxSourceBytes is not read: nullopt, with size_fault's reason.
std::optional<std::string> read(std::string_view path, struct ::stat* st = nullptr, std::string* why = nullptr);

// What a writer needs to put lines back into a source file in the file's
// own encoding: the codec the interpreter reads it with and whether it
// begins with a UTF-8 byte-order mark. Rewritten lines are encoded one by
// one and every other line keeps its bytes, so only codecs that leave the
// ASCII line ends, indents and comment signs as they are qualify.
struct Encoding {
  std::string name = "utf-8";  // the codec as tokenize names it ("utf-8", "iso-8859-1", "cp1252", ...)
  bool bom = false;
  bool utf8() const { return name == "utf-8"; }
};

// The encoding of source bytes, or nullopt (with the reason in `why`) for an
// unknown codec, a declaration the interpreter refuses, or a codec that does
// not keep ASCII as it is. Needs the GIL when the bytes declare an encoding.
std::optional<Encoding> detect(std::string_view raw, std::string* why = nullptr);

// UTF-8 text as bytes of `enc` (strict; no byte-order mark added), or
// nullopt with the codec's error in `why` when a character has no form there.
std::optional<std::string> encode(std::string_view utf8_text, const Encoding& enc, std::string* why = nullptr);

// Bytes of `enc` as UTF-8 text (strict, line ends untouched), or nullopt
// with the codec's error in `why`.
std::optional<std::string> decode_as(std::string_view raw, const Encoding& enc, std::string* why = nullptr);

// A whole source text built as UTF-8, as the bytes of the file it becomes:
// in the encoding its own coding declaration names, so that the interpreter
// reads back the same characters. Text without a declaration, declaring
// UTF-8, or declaring a codec the interpreter refuses anyway stays as it
// is. A character the declared codec has no form for raises that codec's
// UnicodeEncodeError.
std::string as_declared(std::string utf8_text);

}  // namespace vm::srcdecode
