// One function's suite: the LLM request, the materialised inputs, the case
// records and the script text; and the helpers the prompt module may use.
#include <pybind11/pybind11.h>

#include <string>

#include "common/argcheck.hpp"
#include "common/pyparse.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"
#include "tools/LLM/casesmith/casesmith.hpp"

namespace vm::casesmith {

using namespace pybind11::literals;

py::object get_or(py::handle mapping, const char* key, py::handle dflt) {
  if (PyDict_Check(mapping.ptr())) {
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), py::str(key).ptr());
    if (v) return borrow(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return borrow(dflt);
  }
  return mapping.attr("get")(key, dflt);
}

LlmArgs LlmArgs::check(py::handle model, py::handle provider, py::handle api_key, py::handle max_edge_cases,
                       py::handle backend_url, py::handle runner_id, py::handle token) {
  argcheck::str(model, "model");
  argcheck::str_or_none(provider, "provider");
  argcheck::str_or_none(api_key, "api_key");
  py::object edge = argcheck::to_int(max_edge_cases, "max_edge_cases");
  argcheck::str_or_none(backend_url, "proxyrelay_backend_url");
  py::object rid = argcheck::to_int_or_none(runner_id, "proxyrelay_runner_id");
  argcheck::str_or_none(token, "proxyrelay_token");
  return {borrow(model), borrow(provider), borrow(api_key), edge, borrow(backend_url), rid, borrow(token)};
}

bool is_safe_argument_name(py::handle key) {
  if (!PyUnicode_CheckExact(key.ptr())) return false;
  std::string name = text::to_utf8(key);
  // __debug__ cannot be a keyword argument: the test line would not compile.
  if (!text::is_identifier(name) || name == "__debug__") return false;
  return !truthy(py::module_::import("keyword").attr("iskeyword")(key));
}

namespace {

// Whether the function's lines define a function without any parameter
// (nor *args, nor **kwargs). False when the lines do not parse.
bool takes_no_arguments(py::handle function_code_lines) {
  py::str source = py::str("\n").attr("join")(function_code_lines);
  std::optional<py::object> tree = pyparse::try_parse(source);
  if (!tree) return false;
  py::list body = tree->attr("body");
  if (py::len(body) == 0) return false;
  py::module_ ast = py::module_::import("ast");
  py::object def = body[0];
  if (!py::isinstance(def, ast.attr("FunctionDef")) && !py::isinstance(def, ast.attr("AsyncFunctionDef")))
    return false;
  py::object args = def.attr("args");
  for (const char* field : {"posonlyargs", "args", "kwonlyargs"})
    if (py::len(args.attr(field)) > 0) return false;
  return args.attr("vararg").is_none() && args.attr("kwarg").is_none();
}

}  // namespace

py::object generate_test_script(py::handle function_name, py::handle function_code, py::handle captured_cases,
                                const LlmArgs& llm) {
  argcheck::str(function_name, "function_name");
  argcheck::str(function_code, "function_code");
  argcheck::dict(captured_cases, "captured_cases");
  bool proxied = !llm.backend_url.is_none() && PyUnicode_GET_LENGTH(llm.backend_url.ptr()) > 0;
  py::object answer;
  if (proxied) {
    py::object call = py::module_::import("runner.proxyrelay").attr("generate_test_script");
    answer = call(function_name, function_code, captured_cases, "backend_url"_a = llm.backend_url,
                  "runner_id"_a = llm.runner_id, "token"_a = llm.token, "model"_a = llm.model,
                  "provider"_a = llm.provider, "api_key"_a = llm.api_key, "max_edge_cases"_a = llm.max_edge_cases);
  } else {
    py::object call = py::module_::import("tools.LLM.prompts").attr("run_generate_test_script");
    answer = call(function_name, function_code, captured_cases, "model"_a = llm.model, "provider"_a = llm.provider,
                  "api_key"_a = llm.api_key, "max_edge_cases"_a = llm.max_edge_cases);
  }
  if (!answer.is_none()) {
    py::object mapping = py::module_::import("collections.abc").attr("Mapping");
    if (PyObject_IsInstance(answer.ptr(), mapping.ptr()) != 1)
      py_util::raise(PyExc_TypeError, "the test-script back end must answer with a mapping or None, not " +
                                          py_util::type_name(answer.ptr()));
  }
  return answer;
}

py::dict build_function_test_suite(py::handle fq_name, py::handle function_code_lines, py::handle captured_cases,
                                   py::handle temp_dir, const LlmArgs& llm, py::handle repo_root,
                                   const std::optional<Origin>& origin, SuiteNotes* notes,
                                   std::optional<double> load_timeout) {
  argcheck::str(fq_name, "fq_name");
  argcheck::list(function_code_lines, "function_code_lines");
  argcheck::dict(captured_cases, "captured_cases");

  std::string fq = text::to_utf8(fq_name);
  size_t dot = fq.rfind('.');
  py::str func_name = text::to_py(dot == std::string::npos ? fq : fq.substr(dot + 1));
  py::str code = py::str("\n").attr("join")(function_code_lines);

  // The function's module, found before the LLM is asked: a function whose
  // module is not in the repository gets no tests.
  py::object ctx = py::none();
  if (!repo_root.is_none()) {
    ctx = find_module_context(repo_root, fq, function_code_lines);
    if (ctx.is_none())
      py_util::raise(PyExc_LookupError, "the code of " + fq + " was not found in its module under the repository");
  }

  py::object answer = generate_test_script(func_name, code, captured_cases, llm);
  py::object proposals = answer[py::str("novel_edge_case_inputs")];

  // Usable inputs: mappings whose every key is a plain argument name. The
  // names are spliced into the test code, so anything else is dropped here,
  // before numbering and before the original runs. No more than asked for
  // are kept: every input costs a bounded run of the original.
  long long cap = py::cast<long long>(llm.max_edge_cases);
  py::object mapping = py::module_::import("collections.abc").attr("Mapping");
  py::list kept;
  size_t usable = 0, proposed = 0;
  for (py::handle item : proposals) {
    ++proposed;
    if (PyObject_IsInstance(item.ptr(), mapping.ptr()) != 1) continue;
    py::dict as_dict = PyDict_CheckExact(item.ptr()) ? py::reinterpret_borrow<py::dict>(item) : py::dict(borrow(item));
    bool ok = true;
    for (auto kv : as_dict) {
      if (!is_safe_argument_name(kv.first)) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    ++usable;
    if (static_cast<long long>(py::len(kept)) < cap) kept.append(as_dict);
  }
  if (static_cast<long long>(usable) > cap)
    py_util::print(std::string(kPrefix) + fq + ": the LLM proposed " + std::to_string(usable) + " inputs, " +
                   std::to_string(py::len(kept)) + " used (max_edge_cases)");

  // The original must compile; otherwise every input would only record the
  // compiler's error, a test no candidate could pass. All inputs then run
  // in one module, in order, as the gate runs the tests.
  py::list materialized;
  if (py::len(kept) > 0) {
    // A syntax error names the customer's file and line where they are
    // known; the lines alone know only the function's name.
    Origin where{text::to_utf8(func_name) + ".py", 1};
    if (!ctx.is_none()) {
      py::object start = ctx["start"];
      where = Origin{source_file_of(fq), start.cast<long long>()};
    } else if (origin) {
      where = *origin;
    }
    compile_original(function_code_lines, where);
    py::dict run_ctx = ctx.is_none() ? standalone_context(function_code_lines, temp_dir, text::to_utf8(func_name))
                                     : py::reinterpret_borrow<py::dict>(ctx);
    materialized = materialize_cases(kept, temp_dir, run_ctx, notes ? &notes->too_large : nullptr, load_timeout,
                                     notes ? &notes->untested : nullptr);
  }
  if (notes && py::len(kept) == 0) {
    if (usable > 0)
      notes->no_case = "no case: max_edge_cases is " + std::to_string(cap);
    else if (proposed > 0)
      notes->no_case = "no case: the LLM gave no usable input (" + std::to_string(proposed) +
                       " proposed, none a mapping of argument names)";
    else if (takes_no_arguments(function_code_lines))
      notes->no_case = "no case: the function takes no arguments";
    else
      notes->no_case = "no case: the LLM proposed no input";
  }

  py::list cases;
  size_t i = 0;
  for (py::handle rec : materialized) {
    ++i;
    bool unrep = truthy(get_or(rec, "unrepresentable", py::bool_(false)));
    py::dict c;
    c["case_id"] = py::str("novel_" + std::to_string(i));
    c["source"] = py::str("novel_edge_case");
    c["input"] = rec[py::str("input")];
    c["expected_output_repr"] = get_or(rec, "expected_output_repr", py::none());
    // A result without a literal text: expected by its digest, shown by
    // its repr cut short.
    py::object digest = get_or(rec, "expected_digest", py::none());
    if (!digest.is_none()) {
      c["expected_digest"] = digest;
      c["expected_output_shown"] = get_or(rec, "expected_output_shown", py::none());
    }
    c["expected_exception"] = get_or(rec, "expected_exception", py::none());
    // An error is expected by its class's module and qualified name and by
    // its message.
    for (const char* key : {"expected_exception_module", "expected_exception_qualname", "expected_exception_message"}) {
      py::object v = get_or(rec, key, py::none());
      if (!v.is_none()) c[key] = v;
    }
    c["original_also_fails"] = get_or(rec, "original_also_fails", py::bool_(false));
    c["unrepresentable"] = get_or(rec, "unrepresentable", py::bool_(false));
    c["test_function_name"] = unrep ? py::object(py::none()) : py::object(py::str("test_edge_case_" + std::to_string(i)));
    cases.append(c);
  }

  py::str text = assemble_edge_case_functions(fq_name, materialized);
  py::str stripped = text.attr("strip")();
  py::dict suite;
  // Tests that expect a digest find the recorder's own digest function,
  // as the gate's child does.
  bool digests = false;
  for (py::handle rec : materialized)
    digests = digests || (!truthy(get_or(rec, "unrepresentable", py::bool_(false))) &&
                          !get_or(rec, "expected_digest", py::none()).is_none());
  py::str head = digests ? py::str(std::string("import pytest\n") + kDigestImport + "\n\n")
                         : py::str("import pytest\n\n");
  suite["script"] = PyUnicode_GET_LENGTH(stripped.ptr()) == 0 ? py::str("")
                                                               : py::str(head + stripped + py::str("\n"));
  suite["cases"] = cases;
  return suite;
}

py::str format_examples(py::handle captured_cases) {
  argcheck::dict(captured_cases, "captured_cases");
  py::module_ validate = py::module_::import("tools.testing.validate");
  py::object normalize_expected = validate.attr("_normalize_expected");
  py::object parse_literal = validate.attr("_parse_literal");
  py::list lines;
  for (auto item : py::reinterpret_borrow<py::dict>(captured_cases)) {
    py::object case_ = borrow(item.second);
    py::object inputs = get_or(case_, "Input", py::dict());
    py::dict decoded;
    for (py::handle k : inputs) decoded[k] = parse_literal(inputs[k]);
    // A call that ended by an exception is shown by it, as the recording
    // names it, not as a call that returned nothing.
    py::object raised = get_or(case_, "raised", py::none());
    py::str shown;
    if (PyDict_Check(raised.ptr())) {
      py::object type = get_or(raised, "type", py::str("?"));
      py::object args = get_or(raised, "args", py::list());
      py::list texts;
      if (PyList_Check(args.ptr()))
        for (py::handle a : args) texts.append(py::str(a));
      shown = py::str("raises ") + py::str(type) + py::str("(") + py::str(", ").attr("join")(texts) + py::str(")");
    } else {
      shown = py::str(normalize_expected(get_or(case_, "Output", py::dict())));
    }
    lines.append(py::str("- Input: ") + py::str(decoded) + py::str(" -> Output: ") + shown);
  }
  if (py::len(lines) == 0) return py::str("(none captured)");
  return py::str("\n").attr("join")(lines);
}

py::dict empty_result() {
  py::dict d;
  d["novel_edge_case_inputs"] = py::list();
  return d;
}

py::dict coerce_result(py::handle data) {
  argcheck::dict(data, "data");
  py::object v = get_or(data, "novel_edge_case_inputs", py::none());
  py::dict d;
  d["novel_edge_case_inputs"] = truthy(v) ? v : py::object(py::list());
  return d;
}

}  // namespace vm::casesmith
