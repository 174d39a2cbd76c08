/*
 * Gives the scan its file-level steps: reading a source file as text, parsing it, walking a
 * repository for .py files, ordering relative paths, and naming why a file counts as an entry
 * script. read_source decodes as the interpreter does, or as UTF-8 with replacement when that
 * fails; the two parse_file forms parse either on the calling thread or on a given StackWorker.
 * list_py_files walks folders depth first without entering symlinked folders; path_less orders
 * paths component by component, comparing code points decoded as file-system names.
 */
#include "scan.hpp"

#include <algorithm>

#include "common/fsutil.hpp"
#include "common/pyparse.hpp"
#include "common/srcdecode.hpp"
#include "common/text.hpp"

namespace vm::launchscan {

namespace {

template <size_t N>
bool in_table(const std::array<const char*, N>& table, std::string_view s) {
  // Linear search with exact, case-sensitive matching.
  for (const char* t : table)
    if (s == t) return true;
  return false;
}

// A name that is exactly ".py" also counts.
bool ends_with_py(std::string_view name) { return name.size() >= 3 && name.substr(name.size() - 3) == ".py"; }

// The next code point of a file-system name as the interpreter decodes it
// (UTF-8, each byte outside a valid sequence escaped to U+DC80..U+DCFF).
char32_t next_fs_cp(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  auto cont = [&](size_t k, unsigned char lo, unsigned char hi) { return k < s.size() && b(k) >= lo && b(k) <= hi; };
  // Only shortest, well-formed sequences are taken: lead bytes 0x80 to 0xC1 and above 0xF4,
  // overlong forms (E0 needs A0 or more, F0 needs 90 or more), surrogates (ED stops at 9F) and
  // values past U+10FFFF (F4 stops at 8F) all fail here.
  size_t len = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    if (cont(i + 1, 0x80, 0xBF)) len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (cont(i + 1, lo, hi) && cont(i + 2, 0x80, 0xBF)) len = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (cont(i + 1, lo, hi) && cont(i + 2, 0x80, 0xBF) && cont(i + 3, 0x80, 0xBF)) len = 4;
  }
  if (len == 0) {
    ++i;
    // A failed lead byte is consumed alone; only bytes from 0x80 reach here, so 0xFF gives U+DCFF
    // and the range is U+DC80 to U+DCFF.
    return 0xDC00 + c;
  }
  char32_t cp;
  if (len == 2) {
    // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    cp = (static_cast<char32_t>(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
  } else if (len == 3) {
    cp = (static_cast<char32_t>(c & 0x0F) << 12) | (static_cast<char32_t>(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
  } else {
    cp = (static_cast<char32_t>(c & 0x07) << 18) | (static_cast<char32_t>(b(i + 1) & 0x3F) << 12) |
         (static_cast<char32_t>(b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  }
  i += len;
  return cp;
}

int compare_component(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    // Two ASCII bytes compare directly; otherwise both sides decode one code point each, so the
    // order matches comparing the decoded names, with escaped bytes at U+DC80 and up.
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb) return ca < cb ? -1 : 1;
      ++i;
      ++j;
      continue;
    }
    char32_t x = next_fs_cp(a, i), y = next_fs_cp(b, j);
    if (x != y) return x < y ? -1 : 1;
  }
  // When one name is a prefix of the other, the shorter sorts first.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace

bool is_skip_dir(std::string_view name) { return in_table(kSkipDirs, name); }

py::str read_source(const std::string& path) {
  // A file past the cap of sources the runner reads is taken as empty: it
  // starts nothing and imports nothing that the scan could follow.
  struct stat st;
  // The size is checked from stat before reading, so an oversized file is never loaded; the second
  // check covers a failed stat or a file that grew.
  if (::stat(path.c_str(), &st) == 0 && !vm::srcdecode::size_fault(st.st_size).empty()) return py::str("");
  std::string raw = vm::fs::read_file(path);
  if (!vm::srcdecode::size_fault(static_cast<long long>(raw.size())).empty()) return py::str("");
  if (std::optional<std::string> text = vm::srcdecode::decode(raw)) return vm::text::to_py(*text);
  // Never fails on the encoding: undecodable bytes become U+FFFD.
  std::string text = vm::text::universal_newlines(raw);
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

std::optional<py::object> parse_file(const std::string& path) {
  py::str source = read_source(path);
  return vm::pyparse::try_parse(source);
}

std::optional<py::object> parse_file(const std::string& path, vm::stackworker::StackWorker& worker) {
  py::str source = read_source(path);
  return worker.try_parse(source);
}

std::vector<PyFile> list_py_files(const std::string& root) {
  std::vector<PyFile> out;
  // Folders still to list, as paths relative to the root; the top of the
  // stack is listed next, so sub-folders are pushed in reverse.
  std::vector<std::string> stack{""};
  while (!stack.empty()) {
    std::string rel = std::move(stack.back());
    stack.pop_back();
    std::string dir = rel.empty() ? root : vm::fs::join(root, rel);
    auto entries = vm::fs::scandir(dir);
    // A folder that cannot be listed is skipped without error.
    if (!entries) continue;
    std::vector<std::string> subdirs;
    for (const auto& e : *entries) {
      std::string child_rel = rel.empty() ? e.name : rel + "/" + e.name;
      // Symlinked files are listed, carrying the flag.
      if (ends_with_py(e.name) && e.is_file) out.push_back({child_rel, e.is_symlink});
      // Symlinked folders are never entered, which keeps the walk from looping; skip names apply
      // at any depth.
      if (e.is_dir && !e.is_symlink && !is_skip_dir(e.name)) subdirs.push_back(std::move(child_rel));
    }
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(std::move(*it));
  }
  return out;
}

// Splitting first makes "a/b.py" sort before "a.py", since "a" is a prefix of "a.py", whereas
// plain byte order would put "a.py" first ('.' is below '/').
bool path_less(std::string_view a, std::string_view b) {
  auto pa = vm::text::split(a, "/"), pb = vm::text::split(b, "/");
  size_t n = std::min(pa.size(), pb.size());
  for (size_t k = 0; k < n; ++k) {
    int c = compare_component(pa[k], pb[k]);
    if (c != 0) return c < 0;
  }
  return pa.size() < pb.size();
}

std::optional<std::string> entry_reason(std::string_view rel, bool has_main) {
  // The checks run in order: main guard, test name, entry folder, exact file name, file name
  // prefix; the first that holds names the reason.
  if (has_main) return std::string(kReasonMainGuard);
  size_t slash = rel.rfind('/');
  std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  // The match is case-sensitive, on the file name only.
  if (name.rfind("test_", 0) == 0 || (name.size() >= 8 && name.substr(name.size() - 8) == "_test.py"))
    return std::string(kReasonTestFile);
  if (slash != std::string_view::npos) {
    std::string_view dirs = rel.substr(0, slash);
    bool hit = false;
    size_t i = 0;
    while (i <= dirs.size()) {
      size_t e = dirs.find('/', i);
      if (e == std::string_view::npos) e = dirs.size();
      if (in_table(kEntryDirs, dirs.substr(i, e - i))) hit = true;
      i = e + 1;
    }
    // Every folder component is checked, but the reason names the immediate parent: "A/b/f.py"
    // with only A listed gives "in b/ directory".
    if (hit) {
      size_t p = dirs.rfind('/');
      std::string_view parent = p == std::string_view::npos ? dirs : dirs.substr(p + 1);
      return "in " + std::string(parent) + "/ directory";
    }
  }
  if (in_table(kEntryFilenames, name)) return "filename " + std::string(name);
  for (const char* p : kEntryFilenamePrefixes)
    if (name.rfind(p, 0) == 0) return "filename " + std::string(name);
  return std::nullopt;
}

}  // namespace vm::launchscan
