// tools.rebuild.rebuild: .py files rebuilt from metadata documents.
#include <pybind11/pybind11.h>

#include "common/text.hpp"
#include "layout.hpp"
#include "recompile.hpp"

namespace py = pybind11;
using namespace vm::rebuild;

PYBIND11_MODULE(VELMORA_MODULE_NAME, m) {
  m.doc() = "Rebuild .py files from metadata documents, one document or a whole metadata tree.";
  py::module_::import("os");
  py::module_::import("json");

  m.def("_collect_items", [](py::handle data) { return items_to_py(collect_items(data)); }, py::arg("data"),
        "The function and block entries of a document, in layout order.");
  m.def("_materialize", [](py::handle items) {
    TextSink sink;
    materialize(items_from_py(items), sink);
    return vm::text::to_py(sink.take());
  }, py::arg("items"), "Lay the entries out, each at its recorded line.");
  m.def("_infer_rel_path", [](py::handle json_path, py::handle summary_root) {
    auto [rel_dir, stem] = infer_rel_path(json_path, summary_root);
    return py::make_tuple(vm::text::fs_to_py(rel_dir), vm::text::fs_to_py(stem));
  }, py::arg("json_path"), py::arg("summary_root"), "(rel_dir, base_stem) of a document within its tree.");
  m.def("recompile_script_from_json", [](py::handle json_path, py::handle output_root, py::handle summary_root,
                                         py::handle suffix, py::handle preserve_structure) {
    return vm::text::fs_to_py(recompile_script_from_json(json_path, output_root, summary_root, suffix,
                                                         preserve_structure));
  }, py::arg("json_path"), py::arg("output_root") = "Recompiled", py::arg("summary_root") = "Summary",
     py::arg("suffix") = "", py::arg("preserve_structure") = true,
     "Rebuild the .py file of one metadata document; returns its path.");
  m.def("recompile_all_jsons", [](py::handle summary_root, py::handle output_root, py::handle suffix,
                                  py::handle preserve_structure) {
    recompile_all_jsons(summary_root, output_root, suffix, preserve_structure);
  }, py::arg("summary_root") = "Summary", py::arg("output_root") = "Recompiled", py::arg("suffix") = "",
     py::arg("preserve_structure") = true, "Rebuild a .py file for every document of a metadata tree.");
}
