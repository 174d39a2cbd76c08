/*
 * Reads one Python file as the interpreter decodes it, splits it into function and block entries,
 * and writes a JSON document with each entry's call facts, return flag, global inputs and
 * non-comment line count, plus a file-wide union of the call facts. The file is parsed once, on a
 * worker with a large stack. Entries whose lines FileStatements can place in that tree are
 * analysed on its nodes, refused ones get a return flag, and the rest are analysed from their own
 * text. An optional ExtractSession caches the name tables and repository names between calls and
 * is handed each file's parse.
 */
#include "tools/metadata/srcatlas/extract.hpp"

#include "common/fsutil.hpp"
#include "common/json_writer.hpp"
#include "common/pysource.hpp"
#include "common/pyutil.hpp"
#include "common/relay.hpp"
#include "common/srcdecode.hpp"
#include "common/text.hpp"
#include "tools/metadata/srcatlas/analysis.hpp"
#include "tools/metadata/srcatlas/astwalk.hpp"
#include "tools/metadata/srcatlas/callfacts.hpp"
#include "tools/metadata/srcatlas/entryview.hpp"
#include "tools/metadata/srcatlas/parseshare.hpp"
#include "tools/metadata/srcatlas/scan.hpp"

namespace vm::srcatlas {

namespace {

// Collects every directory name and every ".py" file stem the walk reports into a set, so a name
// seen twice counts once; for example "pkg/util.py" adds "pkg" and "util".
std::unordered_set<std::string> walk_names(const std::string& root) {
  std::unordered_set<std::string> names;
  fs::walk(root, [&](const std::string&, std::vector<std::string>& dirs, std::vector<std::string>& files) {
    for (const auto& d : dirs) names.insert(d);
    for (const auto& f : files)
      if (text::ends_with(f, ".py")) names.insert(f.substr(0, f.size() - 3));
    return true;
  });
  return names;
}

// Built-in method names: one per line, white space around it and blank
// lines ignored.
std::unordered_set<std::string> read_builtin_methods(py::handle path) {
  std::unordered_set<std::string> out;
  std::string content = fs::read_text(text::fspath(path));
  // Each slice runs through its newline, which strip then removes along with surrounding white
  // space; the last line may lack a newline, hence the npos branch. For example "  len \n\nstrip"
  // gives {"len", "strip"}.
  size_t start = 0;
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    size_t end = nl == std::string::npos ? content.size() : nl + 1;
    std::string_view name = text::strip(std::string_view(content).substr(start, end - start));
    if (!name.empty()) out.emplace(name);
    start = end;
  }
  return out;
}

// Bundles the method names read from the file with the callable built-ins and the full built-in
// name set.
NameTables build_tables(py::handle builtin_methods_file) {
  return NameTables{read_builtin_methods(builtin_methods_file), callable_builtins(), builtin_names()};
}

// One entry's raw lines together with everything computed for it; loc is filled from LocCounter.
struct BuiltEntry {
  RawEntry raw;
  CallFacts facts;
  bool has_return = false;
  std::vector<std::string> global_inputs;
  size_t loc = 0;
};

void write_list(json::Writer& w, const std::set<std::string>& items) {
  w.begin_array();
  for (const auto& s : items) w.string(s);
  w.end_array();
}

// Writes six keys into an object the caller has already opened. Imported functions keep their
// first-seen order, while every list is sorted because it comes from a std::set.
void write_calls(json::Writer& w, const CallFacts& f) {
  w.key("imported_modules_used");
  write_list(w, f.modules_used);
  w.key("imported_functions_called");
  w.begin_object();
  for (const auto& [key, methods] : f.imported_funcs.items()) {
    w.key(key);
    write_list(w, methods);
  }
  w.end_object();
  w.key("local_functions_called");
  write_list(w, f.local_calls);
  w.key("built_in_functions_called");
  write_list(w, f.builtin_calls);
  w.key("built_in_methods_called");
  write_list(w, f.builtin_methods);
  w.key("non_built_in_methods_called");
  write_list(w, f.other_methods);
}

void write_entry(json::Writer& w, const BuiltEntry& e) {
  w.begin_object();
  w.key("name");
  w.string(e.raw.name);
  w.key("lines");
  w.begin_array();
  w.integer(e.raw.start);
  w.integer(e.raw.end);
  w.end_array();
  write_calls(w, e.facts);
  w.key("has_return_value");
  w.boolean(e.has_return);
  w.key("global_inputs");
  w.begin_array();
  for (const auto& g : e.global_inputs) w.string(g);
  w.end_array();
  w.key("loc_no_comments");
  w.integer(static_cast<long long>(e.loc));
  w.key("function_code");
  w.begin_array();
  for (auto l : e.raw.code) w.string(l);
  w.end_array();
  w.end_object();
}

// The `print` of a value as an f-string shows it: format(value, "").
std::string formatted(py::handle v) {
  // A null format spec behaves like format(v, ""); the new reference is stolen so it is released
  // after conversion.
  PyObject* s = PyObject_Format(v.ptr(), nullptr);
  if (!s) throw py::error_already_set();
  return text::to_utf8(py::reinterpret_steal<py::object>(s));
}

// Turns filesystem bytes into a Python str and then into UTF-8 for messages.
std::string fs_text(std::string_view fs_bytes) { return text::to_utf8(text::fs_to_py(fs_bytes)); }

}  // namespace

const std::unordered_set<std::string>& ExtractSession::repo_names(const std::string& repo_root) {
  // A single-slot cache keyed by root: the repository is walked again only when the root differs
  // from the previous call's.
  if (!root_ || *root_ != repo_root) {
    names_ = walk_names(repo_root);
    root_ = repo_root;
  }
  return names_;
}

const NameTables& ExtractSession::tables(py::handle builtin_methods_file) {
  std::string path = text::fspath(builtin_methods_file);
  // Keyed by the methods file path; tables_ and methods_file_ are set together here, so
  // methods_file_ holds a value whenever tables_ does.
  if (!tables_ || *methods_file_ != path) {
    tables_ = build_tables(builtin_methods_file);
    methods_file_ = std::move(path);
  }
  return *tables_;
}

void extract_file(py::handle input_file, py::handle repo_root, py::handle builtin_methods_file,
                  py::handle output_json, ExtractSession* session) {
  std::string input = text::fspath(input_file);
  // Without a session, the tables are owned by this call and live until it returns.
  std::optional<NameTables> own_tables;
  const NameTables* tables;
  if (session) {
    tables = &session->tables(builtin_methods_file);
  } else {
    own_tables = build_tables(builtin_methods_file);
    tables = &*own_tables;
  }
  const std::unordered_set<std::string>& builtin_methods = tables->builtin_methods;
  struct stat st {};
  // Decoded as the interpreter decodes it; a file it could not decode is
  // passed over with one line, and gets no document.
  std::string why;
  std::optional<std::string> decoded = srcdecode::read(input, &st, &why);
  // A failed read with a non-empty size fault means the file was too large; every other failure is
  // reported as undecodable.
  if (!decoded && !srcdecode::size_fault(st.st_size).empty()) {
    // Too large to be read: its functions are not extracted.
    py_util::print("\xe2\x9a\xa0\xef\xb8\x8f Skipped '" + relay::escape_controls(fs_text(input)) + "': " + why);
    return;
  }
  if (!decoded) {
    py_util::print("\xe2\x9a\xa0\xef\xb8\x8f Skipped '" + relay::escape_controls(fs_text(input)) +
                   "': cannot be decoded as Python source (" + relay::escape_controls(why) + ")");
    return;
  }
  std::string source = std::move(*decoded);
  // Lines keep their line ends, as FileStatements requires.
  std::vector<std::string_view> lines = split_lines_keepends(source);

  ImportScan imports = scan_imports(lines);
  const CallableBuiltins& callables = tables->callables;
  const std::unordered_set<std::string>& all_builtins = tables->all_builtins;
  // The aliases and direct imports together; is_imported looks names up here in both the tree path
  // and the text path.
  std::unordered_set<std::string> imported_names;
  for (const auto& k : imports.import_map.keys()) imported_names.insert(k);
  for (const auto& k : imports.direct_imports.keys()) imported_names.insert(k);

  std::vector<BuiltEntry> built;
  CallFacts global;
  // The file is parsed on a thread with a large stack: deeply nested code
  // in a customer file must not overflow the interpreter's C stack. It is
  // parsed once, as a whole; an entry whose lines hold whole statements is
  // analysed on the nodes of that tree, and only the others are parsed on
  // their own (every entry, when the file as a whole does not parse).
  auto body = [&] {
    // No tree when the whole file fails to parse; every entry then falls to Fit::alone.
    std::optional<py::object> tree = parse_or_none(source);
    if (session) share_file_parse(input, st, tree ? tree->ptr() : nullptr);
    std::optional<FileStatements> statements;
    if (tree) statements.emplace(tree->ptr(), lines);
    FileCallContext calls(imports, builtin_methods, callables);
    auto is_imported = [&](std::string_view n) { return imported_names.count(std::string(n)) != 0; };
    // Reused for every entry; fit() clears it before filling it.
    TreeView view;
    for (RawEntry& raw : split_entries(lines)) {
      BuiltEntry e;
      std::string code = text::join(raw.code, "\n");
      // Call facts come from the entry's text alone, whatever fit() decides.
      e.facts = calls.scan(code, raw.name);
      global.merge(e.facts);
      FileStatements::Fit fit = statements ? statements->fit(raw.start, raw.end, raw.code, view)
                                           : FileStatements::Fit::alone;
      TextAnalysis a;
      if (fit == FileStatements::Fit::tree) {
        // As analyse_text: only a text with these words needs looking at.
        if (code.find("return") != std::string::npos) a.has_return = statements->has_return(view);
        if (code.find("def") != std::string::npos)
          if (PyObject* fn = statements->first_function(view))
            a.global_inputs = global_inputs_of(fn, view, all_builtins, is_imported);
      } else if (fit == FileStatements::Fit::refused) {
        // A refused parse sets the return flag and leaves global_inputs empty.
        a.has_return = true;
      } else {
        a = analyse_text(code, all_builtins, is_imported);
      }
      e.has_return = a.has_return;
      e.global_inputs = std::move(a.global_inputs);
      pysource::LocCounter loc;
      for (auto l : raw.code) loc.feed(l);
      e.loc = loc.count;
      e.raw = std::move(raw);
      built.push_back(std::move(e));
    }
  };
  // The body captures by reference, so built and global are filled by the time this returns; a
  // session's worker is reused.
  stackworker::run_parsing(source.size(), session ? &session->worker() : nullptr, body);

  // Internal modules: a file "<name>.py" or a folder "<name>" anywhere in
  // the repository tree.
  std::set<std::string> internal, external;
  // The repository is walked only when the file imports something.
  if (!imports.all_imported_modules.empty()) {
    std::string root = text::fspath(repo_root);
    std::unordered_set<std::string> own;
    const std::unordered_set<std::string>* names;
    if (session) {
      names = &session->repo_names(root);
    } else {
      own = walk_names(root);
      names = &own;
    }
    for (const auto& mod : imports.all_imported_modules) (names->count(mod) ? internal : external).insert(mod);
  }

  std::string out_path, shown;
  // By default the output goes beside the input with the same stem: "src/a.py" becomes
  // "src/a.json", and "a.py" becomes "./a.json".
  if (output_json.is_none()) {
    std::string base = fs::splitext(fs::basename(input)).first;
    std::string dir = fs::dirname(input);
    out_path = fs::join(dir.empty() ? "." : dir, base + ".json");
    shown = fs_text(out_path);
  } else {
    out_path = text::fspath(output_json);
    // A caller-given path is shown as format() renders that object.
    shown = formatted(output_json);
  }

  json::Writer w(json::Options::python(4));
  w.begin_object();
  w.key("global_usage");
  w.begin_object();
  write_calls(w, global);
  w.key("internal_modules");
  write_list(w, internal);
  w.key("external_modules");
  write_list(w, external);
  w.end_object();
  w.key("functions");
  w.begin_array();
  // Functions and blocks are written as separate arrays, each keeping the order in which
  // split_entries produced them.
  for (const auto& e : built)
    if (e.raw.is_function) write_entry(w, e);
  w.end_array();
  w.key("blocks");
  w.begin_array();
  for (const auto& e : built)
    if (!e.raw.is_function) write_entry(w, e);
  w.end_array();
  w.end_object();
  fs::atomic_write(out_path, w.str());
  // The name follows the customer's file: shown escaped, line breaks included.
  py_util::print("\xe2\x9c\x85 Parsed file saved to '" + relay::escape_controls(shown) + "'");
}

}  // namespace vm::srcatlas
