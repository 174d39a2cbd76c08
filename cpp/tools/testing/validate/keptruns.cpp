/*
 * Stores one script run as a file: a magic line, a header of twelve space-separated numbers, the
 * key, the two output tails, then the raw 64-bit line digests. parse accepts such a file only when
 * every size adds up and the key matches. Store maps a key to file names through name_of. put
 * writes each run under the key's name plus the process id and a counter. take_new lists that
 * key's files in sorted order, skips the names already in `seen`, and reads each within a size
 * cap. hold takes one flock per key on a separate ".lock" file.
 */
#include "tools/testing/validate/keptruns.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <pybind11/pybind11.h>

#include "common/linedigest.hpp"
#include "common/pyutil.hpp"

namespace vm::validate::keptruns {

namespace py = pybind11;
using shownout::ShownRun;

namespace {

// The runs' form: a file of another (an earlier one, whose runs carry no
// digests of the lines before their tails) is not read.
constexpr std::string_view kMagic = "velmora unchanged run 2\n";
// A stream's kept tail is at most 1 MiB (proc's tails), and the digests of
// the lines before it at most linedigest::kMaxLines; a file past both
// streams', its header and its key is no run of ours.
constexpr size_t kTailsCap = size_t{2} << 20;
// Both streams' digest lists at their largest; kKeyCap bounds the keys that put keeps and take_new
// looks for.
constexpr size_t kLinesCap = 2 * linedigest::kMaxLines * sizeof(uint64_t);
constexpr size_t kKeyCap = size_t{64} << 10;

// The key's name among the files: 128 bits of it in hex (the file holds the
// key itself, which is checked on reading).
std::string name_of(const std::string& key) {
  // Two 64-bit digests of the key, from different starting states, printed as 16 hex digits each,
  // give a 32-character name. A name shared by two keys is caught when parse compares the stored
  // key.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx%016llx",
                static_cast<unsigned long long>(linedigest::feed(linedigest::kStart, key)),
                static_cast<unsigned long long>(linedigest::feed(0x9e3779b97f4a7c15ULL, key)));
  return buf;
}

// A process-wide counter; together with the process id it gives each put a file name unused by any
// other put.
std::atomic<unsigned long long> g_seq{0};

// One whole number of the header, read from `p` up to a space or the line end.
bool number(const char*& p, const char* end, unsigned long long& out, bool is_signed = false, long long* sv = nullptr) {
  const char* q = p;
  bool neg = false;
  if (is_signed && q < end && *q == '-') {
    neg = true;
    ++q;
  }
  if (q == end || *q < '0' || *q > '9') return false;
  unsigned long long v = 0;
  for (; q < end && *q >= '0' && *q <= '9'; ++q) {
    // Stops before v * 10 + 9 could wrap around.
    if (v > (~0ULL - 9) / 10) return false;
    v = v * 10 + static_cast<unsigned>(*q - '0');
  }
  if (q == end || (*q != ' ' && *q != '\n')) return false;
  if (is_signed) {
    if (v > static_cast<unsigned long long>(INT32_MAX) + 1) return false;
    *sv = neg ? -static_cast<long long>(v) : static_cast<long long>(v);
  }
  out = v;
  p = q + 1;
  return true;
}

}  // namespace

// The header's field order must match the order parse reads. The digests are appended as raw bytes
// in the machine's byte order.
std::string serialize(const std::string& key, const ShownRun& run) {
  std::string out(kMagic);
  out += std::to_string(key.size()) + ' ' + std::to_string(run.returncode) + ' ' + std::to_string(run.out.size()) +
         ' ' + std::to_string(run.out_dropped) + ' ' + std::to_string(run.out_digest) + ' ' +
         std::to_string(run.err.size()) + ' ' + std::to_string(run.err_dropped) + ' ' +
         std::to_string(run.err_digest) + ' ' + (run.out_lines_known ? "1 " : "0 ") +
         std::to_string(run.out_lines.size()) + ' ' + (run.err_lines_known ? "1 " : "0 ") +
         std::to_string(run.err_lines.size()) + '\n';
  out += key;
  out += run.out;
  out += run.err;
  for (const auto* v : {&run.out_lines, &run.err_lines})
    out.append(reinterpret_cast<const char*>(v->data()), v->size() * sizeof(uint64_t));
  return out;
}

std::optional<ShownRun> parse(const std::string& key, const std::string& data) {
  if (data.compare(0, kMagic.size(), kMagic) != 0) return std::nullopt;
  const char* p = data.data() + kMagic.size();
  const char* end = data.data() + data.size();
  // The header must end in a newline; the bytes after it are the body.
  const char* header_end = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
  if (!header_end) return std::nullopt;
  unsigned long long key_size, rc_u, out_size, out_dropped, out_digest, err_size, err_dropped, err_digest, out_known,
      out_lines, err_known, err_lines;
  long long rc = 0;
  const char* h = p;
  const char* hend = header_end + 1;
  // h != hend rejects a header with anything after the twelfth number's newline.
  if (!number(h, hend, key_size) || !number(h, hend, rc_u, true, &rc) || !number(h, hend, out_size) ||
      !number(h, hend, out_dropped) || !number(h, hend, out_digest) || !number(h, hend, err_size) ||
      !number(h, hend, err_dropped) || !number(h, hend, err_digest) || !number(h, hend, out_known) ||
      !number(h, hend, out_lines) || !number(h, hend, err_known) || !number(h, hend, err_lines) || h != hend)
    return std::nullopt;
  // The known flags must be 0 or 1, and digests may be present only when their flag is 1.
  if (out_known > 1 || err_known > 1 || out_lines > linedigest::kMaxLines || err_lines > linedigest::kMaxLines ||
      (!out_known && out_lines) || (!err_known && err_lines))
    return std::nullopt;
  const size_t lines_size = static_cast<size_t>(out_lines + err_lines) * sizeof(uint64_t);
  if (rc < INT32_MIN || rc > INT32_MAX) return std::nullopt;
  const size_t body = static_cast<size_t>(end - hend);
  // Each size is checked against the body on its own before the sum, so the sum cannot wrap, and
  // it must equal the body exactly.
  if (key_size > body || out_size > body || err_size > body || lines_size > body ||
      key_size + out_size + err_size + lines_size != body)
    return std::nullopt;
  if (std::string_view(hend, key_size) != key) return std::nullopt;
  ShownRun run;
  run.returncode = static_cast<int>(rc);
  run.out.assign(hend + key_size, out_size);
  run.err.assign(hend + key_size + out_size, err_size);
  run.out_dropped = static_cast<size_t>(out_dropped);
  run.err_dropped = static_cast<size_t>(err_dropped);
  run.out_digest = out_digest;
  run.err_digest = err_digest;
  const char* at = hend + key_size + out_size + err_size;
  run.out_lines.resize(static_cast<size_t>(out_lines));
  run.err_lines.resize(static_cast<size_t>(err_lines));
  std::memcpy(run.out_lines.data(), at, run.out_lines.size() * sizeof(uint64_t));
  std::memcpy(run.err_lines.data(), at + run.out_lines.size() * sizeof(uint64_t), run.err_lines.size() * sizeof(uint64_t));
  run.out_lines_known = out_known == 1;
  run.err_lines_known = err_known == 1;
  return run;
}

// An unset or empty variable gives nullopt without setting `why`; errors of the exception family
// from opening the folder become `why`, and any other error propagates.
std::optional<Store> Store::from_environment(std::string* why) {
  const char* place = std::getenv(kVariable);
  if (!place || !*place) return std::nullopt;
  try {
    return Store(fs::RootDir(place));
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
    if (why) *why = py::str(e.value()).cast<std::string>();
    return std::nullopt;
  }
}

std::vector<ShownRun> Store::take_new(const std::string& key, std::set<std::string>& seen, size_t most) {
  std::vector<ShownRun> got;
  if (key.size() > kKeyCap) return got;
  // The '-' keeps run files apart from the key's "<name>.lock" file.
  const std::string prefix = name_of(key) + "-";
  auto listing = fs::scandir(dir_.path());
  if (!listing) return got;
  std::vector<std::string> names;
  for (const auto& e : *listing)
    if (e.name.size() > prefix.size() + 4 && e.name.compare(0, prefix.size(), prefix) == 0 &&
        e.name.compare(e.name.size() - 4, 4, ".run") == 0 && !seen.count(e.name))
      names.push_back(e.name);
  std::sort(names.begin(), names.end());  // the same order in every group
  for (const auto& name : names) {
    // Names past `most` are not added to `seen`, so a later call reads them.
    if (got.size() >= most) break;
    // Named before reading, so a file that cannot be read or parsed is not tried again.
    seen.insert(name);
    std::string data;
    try {
      // The cap allows 300 bytes for the header on top of the magic line, the key, the tails and
      // the digests.
      data = fs::read_bounded(dir_, name, kMagic.size() + 300 + key.size() + kTailsCap + kLinesCap);
    } catch (py::error_already_set& e) {
      if (!py_util::is_exception_family(e)) throw;
      continue;
    }
    if (auto run = parse(key, data)) got.push_back(std::move(*run));
  }
  return got;
}

bool Store::put(const std::string& key, const ShownRun& run, std::set<std::string>& seen, std::string* why) {
  // These limits keep every file put writes within the cap take_new reads with and within parse's
  // digest count limit.
  if (key.size() > kKeyCap || run.out.size() + run.err.size() > kTailsCap ||
      run.out_lines.size() > linedigest::kMaxLines || run.err_lines.size() > linedigest::kMaxLines) {
    if (why) *why = "too large to keep";
    return false;
  }
  const std::string name = name_of(key) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++g_seq) + ".run";
  try {
    fs::BeneathWrite how;
    how.mode = 0600;
    fs::write_beneath(dir_, name, serialize(key, run), how);
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
    if (why) *why = py::str(e.value()).cast<std::string>();
    return false;
  }
  // Naming its own file in `seen` keeps this caller's take_new from reading back a run it already
  // has.
  seen.insert(name);
  return true;
}

Store::Hold::~Hold() {
  for (int fd : fds_) ::close(fd);  // closing lets go of the lock
}

Store::Hold Store::hold(std::vector<std::string> keys) {
  std::vector<std::string> names;
  // Sorting and removing duplicates lets a key given twice be locked once; two opens of one lock
  // file in this process would block each other under flock.
  for (const auto& k : keys) names.push_back(name_of(k) + ".lock");
  // Taken in one order by every group: no two wait on each other.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  Hold held;
  for (const auto& name : names) {
    int fd = ::openat(dir_.fd(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    // A lock file that cannot be opened leaves its key unlocked instead of failing the hold.
    if (fd < 0) continue;
    for (;;) {
      int r, err;
      {
        // Releases the GIL during the blocking wait so other Python threads keep running.
        py::gil_scoped_release nogil;
        r = ::flock(fd, LOCK_EX);
        err = errno;
      }
      if (r == 0) break;
      // Any error other than EINTR drops this key's lock and moves on.
      if (err != EINTR) {
        ::close(fd);
        fd = -1;
        break;
      }
      // After EINTR, Python's signal handlers run. If one raises, this descriptor is closed, and
      // the locks already in `held` are released when it is destroyed during unwinding.
      if (PyErr_CheckSignals() != 0) {
        ::close(fd);
        throw py::error_already_set();
      }
    }
    if (fd >= 0) held.fds_.push_back(fd);
  }
  return held;
}

}  // namespace vm::validate::keptruns
