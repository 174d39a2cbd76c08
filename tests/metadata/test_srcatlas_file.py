"""Per-file extraction: the split into functions and blocks, imports, call
facts and the document's bytes."""

import json
import os

import pytest

import velmora_saas
import tools.metadata.srcatlas as srcatlas

import srcatlas_reference as reference

BUILTIN_METHODS = os.path.join(velmora_saas.PACKAGE_DIR, "builtin_methods.txt")


def extract(tmp_path, source, name="mod.py", repo=None, builtin_methods=BUILTIN_METHODS):
    path = tmp_path / name
    path.write_bytes(source.encode("utf-8") if isinstance(source, str) else source)
    out = tmp_path / (name + ".out.json")
    srcatlas.extract_python_structure_single_output(str(path), str(repo or tmp_path / "norepo"), builtin_methods, str(out))
    return out.read_text(encoding="utf-8")


# Sources where the text rules have corners: every one is compared with the
# rules run through Python's own re, ast and textwrap.
CORNER_SOURCES = {
    "empty": "",
    "blank_only": "\n\n  \n",
    "no_def": "\n\nx = 1\n\ny = len(x)\n",
    "blank_lines_owned_by_function": "def f():\n    return 1\n\n\n\nx = f()\n",
    "nested_def": "def outer(a):\n    x = 1\n    def inner(b):\n        return b\n\n    return inner(x)\nouter(2)\n",
    "class": (
        "class A(Base):\n    '''Doc.'''\n    attr = 1\n\n    def m(self):\n        return self.load(3)\n"
        "    other = 2\n    @property\n    def n(self) -> int:\n        return 2\n\n    def load(self, x) :\n        pass\n"),
    "decorators": "@dec\ndef f():\n    pass\n\nclass K:\n    def g(self):\n        pass\n        @inner\n    def h(self):\n        pass\n",
    "no_function_starts": "async def a():\n    return 1\ndef b(x,\n      y):\n    return x\ndef c(): return 3\n",
    "comment_left_of_body": "def f():\n    x = '''\ntext\n'''\n# comment\n    return x\n",
    "tabs": "    def f():\n\tx = 1\n\tdef g():\n        y = 2\n",
    "def_in_string": 's = """\ndef fake():\n    pass\n"""\n',
    "crlf": "import os\r\ndef f(p):\r\n    return os.path.join(p, 'x')\r\n\r\nf(1)\r\n",
    "cr_only": "def f():\r    return 1\r\rf()\r",
    "bom": "\ufeffimport os\ndef f():\n    return os.getcwd()\n",
    "whitespace_line_in_function": "def f():\n    x = 1\n    \t\n    return x\n",
    "formfeed_and_unicode_space": "def f():\n\x0c    return 1\n\u3000x = f()\n",
    "unicode_names": "import numpy as np\ndef f\u00e9(x):\n    \u03b1\u03b2 = np.array(x)\n    \u03b1\u03b2.reshape(1)\n    return x.\u00e9t\u00e9() + \u00e9.b() + f\u00e9(1)\n",
    "imports": (
        "import os, sys as system, os.path\nimport numpy.linalg as la\nIMPORT re\n\u0130mport json\nFROM collections IMPORT deque\n"
        "from . import sibling\nfrom ..pkg.mod import thing as other, more\nfrom x import (a, b,\n    c)\n"
        "import tqdm  # progress\nfrom m import *\nimportlib = 1\n"
        "def f(p):\n    v = la.norm(p)\n    v.sum()\n    w = os.path.join(p)\n    w.split()\n"
        "    system.exit(deque(x*(2)))\n    os.path.exists(p)\n    other(); more  ()\n    return re.sub(thing(1), a(b))\n"),
    "assignments": (
        "import numpy as np\nfrom util import make\n"
        "def f(x):\n    a = b = np.array(x)\n    f2(key=np.zeros(3))\n    arr = np.ones(1)\n    arr.mean()\n"
        "    arr = make(2)\n    arr.fill(0)\n    y == np.empty(1)\n    q = 3.5(1)\n    return key.flat()\n"),
    "calls": (
        "def tally(x):\n    return x\ndef open(self):\n    return self.tally(1)\n"
        "def g(x=len(y)):\n    # tally( in a comment\n    s = 'print(1)'\n    x.print(1)\n    print (2)\n"
        "    print\n    (3)\n    ''.join(x)\n    x.strip().split(',')\n    return a.b.c(1)\n"
        "tally(2)\n"),
    "one_line_and_annotations": "def f(x) -> int: return x\ndef g(x)->Dict[str, int]  :\n    return {}\nh = f(g(1))\n",
    "no_trailing_newline": "def f():\n    return 1",
    "docstring_closing_on_text_line": 'def f():\n    """Summary\n    Details."""\n    x = 1\n    return x\n',
}


@pytest.mark.parametrize("name", sorted(CORNER_SOURCES))
def test_document_matches_the_rules_run_through_python(tmp_path, name, capsys):
    got = extract(tmp_path, CORNER_SOURCES[name])
    path = str(tmp_path / "mod.py")
    assert got == reference.extract_document(path, str(tmp_path / "norepo"), BUILTIN_METHODS)


# Each file is parsed once, and an entry whose lines hold whole statements
# is analysed on that tree. These sources put entries on both sides of that
# line: whole statements (methods, blocks of several statements, a function
# without its decorators, a class or function cut before a member), texts
# that cannot parse alone (a trailing decorator, a cut header, a cut string,
# a first line indented past the margin), and texts that must be parsed alone
# (a margin that changes the indentation levels, a block starting at
# "else:"); also a file that does not parse as a whole. Each must give what
# parsing every entry on its own gives.
TREE_ALIGNMENT_SOURCES = {
    "methods_and_decorators": (
        "class A(Base):\n    '''Doc.'''\n    attr = LIMIT\n\n    @property\n    @cached(SIZE)\n"
        "    def m(self, x=DEFAULT):\n        return self.k + OTHER\n    other = 2\n\n"
        "    @staticmethod\n    def n(): return None\n"),
    "nested_functions": (
        "def outer(a, *args, b=B, **kw):\n    x = GLOBAL_X\n    if a:\n        return None\n"
        "    def inner(c):\n        return c + a + GLOBAL_Y\n    y = inner(x)\n    return y\n"),
    "continuation_left_of_the_def": (
        "class K:\n    def m(self):\n        x = '''\ntext\n'''\n        return x + G\n    def n(self):\n        return H\n"),
    "statement_runs": "x = 1; y = 2  # c\n# comment\nz = f(x)\n\n\n# only comments\ndef g(): return z\n# trailing\n# lines\n",
    "class_cut_before_its_members": (
        "class A:\n    class B:\n        x = SEED\n        def m(self): return x\n    y = 1\n"
        "class C:\n    def m(self): return 1\n"),
    "cut_strings_and_bodies": (
        "def f():\n    '''Example:\n    def fake():\n        pass\n    '''\n    v = 1\n# left margin\n    return v + W\n"),
    "first_function_breadth_first": (
        "class K:\n    async def m(self):\n        return GLOBAL_A\nasync def top():\n    return GLOBAL_B\n"
        "def sep(): pass\n"
        "try:\n    import x\nexcept ImportError:\n    async def f(): return A\nif c:\n    if d:\n        async def g(): return B\n"
        "def sep2(): pass\n"
        "match x:\n    case 1:\n        async def h(): return C\n    case _:\n        pass\n"),
    "conditional_definitions": (
        "import sys\nif sys.platform == 'win32':\n    def f(p):\n        return p + SEP\nelse:\n"
        "    def f(p):\n        return p\n    ALT = 1\n"),
    "decorated_async_and_decorator_reads": (
        "@register(NAME)\ndef f(): return 1\n@dec\nasync def a(x=DEFAULT):\n    return x\n"),
    "margin_changing_levels": "class K:\n    def m(self):\n    \tif x:\n         return GLOBAL_C\n",
    "form_feed_in_indentation": "class K:\n    def m(self):\n    \x0c        return GLOBAL_D\n",
    "backslash_before_a_blank_line": "def f(): pass\nx = 1 \\\n\ny = GLOBAL\n",
    "module_level_return_and_yield": "def f(): pass\nreturn VALUE\nyield OTHER\n",
    "file_that_does_not_parse": "def good():\n    return GOOD\ndef broken(:\n    pass\nclass K:\n    def m(self): return M\n",
}


@pytest.mark.parametrize("name", sorted(TREE_ALIGNMENT_SOURCES))
def test_entries_read_from_the_file_tree_match_parsing_each_alone(tmp_path, name, capsys):
    got = extract(tmp_path, TREE_ALIGNMENT_SOURCES[name])
    path = str(tmp_path / "mod.py")
    assert got == reference.extract_document(path, str(tmp_path / "norepo"), BUILTIN_METHODS)


STDLIB_SAMPLE = ["textwrap.py", "dataclasses.py", "json/decoder.py", "asyncio/tasks.py", "tokenize.py"]


@pytest.mark.parametrize("rel", STDLIB_SAMPLE)
def test_real_modules_match_the_rules_run_through_python(tmp_path, rel, capsys):
    path = os.path.join(os.path.dirname(os.__file__), rel)
    out = tmp_path / "out.json"
    srcatlas.extract_python_structure_single_output(path, str(tmp_path), BUILTIN_METHODS, str(out))
    assert out.read_text(encoding="utf-8") == reference.extract_document(path, str(tmp_path), BUILTIN_METHODS)


def entries(doc):
    return [(e["name"], e["lines"], e["function_code"]) for e in doc["functions"] + doc["blocks"]]


def test_split_of_a_class_with_methods_and_decorators(tmp_path, capsys):
    source = (
        "\n"
        "import os\n"
        "\n"
        "class A:\n"
        "    x = 1\n"
        "\n"
        "    @staticmethod\n"
        "    def m() -> int:\n"
        "        return 1\n"
        "\n"
        "    y = 2\n"
        "    def n(self) :\n"
        "        pass\n"
    )
    doc = json.loads(extract(tmp_path, source))
    assert entries(doc) == [
        ("m", [8, 10], ["    def m() -> int:", "        return 1", ""]),
        ("n", [12, 13], ["    def n(self) :", "        pass"]),
        ("block_1", [2, 7], ["import os", "class A:", "    x = 1", "    @staticmethod"]),
        ("block_2", [11, 11], ["    y = 2"]),
    ]


def test_document_layout_and_message(tmp_path, capsys):
    source = "import numpy as np\n\ndef f(x):\n    arr = np.array(x)\n    arr.reshape(2, 1)\n    return arr\n"
    text = extract(tmp_path, source)
    doc = json.loads(text)
    assert text == json.dumps(doc, indent=4)
    assert list(doc) == ["global_usage", "functions", "blocks"]
    assert list(doc["global_usage"]) == [
        "imported_modules_used", "imported_functions_called", "local_functions_called", "built_in_functions_called",
        "built_in_methods_called", "non_built_in_methods_called", "internal_modules", "external_modules"]
    f = doc["functions"][0]
    assert list(f) == [
        "name", "lines", "imported_modules_used", "imported_functions_called", "local_functions_called",
        "built_in_functions_called", "built_in_methods_called", "non_built_in_methods_called", "has_return_value",
        "global_inputs", "loc_no_comments", "function_code"]
    assert f["imported_functions_called"] == {"numpy.array": ["reshape"]}
    assert f["non_built_in_methods_called"] == [] and f["built_in_methods_called"] == []
    assert capsys.readouterr().out == f"\u2705 Parsed file saved to '{tmp_path / 'mod.py.out.json'}'\n"


def test_non_ascii_is_escaped_and_the_file_is_pure_ascii(tmp_path, capsys):
    text = extract(tmp_path, "def caf\u00e9():\n    return '\U0001f600'\n")
    assert text.isascii() and "caf\\u00e9" in text and "\\ud83d\\ude00" in text


def test_unclosed_parenthesised_import_binds_no_empty_name(tmp_path, capsys):
    source = "from x import (a, b,\n    c)\n\ndef f():\n    return g(1)\n\ndef g(n):\n    return n\n"
    doc = json.loads(extract(tmp_path, source))
    f = doc["functions"][0]
    assert f["imported_modules_used"] == [] and f["imported_functions_called"] == {}
    assert doc["global_usage"]["external_modules"] == ["x"]


def test_typed_def_lines_start_functions(tmp_path, capsys):
    source = "def f(x) -> int:\n    '''Doc.\n\n    More.'''\n    return x\n\ndef g(y) :\n    return y\n"
    doc = json.loads(extract(tmp_path, source))
    assert [(e["name"], e["lines"], e["loc_no_comments"]) for e in doc["functions"]] == [("f", [1, 6], 2), ("g", [7, 8], 2)]
    assert doc["blocks"] == []


def test_internal_and_external_modules(tmp_path, capsys):
    repo = tmp_path / "repo"
    (repo / ".venv" / "lib" / "vendored").mkdir(parents=True)
    (repo / "pkg" / "deep").mkdir(parents=True)
    (repo / "pkg" / "deep" / "helpers.py").write_text("")
    (repo / "notpkg").mkdir()
    source = "import helpers, notpkg, vendored, numpy\nfrom . import x\nfrom pkg.deep import y\n"
    doc = json.loads(extract(tmp_path, source, repo=repo))
    usage = doc["global_usage"]
    assert usage["internal_modules"] == ["helpers", "notpkg", "pkg", "vendored"]
    assert usage["external_modules"] == ["", "numpy"]
    # A repository root that does not exist makes every name external.
    doc = json.loads(extract(tmp_path, source, repo=tmp_path / "missing"))
    assert doc["global_usage"]["internal_modules"] == []


def test_output_beside_the_source_and_default_name(tmp_path, monkeypatch, capsys):
    (tmp_path / "pkg").mkdir()
    src_file = tmp_path / "pkg" / "a.b.py"
    src_file.write_text("x = 1\n")
    srcatlas.extract_python_structure_single_output(src_file, builtin_methods_file=BUILTIN_METHODS, output_json=None)
    assert (tmp_path / "pkg" / "a.b.json").is_file()
    monkeypatch.chdir(tmp_path / "pkg")
    srcatlas.extract_python_structure_single_output("a.b.py", builtin_methods_file=BUILTIN_METHODS, output_json=None)
    assert capsys.readouterr().out.splitlines()[-1] == "\u2705 Parsed file saved to './a.b.json'"
    srcatlas.extract_python_structure_single_output("a.b.py", builtin_methods_file=BUILTIN_METHODS)
    assert json.loads((tmp_path / "pkg" / "output_summary.json").read_text())["blocks"][0]["name"] == "block_1"


def test_builtin_methods_file_is_data(tmp_path, capsys):
    methods = tmp_path / "methods.txt"
    methods.write_text("  reshape  \n\n# not a comment\r\n")
    source = "def f(x):\n    x.reshape(1)\n    x.append(2)\n    return x\n"
    doc = json.loads(extract(tmp_path, source, builtin_methods=str(methods)))
    assert doc["functions"][0]["built_in_methods_called"] == ["reshape"]
    assert doc["functions"][0]["non_built_in_methods_called"] == ["append"]


@pytest.mark.parametrize("setup,error", [
    (lambda p: None, FileNotFoundError),
    (lambda p: (p / "methods.txt").write_bytes(b"ok\n\xff\n"), UnicodeDecodeError),
])
def test_unreadable_builtin_methods_fail_before_the_source_is_read(tmp_path, setup, error, capsys):
    setup(tmp_path)
    with pytest.raises(error):
        # The source does not exist either: the methods file is read first.
        srcatlas.extract_python_structure_single_output(
            str(tmp_path / "missing.py"), ".", str(tmp_path / "methods.txt"), str(tmp_path / "out.json"))


def test_failures_write_nothing(tmp_path, capsys):
    out = tmp_path / "out.json"
    out.write_text("earlier")
    with pytest.raises(FileNotFoundError):
        srcatlas.extract_python_structure_single_output(str(tmp_path / "none.py"), ".", BUILTIN_METHODS, str(out))
    assert out.read_text() == "earlier"
    (tmp_path / "ok.py").write_text("x = 1\n")
    with pytest.raises(FileNotFoundError):
        srcatlas.extract_python_structure_single_output(
            str(tmp_path / "ok.py"), ".", BUILTIN_METHODS, str(tmp_path / "no" / "out.json"))
    assert capsys.readouterr().out == ""


# Sources decoded as the interpreter decodes them.
DECODED_SOURCES = {
    "latin1_declared": b"# -*- coding: latin-1 -*-\ndef f():\n    return 'caf\xe9'\n",
    "declared_on_second_line": b"#!/usr/bin/env python\n# vim: set fileencoding=cp1252 :\ndef f():\n    return '\x80'\n",
    "declared_crlf": b"# coding: iso-8859-15\r\nimport os\r\ndef f():\r\n    return '\xa4'\r\n",
    "declared_utf8_with_bom": b"\xef\xbb\xbf# coding: utf-8\nimport os\ndef f():\n    return os.sep\n",
}


@pytest.mark.parametrize("name", sorted(DECODED_SOURCES))
def test_coding_declarations_and_byte_order_marks_are_honoured(tmp_path, name, capsys):
    got = extract(tmp_path, DECODED_SOURCES[name])
    assert got == reference.extract_document(str(tmp_path / "mod.py"), str(tmp_path / "norepo"), BUILTIN_METHODS)
    code = json.loads(got)["functions"][0]["function_code"]
    assert not any("\ufffd" in line or "\ufeff" in line for line in code)


def test_latin1_text_reaches_the_document(tmp_path, capsys):
    doc = json.loads(extract(tmp_path, DECODED_SOURCES["latin1_declared"]))
    assert doc["functions"][0]["function_code"] == ["def f():", "    return 'caf\u00e9'"]


@pytest.mark.parametrize("raw, reason", [
    (b"x = '\xff'\n", "'utf-8' codec can't decode byte 0xff"),
    (b"# coding: no-such-codec\nx = 1\n", "unknown encoding"),
    (b"# coding: ascii\nx = '\xe9'\n", "'ascii' codec can't decode byte 0xe9"),
    (b"\xef\xbb\xbf# coding: latin-1\nx = 1\n", "encoding problem"),
])
def test_undecodable_source_is_skipped_with_one_line(tmp_path, raw, reason, capsys):
    out = tmp_path / "out.json"
    out.write_text("earlier")
    (tmp_path / "bad.py").write_bytes(raw)
    # The interpreter refuses these files too.
    with pytest.raises(SyntaxError):
        compile(raw, "bad.py", "exec")
    assert srcatlas.extract_python_structure_single_output(str(tmp_path / "bad.py"), ".", BUILTIN_METHODS,
                                                           str(out)) is None
    line, = capsys.readouterr().out.splitlines()
    assert line.startswith(f"\u26a0\ufe0f Skipped '{tmp_path / 'bad.py'}': cannot be decoded as Python source (")
    assert reason in line
    assert out.read_text() == "earlier"


def test_deeply_nested_code_does_not_crash_the_interpreter(tmp_path, capsys):
    # The parser's own limit (RecursionError on 3.11 and newer) comes through
    # as an error; 3.10 has none and needs the large parsing stack.
    source = "def f():\n    return " + "+".join(["1"] * 100000) + "\n"
    try:
        doc = json.loads(extract(tmp_path, source))
    except RecursionError:
        return
    assert doc["functions"][0]["has_return_value"] is True
