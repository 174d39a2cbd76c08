#include "tools/testing/validate/caserun.hpp"

#include <cmath>
#include <time.h>

#include "common/argcheck.hpp"
#include "common/pyutil.hpp"
#include "common/runnerhide.hpp"
#include "common/text.hpp"
#include "tools/testing/validate/loader.hpp"
#include "tools/testing/validate/records.hpp"

namespace vm::validate {

namespace {

using py_util::borrow;

// mapping.get(key, {}) for a dict.
py::object get_or_empty(PyObject* d, const char* key) {
  PyObject* v = PyDict_GetItemString(d, key);
  return v ? borrow(v) : py::object(py::dict());
}

// The (key, value) pairs of a mapping as a list, taken before any customer
// code runs; a value that is no mapping fails as .items() would.
py::list items_of(py::handle m) {
  if (PyDict_Check(m.ptr())) {
    PyObject* items = PyDict_Items(m.ptr());
    if (!items) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(items);
  }
  return py::list(m.attr("items")());
}

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

py::object round2(double v) {
  py::float_ f(v);
  return f.attr("__round__")(2);
}

// Arguments of one call: positional ones (only where the signature needs
// them) and keyword ones.
struct Args {
  py::list positional;
  py::dict keywords;
};

// Binds decoded inputs to the loaded function's parameters: positional-only
// parameters by position, a recorded *args tuple expanded after the
// positional parameters (which then go by position too), a recorded **kwargs
// dict merged into the keywords; everything else by keyword, so a name the
// function does not take raises the interpreter's TypeError.
Args bind(py::handle fn, const py::dict& decoded) {
  Args a;
  PyObject* code = PyFunction_Check(fn.ptr()) ? PyFunction_GetCode(fn.ptr()) : nullptr;
  int flags = 0, argcount = 0, posonly = 0, kwonly = 0;
  py::tuple varnames;
  if (code) {
    py::object c = borrow(code);
    flags = c.attr("co_flags").cast<int>();
    argcount = c.attr("co_argcount").cast<int>();
    posonly = c.attr("co_posonlyargcount").cast<int>();
    kwonly = c.attr("co_kwonlyargcount").cast<int>();
    varnames = c.attr("co_varnames");
  }
  const bool has_varargs = flags & CO_VARARGS, has_varkw = flags & CO_VARKEYWORDS;
  if (!code || (posonly == 0 && !has_varargs && !has_varkw)) {
    PyObject* copy = PyDict_Copy(decoded.ptr());
    if (!copy) throw py::error_already_set();
    a.keywords = py::reinterpret_steal<py::dict>(copy);
    return a;
  }
  py::dict rest = py::reinterpret_steal<py::dict>(PyDict_Copy(decoded.ptr()));
  auto take = [&](py::handle name) -> py::object {
    PyObject* v = PyDict_GetItemWithError(rest.ptr(), name.ptr());
    if (!v) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return py::object();
    }
    py::object out = borrow(v);
    PyDict_DelItem(rest.ptr(), name.ptr());
    return out;
  };
  py::object varargs_name, varkw_name;
  int idx = argcount + kwonly;
  if (has_varargs) varargs_name = varnames[idx++];
  if (has_varkw) varkw_name = varnames[idx];
  py::object star;
  if (has_varargs) {
    PyObject* v = PyDict_GetItemWithError(rest.ptr(), varargs_name.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    if (v && (PyTuple_Check(v) || PyList_Check(v))) star = borrow(v);
  }
  bool by_position = true;
  for (int i = 0; i < argcount; ++i) {
    py::object name = varnames[i];
    bool must = i < posonly || star;
    if (!must || !by_position) break;
    py::object v = take(name);
    if (!v) {
      by_position = false;  // a gap: the rest can only go by name
      break;
    }
    a.positional.append(v);
  }
  if (star && by_position) {
    take(varargs_name);
    for (py::handle item : star) a.positional.append(item);
  }
  if (varkw_name) {
    PyObject* v = PyDict_GetItemWithError(rest.ptr(), varkw_name.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    if (v && PyDict_Check(v)) {
      py::object extra = take(varkw_name);
      a.keywords = rest;
      if (PyDict_Merge(a.keywords.ptr(), extra.ptr(), 1) < 0) throw py::error_already_set();
      return a;
    }
  }
  a.keywords = rest;
  return a;
}

// A recorded Output that shows an object's memory address ("<... at 0x...>") matches a
// result whose own recorded texts differ from it only in addresses: the
// address of an object changes at every run.
bool same_but_addresses(py::handle actual, PyObject* raw_out) {
  if (!PyDict_Check(raw_out) || PyDict_GET_SIZE(raw_out) == 0) return false;
  bool shows_address = false;
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(raw_out, &pos, &k, &v)) {
    if (!PyUnicode_Check(v)) return false;
    if (text::to_utf8(v).find("at 0x") != std::string::npos) shows_address = true;
  }
  if (!shows_address) return false;
  py::dict mine = output_mapping(actual);
  if (PyDict_GET_SIZE(mine.ptr()) != PyDict_GET_SIZE(raw_out)) return false;
  pos = 0;
  while (PyDict_Next(raw_out, &pos, &k, &v)) {
    PyObject* m = PyDict_GetItemWithError(mine.ptr(), k);
    if (!m) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return false;
    }
    if (!equal_masking_addresses(text::to_utf8(v), text::to_utf8(m))) return false;
  }
  return true;
}

// actual == expected, a returned tuple whose items equal the decoded
// return_0 .. return_{n-1} of an Output holding exactly those n keys, or a
// result whose recorded texts differ from the Output only in addresses.
bool matches(py::handle actual, py::handle expected, PyObject* raw_out) {
  int eq = PyObject_RichCompareBool(actual.ptr(), expected.ptr(), Py_EQ);
  if (eq < 0) throw py::error_already_set();
  if (eq) return true;
  if (same_but_addresses(actual, raw_out)) return true;
  if (!PyTuple_Check(actual.ptr()) || !PyDict_Check(raw_out)) return false;
  Py_ssize_t n = PyTuple_GET_SIZE(actual.ptr());
  if (PyDict_GET_SIZE(raw_out) != n) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::string key = "return_" + std::to_string(i);
    PyObject* text = PyDict_GetItemString(raw_out, key.c_str());
    if (!text) return false;
    py::object want = parse_literal(text);
    int r = PyObject_RichCompareBool(PyTuple_GET_ITEM(actual.ptr(), i), want.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    if (!r) return false;
  }
  return true;
}

// An exception as a recording describes it: {"type": its qualified name
// (after its module's, but for a built-in one), "args": its arguments'
// texts}.
py::object described_exception(py::handle e) {
  py::handle t = reinterpret_cast<PyObject*>(Py_TYPE(e.ptr()));
  py::object module = t.attr("__module__"), qual = t.attr("__qualname__");
  py::dict out;
  out["type"] = py::str(module).equal(py::str("builtins")) ? py::str(qual) : py::str(module) + py::str(".") + py::str(qual);
  py::list args;
  for (py::handle a : py::tuple(e.attr("args"))) args.append(py::repr(a));
  out["args"] = args;
  return out;
}

py::dict error_record(py::handle test_id, py::handle raw_in, py::handle raw_out, const std::string& error) {
  py::dict rec;
  rec["test_id"] = test_id;
  rec["input"] = raw_in;
  rec["expected"] = raw_out;
  rec["error"] = text::to_py(error);
  return rec;
}

py::dict empty_results() {
  py::dict results;
  results["pass"] = py::list();
  results["fail"] = py::list();
  results["error"] = py::list();
  return results;
}

}  // namespace

py::dict run_tests_for_function(py::handle code_lines, py::handle function_test_blob, py::handle temp_dir) {
  argcheck::list(code_lines, "code_lines");
  argcheck::dict(function_test_blob, "function_test_blob");
  py::object tests = get_or_empty(function_test_blob.ptr(), "test");
  py::dict results = empty_results();
  py::list pass = results["pass"], fail = results["fail"], error = results["error"];

  py::object file_path = write_function_to_file(code_lines, temp_dir);
  py::str func_name = extract_function_name(code_lines);

  // The function's imports, at load and in the calls, are the customer's;
  // the runner gets its own packages back once the cases are done.
  runnerhide::RunnerPackagesHidden hidden;
  for (py::handle item : items_of(tests)) {
    py::object key = item[py::int_(0)];
    py::object c = item[py::int_(1)];
    if (!PyDict_Check(c.ptr())) continue;
    py::str test_id(key);
    py::object raw_in = get_or_empty(c.ptr(), "Input");
    py::object raw_out = get_or_empty(c.ptr(), "Output");
    try {
      py::dict decoded;
      for (py::handle kv : items_of(raw_in)) {
        py::object k = kv[py::int_(0)];
        py::object v = parse_literal(kv[py::int_(1)]);
        if (PyDict_SetItem(decoded.ptr(), k.ptr(), v.ptr()) < 0) throw py::error_already_set();
      }
      py::object expected = normalize_expected(raw_out);
      double t0 = now_seconds();
      py::object fn = load_function_from_file(file_path, func_name);
      Args args = bind(fn, decoded);
      PyObject* r = PyObject_Call(fn.ptr(), py::tuple(args.positional).ptr(), args.keywords.ptr());
      double elapsed = (now_seconds() - t0) * 1000.0;
      py::object raised = get_or_empty(c.ptr(), "raised");
      const bool expects_raise = PyDict_Check(raised.ptr()) && PyDict_GET_SIZE(raised.ptr()) > 0;
      if (!r && !expects_raise) throw py::error_already_set();
      py::object actual;
      bool ok = false;
      if (expects_raise) {
        // A recorded call that raised: the same type (by its qualified
        // name) with the same arguments' texts, or it fails.
        py::object what;
        if (!r) {
          py::error_already_set e;
          if (!py_util::is_exception_family(e)) throw e;
          what = described_exception(e.value());
        } else {
          Py_DECREF(r);
        }
        actual = what ? what : py::object(py::none());
        if (what) {
          py::object want_type = raised.attr("get")("type"), want_args = raised.attr("get")("args");
          ok = py::object(what["type"]).equal(want_type) && py::object(what["args"]).equal(want_args);
        }
      } else {
        actual = py::reinterpret_steal<py::object>(r);
        ok = matches(actual, expected, raw_out.ptr());
      }
      py::dict rec;
      rec["test_id"] = test_id;
      rec["input"] = raw_in;
      rec["expected"] = raw_out;
      rec["actual"] = actual;
      rec["function_execution_time_ms"] = round2(elapsed);
      (ok ? pass : fail).append(rec);
    } catch (py::error_already_set& e) {
      if (!py_util::is_exception_family(e)) throw;
      error.append(error_record(test_id, raw_in, raw_out, error_text(e)));
    }
  }
  hidden.restore();
  return results;
}

py::dict all_error_results(py::handle function_test_blob, const std::string& error) {
  py::object tests = get_or_empty(function_test_blob.ptr(), "test");
  py::dict results = empty_results();
  py::list errors = results["error"];
  for (py::handle item : items_of(tests)) {
    py::object c = item[py::int_(1)];
    if (!PyDict_Check(c.ptr())) continue;
    errors.append(error_record(py::str(item[py::int_(0)]), get_or_empty(c.ptr(), "Input"),
                               get_or_empty(c.ptr(), "Output"), error));
  }
  return results;
}

}  // namespace vm::validate
