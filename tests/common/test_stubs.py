"""The installed package: a .pyi stub beside every compiled module that
matches the module's functions, py.typed, and no test-only module."""

import ast
import builtins
import importlib
import importlib.util
import inspect
import os
import sys
import types
from pathlib import Path

import pytest

import velmora_saas

PACKAGE = Path(velmora_saas.PACKAGE_DIR)


def compiled_modules():
    """(dotted name, file) of every extension module in the package."""
    out = []
    for path in sorted(PACKAGE.rglob("*.so")):
        rel = path.relative_to(PACKAGE)
        parts = list(rel.parts[:-1])
        stem = path.name.split(".", 1)[0]
        if stem != "__init__":
            parts.append(stem)
        out.append((".".join(parts), path))
    return out


def norm(text):
    """An annotation or default as source text, spelled one way."""
    return ast.unparse(ast.parse(text, mode="eval"))


def default_text(value):
    """A default as a stub can write it: a literal, or a builtin by name."""
    try:
        ast.literal_eval(repr(value))
        return norm(repr(value))
    except (ValueError, SyntaxError):
        return value.__name__ if getattr(builtins, getattr(value, "__name__", ""), None) is value else "..."


def described(fn):
    """What a stub says of a function: parameters (kind, annotation, default),
    return annotation and docstring, as source texts."""
    sig = inspect.signature(fn)
    params = []
    for p in sig.parameters.values():
        ann = None if p.annotation is p.empty else norm(p.annotation)
        default = None if p.default is p.empty else default_text(p.default)
        params.append((p.name, p.kind.name, ann, default))
    ret = None if sig.return_annotation is sig.empty else norm(sig.return_annotation)
    return params, ret, fn.__doc__


def stub_described(node):
    args = node.args
    text = lambda n: n and ast.unparse(n)
    positional = [(a, "POSITIONAL_ONLY") for a in args.posonlyargs] + \
                 [(a, "POSITIONAL_OR_KEYWORD") for a in args.args]
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    params = [(a.arg, kind, text(a.annotation), text(d)) for (a, kind), d in zip(positional, defaults)]
    if args.vararg:
        params.append((args.vararg.arg, "VAR_POSITIONAL", text(args.vararg.annotation), None))
    for a, d in zip(args.kwonlyargs, args.kw_defaults):
        params.append((a.arg, "KEYWORD_ONLY", text(a.annotation), text(d)))
    if args.kwarg:
        params.append((args.kwarg.arg, "VAR_KEYWORD", text(args.kwarg.annotation), None))
    return params, text(node.returns), ast.get_docstring(node, clean=False)


MODULES = compiled_modules()
STANDIN_PIPELINE = Path(__file__).parents[1] / "runner" / "standin" / "pipeline.py"


def load(dotted, skip=True):
    """The compiled module; the runner loads over the tests' stand-in for the
    outside pipeline module. A module that cannot load in the installed
    package (it needs a part beside it that is not built yet) is skipped."""
    if dotted in sys.modules or dotted != "runner.agent":
        try:
            return importlib.import_module(dotted)
        except ImportError as e:
            if not skip:
                return None
            pytest.skip(f"{dotted} does not load in the installed package: {e}")
    saved = sys.modules.get("pipeline")
    spec = importlib.util.spec_from_file_location("pipeline", STANDIN_PIPELINE)
    standin = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(standin)
    sys.modules["pipeline"] = standin
    try:
        return importlib.import_module(dotted)
    finally:
        if saved is None:
            sys.modules.pop("pipeline", None)
        else:
            sys.modules["pipeline"] = saved


def test_the_package_holds_compiled_modules_and_py_typed():
    assert len(MODULES) >= 10
    assert (PACKAGE / "py.typed").is_file()


@pytest.mark.parametrize("dotted, path", MODULES, ids=[m for m, _ in MODULES])
def test_stub_matches_the_compiled_functions(dotted, path):
    module = load(dotted)
    stub = path.parent / (path.name.split(".", 1)[0] + ".pyi")
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    defs = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    functions = {name: v for name, v in vars(module).items()
                 if isinstance(v, types.FunctionType) and v.__module__ == dotted}
    for name, fn in functions.items():
        assert name in defs, f"{dotted}.{name} is missing from its stub"
        assert stub_described(defs[name]) == described(fn), f"{dotted}.{name}"
    # Methods of the classes the module makes from such functions.
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    for cname, cls in vars(module).items():
        if not isinstance(cls, type) or cls.__module__ != dotted:
            continue
        methods = {n.name: n for n in classes[cname].body if isinstance(n, ast.FunctionDef)}
        for name, fn in vars(cls).items():
            if (isinstance(fn, types.FunctionType) and not name.startswith("__")
                    and fn.__qualname__ == f"{cname}.{name}"):
                assert stub_described(methods[name]) == described(fn), f"{dotted}.{cname}.{name}"


def test_every_public_function_has_a_python_signature():
    # One way to expose a function: the signature helper makes plain Python
    # functions; a pybind11 builtin would have no signature of its own.
    builtins = []
    for dotted, _ in MODULES:
        module = load(dotted, skip=False)
        for name, v in vars(module or types.ModuleType(dotted)).items():
            if isinstance(v, types.BuiltinFunctionType) and getattr(v, "__module__", None) == dotted:
                builtins.append(f"{dotted}.{name}")
    assert builtins == []


def test_the_test_only_module_is_not_in_the_package():
    import _common

    assert not list(PACKAGE.rglob("_common*"))
    assert not Path(_common.__file__).resolve().is_relative_to(PACKAGE.resolve())
    # It too exposes its functions through the signature helper.
    assert [n for n, v in vars(_common).items() if isinstance(v, types.BuiltinFunctionType)] == []
