"""The Python language adapter: its class, its argument checks, and the
forwarding to the real analysis, recording and rebuild modules."""

import inspect
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import tools.languages.langbridge as langbridge
import velmora_saas
from tools.languages import get_adapter
from tools.languages.base import LanguageAdapter
from tools.languages.langbridge import Langbridge

FIXTURES_DIR = Path(__file__).parents[1] / "fixtures"
BUILTINS_FILE = os.path.join(velmora_saas.PACKAGE_DIR, "builtin_methods.txt")
METHODS = [
    ("discover_functions", [("repo_dir", None), ("metadata_dir", None), ("builtin_methods_file", None)],
     {"repo_dir": "Path", "metadata_dir": "Path", "builtin_methods_file": "str", "return": "None"}),
    ("generate_directory_summary", [("metadata_dir", None)], {"metadata_dir": "Path", "return": "None"}),
    ("discover_launchscan", [("repo_dir", None), ("scan_dir", (None,))],
     {"repo_dir": "Path", "scan_dir": "Optional[Path]", "return": "list[str]"}),
    ("generate_launchscan_summary", [("metadata_dir", None), ("repo_dir", None)],
     {"metadata_dir": "Path", "repo_dir": "Path", "return": "None"}),
    ("discover_pytest_ids", [("script_path", None)], {"script_path": "Path", "return": "list[str]"}),
    ("capture_io", [("entry_script", None), ("target_functions", None), ("repo_root", None), ("output_file", None),
                    ("pytest_test_ids", (None,))],
     {"entry_script": "str", "target_functions": "Optional[list[str]]", "repo_root": "str", "output_file": "str",
      "pytest_test_ids": "Optional[list[str]]", "return": "None"}),
    ("rebuild_source", [("json_root", None), ("output_root", None)],
     {"json_root": "str | Path", "output_root": "str | Path", "return": "None"}),
    ("install_dependencies", [("packages", None)], {"packages": "list[str]", "return": "None"}),
]


def run_child(code, *args):
    proc = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


# ---- the class -------------------------------------------------------------------------

def test_class_is_made_by_the_base_metaclass_from_eight_methods():
    assert type(Langbridge) is type(LanguageAdapter)
    assert Langbridge.__bases__ == (LanguageAdapter,)
    assert Langbridge.__name__ == Langbridge.__qualname__ == "Langbridge"
    assert Langbridge.__module__ == "tools.languages.langbridge"
    assert Langbridge.__doc__ is None
    own = [k for k in vars(Langbridge) if not (k.startswith("__") and k.endswith("__")) and k != "_abc_impl"]
    assert own == [name for name, _, _ in METHODS]
    assert "__init__" not in vars(Langbridge)
    assert Langbridge.__abstractmethods__ == frozenset()
    a, b = Langbridge(), Langbridge()
    assert vars(a) == {} and a is not b


@pytest.mark.parametrize("name,params,annotations", METHODS)
def test_method_signatures_and_annotations(name, params, annotations):
    fn = vars(Langbridge)[name]
    assert inspect.isfunction(fn)
    assert fn.__qualname__ == "Langbridge." + name and fn.__module__ == "tools.languages.langbridge"
    sig = inspect.signature(fn)
    expected = [("self", inspect.Parameter.empty)] + [
        (p, d[0] if d else inspect.Parameter.empty) for p, d in params]
    assert [(p.name, p.default) for p in sig.parameters.values()] == expected
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    assert fn.__annotations__ == annotations
    assert list(fn.__annotations__) == list(annotations)
    assert fn.__doc__ is None
    bound = getattr(Langbridge(), name)
    assert bound.__func__ is fn


def test_module_level_names():
    import subprocess as sp
    from pathlib import Path as P
    from typing import Optional
    assert langbridge.subprocess is sp and langbridge.sys is sys and langbridge.Path is P
    assert langbridge.Optional is Optional and langbridge.LanguageAdapter is LanguageAdapter


def test_loading_imports_no_callee_and_needs_the_base():
    code = (
        "import json, sys\n"
        "import velmora_saas\n"
        "import tools.languages\n"
        "registry_only = 'tools.languages.langbridge' not in sys.modules\n"
        "import tools.languages.langbridge\n"
        "callees = ['tools.metadata.srcatlas', 'tools.requirements.launchscan', 'tools.testing.callrecorder',\n"
        "           'tools.rebuild.rebuild']\n"
        "print(json.dumps([registry_only, [m for m in callees if m in sys.modules]]))\n"
    )
    assert run_child(code) == [True, []]
    code = (
        "import json, sys\n"
        "import velmora_saas\n"
        "sys.modules['tools.languages.base'] = None\n"
        "try:\n"
        "    import tools.languages.langbridge\n"
        "except ImportError as e:\n"
        "    print(json.dumps(type(e).__name__))\n"
    )
    assert run_child(code) in ("ImportError", "ModuleNotFoundError")


def test_a_subclass_lacking_an_operation_cannot_be_made():
    class Partial(LanguageAdapter):
        def discover_functions(self, repo_dir, metadata_dir, builtin_methods_file):
            pass

    with pytest.raises(TypeError, match="abstract"):
        Partial()

    ops = {name: (lambda self, *a, **k: None) for name, _, _ in METHODS}
    Complete = type("Complete", (LanguageAdapter,), ops)
    assert isinstance(Complete(), LanguageAdapter)


def test_registry_gives_one_cached_adapter():
    adapter = get_adapter("python")
    assert type(adapter) is Langbridge
    assert get_adapter("python") is adapter
    assert get_adapter(language="python") is adapter


@pytest.mark.parametrize("name", ["java", "Python", "", None, 3])
def test_registry_refuses_other_languages(name):
    with pytest.raises(ValueError, match=repr(name).replace("'", "'?")):
        get_adapter(name)


# ---- argument checks -------------------------------------------------------------------

class StrSub(str):
    pass


class ListSub(list):
    pass


A = Langbridge()


@pytest.mark.parametrize("call,message", [
    (lambda: A.discover_functions("r", "m", Path("b")),
     "Argument 'builtin_methods_file' has incorrect type (expected str, got PosixPath)"),
    (lambda: A.discover_functions("r", "m", StrSub("b")),
     "Argument 'builtin_methods_file' has incorrect type (expected str, got StrSub)"),
    (lambda: A.discover_functions("r", "m", None),
     "Argument 'builtin_methods_file' has incorrect type (expected str, got NoneType)"),
    (lambda: A.capture_io(Path("s.py"), None, "r", "o"),
     "Argument 'entry_script' has incorrect type (expected str, got PosixPath)"),
    (lambda: A.capture_io("s.py", ("f",), "r", "o"),
     "Argument 'target_functions' has incorrect type (expected list, got tuple)"),
    (lambda: A.capture_io("s.py", ListSub(), "r", "o"),
     "Argument 'target_functions' has incorrect type (expected list, got ListSub)"),
    (lambda: A.capture_io("s.py", None, None, "o"),
     "Argument 'repo_root' has incorrect type (expected str, got NoneType)"),
    (lambda: A.capture_io("s.py", None, "r", b"o"),
     "Argument 'output_file' has incorrect type (expected str, got bytes)"),
    (lambda: A.capture_io("s.py", None, "r", "o", pytest_test_ids="t"),
     "Argument 'pytest_test_ids' has incorrect type (expected list, got str)"),
    # checked in parameter order: the first wrong one is named
    (lambda: A.capture_io(1, 2, 3, 4, 5), "Argument 'entry_script' has incorrect type (expected str, got int)"),
    (lambda: A.install_dependencies(("a", "b")), "Argument 'packages' has incorrect type (expected list, got tuple)"),
    (lambda: A.install_dependencies(None), "Argument 'packages' has incorrect type (expected list, got NoneType)"),
    (lambda: A.install_dependencies(ListSub(["a"])),
     "Argument 'packages' has incorrect type (expected list, got ListSub)"),
])
def test_argument_checks_come_before_any_import(monkeypatch, call, message):
    # A callee module that cannot be imported shows that nothing was imported.
    for mod in ("tools.metadata.srcatlas", "tools.testing.callrecorder"):
        monkeypatch.setitem(sys.modules, mod, None)
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


@pytest.mark.parametrize("call", [
    lambda: A.discover_functions("r", "m"),
    lambda: A.discover_functions("r", "m", "b", "extra"),
    lambda: A.capture_io("s.py", None, "r", "o", ids=None),
    lambda: A.discover_launchscan(repo_dir="r", repo="x"),
    lambda: A.install_dependencies([], packages=[]),
])
def test_interpreter_argument_errors(call):
    with pytest.raises(TypeError):
        call()


# ---- forwarding to the real modules -----------------------------------------------------------

@pytest.fixture
def repo(tmp_path):
    dest = tmp_path / "repo"
    shutil.copytree(os.path.join(FIXTURES_DIR, "sample_repo"), dest)
    return dest


def spy(monkeypatch, module_name, name, result=None, replace=False):
    """Wraps a callee on its real module; records how it was called."""
    module = __import__(module_name, fromlist=[name])
    real = getattr(module, name)
    calls = []

    def wrapper(*args, **kwargs):
        calls.append((args, kwargs))
        return result if replace else real(*args, **kwargs)

    monkeypatch.setattr(module, name, wrapper)
    return calls


def tree_bytes(root):
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(Path(root).rglob("*")) if p.is_file()}


def test_metadata_and_summaries_match_the_direct_calls(tmp_path, repo, monkeypatch, capsys):
    import tools.metadata.srcatlas as srcatlas

    direct = tmp_path / "direct"
    srcatlas.extract_directory_structure(str(repo), str(direct), BUILTINS_FILE)
    srcatlas.generate_directory_summary(str(direct))
    srcatlas.generate_launchscan_summary(summary_root=str(direct), repo_root=str(repo))

    meta = tmp_path / "meta"
    extract = spy(monkeypatch, "tools.metadata.srcatlas", "extract_directory_structure")
    summary = spy(monkeypatch, "tools.metadata.srcatlas", "generate_directory_summary")
    launch = spy(monkeypatch, "tools.metadata.srcatlas", "generate_launchscan_summary")
    assert A.discover_functions(repo, meta, BUILTINS_FILE) is None
    assert A.generate_directory_summary(metadata_dir=meta) is None
    assert A.generate_launchscan_summary(meta, repo_dir=repo) is None
    assert extract == [((repo, meta, BUILTINS_FILE), {})]
    assert summary == [((meta,), {})]
    assert launch == [((), {"summary_root": str(meta), "repo_root": str(repo)})]
    assert type(launch[0][1]["summary_root"]) is str

    assert tree_bytes(meta) == tree_bytes(direct)
    assert {"directory_summary.json", "launchscan.json", "entry_script_functions.json"} <= set(tree_bytes(meta))


def test_launchscan_summary_hands_text_on_unchanged(monkeypatch):
    calls = spy(monkeypatch, "tools.metadata.srcatlas", "generate_launchscan_summary", replace=True)
    m, r = "meta", StrSub("repo")
    A.generate_launchscan_summary(m, r)
    (_, kwargs), = calls
    assert kwargs["summary_root"] is m
    assert type(kwargs["repo_root"]) is str and kwargs["repo_root"] == "repo"


def test_entry_scripts_and_pytest_ids(repo, monkeypatch):
    import tools.requirements.launchscan as launchscan

    calls = spy(monkeypatch, "tools.requirements.launchscan", "get_entry_scripts")
    scripts = A.discover_launchscan(repo)
    assert scripts == launchscan.get_entry_scripts(repo) and scripts
    assert A.discover_launchscan(repo, repo / "tests") == launchscan.get_entry_scripts(repo, scan_dir=repo / "tests")
    assert calls[0] == ((repo,), {"scan_dir": None})
    assert calls[2] == ((repo,), {"scan_dir": repo / "tests"})

    test_file = repo / "tests" / "test_pricing.py"
    ids = A.discover_pytest_ids(test_file)
    assert ids == launchscan.extract_pytest_test_ids(test_file) and "test_order_total" in ids


@pytest.mark.parametrize("method,callee", [
    ("discover_launchscan", "get_entry_scripts"),
    ("discover_pytest_ids", "extract_pytest_test_ids"),
])
@pytest.mark.parametrize("result,error", [
    (("a",), "Expected list, got tuple"),
    ("a", "Expected list, got str"),
    (ListSub(["a"]), "Expected list, got ListSub"),
    (None, None),
    (["kept"], None),
])
def test_callee_results_are_checked(monkeypatch, method, callee, result, error):
    spy(monkeypatch, "tools.requirements.launchscan", callee, result=result, replace=True)
    if error:
        with pytest.raises(TypeError) as err:
            getattr(A, method)("x")
        assert str(err.value) == error
    else:
        assert getattr(A, method)("x") is result


def test_rebuild_source(tmp_path, repo, monkeypatch, capsys):
    import tools.metadata.srcatlas as srcatlas

    meta = tmp_path / "meta"
    srcatlas.extract_directory_structure(str(repo), str(meta), BUILTINS_FILE)
    calls = spy(monkeypatch, "tools.rebuild.rebuild", "recompile_all_jsons")
    out = tmp_path / "out"
    assert A.rebuild_source(meta, str(out)) is None
    assert calls == [((meta, str(out)), {})]
    assert (out / "inventory" / "pricing.py").read_text().startswith("import math")


def test_callee_errors_pass_unchanged(monkeypatch):
    class Boom(Exception):
        pass

    def boom(*a, **k):
        raise Boom("from the callee")

    import tools.rebuild.rebuild as rebuild
    monkeypatch.setattr(rebuild, "recompile_all_jsons", boom)
    with pytest.raises(Boom, match="from the callee"):
        A.rebuild_source("a", "b")
    monkeypatch.setitem(sys.modules, "tools.rebuild.rebuild", None)
    with pytest.raises(ImportError):
        A.rebuild_source("a", "b")


def test_capture_io_records_a_script_in_a_child_interpreter(tmp_path, repo):
    out = tmp_path / "io.json"
    code = (
        "import json, sys\n"
        "import velmora_saas\n"
        "from tools.languages import get_adapter\n"
        "import tools.testing.callrecorder as rec\n"
        "real = rec.collect_function_io\n"
        "calls = []\n"
        "def spy(*a, **k):\n"
        "    calls.append([list(a), sorted(k.items())])\n"
        "    return real(*a, **k)\n"
        "rec.collect_function_io = spy\n"
        "script, root, out = sys.argv[1:]\n"
        "result = get_adapter('python').capture_io(script, None, root, out)\n"
        "print(json.dumps([result, calls]))\n"
    )
    script = str(repo / "run_report.py")
    result, calls = run_child(code, script, str(repo), str(out))
    assert result is None
    assert calls == [[[script], [["output_file", str(out)], ["pytest_test_ids", None], ["repo_root", str(repo)],
                                 ["target_functions", None]]]]
    recorded = json.loads(out.read_text())
    assert any(name.startswith("inventory.") for name in recorded if isinstance(recorded[name], dict))
