"""Test-generation costs, measured side by side in one run.

- materialise: 20 invented inputs of a small function through
  ``tools.LLM.casesmith._materialize_novel_case`` (one bounded child
  interpreter per input, restricted environment, hard time-out) against the
  same 20 inputs run in this process the plain way (write the function file,
  load it as a fresh module with importlib, call it, take the literal text of
  the result with the module's _safe_literal_repr). The ratio is the price of
  the bound per input.
- gate: ``run_generated_tests`` on a script of 200 edge-case tests against a
  straightforward Python version of the same run (split the script into its
  test blocks, build the combined module, check it with ast.parse, load it
  from the file, call every test).

Nothing is asserted.

    python bench/casesmith_bench.py [--inputs 20] [--tests 200] [--repeat 5]
"""

import argparse
import ast
import importlib.util
import pathlib
import re
import statistics
import sys
import tempfile
import time

import velmora_saas  # noqa: F401  (puts the package folder on the module search path)
import tools.LLM.casesmith as casesmith

FUNC = ["def clamp(x, lo=0, hi=10):", "    if lo > hi:", "        raise ValueError('empty range')",
        "    return max(lo, min(x, hi))"]


def inputs(n):
    out = []
    for i in range(n):
        if i % 4 == 3:
            out.append({"x": "5", "lo": "7", "hi": "3"})
        else:
            out.append({"x": str(i * 3 - 10), "hi": str(i)})
    return out


# ---- in-process baseline --------------------------------------------------------------------

# The literal text of a value is the module's own rule on both sides: what differs is only how
# the original runs.
literal_text = casesmith._safe_literal_repr


def plain_materialize(lines, proposal, folder):
    parsed = {}
    for k, v in proposal.items():
        try:
            parsed[k] = ast.literal_eval(v) if isinstance(v, str) else v
        except Exception:
            parsed[k] = v
    reprs = {k: literal_text(v) for k, v in parsed.items()}
    name = re.search(r"def\s+([A-Za-z_]\w*)\s*\(", "\n".join(lines)).group(1)
    path = pathlib.Path(folder) / f"{name}.py"
    path.write_text("".join(line.rstrip() + "\n" for line in lines), encoding="utf-8")
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    try:
        spec.loader.exec_module(module)
        result = getattr(module, name)(**parsed)
    except Exception as exc:
        return {"input": parsed, "input_reprs": reprs, "expected_exception": type(exc).__name__,
                "original_also_fails": True}
    return {"input": parsed, "input_reprs": reprs, "expected_output_repr": literal_text(result),
            "original_also_fails": False}


# ---- straightforward Python gate --------------------------------------------------------------

TEST_DEF = re.compile(r"^def\s+(test_\w*)\s*\(")


def plain_split(script):
    blocks, current = [], []
    for line in script.splitlines():
        if TEST_DEF.match(line):
            if current:
                blocks.append("\n".join(current))
            current = [line]
        elif current and (not line.strip() or line.startswith((" ", "\t"))):
            current.append(line)
        elif current:
            blocks.append("\n".join(current))
            current = []
    if current:
        blocks.append("\n".join(current))
    return blocks


def plain_run(lines, script, folder):
    if not script.strip():
        return {}
    blocks = plain_split(script)
    if not blocks:
        return {}
    names = [TEST_DEF.match(b).group(1) for b in blocks]
    text = "import pytest\n\n" + "\n".join(lines) + "\n\n\n" + "\n\n".join(blocks) + "\n"
    path = pathlib.Path(folder) / "combined_generated_test.py"
    path.write_text(text, encoding="utf-8")
    try:
        ast.parse(text)
    except SyntaxError:
        return {}
    spec = importlib.util.spec_from_file_location("_combined_generated_test", path)
    module = importlib.util.module_from_spec(spec)
    try:
        spec.loader.exec_module(module)
    except Exception:
        return {}
    out = {}
    for name in names:
        fn = getattr(module, name, None)
        if fn is None:
            continue
        try:
            fn()
            out[name] = True
        except Exception:
            out[name] = False
    return out


def make_script(n):
    parts = []
    for i in range(1, n + 1):
        if i % 5 == 0:
            parts.append(f"def test_edge_case_{i}():\n    with pytest.raises(ValueError):\n"
                         f"        clamp(x={i}, lo=7, hi=3)\n")
        else:
            parts.append(f"def test_edge_case_{i}():\n    assert clamp(x={i - 50}, hi={i % 20}) == "
                         f"{max(0, min(i - 50, i % 20))}\n")
    return "import pytest\n\n" + "\n".join(parts)


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times), statistics.median(times)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--inputs", type=int, default=20)
    ap.add_argument("--tests", type=int, default=200)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args(argv)

    proposals = inputs(args.inputs)
    script = make_script(args.tests)
    with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as b:
        a, b = pathlib.Path(a), pathlib.Path(b)
        child = [casesmith._materialize_novel_case(FUNC, p, a) for p in proposals]
        plain = [plain_materialize(FUNC, p, b) for p in proposals]
        assert [{k: v for k, v in r.items() if k != "input"} for r in child] == \
            [{k: v for k, v in r.items() if k != "input"} for r in plain]
        t_child, m_child = best(lambda: [casesmith._materialize_novel_case(FUNC, p, a) for p in proposals],
                                args.repeat)
        t_plain, m_plain = best(lambda: [plain_materialize(FUNC, p, b) for p in proposals], args.repeat)
        print(f"materialise {args.inputs} inputs: child {t_child * 1000:.1f} ms (median {m_child * 1000:.1f}), "
              f"in-process {t_plain * 1000:.1f} ms (median {m_plain * 1000:.1f}); "
              f"child/in-process {t_child / t_plain:.1f}x, {(t_child - t_plain) / args.inputs * 1000:.1f} ms "
              "per input for the bound")

        assert casesmith.run_generated_tests(FUNC, script, a) == plain_run(FUNC, script, b)
        t_nat, m_nat = best(lambda: casesmith.run_generated_tests(FUNC, script, a), args.repeat)
        t_py, m_py = best(lambda: plain_run(FUNC, script, b), args.repeat)
        print(f"gate, {args.tests} tests: native {t_nat * 1000:.2f} ms (median {m_nat * 1000:.2f}), "
              f"python {t_py * 1000:.2f} ms (median {m_py * 1000:.2f}); python/native {t_py / t_nat:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
