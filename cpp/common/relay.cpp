/*
 * Formats customer text for the log and meters it against process-wide byte budgets held in
 * process_state under relay_mu. The escape functions turn control characters, line and paragraph
 * separators, and lone surrogates into visible escapes. quoted and clipped shorten long text at a
 * character boundary and append the number of bytes cut. frame prefixes each line. take spends
 * relay_left and keeps only a tail that starts at a line start. budgeted and budgeted_tail join
 * that tail with a notice of what was left out. failures_left is a separate budget, spent
 * all-or-nothing by keep_failure_text.
 */
#include "common/relay.hpp"

#include <algorithm>
#include <mutex>

#include "common/proc.hpp"
#include "common/procstate.hpp"

namespace vm::relay {

namespace {

const char kHex[] = "0123456789abcdef";

// Writes two lower-case hex digits, so byte 0x1b becomes "\x1b".
void escaped_byte(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// The lines of `text` as the interpreter ends them; a final line end adds
// no empty line.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      fn(text.substr(start));
      return;
    }
    fn(text.substr(start, end - start));
    // "\r\n" is one line end, and "\r" or "\n" alone is one each. So "a\r\rb" gives "a", "" and
    // "b", and "a\n" gives just "a".
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
}

std::string mib(size_t bytes) {
  // 1048576 gives "1 MiB" and 1000 gives "1000 bytes".
  if (bytes % (size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

std::string escape_controls(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    // Every C0 control except tab is escaped, "\n" and "\r" included, so one escaped line never
    // spans two log lines.
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      escaped_byte(out, c);
    } else if (c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(line[i + 1]) <= 0x9F) {
      // U+0080..U+009F: the C1 controls (CSI among them) some terminals obey.
      escaped_byte(out, static_cast<unsigned char>(line[i + 1]));
      ++i;
    } else if (c == 0xE2 && i + 2 < line.size() && line[i + 1] == '\x80' &&
               (line[i + 2] == '\xA8' || line[i + 2] == '\xA9')) {
      // U+2028 and U+2029, the line and paragraph separators: line breaks
      // to str.splitlines and to many log viewers.
      out += line[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else if (c == 0xED && i + 2 < line.size() && (static_cast<unsigned char>(line[i + 1]) & 0xE0) == 0xA0 &&
               (static_cast<unsigned char>(line[i + 2]) & 0xC0) == 0x80) {
      // A lone surrogate in its generalised UTF-8 form (how a text from
      // Python carries one): a byte of a file name that is not UTF-8, as the
      // file system's decoding holds it (U+DC80..U+DCFF), shown as that byte;
      // any other as its \u escape. Neither can be written as UTF-8.
      unsigned cp = 0xD000u | ((static_cast<unsigned char>(line[i + 1]) & 0x3Fu) << 6) |
                    (static_cast<unsigned char>(line[i + 2]) & 0x3Fu);
      // Example: the bytes ED B3 BF give cp 0xD000 | 0xCC0 | 0x3F = 0xDCFF, which is shown as
      // "\xff".
      if (cp >= 0xDC80 && cp <= 0xDCFF) {
        escaped_byte(out, static_cast<unsigned char>(cp & 0xFF));
      } else {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 15];
      }
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string quoted(std::string_view line, size_t max) {
  std::string whole = escape_controls(line);
  if (whole.size() <= max) return whole;
  // Character by character, each escaped on its own, as long as it fits.
  std::string out;
  size_t at = 0;
  while (at < line.size()) {
    unsigned char c = static_cast<unsigned char>(line[at]);
    // The length of a UTF-8 sequence comes from its lead byte. A stray continuation byte or an
    // invalid lead counts as 1, and the length is cut to the bytes that remain.
    size_t len = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF8 ? 4 : 1;
    len = std::min(len, line.size() - at);
    // Escaping one whole sequence at a time gives the same escapes as escaping the whole line, for
    // example a C1 pair stays one "\x9b" escape.
    std::string piece = escape_controls(line.substr(at, len));
    if (out.size() + piece.size() > max) break;
    out += piece;
    at += len;
  }
  // The count is of raw input bytes not shown, and the suffix can take the result past max. With
  // max 10 and twenty "a", the result is ten "a" and "... (10 more bytes)".
  return out + "... (" + std::to_string(line.size() - at) + " more bytes)";
}

std::string escape_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    // Only "\n" splits here and is kept. A "\r" is escaped as a control.
    out += escape_controls(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) return out;
    out += '\n';
    start = nl + 1;
  }
}

std::string clipped(std::string text, size_t max) {
  if (text.size() <= max) return text;
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  size_t more = text.size() - cut;
  text.resize(cut);
  return text + "... (" + std::to_string(more) + " more bytes)";
}

std::string frame(std::string_view text, std::string_view prefix) {
  std::string out;
  out.reserve(text.size() + text.size() / 16 + prefix.size());
  bool first = true;
  for_each_line(text, [&](std::string_view line) {
    // Lines are joined by "\n" with no final line end. An empty text gives an empty string.
    if (!first) out += '\n';
    first = false;
    out += prefix;
    out += escape_controls(line);
  });
  return out;
}

size_t left() {
  proc::ProcessState& st = proc::process_state();
  std::lock_guard<std::mutex> lock(st.relay_mu);
  return st.relay_left;
}

void set_left(size_t bytes) {
  proc::ProcessState& st = proc::process_state();
  std::lock_guard<std::mutex> lock(st.relay_mu);
  st.relay_left = bytes;
}

Taken take(std::string_view text) {
  proc::ProcessState& st = proc::process_state();
  std::lock_guard<std::mutex> lock(st.relay_mu);
  Taken t;
  if (text.size() <= st.relay_left) {
    st.relay_left -= text.size();
    t.text = std::string(text);
    return t;
  }
  // The last part that fits, from a line start.
  size_t from = text.size() - st.relay_left;
  if (from > 0 && text[from - 1] != '\n' && text[from - 1] != '\r') {
    size_t nl = text.find_first_of("\r\n", from);
    // If no line end follows, nothing is kept and the whole text counts as left out.
    from = nl == std::string_view::npos ? text.size() : nl + 1;
    if (from < text.size() && text[from - 1] == '\r' && text[from] == '\n') ++from;
  }
  t.text = std::string(text.substr(from));
  t.left_out = from;
  st.relay_left -= t.text.size();
  st.relay_left = 0;  // once anything is left out, nothing more is shown
  return t;
}

std::string left_out_line(std::string_view what, size_t bytes) {
  return "  [" + std::to_string(bytes) + " bytes of " + std::string(what) +
         " left out: the job's " + mib(kJobBudget) + " of customer text in the log are spent]";
}

std::string budgeted(std::string_view what, std::string_view text, std::string_view prefix) {
  Taken t = take(text);
  std::string out;
  // The notice comes before the kept tail, as the tail is the end of the text.
  if (t.left_out > 0) out = left_out_line(what, t.left_out);
  std::string framed = frame(t.text, prefix);
  if (!framed.empty()) {
    if (!out.empty()) out += '\n';
    out += framed;
  }
  return out;
}

std::string budgeted_tail(std::string_view what, std::string_view text, size_t dropped,
                          std::string_view note_prefix) {
  // An empty text spends no budget and writes no notice, even when dropped is above 0.
  if (text.empty()) return "";
  Taken t = take(text);
  std::string out;
  if (t.left_out > 0) {
    // The notice counts the bytes dropped before this call as well as those take left out here.
    out = left_out_line(what, dropped + t.left_out);
  } else if (dropped > 0) {
    out = std::string(note_prefix) + proc::dropped_line(what, dropped, text.size());
  }
  std::string framed = frame(t.text);
  if (!framed.empty()) {
    if (!out.empty()) out += '\n';
    out += framed;
  }
  return out;
}

size_t failures_left() {
  proc::ProcessState& st = proc::process_state();
  std::lock_guard<std::mutex> lock(st.relay_mu);
  return st.failures_left;
}

void set_failures_left(size_t bytes) {
  proc::ProcessState& st = proc::process_state();
  std::lock_guard<std::mutex> lock(st.relay_mu);
  st.failures_left = bytes;
}

bool keep_failure_text(size_t bytes) {
  proc::ProcessState& st = proc::process_state();
  std::lock_guard<std::mutex> lock(st.relay_mu);
  if (bytes <= st.failures_left) {
    st.failures_left -= bytes;
    return true;
  }
  // Once one text does not fit, the budget is zeroed, so a later, smaller text is refused too.
  st.failures_left = 0;
  return false;
}

}  // namespace vm::relay
