/*
 * Keeps the facts of whole-file parses in one process-wide cache, least recently used first out,
 * guarded by a mutex and keyed by the resolved path; an entry is only used while the file's size
 * and nanosecond mtime still match. It serves C++ callers and, through a table of C functions in a
 * capsule that publish places in the interpreter's state dictionary, other extension modules. get
 * tries find and on a miss calls load, which reads the file, parses it with ast.parse on the
 * calling thread, turns the tree into facts with of_tree and keeps them. keep replaces any older
 * entry for the path, adds its byte estimate and evicts from the tail until the total fits the
 * bound.
 */
#include "factstore.hpp"

#include <cerrno>
#include <list>
#include <mutex>
#include <unordered_map>

#include "common/pyutil.hpp"
#include "common/fsutil.hpp"
#include "common/pyparse.hpp"
#include "scan.hpp"

namespace vm::launchscan::factstore {

namespace {

// Beyond this estimate of the memory held, the least recently used facts
// are dropped. The standard library's facts (1,786 files, 31.5 MB of
// source) take about 45 MB.
constexpr size_t kDefaultMaxBytes = size_t{128} << 20;

// Folds seconds and nanoseconds into one count, e.g. tv_sec 2 and tv_nsec 5 give 2000000005.
int64_t mtime_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + static_cast<int64_t>(st.st_mtim.tv_nsec);
}

class Store {
 public:
  ParsedPtr find(const std::string& resolved, const struct stat& st) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.find(resolved);
    if (it == index_.end()) return nullptr;
    Entry& e = *it->second;
    // A stale entry answers nullptr but stays until keep replaces it or eviction drops it.
    if (e.size != st.st_size || e.mtime_ns != mtime_ns(st)) return nullptr;
    // splice moves the node to the front without invalidating the iterator stored in index_.
    lru_.splice(lru_.begin(), lru_, it->second);
    ++stats_.hits;
    return e.facts;
  }

  void keep(const std::string& resolved, const struct stat& st, ParsedPtr facts, bool shared) {
    std::lock_guard<std::mutex> lock(mu_);
    if (shared) {
      ++stats_.shared;
    } else {
      ++stats_.parses;
    }
    auto it = index_.find(resolved);
    // The old entry goes first, so a path maps to one entry and bytes_ never counts it twice.
    if (it != index_.end()) drop(it->second);
    // The entry, its list and index nodes, the path twice and the shared
    // block of the facts.
    size_t bytes = facts->bytes + 2 * (resolved.capacity() + 1) + 160;
    // Worked estimate: facts->bytes 1000 and a path capacity of 15 give 1000 + 2 * 16 + 160 =
    // 1192.
    lru_.push_front({resolved, st.st_size, mtime_ns(st), std::move(facts), bytes});
    index_.emplace(resolved, lru_.begin());
    bytes_ += bytes;
    evict();
  }

  // Passing 0 restores kDefaultMaxBytes; a lower bound evicts at once; the previous bound is
  // returned.
  size_t limit(size_t max_bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t old = max_bytes_;
    max_bytes_ = max_bytes ? max_bytes : kDefaultMaxBytes;
    evict();
    return old;
  }

  Stats stats() {
    std::lock_guard<std::mutex> lock(mu_);
    Stats s = stats_;
    s.entries = lru_.size();
    s.bytes = bytes_;
    return s;
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lru_.clear();
    index_.clear();
    bytes_ = 0;
    // Counters are reset along with the entries.
    stats_ = Stats{};
  }

 private:
  struct Entry {
    std::string path;
    off_t size;
    int64_t mtime_ns;
    ParsedPtr facts;
    size_t bytes;
  };
  using Iter = std::list<Entry>::iterator;

  // The least recently used go first; the newest entry always stays.
  void evict() {
    while (bytes_ > max_bytes_ && lru_.size() > 1) drop(std::prev(lru_.end()));
  }

  void drop(Iter it) {
    bytes_ -= it->bytes;
    // The index is erased while the list node, and so the path key, still exists; erasing the node
    // first would leave it reading a destroyed string.
    index_.erase(it->path);
    lru_.erase(it);
  }

  std::mutex mu_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string, Iter> index_;
  size_t bytes_ = 0;
  size_t max_bytes_ = kDefaultMaxBytes;
  Stats stats_;
};

Store& store() {
  // Plain data only; lives as long as the process.
  static Store* s = new Store();
  return *s;
}

// ast.parse is fetched once and its reference held for the process. A parse failure as judged by
// is_parse_failure gives nullopt; any other Python error is thrown on.
std::optional<py::object> parse_here(py::handle source) {
  static PyObject* parse = [] { return py::object(py::module_::import("ast").attr("parse")).release().ptr(); }();
  PyObject* tree = PyObject_CallOneArg(parse, source.ptr());
  if (tree) return py::reinterpret_steal<py::object>(tree);
  py::error_already_set e;
  if (vm::pyparse::is_parse_failure(e)) return std::nullopt;
  throw e;
}

ParsedPtr load(const std::string& path, const struct stat* st) {
  py::str source = read_source(path);
  std::optional<py::object> tree = parse_here(source);
  // A refused text still yields facts, with parsed false, and they are kept, so the file is not
  // parsed again until its size or mtime changes.
  ParsedPtr facts = of_tree(tree ? tree->ptr() : nullptr);
  if (st) store().keep(vm::fs::realpath(path), *st, facts, false);
  return facts;
}

// A null tree keeps nothing and still returns 0; C++ exceptions become a Python error and -1.
int share_c(const std::string& path, const struct stat& st, PyObject* tree) {
  try {
    if (tree) store().keep(vm::fs::realpath(path), st, of_tree(tree), true);
    return 0;
  } catch (const std::exception&) {
    vm::py_util::set_error_from_current();
  }
  return -1;
}

int facts_c(const std::string& path, const struct stat& st, ParsedPtr* out) {
  try {
    *out = get(path, st);
    return 0;
  } catch (const std::exception&) {
    vm::py_util::set_error_from_current();
  }
  return -1;
}

ParseFactsStats stats_c() { return store().stats(); }
void clear_c() { store().clear(); }
size_t limit_c(size_t max_bytes) { return store().limit(max_bytes); }

// Field order follows ParseFactsApi; the ABI number and sizeof(ParsedFile) let a consumer refuse a
// table from a different build.
const ParseFactsApi kApi{kParseFactsAbi, static_cast<uint32_t>(sizeof(ParsedFile)), &share_c, &facts_c, &stats_c,
                         &clear_c, &limit_c};

}  // namespace

// The estimate takes ParsedFile without its FileFacts member, adds 32 for the shared-count block
// make_shared allocates with it, and adds facts_bytes of the facts.
ParsedPtr of_tree(PyObject* tree) {
  auto p = std::make_shared<ParsedFile>();
  if (tree) {
    p->parsed = true;
    p->facts = read_facts(tree);
  }
  // One block with the shared count.
  p->bytes = sizeof(ParsedFile) - sizeof(FileFacts) + 32 + facts_bytes(p->facts);
  return p;
}

ParsedPtr find(const std::string& path, const struct stat& st) {
  return store().find(vm::fs::realpath(path), st);
}

void keep(const std::string& path, const struct stat& st, ParsedPtr facts) {
  store().keep(vm::fs::realpath(path), st, std::move(facts), false);
}

ParsedPtr get(const std::string& path, const struct stat& st) {
  if (ParsedPtr kept = find(path, st)) return kept;
  return load(path, &st);
}

ParsedPtr get(const std::string& path) {
  struct stat st;
  // Without a status the file is read as before (its error raised), and
  // nothing is kept.
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return load(path, nullptr);
  return get(path, st);
}

Stats stats() { return store().stats(); }
void clear() { store().clear(); }
// The capsule points at the static kApi, so it stays valid for the process; setting the key again
// replaces any earlier capsule.
void publish() {
  PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (!dict) throw py::error_already_set();
  py::capsule cap(static_cast<const void*>(&kApi), kParseFactsCapsule);
  if (PyDict_SetItemString(dict, kParseFactsKey, cap.ptr()) != 0) throw py::error_already_set();
}

}  // namespace vm::launchscan::factstore
