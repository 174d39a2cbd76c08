// The parts of a changed value, each with the digest of its whole state,
// so that the comparison can find which part two runs of the same code
// left otherwise (a time, a random token, an id() kept in one attribute)
// and leave out that part alone, comparing the rest.
//
// A part's digest is marked by what the comparison may make of it:
//   "=" + digest  its recorded text shows all of it (plain data: texts,
//                 numbers, None, booleans, bytes; values with no parts
//                 whose repr() shows them whole: a datetime, a Decimal, a
//                 UUID; the built-in containers and the dataclasses of
//                 them), so the comparison can narrow a difference inside
//                 it down to an element, a key's value, a field or a
//                 stretch of a text;
//   "!" + digest  it has no parts (a number, a datetime, ...): a difference
//                 in it is at its smallest;
//   digest        anything else: a difference in it cannot be narrowed.
// The data an object's classes hold (what a call can change through the
// object) is the part "__class__": the classes' data one name at a time,
// each as [marked digest, text] where its text shows all of it, else its
// marked digest.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace vm::callrecorder::parttree {

namespace py = pybind11;

// The most parts an object is taken apart into.
constexpr Py_ssize_t kMaxParts = 256;

// The parts of `value`, an object shown by its snapshot `shown`
// ({"self_state": {attribute: text}}, or null), as a dict {attribute:
// marked digest, ..., "__class__": ...}; the parts of a class handed over
// as a value ({"__class__": its data}); null for any other value (an
// object with slots too), and for one with more than kMaxParts
// attributes, or an attribute name that is
// not text. An attribute for which `skip` holds (a value cached on demand)
// is no part. `short_texts` (for an object nothing else shows, such as a
// returned one): an attribute whose text shows all of it in at most
// kShortText code points is written [marked digest, text], as class data
// is, so that a reason can show the two values.
py::object parts_of(PyObject* value, PyObject* shown, const std::function<bool(PyObject*, PyObject*)>& skip,
                    bool short_texts = false);

// The longest attribute text `short_texts` keeps.
constexpr Py_ssize_t kShortText = 80;

// The data the program's classes of `value` hold (as parts_of writes it
// under "__class__"), for an object that has no parts of its own to put
// it beside (one with slots, or too many attributes): so that a reason can
// name and show the datum that differs. Null for a class, a value that is
// no program object, and where the classes hold no data.
py::object class_data(PyObject* value);

// "=": the marking of a changed value whose text `text` shows all of it:
// plain data, or a built-in container or dataclass (one whose own repr()
// shows every field and all of its state) of plain data and values with
// no parts, whose text is the one written here for it.
bool shown_whole(PyObject* value, PyObject* text);

// "#" and its length, for a built-in container or text whose text `text`
// is cut short: so that a reason can say how long each value is past what
// the recording shows of it. Null for any other value.
py::object cut_length(PyObject* value, PyObject* text);

}  // namespace vm::callrecorder::parttree
