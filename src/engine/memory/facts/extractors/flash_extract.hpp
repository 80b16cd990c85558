// The pattern extractor: a closed set of eight surface forms of user text
// (a purchase for an amount of money, a payment for something, what a thing
// cost, how long an action or an event took, how many of something the user
// has, the measure of one of the user's attributes, how often the user does
// something) turned into candidate fact rows without a model. Entity, value
// and trigger are copied from the sentence, their offsets inside the quote
// travel with the row, and a hypothetical, negated or planned statement
// keeps its row with that disposition as its status. Text that no rule
// matches gives nothing and is left to model-driven extraction.
//
// The caller owns role attribution: every text handed in is taken to be
// the user's own words.
//
// Pure: the patterns are prepared once at load; any thread. Never fails on
// text (bytes that are no UTF-8 are left out of the reading).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/regex.hpp"

namespace engine::memory::extractors {

/// One rule of the language; `pattern` is case-insensitive and has the
/// named groups `entity` and `value`, and `trigger` for every rule but the
/// frequency rule.
struct FlashRule {
  std::string name;
  common::Regex pattern;
  std::string event_type;
  std::optional<std::string> predicate;
  std::string aspect = "episodic";
};

/// The pattern fragments the rules are assembled from (plain text joined
/// at load time).
const std::string& _DIGIT();
const std::string& _NUMBER();
const std::string& _CURRENCY();
const std::string& _UNIT();
const std::string& _QUANTITY();
const std::string& _SCALAR();
const std::string& _ENTITY();

/// Prepares `pattern` case-insensitively (the scripting world's white space
/// for "\s") and returns the rule.
FlashRule _rule(std::string name, std::string_view pattern, std::string event_type,
                std::optional<std::string> predicate = std::nullopt, std::string aspect = "episodic");

/// The eight rules in table order.
const std::vector<FlashRule>& RULES();

/// [start, end) in code points of the quote.
using FlashSpan = std::pair<std::int64_t, std::int64_t>;

/// One extracted row.
struct FlashRow {
  std::string event_type;
  std::string status;  // the quote's claim disposition
  std::string aspect;
  std::string entity;     // cleaned
  std::string predicate;  // the trigger as written, else the rule's predicate, else its name
  std::string value;      // trimmed
  std::string quote;      // the trimmed sentence, closing marks included
  std::string flash_rule;
  FlashSpan entity_span;  // of the raw entity group
  FlashSpan value_span;   // of the untrimmed value group
  std::optional<FlashSpan> trigger_span;
  bool operator==(const FlashRow&) const = default;
};

/// The row as a transcription row: the eleven keys "event_type", "status",
/// "aspect", "entity", "predicate", "value", "date" (null), "date_phrase"
/// (null), "quote", "_flash_rule" and "_binding" ({"entity": [s, e],
/// "value": [s, e], "trigger": [s, e] or null}), in that order.
nlohmann::ordered_json flash_row_json(const FlashRow& row);

/// The rows of `user_text` (no value counts as empty): sentences in text
/// order (questions and blank sentences skipped), then rules in table
/// order, then match position. A match whose (rule, entity, value,
/// sentence), compared without letter case, was seen earlier in the same
/// call gives no second row.
std::vector<FlashRow> extract_flash_rows(std::optional<std::string_view> user_text);

/// Each rule's name with (event_type, aspect, "entity", "value"), in table
/// order.
std::vector<std::pair<std::string, std::vector<std::string>>> rule_inventory();

/// claim_disposition of the sentence, unchanged.
std::string _status(std::string_view sentence);

/// White-space runs to one blank; blanks, tabs, line breaks and , ; : . -
/// stripped from both ends; one leading "the", "a", "an", "my" or "our"
/// (any case) and its white space removed; the first 120 characters,
/// trimmed.
std::string _clean_entity(std::string_view text);

/// The sentences of a text as [start, end) byte ranges of the matches of
/// "[^.!?\n]+(?:[.!?]+|$)": a run without terminators, followed by a run of
/// closing marks, the end of the text, or a line feed that ends the text. A
/// line without closing marks that another line follows is no sentence.
std::vector<std::pair<std::size_t, std::size_t>> _sentences(std::string_view text);

}  // namespace engine::memory::extractors
