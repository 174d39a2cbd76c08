// The pytest ids a re-run of one file passes on, from those its recorded
// cases hold.
//
// A case recorded under pytest holds the last part of its test's node id
// (what PYTEST_CURRENT_TEST names after its last "::"): "test_add[1-2]" for
// a function of the file, "test_put" for a method of a test class
// ("bst.py::BinarySearchTreeTest::test_put"), "bst.BinarySearchTree.empty"
// for a doctest the repository's settings collect. The recorder runs each
// id as the file joined to it by "::": a method of a class is not found so,
// and one id pytest does not find stops its whole run before any test, so
// that none of the file's cases is reproduced. An id that names no function
// at the file's top level but a method of its classes (a class inside a
// class included) is therefore given the path of each class holding such a
// method ("BinarySearchTreeTest::test_put"); every other id (a function of
// the file, a doctest's dotted name, a test the file imports) is passed on
// as it was recorded, as is every id of a file that cannot be read or
// parsed. Where an id names nothing the file defines or imports (a method
// a test class inherits from another module), no id can select its test:
// none is passed, and the whole file runs under pytest, as its collection
// ran it.
#pragma once

#include <string>
#include <vector>

namespace vm::validate {

// The ids to run `script` under, in the order of `recorded`, each once;
// none for the whole file.
// Needs the GIL (the file is parsed with the interpreter's parser).
std::vector<std::string> rerun_pytest_ids(const std::string& script, const std::vector<std::string>& recorded);

}  // namespace vm::validate
