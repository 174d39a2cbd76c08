"""pytest test ids read from a test file without running it."""

import textwrap

import pytest

from tools.requirements import launchscan

P = "@pytest.mark.parametrize"

CASES = [
    # the worked example: the decorator nearest the def line varies slowest
    (f"{P}('a', [1, 2])\n{P}('b', ['x', 'y'])\ndef test_f(a, b): pass\n",
     ["test_f[x-1]", "test_f[x-2]", "test_f[y-1]", "test_f[y-2]"]),
    ("def test_plain(): pass\n", ["test_plain"]),
    (f"{P}('a', [])\ndef test_empty(a): pass\n", ["test_empty"]),
    (f"{P}('a,b', [(1, 2), (3, 4)])\ndef test_pairs(a, b): pass\n", ["test_pairs"]),
    (f"{P}('a', (1, 2))\ndef test_tuple(a): pass\n", ["test_tuple"]),
    (f"{P}(['a'], [1, 2])\ndef test_names_list(a): pass\n", ["test_names_list"]),
    (f"{P}('a', [1, v, 3])\ndef test_mixed(a): pass\n", ["test_mixed[1]", "test_mixed[3]"]),
    (f"{P}('a', [-1, 'a-b', 'c'])\ndef test_dash(a): pass\n", ["test_dash[a-b]", "test_dash[c]"]),
    (f"{P}('a', [1], ids=['one'])\ndef test_ids(a): pass\n", ["test_ids[1]"]),
    (f"{P}(argnames='a', argvalues=[1])\ndef test_keywords(a): pass\n", ["test_keywords"]),
    (f"{P}('a', [1.0, 0.5, 1e-05, True, None, b'x', 'é', ...])\ndef test_text(a): pass\n",
     ["test_text[1.0]", "test_text[0.5]", "test_text[1e-05]", "test_text[True]", "test_text[None]",
      "test_text[b'x']", "test_text[é]", "test_text[Ellipsis]"]),
    ("@mark.parametrize('a', [1])\n@other.parametrize('b', [2])\n@parametrize('c', [3])\ndef test_objects(a): pass\n",
     ["test_objects[2-1]"]),
    ("class TestK:\n    def test_x(self): pass\ndef test_top(): pass\n", ["test_top", "test_x"]),
    ("def test_dup(): pass\ndef test_dup(): pass\n", ["test_dup", "test_dup"]),
    ("def testing_utils(): pass\ndef Test_case(): pass\ndef helper(): pass\n", ["testing_utils"]),
    ("async def test_async(): pass\n", []),
    ("def test_outer():\n    def test_inner(): pass\n", ["test_outer", "test_inner"]),
    (f"{P}('a', [1, 2])\n{P}('b', [1, 2, 3])\n{P}('c', [1, 2])\ndef test_many(a, b, c): pass\n", None),
]


@pytest.mark.parametrize("source,expected", CASES)
def test_ids(tmp_path, source, expected):
    p = tmp_path / "test_mod.py"
    p.write_text("import pytest\n" + source)
    ids = launchscan.extract_pytest_test_ids(p)
    if expected is None:
        assert len(ids) == 12 and ids[:3] == ["test_many[1-1-1]", "test_many[1-1-2]", "test_many[1-2-1]"]
    else:
        assert ids == expected


@pytest.mark.parametrize("name,data", [
    ("missing.py", None),
    ("syntax.py", b"def test_x(:\n"),
    ("nul.py", b"def test_x(): pass\n\0\n"),
    ("folder.py", "dir"),
])
def test_unreadable_or_invalid_files_give_no_ids(tmp_path, name, data):
    p = tmp_path / name
    if data == "dir":
        p.mkdir()
    elif data is not None:
        p.write_bytes(data)
    assert launchscan.extract_pytest_test_ids(script_path=p) == []


def test_undecodable_bytes_are_replaced(tmp_path):
    p = tmp_path / "test_bytes.py"
    p.write_bytes(textwrap.dedent("""\
        # \xff
        @pytest.mark.parametrize('a', ['\xe9'])
        def test_b(a): pass
    """).encode("latin-1"))
    assert launchscan.extract_pytest_test_ids(str(p)) == ["test_b[\ufffd]"]


def test_huge_parametrisations_give_the_function_id_once(tmp_path, capsys):
    values = list(range(20))
    source = "import pytest\n" + "".join(f"{P}('a{i}', {values})\n" for i in range(6))
    source += "def test_grid(a0, a1, a2, a3, a4, a5): pass\n"
    # exactly at the bound every id is still listed
    source += f"{P}('a', {list(range(100))})\n{P}('b', {list(range(100))})\ndef test_square(a, b): pass\n"
    p = tmp_path / "test_big.py"
    p.write_text(source)
    ids = launchscan.extract_pytest_test_ids(p)  # 64 million combinations would exhaust memory
    assert ids[0] == "test_grid" and ids[1] == "test_square[0-0]" and len(ids) == 1 + 10_000
    out = capsys.readouterr().out
    assert "test_grid" in out and "10000" in out and "test_square" not in out
