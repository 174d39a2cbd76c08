// The recorded-IO document (IoResults): built in memory while the script
// runs, stamped with the run time at the end, serialised whole, then
// written at once.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "capture.hpp"
#include "frame_access.hpp"
#include "statedigest.hpp"

namespace vm::callrecorder::document {

namespace py = pybind11;

// round(x, 2) with the interpreter's correctly rounded semantics.
double round2(double x);
// time.time()
double wall_clock();

// A value the caller passed that the call may change (an argument, the
// object a method runs on, a value passed through *args or **kwargs): the
// value itself, the name it is recorded under, and the digest of its whole
// state when the call started, compared with its digest when the call
// returns.
struct WatchedArg {
  py::object name, value;
  statedigest::Digest before;
};

// What a recorded call captured when it started, held until its frame ends.
struct PendingCall {
  py::object fq_name;   // str: the name taken at the start
  py::object idx_key;   // str: the call's number
  py::dict input_values;
  py::dict input_types;
  py::dict globals_used;
  py::object self_state = py::none();        // dict or None
  py::list self_state_warnings;
  py::object constructor_args = py::none();  // dict or None
  py::dict param_states;
  std::vector<WatchedArg> watched;
  double call_time = 0;
  py::object pytest_test_id = py::none();    // str or None
  frame_access::Resumption resumed;
  // The code that ran: its first line (co_firstlineno, the first
  // decorator's line for a decorated function), which tells apart the
  // functions of one file that share a name; and whether it is a
  // generator's (its resumptions are calls too).
  int first_line = 0;
  bool generator = false;
};

// Whether a value can never change while a call runs (a number, a text,
// None, ...): its text is taken once, when the call starts.
bool never_changes(PyObject* value);

class IoResults {
 public:
  IoResults();
  // Adds the case of a call that handed back `returned`, and the function's
  // types when this is its first case. A value the caller passed that the
  // call changed (the digest of its whole state now differs from the one
  // taken when the call started) goes under "changed_args" as it is now
  // (its value text, its object's snapshot, or the state text of an object
  // whose repr() shows only its address), and the digest of its whole state
  // now under "changed_digests": what a function does to what it was given
  // is part of what it does. A changed object shown by its snapshot, or a
  // class, also has its parts under "changed_parts" (parttree: the marked
  // digest of each attribute and of each datum its classes hold), and a
  // value its text shows whole is marked "=" there, so that a part the
  // unchanged code itself does not reproduce (a time, an id()) can be found
  // and left out of the comparison alone. A returned value that its text does not show
  // whole (a text cut short, an object's text), or in an order of this
  // process's (a set), has the digest of its whole state under
  // "output_digests"; one whose text shows only its address, those of its
  // attributes under "output_parts" as well (as "changed_parts" holds
  // them, with the texts of short ones), so that a reason can name the
  // attribute that differs and show it. A changed object with no parts of
  // its own (slots, too many attributes) whose classes hold data has that
  // data under "changed_class", as "changed_parts" holds it under
  // "__class__", for the reasons alone.
  // Each case holds the first line of the code that ran ("first_line").
  // A generator's types are those of the first value it yields: the end
  // of an iteration (None) fixes them only until a value comes.
  void add_return(PendingCall& call, PyObject* returned, capture::StateCapture& cap);
  // Adds the case of a call that ended by the exception `raised` (the one
  // that left the call, not one it caught itself): in place of "Output"
  // it holds "raised", the exception's type by its qualified name (its
  // module's name before it, but for a built-in exception) and the texts
  // of its arguments one by one ("type", "args"; "args_digest", the digest
  // of the arguments' whole values, where a text does not show its value
  // whole), and what the call changed before it raised, as a return's
  // case holds it. The function's types come from its returns alone.
  void add_raise(PendingCall& call, PyObject* raised, capture::StateCapture& cap);
  // The finishing step: the run time on every case and as the last key.
  void stamp(double entry_time_ms);
  // The whole document as the file holds it: indent 2, ASCII escapes, no
  // final newline.
  std::string serialise() const;
  py::dict& data() { return collected_; }

 private:
  // The entry of the function the call is recorded under, made when new.
  PyObject* entry_of(PendingCall& call);
  // What every case holds beside what the call handed back: its time, its
  // inputs' states, what it changed, its first line.
  void add_effects(PyObject* c, PendingCall& call, capture::StateCapture& cap);

  py::dict collected_;
  // Functions whose types so far come from a generator's end alone.
  std::unordered_set<std::string> types_from_end_;
};

}  // namespace vm::callrecorder::document
