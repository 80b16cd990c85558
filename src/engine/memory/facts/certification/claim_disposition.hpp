// The one conservative test, shared by the fact ledger's source-local
// extractors, whether a text asserts a realised fact (rather than a
// question, a hypothetical, a negation or a plan), and the clause of a
// sentence that holds a given anchor. A single cue word anywhere withholds
// "realized"; cutting the anchor's clause first keeps a cue of another
// clause ("I paid $5 but she will pay $7") from deciding for it.
//
// Pure: load-time patterns; any thread; fails on no text or offset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace engine::memory::certification {

/// "nonfactual" (blank), "question" (ends with "?"), "hypothetical",
/// "negated", "planned" (first cue family found, in that order) or
/// "realized". Cues are whole words; the typographic apostrophe forms none.
std::string claim_disposition(std::optional<std::string_view> text);

/// The clause of `sentence` holding the anchor's start (code points),
/// trimmed. Clauses break at a semicolon or at the whole word "but" between
/// white space; the separator belongs to neither clause. An anchor start on
/// a separator or outside the sentence gets the last clause. `anchor_end`
/// does not change the result.
std::string anchor_clause(std::optional<std::string_view> sentence, std::int64_t anchor_start, std::int64_t anchor_end);

}  // namespace engine::memory::certification
