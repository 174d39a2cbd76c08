// A digest of each line of the part of a child's output that its kept tail
// no longer holds: what that part is compared by, line by line
// (shownoutput.hpp), where only its digests are known. A line is the text
// between two "\n" (the "\n" not in it), digested with 64-bit FNV-1a and a
// final mix; the same digest of a kept line's text (`of`) lines the two up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vm::linedigest {

constexpr uint64_t kStart = 14695981039346656037ull;

inline uint64_t step(uint64_t h, unsigned char c) { return (h ^ c) * 1099511628211ull; }

inline uint64_t finish(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

// 64-bit FNV-1a of `bytes` fed on from `h` (kStart for a new digest): what
// a line's digest starts from, and the digest of a whole stream.
inline uint64_t feed(uint64_t h, std::string_view bytes) {
  for (unsigned char c : bytes) h = step(h, c);
  return h;
}

// The digest of one line's text.
inline uint64_t of(std::string_view line) { return finish(feed(kStart, line)); }

// The most lines before a kept tail known by their digests (1 MiB of them
// a stream); a stream with more is known past its tail by its length and
// one digest of it only.
constexpr size_t kMaxLines = size_t{1} << 17;

// The lines of what a tail dropped, fed as it is dropped (in order), then
// ended by the tail that follows it.
class Lines {
 public:
  void dropped(const char* data, size_t n) {
    for (size_t k = 0; k < n; ++k) {
      unsigned char c = static_cast<unsigned char>(data[k]);
      if (c == '\n') {
        end_line();
      } else {
        cur_ = step(cur_, c);
        open_ = true;
      }
    }
  }
  // Ends the lines with the kept tail that follows them: a line begun
  // before it takes the tail's bytes up to its first "\n" (all of them
  // where it holds none). Returns how many of the tail's bytes that line
  // took (its "\n" included): the tail's lines begin after them.
  size_t end(std::string_view tail) {
    size_t took = 0;
    if (open_) {
      size_t nl = tail.find('\n');
      std::string_view rest = tail.substr(0, nl);
      for (unsigned char c : rest) cur_ = step(cur_, c);
      took = nl == std::string_view::npos ? tail.size() : nl + 1;
      end_line();
    }
    return took;
  }
  // Whether every line before the tail is known (not past kMaxLines).
  bool known() const { return !over_; }
  const std::vector<uint64_t>& lines() const { return lines_; }
  std::vector<uint64_t> take() { return std::move(lines_); }

 private:
  void end_line() {
    if (!over_) {
      if (lines_.size() >= kMaxLines) {
        over_ = true;
        std::vector<uint64_t>().swap(lines_);
      } else {
        lines_.push_back(finish(cur_));
      }
    }
    cur_ = kStart;
    open_ = false;
  }
  std::vector<uint64_t> lines_;
  uint64_t cur_ = kStart;
  bool open_ = false;
  bool over_ = false;
};

}  // namespace vm::linedigest
