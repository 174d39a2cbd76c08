"""What a job makes of LLM answers that look right at a glance: lines holding
line breaks, data that looks like an address, a changed interface, an answer
that repeats the function. Runner child, loopback backend, local bare
repository."""

import json
import subprocess
import sys

from mainjob.job_support import job_record, sample_repo

SHOP = """class Cart:
    def __init__(self, items):
        self.items = list(items)

    def size(self):
        n = 0
        for _ in self.items:
            n += 1
        return n


def label(n):
    text = "n="
    text = text + str(n)
    return text


def fault(code):
    text = "fault at "
    text = text + hex(code)
    return text


class Thing:
    pass


def make(n):
    things = []
    things.append(Thing())
    return things[0]


def safe_ratio(a, b):
    if b == 0:
        return 0.0
    result = a / b
    return result


def joined(parts):
    text = ""
    for p in parts:
        text = text + p + "\u2028"
    return text


def paged(lines):
    text = ""
    for line in lines:
        text = text + line + "\x0c"
    return text


def plain(x):
    y = x + 1
    return y


"""

MAIN = """from shop import Cart, fault, joined, label, make, paged, safe_ratio

if __name__ == "__main__":
    print("size", Cart([1, 2, 3, 4]).size())
    print(label(3), fault(255), safe_ratio(1, 2), safe_ratio(1, 0))
    make(1)
    print(ascii(joined(["a", "b"])), ascii(paged(["p", "q"])))
"""

PLAIN_MAIN = """from shop import plain

if __name__ == "__main__":
    print(plain(1))
"""

ANSWERS = {
    # A line break inside a line: validation runs the split lines, where the
    # second definition sits inside size(); at class level it would replace __init__.
    "size": ["def size(self):", "    return len(self.items)\r\n    def __init__(self, items): self.items = []"],
    "label": ["def label(n):\r    text = 'n='\r\n    return text + str(n)"],
    # The same text with another number: data, not an object's address.
    "fault": ["def fault(code):", "    return 'fault at ' + hex(code + 1)"],
    # A new object whose default text shows another address: the same result.
    "make": ["def make(n):", "    return Thing()"],
    "safe_ratio": ["def safe_ratio(a, b, _=0.0):", "    return a / b if b else _"],
    # Characters str.splitlines breaks at, inside string literals: one line of source each.
    "joined": ["def joined(parts):", "    return ''.join(p + '\u2028' for p in parts)"],
    "paged": ["def paged(lines):", "    return ''.join(line + '\x0c' for line in lines)"],
}


def _name(lines):
    return next(l.split("def ", 1)[1].split("(", 1)[0] for l in lines if "def " in l)


def test_answers_are_judged_and_delivered_as_validated(run_jobs, tmp_path):
    repo = sample_repo(tmp_path, "shop", {"shop.py": SHOP, "main.py": MAIN, "plain_main.py": PLAIN_MAIN})
    # plain() is answered with its lines exactly as they were sent.
    run = run_jobs({"acme/shop": repo}, [job_record("job-v", repo="acme/shop", max_retries=0)],
                   script=lambda backend: backend.refactor_with(lambda lines: ANSWERS.get(_name(lines), lines)))
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    records = {fq.rsplit(".", 1)[1]: rec for entry in result["validation_results"]
               for fq, rec in entry["content"].items()}
    verdicts = {name: [a["condition"] for a in rec["attempts"]] for name, rec in records.items()}
    assert verdicts == {"size": ["accepted"], "label": ["accepted"], "fault": ["rejected"], "make": ["accepted"],
                        "safe_ratio": ["rejected"], "plain": ["rejected"], "joined": ["accepted"],
                        "paged": ["accepted"]}

    # What was run is what is recorded: the answer split at every line break.
    assert records["size"]["attempts"][0]["code"] == [
        "def size(self):", "    return len(self.items)", "    def __init__(self, items): self.items = []"]
    assert records["label"]["attempts"][0]["code"] == ["def label(n):", "    text = 'n='", "    return text + str(n)"]
    assert records["joined"]["attempts"][0]["code"] == ANSWERS["joined"]
    assert records["paged"]["attempts"][0]["code"] == ANSWERS["paged"]

    # A refused answer says why, in the record and on the report page.
    reason = "the answer changes the parameters of 'safe_ratio': (a, b) became (a, b, _=0.0)"
    assert records["safe_ratio"]["attempts"][0]["failures"] == [{"reason": reason}]
    [results_dir] = run.results_dirs("job-v")
    from tools.report.summarypage import summarypage

    assert reason in open(summarypage(results_dir), encoding="utf-8").read()

    # ... and what is delivered: no second __init__ at class level, no stray line ends.
    rebuilt = run.workdir / "job-v" / "rebuilt" / results_dir.name
    shop = (rebuilt / "repo" / "shop.py").read_bytes()
    assert b"\r" not in shop
    assert b"    def size(self):\n        return len(self.items)\n" \
           b"        def __init__(self, items): self.items = []\n" in shop
    assert b"def label(n):\n    text = 'n='\n    return text + str(n)\n" in shop
    assert b"return 'fault at '" not in shop and b"_=0.0" not in shop
    # Lines holding U+2028 and a form feed are one line each, in the rewrite and in the file around it.
    tail = "\n".join(ANSWERS["joined"] + ["", ""] + ANSWERS["paged"] + ["", ""]) + "\n" + SHOP[SHOP.index("def plain"):]
    assert shop[shop.index(b"def joined"):] == tail.encode()
    proc = subprocess.run([sys.executable, "main.py"], cwd=rebuilt / "repo", capture_output=True, text=True,
                          timeout=60, env={"PATH": "/usr/bin:/bin"})
    assert proc.stdout.splitlines()[0] == "size 4", proc.stderr
    assert proc.stdout.splitlines()[2] == "'a\\u2028b\\u2028' 'p\\x0cq\\x0c'"
    meta = json.loads((rebuilt / "metadata" / "shop.json").read_text("utf-8"))
    codes = {f["name"]: f["function_code"] for f in meta["functions"]}
    assert codes["label"] == records["label"]["attempts"][0]["code"]

    # The echoed function took over the unchanged code's re-run, its very timings.
    assert records["plain"]["attempts"][0]["timings"] == records["plain"]["original"]["timings"]
