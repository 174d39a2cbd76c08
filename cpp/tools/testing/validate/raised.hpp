// What a recorded call raised, compared: a call that ends by an exception
// is recorded with "raised" in place of "Output" (the exception's type by
// its qualified name, the texts of its arguments one by one), and is
// judged by it as a returning call is by what it returned. A recording made
// before raised calls were kept holds none: each of its cases returned.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/testing/validate/recording.hpp"

namespace vm::validate {

// The name under which CaseParts holds what is left out of a raised
// exception (no parameter can have it).
inline constexpr const char* kRaisedName = "<raised>";

struct Raised {
  bool readable = true;               // a "raised" that is no such object never compares equal
  std::string type;                   // "KeyError", "lib.Bad"
  std::vector<std::string> args;      // each argument's text
  std::optional<std::string> digest;  // "args_digest": where a text does not show its value whole
  // As a reason shows it: KeyError('x'), lib.Bad('need 9', 2).
  std::string shown() const;
};

// The case's exception, or nullopt when the call returned.
std::optional<Raised> raised_of(const Document& d, NodeId c);

// Whether two cases end alike as far as raising goes: both returned, or
// both raised the same type with the same arguments (but for what `skip`
// leaves out of their texts). A call that returns where the other raised
// differs.
bool same_raised(const Document& a, NodeId ca, const Document& b, NodeId cb, const CaseParts* skip);

// What two runs of the unchanged code (`baseline`'s case, `again`'s)
// raised: `whole` where they differ in the type, in raising at all or in
// the count of arguments (the case is not reproduced); else each argument
// text in which they differ is taken apart into `parts` (under kRaisedName,
// "args[i]"), or named in `unsettled` where it cannot be.
void narrow_raised(const Document& baseline, NodeId c, const Document& again, NodeId rc, CaseParts& parts,
                   std::vector<std::string>& unsettled, bool& whole);

// Why the two cases differ in what they raised, said both ways ("the call
// raised ValueError('x'), the recorded call KeyError('x')"; "the call
// returned 3, the recorded call raised KeyError('x')"), or nullopt where
// neither raised or they raised the same.
std::optional<std::string> raised_difference(const Document& recorded, NodeId rc, const Document& now, NodeId nc,
                                             const CaseParts* skip);

}  // namespace vm::validate
