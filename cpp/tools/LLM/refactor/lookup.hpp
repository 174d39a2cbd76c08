// Choosing one function entry among entries of the same bare name, by the
// class that should hold it in the source file.
#pragma once

#include <pybind11/pybind11.h>

namespace vm::refactor {

namespace py = pybind11;

// _find_fn_in_class: the entry of `functions` (the object itself) named
// `func_name`, or None.
//  - No class name: the first match (None without matches).
//  - A class name and a readable, parsable source file: the first match
//    whose innermost enclosing class is a class named `class_name` (module
//    level classes before nested ones; a dotted name, "Outer.Inner", names
//    a nested class by the classes that hold it); else, following that
//    class's bases
//    defined in the same file (nearest first), the first match such a base
//    holds; else None: a method of an unrelated class is never taken.
//  - A readable, parsable source without a class of that name (a module
//    form name, whose class part is its module's name): the first match
//    outside every class, else the first match.
//  - No source, a missing source or a source that does not parse: the
//    first match.
//  - Several matches, `first_line` an int (the first line of the code
//    object whose calls were recorded) and a readable, parsable source: the
//    match whose def begins that code object (its def line, or its first
//    decorator's line), whatever its class; None where no match does.
// Reading errors (a folder, invalid UTF-8) propagate. A file's classes are
// kept with its text, so looking up many functions of one module parses it
// once.
py::object find_fn_in_class(py::handle functions, py::handle func_name, py::handle class_name,
                            py::handle source_py_path, py::handle first_line = py::none());

// _code_first_lines: for each function of the source file, its `def` line
// mapped to the first line of its code object (its first decorator's line
// where it has decorators: what co_firstlineno gives); None where the file
// is missing or does not parse.
py::object code_first_lines(py::handle source_py_path);

// _def_last_lines: for each function of the source file, its `def` line
// mapped to the last line of the def (its body's, nested defs and classes
// and a docstring included); None where the file is missing or does not
// parse. The metadata's lines of a function end where the next `def` line
// begins, whatever its depth: a def whose last line lies past them was cut.
py::object def_last_lines(py::handle source_py_path);

}  // namespace vm::refactor
