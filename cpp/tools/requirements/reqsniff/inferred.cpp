// The packages a repository's source imports: one walk of its .py entries,
// one parse per file, a native walk of the statement lists for import
// nodes, and set lookups against the standard library and the
// repository's own names.
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/fsutil.hpp"
#include "common/pyutil.hpp"
#include "common/srcdecode.hpp"
#include "common/text.hpp"
#include "tools/requirements/reqsniff/reqsniff.hpp"

namespace vm::reqsniff {

const char* const kStdlibFallback[] = {
    "abc", "argparse", "ast", "asyncio", "builtins", "collections", "configparser", "contextlib", "copy",
    "csv", "ctypes", "dataclasses", "datetime", "decimal", "difflib", "dis", "email", "enum", "fnmatch",
    "fractions", "ftplib", "functools", "gc", "getopt", "getpass", "gettext", "glob", "gzip", "hashlib",
    "heapq", "hmac", "html", "http", "idlelib", "importlib", "inspect", "io", "ipaddress", "itertools", "json",
    "keyword", "linecache", "locale", "logging", "mailbox", "math", "mimetypes", "mmap", "multiprocessing",
    "numbers", "operator", "optparse", "os", "pathlib", "pdb", "pickle", "pkgutil", "platform", "plistlib",
    "poplib", "posixpath", "pprint", "profile", "pstats", "py_compile", "pydoc", "queue", "random", "re",
    "readline", "reprlib", "rlcompleter", "runpy", "sched", "secrets", "select", "selectors", "shelve",
    "shutil", "signal", "smtplib", "socket", "sqlite3", "ssl", "stat", "statistics", "string", "struct",
    "subprocess", "symtable", "sys", "sysconfig", "tarfile", "tempfile", "textwrap", "threading", "time",
    "timeit", "token", "tokenize", "tomllib", "trace", "traceback", "tracemalloc", "types", "typing",
    "unittest", "urllib", "uu", "uuid", "venv", "warnings", "wave", "weakref", "webbrowser", "wsgiref", "xml",
    "zipapp", "zipfile", "zipimport", "zlib",
};
const size_t kStdlibFallbackCount = sizeof(kStdlibFallback) / sizeof(kStdlibFallback[0]);

namespace {

py::object& native_get_imports() {
  static py::object* fn = new py::object();  // kept for the interpreter's lifetime
  return *fn;
}

// ---- the import scan -------------------------------------------------------------

// Import statements stand only in statement lists: the bodies of modules,
// compound statements, exception handlers and match cases. Walking those
// lists reaches every Import and ImportFrom node that ast.walk reaches.
class ImportScanner {
 public:
  static ImportScanner& shared() {
    static ImportScanner* s = new ImportScanner();
    return *s;
  }

  // Adds the top-level name of every absolute import under `tree` to `names`.
  void scan(PyObject* tree, PyObject* names) {
    std::vector<PyObject*> stack{tree};
    while (!stack.empty()) {
      PyObject* node = stack.back();
      stack.pop_back();
      PyTypeObject* t = Py_TYPE(node);
      if (t == import_) {
        add_import(node, names);
        continue;
      }
      if (t == import_from_) {
        add_import_from(node, names);
        continue;
      }
      for (PyObject* field : statement_fields(t)) {
        py::object value = get(node, field);
        if (!value || !PyList_Check(value.ptr())) continue;
        Py_ssize_t n = PyList_GET_SIZE(value.ptr());
        // The tree holds its lists, and nothing changes it while it is
        // scanned: borrowed items stay valid.
        for (Py_ssize_t i = 0; i < n; ++i) stack.push_back(PyList_GET_ITEM(value.ptr(), i));
      }
    }
  }

 private:
  ImportScanner() {
    py::module_ ast = py::module_::import("ast");
    import_ = reinterpret_cast<PyTypeObject*>(py::object(ast.attr("Import")).release().ptr());
    import_from_ = reinterpret_cast<PyTypeObject*>(py::object(ast.attr("ImportFrom")).release().ptr());
    for (const char* f : {"body", "orelse", "finalbody", "handlers", "cases"})
      list_fields_.push_back(PyUnicode_InternFromString(f));
    names_ = PyUnicode_InternFromString("names");
    name_ = PyUnicode_InternFromString("name");
    module_ = PyUnicode_InternFromString("module");
    level_ = PyUnicode_InternFromString("level");
  }

  static py::object get(PyObject* node, PyObject* attr) {
    PyObject* v = PyObject_GetAttr(node, attr);
    if (!v) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
      PyErr_Clear();
      return py::object();
    }
    return py::reinterpret_steal<py::object>(v);
  }

  // The statement-list fields a node class declares (from its _fields).
  const std::vector<PyObject*>& statement_fields(PyTypeObject* t) {
    auto it = fields_.find(t);
    if (it != fields_.end()) return it->second;
    std::vector<PyObject*> found;
    PyObject* declared = PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "_fields");
    if (declared) {
      for (PyObject* f : list_fields_) {
        int r = PySequence_Contains(declared, f);
        if (r < 0) PyErr_Clear();
        if (r == 1) found.push_back(f);
      }
      Py_DECREF(declared);
    } else {
      PyErr_Clear();
    }
    return fields_.emplace(t, std::move(found)).first->second;
  }

  // name up to its first "."
  static void add_head(PyObject* name, PyObject* names) {
    if (!PyUnicode_Check(name)) return;
    Py_ssize_t len = PyUnicode_GET_LENGTH(name);
    Py_ssize_t dot = PyUnicode_FindChar(name, '.', 0, len, 1);
    if (dot == -2) throw py::error_already_set();
    py::object head = dot < 0 ? py::reinterpret_borrow<py::object>(name)
                              : py::reinterpret_steal<py::object>(PyUnicode_Substring(name, 0, dot));
    if (!head) throw py::error_already_set();
    if (PySet_Add(names, head.ptr()) < 0) throw py::error_already_set();
  }

  void add_import(PyObject* node, PyObject* names) {
    py::object aliases = get(node, names_);
    if (!aliases || !PyList_Check(aliases.ptr())) return;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(aliases.ptr()); ++i) {
      py::object name = get(PyList_GET_ITEM(aliases.ptr(), i), name_);
      if (name) add_head(name.ptr(), names);
    }
  }

  void add_import_from(PyObject* node, PyObject* names) {
    py::object level = get(node, level_);
    if (!level || !PyLong_Check(level.ptr()) || PyLong_AsLong(level.ptr()) != 0) return;
    py::object module = get(node, module_);
    if (!module || !PyUnicode_Check(module.ptr()) || PyUnicode_GET_LENGTH(module.ptr()) == 0) return;
    add_head(module.ptr(), names);
  }

  PyTypeObject* import_ = nullptr;
  PyTypeObject* import_from_ = nullptr;
  std::vector<PyObject*> list_fields_;
  PyObject* names_;
  PyObject* name_;
  PyObject* module_;
  PyObject* level_;
  std::unordered_map<PyTypeObject*, std::vector<PyObject*>> fields_;
};

// ---- the walk ------------------------------------------------------------------------

// One walked entry: a name matching "*.py" at any depth below the root, in a
// folder reached without passing a link or a skipped folder.
struct Entry {
  const std::string& path;                   // file-system path
  const std::vector<py::object>& folders;    // folder names below the root
  const std::string& name;                   // file-system name
  const fs::DirEntry& info;
};

bool is_py_name(const std::string& name) { return name.size() >= 3 && name.compare(name.size() - 3, 3, ".py") == 0; }

// Walks like Path.rglob("*.py"): folders entered unless they are links, every
// matching entry yielded (files, folders, links, broken links). An entry is
// left out when a component below the root, its own name included, is a
// member of `skip`; a skipped folder is therefore not entered at all.
class Walk {
 public:
  Walk(py::object skip, std::function<void(const Entry&)> fn) : skip_(std::move(skip)), fn_(std::move(fn)) {}

  void run(const std::string& root) {
    std::vector<py::object> folders;
    dir(root, folders);
  }

 private:
  bool skipped(const py::object& name) {
    int r = PySequence_Contains(skip_.ptr(), name.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
  }

  void dir(const std::string& path, std::vector<py::object>& folders) {
    auto entries = fs::scandir(path);
    if (!entries) return;
    for (const fs::DirEntry& e : *entries) {
      std::string child = fs::join(path, e.name);
      bool py = is_py_name(e.name);
      bool enter = e.is_dir && !e.is_symlink;
      if (!py && !enter) continue;
      py::object name = text::fs_to_py(e.name);
      if (skipped(name)) continue;
      if (py) fn_(Entry{child, folders, e.name, e});
      if (enter) {
        folders.push_back(name);
        dir(child, folders);
        folders.pop_back();
      }
    }
  }

  py::object skip_;
  std::function<void(const Entry&)> fn_;
};

// A walked entry may be read when it is a regular file inside the root: a
// plain entry is (the walk never passes a link), a link only when its target
// resolves inside.
bool readable(const Entry& e, const std::string& root_resolved) {
  if (!e.info.is_symlink) return e.info.is_file;
  return e.info.is_file && fs::is_within_resolved(root_resolved, fs::realpath(e.path));
}

// Path.stem of a name ending in ".py"
py::str stem(const std::string& name) {
  if (name.size() > 3) return text::fs_to_py(std::string_view(name).substr(0, name.size() - 3));
  return text::fs_to_py(name);
}

// repo_path.rglob must exist: a plain string fails here, as at the first
// path operation of the walk.
void require_path(const py::object& repo_path) { (void)py::getattr(repo_path, "rglob"); }

bool contains(const py::object& container, PyObject* item) {
  int r = PySequence_Contains(container.ptr(), item);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

}  // namespace

void set_native_get_imports(py::object fn) { native_get_imports() = std::move(fn); }

bool scan_imports(const std::string& path, py::handle filename, PyObject* names, bool nofollow,
                  bool on_large_stack) {
  try {
    // A source past the cap of those the runner reads is passed over (its
    // parse would take a couple of hundred times its size): its imports are
    // not inferred.
    struct stat st;
    if ((nofollow ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st)) == 0 &&
        !srcdecode::size_fault(st.st_size).empty())
      return false;
    std::string raw;
    if (read_regular(path, raw, nofollow, false) != ReadResult::Ok) return false;
    if (!srcdecode::size_fault(static_cast<long long>(raw.size())).empty()) return false;
    std::string text = text::universal_newlines(raw);
    // A file saved with a byte-order mark is valid Python: the interpreter
    // skips the mark, and so does this scan (parsing the mark as text would
    // fail and lose the file's imports).
    size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    PyObject* s = PyUnicode_DecodeUTF8(text.data() + start, static_cast<Py_ssize_t>(text.size() - start), "ignore");
    if (!s) throw py::error_already_set();
    py::str source = py::reinterpret_steal<py::str>(s);
    static py::object* parse = new py::object(py::module_::import("ast").attr("parse"));
    py::set found;
    // Parsing, scanning and dropping the tree all happen on the large
    // stack: freeing a deeply nested tree recurses too.
    auto work = [&] {
      py::object tree = (*parse)(source, filename);
      ImportScanner::shared().scan(tree.ptr(), found.ptr());
    };
    if (on_large_stack) {
      work();
    } else {
      stackworker::run_parsing(text.size(), nullptr, work);
    }
    for (py::handle name : found)
      if (PySet_Add(names, name.ptr()) < 0) throw py::error_already_set();
    return true;
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
    return false;
  }
}

py::set get_imports_from_file(const py::object& file_path) {
  py::set names;
  std::string path;
  py::object filename;
  try {
    (void)py::getattr(file_path, "read_text");  // a path object is required; a string fails here
    path = text::fspath(file_path);
    filename = py::str(file_path);
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
    return names;
  }
  scan_imports(path, filename, names.ptr(), false, false);
  return names;
}

py::set get_internal_modules(const py::object& module, const py::object& repo_path) {
  require_path(repo_path);
  std::string root = text::fspath(repo_path);
  py::set internal;
  Walk walk(module.attr("SKIP_DIRS"), [&](const Entry& e) {
    if (PySet_Add(internal.ptr(), stem(e.name).ptr()) < 0) throw py::error_already_set();
    for (const py::object& f : e.folders)
      if (PySet_Add(internal.ptr(), f.ptr()) < 0) throw py::error_already_set();
  });
  walk.run(root);
  return internal;
}

py::object get_stdlib_names(const py::object& module) {
  (void)module;
  py::module_ sys = py::module_::import("sys");
  if (py::hasattr(sys, "stdlib_module_names")) return sys.attr("stdlib_module_names");
  py::set names;
  for (size_t i = 0; i < kStdlibFallbackCount; ++i) names.add(py::str(kStdlibFallback[i]));
  return names;
}

py::list infer_requirements(const py::object& module, const py::object& repo_path) {
  py::object stdlib = module.attr("_get_stdlib_names")();
  py::object internal = module.attr("_get_internal_modules")(repo_path);

  require_path(repo_path);
  std::string root = text::fspath(repo_path);
  std::string root_resolved = fs::realpath(root);
  py::set all_imports;
  py::object scan_fn = module.attr("get_imports_from_file");
  bool native = scan_fn.is(native_get_imports());
  // With the module's own scan, the walk only lists the files; they are then
  // all read and parsed on one large-stack thread, one hand-over for the
  // whole repository instead of two per file.
  struct Readable {
    std::string path;
    bool symlink;
  };
  std::vector<Readable> files;
  Walk walk(module.attr("SKIP_DIRS"), [&](const Entry& e) {
    if (!readable(e, root_resolved)) return;
    if (native) {
      files.push_back({e.path, e.info.is_symlink});
      return;
    }
    py::object p = repo_path;
    for (const py::object& f : e.folders) p = p.attr("joinpath")(f);
    py::object found = scan_fn(p.attr("joinpath")(text::fs_to_py(e.name)));
    all_imports.attr("update")(found);
  });
  walk.run(root);
  if (!files.empty()) {
    // Handed over in batches of a few MiB of source: between them a stop
    // request (Ctrl-C, SIGTERM), which only this thread can act on, is
    // handled, so a repository of many large sources does not hold it.
    constexpr long long kBatchBytes = 4LL << 20;
    stackworker::StackWorker worker;
    for (size_t at = 0; at < files.size();) {
      size_t end = at;
      long long bytes = 0;
      while (end < files.size() && (end == at || bytes < kBatchBytes)) {
        struct stat st;
        if (::stat(files[end].path.c_str(), &st) == 0) bytes += st.st_size;
        ++end;
      }
      worker.run([&] {
        for (size_t i = at; i < end; ++i)
          scan_imports(files[i].path, text::fs_to_py(files[i].path), all_imports.ptr(), !files[i].symlink, true);
      });
      at = end;
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
  }

  py::object table = module.attr("IMPORT_TO_PIP");
  py::set packages;
  for (py::handle name : all_imports) {
    if (contains(stdlib, name.ptr()) || contains(internal, name.ptr())) continue;
    py::object pip;
    if (contains(table, name.ptr())) {
      PyObject* v = PyObject_GetItem(table.ptr(), name.ptr());
      if (!v) throw py::error_already_set();
      pip = py::reinterpret_steal<py::object>(v);
    } else {
      pip = py::reinterpret_borrow<py::object>(name);
    }
    if (PySet_Add(packages.ptr(), pip.ptr()) < 0) throw py::error_already_set();
  }
  PyObject* l = PySequence_List(packages.ptr());
  if (!l) throw py::error_already_set();
  py::list out = py::reinterpret_steal<py::list>(l);
  if (PyList_Sort(out.ptr()) < 0) throw py::error_already_set();
  return out;
}

}  // namespace vm::reqsniff
