// The test-generation step: one pass over the target functions, each
// function's suite written as its test script and cases document.
#include <pybind11/pybind11.h>
#include <errno.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "common/argcheck.hpp"
#include "common/fsutil.hpp"
#include "common/json_writer.hpp"
#include "common/json_reader.hpp"
#include "common/pyparse.hpp"
#include "common/pyutil.hpp"
#include "common/recorded_time.hpp"
#include "common/relay.hpp"
#include "common/text.hpp"
#include "tools/LLM/casesmith/casesmith.hpp"

namespace vm::casesmith {

using namespace pybind11::literals;

namespace {

py::object path_type() { return py::module_::import("pathlib").attr("Path"); }


[[noreturn]] void no_get(const char* type_name) {
  py_util::raise(PyExc_AttributeError, std::string("'") + type_name + "' object has no attribute 'get'");
}

// The recorded cases of `fq`: members of <fq>.test whose value is an object
// holding "Input", in document order, as Python values.
py::dict select_cases(const jsondoc::Document& doc, const std::string& fq) {
  py::dict out;
  jsondoc::NodeId root = doc.root();
  if (!doc.is_object(root)) no_get(doc.type_name(root));
  auto fn = doc.find(root, fq);
  if (!fn) return out;
  if (!doc.is_object(*fn)) no_get(doc.type_name(*fn));
  auto test = doc.find(*fn, "test");
  if (!test) return out;
  if (!doc.is_object(*test)) no_get(doc.type_name(*test));
  // Converted as a whole, so that a repeated key resolves as json.loads
  // resolves it.
  py::dict all = doc.to_py(*test);
  for (auto item : all) {
    if (PyDict_Check(item.second.ptr()) && PyDict_Contains(item.second.ptr(), py::str("Input").ptr()) == 1)
      out[item.first] = item.second;
  }
  return out;
}

// Removes the scratch folder when the step ends, whatever way it ends.
struct ScratchGuard {
  std::string path;
  ~ScratchGuard() {
    if (!path.empty()) fs::rmtree_quiet(path);
  }
};

// A value as the cases document can hold it: containers JSON knows are
// walked, anything it cannot encode (a set, bytes, a complex number, a dict
// with a key JSON refuses) becomes its repr text.
py::object jsonable(py::handle v) {
  PyObject* o = v.ptr();
  if (o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyUnicode_CheckExact(o))
    return borrow(v);
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    py::list out;
    for (py::handle item : v) out.append(jsonable(item));
    return out;
  }
  if (PyDict_CheckExact(o)) {
    bool keys_ok = true;
    for (auto item : py::reinterpret_borrow<py::dict>(v)) {
      PyObject* k = item.first.ptr();
      if (!(k == Py_None || PyBool_Check(k) || PyLong_CheckExact(k) || PyFloat_CheckExact(k) ||
            PyUnicode_CheckExact(k))) {
        keys_ok = false;
        break;
      }
    }
    if (keys_ok) {
      py::dict out;
      for (auto item : py::reinterpret_borrow<py::dict>(v)) out[item.first] = jsonable(item.second);
      return out;
    }
  }
  return py::repr(v);
}

std::string utf8_bytes_of(py::handle s) {
  // Strict UTF-8, as writing the text to a UTF-8 file would encode it.
  PyObject* b = PyUnicode_AsUTF8String(s.ptr());
  if (!b) throw py::error_already_set();
  py::bytes held = py::reinterpret_steal<py::bytes>(b);
  return std::string(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
}

// Replaces the file at `path` with `data`. A link standing there is removed
// first, so the text lands in the tests folder and never at the link's
// target. The tests folder is the group's own, outside every folder the
// original's child may write (the job's temporary folders, the checkout).
void write_in_folder(const std::string& path, std::string_view data) {
  if (fs::is_link(path) && ::unlink(path.c_str()) != 0) py_util::raise_oserror(errno, path);
  fs::atomic_write(path, data);
}

bool plain_part(std::string_view p) {
  return !p.empty() && p.find("__") == std::string_view::npos && p.back() != '_';
}

// A first line indented: the function is a method, a nested function or
// one defined inside a statement of its module (the main guard, a try
// statement, ...), which cannot run on its own nor be called by its bare
// name from a test.
bool indented_code(py::handle code) {
  for (py::handle line : code) {
    if (!PyUnicode_Check(line.ptr())) return false;
    std::string s = text::to_utf8(line);
    if (text::strip(s).empty()) continue;
    return s[0] == ' ' || s[0] == '\t';
  }
  return false;
}

// `if __name__ == "__main__":` (either side of the comparison).
bool is_main_guard_test(py::handle test, const py::module_& ast) {
  if (!py::isinstance(test, ast.attr("Compare"))) return false;
  py::list ops = test.attr("ops"), comparators = test.attr("comparators");
  if (py::len(ops) != 1 || py::len(comparators) != 1 || !py::isinstance(ops[0], ast.attr("Eq"))) return false;
  auto is_name = [&](py::handle n) {
    return py::isinstance(n, ast.attr("Name")) && py::str(n.attr("id")).equal(py::str("__name__"));
  };
  auto is_main = [&](py::handle n) {
    return py::isinstance(n, ast.attr("Constant")) && py::str("__main__").equal(n.attr("value"));
  };
  py::object left = test.attr("left"), right = comparators[0];
  return (is_name(left) && is_main(right)) || (is_main(left) && is_name(right));
}

// What surrounds a statement: the nearest class or function, whether an
// `if __name__ == "__main__":` body holds it, whether any other statement
// of the module does.
struct Surroundings {
  enum Kind { Module, Class, Function } nearest = Module;
  bool main_guard = false;
  bool block = false;
};

// The surroundings of the def (or async def) on line `line` among the
// statements `body`, searched in the statements whose lines hold it.
std::optional<Surroundings> surroundings_of(py::handle body, long long line, const Surroundings& around,
                                            const py::module_& ast) {
  for (py::handle stmt : body) {
    py::object first = py::getattr(stmt, "lineno", py::none()), last = py::getattr(stmt, "end_lineno", py::none());
    if (!PyLong_Check(first.ptr()) || !PyLong_Check(last.ptr())) continue;
    if (line < py::cast<long long>(first) || line > py::cast<long long>(last)) continue;
    bool is_def = py::isinstance(stmt, ast.attr("FunctionDef")) || py::isinstance(stmt, ast.attr("AsyncFunctionDef"));
    if (is_def && py::cast<long long>(first) == line) return around;
    Surroundings inner = around;
    if (is_def) {
      inner.nearest = Surroundings::Function;
    } else if (py::isinstance(stmt, ast.attr("ClassDef"))) {
      inner.nearest = Surroundings::Class;
    } else {
      inner.block = true;
    }
    if (py::isinstance(stmt, ast.attr("If"))) {
      // Only the body of the guard runs as a script alone; its else branch
      // runs at import.
      Surroundings guarded = inner;
      guarded.main_guard = guarded.main_guard || is_main_guard_test(stmt.attr("test"), ast);
      if (auto found = surroundings_of(stmt.attr("body"), line, guarded, ast)) return found;
      if (auto found = surroundings_of(stmt.attr("orelse"), line, inner, ast)) return found;
      continue;
    }
    for (const char* field : {"body", "orelse", "finalbody"}) {
      py::object stmts = py::getattr(stmt, field, py::none());
      if (!PyList_Check(stmts.ptr())) continue;
      if (auto found = surroundings_of(stmts, line, inner, ast)) return found;
    }
    // Except clauses and match cases hold statements of their own.
    for (const char* field : {"handlers", "cases"}) {
      py::object parts = py::getattr(stmt, field, py::none());
      if (!PyList_Check(parts.ptr())) continue;
      for (py::handle part : parts)
        if (auto found = surroundings_of(part.attr("body"), line, inner, ast)) return found;
    }
  }
  return std::nullopt;
}

// Why a function whose first line is indented gets no tests, as its module
// defines it: read from the syntax tree of its file in the repository, at
// the place its lines are found in. Without that (no repository, lines not
// found, a file that does not parse) the lines alone tell only that they
// are indented, which a method is. `trees`: the module files parsed so far
// in this step (None: one that does not parse), each parsed once.
std::string indented_reason(py::handle repo_root, const std::string& fq, py::handle code,
                            std::map<std::string, py::object>& trees) {
  const std::string method = "a method";
  py::object ctx = find_module_context(repo_root, fq, code);
  if (ctx.is_none()) return method;
  py::object source = ctx["source"], start = ctx["start"];
  std::string file = source_file_of(fq);
  auto known = trees.find(file);
  if (known == trees.end()) {
    std::optional<py::object> parsed = pyparse::try_parse(source, file);
    known = trees.emplace(file, parsed ? *parsed : py::none()).first;
  }
  const py::object& tree = known->second;
  if (tree.is_none()) return method;
  py::module_ ast = py::module_::import("ast");
  auto found = surroundings_of(tree.attr("body"), start.cast<long long>(), Surroundings(), ast);
  if (!found) return method;
  if (found->nearest == Surroundings::Class) return method;
  if (found->nearest == Surroundings::Function) return "a nested function";
  if (found->main_guard) return "defined under the main guard";
  if (found->block) return "defined inside a block at module level";
  return method;
}

// The text of a suite's failure. A syntax error of the function's lines
// names the file and line in full ("calc/ops.py, line 52"), where its own
// text would give the file's last part only.
std::string failure_text(const py::error_already_set& e) {
  if (e.matches(PyExc_SyntaxError)) {
    py::object msg = py::getattr(e.value(), "msg", py::none());
    py::object file = py::getattr(e.value(), "filename", py::none());
    py::object line = py::getattr(e.value(), "lineno", py::none());
    if (PyUnicode_Check(file.ptr()) && PyLong_CheckExact(line.ptr()))
      return text::to_utf8(py::str(msg)) + " (" + text::to_utf8(file) + ", line " + text::to_utf8(py::str(line)) + ")";
  }
  return text::to_utf8(py::str(e.value()));
}

}  // namespace

namespace {

// The module part of a function's name as a relative path without its
// suffix ("pkg/mod" for "pkg.mod.f"). Every part becomes a path part:
// nothing may step outside a tree or name an absolute place, so a part that
// cannot be one gives the empty text.
std::string module_path_of(std::string_view fq) {
  size_t dot = fq.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string rel;
  for (auto p : text::split(fq.substr(0, dot), ".")) {
    if (!fs::is_safe_name_part(p)) return {};
    if (!rel.empty()) rel.push_back('/');
    rel.append(p);
  }
  return rel;
}

}  // namespace

std::string source_file_of(const std::string& fq) {
  std::string rel = module_path_of(fq);
  return rel.empty() ? rel : rel + ".py";
}

// The stem of a function's files. A name whose parts are all plain (not
// empty, no "__" inside, not ending in "_") is its parts joined by "__", as
// it always was; such a stem never ends in "_", and splitting it at the
// first two underscores of every run of two or more gives the parts back.
// Any other name escapes each part ("_" as "_u", an empty part as "_e", so
// that no escaped part holds "__" or ends in "_"), joins them by "__" and
// ends in "_": no plain stem ends so, and the escaped form splits back the
// same way. So two names never share a stem.
std::string file_stem(std::string_view fq) {
  std::vector<std::string_view> parts = text::split(fq, ".");
  bool plain = true;
  for (auto p : parts) plain = plain && plain_part(p);
  if (plain) return text::join(parts, "__");
  std::vector<std::string> escaped;
  for (auto p : parts) escaped.push_back(p.empty() ? std::string("_e") : text::replace_all(p, "_", "_u"));
  return text::join(escaped, "__") + "_";
}

std::string cases_document(py::handle cases) {
  py::object doc;
  if (PyList_Check(cases.ptr())) {
    py::list rows;
    for (py::handle rec : cases) {
      if (PyDict_Check(rec.ptr()) && PyDict_Contains(rec.ptr(), py::str("input").ptr()) == 1) {
        py::dict copy;
        for (auto item : py::reinterpret_borrow<py::dict>(rec))
          copy[item.first] = item.first.equal(py::str("input")) ? jsonable(item.second) : borrow(item.second);
        rows.append(copy);
      } else {
        rows.append(rec);
      }
    }
    doc = rows;
  } else {
    doc = borrow(cases);
  }
  return json::dumps(doc, json::Options::python(2, true));
}

py::object generated_test_path(py::handle generated_tests_dir, py::handle fq_name) {
  argcheck::str(fq_name, "fq_name");
  std::string stem = file_stem(text::to_utf8(fq_name));
  if (stem.find('/') != std::string::npos)
    throw py::value_error("generated test name must not hold a path separator: " +
                          text::to_utf8(py::repr(text::to_py(stem))));
  return path_type()(generated_tests_dir) / text::to_py(stem + "_test.py");
}

namespace {

// A function's entry in the metadata tree: its code lines (None when there
// is no entry or it has none) and the first number of its "lines" (0 when
// that is not a line number).
struct FunctionEntry {
  py::object code = py::none();
  long long first_line = 0;
  // The module whose document holds the entry, dotted ("pkg.mod"), and the
  // function's name in module form ("pkg.mod.f"): a method named with its
  // class ("pkg.mod.Cls.f") lies in the module's document.
  std::string module, module_form;
};

// Line numbers beyond this are not taken from a document: blank lines are
// made for them.
constexpr long long kMaxLineNumber = 10'000'000;

FunctionEntry find_function_entry(py::handle metadata_dir, py::handle fq_name,
                                  py::handle repo_root = py::none(), py::handle first_line = py::none());

// The first line of the code that every recorded case of `fq` ran (their
// "first_line"), or None where they hold none, or several. A recording of
// another shape holds none.
py::object recorded_first_line(const jsondoc::Document& doc, const std::string& fq) {
  jsondoc::NodeId root = doc.root();
  if (!doc.is_object(root)) return py::none();
  auto fn = doc.find(root, fq);
  if (!fn || !doc.is_object(*fn)) return py::none();
  auto test = doc.find(*fn, "test");
  if (!test || !doc.is_object(*test)) return py::none();
  std::optional<long long> line;
  for (uint32_t i = 0; i < doc.size(*test); ++i) {
    jsondoc::NodeId c = doc.value(*test, i);
    if (!doc.is_object(c)) continue;
    auto f = doc.find(c, "first_line");
    if (!f || doc.kind(*f) != jsondoc::Kind::Int) continue;
    std::optional<long long> n = doc.as_int64(*f);
    if (!n || *n <= 0) continue;
    if (line && *line != *n) return py::none();
    line = n;
  }
  return line ? py::object(py::int_(*line)) : py::object(py::none());
}

}  // namespace

py::object load_function_code(py::handle metadata_dir, py::handle fq_name) {
  argcheck::str(fq_name, "fq_name");
  return find_function_entry(metadata_dir, fq_name).code;
}

namespace {

// The entry a name stands for in the document of its longest module prefix
// (a method named with its class lies in its module's document). Among
// entries of the same name, the class part of the name (for a module form
// name, the module's own name) chooses in the module's source under
// `repo_root`, as the rewrite and the validation choose.
FunctionEntry find_function_entry(py::handle metadata_dir, py::handle fq_name, py::handle repo_root,
                                  py::handle first_line) {
  std::string fq = text::to_utf8(fq_name);
  std::vector<std::string_view> parts = text::split(fq, ".");
  if (parts.size() < 2) return {};
  std::string func(parts.back());
  if (!fs::is_safe_name_part(func)) return {};
  std::string root = text::fspath(metadata_dir);
  std::string root_real = fs::realpath(root);
  std::string rel, doc_path;
  size_t found = 0;
  for (size_t k = parts.size() - 1; k >= 1 && !found; --k) {
    std::string cand;
    bool safe = true;
    for (size_t i = 0; i < k; ++i) {
      if (!fs::is_safe_name_part(parts[i])) safe = false;
      if (i) cand.push_back('/');
      cand.append(parts[i]);
    }
    if (!safe) return {};
    std::string path = fs::join(root, text::fspath(text::to_py(cand + ".json")));
    if (fs::is_regular_file_within(root_real, path)) {
      found = k;
      rel = cand;
      doc_path = path;
    }
  }
  if (!found) return {};

  jsondoc::Document doc;
  try {
    doc = jsondoc::Document::load_file(doc_path);
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
    return {};
  }
  jsondoc::NodeId r = doc.root();
  if (!doc.is_object(r))
    py_util::raise(PyExc_TypeError, std::string("metadata document must be a JSON object, not ") + doc.type_name(r));
  auto functions = doc.find(r, "functions");
  if (!functions) return {};
  if (doc.kind(*functions) != jsondoc::Kind::Array)
    py_util::raise(PyExc_TypeError,
                   std::string("metadata 'functions' must be a list, not ") + doc.type_name(*functions));
  std::vector<jsondoc::NodeId> matches;
  for (uint32_t i = 0; i < doc.size(*functions); ++i) {
    jsondoc::NodeId entry = doc.element(*functions, i);
    if (!doc.is_object(entry))
      py_util::raise(PyExc_TypeError,
                     std::string("metadata function entries must be objects, not ") + doc.type_name(entry));
    auto name = doc.find(entry, "name");
    if (name && doc.kind(*name) == jsondoc::Kind::String && doc.str_equals(*name, func)) matches.push_back(entry);
  }
  if (matches.empty()) return {};
  jsondoc::NodeId chosen = matches[0];
  if (matches.size() > 1 || parts.size() - found >= 2) {
    // The same choice as the rewrite's: the shared lookup over the
    // candidates' names and line ranges, in the module's source.
    py::list candidates;
    for (jsondoc::NodeId m : matches) {
      py::dict c;
      c["name"] = text::to_py(func);
      if (auto lines = doc.find(m, "lines")) c["lines"] = doc.to_py(*lines);
      candidates.append(c);
    }
    py::object source = py::none();
    if (!repo_root.is_none()) {
      std::string src_root = text::fspath(repo_root);
      std::string py_path = fs::join(src_root, text::fspath(text::to_py(rel + ".py")));
      if (fs::is_regular_file_within(fs::realpath(src_root), py_path)) source = path_type()(text::fs_to_py(py_path));
    }
    py::object lookup = py::module_::import("tools.LLM.refactor").attr("_find_fn_in_class");
    // A nested class is named by its path (Outer.Inner), as its calls are.
    std::string owner(parts[parts.size() - 2]);
    for (size_t k = parts.size() - 2; k > found; --k) owner = std::string(parts[k - 1]) + "." + owner;
    py::object picked = lookup(candidates, text::to_py(func), text::to_py(owner), source, first_line);
    if (picked.is_none()) return {};
    for (size_t i = 0; i < matches.size(); ++i)
      if (PyList_GET_ITEM(candidates.ptr(), static_cast<Py_ssize_t>(i)) == picked.ptr()) chosen = matches[i];
  }
  FunctionEntry found_entry;
  found_entry.module = text::replace_all(rel, "/", ".");
  found_entry.module_form = found_entry.module + "." + func;
  if (auto code = doc.find(chosen, "function_code")) found_entry.code = doc.to_py(*code);
  auto lines = doc.find(chosen, "lines");
  if (lines && doc.kind(*lines) == jsondoc::Kind::Array && doc.size(*lines) > 0) {
    py::object first = doc.to_py(doc.element(*lines, 0));
    if (PyLong_CheckExact(first.ptr())) {
      long long n = PyLong_AsLongLong(first.ptr());
      if (n == -1 && PyErr_Occurred()) PyErr_Clear();
      if (n >= 1 && n <= kMaxLineNumber) found_entry.first_line = n;
    }
  }
  return found_entry;
}

}  // namespace

double module_load_bound(py::handle collect_timeout_s) {
  if (collect_timeout_s.is_none()) {
    double fixed = py::float_(py::module_::import(kModuleName).attr("_MATERIALIZE_TIMEOUT_S"));
    return std::isfinite(fixed) && fixed >= 0 ? fixed : -1.0;
  }
  double s = py::cast<double>(argcheck::to_float(collect_timeout_s, "collect_timeout_s"));
  if (!(s > 0 && s <= recorded_time::kMaxCollectSeconds))
    py_util::raise(PyExc_ValueError, "collect_timeout_s must be a number of seconds above 0 and at most 86400, got " +
                                         text::to_utf8(py::repr(collect_timeout_s)));
  return s;
}

void casesmith_for_targets(py::handle target_functions, py::handle metadata_dir, py::handle io_results_path,
                           py::handle out_dir, py::handle model, py::handle provider, py::handle api_key,
                           py::handle max_edge_cases, py::handle backend_url, py::handle runner_id,
                           py::handle token, py::handle repo_root, py::handle collect_timeout_s) {
  argcheck::list(target_functions, "target_functions");
  LlmArgs llm = LlmArgs::check(model, provider, api_key, max_edge_cases, backend_url, runner_id, token);
  double load_timeout = module_load_bound(collect_timeout_s);

  py::object tests_dir = path_type()(out_dir) / py::str("generated_tests");
  fs::makedirs(text::fspath(tests_dir), true);
  std::string not_generated_path = fs::join(text::fspath(out_dir), kNotGeneratedName);
  fs::remove_file(not_generated_path, true);

  if (!fs::exists(text::fspath(io_results_path))) {
    py_util::print(std::string(kPrefix) + "No baseline IO at " + text::to_utf8(py::str(io_results_path)) +
                   " - skipping");
    return;
  }
  jsondoc::Document io = jsondoc::Document::load_file(text::fspath(io_results_path));

  py::module_ tempfile = py::module_::import("tempfile");
  py::object scratch_text = tempfile.attr("mkdtemp")("prefix"_a = "casesmith_");
  ScratchGuard guard{text::fspath(scratch_text)};
  py::object scratch = path_type()(scratch_text);
  py::object provider_error = py::module_::import(kModuleName).attr("LLMProviderError");

  // Every function left without a generated test that checks it, with the
  // reason: the job's summary lists them and validation says they were
  // judged by their recordings alone. A reason may quote the customer's
  // code (an error's message): its control characters are shown escaped,
  // so that it stays one line wherever it is printed.
  py::list not_generated;
  auto none_for = [&](const py::object& fq, const std::string& reason) {
    py::dict item;
    item["function"] = fq;
    item["reason"] = text::to_py(relay::escape_controls(reason));
    not_generated.append(item);
  };
  struct WriteNotGenerated {
    const std::string& path;
    const py::list& items;
    // Written on every way out, so that the functions handled before an
    // error that ends the step are not lost.
    ~WriteNotGenerated() {
      if (py::len(items) == 0) return;
      PyObject *t, *v, *tb;
      PyErr_Fetch(&t, &v, &tb);
      try {
        write_in_folder(path, json::dumps(items, json::Options::python(2, true)));
      } catch (py::error_already_set&) {
      } catch (std::exception&) {
      }
      PyErr_Restore(t, v, tb);
    }
  } write_not_generated{not_generated_path, not_generated};

  // The syntax trees of the modules of indented functions, for their reasons.
  std::map<std::string, py::object> parsed_modules;

  // Walked by index, as a for loop walks a list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(target_functions.ptr()); ++i) {
    py::object fq_obj = borrow(PyList_GET_ITEM(target_functions.ptr(), i));
    if (!PyUnicode_Check(fq_obj.ptr()))
      py_util::raise(PyExc_TypeError,
                     "target_functions items must be str, not " + py_util::type_name(fq_obj.ptr()));
    std::string fq = text::to_utf8(fq_obj);

    // Among defs that share the name, its recorded calls tell the one that ran.
    FunctionEntry entry = find_function_entry(metadata_dir, fq_obj, repo_root, recorded_first_line(io, fq));
    py::object code = entry.code;
    if (!code.is_none() && !PyList_Check(code.ptr()))
      py_util::raise(PyExc_TypeError, "function_code of " + fq + " must be a list, not " +
                                          py_util::type_name(code.ptr()));
    if (code.is_none() || PyList_GET_SIZE(code.ptr()) == 0) {
      py_util::print(std::string(kPrefix) + fq + ": no metadata/source found - skipping");
      none_for(fq_obj, "no metadata/source found");
      continue;
    }

    if (indented_code(code)) {
      std::string why = indented_reason(repo_root, entry.module_form, code, parsed_modules);
      py_util::print(std::string(kPrefix) + fq + ": " + why + " - no generated tests (validated against its recordings)");
      none_for(fq_obj, why);
      continue;
    }

    py::dict cases = select_cases(io, fq);

    py::dict suite;
    SuiteNotes notes;
    try {
      std::optional<Origin> origin;
      std::string file = source_file_of(entry.module_form);
      if (!file.empty() && entry.first_line > 0) origin = Origin{file, entry.first_line};
      suite = build_function_test_suite(fq_obj, code, cases, scratch, llm, repo_root, origin, &notes, load_timeout);
    } catch (py::error_already_set& e) {
      if (!py_util::is_exception_family(e) || PyObject_IsInstance(e.value().ptr(), provider_error.ptr()) == 1) throw;
      std::string why = failure_text(e);
      py_util::print(std::string(kPrefix) + fq + ": failed (" + relay::escape_controls(why) + ") - skipping");
      none_for(fq_obj, why);
      continue;
    }

    py::object script_path = generated_test_path(tests_dir, fq_obj);
    py::object cases_path = tests_dir / text::to_py(file_stem(fq) + ".json");
    py::object script = suite["script"];
    py::object case_list = suite["cases"];
    size_t n_cases = static_cast<size_t>(py::len(case_list));
    if (n_cases == 0) {
      none_for(fq_obj, notes.no_case.empty() ? std::string("no case") : notes.no_case);
    } else if (PyUnicode_Check(script.ptr()) && PyUnicode_GET_LENGTH(script.ptr()) == 0) {
      // The LLM proposed inputs, yet none of them gave a test.
      if (notes.too_large == n_cases)
        none_for(fq_obj, std::string("its expected result for every input is larger than ") + kAnswerMaxText);
      else
        none_for(fq_obj, "none of the " + std::to_string(n_cases) + " invented inputs gave a test" +
                             (notes.too_large > 0 ? " (" + std::to_string(notes.too_large) +
                                                        " with an expected result larger than " + kAnswerMaxText + ")"
                                                  : std::string()));
    }
    // Both texts first: a value that cannot be written leaves neither file.
    std::string script_bytes = utf8_bytes_of(script);
    std::string cases_text = cases_document(case_list);
    write_in_folder(text::fspath(script_path), script_bytes);
    write_in_folder(text::fspath(cases_path), cases_text);
    // Each input left without a test is named, in a line and in the list,
    // where the function has tests all the same (otherwise the list's
    // entry for the function says why it has none).
    size_t n_tests = 0;
    for (py::handle c : case_list) n_tests += truthy(get_or(c, "unrepresentable", py::bool_(false))) ? 0 : 1;
    if (n_tests > 0) {
      for (const auto& [input, why] : notes.untested) {
        std::string shown_input = relay::escape_controls(input), shown_why = relay::escape_controls(why);
        py_util::print(std::string(kPrefix) + fq + ": no test for the invented input " + shown_input + ": " + shown_why);
        py::dict item;
        item["function"] = fq_obj;
        item["input"] = text::to_py(shown_input);
        item["reason"] = text::to_py(shown_why);
        not_generated.append(item);
      }
    }
    py_util::print(std::string(kPrefix) + fq + ": " + std::to_string(n_cases) + " case(s)" +
                   (n_tests == n_cases ? std::string() : ", " + std::to_string(n_tests) + " test(s)") + " -> " +
                   text::to_utf8(py::str(script_path)));
  }
}

}  // namespace vm::casesmith
