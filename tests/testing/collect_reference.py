"""A straightforward Python merge of recorded-IO groups, for comparison.

json.load of every group, plain dicts, json.dumps(indent=2): what the native
merge must produce byte for byte (documents without U+007F, which the merged
text leaves unescaped).
"""

import json
import pathlib

# The longest time limit per entry script a job's collection may have (one day), in ms: a
# recorded time past it, or no finite number, is no time.
LIMIT_MS = 86400 * 1000


def _outputs(types):
    """The set of a "types" object's output type names (a non-text counts as no NoneType)."""
    out = types.get("Output data types") if isinstance(types, dict) else None
    if not isinstance(out, dict):
        return set()
    return {v if v == "NoneType" else "value" for v in out.values()}


def reference_merge(group_dirs):
    merged = {}
    for group in group_dirs:
        path = pathlib.Path(group) / "io_results" / "results.json"
        if not path.exists():
            continue
        data = json.loads(path.read_text(encoding="utf-8"))
        for fq, entry in data.items():
            if not isinstance(entry, dict):
                continue
            if fq not in merged:
                merged[fq] = {"types": entry["types"], "test": {}}
            elif _outputs(merged[fq]["types"]) == {"NoneType"} and _outputs(entry.get("types")) - {"NoneType"}:
                # Types that only say None give way to those of a group where a call gave a value.
                merged[fq]["types"] = entry["types"]
            test = merged[fq]["test"]
            n = len(test) + 1
            for case in entry["test"].values():
                if isinstance(case, dict):
                    test[str(n)] = case
                    n += 1
    for entry in merged.values():
        longest = {}
        for case in entry["test"].values():
            script = case.get("entry_script")
            if not script:
                continue
            t = case.get("entry_script_execution_time_ms", 0)
            if not isinstance(script, str):
                raise TypeError("malformed recording")
            if isinstance(t, bool) or not isinstance(t, (int, float)) or not 0 <= t <= LIMIT_MS:
                t = 0  # no number, or no time within the collection's longest limit: none
            longest[script] = max(longest.get(script, 0), t)
        total = 0
        for t in longest.values():
            total = total + t
        entry["test"]["summed_entry_script_execution_time_ms"] = round(total, 2)
    return json.dumps(merged, indent=2)


def write_group(folder, doc=None, text=None, tests=None):
    """A group folder with io_results/results.json and generated_tests/ files."""
    folder = pathlib.Path(folder)
    if doc is not None or text is not None:
        (folder / "io_results").mkdir(parents=True, exist_ok=True)
        (folder / "io_results" / "results.json").write_text(text if text is not None else json.dumps(doc, indent=2))
    for name, content in (tests or {}).items():
        path = folder / "generated_tests" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(content)
    return folder
