// Recorded-IO documents as the script re-runs use them, natively: the plan
// of which entry scripts to run (with their pytest ids and baseline times),
// the merge of the scripts' fresh recordings into one capture document
// (only the functions under validation, each recording dropped once its
// piece is taken), and
// the case-by-case comparison of its outputs with the baseline (addresses
// in recorded texts masked). Documents
// are parsed once into jsondoc::Document and compared node by node, so a
// large recording never becomes Python objects.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json_reader.hpp"

namespace vm::validate {

using jsondoc::Document;
using jsondoc::NodeId;

// The "test" object of `key`'s entry in a recording, or nullopt when the
// entry or its "test" is missing. `strict`: an entry or "test" that is not
// an object raises TypeError (the baseline); otherwise it counts as missing.
std::optional<NodeId> test_map(const Document& doc, std::string_view key, bool strict);

struct ScriptPlan {
  std::vector<std::string> scripts;                          // in first-seen order
  std::map<std::string, std::vector<std::string>> pytest_ids;  // only scripts with ids
  std::map<std::string, double> times_ms;                    // baseline time per script
};
// `limit_s`: the collection's time limit per entry script; a recorded time
// that is not a finite number within it (recorded_time.hpp) counts as no
// time, and a summed time as none past the limit for each of its scripts.
ScriptPlan plan_scripts(const Document& baseline, const std::vector<std::string>& keys, double limit_s);

// JSON-value equality of two parsed values, as == between the decoded
// Python values (numbers by value, True == 1, objects regardless of order),
// except that texts which differ only in the memory addresses of default
// object texts ("<... at 0x...>", equal_masking_addresses) count as equal.
bool json_equal(const Document& a, NodeId x, const Document& b, NodeId y);

// What one re-run's recording gives the merge, so that the parsed recording
// can be dropped at once: for each function under validation it holds (an
// object entry with a "test"), in the recording's order, the entry's
// "types" and its object-valued cases, as compact text.
struct RecordingPiece {
  struct Entry {
    std::string fq;                    // UTF-8
    std::optional<std::string> types;  // absent: the entry has none
    std::string cases;                 // compact case texts, each ended by '\n'
    size_t count = 0;
  };
  std::vector<Entry> entries;
  // Its size as it would stand written with an indent of two spaces (cases
  // at nesting level 3, "types" at 2), as the documents made from it are:
  // the re-run's budget holds it, so that nothing nested deep or wide in a
  // recording grows past that budget when it is written out.
  size_t indented = 0;
};
RecordingPiece recording_piece(const Document& recording, const std::set<std::string>& keys);

// The merged capture document of a re-run's pieces, in script order (a
// missing piece counts as empty): each function as first met, with the
// "types" of the first piece holding it ({} when that one has none) and
// all its cases numbered "1", "2", ... in order. Compact JSON, text as it
// is (a lone surrogate as its \u escape). The pieces are emptied as they
// are merged.
std::string merge_pieces(std::vector<std::optional<RecordingPiece>>& pieces);

// A stretch of a text in which two runs of the unchanged code differ: what
// may stand there instead of what the recorded text holds.
struct TextRun {
  // The kinds of characters it may hold (TextKind bits).
  uint32_t kinds = 0;
  // Exactly so many characters where both runs hold as many there and it
  // is no number, else at least `shortest` (0 where one run holds none).
  std::optional<size_t> length;
  size_t shortest = 1;
  size_t from = 0, to = 0;  // where it stands in the recorded text
};

// What the comparison leaves out inside one part of a value the call
// changed (the value itself as its text shows it, an attribute, a datum its
// class holds): nothing but the smallest parts in which two runs of the
// unchanged code differ. Everything else is compared, the type of each
// value and the length and keys of each container included.
struct Mask {
  enum Kind : uint8_t {
    kInner,     // compared, but for what `children` leave out
    kAny,       // left out whole (the runs left values of different types)
    kSameType,  // left out but for its type (a time, a random number)
    kText,      // a text or bytes: `fixed` compared, the `runs` between them of their kinds
    kAtom,      // a value with no parts (a datetime), left out but for its kind
  };
  Kind kind = kInner;
  std::map<std::string, Mask> children;  // kInner: by step ("[0]", "['t']", ".id")
  bool any_order = false;                 // kInner of a dict: its keys' order left out
  std::string type;                       // kSameType: its type's name; kAtom: its kind, where known
  // kText: fixed[0] runs[0] fixed[1] ... runs[n-1] fixed[n], in code points
  // (a bytes value: one per byte).
  std::vector<std::u32string> fixed;
  std::vector<TextRun> runs;
  bool bytes = false;  // kText: a bytes value
};

// What the comparison leaves out of one recorded case because the unchanged
// code's re-run does not reproduce it, while the rest of the case (what the
// call returned, the other values it changed) it does: by the name a
// changed value is recorded under ("self", "rec"), the part ("" the value
// itself, an attribute's name, "__class__." and a datum's name) and what is
// left out inside it.
struct CaseParts {
  std::map<std::string, std::map<std::string, Mask>> masks;
  std::vector<std::string> paths;  // "self.history[1][0]", "rec['t']", "self.token[2:10]", "rec's key order"
  bool empty() const { return masks.empty(); }
  // Each part left out as a line names it.
  std::vector<std::string> labels() const { return paths; }
};

// The leave-out of one text that two runs of the unchanged code recorded
// otherwise (`recorded`, `again`), as any text of a changed value is taken
// apart: each stretch in which they differ, lined up word by word, named
// after `path` in `paths`. Nullopt where the texts do not line up.
std::optional<Mask> text_leave_out(const std::string& recorded, const std::string& again, const std::string& path,
                                   std::vector<std::string>& paths);
// Whether `now` is the recorded text but for the stretches `m` leaves out.
bool text_allowed(const Mask& m, const std::string& now);

// What the comparison leaves out of a function's recorded cases: whole
// cases (what the call returned is not reproduced, or the call is not made
// again) and parts of the others.
struct LeftOut {
  std::set<std::string> cases;
  std::map<std::string, CaseParts> parts;  // by case id
  // Cases the unchanged code does not reproduce in a part the recording
  // cannot take apart down to what differs (by case id: the parts, named):
  // nothing is left out of them, so no rewrite can be accepted on them.
  std::map<std::string, std::vector<std::string>> unsettled;
  const CaseParts* parts_of(const std::string& id) const {
    auto it = parts.find(id);
    return it == parts.end() ? nullptr : &it->second;
  }
  void clear() {
    cases.clear();
    parts.clear();
    unsettled.clear();
  }
};

// Widens what `into` leaves out (the unchanged code's re-run against the
// baseline) by what another run of the unchanged code shows (`more`, the
// same against that run): each stretch of a text left out takes in what
// the other run varies in beside it, a part only it varies in is left out
// too. Only cases `into` compares in part or whole are widened, and a case
// whose parts the runs take apart otherwise (an attribute left out whole by
// one, a stretch of it by the other) is left as it was; cases the other run
// does not reproduce at all are left compared. Returns the cases widened.
size_t widen(LeftOut& into, const LeftOut& more);

// Whether what `left_out` leaves out of case `id` holds a stretch of a text.
bool leaves_out_text(const LeftOut& left_out, const std::string& id);

// What the unchanged code's re-run (`capture`; null: nothing recorded) does
// not reproduce of `key`'s object-valued baseline cases; `total` receives
// the number of such cases. A case whose returned value differs, or whose
// changed values differ in their shape (a length, a set of keys or
// attributes), is left out whole. Otherwise a changed value that differs is
// taken apart, by the digests of its parts and the texts that show them
// whole, down to the smallest parts that differ (an element, a key's value,
// an attribute, a dataclass's field, a dict's key order, each stretch of a
// text in which the runs differ, lined up word by word), and only those are
// left out; where it cannot be taken apart so far (a set, an object its
// text does not show, texts that do not line up), the case is unsettled. A value too large to compare (a digest cut on
// both sides, texts that do not show all of it) is not left out: no rewrite
// is accepted on it.
LeftOut unreproduced(const Document& baseline, std::string_view key, const Document* capture, size_t* total);

// How two cases compare: a recorded case and a re-run's case of it.
//
// What the call returned, value by value: a digest of the whole value
// ("output_digests", kept where the text does not show it whole) decides
// where both cases hold one; else the texts (compared as json_equal does).
// The values the call changed of what it was given (the arguments, the
// object a method runs on, the values passed through *args and **kwargs,
// "changed_args"): the same names, each with the same digest of its whole
// value ("changed_digests", where both cases hold them: a set's order, an
// address, a text cut short take no part) or, in a recording made before
// digests were kept, the same text. A digest ending in "~" was cut short
// (the value was too large to walk whole): then the texts are compared as
// well, and where they are equal but do not show all of the value, nothing
// settles the comparison: the value is too large to compare. `skip` names
// the parts the comparison leaves out; where it leaves out attributes of an
// object, the object's other attributes are compared one by one by their
// digests ("changed_parts"), and a case without them differs.
bool same_case(const Document& a, NodeId ca, const Document& b, NodeId cb, const CaseParts* skip = nullptr);

// What differs between a recorded case and a re-run's case beyond the
// texts of what they returned (a returned value whose text is the same but
// whose whole value is not, or too large to compare; each value the call
// changed that differs, named down to the attribute where the recording
// shows them and shown around the first difference), or nullopt when
// nothing does.
std::optional<std::string> effect_difference(const Document& recorded, NodeId rc, const Document& now, NodeId nc,
                                             const CaseParts* skip = nullptr);

// What the call returned where its text differs from the recorded call's
// (addresses masked), or nullopt: both Output mappings when they are short,
// else each differing value named and shown around its first difference.
std::optional<std::string> output_text_difference(const Document& recorded, NodeId rc, const Document& now,
                                                  NodeId nc);

// "pass" when every object-valued baseline case of `key` (but those
// `left_out` leaves out) has a merged case (the n-th of `merged`'s cases of
// `key` for baseline case "n") that same_case finds the same, the parts
// `left_out` names left aside, else "fail". `compared` receives the number
// of baseline cases compared.
bool outputs_match(const Document& baseline, std::string_view key, const Document* merged,
                   const LeftOut* left_out = nullptr, size_t* compared = nullptr);

// The ids of `key`'s object-valued baseline cases that a capture document
// (a merged re-run recording; null: nothing recorded) does not reproduce
// under the same id (same_case, with the parts `left_out` names left
// aside); `total` receives the number of such cases.
std::vector<std::string> unreproduced_cases(const Document& baseline, std::string_view key, const Document* capture,
                                            size_t* total, const LeftOut* left_out = nullptr);

// One recorded case (JSON text) compared with a re-run's case of it, as the
// re-runs compare them, the parts the unchanged code's case (when given)
// does not reproduce left out: for the tests of the comparison itself.
struct CaseComparison {
  bool same = false;
  bool whole_case_left_out = false;
  std::vector<std::string> left_out;   // labels of the parts left out
  std::vector<std::string> unsettled;  // parts the unchanged code does not reproduce that cannot be taken apart
  std::optional<std::string> reason;   // why the case differs, as a rejection says it
};
// `again`: another run's case of the unchanged code, widening what is left out (widen).
CaseComparison compare_cases(std::string recorded, std::string now, std::optional<std::string> unchanged,
                             std::optional<std::string> again = std::nullopt);

}  // namespace vm::validate
