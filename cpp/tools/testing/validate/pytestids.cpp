#include "tools/testing/validate/pytestids.hpp"

#include <map>
#include <optional>
#include <set>

#include <pybind11/pybind11.h>

#include "common/fsutil.hpp"
#include "common/pyparse.hpp"
#include "common/srcdecode.hpp"
#include "common/text.hpp"

namespace vm::validate {

namespace py = pybind11;

namespace {

// A test file past this is passed over (its ids go on as recorded): no test
// module comes near it, and it bounds what a swollen one costs the runner.
constexpr size_t kSourceCap = size_t{8} << 20;

struct Defs {
  std::set<std::string> top;                                // functions and imported names of the module body
  std::map<std::string, std::vector<std::string>> methods;  // name -> the class paths defining it
};

void walk_class(py::handle node, const std::string& path, Defs& defs, py::handle function_def,
                py::handle async_function_def, py::handle class_def) {
  for (py::handle child : node.attr("body")) {
    if (py::isinstance(child, function_def) || py::isinstance(child, async_function_def)) {
      auto& paths = defs.methods[text::to_utf8(child.attr("name"))];
      if (paths.empty() || paths.back() != path) paths.push_back(path);
    } else if (py::isinstance(child, class_def)) {
      walk_class(child, path + "::" + text::to_utf8(child.attr("name")), defs, function_def, async_function_def,
                 class_def);
    }
  }
}

std::optional<Defs> defs_of(const std::string& script) {
  std::string raw;
  try {
    raw = fs::read_bounded(script, kSourceCap);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    return std::nullopt;
  }
  std::optional<std::string> source = srcdecode::decode(raw);
  if (!source) return std::nullopt;
  std::optional<py::object> tree = pyparse::try_parse(text::to_py(*source));
  if (!tree) return std::nullopt;
  py::module_ ast = py::module_::import("ast");
  py::object function_def = ast.attr("FunctionDef"), async_function_def = ast.attr("AsyncFunctionDef");
  py::object class_def = ast.attr("ClassDef");
  Defs defs;
  py::object import = ast.attr("Import"), import_from = ast.attr("ImportFrom");
  for (py::handle node : tree->attr("body")) {
    if (py::isinstance(node, function_def) || py::isinstance(node, async_function_def)) {
      defs.top.insert(text::to_utf8(node.attr("name")));
    } else if (py::isinstance(node, import) || py::isinstance(node, import_from)) {
      // A test function the file imports is collected under its name too.
      for (py::handle alias : node.attr("names")) {
        py::object as = alias.attr("asname");
        std::string bound = text::to_utf8(as.is_none() ? py::object(alias.attr("name")) : as);
        defs.top.insert(bound.substr(0, bound.find('.')));
      }
    } else if (py::isinstance(node, class_def)) {
      walk_class(node, text::to_utf8(node.attr("name")), defs, function_def, async_function_def, class_def);
    }
  }
  return defs;
}

}  // namespace

std::vector<std::string> rerun_pytest_ids(const std::string& script, const std::vector<std::string>& recorded) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](std::string id) {
    if (seen.insert(id).second) out.push_back(std::move(id));
  };
  // A bare test name (a parameter set after it), as a case holds it: a
  // doctest's name is dotted, and an id found in the file may name its class.
  auto bare = [](const std::string& name) {
    return !name.empty() && name.find('.') == std::string::npos && name.find("::") == std::string::npos;
  };
  bool any_bare = false;
  for (const auto& id : recorded) any_bare = any_bare || bare(id.substr(0, id.find('[')));
  std::optional<Defs> defs = any_bare ? defs_of(script) : std::nullopt;
  if (!defs) return recorded;
  for (const auto& id : recorded) {
    std::string name = id.substr(0, id.find('['));
    if (!bare(name) || defs->top.count(name)) {
      add(id);
    } else if (auto m = defs->methods.find(name); m != defs->methods.end()) {
      for (const auto& path : m->second) add(path + "::" + id);
    } else {
      // A test the file's own definitions do not name (a method a test
      // class inherits from another module): no id selects it, so the
      // whole file runs, as the collection ran it.
      return {};
    }
  }
  return out;
}

}  // namespace vm::validate
