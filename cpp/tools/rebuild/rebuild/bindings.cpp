// tools.rebuild.rebuild: .py files rebuilt from metadata documents.
#include <pybind11/pybind11.h>

#include "common/module_init.hpp"
#include "common/pyfunc.hpp"
#include "common/text.hpp"
#include "layout.hpp"
#include "recompile.hpp"

namespace py = pybind11;
using namespace vm::rebuild;

VELMORA_MODULE(VELMORA_MODULE_NAME, m) {
  m.doc() = "Rebuild .py files from metadata documents, one document or a whole metadata tree.";
  // Importing these when the module loads makes a missing module fail the import rather than the
  // first call.
  py::module_::import("os");
  py::module_::import("json");

  vm::pyfunc::define(m, {"_collect_items", "data", {{"data", "dict"}, {"return", "list"}},
                         "The function and block entries of a document, in layout order."},
                     py::cpp_function([](py::handle data) { return items_to_py(collect_items(data)); }));
  vm::pyfunc::define(m, {"_materialize", "items", {{"items", "list"}, {"return", "str"}},
                         "Lay the entries out, each at its recorded line."},
                     py::cpp_function([](py::handle items) {
                       // A TextSink keeps every padding line, unlike the file rebuild, which lays
                       // out into a NormalizingSink that reduces blank runs.
                       TextSink sink;
                       materialize(items_from_py(items), sink);
                       return vm::text::to_py(sink.take());
                     }));
  vm::pyfunc::define(m, {"_infer_rel_path", "json_path, summary_root", {{"return", "tuple[str, str]"}},
                         "(rel_dir, base_stem) of a document within its tree."},
                     py::cpp_function([](py::handle json_path, py::handle summary_root) {
                       // With a falsy summary_root the folder is taken from the path parts after a
                       // part named "Summary", and is empty when no such part exists.
                       auto [rel_dir, stem] = infer_rel_path(json_path, summary_root);
                       return py::make_tuple(vm::text::fs_to_py(rel_dir), vm::text::fs_to_py(stem));
                     }));
  vm::pyfunc::define(
      m, {"recompile_script_from_json",
          "json_path, output_root='Recompiled', summary_root='Summary', suffix='', preserve_structure=True",
          {{"return", "str"}}, "Rebuild the .py file of one metadata document; returns its path."},
      py::cpp_function([](py::handle json_path, py::handle output_root, py::handle summary_root, py::handle suffix,
                          py::handle preserve_structure) {
        // Writes the file and returns its path as str.
        return vm::text::fs_to_py(
            recompile_script_from_json(json_path, output_root, summary_root, suffix, preserve_structure));
      }));
  vm::pyfunc::define(
      m, {"recompile_all_jsons", "summary_root='Summary', output_root='Recompiled', suffix='', preserve_structure=True",
          {{"return", "None"}}, "Rebuild a .py file for every document of a metadata tree."},
      py::cpp_function([](py::handle summary_root, py::handle output_root, py::handle suffix,
                          py::handle preserve_structure) {
        // Walks the whole tree, skipping the output folder when it lies inside, and rebuilds each
        // .json document found.
        recompile_all_jsons(summary_root, output_root, suffix, preserve_structure);
      }));
}
