// A question's local plan draft: the slots a local model filled in, the
// sixteen content-free features derived from them and from cue patterns of
// the question, and the lowering of an accepted plan-selection decision onto
// the draft.
//
// The draft holds two views of a question. The plan map carries the
// question's own wording (entity, time window, unit) and never leaves the
// machine; the feature map (an operation name and fifteen booleans) is the
// only part sent to the decision service. The model's reply is data: it is
// read as JSON only, members of the wrong type are ignored one by one, and
// neither the prompt nor the reply is logged.
//
// Everything here is pure apart from the one model call, keeps no state
// between calls and may run on any number of threads at once; the patterns
// are built once on first use.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/memory/base/llm/model_fns.hpp"

namespace engine::memory::answer_evidence {

using Json = nlohmann::ordered_json;

/// The fourteen executor operations, then "RECALL", "NARRATIVE" and
/// "UNKNOWN"; the drafted and the lowered operation are always one of them.
inline constexpr std::array<std::string_view, 17> PLAN_OPERATIONS = {
    "COUNT", "SUM",    "AVG",  "DIFF",    "DURATION", "AGO",    "WHEN",   "ORDINAL",  "DELTA_AROUND",
    "EXISTS", "ASOF", "FREQ", "BALANCE", "ROLLUP",   "RECALL", "NARRATIVE", "UNKNOWN"};

/// The event types a drafted `event_type` may name.
inline constexpr std::array<std::string_view, 14> EVENT_TYPES = {
    "payment",     "purchase", "possession",  "activity", "statement", "consumption", "preference_statement",
    "recommendation", "measurement", "travel", "task",   "appointment", "plan",     "other"};

/// The slot prompt; "{question}" is its only substitution.
inline constexpr std::string_view LOCAL_SLOT_PROMPT =
    "/no_think Extract fields from this single user question. Do not answer it. Return one JSON object with "
    "candidate_operation, entity, entity_b, anchor_entity, event_type, time_phrase, k and unit. "
    "candidate_operation must be one of COUNT, SUM, AVG, DIFF, DURATION, WHEN, ORDINAL, DELTA_AROUND, EXISTS, "
    "ASOF, FREQ, BALANCE, ROLLUP, AGO, RECALL or NARRATIVE. Use null for unknown optional fields. Preserve entity "
    "and time wording from the question.\n"
    "\n"
    "QUESTION: {question}\n"
    "JSON:";

struct LocalPlanDraft {
  /// The local slots, in this order: `entity`, `question`, then where the
  /// model gave them `entity_b`, `anchor_entity`, `unit`, `event_type`,
  /// `t0`, `t1`, `k`.
  Json plan = Json::object();
  /// "candidate_operation" (a member of PLAN_OPERATIONS) and fifteen
  /// booleans, always all sixteen keys in their fixed order; content-free.
  Json features = Json::object();
  /// (earlier activity, later event) of "how long had I been X before I
  /// started Y".
  std::optional<std::pair<std::string, std::string>> before_pair;
  /// The event named after "after" or "since".
  std::optional<std::string> duration_anchor;
  /// The two sides of a comparison, each at most 80 code points.
  std::optional<std::pair<std::string, std::string>> comparison_pair;
  /// The model's raw reply.
  std::string model_json;
};

/// Asks `llm_fn` once for the slots of `question` and reads the reply into
/// a draft: (draft, "") on success; (none, "no JSON object") when the reply
/// has no brace span, (none, "invalid JSON") when that span does not parse.
/// `question_date` anchors the model's time phrase (any text holding a
/// YYYY-MM-DD date). An error raised by `llm_fn` reaches the caller.
std::pair<std::optional<LocalPlanDraft>, std::string> parse_local_plan(
    const std::string& question, const llm::LLMFn& llm_fn, const std::optional<std::string>& question_date = {});

/// The executor plan for a verified "plan.select.v1" result `decision`: a
/// copy of the draft's plan map with `op` and the decision's directives
/// applied. None, and nothing else, in four cases: not accepted; no
/// operation, one outside PLAN_OPERATIONS or "UNKNOWN"; DIFF without a
/// second entity; DELTA_AROUND without an anchor entity. Changes neither
/// argument; never calls a model or a service.
std::optional<Json> lower_private_plan(const LocalPlanDraft& draft, const Json& decision,
                                       const std::optional<std::string>& question_date = {});

/// The value trimmed, without a leading verb phrase ("going to the gym" ->
/// "gym") when at least two code points follow it.
std::string normalize_entity(std::string_view value);

/// The slot object of a model reply: think blocks removed, the span from
/// the first "{" to the last "}" parsed, at most two single-member wrappers
/// unwrapped, an `operations`/`ops` member merged in. (object, "") or
/// (none, "no JSON object" | "invalid JSON").
std::pair<std::optional<Json>, std::string> _extract_object(std::string_view raw);

/// The window (first day, last day, ISO dates) of a time phrase against the
/// question date: the relative-date resolver's, else the calendar month of
/// the first "20YY-MM" in the phrase. None without a phrase or a question
/// date, or when neither reads it.
std::optional<std::pair<std::string, std::string>> _resolve_window(std::string_view phrase,
                                                                   const std::optional<std::string>& question_date);

}  // namespace engine::memory::answer_evidence
