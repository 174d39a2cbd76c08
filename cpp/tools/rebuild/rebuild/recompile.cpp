#include "recompile.hpp"

#include <optional>

#include "common/fsutil.hpp"
#include "common/pyutil.hpp"
#include "common/srcdecode.hpp"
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

std::pair<std::string, std::string> infer_rel_path(const std::string& json_path, const std::string* summary_root) {
  std::string jp = vm::fs::abspath(json_path);
  if (summary_root) {
    std::string root = vm::fs::abspath(*summary_root);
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

std::pair<std::string, std::string> infer_rel_path(py::handle json_path, py::handle summary_root) {
  std::string jp = vm::text::fspath(json_path);
  if (!truthy(summary_root)) return infer_rel_path(jp, nullptr);
  std::string root = vm::text::fspath(summary_root);
  return infer_rel_path(jp, &root);
}

std::string build_text(py::handle data) {
  std::vector<Item> items = collect_items(data);
  NormalizingSink sink;
  materialize(items, sink);
  return sink.take();
}

std::string recompile_script_from_json(py::handle json_path, py::handle output_root, py::handle summary_root,
                                       py::handle suffix, py::handle preserve_structure) {
  // Each path argument is converted once and that text used throughout: a
  // path object may answer differently each time it is asked.
  std::string path = vm::text::fspath(json_path);
  py::str text = vm::text::to_py(vm::fs::read_text(path));
  py::object data = py::module_::import("json").attr("loads")(text);
  std::string full_script = build_text(data);

  std::string out_dir, base_stem;
  std::string out_root = vm::text::fspath(output_root);
  if (truthy(preserve_structure)) {
    std::optional<std::string> root_text;
    if (truthy(summary_root)) root_text = vm::text::fspath(summary_root);
    auto [rel_dir, stem] = infer_rel_path(path, root_text ? &*root_text : nullptr);
    if (root_text) {
      // A document outside the tree would be written outside output_root.
      // Its place is judged both as written (the output follows the text)
      // and resolved (a link to a folder outside leads outside).
      std::string root = vm::fs::abspath(*root_text);
      std::string doc = vm::fs::abspath(path);
      std::string rel = vm::fs::relpath(doc, root);
      if (rel == ".." || rel.rfind("../", 0) == 0 || !vm::fs::is_within(root, doc)) {
        vm::py_util::raise(PyExc_ValueError, "metadata document " + std::string(vm::text::to_utf8(py::repr(
                                                 vm::text::fs_to_py(doc)))) +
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
  // Written in the encoding the text's own coding declaration names.
  full_script = vm::srcdecode::as_declared(std::move(full_script));
  vm::fs::makedirs(out_dir, true);
  std::string out_path = vm::fs::join(out_dir, name);
  vm::fs::atomic_write(out_path, full_script);
  vm::py_util::print("\xe2\x9c\x85 Recompiled (ordered) script saved to: " + vm::text::to_utf8(vm::text::fs_to_py(out_path)));
  return out_path;
}

void recompile_all_jsons(py::handle summary_root, py::handle output_root, py::handle suffix,
                         py::handle preserve_structure) {
  std::string root = vm::fs::abspath(vm::text::fspath(summary_root));
  std::string out_root = vm::text::fspath(output_root);
  py::str root_py = vm::text::fs_to_py(root);
  py::str out_root_py = vm::text::fs_to_py(out_root);
  std::string real_root = vm::fs::realpath(root);
  // An output folder inside the tree is not walked: it holds what this
  // call writes.
  vm::fs::FolderSkip skip_output(out_root);
  vm::fs::walk(root, [&](const std::string& dir, std::vector<std::string>& dirs, std::vector<std::string>& files) {
    skip_output.prune(dir, dirs);
    for (const auto& name : files) {
      if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
      vm::py_util::print(vm::text::to_utf8(vm::text::fs_to_py(name)));
      if (name == "directory_summary.json") {
        vm::py_util::print("directory summary triggered - test");
        continue;
      }
      if (dir == root && is_root_summary(name)) continue;
      std::string doc_fs = vm::fs::join(dir, name);
      if (!vm::fs::is_within_resolved(real_root, vm::fs::realpath(doc_fs))) {
        // A link that leads out of the tree is not followed.
        vm::py_util::print("  ! Skipped " + vm::text::to_utf8(vm::text::fs_to_py(doc_fs)) +
                           ": it lies outside the summary root");
        continue;
      }
      py::str doc = vm::text::fs_to_py(doc_fs);
      recompile_script_from_json(doc, out_root_py, root_py, suffix, preserve_structure);
    }
    return true;
  });
}

}  // namespace vm::rebuild
