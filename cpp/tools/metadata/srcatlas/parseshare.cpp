/*
 * Finds launchscan's parse-facts API as a capsule in the interpreter-state dict, importing
 * launchscan when the capsule is absent, then checks its ABI and struct size. The API pointer is
 * cached per process. share_file_parse passes a parsed tree and its stat to that API, and
 * share_path reads and parses one file first.
 */
#include "tools/metadata/srcatlas/parseshare.hpp"

#include <cerrno>
#include <optional>

#include "common/fsutil.hpp"
#include "common/pyparse.hpp"
#include "common/pyutil.hpp"
#include "common/srcdecode.hpp"
#include "common/text.hpp"
#include "tools/metadata/srcatlas/astwalk.hpp"

namespace vm::srcatlas {

namespace {

// Cached by parse_facts_api. It stays nullptr after a non-required failure, so the next call tries
// the fetch again.
const launchscan::ParseFactsApi* fetched = nullptr;

const launchscan::ParseFactsApi* fetch() {
  PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (!dict) throw py::error_already_set();
  PyObject* cap = PyDict_GetItemString(dict, launchscan::kParseFactsKey);  // borrowed
  if (!cap) {
    // launchscan places it there when it loads.
    py::module_::import("tools.requirements.launchscan");
    cap = PyDict_GetItemString(dict, launchscan::kParseFactsKey);
    if (!cap)
      py_util::raise(PyExc_ImportError, "tools.requirements.launchscan did not provide its parse facts");
  }
  void* p = PyCapsule_GetPointer(cap, launchscan::kParseFactsCapsule);
  if (!p) throw py::error_already_set();
  auto* api = static_cast<const launchscan::ParseFactsApi*>(p);
  // Both the ABI number and the ParsedFile size must match, so a launchscan with a different
  // layout is refused.
  if (api->abi != launchscan::kParseFactsAbi || api->parsed_file_size != sizeof(launchscan::ParsedFile))
    py_util::raise(PyExc_ImportError, "tools.requirements.launchscan is from another build than tools.metadata.srcatlas");
  return api;
}

}  // namespace

const launchscan::ParseFactsApi* parse_facts_api(bool required) {
  if (fetched) return fetched;
  try {
    fetched = fetch();
  } catch (py::error_already_set& e) {
    // Without `required`, only Exception-derived errors give nullptr; others such as
    // KeyboardInterrupt still propagate.
    if (required || !e.matches(PyExc_Exception)) throw;
  }
  return fetched;
}

void share_file_parse(const std::string& path, const struct stat& st, PyObject* tree) {
  if (!tree) return;
  const launchscan::ParseFactsApi* api = parse_facts_api(false);
  if (api && api->share(path, st, tree) != 0) throw py::error_already_set();
}

void share_path(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) py_util::raise_oserror(errno, path);
  std::optional<std::string> text = srcdecode::read(path);
  std::optional<py::object> tree;
  // An undecodable file leaves `tree` empty, so share_file_parse gets nullptr and keeps nothing.
  if (text) pyparse::with_big_stack([&] { tree = parse_or_none(*text); });
  share_file_parse(path, st, tree ? tree->ptr() : nullptr);
}

}  // namespace vm::srcatlas
