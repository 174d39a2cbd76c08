/*
 * Compares the exception recorded for a case with the one raised now, reading both from JSON
 * documents. raised_of turns a case's "raised" member into a Raised holding a type, string args
 * and an optional digest, or marks it unreadable. same_raised decides whether two records match,
 * letting per-argument masks stored in CaseParts under kRaisedName excuse differing texts.
 * narrow_raised compares two baseline runs to build those masks or list what cannot be settled.
 * raised_difference words the reason for a mismatch, quoting values cut to kShownRaised
 * characters.
 */
#include "tools/testing/validate/raised.hpp"

#include "common/relay.hpp"
#include "common/text.hpp"

namespace vm::validate {

using jsondoc::Kind;

namespace {

// A value as a reason shows it: quoted, escaped and cut.
constexpr size_t kShownRaised = 300;

// A JSON string gives its decoded content; any other node gives its raw JSON text.
std::string text_of(const Document& d, NodeId v) {
  if (d.kind(v) == Kind::String) return d.str(v);
  return std::string(d.raw(v));
}

// What a returning call handed back, as a caller sees it: the value, or
// the tuple of the values.
std::string returned_text(const Document& d, NodeId c) {
  // A missing, non-object or empty Output gives "nothing"; one member is shown alone;
  // {"return_0":1,"return_1":"a"} gives "(1, a)".
  auto o = d.is_object(c) ? d.find(c, "Output") : std::nullopt;
  if (!o || !d.is_object(*o) || d.size(*o) == 0) return "nothing";
  if (d.size(*o) == 1) return text_of(d, d.value(*o, 0));
  std::vector<std::string> items;
  for (uint32_t i = 0; i < d.size(*o); ++i) items.push_back(text_of(d, d.value(*o, i)));
  return "(" + text::join(items, ", ") + ")";
}

// Key of a per-argument mask, e.g. "args[2]".
std::string arg_step(size_t i) { return "args[" + std::to_string(i) + "]"; }

const Mask* arg_mask(const CaseParts* skip, size_t i) {
  if (!skip) return nullptr;
  auto it = skip->masks.find(kRaisedName);
  if (it == skip->masks.end()) return nullptr;
  auto m = it->second.find(arg_step(i));
  return m == it->second.end() ? nullptr : &m->second;
}

bool same_arg(const Raised& x, const Raised& y, size_t i, const CaseParts* skip) {
  // Exact equality settles it first; otherwise only the later text y is tested against the mask.
  if (x.args[i] == y.args[i]) return true;
  const Mask* m = arg_mask(skip, i);
  return m && text_allowed(*m, y.args[i]);
}

bool masked(const CaseParts* skip) { return skip && skip->masks.count(kRaisedName); }

}  // namespace

std::string Raised::shown() const {
  // An unreadable record is described in words, since it has no type or args to show.
  if (!readable) return "an exception the recording does not show";
  return type + "(" + text::join(args, ", ") + ")";
}

std::optional<Raised> raised_of(const Document& d, NodeId c) {
  if (!d.is_object(c)) return std::nullopt;
  auto r = d.find(c, "raised");
  // An absent or null "raised" means no exception, and two such cases count as equal in
  // same_raised.
  if (!r || d.kind(*r) == Kind::Null) return std::nullopt;
  Raised out;
  auto type = d.is_object(*r) ? d.find(*r, "type") : std::nullopt;
  auto args = d.is_object(*r) ? d.find(*r, "args") : std::nullopt;
  // A "raised" of the wrong shape is still returned, but as unreadable, which never compares
  // equal.
  if (!type || d.kind(*type) != Kind::String || !args || d.kind(*args) != Kind::Array) {
    out.readable = false;
    return out;
  }
  out.type = d.str(*type);
  for (uint32_t i = 0; i < d.size(*args); ++i) {
    NodeId a = d.element(*args, i);
    // One non-string argument makes the whole record unreadable.
    if (d.kind(a) != Kind::String) {
      out.readable = false;
      return out;
    }
    out.args.push_back(d.str(a));
  }
  if (auto g = d.find(*r, "args_digest"); g && d.kind(*g) == Kind::String) out.digest = d.str(*g);
  return out;
}

bool same_raised(const Document& a, NodeId ca, const Document& b, NodeId cb, const CaseParts* skip) {
  auto x = raised_of(a, ca), y = raised_of(b, cb);
  if (!x && !y) return true;
  // An exception on one side only, or an unreadable record on either side, is a mismatch.
  if (!x || !y || !x->readable || !y->readable) return false;
  if (x->type != y->type || x->args.size() != y->args.size()) return false;
  for (size_t i = 0; i < x->args.size(); ++i)
    if (!same_arg(*x, *y, i, skip)) return false;
  // Texts that do not show their values whole: the digests of the whole
  // arguments decide, and one that varies between runs cannot be settled.
  if (x->digest || y->digest) {
    // Both sides need equal digests, and any raised mask present rules out settling by digest.
    if (!x->digest || !y->digest || *x->digest != *y->digest || masked(skip)) return false;
    if (!x->digest->empty() && x->digest->back() == '~') return false;
  }
  return true;
}

void narrow_raised(const Document& baseline, NodeId c, const Document& again, NodeId rc, CaseParts& parts,
                   std::vector<std::string>& unsettled, bool& whole) {
  auto x = raised_of(baseline, c), y = raised_of(again, rc);
  if (!x && !y) return;
  // Differing shapes cannot be masked argument by argument, so the whole record is flagged through
  // whole.
  if (!x || !y || !x->readable || !y->readable || x->type != y->type || x->args.size() != y->args.size()) {
    whole = true;
    return;
  }
  const std::string label = "the raised " + x->type + "'s ";
  bool differ = false;
  for (size_t i = 0; i < x->args.size(); ++i) {
    if (x->args[i] == y->args[i]) continue;
    differ = true;
    std::vector<std::string> named;
    // text_leave_out builds a mask from the two texts; where it gives none, the argument is listed
    // as unsettled.
    auto m = text_leave_out(x->args[i], y->args[i], label + arg_step(i), named);
    if (!m) {
      unsettled.push_back(label + arg_step(i));
      continue;
    }
    // Stored under kRaisedName, then the argument key, which is where arg_mask looks for it.
    parts.masks[kRaisedName].emplace(arg_step(i), std::move(*m));
    for (auto& n : named) parts.paths.push_back(std::move(n));
  }
  // A text that does not show its value whole: the runs' digests decide,
  // and a value that varies behind such a text cannot be taken apart.
  if ((differ && (x->digest || y->digest)) || (!differ && x->digest != y->digest)) unsettled.push_back(label + "args");
}

std::optional<std::string> raised_difference(const Document& recorded, NodeId rc, const Document& now, NodeId nc,
                                             const CaseParts* skip) {
  auto x = raised_of(recorded, rc), y = raised_of(now, nc);
  if (!x && !y) return std::nullopt;
  auto q = [](const std::string& s) { return relay::quoted(s, kShownRaised); };
  // An exception now where the recording returned: the recorded case's Output is shown.
  if (!x) return "the call raised " + q(y->shown()) + ", the recorded call returned " + q(returned_text(recorded, rc));
  if (!y) return "the call returned " + q(returned_text(now, nc)) + ", the recorded call raised " + q(x->shown());
  if (same_raised(recorded, rc, now, nc, skip)) return std::nullopt;
  // Same type and same argument texts, yet same_raised failed, so the digests or a mask check
  // decided.
  if (x->readable && y->readable && x->type == y->type && x->args == y->args)
    return "the call raised " + q(y->shown()) + " as the recorded call did, but its arguments' whole values differ " +
           "or are too large to compare";
  return "the call raised " + q(y->shown()) + ", the recorded call " + q(x->shown());
}

}  // namespace vm::validate
