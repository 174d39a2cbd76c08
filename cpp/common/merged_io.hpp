// The layout of a merged recorded-IO document, as json.dumps(indent=2)
// writes it:
//
//   {"<function>": {"types": ..., "test": {"1": case, ...,
//                   "summed_entry_script_execution_time_ms": total}}, ...}
//
// The pieces come from the caller, which usually refers to parsed
// recordings in place, so no case is rebuilt as Python objects.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

#include "common/json_writer.hpp"

namespace vm::merged_io {

namespace py = pybind11;

// A line feed and the indentation of nesting `level` (two spaces a level).
inline void newline(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<size_t>(2 * level), ' ');
}

// One member of a function's "test": case number `n` (from 1), written by
// `append_case(out)` at nesting level 3, and the comma that follows it.
template <class AppendCase>
void case_entry(std::string& out, size_t n, const AppendCase& append_case) {
  newline(out, 3);
  out.push_back('"');
  out += std::to_string(n);
  out += "\": ";
  append_case(out);
  out.push_back(',');
}

// `source` gives, for function f of `count`:
//   append_name(out, f)        its key as a JSON string;
//   append_types(out, f)       its "types" value at nesting level 2;
//   append_cases(out, f)       its cases, each as case_entry writes it;
//   summed(f)                  the summed entry-script time (a Python number).
// No function gives "{}". `reserve` is only a size hint.
template <class Source>
std::string write(const Source& source, size_t count, const json::Options& o, size_t reserve) {
  if (count == 0) return "{}";
  std::string out;
  out.reserve(reserve);
  out.push_back('{');
  for (size_t f = 0; f < count; ++f) {
    if (f) out.push_back(',');
    newline(out, 1);
    source.append_name(out, f);
    out += ": {";
    newline(out, 2);
    out += "\"types\": ";
    source.append_types(out, f);
    out.push_back(',');
    newline(out, 2);
    out += "\"test\": {";
    source.append_cases(out, f);
    newline(out, 3);
    out += "\"summed_entry_script_execution_time_ms\": ";
    json::append_py(out, source.summed(f), o, 3);
    newline(out, 2);
    out.push_back('}');
    newline(out, 1);
    out.push_back('}');
  }
  out += "\n}";
  return out;
}

}  // namespace vm::merged_io
