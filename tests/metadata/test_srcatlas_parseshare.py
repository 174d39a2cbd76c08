"""One parse per file for a run: the facts of a file's parse are kept by its
resolved path, size and modification time, so that the entry-script
analysis and the import graph of the summaries reuse the extraction's parse
(and each other's) instead of parsing the file again."""

import os
import textwrap

import pytest

import velmora_saas
import tools.metadata.srcatlas as srcatlas
import tools.requirements.launchscan as launchscan

BUILTIN_METHODS = os.path.join(velmora_saas.PACKAGE_DIR, "builtin_methods.txt")

MAIN = 'if __name__ == "__main__":\n    main()\n'

# A repository whose files the extraction reads (decoded as the interpreter
# decodes them): line ends of every kind, relative imports, a package
# imported by a parametrized test through exec, non-ASCII text, a coding
# declaration, a byte-order mark.
CLEAN = {
    "main.py": ("from pkg import helpers\nfrom pkg.sub import leaf\n\ndef main():\n    return helpers.h(leaf.l())\n\n"
                + MAIN).replace("\n", "\r\n"),
    "pkg/__init__.py": "",
    "pkg/helpers.py": "from .sub import leaf\r\rdef h(x):\r    return leaf.l() + x\r",
    "pkg/sub/__init__.py": "",
    "pkg/sub/leaf.py": "# d\u00e9j\u00e0 vu \u2192\ndef l():\n    return 'caf\u00e9'\n",
    "plugins/__init__.py": "",
    "plugins/alpha.py": "def run():\n    return 2\n",
    "plugins/beta.py": "def run():\n    return 3\n",
    "tests/test_plugins.py": textwrap.dedent("""\
        import pytest

        @pytest.mark.parametrize("name", ["alpha", "beta"])
        def test_plugin(name):
            exec(f"from plugins import {name}")
            assert run()
        """),
    "scripts/tool.py": "import pkg.helpers\n\ndef tool():\n    return pkg.helpers.h(1)\n",
    "declared.py": b"# -*- coding: latin-1 -*-\nimport pkg.helpers\nx = '\xe9'\n" + MAIN.encode(),
    "bom.py": "\ufeff" + MAIN,
}
# Files the extraction cannot decode or the parser refuses: the entry-script
# analysis still reads them itself (UTF-8 with replacement when they do not
# decode).
ODD = {
    "broken.py": "def (:\n" + MAIN,
    "nul.py": "x = 1\0\n" + MAIN,
}
ODD_BYTES = {"latin.py": b"x = '\xe9'\n" + MAIN.encode()}


def write(root, files):
    for rel, content in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            p.write_bytes(content)
        else:
            p.write_text(content, newline="")


@pytest.fixture
def repo(tmp_path):
    repo = tmp_path / "repo"
    write(repo, CLEAN)
    meta = tmp_path / "meta"
    srcatlas.extract_directory_structure(str(repo), str(meta), BUILTIN_METHODS)
    write(repo, ODD)
    write(repo, ODD_BYTES)
    srcatlas._parse_facts_clear()
    yield repo, meta
    srcatlas._parse_facts_clear()


def share_all(repo):
    """What the extraction hands on: every file it can read, as it reads it."""
    for p in sorted(repo.rglob("*.py")):
        srcatlas._share_file_parse(str(p))


def outputs(repo, meta):
    srcatlas.generate_launchscan_summary(str(meta), repo_root=str(repo))
    docs = {name: (meta / name).read_bytes() for name in ("launchscan.json", "entry_script_functions.json")}
    return {
        "docs": docs,
        "entry_scripts": launchscan.find_entry_scripts(repo),
        "analysis": launchscan.to_json(launchscan.analyze(repo)),
        "pytest_ids": launchscan.extract_pytest_test_ids(repo / "tests" / "test_plugins.py"),
    }


def test_shared_parses_give_the_same_results_and_nothing_is_parsed_again(repo, capsys):
    repo, meta = repo
    cold = outputs(repo, meta)
    stats = srcatlas._parse_facts_stats()
    # Each file is parsed once: the import graph reuses the entry-script
    # analysis's parses, and the later calls reuse both.
    assert stats["parses"] == len(CLEAN) + len(ODD) + len(ODD_BYTES)
    assert stats["shared"] == 0
    assert {p.name for p, _ in cold["entry_scripts"]} == {"bom.py", "declared.py", "latin.py", "main.py", "test_plugins.py",
                                                         "tool.py"}
    assert cold["pytest_ids"] == ["test_plugin[alpha]", "test_plugin[beta]"]

    srcatlas._parse_facts_clear()
    share_all(repo)
    refused = {"broken.py", "latin.py", "nul.py"}
    assert srcatlas._parse_facts_stats()["shared"] == len(CLEAN) + len(ODD) + len(ODD_BYTES) - len(refused)
    assert outputs(repo, meta) == cold
    # Only what the extraction could not hand on is parsed.
    assert srcatlas._parse_facts_stats()["parses"] == len(refused)
    capsys.readouterr()


@pytest.mark.parametrize("change, parsed_again", [
    ("size", True),
    ("mtime", True),
    ("same size and mtime", False),
])
def test_a_changed_file_is_parsed_again(repo, change, parsed_again):
    repo, meta = repo
    script = repo / "run_me.py"
    script.write_text(MAIN.replace("__main__", "__mane__"))
    share_all(repo)
    before = os.stat(script)
    assert (script, "filename run_me.py") in launchscan.find_entry_scripts(repo)

    # A main guard now: same size as the old text.
    if change == "size":
        script.write_text(MAIN + "\n")
    else:
        script.write_text(MAIN)
    if change == "mtime":
        os.utime(script, ns=(before.st_atime_ns, before.st_mtime_ns + 1_000_000))
    elif change == "same size and mtime":
        os.utime(script, ns=(before.st_atime_ns, before.st_mtime_ns))
    parses = srcatlas._parse_facts_stats()["parses"]
    found = dict(launchscan.find_entry_scripts(repo))[script]
    assert srcatlas._parse_facts_stats()["parses"] - parses == (1 if parsed_again else 0)
    # Kept facts are those of the text as it was when they were taken.
    assert found == ('if __name__ == "__main__"' if parsed_again else "filename run_me.py")


def test_kept_facts_follow_the_resolved_path(repo, tmp_path):
    repo, meta = repo
    link = tmp_path / "linked_repo"
    link.symlink_to(repo)
    share_all(repo)
    parses = srcatlas._parse_facts_stats()["parses"]
    assert launchscan.find_entry_scripts(link) == [(link / p.relative_to(repo), r)
                                                   for p, r in launchscan.find_entry_scripts(repo)]
    assert srcatlas._parse_facts_stats()["parses"] == parses + 3  # broken, latin, nul: not shared


def test_kept_facts_stay_within_their_memory_bound(repo, capsys):
    repo, meta = repo
    cold = outputs(repo, meta)
    full = srcatlas._parse_facts_stats()
    bound = full["bytes"] // 3
    old = srcatlas._parse_facts_limit(bound)
    try:
        kept = srcatlas._parse_facts_stats()
        assert 0 < kept["entries"] < full["entries"] and kept["bytes"] <= bound
        # What was dropped is parsed again, with the same results.
        assert outputs(repo, meta) == cold
        assert srcatlas._parse_facts_stats()["parses"] > full["parses"]
        assert srcatlas._parse_facts_stats()["bytes"] <= bound
    finally:
        srcatlas._parse_facts_limit(old)
    assert srcatlas._parse_facts_limit(0) == old
    capsys.readouterr()


def test_a_value_str_cannot_print_fails_only_where_the_values_are_used(tmp_path, capsys):
    # str() of this integer raises (too many digits): reading the facts
    # must not, only the pytest ids (and the import graph) that use it.
    script = tmp_path / "test_big.py"
    script.write_text('import pytest\n\n@pytest.mark.parametrize("n", [0x' + "f" * 4000 + "])\n"
                      "def test_big(n):\n    pass\n")
    srcatlas._parse_facts_clear()
    srcatlas._share_file_parse(str(script))
    assert launchscan.find_entry_scripts(tmp_path) == [(script, "pytest test file")]
    with pytest.raises(ValueError) as info:
        launchscan.extract_pytest_test_ids(script)
    with pytest.raises(ValueError) as expected:
        str(0x1 << 16000)
    assert str(info.value) == str(expected.value)
    meta = tmp_path / "meta"
    meta.mkdir()
    with pytest.raises(ValueError) as info:
        srcatlas.generate_launchscan_summary(str(meta), repo_root=str(tmp_path))
    assert str(info.value) == str(expected.value)
    assert srcatlas._parse_facts_stats()["parses"] == 0


def test_the_summaries_after_the_extraction_parse_nothing_again(tmp_path, capsys):
    repo, meta = tmp_path / "repo", tmp_path / "meta"
    write(repo, CLEAN)
    srcatlas._parse_facts_clear()
    srcatlas.extract_directory_structure(str(repo), str(meta), BUILTIN_METHODS)
    assert srcatlas._parse_facts_stats()["shared"] == len(CLEAN)
    after_extraction = outputs(repo, meta)
    assert srcatlas._parse_facts_stats()["parses"] == 0
    # The same documents as from the summaries' own parses.
    srcatlas._parse_facts_clear()
    assert outputs(repo, meta) == after_extraction
    assert srcatlas._parse_facts_stats()["parses"] == len(CLEAN)
    srcatlas._parse_facts_clear()
    capsys.readouterr()
