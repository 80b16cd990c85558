// The closed word sets that tell an entity's content apart from words that
// carry none: pronouns (a fact stored under "i" or "it" names no thing) and
// event-type cue words (a purchase, a payment, a trip, a class), which name
// what happened rather than what it happened to; and the cue words that
// tell a retold event from one that happened again.
//
// Constants and one pure predicate, so that database scans may use them
// without the plan compiler or the read path's policies. Any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/regex.hpp"

namespace engine::memory::readings {

/// The 26 event-type cue words, lower case, ascending. Membership is exact
/// and case-sensitive on whole words ("Paid" and "trip." are not members).
inline constexpr std::array<std::string_view, 26> EVENT_TYPE_CUE_WORDS = {
    "appointment", "appointments", "bought",   "buy",       "checkup",  "class",    "classes",
    "conference",  "conferences",  "cost",     "flight",    "lecture",  "lectures", "ordered",
    "paid",        "pay",          "purchase", "purchased", "shopping", "spend",    "spent",
    "trip",        "trips",        "vacation", "workshop",  "workshops"};

bool is_event_type_cue_word(std::string_view word);

/// True when the entity is empty or wholly pronominal: after trimming, full
/// case folding and joining white-space runs into single blanks, the text is
/// empty, or every blank-separated token is one of 23 pronouns ("i", "my",
/// "it", "they", "this", ...) or a single code point ("my x", "7"). Absent
/// counts as empty. "it's" and "I/we" are single tokens and not pronouns.
bool is_pronoun_entity(std::optional<std::string_view> value);

/// "reoccurrence" when a cue says the event happened again ("again",
/// "another", "one more"), else "remention" when a cue says it was told
/// before ("as I mentioned", "like I said", "the same", or "Again," opening
/// a sentence, which refers back to what was said), else "neutral".
std::string discourse_signal(std::optional<std::string_view> text);

/// Words by which a statement says it corrects an earlier one: the strong
/// ones («correction», «I meant», «scratch that») decide before «again» and
/// «another»; the weak ones («actually», «sorry», «make that») only after.
/// Case-insensitive, whole words.
const common::Regex& strong_correction_cue();
const common::Regex& weak_correction_cue();

/// Byte ranges, in text order, of every word by which a statement says how
/// it is told: another occurrence, a retelling, a correction (the cues of
/// discourse_signal and of the two patterns above). Overlapping ranges may
/// repeat; never fails on any text.
std::vector<std::pair<std::size_t, std::size_t>> telling_cue_spans(std::string_view text);

}  // namespace engine::memory::readings
