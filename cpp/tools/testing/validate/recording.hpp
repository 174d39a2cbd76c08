// Recorded-IO documents as the script re-runs use them, natively: the plan
// of which entry scripts to run (with their pytest ids and baseline times),
// the merge of the scripts' fresh recordings into one capture document, and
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
ScriptPlan plan_scripts(const Document& baseline, const std::vector<std::string>& keys);

// JSON-value equality of two parsed values, as == between the decoded
// Python values (numbers by value, True == 1, objects regardless of order),
// except that texts which differ only in the memory addresses of default
// object texts ("<... at 0x...>", equal_masking_addresses) count as equal.
bool json_equal(const Document& a, NodeId x, const Document& b, NodeId y);

// The merged capture document of the scripts' recordings (index order; a
// missing recording counts as empty), as written text: indent 2, ASCII
// escapes, no trailing newline. `cases` receives, per function, its merged
// cases in key order ("1", "2", ...) as (recording index, case node).
using CaseRef = std::pair<size_t, NodeId>;
std::string merge_recordings(const std::vector<std::optional<Document>>& recordings,
                             std::map<std::string, std::vector<CaseRef>>& cases);

// "pass" when every object-valued baseline case of `key` (but those in
// `left_out`) has a merged case under the same key whose Output equals the
// baseline's (missing and null alike), else "fail".
bool outputs_match(const Document& baseline, std::string_view key,
                   const std::vector<std::optional<Document>>& recordings,
                   const std::map<std::string, std::vector<CaseRef>>& cases,
                   const std::set<std::string>* left_out = nullptr);

// The ids of `key`'s object-valued baseline cases whose Output a capture
// document (a merged re-run recording; null: nothing recorded) does not
// reproduce under the same id; `total` receives the number of such cases.
std::vector<std::string> unreproduced_cases(const Document& baseline, std::string_view key, const Document* capture,
                                            size_t* total);

}  // namespace vm::validate
