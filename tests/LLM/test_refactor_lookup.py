"""Choosing one metadata entry among methods of the same name (_find_fn_in_class)."""

import json
import os

import pytest

import tools.LLM.refactor as refactor
from conftest import FIXTURES_DIR

SHAPES_DIR = os.path.join(FIXTURES_DIR, "refactor_shapes")
SHAPES_PY = os.path.join(SHAPES_DIR, "shapes.py")

with open(os.path.join(SHAPES_DIR, "shapes.json"), encoding="utf-8") as _f:
    FUNCTIONS = json.load(_f)["functions"]


def start_of(entry):
    return None if entry is None else entry["lines"][0]


# shapes.py: Shape.__init__ 5, Shape.area 8, Square.__init__ 15, Square.area 19,
# Circle.__init__ 24, Circle.Style.area 29, Circle.describe 32, module-level area 39.
@pytest.mark.parametrize("name, cls, source, start", [
    ("area", "Square", SHAPES_PY, 19),
    ("area", "Shape", SHAPES_PY, 8),
    ("__init__", "Circle", SHAPES_PY, 24),
    ("area", "Style", SHAPES_PY, 29),      # a class nested in a class
    ("area", "Circle", SHAPES_PY, 8),      # Circle defines no area: its base Shape does, not Circle.Style
    ("__init__", "Style", SHAPES_PY, None),  # Style holds no __init__ and has no base in the file
    ("area", "geo", SHAPES_PY, 39),        # module form: no class of that name, the module-level function
    ("__init__", "geo", SHAPES_PY, 5),     # module form of methods alone: the first entry
    ("area", "Square", None, 8),
    ("area", "Square", "", 8),
    ("area", "Square", os.path.join(SHAPES_DIR, "missing.py"), 8),
    ("area", None, SHAPES_PY, 8),
    ("area", "", SHAPES_PY, 8),
    ("describe", "Circle", SHAPES_PY, 32),
    ("describe", "Square", SHAPES_PY, None),  # a single entry in another class is no match
    ("describe", "geo", SHAPES_PY, 32),     # module form: the only entry
    ("describe", "Square", None, 32),       # no source to decide by
    ("volume", "Square", SHAPES_PY, None),
])
def test_lookup_in_shapes(name, cls, source, start):
    assert start_of(refactor._find_fn_in_class(FUNCTIONS, name, cls, source)) == start


def test_returns_the_entry_object_itself():
    entry = refactor._find_fn_in_class(FUNCTIONS, "area", class_name="Square", source_py_path=SHAPES_PY)
    assert entry is FUNCTIONS[3]
    assert refactor._find_fn_in_class(iter(FUNCTIONS), "describe") is FUNCTIONS[6]
    assert refactor._find_fn_in_class([], "f") is None


def entries(*starts):
    return [{"name": "m", "lines": [s, s + 1]} if s is not None else {"name": "m"} for s in starts]


@pytest.mark.parametrize("source, fns, cls, index", [
    # module-level A is tried before the A nested in a function
    ("def make():\n    class A:\n        def m(self): pass\n    return A\n\nclass A:\n    def m(self): pass\n",
     entries(3, 7), "A", 1),
    # a method on the class's last line counts as inside
    ("class A:\n    x = 1\n    def m(self): pass\nclass B:\n    def m(self): pass\n", entries(5, 3), "A", 1),
    # an entry without lines lies in no class
    ("class A:\n    def m(self): pass\nclass B:\n    def m(self): pass\n", entries(None, 4), "B", 1),
    ("class A:\n    def m(self): pass\nclass B:\n    def m(self): pass\n", entries(None, 4), "A", None),
    # bases are followed nearest first, also through a subscripted base and cycles
    ("class A:\n    def m(self): pass\nclass B(A):\n    pass\nclass C(B):\n    def m(self): pass\n"
     "class D(C, A):\n    pass\n", entries(2, 6), "D", 1),
    ("class A:\n    def m(self): pass\nclass G(A[int]):\n    pass\nclass Z:\n    def m(self): pass\n",
     entries(6, 2), "G", 1),
    ("class X(Y):\n    pass\nclass Y(X):\n    pass\nclass Z:\n    def m(self): pass\n", entries(6, 6), "X", None),
    # a dotted name names a nested class by the classes that hold it; a plain one the first of its name
    ("class A:\n    class N:\n        def m(self): pass\nclass B:\n    class N:\n        def m(self): pass\n",
     entries(3, 6), "B.N", 1),
    ("class A:\n    class N:\n        def m(self): pass\nclass B:\n    class N:\n        def m(self): pass\n",
     entries(3, 6), "A.N", 0),
    ("class A:\n    class N:\n        def m(self): pass\nclass B:\n    class N:\n        def m(self): pass\n",
     entries(6, 3), "N", 1),
    ("class A:\n    class N:\n        class O:\n            def m(self): pass\n    def m(self): pass\n",
     entries(5, 4), "A.N.O", 1),
    # a source that does not parse gives the first entry
    ("class A:\n    def m(self): pass\nclass B:\n  def m(self):\n      pass\n    x = (\n", entries(2, 4), "B", 0),
    ("class A:\n    def m(self): pass\nclass B:\n\tdef m(self): pass\n        x = 1\n", entries(2, 4), "B", 0),
])
def test_lookup_rules(tmp_path, source, fns, cls, index):
    path = tmp_path / "src.py"
    path.write_text(source, encoding="utf-8")
    found = refactor._find_fn_in_class(fns, "m", cls, path)
    assert found is (None if index is None else fns[index])


def test_unreadable_sources_raise(tmp_path):
    bad = tmp_path / "latin1.py"
    bad.write_bytes(b"# caf\xe9\nclass A:\n    def m(self): pass\n")
    with pytest.raises(UnicodeDecodeError):
        refactor._find_fn_in_class(entries(3, 3), "m", "A", bad)
    with pytest.raises(IsADirectoryError):
        refactor._find_fn_in_class(entries(3, 3), "m", "A", tmp_path)
    # A declared encoding is honoured.
    declared = tmp_path / "declared.py"
    declared.write_bytes(b"# -*- coding: latin-1 -*-\n# caf\xe9\nclass A:\n    def m(self): pass\n"
                         b"class B:\n    def m(self): pass\n")
    fns = entries(6, 4)
    assert refactor._find_fn_in_class(fns, "m", "A", declared) is fns[1]
    # without a class name the source is never read
    assert refactor._find_fn_in_class(entries(3, 3), "m", None, bad) is not None


def test_a_file_changed_since_the_last_look_up_is_read_as_it_is_now(tmp_path):
    path = tmp_path / "src.py"
    fns = entries(2, 4)
    path.write_text("class A:\n    def m(self): pass\nclass B:\n    def m(self): pass\n", encoding="utf-8")
    assert refactor._find_fn_in_class(fns, "m", "A", path) is fns[0]
    # The same size, at once: the classes swapped.
    path.write_text("class B:\n    def m(self): pass\nclass A:\n    def m(self): pass\n", encoding="utf-8")
    assert refactor._find_fn_in_class(fns, "m", "A", path) is fns[1]


CODE_LINES = '''import functools


@functools.lru_cache(
    maxsize=None)
def cached(n):
    return n


async def fetch():
    def inner():
        return 1
    return inner()


class T:
    @property
    @functools.wraps(len)
    def f(self):
        return 1
x = """
def not_code():
"""
'''


@pytest.mark.parametrize("def_line, first", [
    (6, 4),      # a decorator over two lines: its first line
    (10, 10),    # no decorator
    (11, 11),    # a function defined inside another
    (19, 17),    # two decorators: the first one's line
    (4, None),   # a decorator's line is no def line
    (22, None),  # a def in a text is no function
])
def test_the_first_line_of_the_code_of_the_def_at_a_line(tmp_path, def_line, first):
    src = tmp_path / "m.py"
    src.write_text(CODE_LINES)
    assert refactor._code_first_lines(src).get(def_line) == first
    # What co_firstlineno gives for the same code.
    if first is not None:
        code = compile(CODE_LINES, "m.py", "exec")
        lines = set()
        todo = [code]
        while todo:
            c = todo.pop()
            lines.add(c.co_firstlineno)
            todo.extend(k for k in c.co_consts if hasattr(k, "co_firstlineno"))
        assert first in lines


def test_no_first_line_from_a_file_that_does_not_parse_or_is_missing(tmp_path):
    src = tmp_path / "m.py"
    src.write_text("def f(:\n    pass\n")
    assert refactor._code_first_lines(src) is None
    assert refactor._code_first_lines(tmp_path / "gone.py") is None


NESTED = '''def scaled(xs, k):
    def one(x):
        return x * k
    return [one(x) for x in xs]


class Box:
    @property
    def area(self):
        n = self.w
        def sq(v):
            return v * v
        return sq(n)


def kth(xs, k):
    """The k-th largest, as

def key(v): return -v

    orders them."""
    return sorted(xs)[-k]
'''


@pytest.mark.parametrize("def_line, last", [
    (1, 4),      # a nested def first in the body: the def runs past it
    (2, 3),      # the nested def itself
    (9, 13),     # a property whose body holds a def after a statement
    (11, 12),
    (16, 22),    # a def line inside its docstring is no def of its own
    (18, None),  # that line
    (8, None),   # a decorator's line is no def line
])
def test_the_last_line_of_a_def_holds_its_nested_defs_and_docstring(tmp_path, def_line, last):
    src = tmp_path / "m.py"
    src.write_text(NESTED)
    assert refactor._def_last_lines(src).get(def_line) == last


def test_no_last_lines_from_a_file_that_does_not_parse_or_is_missing(tmp_path):
    src = tmp_path / "m.py"
    src.write_text("def f(:\n    pass\n")
    assert refactor._def_last_lines(src) is None
    assert refactor._def_last_lines(tmp_path / "gone.py") is None


SAME_NAME = '''class Temp:
    @property
    def f(self):
        return 1

    @f.setter
    def f(self, v):
        pass


def g():
    def f():
        return 2
    return f
'''


@pytest.mark.parametrize("cls, first_line, chosen", [
    ("Temp", 2, 0),     # the getter: its decorator's line
    ("Temp", 6, 1),     # the setter
    ("m", 12, 2),       # a def inside a function, named in module form
    ("Temp", 12, 2),    # the code that ran decides over the class part
    ("Temp", 3, None),  # a def line that is not where its code begins
    ("Temp", 9, None),  # no def of the name begins there
    ("Temp", None, 0),  # no first line: the class decides, as before
])
def test_the_first_line_of_the_code_that_ran_picks_among_defs_of_a_name(tmp_path, cls, first_line, chosen):
    src = tmp_path / "m.py"
    src.write_text(SAME_NAME)
    fns = [{"name": "f", "lines": [3, 4]}, {"name": "f", "lines": [7, 8]}, {"name": "g", "lines": [11, 14]},
           {"name": "f", "lines": [12, 13]}]
    found = refactor._find_fn_in_class(fns, "f", cls, src, first_line)
    assert found is (None if chosen is None else [fns[0], fns[1], fns[3]][chosen])
    # A lone def of the name, a missing source: the first line is not looked at.
    assert refactor._find_fn_in_class(fns[2:3], "g", "m", src, 99) is fns[2]
    assert refactor._find_fn_in_class(fns, "f", "Temp", tmp_path / "gone.py", 6) is fns[0]
