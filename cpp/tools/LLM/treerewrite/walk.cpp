// The whole-tree rewrites: every ".json" file under the metadata tree,
// mirrored into the output tree and rewritten there.
#include <string>
#include <vector>

#include "common/fsutil.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "tools/LLM/treerewrite/tree.hpp"

namespace vm::treerewrite {

namespace {

// Renders a file-system path for printed messages, through the same conversion used for the paths
// handed to Python.
std::string shown(const std::string& fs_path) { return text::to_utf8(text::fs_to_py(fs_path)); }

}  // namespace

// Mirrors every directory of the metadata tree into the output tree and rewrites each ".json" file
// into its mirror. In minimal mode the module writes a new document. Otherwise the file is first
// copied with copy_replace and then rewritten in place. A file whose error belongs to the handled
// exception family is reported and skipped, so one bad document never stops the walk.
void refactor_tree(const py::object& module, py::handle json_root, py::handle output_root, const Settings& s,
                   bool minimal) {
  // Both roots are made absolute, so relpath against root gives paths inside the tree.
  std::string root = fs::abspath(text::fspath(json_root));
  std::string out = fs::abspath(text::fspath(output_root));
  refuse_overlap(root, out);
  // The roots are resolved once, and every containment check below compares against these resolved
  // forms.
  std::string root_real = fs::realpath(root);
  std::string out_real = fs::realpath(out);

  fs::walk(root, [&](const std::string& dirpath, std::vector<std::string>&, std::vector<std::string>& files) {
    std::string rel_dir = fs::relpath(dirpath, root);
    // The tree root itself has the relative path ".", which maps straight onto out.
    std::string mirror = rel_dir == "." ? out : fs::join(out, rel_dir);
    // Every directory is mirrored, even one with no ".json" files.
    fs::makedirs(mirror, true);
    for (const std::string& name : files) {
      // The suffix test is case-sensitive, so "a.JSON" is passed over.
      if (!text::ends_with(name, ".json")) continue;
      std::string src = fs::join(dirpath, name);
      std::string dst = fs::join(mirror, name);
      if (s.verbose) py_util::print("\u2192 Refactoring " + shown(fs::relpath(src, root)));
      // The checks sit inside the try, so a refused path is reported and skipped like a failed
      // rewrite.
      try {
        // Only documents of the tree itself are read, and only the output
        // tree is written.
        if (!fs::is_regular_file_within(root_real, src))
          py_util::raise(PyExc_ValueError, "'" + shown(src) + "' is not a regular file inside '" + shown(root) + "'");
        // dst is resolved, so a symlink at the mirror path that leads outside out is refused
        // before anything is written.
        if (!fs::is_within_resolved(out_real, fs::realpath(dst)))
          py_util::raise(PyExc_ValueError, "'" + shown(dst) + "' lies outside '" + shown(out) + "'");
        py::object src_text = text::fs_to_py(src), dst_text = text::fs_to_py(dst);
        // The minimal rewrite is given only the model and verbose; no key or relay settings are
        // passed.
        if (minimal) {
          module.attr("refactor_json_via_module")(py::arg("input_json_path") = src_text,
                                                  py::arg("output_json_path") = dst_text,
                                                  py::arg("model") = s.model, py::arg("verbose") = s.verbose);
        } else {
          // The copy must come first, because the v2 rewrite edits the document already at dst.
          copy_replace(src, dst);
          module.attr("refactor_json_via_modulev2")(
              py::arg("input_json_path") = src_text, py::arg("output_json_path") = dst_text,
              py::arg("model") = s.model, py::arg("api_key") = s.api_key, py::arg("provider") = s.provider,
              py::arg("verbose") = s.verbose, py::arg("objective") = s.objective,
              py::arg("proxyrelay_backend_url") = s.proxy.backend_url,
              py::arg("proxyrelay_runner_id") = s.proxy.runner_id, py::arg("proxyrelay_token") = s.proxy.token);
        }
      } catch (py::error_already_set& e) {
        // Errors outside the handled family propagate and end the walk.
        if (!py_util::is_exception_family(e)) throw;
        py_util::print("  ! Skipped due to error: " + error_text(e, s));
      }
    }
    // The callback returns true for every directory, whatever happened to its files.
    return true;
  });

  // The summary is printed even when some files were skipped.
  py_util::print("\u2705 Finished refactoring all JSON files in '" + shown(root) + "'\n\U0001F4C1 Outputs saved to '" +
                 shown(out) + "'");
}

}  // namespace vm::treerewrite
