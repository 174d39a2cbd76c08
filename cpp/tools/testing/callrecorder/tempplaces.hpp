// Where Python's tempfile looks for a temporary folder in a child that runs
// customer code: only among the child's own places.
//
// Each such child gets its own temporary folder in TMPDIR, TEMP and TMP
// (proc::run). tempfile tries the folders those variables name and then
// falls back on the machine's (/tmp, /var/tmp, /usr/tmp) and the current
// folder: a child that takes the rights off its own places would get its
// temporary files where they outlive it (the machine's /tmp, writable to
// children without their read-only view) or in its checkout. Restricted,
// tempfile tries the variables' folders alone, read when it looks as
// before (code that names a folder of its own in TMPDIR keeps it), and
// raises its own FileNotFoundError ("No usable temporary directory found
// in [...]") when none is usable.
//
// The standard library's tempfile is restricted where it is loaded
// already, and otherwise when it is first imported (a finder first on
// sys.meta_path), so that a child whose customer code never uses it does
// not pay for its import, and a customer module shadowing one of the
// modules tempfile imports still shadows it as in the customer's own run.
// The module then holds nothing of the finder's: its loader and spec are
// the ones the import system found. Processes forked from the child keep
// the restriction; a new interpreter the customer's code starts does not.
#pragma once

#include <pybind11/pybind11.h>

namespace vm::callrecorder::tempplaces {

namespace py = pybind11;

// The folders TMPDIR, TEMP and TMP name now (os.environ), in that order,
// those that are empty or unset left out: tempfile's candidate list without
// the machine's folders and the current one.
py::list candidates();

// In a child, before any customer code runs: the standard library's
// tempfile takes its candidate list from `candidates_fn` (a function of no
// arguments, candidates() above), now where it is loaded and whenever it is
// imported later. Only where TMPDIR is set (a child's own temporary folder
// is named there); done once per process.
void restrict_to_own(py::handle candidates_fn);

}  // namespace vm::callrecorder::tempplaces
