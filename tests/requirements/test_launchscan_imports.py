"""The readers of one syntax tree: definitions, calls, body calls, import map."""

import ast
import os
import textwrap
from pathlib import Path

import pytest

from tools.requirements import launchscan


def tree(src):
    return ast.parse(textwrap.dedent(src))


NESTED = """
    class A:
        def run(self):
            first()
    class B:
        def run(self):
            second()
    def outer(x=default()):
        def inner():
            deep()
        inner()
        obj.method()
        self.helper()
        mod.sub.func()
        make()()
        (lambda: 1)()
        items[0]()
    async def coro():
        await other()
    def run():
        top_level()
    Thing(decorated=deco(1))
"""


def test_definitions_are_in_walk_order_with_duplicates():
    # breadth first: top-level definitions, then methods and nested functions
    assert launchscan._get_definitions(tree(NESTED)) == ["outer", "coro", "run", "run", "run", "inner"]
    assert launchscan._get_definitions(tree("x = lambda: 1\nclass C:\n    pass\n")) == []


def test_calls_take_the_final_name():
    assert launchscan._get_calls(tree(NESTED)) == {
        "first", "second", "default", "deep", "inner", "method", "helper", "func", "make", "other", "top_level",
        "Thing", "deco"}
    assert launchscan._get_calls(tree("x = 1\n")) == set()


@pytest.mark.parametrize("name,calls", [
    ("run", {"top_level"}),  # the shallowest definition wins over the methods
    ("outer", {"default", "deep", "inner", "method", "helper", "func", "make"}),
    ("inner", {"deep"}),
    ("coro", {"other"}),
    ("missing", set()),
])
def test_body_calls(name, calls):
    assert launchscan._get_body_calls(tree(NESTED), name) == calls


def test_body_calls_of_the_first_method_in_walk_order():
    src = "class A:\n    def run(self):\n        first()\nclass B:\n    def run(self):\n        second()\n"
    assert launchscan._get_body_calls(tree(src), fn_name="run") == {"first"}


def make_repo(root, files):
    for rel in files:
        p = Path(root, rel)
        p.parent.mkdir(parents=True, exist_ok=True)
        if rel.endswith("/"):
            p.mkdir(exist_ok=True)
        else:
            p.write_text("def f():\n    pass\n")
    return Path(root)


IMPORT_CASES = [
    ("from pkg.analytics import compute_revenue_bad", {"compute_revenue_bad": "pkg/analytics.py"}),
    ("from pkg.analytics import a as b, c", {"b": "pkg/analytics.py", "c": "pkg/analytics.py"}),
    ("import pkg.sub", {"pkg": "pkg/sub.py"}),
    ("import pkg.sub as ps", {"ps": "pkg/sub.py"}),
    ("import pkg.sub\nimport pkg.other", {"pkg": "pkg/other.py"}),
    ("from .common import shared", {"shared": "sub/common.py"}),  # beside the importing file
    ("from ..rootmod import r", {"r": "rootmod.py"}),              # the level is never looked at
    ("from util import *", {"*": "util.py"}),
    ("from . import common", {}),
    ("from pkg import sub", {}),         # a submodule out of a package does not resolve
    ("import os, json", {}),
    ("import pkg", {}),                   # a package folder: exists, but is not a .py file
    ("import common", {}),               # plain imports try the root only
    ("import util\ndef f():\n    from pkg.sub import util", {"util": "pkg/sub.py"}),  # later in walk order wins
]


@pytest.mark.parametrize("src,expected", IMPORT_CASES)
def test_import_map(tmp_path, src, expected):
    root = make_repo(tmp_path, ["pkg/analytics.py", "pkg/sub.py", "pkg/other.py", "sub/common.py", "sub/here.py",
                                "rootmod.py", "util.py"])
    this_file = root / "sub/here.py"
    got = launchscan._build_import_map(tree(src), root, this_file)
    assert got == {k: (root / v).resolve() for k, v in expected.items()}
    assert list(got) == list(expected)


def test_import_map_prefers_the_root_and_resolves_links(tmp_path):
    root = make_repo(tmp_path, ["common.py", "sub/common.py", "real/target.py"])
    os.symlink(root / "real/target.py", root / "linked.py")
    got = launchscan._build_import_map(tree("from common import x\nfrom linked import y\n"), root,
                                       this_file=root / "sub/mod.py")
    assert got == {"x": root / "common.py", "y": (root / "real/target.py").resolve()}


def test_import_of_a_folder_named_like_a_module_is_not_a_call_target(tmp_path):
    root = make_repo(tmp_path, ["weird.py/"])
    (root / "main.py").write_text("from weird import thing\n\nthing()\nif __name__ == '__main__':\n    pass\n")
    assert launchscan._build_import_map(tree("from weird import thing\n"), root, root / "main.py") == {
        "thing": (root / "weird.py").resolve()}
    (entry,) = launchscan.analyze(root)["entry_trees"]
    assert entry["call_tree"] == []
