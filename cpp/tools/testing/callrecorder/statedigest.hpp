// Whole-value digests of what a call may change, and the shown text of
// objects whose repr() tells nothing of their state.
//
// A value text is cut at kMaxRepr code points, and an object whose text
// shows only its address (the default object repr, a __slots__ object, an
// io.StringIO) has the same text whatever it holds. To tell whether a call
// changed what its caller passed, and whether a re-run left it as the
// recorded run did, the recorder keeps a digest of the whole value beside
// the text it shows. The digest is the same in every process for the same
// state: no address, no per-process string hash, no set order goes into it.
//
// It covers what a caller can see, and only that: containers element by
// element (a run of plain values at once), objects by their state
// (attributes and slots) and by all the data their classes hold (a class
// handed over as a value likewise), streams in memory by their contents
// and position, buffers by their bytes, code by its name and what a call
// can change through it (a function's defaults and closure cells, a bound
// method's object, a module's data), a generator by where it stands and
// its locals, the process's own machinery by what a caller sees of it
// (a lock held or not, an event's flag, a queue's items, a logger's level,
// propagate, disabled and its handlers' kinds and levels, not its caches),
// an object of a built-in or extension type by its text and what its
// pickle protocol exposes (a deque's items, an iterator's position), and
// any other value by its whole repr() with object addresses taken out. A
// value a class computes on demand and caches in the object (a
// functools.cached_property) is part of the object's state as any
// attribute is: the recorder never computes a property to settle it.
//
// Taking a digest runs none of the program's code that the program did
// not run itself: no property, no __getattr__ or __getattribute__, no
// __eq__ or __hash__ (objects met are known by identity), no items() of a
// mapping of the program's own, no pickling where a class of the program
// defines it, and no copy of an object (whose finaliser would run). The
// values' texts (repr) are the one exception: they are what a recording
// shows.
//
// The walk keeps its own stack (no depth limit) and a budget of work; each
// value beside others gets its share of what is left, so that a large
// value cannot hide a small one beside it. A walk cut short anywhere is
// marked: such a digest does not settle that two values are the same.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace vm::callrecorder::statedigest {

namespace py = pybind11;

struct Digest {
  uint64_t a = 0, b = 0;
  // Set when the walk was cut anywhere (by its budget or otherwise).
  bool cut = false;
  // On a and b alone.
  bool operator==(const Digest& o) const { return a == o.a && b == o.b; }
  bool operator!=(const Digest& o) const { return !(*this == o); }
  // 32 lowercase hex digits, followed by "~" when the walk was cut.
  std::string hex() const;
};

// The digest of `value`'s whole state. Exceptions of the Exception family
// raised by the program's code it runs (a __repr__, a property named
// __dict__) are taken into the digest as a mark; others propagate.
Digest of(PyObject* value);

// Whether the type is a class statement's (or type()'s), as opposed to a
// type of the interpreter or of an extension module.
bool is_python_class(PyTypeObject* t);

// Whether repr(value) is the default object repr, which shows only the
// type and an address.
bool address_only(PyObject* value);

// Whether all of the value's state lies in its attributes and slots: its
// class is built on object alone, not on another built-in type (a list, a
// deque, an exception) that holds state of its own.
bool on_object(PyObject* value);

// io.StringIO or io.BytesIO (or a subclass): an object whose contents are
// its state.
bool memory_stream(PyObject* value);

// Whether `value` is a function cache of functools (lru_cache, cache): data
// of the class or module that holds it, by how much it holds.
bool function_cache(PyObject* value);

// The text shown for an object whose repr() tells nothing of its state:
// "StringIO('contents')" for a stream in memory (with ", position 2" where
// the next read does not start at its end), "Point(x=1, y=2)" for an
// object with slots and no __dict__ (each value as its value text), cut to
// kMaxRepr code points and "..."; a null object for any other value.
py::object state_text(PyObject* value);

}  // namespace vm::callrecorder::statedigest
