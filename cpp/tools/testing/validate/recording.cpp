#include "tools/testing/validate/recording.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <unordered_map>

#include "common/json_writer.hpp"
#include "common/pyutil.hpp"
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

// A case's "changed_args" (or "changed_digests"): an object with members,
// or nothing (missing, null or empty).
std::optional<NodeId> changed_member(const Document& d, NodeId c, std::string_view key) {
  auto v = member(d, c, key);
  if (!v || !d.is_object(*v) || d.size(*v) == 0) return std::nullopt;
  return v;
}

// A changed value as a reason shows it: a text as it is, anything else
// (an object's snapshot) as the interpreter writes it; at most 500 code
// points.
std::string shown_value(const Document& d, NodeId v) {
  py::object value = d.to_py(v);
  py::object text = PyUnicode_Check(value.ptr()) ? value : py::object(py::repr(value));
  constexpr Py_ssize_t kShown = 500;
  if (PyUnicode_GET_LENGTH(text.ptr()) > kShown) text = py::str(text[py::slice(0, kShown, 1)]) + py::str("...");
  return py::str(text).cast<std::string>();
}

std::string changed_label(const std::string& name) {
  return name == "self" ? "the object the method runs on (self)" : "its argument " + name;
}

// Whether two cases changed what they were given otherwise; with `why`,
// each value that differs is named there (texts are built only then).
bool changed_differently(const Document& recorded, NodeId rc, const Document& now, NodeId nc,
                         std::vector<std::string>* why) {
  auto x = changed_member(recorded, rc, "changed_args"), y = changed_member(now, nc, "changed_args");
  if (!x && !y) return false;
  std::unordered_map<std::string, NodeId> mx, my, dx, dy;
  if (x) mx = last_values(recorded, *x);
  if (y) my = last_values(now, *y);
  // The digests of the whole values: compared where both cases have them
  // (a recording made before they were kept has none).
  auto gx = member(recorded, rc, "changed_digests"), gy = member(now, nc, "changed_digests");
  const bool digests = gx && gy && recorded.is_object(*gx) && now.is_object(*gy);
  if (digests) {
    dx = last_values(recorded, *gx);
    dy = last_values(now, *gy);
  }
  std::vector<std::string> names;
  if (x)
    for (uint32_t i = 0; i < recorded.size(*x); ++i) names.push_back(key_text(recorded, recorded.key(*x, i)));
  if (y)
    for (uint32_t i = 0; i < now.size(*y); ++i) {
      std::string n = key_text(now, now.key(*y, i));
      if (!mx.count(n)) names.push_back(std::move(n));
    }
  bool differ = false;
  std::set<std::string> told;
  for (const auto& n : names) {
    if (!told.insert(n).second) continue;
    auto a = mx.find(n), b = my.find(n);
    std::string part;
    if (b == my.end()) {
      if (why)
        part = "the call left " + changed_label(n) + " unchanged, the recorded call left it as " +
               shown_value(recorded, a->second);
    } else if (a == mx.end()) {
      if (why)
        part = "the call left " + changed_label(n) + " as " + shown_value(now, b->second) +
               ", the recorded call left it unchanged";
    } else if (!json_equal(recorded, a->second, now, b->second)) {
      if (why)
        part = "the call left " + changed_label(n) + " as " + shown_value(now, b->second) + ", the recorded call as " +
               shown_value(recorded, a->second);
    } else {
      auto ga = dx.find(n), gb = dy.find(n);
      if (!digests || (ga != dx.end() && gb != dy.end() && json_equal(recorded, ga->second, now, gb->second)))
        continue;
      if (why)
        part = "the call left " + changed_label(n) + " otherwise than the recorded call: both show " +
               shown_value(now, b->second) + ", but their whole values differ beyond what that shows";
    }
    differ = true;
    if (!why) return true;
    why->push_back(std::move(part));
  }
  return differ;
}

}  // namespace

std::optional<std::string> changed_args_difference(const Document& recorded, NodeId rc, const Document& now,
                                                   NodeId nc) {
  std::vector<std::string> parts;
  if (!changed_differently(recorded, rc, now, nc, &parts)) return std::nullopt;
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out + " (what it was given, as it was when the call returned)";
}

bool same_changed_args(const Document& a, NodeId ca, const Document& b, NodeId cb) {
  return !changed_differently(a, ca, b, cb, nullptr);
}

namespace {

// The first returned value whose digest both cases hold and that differs
// between them (a recording made before digests were kept holds none).
std::optional<std::string> output_digest_difference(const Document& a, NodeId ca, const Document& b, NodeId cb) {
  auto x = changed_member(a, ca, "output_digests"), y = changed_member(b, cb, "output_digests");
  if (!x || !y) return std::nullopt;
  auto my = last_values(b, *y);
  for (uint32_t i = 0; i < a.size(*x); ++i) {
    std::string n = key_text(a, a.key(*x, i));
    auto it = my.find(n);
    if (it != my.end() && !json_equal(a, a.value(*x, i), b, it->second)) return n;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> effect_difference(const Document& recorded, NodeId rc, const Document& now, NodeId nc) {
  std::vector<std::string> parts;
  auto ox = output_of(recorded, rc), oy = output_of(now, nc);
  if (ox && oy && json_equal(recorded, *ox, now, *oy)) {
    if (auto n = output_digest_difference(recorded, rc, now, nc)) {
      auto shown = member(now, *oy, *n);
      parts.push_back("the call returned " + *n + " otherwise than the recorded call: both show " +
                      (shown ? shown_value(now, *shown) : std::string("it")) +
                      ", but their whole values differ beyond what that shows");
    }
  }
  if (auto changed = changed_args_difference(recorded, rc, now, nc)) parts.push_back(*changed);
  if (parts.empty()) return std::nullopt;
  return parts.size() == 1 ? parts[0] : parts[0] + "; " + parts[1];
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

// Whether two cases' outputs are equal (a missing or null Output equals
// only a missing or null one), the arguments the call changed included (a
// case without "changed_args" changed none).
static bool same_output(const Document& a, NodeId ca, const Document& b, NodeId cb) {
  auto x = output_of(a, ca), y = output_of(b, cb);
  if (!x || !y) {
    if (x || y) return false;
  } else if (!json_equal(a, *x, b, *y) || output_digest_difference(a, ca, b, cb)) {
    return false;
  }
  return same_changed_args(a, ca, b, cb);
}

std::vector<std::string> unreproduced_cases(const Document& baseline, std::string_view key, const Document* capture,
                                            size_t* total) {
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
    if (!rc || !capture->is_object(*rc) || !same_output(baseline, c, *capture, *rc)) out.push_back(id);
  }
  return out;
}

bool outputs_match(const Document& baseline, std::string_view key, const Document* merged,
                   const std::set<std::string>* left_out, size_t* compared) {
  if (compared) *compared = 0;
  auto test = test_map(baseline, key, true);
  if (!test) return true;
  std::optional<NodeId> mine = merged ? test_map(*merged, key, false) : std::nullopt;
  uint32_t have = mine ? merged->size(*mine) : 0;
  for (uint32_t i = 0; i < baseline.size(*test); ++i) {
    NodeId c = baseline.value(*test, i);
    if (!baseline.is_object(c)) continue;
    std::string_view k = baseline.raw(baseline.key(*test, i));
    if (left_out && left_out->count(key_text(baseline, baseline.key(*test, i)))) continue;
    if (!digits_only(k) || (k.size() > 1 && k[0] == '0') || k.size() > 18) return false;
    size_t n = std::stoull(std::string(k));
    if (n == 0 || n > have) return false;
    if (!same_output(baseline, c, *merged, merged->value(*mine, static_cast<uint32_t>(n - 1)))) return false;
    if (compared) ++*compared;
  }
  return true;
}

}  // namespace vm::validate
