#include "tools/testing/validate/recording.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <unordered_map>

#include "common/json_writer.hpp"
#include "common/pyutil.hpp"
#include "common/relay.hpp"
#include "common/text.hpp"
#include "common/recorded_time.hpp"
#include "tools/testing/validate/records.hpp"

namespace vm::validate {

using jsondoc::Kind;

namespace {

bool digits_only(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Orders digit texts by their integer value.
bool int_text_less(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    size_t i = 0;
    while (i + 1 < s.size() && s[i] == '0') ++i;
    return s.substr(i);
  };
  a = strip(a);
  b = strip(b);
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

std::string key_text(const Document& d, NodeId k) {
  std::string scratch;
  return std::string(d.str_view(k, scratch));
}

std::optional<NodeId> member(const Document& d, NodeId obj, std::string_view key) {
  if (!d.is_object(obj)) return std::nullopt;
  return d.find(obj, key);
}

std::optional<std::string> nonempty_text(const Document& d, std::optional<NodeId> v) {
  if (!v || d.kind(*v) != Kind::String) return std::nullopt;
  std::string s = key_text(d, *v);
  if (s.empty()) return std::nullopt;
  return s;
}

bool is_numeric(Kind k) { return k == Kind::Int || k == Kind::Float || k == Kind::True || k == Kind::False; }

long double number_of(const Document& d, NodeId v) {
  switch (d.kind(v)) {
    case Kind::True: return 1;
    case Kind::False: return 0;
    case Kind::Float: return d.as_double(v);
    case Kind::Int: {
      if (auto i = d.as_int64(v)) return static_cast<long double>(*i);
      std::string r(d.raw(v));
      return std::strtold(r.c_str(), nullptr);
    }
    default: return 0;
  }
}

// A baseline time as milliseconds; anything but a number (a text such as
// "86400000", null, a list) is no time. Customer code writes its recording.
std::optional<double> time_of(const Document& d, NodeId v) {
  if (!is_numeric(d.kind(v))) return std::nullopt;
  return static_cast<double>(number_of(d, v));
}

// Python's dict view of an object: the last value of each key.
std::unordered_map<std::string, NodeId> last_values(const Document& d, NodeId obj) {
  std::unordered_map<std::string, NodeId> out;
  for (uint32_t i = 0; i < d.size(obj); ++i) out[key_text(d, d.key(obj, i))] = d.value(obj, i);
  return out;
}

std::optional<NodeId> output_of(const Document& d, NodeId c) {
  auto o = member(d, c, "Output");
  if (!o || d.kind(*o) == Kind::Null) return std::nullopt;
  return o;
}

}  // namespace

namespace {

// A case's "changed_args" (or "changed_digests", "output_digests"): an
// object with members, or nothing (missing, null or empty).
std::optional<NodeId> changed_member(const Document& d, NodeId c, std::string_view key) {
  auto v = member(d, c, key);
  if (!v || !d.is_object(*v) || d.size(*v) == 0) return std::nullopt;
  return v;
}

std::optional<NodeId> lookup(const std::unordered_map<std::string, NodeId>& m, const std::string& k) {
  auto it = m.find(k);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// The keys of an object in their order, each once.
std::vector<std::string> keys_of(const Document& d, NodeId obj) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (uint32_t i = 0; i < d.size(obj); ++i) {
    std::string k = key_text(d, d.key(obj, i));
    if (seen.insert(k).second) out.push_back(std::move(k));
  }
  return out;
}

// A recorded value text is cut at this many code points (then "...").
constexpr size_t kWholeText = 2000;

enum class Verdict { Same, Differ, TooLarge };

// A digest ends in "~" where the walk that made it was cut short.
bool cut_digest(const Document& d, NodeId v) {
  if (d.kind(v) != Kind::String) return false;
  std::string scratch;
  std::string_view s = d.str_view(v, scratch);
  return !s.empty() && s.back() == '~';
}

// Whether a text reads back as a literal (ast.literal_eval succeeds).
bool reads_as_literal(const std::string& s) {
  try {
    py::module_::import("ast").attr("literal_eval")(text::to_py(s));
    return true;
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
    return false;
  }
}

// Whether a recorded text shows all of its value: a value text that is not
// cut short and reads back as a literal (plain data), or the snapshot of an
// object every attribute text of which is such a text (no warnings).
bool shows_whole(const Document& d, NodeId t) {
  if (d.kind(t) == Kind::String) {
    std::string s = d.str(t);
    return text::cp_len(s) <= kWholeText && reads_as_literal(s);
  }
  if (!d.is_object(t)) return false;
  auto state = member(d, t, "self_state");
  if (!state || !d.is_object(*state)) return false;
  if (auto w = member(d, t, "self_state_warnings"))
    if (d.kind(*w) != Kind::Array || d.size(*w) > 0) return false;
  for (uint32_t i = 0; i < d.size(*state); ++i) {
    NodeId v = d.value(*state, i);
    if (d.kind(v) != Kind::String || text::cp_len(d.str(v)) > kWholeText) return false;
  }
  return true;
}

// One value of two cases, by its texts and its digests (either may be
// missing): where both digests are there and whole, they decide; a digest
// cut short is settled by the texts only where they differ or show all of
// the value.
Verdict compare_value(const Document& a, std::optional<NodeId> ta, std::optional<NodeId> ga, const Document& b,
                      std::optional<NodeId> tb, std::optional<NodeId> gb) {
  if (ga && gb) {
    if (!json_equal(a, *ga, b, *gb)) return Verdict::Differ;
    if (!cut_digest(a, *ga) && !cut_digest(b, *gb)) return Verdict::Same;
    if (ta && tb && !json_equal(a, *ta, b, *tb)) return Verdict::Differ;
    return ta && tb && shows_whole(a, *ta) ? Verdict::Same : Verdict::TooLarge;
  }
  if (!ta || !tb) return ta || tb ? Verdict::Differ : Verdict::Same;
  return json_equal(a, *ta, b, *tb) ? Verdict::Same : Verdict::Differ;
}

// A case's values as the comparison reads them.
struct CaseValues {
  std::optional<NodeId> output;                            // Output, not null
  std::unordered_map<std::string, NodeId> out_digests;     // "output_digests"
  std::vector<std::string> names;                          // "changed_args", in order
  std::unordered_map<std::string, NodeId> texts, digests;  // "changed_args", "changed_digests"
  bool has_digests = false;
  std::unordered_map<std::string, NodeId> parts;           // "changed_parts": name -> {attribute: digest}
  std::unordered_map<std::string, NodeId> out_parts;       // "output_parts": key -> {attribute: digest}

  CaseValues(const Document& d, NodeId c) {
    output = output_of(d, c);
    if (auto g = changed_member(d, c, "output_digests")) out_digests = last_values(d, *g);
    if (auto x = changed_member(d, c, "changed_args")) {
      texts = last_values(d, *x);
      names = keys_of(d, *x);
    }
    // A recording made before digests were kept has none.
    if (auto g = member(d, c, "changed_digests"); g && d.is_object(*g)) {
      has_digests = true;
      digests = last_values(d, *g);
    }
    if (auto p = changed_member(d, c, "changed_parts"))
      for (auto& [k, v] : last_values(d, *p))
        if (d.is_object(v)) parts.emplace(k, v);
    if (auto p = changed_member(d, c, "output_parts"))
      for (auto& [k, v] : last_values(d, *p))
        if (d.is_object(v)) out_parts.emplace(k, v);
  }
};

// The names either case changed, the recorded case's first.
std::vector<std::string> all_names(const CaseValues& x, const CaseValues& y) {
  std::vector<std::string> out = x.names;
  for (const auto& n : y.names)
    if (!x.texts.count(n)) out.push_back(n);
  return out;
}

// The attribute texts of an object's snapshot ({"self_state": {...}}).
std::unordered_map<std::string, NodeId> attribute_texts(const Document& d, std::optional<NodeId> shown) {
  if (!shown || !d.is_object(*shown)) return {};
  auto state = member(d, *shown, "self_state");
  if (!state || !d.is_object(*state)) return {};
  return last_values(d, *state);
}

// The attributes of changed value `n` whose digests differ between the
// cases, the attribute names (`skip` left aside) differing in turn; nullopt
// where they cannot be compared one by one (a case without the digests of
// its attributes, or a different set of attributes). `too_large`: set when
// an attribute compared could not be settled.
std::optional<std::vector<std::string>> differing_attributes(const Document& a, const CaseValues& x,
                                                             const Document& b, const CaseValues& y,
                                                             const std::string& n,
                                                             const std::set<std::string>* skip, bool* too_large) {
  auto pa = x.parts.find(n), pb = y.parts.find(n);
  if (pa == x.parts.end() || pb == y.parts.end()) return std::nullopt;
  auto ma = last_values(a, pa->second), mb = last_values(b, pb->second);
  if (ma.size() != mb.size()) return std::nullopt;
  for (const auto& [k, v] : ma)
    if (!mb.count(k)) return std::nullopt;
  auto sa = attribute_texts(a, lookup(x.texts, n)), sb = attribute_texts(b, lookup(y.texts, n));
  std::vector<std::string> out;
  for (const auto& k : keys_of(a, pa->second)) {
    if (skip && skip->count(k)) continue;
    Verdict v = compare_value(a, lookup(sa, k), ma[k], b, lookup(sb, k), mb[k]);
    if (v == Verdict::Differ) out.push_back(k);
    if (v == Verdict::TooLarge && too_large) *too_large = true;
  }
  return out;
}

// Changed value `n` of two cases, `skip` naming attributes left out.
Verdict compare_changed(const Document& a, const CaseValues& x, const Document& b, const CaseValues& y,
                        const std::string& n, const std::set<std::string>* skip) {
  auto ta = lookup(x.texts, n), tb = lookup(y.texts, n);
  if (!ta || !tb) return ta || tb ? Verdict::Differ : Verdict::Same;
  if (skip) {
    // Attribute by attribute: a case without their digests cannot show
    // that the rest of the object is the same.
    bool too_large = false;
    auto differ = differing_attributes(a, x, b, y, n, skip, &too_large);
    if (!differ || !differ->empty()) return Verdict::Differ;
    return too_large ? Verdict::TooLarge : Verdict::Same;
  }
  std::optional<NodeId> ga, gb;
  if (x.has_digests && y.has_digests) {
    ga = lookup(x.digests, n);
    gb = lookup(y.digests, n);
    if (!ga || !gb) return Verdict::Differ;
  }
  return compare_value(a, ta, ga, b, tb, gb);
}

// What the two cases returned; `keys` receives each returned value (by its
// key) that differs or cannot be settled, with its verdict.
Verdict compare_output(const Document& a, const CaseValues& x, const Document& b, const CaseValues& y,
                       std::vector<std::pair<std::string, Verdict>>* keys = nullptr) {
  if (!x.output || !y.output) return x.output || y.output ? Verdict::Differ : Verdict::Same;
  if (!a.is_object(*x.output) || !b.is_object(*y.output))
    return json_equal(a, *x.output, b, *y.output) ? Verdict::Same : Verdict::Differ;
  auto mx = last_values(a, *x.output), my = last_values(b, *y.output);
  if (mx.size() != my.size()) return Verdict::Differ;
  Verdict out = Verdict::Same;
  for (const auto& k : keys_of(a, *x.output)) {
    auto ty = lookup(my, k);
    if (!ty) return Verdict::Differ;
    Verdict v = compare_value(a, mx[k], lookup(x.out_digests, k), b, ty, lookup(y.out_digests, k));
    if (v == Verdict::Same) continue;
    if (keys) keys->emplace_back(k, v);
    if (v == Verdict::Differ) {
      if (!keys) return v;
      out = v;
    } else if (out == Verdict::Same) {
      out = v;
    }
  }
  return out;
}

Verdict compare_case(const Document& a, NodeId ca, const Document& b, NodeId cb, const CaseParts* skip) {
  CaseValues x(a, ca), y(b, cb);
  Verdict out = compare_output(a, x, b, y);
  if (out == Verdict::Differ) return out;
  for (const auto& n : all_names(x, y)) {
    if (skip && skip->whole.count(n)) continue;
    const std::set<std::string>* attrs = nullptr;
    if (skip)
      if (auto it = skip->attrs.find(n); it != skip->attrs.end()) attrs = &it->second;
    Verdict v = compare_changed(a, x, b, y, n, attrs);
    if (v == Verdict::Differ) return v;
    if (v == Verdict::TooLarge) out = v;
  }
  return out;
}

// ---- reasons ----------------------------------------------------------------

// A value shown in a reason at most this many code points long; a longer
// one is shown around the place where it differs.
constexpr size_t kShown = 200;
constexpr size_t kBefore = 60;

// A changed value as a reason shows it: a text as it is, anything else
// (an object's snapshot) as the interpreter writes it.
std::string value_text(const Document& d, NodeId v) {
  if (d.kind(v) == Kind::String) return d.str(v);
  py::object value = d.to_py(v);
  return py::str(py::repr(value)).cast<std::string>();
}

// At most kShown code points of a text from code point `from`, with "..."
// where it goes on and before where it starts later.
std::string excerpt(const std::string& s, size_t from) {
  size_t len = text::cp_len(s);
  if (len <= kShown && from == 0) return s;
  size_t b = text::cp_offset(s, from), e = text::cp_offset(s, from + kShown);
  return (from ? "..." : "") + s.substr(b, e - b) + (e < s.size() ? "..." : "");
}

// A value as a reason shows it: at most kShown code points.
std::string shown_value(const Document& d, NodeId v) { return excerpt(value_text(d, v), 0); }

// Where the values of two texts of a list, tuple or dict first differ:
// "index 412", "key 'b'"; empty where the texts do not read back as such
// (a text cut short does not).
std::string first_differing_item(const std::string& now, const std::string& recorded) {
  if (text::cp_len(now) > kWholeText || text::cp_len(recorded) > kWholeText) return {};
  try {
    py::object eval = py::module_::import("ast").attr("literal_eval");
    py::object x = eval(text::to_py(now)), y = eval(text::to_py(recorded));
    auto sequence = [](const py::object& v) { return PyList_CheckExact(v.ptr()) || PyTuple_CheckExact(v.ptr()); };
    if (sequence(x) && sequence(y)) {
      size_t nx = py::len(x), ny = py::len(y);
      for (size_t i = 0; i < std::min(nx, ny); ++i)
        if (!py::object(x[py::int_(i)]).equal(py::object(y[py::int_(i)]))) return "index " + std::to_string(i);
      return nx == ny ? std::string() : "index " + std::to_string(std::min(nx, ny));
    }
    if (PyDict_CheckExact(x.ptr()) && PyDict_CheckExact(y.ptr())) {
      py::dict dx = py::reinterpret_borrow<py::dict>(x), dy = py::reinterpret_borrow<py::dict>(y);
      auto key = [](py::handle k) { return "key " + excerpt(py::str(py::repr(k)).cast<std::string>(), 0); };
      for (auto [k, v] : dy)
        if (!dx.contains(k) || !py::object(dx[k]).equal(v)) return key(k);
      for (auto [k, v] : dx)
        if (!dy.contains(k)) return key(k);
    }
  } catch (py::error_already_set& e) {
    if (!py_util::is_exception_family(e)) throw;
  }
  return {};
}

// Two texts that differ, as a reason shows them: whole where short, else
// each around the first place where they differ (addresses masked), with
// the character it starts at and, for a list, tuple or dict shown whole,
// the item that differs first.
std::pair<std::string, std::string> shown_pair(const std::string& now, const std::string& recorded) {
  if (text::cp_len(now) <= kShown && text::cp_len(recorded) <= kShown) return {now, recorded};
  auto [i, j] = mismatch_masking_addresses(now, recorded);
  size_t ci = text::cp_len(std::string_view(now).substr(0, i)), cj = text::cp_len(std::string_view(recorded).substr(0, j));
  size_t fi = ci > kBefore ? ci - kBefore : 0, fj = cj > kBefore ? cj - kBefore : 0;
  std::string item = first_differing_item(now, recorded);
  auto at = [&](size_t from, bool named) {
    std::vector<std::string> notes;
    if (from) notes.push_back("from character " + std::to_string(from));
    if (named && !item.empty()) notes.push_back("first differing at " + item);
    return notes.empty() ? std::string() : " (" + text::join(notes, "; ") + ")";
  };
  return {excerpt(now, fi) + at(fi, true), excerpt(recorded, fj) + at(fj, false)};
}

std::string changed_label(const std::string& name) {
  return name == "self" ? "the object the method runs on (self)" : "its argument " + name;
}

const char* kTooLarge = "was too large to compare: its digest was cut short and its text does not show all of it";

// What "both show" a text whose whole value differs says.
std::string beyond(const std::string& shown) {
  if (address_only_text(shown))
    return "its text " + shown.substr(0, shown.find(" at 0x")) + "> shows no part of its state, and its whole value differs";
  return "both show " + excerpt(shown, 0) + ", but their whole values differ beyond what that shows";
}

// The attributes of changed value `n` that differ, each named and shown;
// empty where the snapshots do not tell.
std::vector<std::string> attribute_reasons(const Document& a, const CaseValues& x, const Document& b,
                                           const CaseValues& y, const std::string& n,
                                           const std::set<std::string>* skip) {
  std::vector<std::string> out;
  auto sa = attribute_texts(a, lookup(x.texts, n)), sb = attribute_texts(b, lookup(y.texts, n));
  if (sa.empty() && sb.empty()) return out;
  std::optional<NodeId> pa, pb;
  if (auto it = x.parts.find(n); it != x.parts.end()) pa = it->second;
  if (auto it = y.parts.find(n); it != y.parts.end()) pb = it->second;
  std::unordered_map<std::string, NodeId> ga, gb;
  if (pa && pb) {
    ga = last_values(a, *pa);
    gb = last_values(b, *pb);
  }
  std::vector<std::string> attrs;
  if (auto s = member(a, *lookup(x.texts, n), "self_state"); s && a.is_object(*s)) attrs = keys_of(a, *s);
  if (auto s = member(b, *lookup(y.texts, n), "self_state"); s && b.is_object(*s))
    for (auto& k : keys_of(b, *s))
      if (!sa.count(k)) attrs.push_back(k);
  const std::string of = " of " + changed_label(n);
  for (const auto& k : attrs) {
    auto ta = lookup(sa, k), tb = lookup(sb, k);
    // An attribute left out is still there on both sides.
    if (skip && skip->count(k) && ta && tb) continue;
    std::string label = "the attribute " + k + of;
    if (!ta) {
      out.push_back("the call set " + label + " to " + shown_value(b, *tb) + ", the recorded call did not set it");
      continue;
    }
    if (!tb) {
      out.push_back("the call did not set " + label + ", the recorded call set it to " + shown_value(a, *ta));
      continue;
    }
    Verdict v = compare_value(a, ta, pa && pb ? lookup(ga, k) : std::nullopt, b, tb,
                              pa && pb ? lookup(gb, k) : std::nullopt);
    if (v == Verdict::Same) continue;
    if (v == Verdict::TooLarge) {
      out.push_back(label + " " + kTooLarge);
    } else if (!json_equal(a, *ta, b, *tb)) {
      auto [now, rec] = shown_pair(value_text(b, *tb), value_text(a, *ta));
      out.push_back("the call left " + label + " as " + now + ", the recorded call as " + rec);
    } else {
      out.push_back("the call left " + label + " otherwise than the recorded call: " + beyond(value_text(b, *tb)));
    }
  }
  return out;
}

// Why changed value `n` differs or cannot be settled, named and shown.
std::vector<std::string> changed_reasons(const Document& a, const CaseValues& x, const Document& b,
                                         const CaseValues& y, const std::string& n, Verdict v,
                                         const std::set<std::string>* skip) {
  auto ta = lookup(x.texts, n), tb = lookup(y.texts, n);
  const std::string label = changed_label(n);
  if (!tb) return {"the call left " + label + " unchanged, the recorded call left it as " + shown_value(a, *ta)};
  if (!ta) return {"the call left " + label + " as " + shown_value(b, *tb) + ", the recorded call left it unchanged"};
  if (v == Verdict::TooLarge && !skip) return {"the state the call left in " + label + " " + kTooLarge};
  auto parts = attribute_reasons(a, x, b, y, n, skip);
  if (!parts.empty()) return parts;
  if (v == Verdict::TooLarge) return {"the state the call left in " + label + " " + kTooLarge};
  std::string sa = value_text(a, *ta), sb = value_text(b, *tb);
  if (skip && !differing_attributes(a, x, b, y, n, skip, nullptr)) {
    auto [now, rec] = shown_pair(sb, sa);
    return {"the call left " + label + " as " + now + ", the recorded call as " + rec +
            " (its attributes cannot be compared one by one)"};
  }
  if (!json_equal(a, *ta, b, *tb)) {
    auto [now, rec] = shown_pair(sb, sa);
    return {"the call left " + label + " as " + now + ", the recorded call as " + rec};
  }
  return {"the call left " + label + " otherwise than the recorded call: " + beyond(sb)};
}

}  // namespace

std::vector<std::string> CaseParts::labels() const {
  std::vector<std::string> out(whole.begin(), whole.end());
  for (const auto& [n, attrs] : attrs)
    for (const auto& k : attrs) out.push_back(n + "." + k);
  return out;
}

bool same_case(const Document& a, NodeId ca, const Document& b, NodeId cb, const CaseParts* skip) {
  return compare_case(a, ca, b, cb, skip) == Verdict::Same;
}

std::optional<std::string> effect_difference(const Document& recorded, NodeId rc, const Document& now, NodeId nc,
                                             const CaseParts* skip) {
  CaseValues x(recorded, rc), y(now, nc);
  std::vector<std::string> parts;
  // A returned value whose text is the same as the recorded one: its whole
  // value tells (what the texts tell, output_text_difference says).
  std::vector<std::pair<std::string, Verdict>> keys;
  if (x.output && y.output && recorded.is_object(*x.output) && now.is_object(*y.output)) {
    compare_output(recorded, x, now, y, &keys);
    auto mx = last_values(recorded, *x.output), my = last_values(now, *y.output);
    for (const auto& [k, v] : keys) {
      auto tx = lookup(mx, k), ty = lookup(my, k);
      if (!tx || !ty || !json_equal(recorded, *tx, now, *ty)) continue;
      if (v == Verdict::TooLarge) {
        parts.push_back("the value the call returned as " + k + " " + kTooLarge);
        continue;
      }
      // An object shown by its address alone: the attributes whose digests differ.
      std::vector<std::string> attrs;
      auto pa = x.out_parts.find(k), pb = y.out_parts.find(k);
      if (pa != x.out_parts.end() && pb != y.out_parts.end()) {
        auto ga = last_values(recorded, pa->second), gb = last_values(now, pb->second);
        for (const auto& a : keys_of(recorded, pa->second))
          if (!gb.count(a) || !json_equal(recorded, ga[a], now, gb[a])) attrs.push_back(a);
        for (const auto& a : keys_of(now, pb->second))
          if (!ga.count(a)) attrs.push_back(a);
      }
      std::string shown = value_text(now, *ty);
      if (!attrs.empty() && address_only_text(shown))
        parts.push_back("the call returned " + k + " otherwise than the recorded call: its attribute" +
                        (attrs.size() > 1 ? "s " : " ") + text::join(attrs, ", ") + " differ" +
                        (attrs.size() > 1 ? "" : "s") + " (its text " + shown.substr(0, shown.find(" at 0x")) +
                        "> shows no part of its state)");
      else
        parts.push_back("the call returned " + k + " otherwise than the recorded call: " + beyond(shown));
    }
  }
  std::vector<std::string> changed;
  for (const auto& n : all_names(x, y)) {
    if (skip && skip->whole.count(n)) continue;
    const std::set<std::string>* attrs = nullptr;
    if (skip)
      if (auto it = skip->attrs.find(n); it != skip->attrs.end()) attrs = &it->second;
    Verdict v = compare_changed(recorded, x, now, y, n, attrs);
    if (v == Verdict::Same) continue;
    for (auto& r : changed_reasons(recorded, x, now, y, n, v, attrs)) changed.push_back(std::move(r));
  }
  if (!changed.empty())
    parts.push_back(text::join(changed, "; ") + " (what it was given, as it was when the call returned)");
  if (parts.empty()) return std::nullopt;
  return text::join(parts, "; ");
}

std::optional<std::string> output_text_difference(const Document& recorded, NodeId rc, const Document& now,
                                                  NodeId nc) {
  auto x = output_of(recorded, rc), y = output_of(now, nc);
  if (!x && !y) return std::nullopt;
  if (x && y && json_equal(recorded, *x, now, *y)) return std::nullopt;
  auto whole = [](const Document& d, std::optional<NodeId> v) {
    return v ? py::str(py::repr(d.to_py(*v))).cast<std::string>() : std::string("None");
  };
  std::string sx = whole(recorded, x), sy = whole(now, y);
  constexpr size_t kWhole = 300;
  if (!x || !y || !recorded.is_object(*x) || !now.is_object(*y) || (sx.size() <= kWhole && sy.size() <= kWhole))
    return "the call gave " + relay::quoted(sy, kWhole) + ", the recorded call " + relay::quoted(sx, kWhole);
  // A long mapping: each returned value that differs, around its first
  // difference.
  auto mx = last_values(recorded, *x), my = last_values(now, *y);
  std::vector<std::string> parts;
  for (const auto& k : keys_of(recorded, *x)) {
    auto ty = lookup(my, k);
    if (!ty) {
      parts.push_back("the call gave no " + k + ", the recorded call " + relay::quoted(shown_value(recorded, mx[k])));
      continue;
    }
    if (json_equal(recorded, mx[k], now, *ty)) continue;
    auto [n, r] = shown_pair(value_text(now, *ty), value_text(recorded, mx[k]));
    parts.push_back("the call gave " + k + " as " + relay::quoted(n) + ", the recorded call as " + relay::quoted(r));
  }
  for (const auto& k : keys_of(now, *y))
    if (!mx.count(k))
      parts.push_back("the call gave " + k + " as " + relay::quoted(shown_value(now, my[k])) +
                      ", the recorded call none");
  return text::join(parts, "; ");
}

std::optional<NodeId> test_map(const Document& doc, std::string_view key, bool strict) {
  NodeId root = doc.root();
  if (!doc.is_object(root)) {
    if (strict) py_util::raise(PyExc_TypeError, std::string("the recording must be a JSON object, not ") + doc.type_name(root));
    return std::nullopt;
  }
  auto entry = doc.find(root, key);
  if (!entry) return std::nullopt;
  if (!doc.is_object(*entry)) {
    if (strict)
      py_util::raise(PyExc_TypeError, "the recording of " + std::string(key) + " must be a JSON object, not " +
                                          doc.type_name(*entry));
    return std::nullopt;
  }
  auto test = doc.find(*entry, "test");
  if (!test) return std::nullopt;
  if (!doc.is_object(*test)) {
    if (strict)
      py_util::raise(PyExc_TypeError, "the cases of " + std::string(key) + " must be a JSON object, not " +
                                          doc.type_name(*test));
    return std::nullopt;
  }
  return test;
}

ScriptPlan plan_scripts(const Document& baseline, const std::vector<std::string>& keys, double limit_s) {
  ScriptPlan plan;
  // Pytest ids per script, from the numbered cases in numeric order.
  for (const auto& key : keys) {
    auto test = test_map(baseline, key, true);
    if (!test) continue;
    std::vector<uint32_t> numbered;
    for (uint32_t i = 0; i < baseline.size(*test); ++i)
      if (digits_only(baseline.raw(baseline.key(*test, i)))) numbered.push_back(i);
    std::stable_sort(numbered.begin(), numbered.end(), [&](uint32_t a, uint32_t b) {
      return int_text_less(baseline.raw(baseline.key(*test, a)), baseline.raw(baseline.key(*test, b)));
    });
    for (uint32_t i : numbered) {
      NodeId c = baseline.value(*test, i);
      if (!baseline.is_object(c)) continue;
      auto s = nonempty_text(baseline, baseline.find(c, "entry_script"));
      auto pid = nonempty_text(baseline, baseline.find(c, "pytest_test_id"));
      if (!s || !pid) continue;
      auto& ids = plan.pytest_ids[*s];
      if (std::find(ids.begin(), ids.end(), *pid) == ids.end()) ids.push_back(*pid);
    }
  }
  // Scripts in first-seen order, each timed through its first case.
  std::set<std::string> taken;
  for (const auto& key : keys) {
    auto test = test_map(baseline, key, true);
    if (!test) continue;
    std::optional<double> summed;
    if (auto v = baseline.find(*test, "summed_entry_script_execution_time_ms");
        v && baseline.kind(*v) != Kind::Null) {
      auto t = time_of(baseline, *v);
      // The sum of one time per script: within the limit for each of them.
      std::set<std::string> named;
      for (uint32_t i = 0; i < baseline.size(*test); ++i) {
        NodeId c = baseline.value(*test, i);
        if (!baseline.is_object(c)) continue;
        if (auto s = nonempty_text(baseline, baseline.find(c, "entry_script"))) named.insert(*s);
      }
      std::optional<double> within;
      if (t) within = recorded_time::within(*t, limit_s * static_cast<double>(std::max<size_t>(named.size(), 1)));
      if (within && *within != 0) summed = *within;
    }
    for (uint32_t i = 0; i < baseline.size(*test); ++i) {
      NodeId c = baseline.value(*test, i);
      if (!baseline.is_object(c)) continue;
      auto s = nonempty_text(baseline, baseline.find(c, "entry_script"));
      if (!s || taken.count(*s)) continue;
      taken.insert(*s);
      plan.scripts.push_back(*s);
      auto ids = plan.pytest_ids.find(*s);
      double n_ids = ids == plan.pytest_ids.end() || ids->second.empty() ? 1.0 : double(ids->second.size());
      double ms = 0;
      if (summed) {
        ms = n_ids * *summed;
      } else if (auto t = baseline.find(c, "entry_script_execution_time_ms")) {
        if (auto v = time_of(baseline, *t)) ms = recorded_time::within(*v, limit_s).value_or(0);
      }
      plan.times_ms[*s] = ms;
    }
  }
  return plan;
}

bool json_equal(const Document& a, NodeId x, const Document& b, NodeId y) {
  Kind kx = a.kind(x), ky = b.kind(y);
  if (is_numeric(kx) && is_numeric(ky)) {
    if (kx == Kind::Int && ky == Kind::Int) {
      auto ix = a.as_int64(x), iy = b.as_int64(y);
      if (ix && iy) return *ix == *iy;
      auto norm = [](std::string_view r) { return r == "-0" ? std::string_view("0") : r; };
      return norm(a.raw(x)) == norm(b.raw(y));
    }
    return number_of(a, x) == number_of(b, y);
  }
  if (kx != ky) return false;
  switch (kx) {
    case Kind::Null: return true;
    case Kind::String: {
      if (!a.escaped(x) && !b.escaped(y) && a.raw(x) == b.raw(y)) return true;
      std::string sx = a.str(x), sy = b.str(y);
      return sx == sy || equal_masking_addresses(sx, sy);
    }
    case Kind::Array: {
      if (a.size(x) != b.size(y)) return false;
      for (uint32_t i = 0; i < a.size(x); ++i)
        if (!json_equal(a, a.element(x, i), b, b.element(y, i))) return false;
      return true;
    }
    case Kind::Object: {
      auto mx = last_values(a, x), my = last_values(b, y);
      if (mx.size() != my.size()) return false;
      for (const auto& [k, v] : mx) {
        auto it = my.find(k);
        if (it == my.end() || !json_equal(a, v, b, it->second)) return false;
      }
      return true;
    }
    default: return false;
  }
}

namespace {

// The capture's own JSON: one line, text as it is (a lone surrogate as its
// \u escape), no spaces. It never holds a raw line feed, which therefore
// ends each case text of a piece.
json::Options capture_options() {
  json::Options o = json::Options::python(-1, false);
  o.escape_surrogates = true;
  o.item_sep = ",";
  o.key_sep = ":";
  return o;
}

// What an indent of two spaces a level adds to a value's compact text (","
// and ":" separators) at nesting `level`: before each member or element a
// line feed and its indentation, after each key a space, and a line feed
// and indentation before the closing bracket of a container that is not
// empty.
size_t indent_extra(const Document& d, NodeId id, size_t level) {
  Kind k = d.kind(id);
  if ((k != Kind::Array && k != Kind::Object) || d.size(id) == 0) return 0;
  size_t n = d.size(id);
  size_t extra = n * (1 + 2 * (level + 1)) + 1 + 2 * level;
  if (k == Kind::Object) extra += n;
  for (uint32_t i = 0; i < n; ++i)
    extra += indent_extra(d, k == Kind::Object ? d.value(id, i) : d.element(id, i), level + 1);
  return extra;
}

}  // namespace

RecordingPiece recording_piece(const Document& d, const std::set<std::string>& keys) {
  RecordingPiece piece;
  NodeId root = d.root();
  if (!d.is_object(root)) return piece;
  const json::Options o = capture_options();
  for (uint32_t i = 0; i < d.size(root); ++i) {
    NodeId entry = d.value(root, i);
    if (!d.is_object(entry)) continue;
    auto test = d.find(entry, "test");
    if (!test) continue;
    std::string fq = key_text(d, d.key(root, i));
    if (!keys.count(fq)) continue;
    RecordingPiece::Entry e;
    e.fq = std::move(fq);
    if (auto t = d.find(entry, "types")) {
      e.types.emplace();
      d.append(*e.types, *t, o);
      piece.indented += e.types->size() + indent_extra(d, *t, 2);
    }
    if (d.is_object(*test)) {
      for (uint32_t k = 0; k < d.size(*test); ++k) {
        NodeId c = d.value(*test, k);
        if (!d.is_object(c)) continue;
        d.append(e.cases, c, o);
        e.cases.push_back('\n');
        piece.indented += indent_extra(d, c, 3);
        ++e.count;
      }
    }
    piece.indented += e.cases.size();
    piece.entries.push_back(std::move(e));
  }
  return piece;
}

std::string merge_pieces(std::vector<std::optional<RecordingPiece>>& pieces) {
  struct Merged {
    std::string fq;
    std::optional<std::string> types;
    std::string test;  // the members of "test"
    size_t count = 0;
  };
  std::vector<Merged> order;
  std::unordered_map<std::string, size_t> index;
  for (auto& piece : pieces) {
    if (!piece) continue;
    for (auto& e : piece->entries) {
      auto it = index.find(e.fq);
      if (it == index.end()) {
        it = index.emplace(e.fq, order.size()).first;
        order.push_back(Merged{e.fq, std::move(e.types), {}, 0});
      }
      Merged& m = order[it->second];
      for (size_t at = 0; at < e.cases.size();) {
        size_t end = e.cases.find('\n', at);
        if (m.count) m.test.push_back(',');
        m.test += '"' + std::to_string(++m.count) + "\":";
        m.test.append(e.cases, at, end - at);
        at = end + 1;
      }
      std::string().swap(e.cases);
    }
    piece.reset();
  }
  const json::Options o = capture_options();
  std::string out = "{";
  for (size_t f = 0; f < order.size(); ++f) {
    Merged& m = order[f];
    if (f) out.push_back(',');
    json::append_string(out, m.fq, o);
    out += ":{\"types\":";
    out += m.types ? *m.types : std::string("{}");
    out += ",\"test\":{";
    out += m.test;
    out += "}}";
    std::string().swap(m.test);
  }
  out.push_back('}');
  return out;
}

LeftOut unreproduced(const Document& baseline, std::string_view key, const Document* capture, size_t* total) {
  LeftOut out;
  if (total) *total = 0;
  auto test = test_map(baseline, key, true);
  if (!test) return out;
  std::optional<NodeId> mine = capture ? test_map(*capture, key, false) : std::nullopt;
  for (uint32_t i = 0; i < baseline.size(*test); ++i) {
    NodeId c = baseline.value(*test, i);
    if (!baseline.is_object(c)) continue;
    if (total) ++*total;
    std::string id = key_text(baseline, baseline.key(*test, i));
    std::optional<NodeId> rc = mine ? capture->find(*mine, id) : std::nullopt;
    if (!rc || !capture->is_object(*rc)) {
      out.cases.insert(id);
      continue;
    }
    CaseValues x(baseline, c), y(*capture, *rc);
    if (compare_output(baseline, x, *capture, y) == Verdict::Differ) {
      out.cases.insert(id);
      continue;
    }
    // What the call returned is reproduced: of the values it changed, only
    // what differs is left out, attribute by attribute where both cases
    // hold their digests.
    CaseParts parts;
    for (const auto& n : all_names(x, y)) {
      if (compare_changed(baseline, x, *capture, y, n, nullptr) != Verdict::Differ) continue;
      auto attrs = differing_attributes(baseline, x, *capture, y, n, nullptr, nullptr);
      if (attrs && !attrs->empty())
        parts.attrs[n].insert(attrs->begin(), attrs->end());
      else
        parts.whole.insert(n);
    }
    if (!parts.empty()) out.parts.emplace(std::move(id), std::move(parts));
  }
  return out;
}

std::vector<std::string> unreproduced_cases(const Document& baseline, std::string_view key, const Document* capture,
                                            size_t* total, const LeftOut* left_out) {
  std::vector<std::string> out;
  if (total) *total = 0;
  auto test = test_map(baseline, key, true);
  if (!test) return out;
  std::optional<NodeId> mine = capture ? test_map(*capture, key, false) : std::nullopt;
  for (uint32_t i = 0; i < baseline.size(*test); ++i) {
    NodeId c = baseline.value(*test, i);
    if (!baseline.is_object(c)) continue;
    if (total) ++*total;
    std::string id = key_text(baseline, baseline.key(*test, i));
    std::optional<NodeId> rc = mine ? capture->find(*mine, id) : std::nullopt;
    const CaseParts* skip = left_out ? left_out->parts_of(id) : nullptr;
    if (!rc || !capture->is_object(*rc) || !same_case(baseline, c, *capture, *rc, skip)) out.push_back(id);
  }
  return out;
}

bool outputs_match(const Document& baseline, std::string_view key, const Document* merged, const LeftOut* left_out,
                   size_t* compared) {
  if (compared) *compared = 0;
  auto test = test_map(baseline, key, true);
  if (!test) return true;
  std::optional<NodeId> mine = merged ? test_map(*merged, key, false) : std::nullopt;
  uint32_t have = mine ? merged->size(*mine) : 0;
  for (uint32_t i = 0; i < baseline.size(*test); ++i) {
    NodeId c = baseline.value(*test, i);
    if (!baseline.is_object(c)) continue;
    std::string_view k = baseline.raw(baseline.key(*test, i));
    std::string id = key_text(baseline, baseline.key(*test, i));
    if (left_out && left_out->cases.count(id)) continue;
    if (!digits_only(k) || (k.size() > 1 && k[0] == '0') || k.size() > 18) return false;
    size_t n = std::stoull(std::string(k));
    if (n == 0 || n > have) return false;
    const CaseParts* skip = left_out ? left_out->parts_of(id) : nullptr;
    if (!same_case(baseline, c, *merged, merged->value(*mine, static_cast<uint32_t>(n - 1)), skip)) return false;
    if (compared) ++*compared;
  }
  return true;
}

CaseComparison compare_cases(std::string recorded, std::string now, std::optional<std::string> unchanged) {
  auto doc = [](std::string c) { return Document::parse("{\"f\":{\"test\":{\"1\":" + c + "}}}"); };
  auto case_of = [](const Document& d) { return *d.find(*test_map(d, "f", true), "1"); };
  Document a = doc(std::move(recorded)), b = doc(std::move(now));
  CaseComparison out;
  LeftOut left;
  if (unchanged) {
    Document u = doc(std::move(*unchanged));
    left = unreproduced(a, "f", &u, nullptr);
  }
  out.whole_case_left_out = left.cases.count("1") > 0;
  const CaseParts* skip = left.parts_of("1");
  if (skip) out.left_out = skip->labels();
  out.same = out.whole_case_left_out || same_case(a, case_of(a), b, case_of(b), skip);
  if (!out.same) {
    std::vector<std::string> why;
    if (auto g = output_text_difference(a, case_of(a), b, case_of(b))) why.push_back(*g);
    if (auto e = effect_difference(a, case_of(a), b, case_of(b), skip)) why.push_back(*e);
    if (!why.empty()) out.reason = text::join(why, "; ");
  }
  return out;
}

}  // namespace vm::validate
