// Returned values inside test records, as the recorder writes them: its safe
// repr text, the Output mapping of a result, and a JSON-writable copy of a
// record whose values JSON cannot represent.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>

namespace vm::validate {

namespace py = pybind11;

// repr(value) cut to 2000 characters followed by "..."; when repr raises an
// ordinary exception, "<unreprable TypeName>".
py::str safe_repr(py::handle value);

// The Output mapping recorded for a result: {} for an empty tuple, one
// "return_i" per element of a tuple, else {"return_0": repr}.
py::dict output_mapping(py::handle value);

// A copy that json.dumps can write: dicts with keys JSON takes, lists,
// tuples (as lists), text, numbers, booleans and None kept; any other value
// (a set, an object, a dict with a key JSON refuses, a container that holds
// itself) replaced by its safe repr text.
py::object json_safe(py::handle value);

// Equality of two recorded texts in which the memory address of an object
// shown by its default text ("0x<hex digits>" after " at " inside angle
// brackets: "<Foo object at 0x7f..>") counts as equal to any other address:
// such a text changes at every run of unchanged code. The brackets pair
// inside one string literal of the text, or outside all of them, never
// across literals ("['<', 'fault at 0xff', '>']" shows no address). Any
// other text, "fault at 0xff" among them, compares exactly. The re-runs'
// comparison, the check that the unchanged code reproduces a case and the
// in-process replay all compare with this one function.
bool equal_masking_addresses(std::string_view a, std::string_view b);
// Where two texts first differ as equal_masking_addresses compares them: the
// byte offset in each, at the start of a character (the ends of both when
// they are equal). A reason shows a long value around that place.
std::pair<size_t, size_t> mismatch_masking_addresses(std::string_view a, std::string_view b);
// Whether a text is an object's default text and nothing else
// ("<app.Foo object at 0x7f..>"): it shows no part of the object's state.
bool address_only_text(std::string_view s);

// Raises the UnicodeEncodeError a UTF-8 text file raises when the text
// (generalised UTF-8 from the text helpers) holds a lone surrogate.
void require_encodable(const std::string& utf8);

}  // namespace vm::validate
