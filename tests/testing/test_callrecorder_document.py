"""The recorded-IO document: its exact bytes and shape, case numbering and
limits, and what a call that raises leaves behind."""

import json
import re

import pytest

from testing.callrecorder_support import MECHANISMS, RAISE_SEEN, copy_repo, record, sees_raises

TARGETS = [
    "pkg.analytics.compute_revenue_bad",
    "pkg.analytics.split_pair",
    "pkg.analytics.nothing",
    "pkg.analytics.reject",
    "pkg.analytics.countdown",
    "pkg.analytics.fact",
    "pkg.analytics.greet",
    "pkg.analytics.tick",
    "pkg.analytics.total",
]


@pytest.fixture(scope="module", params=MECHANISMS)
def report_run(tmp_path_factory, request):
    work = tmp_path_factory.mktemp("document")
    repo = copy_repo(work / "repo")
    rec = record(work, repo, "run_report.py", TARGETS, mechanism=request.param)
    assert rec.returncode == 0, rec.stderr
    return rec


def test_bytes_are_indent_2_ascii_without_final_newline(report_run):
    text = report_run.text
    assert text == json.dumps(json.loads(text), indent=2)
    assert text.isascii() and not text.endswith("\n")
    # non-ASCII argument text is written with \u escapes (a surrogate pair
    # above U+FFFF)
    assert "\"name\": \"'Zo\\u00eb \\ud83d\\ude00'\"" in text


def test_top_level_order_and_run_time(report_run):
    doc = report_run.doc
    keys = list(doc)
    assert keys[-1] == "_entry_script_time_ms"
    # functions stand in the order of their first recorded case (a raise is one, where it is seen)
    assert keys[:-1] == [
        "pkg.analytics.compute_revenue_bad",
        "pkg.analytics.split_pair",
        "pkg.analytics.nothing",
        *(["pkg.analytics.reject"] if sees_raises(report_run.mechanism) else []),
        "pkg.analytics.countdown",
        "pkg.analytics.fact",
        "pkg.analytics.greet",
        "pkg.analytics.Report.total",  # Monthly's inherited total too
        "pkg.analytics.tick",
    ]
    total = doc["_entry_script_time_ms"]
    assert isinstance(total, float) and total == round(total, 2)
    for fq, entry in doc.items():
        if fq.startswith("_"):
            continue
        assert list(entry) == ["types", "test"]
        for case in entry["test"].values():
            assert list(case)[-1] == "entry_script_execution_time_ms"
            assert case["entry_script_execution_time_ms"] == total


def test_case_and_types_shape(report_run):
    entry = report_run.doc["pkg.analytics.compute_revenue_bad"]
    assert entry["types"] == {
        "Input vars": ["units", "price", "extra", "opts"],
        "Input data types": {"units": "int", "price": "float", "extra": "tuple", "opts": "dict"},
        "Output vars": ["return_0"],
        "Output data types": {"return_0": "float"},
    }
    first, second = entry["test"]["1"], entry["test"]["2"]
    assert list(first) == ["Input", "Output", "function_execution_time_ms", "globals_used", "first_line",
                           "entry_script_execution_time_ms"]
    # The first line of the code that ran: its def line (it has no decorator).
    assert first["first_line"] == second["first_line"] == 17
    assert first["Input"] == {"units": "4", "price": "2.5", "extra": "()", "opts": "{}"}
    assert first["Output"] == {"return_0": "34.0"}
    assert second["Input"] == {"units": "2.0", "price": "2", "extra": "(7, 8)", "opts": "{'mode': 'fast'}"}
    # the types stay those of the first returning call
    assert entry["types"]["Input data types"]["units"] == "int"
    assert isinstance(first["function_execution_time_ms"], float)


@pytest.mark.parametrize(
    "fq_name, outputs, output_types",
    [
        ("pkg.analytics.split_pair", {"return_0": "1", "return_1": "[2]"}, {"return_0": "int", "return_1": "list"}),
        ("pkg.analytics.nothing", {}, {}),
    ],
)
def test_tuple_results_give_one_entry_per_element(report_run, fq_name, outputs, output_types):
    entry = report_run.doc[fq_name]
    assert entry["test"]["1"]["Output"] == outputs
    assert entry["types"]["Output vars"] == list(outputs)
    assert entry["types"]["Output data types"] == output_types


def test_call_that_raises_records_what_it_raised(report_run):
    # The call ends by an exception: it hands nothing back, so it is not
    # recorded as returning None, but as raising.
    if not sees_raises(report_run.mechanism):
        assert "pkg.analytics.reject" not in report_run.doc  # no case, as before
        return
    entry = report_run.doc["pkg.analytics.reject"]
    [case] = entry["test"].values()
    assert case["raised"] == {"type": "ValueError", "args": ["5"]} and "Output" not in case
    assert entry["types"] == {}


def test_generator_recursion_and_limit(report_run):
    doc = report_run.doc
    gen = doc["pkg.analytics.countdown"]["test"]
    assert [c["Output"]["return_0"] for c in gen.values()] == ["3", "2", "1", "None"]
    fact = doc["pkg.analytics.fact"]
    assert list(fact["test"]) == ["3", "2", "1"]
    assert fact["test"]["3"]["Input"] == {"n": "1"}
    assert fact["types"]["Input data types"] == {"n": "int"}
    # 60 calls: only the first 50 get numbers
    assert list(doc["pkg.analytics.tick"]["test"]) == [str(i) for i in range(1, 51)]


@pytest.mark.parametrize("mechanism", RAISE_SEEN)
def test_limit_argument_and_spent_numbers(tmp_path, mechanism):
    repo = copy_repo(tmp_path / "repo")
    (repo / "limits.py").write_text(
        "from pkg.analytics import checked, tick\n"
        "for i in range(3):\n    tick(i)\n"
        "for x in (-1, 5, 6):\n"
        "    try:\n        checked(x)\n    except ValueError:\n        pass\n",
        encoding="utf-8",
    )
    rec = record(tmp_path, repo, "limits.py", ["pkg.analytics.tick", "pkg.analytics.checked"],
                 max_cases_per_function=2, mechanism=mechanism)
    assert rec.returncode == 0, rec.stderr
    assert list(rec.cases("pkg.analytics.tick")) == ["1", "2"]
    # the call that raised is number 1; the limit counts it
    assert list(rec.cases("pkg.analytics.checked")) == ["1", "2"]
    assert rec.cases("pkg.analytics.checked")["1"]["raised"] == {"type": "ValueError", "args": ["-1"]}
    assert rec.doc["pkg.analytics.checked"]["types"]["Output data types"] == {"return_0": "int"}


@pytest.mark.parametrize("mechanism", MECHANISMS)
def test_no_target_call_gives_the_run_time_alone(tmp_path, mechanism):
    repo = copy_repo(tmp_path / "repo")
    rec = record(tmp_path, repo, "run_report.py", ["pkg.analytics.never_called"], mechanism=mechanism)
    assert rec.returncode == 0, rec.stderr
    assert list(rec.doc) == ["_entry_script_time_ms"]
    assert rec.text == json.dumps(rec.doc, indent=2)


@pytest.mark.parametrize("mechanism", MECHANISMS)
def test_arguments_a_call_changed_are_recorded_as_they_were_at_its_return(tmp_path, mechanism):
    repo = copy_repo(tmp_path / "repo")
    (repo / "fills.py").write_text(
        "class Box:\n    def __init__(self):\n        self.items = []\n\n\n"
        "def fill(arr, box, n, label):\n    arr.append(n)\n    box.items.append(n)\n"
        "    arr = ['rebound']\n    return None\n\n\n"
        "def look(arr, box):\n    return len(arr) + len(box.items)\n\n\n"
        "if __name__ == '__main__':\n    a, b = [], Box()\n    fill(a, b, 1, 'x')\n    look(a, b)\n",
        encoding="utf-8",
    )
    rec = record(tmp_path, repo, "fills.py", ["fills.fill", "fills.look"], mechanism=mechanism)
    assert rec.returncode == 0, rec.stderr
    [filled] = rec.cases("fills.fill").values()
    # The objects passed in, as they were when the call returned (a name rebound
    # inside the call changes nothing of the caller's), after every other key.
    assert filled["changed_args"] == {"arr": "[1]", "box": {"self_state": {"items": "[1]"},
                                                            "self_state_warnings": [],
                                                            "constructor_args": {}}}
    assert list(filled)[-5:] == ["changed_args", "changed_digests", "changed_parts", "first_line",
                                 "entry_script_execution_time_ms"]
    # A value its text shows whole is taken apart from its text; an object by its attributes.
    assert filled["changed_parts"]["arr"] == "="
    assert re.fullmatch("=[0-9a-f]{32}", filled["changed_parts"]["box"]["items"])
    assert filled["Input"]["arr"] == "[]"
    # A call that changes nothing has no such key.
    [looked] = rec.cases("fills.look").values()
    assert "changed_args" not in looked


@pytest.mark.parametrize("mechanism", MECHANISMS)
def test_an_objects_attributes_have_digests_of_their_own(tmp_path, mechanism):
    repo = copy_repo(tmp_path / "repo")
    (repo / "parts.py").write_text(
        "import datetime\nimport functools\n\n\nclass Clock:\n    def __init__(self):\n        self.n, self.t = 0, None\n\n"
        "    @functools.cached_property\n    def unit(self):\n        return 's'\n\n"
        "    def tick(self, t):\n        self.unit\n        self.t = t\n        self.n += 1\n        return self.n\n\n\n"
        "class Wide:\n    def __init__(self):\n"
        "        for i in range(257):\n            setattr(self, 'a%d' % i, i)\n\n"
        "    def bump(self):\n        self.a0 += 1\n\n\n"
        "class Stamp:\n    names = []\n\n    def __init__(self):\n        self.at = None\n\n"
        "    def mark(self, name):\n        self.at = datetime.datetime(2024, 1, 2)\n        self.names.append(name)\n\n\n"
        "def make():\n    c = Clock()\n    c.log = list(range(100))\n    return c\n\n\n"
        "def grow(xs):\n    xs.extend(range(1000))\n\n\n"
        "class Slot:\n    __slots__ = ('v',)\n    items = []\n\n    def __init__(self):\n        self.v = 1\n\n"
        "    def put(self, x):\n        self.items.append(x)\n\n\n"
        "if __name__ == '__main__':\n    c = Clock()\n    c.tick(5), c.tick(5)\n    Wide().bump()\n    make()\n"
        "    Stamp().mark('a')\n    grow([])\n    Slot().put(7)\n",
        encoding="utf-8",
    )
    rec = record(tmp_path, repo, "parts.py", ["parts.Clock.tick", "parts.Wide.bump", "parts.make", "parts.Stamp.mark",
                                                   "parts.grow", "parts.Slot.put"],
                 mechanism=mechanism)
    assert rec.returncode == 0, rec.stderr
    first, second = rec.cases("parts.Clock.tick").values()
    # The same attribute values have the same digests, marked as plain data their texts show whole; a
    # value the class caches on demand, filled by the first call, is a part as any other; the class
    # holds no data.
    assert list(first["changed_parts"]["self"]) == ["n", "t", "unit", "__class__"]
    assert list(second["changed_parts"]["self"]) == ["n", "t", "unit", "__class__"]
    assert all(re.fullmatch("=[0-9a-f]{32}", first["changed_parts"]["self"][k]) for k in ("n", "t", "unit"))
    assert first["changed_parts"]["self"]["__class__"] == {}
    assert first["changed_parts"]["self"]["t"] == second["changed_parts"]["self"]["t"]
    assert first["changed_parts"]["self"]["n"] != second["changed_parts"]["self"]["n"]
    assert first["changed_args"]["self"]["self_state"]["unit"] == "'s'"
    # More attributes than are kept one by one: the whole value alone.
    [bumped] = rec.cases("parts.Wide.bump").values()
    assert "changed_digests" in bumped and "changed_parts" not in bumped and "changed_class" not in bumped
    # An object with slots has no parts, but the data its class holds is kept beside it, for the reasons.
    [put] = rec.cases("parts.Slot.put").values()
    assert "changed_parts" not in put
    digest, text = put["changed_class"]["self"]["items"]
    assert re.fullmatch("=[0-9a-f]{32}", digest) and text == "[7]"
    # A value with no parts of its own is marked so; the class's data one name at a time, with its text.
    [marked] = rec.cases("parts.Stamp.mark").values()
    parts = marked["changed_parts"]["self"]
    assert re.fullmatch("![0-9a-f]{32}", parts["at"])
    assert list(parts["__class__"]) == ["names"]
    digest, text = parts["__class__"]["names"]
    assert re.fullmatch("=[0-9a-f]{32}", digest) and text == "['a']"
    # A container its text shows cut short: its length.
    [grown] = rec.cases("parts.grow").values()
    assert grown["changed_parts"] == {"xs": "#1000"}
    # A returned object shown by its address alone: its attributes too, the texts of short ones beside
    # their digests.
    [made] = rec.cases("parts.make").values()
    returned = made["output_parts"]["return_0"]
    assert list(returned) == ["n", "t", "log", "__class__"]
    assert [returned["n"][1], returned["t"][1]] == ["0", "None"]
    assert all(re.fullmatch("=[0-9a-f]{32}", returned[k][0]) for k in ("n", "t"))
    assert returned["n"][0] != returned["t"][0]
    assert re.fullmatch("[0-9a-f]{32}", returned["log"])


WHOLE = '''import dataclasses
import datetime
import decimal
import uuid
from typing import ClassVar

AT = datetime.datetime(2024, 1, 2, 3, 4, 5, 6)


class Node:
    def __init__(self, v):
        self.v = v


class Zone(datetime.tzinfo):
    def utcoffset(self, dt):
        return datetime.timedelta(0)


@dataclasses.dataclass
class Order:
    id: str
    qty: int = 0


@dataclasses.dataclass
class Hidden:
    id: str
    secret: str = dataclasses.field(default="", repr=False)


@dataclasses.dataclass
class Told:
    id: str

    def __repr__(self):
        return "Told(%s)" % self.id


@dataclasses.dataclass
class Counted:
    id: str
    made: ClassVar[list] = []


class Shop:
    opened = []

    def __init__(self):
        self.plain = self.hidden = self.told = self.extra = self.counted = self.nested = None

    def place(self):
        self.opened.append(AT)
        self.plain = Order("a1", 3)
        self.hidden = Hidden("a2", "s")
        self.told = Told("a3")
        self.extra = Order("a4")
        self.extra.note = "x"
        self.counted = Counted("a5")
        self.nested = [Order("a6", 1), {"at": AT}]


def fill(rec, events, money, ids, zoned, nodes):
    rec["at"] = AT
    events.append(("start", AT.date(), datetime.timedelta(seconds=5)))
    money.append(decimal.Decimal("1.50"))
    ids.append(uuid.UUID(int=7))
    zoned.append(AT.replace(tzinfo=Zone()))
    nodes.append(Node(1))


if __name__ == "__main__":
    fill({"n": 1}, [], [], [], [], [])
    Shop().place()
'''


@pytest.mark.parametrize("mechanism", MECHANISMS)
def test_values_with_no_parts_and_dataclasses_are_shown_whole_where_their_texts_show_all(tmp_path, mechanism):
    repo = copy_repo(tmp_path / "repo")
    (repo / "whole.py").write_text(WHOLE, encoding="utf-8")
    rec = record(tmp_path, repo, "whole.py", ["whole.fill", "whole.Shop.place"], mechanism=mechanism)
    assert rec.returncode == 0, rec.stderr
    [filled] = rec.cases("whole.fill").values()
    # Built-in containers of plain values and of datetimes, Decimals and UUIDs: their texts show them whole.
    assert {k: v for k, v in filled["changed_parts"].items()} == {
        "rec": "=", "events": "=", "money": "=", "ids": "="}
    assert filled["changed_args"]["rec"] == "{'n': 1, 'at': datetime.datetime(2024, 1, 2, 3, 4, 5, 6)}"
    # A datetime with a time zone of the program's, an object of the program's: not so.
    assert "zoned" in filled["changed_args"] and "nodes" in filled["changed_args"]
    [placed] = rec.cases("whole.Shop.place").values()
    parts = placed["changed_parts"]["self"]
    shown = {k for k, v in parts.items() if k != "__class__" and v.startswith("=")}
    # A dataclass whose own repr() shows every field and all its state, in a list too; not one that hides a
    # field, writes its own text, holds another attribute or whose class holds data.
    assert shown == {"plain", "nested"}, parts
    assert placed["changed_args"]["self"]["self_state"]["plain"] == "Order(id='a1', qty=3)"
    # The data its class holds as well: a list of datetimes with its text.
    digest, text = parts["__class__"]["opened"]
    assert digest.startswith("=") and text == "[datetime.datetime(2024, 1, 2, 3, 4, 5, 6)]"
