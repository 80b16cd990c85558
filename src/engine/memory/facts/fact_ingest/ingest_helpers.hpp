// The deterministic routines every fact-ledger writer builds on: a raw
// transcript split into attributed turns, a stated value read as a number
// with a canonical unit, routine language recognised and read as a
// frequency, a model reply read leniently as one JSON object, the
// conjunctions of a text spelled out for a prompt, a model row checked
// against the closed vocabularies, the stored turn that holds a quote, and
// an entity mapped through its project's aliases.
//
// What these return is what the stored fact rows and the anchor census hold,
// across all writers. No model. All but `_locate_turn` and `_canon` are pure
// and never fail on any text; those two only read the database (errors pass
// through) and never commit. Patterns are built once; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sqlite_compat.hpp"

namespace engine::memory::fact_ingest {

/// The 14 event types, 6 statuses and 3 aspects that `fl_fact_events`
/// admits.
const std::set<std::string>& _EVENT_TYPES();
const std::set<std::string>& _STATUSES();
const std::set<std::string>& _ASPECTS();

/// One turn: role "user", "assistant", "system" or "unattributed"; content
/// non-empty after trimming.
struct Turn {
  std::string role;
  std::string content;
  bool operator==(const Turn&) const = default;
};

/// Splits at every line boundary of common::splitlines; a line opening with
/// "user", "assistant" or "system" (any case), optional blanks and a colon
/// starts a turn of that role. Text before the first marker, or a whole
/// transcript without one, is "unattributed", never the user's. Empty turns
/// are dropped. No value counts as empty.
std::vector<Turn> split_turns(std::optional<std::string_view> raw_text);

/// How often a routine happens: times per "per_week" or "per_month".
struct Frequency {
  double times = 0.0;
  std::string period;
  bool operator==(const Frequency&) const = default;
};

/// "3 times a week", "twice a day" (x7), "twice weekly", "every other day" (3.5), "every other week" (0.5),
/// "every weekday"/"on weekdays" (5), "every
/// morning"/"daily" (7), distinct weekdays named, weekends, weekly, monthly;
/// no value when none applies (never a guess).
std::optional<Frequency> habitual_frequency(std::optional<std::string_view> text);

/// True when the text carries a routine cue (every/each + period, usually,
/// plural weekdays, N times a period, "twice a week").
bool is_habitual(std::optional<std::string_view> text);

/// The reply's one JSON object: reasoning traces and code fences removed,
/// the span from the first "{" to the last "}" parsed. Anything else (no
/// braces, not JSON, an array) gives an empty object.
nlohmann::ordered_json parse_llm_json(std::optional<std::string_view> raw);

/// "DETECTED CONJUNCTIONS (each side needs its OWN row): " and the pairs
/// ['a' + 'b'] of the text's conjunctions (sides that differ ignoring case),
/// at most `cap` of them, and a line feed; empty text when there are none.
std::string conjunction_hint(std::optional<std::string_view> text, std::int64_t cap = 8);

/// True for a JSON object whose "entity" and "quote" are text non-empty
/// after trimming (any other type is invalid), whose "event_type" is one of
/// _EVENT_TYPES and whose "status" one of _STATUSES.
bool _valid_row(const nlohmann::json& r);
bool _valid_row(const nlohmann::ordered_json& r);

/// The first of `turn_ids` (in order) whose content, in the ledger's text
/// normal form, contains the quote's: user turns first, then the others.
/// (no id, no role) when none does. `sid` is accepted for the callers'
/// convenience; only `turn_ids` are searched.
std::pair<std::optional<std::int64_t>, std::optional<std::string>> _locate_turn(
    core::Connection& conn, std::string_view sid, std::string_view quote,
    const std::vector<std::int64_t>& turn_ids);

/// The canonical name of `entity` (trimmed, lower-cased) through the alias
/// table of its own project (a stored null project is "default"); the
/// smallest canonical when one alias has several; the entity itself when
/// none. Never across projects.
std::string _canon(core::Connection& conn, std::string_view entity, std::string_view project_id = "default");

}  // namespace engine::memory::fact_ingest
