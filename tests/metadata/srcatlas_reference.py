"""A plain-Python rendering of the per-file extraction rules, written from
the rules themselves with Python's own re, ast and textwrap. The tests
compare the native module's documents with it byte for byte.

It follows the system's decided rules: a def line may end in a return
annotation or have white space before its colon, an empty name from an
unclosed parenthesised import binds nothing, and lines of code are counted
by the shared rule, written out here in Python.
"""

import ast
import builtins
import importlib.util
import io
import json
import os
import re
import textwrap

DEF_RE = re.compile(r"^\s*def\s+([a-zA-Z_]\w*)\s*\(.*\)\s*(?:->.*)?:")
IMPORT_RE = re.compile(r"^\s*import\s+(.+)", re.IGNORECASE)
FROM_RE = re.compile(r"^\s*from\s+([\w\.]+)\s+import\s+(.+)", re.IGNORECASE)


def _find_close(s, i, delim):
    """Index of `delim` in s from i, a backslash escaping the next character."""
    while i < len(s):
        if s[i] == "\\":
            i += 2
            continue
        if s.startswith(delim, i):
            return i
        i += 1
    return -1


def loc_no_comments(lines):
    """Lines that are not blank, not comments and not docstring lines: a line
    opening with a triple quote starts a docstring, which runs to its closing
    quote; a triple-quoted string opened inside code counts its lines, except
    those starting with "#"."""
    count = 0
    open_delim, open_is_doc = None, False

    def scan_code(s, i):
        nonlocal open_delim, open_is_doc
        while i < len(s):
            c = s[i]
            if c == "#":
                return
            if c in "\"'":
                if s.startswith(c * 3, i):
                    close = _find_close(s, i + 3, c * 3)
                    if close < 0:
                        open_delim, open_is_doc = c * 3, False
                        return
                    i = close + 3
                    continue
                close = _find_close(s, i + 1, c)
                if close < 0:
                    return
                i = close + 1
                continue
            i += 1

    for line in lines:
        s = line.strip()
        if open_delim:
            close = _find_close(s, 0, open_delim)
            if not open_is_doc and s and s[0] != "#":
                count += 1
            if close < 0:
                continue
            open_delim = None
            scan_code(s, close + 3)
            continue
        if not s or s[0] == "#":
            continue
        if s[:3] in ('"""', "'''"):
            close = _find_close(s, 3, s[:3])
            if close < 0:
                open_delim, open_is_doc = s[:3], True
                continue
            scan_code(s, close + 3)
            continue
        count += 1
        scan_code(s, 0)
    return count


def find_global_inputs(func_source, imported_names):
    try:
        tree = ast.parse(textwrap.dedent(func_source))
    except SyntaxError:
        return []
    funcs = [n for n in ast.walk(tree) if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))]
    if not funcs:
        return []
    fn = funcs[0]
    params = {a.arg for a in fn.args.args}
    if fn.args.vararg:
        params.add(fn.args.vararg.arg)
    if fn.args.kwarg:
        params.add(fn.args.kwarg.arg)
    stores, loads = set(), set()
    for n in ast.walk(fn):
        if isinstance(n, ast.Name):
            if isinstance(n.ctx, ast.Store):
                stores.add(n.id)
            elif isinstance(n.ctx, ast.Load):
                loads.add(n.id)
    names = set(dir(builtins)) | {"True", "False", "None"}
    return sorted(loads - params - stores - names - imported_names)


def has_return_value(func_source):
    try:
        tree = ast.parse(textwrap.dedent(func_source))
    except SyntaxError:
        return True
    for n in ast.walk(tree):
        if isinstance(n, ast.Return) and n.value is not None:
            if not (isinstance(n.value, ast.Constant) and n.value.value is None):
                return True
    return False


def read_source_lines(path):
    """The lines of a source file as the interpreter decodes it (byte-order
    mark, coding declaration, universal newlines)."""
    with open(path, "rb") as f:
        text = importlib.util.decode_source(f.read())
    return io.StringIO(text, newline="\n").readlines()


def extract_document(input_file, repo_root, builtin_methods_file):
    """The FileMetadata document of one file, as json.dumps(indent=4) text."""
    with open(builtin_methods_file, encoding="utf-8") as f:
        builtin_methods_set = {line.strip() for line in f if line.strip()}
    import_map, direct_imports, local_functions, all_imported_modules = {}, {}, set(), set()
    for line in read_source_lines(input_file):
        stripped = line.strip()
        m = DEF_RE.match(stripped)
        if m:
            local_functions.add(m.group(1))
        m = IMPORT_RE.match(stripped)
        if m:
            for mod in [p.strip() for p in m.group(1).split(",")]:
                all_imported_modules.add(mod.split(" as ")[0].strip().split(".")[0])
                if " as " in mod:
                    name, alias = [x.strip() for x in mod.split(" as ", 1)]
                    if alias:
                        import_map[alias] = name
                elif mod:
                    import_map[mod] = mod
            continue
        m = FROM_RE.match(stripped)
        if m:
            module_name = m.group(1).strip()
            all_imported_modules.add(module_name.split(".")[0])
            for imp in [p.strip() for p in m.group(2).split(",")]:
                if " as " in imp:
                    _, alias = [x.strip() for x in imp.split(" as ", 1)]
                    if alias:
                        direct_imports[alias] = module_name
                elif imp:
                    direct_imports[imp] = module_name
    builtins_set = {n for n in dir(builtins) if callable(getattr(builtins, n))}
    global_data = {
        "imported_modules_used": set(), "imported_functions_called": {}, "local_functions_called": set(),
        "built_in_functions_called": set(), "built_in_methods_called": set(), "non_built_in_methods_called": set(),
        "internal_modules": [], "external_modules": [],
    }

    def add_call(storage, parent, child=None):
        storage.setdefault(parent, set())
        if child:
            storage[parent].add(child)

    def parse_function(name, lines_list, start_ln, end_ln):
        func_code = "\n".join(lines_list)
        modules_used, funcs_used, var_map = set(), {}, {}
        local_called, builtins_called, bmethods, other_methods = set(), set(), set(), set()
        for var, call in re.findall(r"(\w+)\s*=\s*([\w\.]+)\s*\(", func_code):
            if "." in call:
                alias, method = call.split(".", 1)
                if alias in import_map:
                    parent = f"{import_map[alias]}.{method}"
                    var_map[var] = parent
                    add_call(funcs_used, parent)
            elif call in direct_imports:
                parent = f"{direct_imports[call]}.{call}"
                var_map[var] = parent
                add_call(funcs_used, parent)
        for alias, mod in import_map.items():
            calls = re.findall(r"\b" + re.escape(alias) + r"\.([a-zA-Z_]\w*)\s*\(", func_code)
            if calls:
                modules_used.add(mod)
                for c in calls:
                    add_call(funcs_used, f"{mod}.{c}")
        for func, mod in direct_imports.items():
            if re.findall(r"\b" + re.escape(func) + r"\s*\(", func_code):
                modules_used.add(mod)
                add_call(funcs_used, f"{mod}.{func}")
        for var, method in re.findall(r"(\w+)\.([a-zA-Z_]\w*)\s*\(", func_code):
            if var in import_map:
                continue
            if var in var_map:
                add_call(funcs_used, var_map[var], method)
            elif method in builtin_methods_set:
                bmethods.add(method)
            else:
                other_methods.add(method)
        for lf in local_functions:
            if lf != name and re.search(r"\b" + lf + r"\s*\(", func_code):
                local_called.add(lf)
        for b in builtins_set:
            if re.search(r"(?<!\.)\b" + b + r"\s*\(", func_code):
                builtins_called.add(b)
        global_data["imported_modules_used"] |= modules_used
        for k, v in funcs_used.items():
            add_call(global_data["imported_functions_called"], k)
            global_data["imported_functions_called"][k] |= v
        global_data["local_functions_called"] |= local_called
        global_data["built_in_functions_called"] |= builtins_called
        global_data["built_in_methods_called"] |= bmethods
        global_data["non_built_in_methods_called"] |= other_methods
        return {
            "name": name, "lines": [start_ln, end_ln],
            "imported_modules_used": sorted(modules_used),
            "imported_functions_called": {k: sorted(v) for k, v in funcs_used.items()},
            "local_functions_called": sorted(local_called),
            "built_in_functions_called": sorted(builtins_called),
            "built_in_methods_called": sorted(bmethods),
            "non_built_in_methods_called": sorted(other_methods),
            "has_return_value": has_return_value(func_code),
            "global_inputs": find_global_inputs(func_code, set(import_map) | set(direct_imports)),
            "loc_no_comments": loc_no_comments(lines_list),
            "function_code": lines_list,
        }

    functions, blocks = [], []
    block_counter, inside, cur_name, cur_indent, start, cur_lines = 1, False, None, None, None, []
    block_lines, block_start = [], None
    lines = read_source_lines(input_file)
    for idx, line in enumerate(lines, 1):
        m = DEF_RE.match(line)
        if m:
            if block_lines:
                blocks.append(parse_function(f"block_{block_counter}", block_lines, block_start, idx - 1))
                block_counter += 1
                block_lines, block_start = [], None
            if inside:
                functions.append(parse_function(cur_name, cur_lines, start, idx - 1))
            cur_name, cur_lines = m.group(1), [line.rstrip("\n")]
            cur_indent, start, inside = len(line) - len(line.lstrip()), idx, True
        elif inside:
            if not line.strip() or len(line) - len(line.lstrip()) > cur_indent:
                cur_lines.append(line.rstrip("\n"))
            else:
                functions.append(parse_function(cur_name, cur_lines, start, idx - 1))
                inside, cur_lines = False, []
                block_lines, block_start = [line.rstrip("\n")], idx
        else:
            if not line.strip():
                continue
            if not block_lines:
                block_start = idx
            block_lines.append(line.rstrip("\n"))
    if inside:
        functions.append(parse_function(cur_name, cur_lines, start, len(lines)))
    elif block_lines:
        blocks.append(parse_function(f"block_{block_counter}", block_lines, block_start, len(lines)))

    for mod in all_imported_modules:
        found = False
        for _, dirs, files in os.walk(repo_root):
            if mod + ".py" in files or mod in dirs:
                found = True
                break
        global_data["internal_modules" if found else "external_modules"].append(mod)
    usage = {}
    for k, v in global_data.items():
        if isinstance(v, (set, list)):
            usage[k] = sorted(v)
        elif isinstance(v, dict):
            usage[k] = {kk: sorted(vv) for kk, vv in v.items()}
    return json.dumps({"global_usage": usage, "functions": functions, "blocks": blocks}, indent=4)
