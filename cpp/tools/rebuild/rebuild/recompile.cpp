#include "recompile.hpp"

#include "common/fsutil.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "layout.hpp"

namespace vm::rebuild {

namespace {

using vm::py_util::truthy;

std::string stem_of(std::string_view name) { return vm::fs::splitext(name).first; }

// A surrogate code point in (generalised) UTF-8.
bool has_surrogates(std::string_view s) {
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) == 0xED && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0)
      return true;
  }
  return false;
}

// The summaries that extraction writes at the root of a metadata tree
// beside the per-file documents; they hold no source.
bool is_root_summary(std::string_view name) {
  return name == "launchscan.json" || name == "entry_script_functions.json";
}

}  // namespace

std::pair<std::string, std::string> infer_rel_path(py::handle json_path, py::handle summary_root) {
  std::string jp = vm::fs::abspath(vm::text::fspath(json_path));
  if (truthy(summary_root)) {
    std::string root = vm::fs::abspath(vm::text::fspath(summary_root));
    std::string rel = vm::fs::relpath(jp, root);
    std::string rel_dir = vm::text::replace_all(vm::fs::dirname(rel), "\\", "/");
    return {rel_dir, stem_of(vm::fs::basename(rel))};
  }
  std::string slashed = vm::text::replace_all(jp, "\\", "/");
  auto parts = vm::text::split(slashed, "/");
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] != "Summary") continue;
    std::vector<std::string_view> mid;
    for (size_t k = i + 1; k + 1 < parts.size(); ++k) mid.push_back(parts[k]);
    return {vm::text::join(mid, "/"), stem_of(parts.back())};
  }
  return {"", stem_of(vm::fs::basename(jp))};
}

std::string build_text(py::handle data) {
  std::vector<Item> items = collect_items(data);
  NormalizingSink sink;
  materialize(items, sink);
  return sink.take();
}

std::string recompile_script_from_json(py::handle json_path, py::handle output_root, py::handle summary_root,
                                       py::handle suffix, py::handle preserve_structure) {
  std::string path = vm::text::fspath(json_path);
  py::str text = vm::text::to_py(vm::fs::read_text(path));
  py::object data = py::module_::import("json").attr("loads")(text);
  std::string full_script = build_text(data);

  std::string out_dir, base_stem;
  std::string out_root = vm::text::fspath(output_root);
  if (truthy(preserve_structure)) {
    auto [rel_dir, stem] = infer_rel_path(json_path, summary_root);
    if (truthy(summary_root)) {
      // A document outside the tree would be written outside output_root.
      std::string root = vm::fs::abspath(vm::text::fspath(summary_root));
      std::string rel = vm::fs::relpath(vm::fs::abspath(path), root);
      if (rel == ".." || rel.rfind("../", 0) == 0) {
        vm::py_util::raise(PyExc_ValueError, "metadata document " + std::string(vm::text::to_utf8(py::repr(
                                                 vm::text::fs_to_py(vm::fs::abspath(path))))) +
                                                 " lies outside summary_root " +
                                                 vm::text::to_utf8(py::repr(vm::text::fs_to_py(root))));
      }
    }
    out_dir = vm::fs::join(out_root, rel_dir);
    base_stem = std::move(stem);
  } else {
    base_stem = stem_of(vm::fs::basename(path));
    out_dir = out_root;
  }
  std::string name = base_stem + vm::text::fspath(py::str(suffix)) + ".py";
  if (has_surrogates(full_script)) {
    // Refused the way writing the text would refuse it, before anything exists.
    vm::text::to_py(full_script).attr("encode")("utf-8");
  }
  vm::fs::makedirs(out_dir, true);
  std::string out_path = vm::fs::join(out_dir, name);
  vm::fs::atomic_write(out_path, full_script);
  vm::py_util::print("\xe2\x9c\x85 Recompiled (ordered) script saved to: " + vm::text::to_utf8(vm::text::fs_to_py(out_path)));
  return out_path;
}

void recompile_all_jsons(py::handle summary_root, py::handle output_root, py::handle suffix,
                         py::handle preserve_structure) {
  std::string root = vm::fs::abspath(vm::text::fspath(summary_root));
  py::str root_py = vm::text::fs_to_py(root);
  vm::fs::walk(root, [&](const std::string& dir, std::vector<std::string>&, std::vector<std::string>& files) {
    for (const auto& name : files) {
      if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
      vm::py_util::print(vm::text::to_utf8(vm::text::fs_to_py(name)));
      if (name == "directory_summary.json") {
        vm::py_util::print("directory summary triggered - test");
        continue;
      }
      if (dir == root && is_root_summary(name)) continue;
      py::str doc = vm::text::fs_to_py(vm::fs::join(dir, name));
      recompile_script_from_json(doc, output_root, root_py, suffix, preserve_structure);
    }
    return true;
  });
}

}  // namespace vm::rebuild
