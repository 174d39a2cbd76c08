"""Writes the .pyi stub of every compiled module of the package.

Run by the build at install time:
    write_stubs.py INSTALLED_PACKAGE_DIR SOURCE_PACKAGE_DIR dotted.module ...

Each module is imported from the install tree (its Python-only neighbours,
such as tools.LLM.errors, from the source tree) and described from what it
holds: the functions made by the shared signature helper carry a real
signature, annotations and a docstring, which the stub repeats; constants,
classes and re-exported names get a declaration of their type.
"""

import ast
import builtins
import importlib
import inspect
import os
import sys
import types

HEADER = '''\
# Stub of the compiled module {name}, written by the build.
import ast
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Set, Tuple
'''


def _extend_all_packages(installed: str, source: str) -> None:
    """Lets every package of the source tree find its compiled parts in the
    install tree (a module may import a sibling from any package)."""
    for dirpath, dirnames, _ in os.walk(installed):
        dirnames[:] = sorted(d for d in dirnames if d != "__pycache__")
        rel = os.path.relpath(dirpath, installed)
        if rel == ".":
            continue
        parts = rel.split(os.sep)
        if not os.path.isfile(os.path.join(source, *parts, "__init__.py")):
            continue
        pkg = importlib.import_module(".".join(parts))
        if dirpath not in list(pkg.__path__):
            pkg.__path__.append(dirpath)


def _annotation(text) -> str:
    return text if isinstance(text, str) else inspect.formatannotation(text)


def _default(value) -> str:
    """A default as stub text: its literal, the name of a builtin, or ..."""
    text = repr(value)
    try:
        ast.literal_eval(text)
        return text
    except (ValueError, SyntaxError):
        pass
    name = getattr(value, "__name__", None)
    if name and getattr(builtins, name, None) is value:
        return name
    return "..."


class _Text:
    """Stands in for an annotation or a default so that the signature's own
    formatting writes the given text unquoted."""

    def __init__(self, text: str):
        self.text = text

    def __repr__(self) -> str:
        return self.text


def _signature_text(sig: inspect.Signature) -> str:
    params = []
    for p in sig.parameters.values():
        changes = {}
        if p.annotation is not p.empty:
            changes["annotation"] = _Text(_annotation(p.annotation))
        if p.default is not p.empty:
            changes["default"] = _Text(_default(p.default))
        params.append(p.replace(**changes))
    ret = sig.return_annotation
    ret = sig.empty if ret is sig.empty else _Text(_annotation(ret))
    return str(sig.replace(parameters=params, return_annotation=ret))


def _docstring(doc: str, indent: str) -> str:
    if "\\" in doc or '"""' in doc or doc.endswith('"'):
        return f"{indent}{doc!r}\n"
    return f'{indent}"""{doc}"""\n'


def _function(name: str, fn) -> str:
    try:
        sig = inspect.signature(fn)
    except (TypeError, ValueError):
        return f"def {name}(*args: Any, **kwargs: Any) -> Any: ...\n"
    head = f"def {name}{_signature_text(sig)}:"
    doc = fn.__doc__
    if isinstance(fn, types.FunctionType) and doc:
        return head + "\n" + _docstring(doc, "    ") + "    ...\n"
    return head + " ...\n"


def _own_method(cls: type, name: str, value) -> bool:
    """A method the module wrote for the class (not a dunder some library
    generated)."""
    return (isinstance(value, types.FunctionType) and not name.startswith("__")
            and value.__qualname__ == f"{cls.__qualname__}.{name}")


def _class(name: str, cls: type, module) -> str:
    # Bases the stub can name: those the module holds under their own name.
    bases = [b.__name__ for b in cls.__bases__ if b is not object and getattr(module, b.__name__, None) is b]
    lines = [f"class {name}({', '.join(bases)}):" if bases else f"class {name}:"]
    if cls.__doc__:
        lines.append(_docstring(cls.__doc__, "    ").rstrip("\n"))
    methods = [(n, v) for n, v in vars(cls).items() if _own_method(cls, n, v)]
    for method_name, fn in methods:
        lines.extend("    " + line if line else line for line in _function(method_name, fn).rstrip("\n").split("\n"))
    if not methods:
        lines.append("    def __getattr__(self, name: str) -> Any: ...")
    return "\n".join(lines) + "\n"


def _constant_type(value) -> str:
    if isinstance(value, (set, frozenset, list, tuple)) and value and all(isinstance(v, str) for v in value):
        return f"{type(value).__name__}[str]" if not isinstance(value, tuple) else "tuple[str, ...]"
    return type(value).__name__ if type(value).__module__ == "builtins" else "Any"


def stub_text(dotted: str, module) -> str:
    out = [HEADER.format(name=dotted)]
    if module.__doc__:
        out.insert(0, _docstring(module.__doc__, ""))
    for name, value in vars(module).items():
        if name.startswith("__") and name.endswith("__"):
            continue
        owner = getattr(value, "__module__", None)
        if (not isinstance(value, (types.ModuleType, types.FunctionType, type)) and isinstance(owner, str)
                and owner not in (module.__name__, "builtins")
                and getattr(sys.modules.get(owner), name, None) is value):
            out.append(f"from {owner} import {name} as {name}\n")
            continue
        if isinstance(value, types.ModuleType):
            if value.__name__ == name:
                out.append(f"import {name} as {name}\n")
            else:
                out.append(f"{name}: Any\n")
        elif isinstance(value, types.FunctionType) or callable(value) and not isinstance(value, type):
            owner = getattr(value, "__module__", None)
            if owner and owner != module.__name__ and isinstance(value, types.FunctionType):
                out.append(f"from {owner} import {value.__name__} as {name}\n")
            else:
                out.append(_function(name, value))
        elif isinstance(value, type):
            if value.__module__ != module.__name__:
                out.append(f"from {value.__module__} import {value.__qualname__} as {name}\n")
            else:
                out.append(_class(name, value, module))
        else:
            out.append(f"{name}: {_constant_type(value)}\n")
    return "".join(out)


class _Placeholder(types.ModuleType):
    """An outside module the build does not have (the runner's pipeline, say):
    every name asked of it is a class of that name, so that a module that
    binds names from it when it loads can be imported and described."""

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        value = type(name, (), {"__module__": self.__name__})
        setattr(self, name, value)
        return value


def _import(dotted: str, roots):
    """Imports `dotted`; an outside module it needs and neither tree holds is
    stood in for by a placeholder."""
    while True:
        try:
            return importlib.import_module(dotted)
        except ModuleNotFoundError as e:
            missing = e.name or ""
            top = missing.split(".")[0]
            ours = any(os.path.exists(os.path.join(root, top)) or os.path.exists(os.path.join(root, top + ".py"))
                       for root in roots)
            if not missing or ours or missing in sys.modules:
                raise
            sys.modules[missing] = _Placeholder(missing)


def main(argv) -> int:
    installed, source, *modules = argv
    # Python-only layers come from the source tree, compiled modules from the
    # install tree.
    sys.path.insert(0, source)
    sys.path.insert(1, installed)
    # Every package first: a module may import a sibling from another one.
    _extend_all_packages(installed, source)
    for dotted in modules:
        try:
            module = _import(dotted, (installed, source))
        except ImportError as e:
            # A module that by design loads only beside a part not built yet
            # (the runner's orchestrator, say) gets its stub once it loads.
            print(f"-- no stub for {dotted}: {e}", flush=True)
            continue
        target = module.__file__
        base = os.path.join(os.path.dirname(target), "__init__" if os.path.basename(target).startswith("__init__.")
                            else dotted.rsplit(".", 1)[-1])
        with open(base + ".pyi", "w", encoding="utf-8") as f:
            f.write(stub_text(dotted, module))
    with open(os.path.join(installed, "py.typed"), "w", encoding="utf-8") as f:
        f.write("")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
