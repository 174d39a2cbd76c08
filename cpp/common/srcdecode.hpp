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

// The file at `path` (file-system bytes) read and decoded; with `st`, also
// the status of the opened file. Read errors raise OSError.
std::optional<std::string> read(std::string_view path, struct ::stat* st = nullptr, std::string* why = nullptr);

}  // namespace vm::srcdecode
