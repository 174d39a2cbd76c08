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

// Whether two cases changed the same values they were given (the
// arguments, the object a method runs on, the values passed through *args
// and **kwargs) alike: the same names under "changed_args" with the same
// texts (compared as json_equal does; none on either side: equal), and,
// where both cases hold "changed_digests", the same digests of the whole
// values.
bool same_changed_args(const Document& a, NodeId ca, const Document& b, NodeId cb);
// What differs between the values a recorded case and a re-run's case
// changed, named value by value, or nullopt when they changed them alike.
std::optional<std::string> changed_args_difference(const Document& recorded, NodeId rc, const Document& now,
                                                   NodeId nc);
// What differs between a recorded case and a re-run's case beyond the
// texts of what they returned: a returned value whose text is the same but
// whose whole value ("output_digests", where both cases hold one) is not,
// and the values the calls changed; nullopt when nothing does.
std::optional<std::string> effect_difference(const Document& recorded, NodeId rc, const Document& now, NodeId nc);

// "pass" when every object-valued baseline case of `key` (but those in
// `left_out`) has a merged case (the n-th of `merged`'s cases of `key` for
// baseline case "n") whose Output equals the baseline's (missing and null
// alike; whole values by "output_digests" where both hold them) and the
// same changed arguments, else "fail". `compared` receives
// the number of baseline cases compared.
bool outputs_match(const Document& baseline, std::string_view key, const Document* merged,
                   const std::set<std::string>* left_out = nullptr, size_t* compared = nullptr);

// The ids of `key`'s object-valued baseline cases whose Output a capture
// document (a merged re-run recording; null: nothing recorded) does not
// reproduce under the same id; `total` receives the number of such cases.
std::vector<std::string> unreproduced_cases(const Document& baseline, std::string_view key, const Document* capture,
                                            size_t* total);

}  // namespace vm::validate
