/*
 * Reads metadata documents the way Python's open(..., encoding="utf-8") plus json.load would, and
 * writes them back by replacing the whole file. Context forwards entry look-ups and LLM rewrites
 * to attributes of Python modules, fetched at each call, so replacing those attributes changes
 * what the rewrites use. update_function_in_json chains the pieces in order: read and parse, find
 * the entry in the document's functions list, set its lines and code, then write the document back
 * with two-space indentation.
 */
#include "tools/LLM/jsonrewrite/document.hpp"

#include "common/fsutil.hpp"
#include "common/json_writer.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "tools/LLM/llmcommon/entries.hpp"

namespace vm::jsonrewrite {

py::object Context::find_fn(py::handle functions, py::handle name, py::handle class_name, py::handle source,
                            py::handle first_line) const {
  // first_line is passed only when it is given, so otherwise the helper falls back to its own
  // default.
  if (first_line.is_none()) return module.attr("_find_fn_in_class")(functions, name, class_name, source);
  return module.attr("_find_fn_in_class")(functions, name, class_name, source, first_line);
}

py::object Context::refactor(py::handle lines, const py::dict& kwargs) const {
  return refactor_mod.attr("refactor_function_lines")(lines, **kwargs);
}

std::string read_document_text(const std::string& path) {
  std::string raw = fs::read_file(path);
  // Valid text skips decoding altogether; invalid bytes are decoded strictly only to raise the
  // error that decoding would.
  if (text::find_invalid_utf8(raw) != std::string::npos) text::decode_utf8_strict(raw);  // raises
  // Both "\r\n" and a lone "\r" become "\n"; text without '\r' is returned as it was read.
  if (raw.find('\r') != std::string::npos) raw = text::universal_newlines(raw);
  return raw;
}

py::object parse_json(const std::string& text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
  if (!s) throw py::error_already_set();
  return py::module_::import("json").attr("loads")(py::reinterpret_steal<py::str>(s));
}

py::object read_json(const std::string& path) { return parse_json(read_document_text(path)); }

py::object functions_of(py::handle doc) {
  // An exact dict is read directly, and a missing key gives a fresh empty list that is not stored
  // in doc; any other object must provide its own get.
  if (PyDict_CheckExact(doc.ptr())) {
    PyObject* v = PyDict_GetItemString(doc.ptr(), "functions");
    return v ? py::reinterpret_borrow<py::object>(v) : py::list();
  }
  return doc.attr("get")("functions", py::list());
}

std::string text_indent2(py::handle doc) {
  std::string out = json::dumps(doc, json::Options::python(2, false));
  if (text::find_invalid_utf8(out) != std::string::npos) {
    // Only a lone surrogate gets here; encoding it the interpreter's way gives
    // the error writing it to a UTF-8 text file would.
    text::to_py(out).attr("encode")("utf-8");
  }
  return out;
}

std::string text_indent4_ascii(py::handle doc) { return json::dumps(doc, json::Options::python(4, true)); }

void replace_file(const std::string& path, const std::string& text) { fs::atomic_write(path, text); }

void set_entry(py::handle entry, py::handle new_lines, py::handle new_code) {
  // The size is checked before the type, so new_code=[] raises IndexError just as new_code[0]
  // would.
  if (PyList_GET_SIZE(new_code.ptr()) == 0) py_util::raise(PyExc_IndexError, "list index out of range");
  PyObject* code = PyList_GET_ITEM(new_code.ptr(), 0);
  if (code != Py_None && !PyList_Check(code)) {
    py_util::raise(PyExc_TypeError,
                   "new_code[0] must be a list of lines or None, not " + py_util::type_name(code));
  }
  // lines is set before function_code; if the second assignment fails, the entry keeps the new
  // lines.
  if (PyObject_SetItem(entry.ptr(), py::str("lines").ptr(), new_lines.ptr()) < 0) throw py::error_already_set();
  if (PyObject_SetItem(entry.ptr(), py::str("function_code").ptr(), code) < 0) throw py::error_already_set();
}

void update_function_in_json(const Context& ctx, py::handle json_path, py::handle func_name, py::handle new_lines,
                             py::handle new_code, py::handle class_name, py::handle source_py_path,
                             py::handle first_line) {
  std::string path = llm::path_of(json_path);
  py::object doc = read_json(path);
  py::object entry = ctx.find_fn(functions_of(doc), func_name, class_name, source_py_path, first_line);
  // An entry that is not found is not an error: the file is rewritten unchanged in content, only
  // in the two-space layout.
  if (!entry.is_none()) set_entry(entry, new_lines, new_code);
  replace_file(path, text_indent2(doc));
}

void say(const std::string& text) { py_util::print(text); }

std::string str_of(py::handle obj) { return text::to_utf8(py::str(obj)); }

}  // namespace vm::jsonrewrite
