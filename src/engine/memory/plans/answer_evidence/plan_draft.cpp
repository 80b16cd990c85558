/*
 * Turns a question and one model reply into a draft plan, then turns that draft plus a selection
 * decision into an executable plan. parse_local_plan fills the prompt, extracts the reply's JSON
 * object, normalises the slots and reads phrase pairs and cues from the question itself. The
 * features come last because they report on the finished plan and on those pairs.
 * lower_private_plan works on a copy of the plan and uses the pairs where the decision asks for
 * them or the model gave no second entity. The functions share one read-only set of patterns and
 * no other state.
 */
#include "engine/memory/plans/answer_evidence/plan_draft.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "engine/memory/base/readings/relative_dates.hpp"

namespace engine::memory::answer_evidence {

namespace {

using common::Regex;

constexpr Regex::Options kCaseless{.caseless = true};

// Patterns that use \s are built through this helper; the three built with Regex directly contain
// no \s.
Regex py_regex(std::string_view pattern, Regex::Options options = kCaseless) {
  return Regex(common::with_py_space(pattern), options);
}

struct Patterns {
  // Needs whitespace after the verb, so a lone "reading" is not matched. The repeated tail takes
  // fillers in a row: in "going to the gym" the match is "going to the ".
  Regex leading_verb = py_regex(
      R"(^(?:go|going|went|come|came|get|getting|got|buy|buying|bought|purchase[d]?|acquire[d]?|do|did|doing|have|had|having|make|made|making|take|took|taking|visit|visiting|visited|attend|attending|attended|watch|watching|watched|see|saw|seeing|read|reading)\s+(?:to\s+|the\s+|a\s+|an\s+|my\s+|some\s+)*)");
  Regex habitual = py_regex(
      R"(\b(typical|normal|average|usual)\s+week\b|\bhow often\b|\busually\b|\b(each|every|per)\s+week\b|\bweekly routine\b)");
  Regex intention = py_regex(
      R"(\b(need to|needs to|have to|has to|had to|planning to|plan to|plans to|going to|want to|wanted to|would like to|intend(?:ing|s)? to|hoping to|supposed to|yet to|still (?:need|have|want|to)|left to|remaining to)\b)");
  Regex distinct = py_regex(R"(\b(different|distinct|unique|separate)\b)");
  Regex count_state =
      py_regex(R"(\bhow many\b.*\b(?:do i (?:have|own|currently)|have i got|are left|left\b|currently\b|now own))");
  Regex count_total = py_regex(R"(\btotal number of\b|\bin total\b|\baltogether\b|\bcombined\b)");
  Regex count_events = py_regex(R"(\bhow many times\b)");
  Regex ago = py_regex(R"(how (?:many|long)\s+(days|weeks|months|years)\s+(?:ago|have\s+passed|has\s+passed|had\s+passed))");
  Regex before_anchor = py_regex(
      R"(how long (?:have|had) i been\s+(\w+(?:ing)?).{0,40}?\bbefore i (?:started|got|joined|began)\s+(.{4,60}?)\s*\??$)");
  Regex two_anchor = py_regex(R"(\b(?:after|since)\s+(.{6,70}?)\s*(?:\?|$|,\s*when\b|\bwhen\b))");
  Regex comparison = py_regex(R"(\s+(?:instead of|rather than|versus|vs\.?|compared to)\s+)");
  Regex money = py_regex(R"(\bmoney\b|\bspen[dt]\b|\bcost\b|\bpaid\b|\bearn(?:ed)?\b|\$)");

  // Lazy, so two think blocks are removed separately and the text between them survives. A block
  // without its closing tag is not matched.
  Regex think = Regex(R"(<think>.*?</think>)", {.caseless = true, .dotall = true});
  // Greedy, so nested objects stay whole. A stray closing brace in prose after the object is taken
  // in too, and the span then fails to parse.
  Regex brace_span = Regex(R"(\{.*\})", {.dotall = true});
  Regex year_month = Regex(R"((20\d{2})-(\d{2}))");
  Regex by = py_regex(R"(\s+by\s+)");
  Regex means_verb = py_regex(R"(^(?:taking|using|riding|getting|choosing)\s+)");
  Regex article = py_regex(R"(^(?:a|an|the)\s+)");
  Regex attribute_word = py_regex(R"(\b(?:where|when|that|which|whose|with)\b)");
};

// Initialisation of a function-local static is thread-safe in C++, and callers get a const
// reference, so no lock is needed.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Compares exactly, case included, so drafted_operation uppercases the name first and
// parse_local_plan case-folds the event type. The operation of a decision is compared as it
// stands.
bool contains(std::string_view name, const auto& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A text the patterns can read: a reply or question that is not UTF-8 is
// matched with U+FFFD in place of each bad byte instead of failing the parse.
std::string readable(std::string_view text) {
  return common::valid_utf8(text) ? std::string(text) : common::from_u32(common::to_u32(text));
}

// The member's value, or null when it is absent.
const Json& member(const Json& object, std::string_view key) {
  // The static null lets an absent member be returned by reference. Otherwise the reference points
  // into the object, and adding a key to an ordered_json can move its members, so don't hold one
  // across an insertion.
  static const Json null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// A member value as text: a text as it is, any other value in its
// scripting-world rendering (numbers keep their decimal form).
std::string text_form(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (common::is_big_integer(value)) return common::big_integer_text(value);
  return common::py_repr(value);
}

// The member's trimmed text when it is a text that is not blank.
std::optional<std::string> nonblank_text(const Json& object, std::string_view key) {
  const Json& value = member(object, key);
  if (!value.is_string()) return std::nullopt;
  const std::string_view trimmed = common::strip(value.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The first key that is set decides, even when its value is no known operation:
// candidate_operation "median" beside op "SUM" gives "UNKNOWN", not "SUM". From a list only the
// first entry counts, so ["sum", "avg"] gives "SUM".
std::string drafted_operation(const Json& slots) {
  for (const std::string_view key : {"candidate_operation", "op", "operation"}) {
    const Json& value = member(slots, key);
    if (!common::is_set(value)) continue;
    const Json& chosen = value.is_array() ? value.front() : value;
    const std::string name = common::upper(text_form(chosen));
    return contains(name, PLAN_OPERATIONS) ? name : "UNKNOWN";
  }
  return "UNKNOWN";
}

// `k` as an integer; values beyond 64 bits, non-finite numbers and texts
// that are no integer literal are left out.
std::optional<Json> count_k(const Json& value) {
  if (value.is_boolean()) return Json(value.get<bool>() ? 1 : 0);
  if (value.is_number_integer()) return value;
  if (value.is_number_float()) {
    // Truncation leaves infinities and NaN as they are, so one finiteness test afterwards covers
    // them.
    const double truncated = std::trunc(value.get<double>());
    // 2^63 is exact as a double; the int64 range is [-2^63, 2^63).
    if (!std::isfinite(truncated) || truncated < -9223372036854775808.0 || truncated >= 9223372036854775808.0)
      return std::nullopt;
    // The range test above is what makes this cast defined, since converting a double outside the
    // int64 range is undefined behaviour. 3.9 becomes 3 and -2.7 becomes -2.
    return Json(static_cast<std::int64_t>(truncated));
  }
  if (value.is_string()) {
    if (const auto parsed = common::parse_int(value.get_ref<const std::string&>())) return Json(*parsed);
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> before_pair_of(std::string_view q) {
  const auto m = patterns().before_anchor.search(q);
  if (!m) return std::nullopt;
  return std::pair{normalize_entity(m->str(1)), normalize_entity(m->str(2))};
}

std::optional<std::string> duration_anchor_of(std::string_view q) {
  const auto m = patterns().two_anchor.search(q);
  if (!m) return std::nullopt;
  return normalize_entity(m->str(1));
}

std::optional<std::pair<std::string, std::string>> comparison_pair_of(std::string_view q) {
  const Patterns& p = patterns();
  std::size_t end = q.size();
  while (end > 0 && std::string_view(" ?.!").find(q[end - 1]) != std::string_view::npos) --end;
  const std::string_view body = q.substr(0, end);
  const auto split = p.comparison.search(body);
  if (!split) return std::nullopt;

  const std::vector<std::string> pieces = p.by.split(body.substr(0, split->start()));
  std::string left(common::strip(pieces.empty() ? std::string() : pieces.back()));
  if (const auto verb = p.means_verb.match(left)) left.erase(0, verb->end());
  std::string right(common::strip(body.substr(split->end())));
  if (const auto art = p.article.match(right)) right.erase(0, art->end());
  if (left.empty() || right.empty()) return std::nullopt;
  return std::pair{std::string(common::cp_head(left, 80)), std::string(common::cp_head(right, 80))};
}

bool has_nonempty(const Json& plan, std::string_view key) {
  const Json& value = member(plan, key);
  return value.is_string() && !value.get_ref<const std::string&>().empty();
}

// The has_ flags read the plan rather than the model's slots, so a slot that was dropped as blank
// or of the wrong type counts as absent. ordered_json keeps insertion order, so the order of these
// assignments is the key order.
Json feature_map(const Json& plan, std::string_view q, const std::string& operation, const LocalPlanDraft& draft) {
  const Patterns& p = patterns();
  Json features = Json::object();
  features["candidate_operation"] = operation;
  features["has_entity"] = has_nonempty(plan, "entity");
  features["has_entity_b"] = has_nonempty(plan, "entity_b");
  features["has_anchor_entity"] = has_nonempty(plan, "anchor_entity");
  features["has_unit"] = has_nonempty(plan, "unit");
  features["habitual_cue"] = p.habitual.contains(q);
  features["intention_cue"] = p.intention.contains(q);
  features["distinct_cue"] = p.distinct.contains(q);
  features["count_state_cue"] = p.count_state.contains(q);
  features["count_total_cue"] = p.count_total.contains(q);
  features["count_events_cue"] = p.count_events.contains(q);
  features["ago_cue"] = p.ago.contains(q);
  features["before_anchor_duration"] = draft.before_pair.has_value();
  features["two_anchor_duration"] = draft.duration_anchor.has_value();
  features["comparison_split"] = draft.comparison_pair.has_value();
  features["money_cue"] = p.money.contains(q);
  return features;
}

// The slots of the parsed object merged with the first operation entry.
Json merge_operations(const Json& object) {
  // "operations" wins over "ops" when both are set.
  const Json& operations = common::is_set(member(object, "operations")) ? member(object, "operations")
                                                                          : member(object, "ops");
  // Only the first entry is used, and its members replace outer ones of the same name: entity
  // "tea" outside and "coffee" in the entry gives "coffee".
  if (operations.is_array() && !operations.empty() && operations.front().is_object()) {
    Json result = object;
    for (const auto& [key, value] : operations.front().items()) result[key] = value;
    return result;
  }
  if (operations.is_object() && !operations.empty()) {
    Json result = object;
    const auto first = operations.begin();
    if (first->is_object())
      for (const auto& [key, value] : first->items()) result[key] = value;
    // Written after the merge so that the key wins over a candidate_operation inside the entry. An
    // object with entity "coffee" and operations {"SUM": {"unit": "$"}} ends up with
    // candidate_operation "SUM", unit "$" and its entity kept.
    result["candidate_operation"] = first.key();
    return result;
  }
  return object;
}

}  // namespace

std::string normalize_entity(std::string_view value) {
  const std::string_view trimmed = common::strip(value);
  const auto verb = patterns().leading_verb.match(trimmed);
  // A rest of one code point is too short to stand alone, so "do X" stays whole, while "buy a car"
  // becomes "car".
  if (verb && common::cp_len(trimmed.substr(verb->end())) >= 2) {
    const std::string_view rest = common::strip(trimmed.substr(verb->end()));
    return std::string(rest.empty() ? trimmed : rest);
  }
  return std::string(trimmed);
}

std::pair<std::optional<Json>, std::string> _extract_object(std::string_view raw) {
  const Patterns& p = patterns();
  // Think blocks go first because braces inside them would otherwise stretch the greedy span and
  // spoil the parse.
  const std::string cleaned = p.think.replace_literal(readable(raw), "");
  const auto span = p.brace_span.search(cleaned);
  if (!span) return {std::nullopt, "no JSON object"};
  Json object;
  try {
    object = common::parse_json(span->str());
  } catch (const common::JsonDecodeError&) {
    return {std::nullopt, "invalid JSON"};
  }
  // {"result": {"entity": "tea", "op": "SUM"}} unwraps to the inner object. A single member that
  // holds a list is left for merge_operations.
  for (int unwrapped = 0; unwrapped < 2 && object.size() == 1 && object.begin()->is_object(); ++unwrapped) {
    // The inner object lives inside the one about to be replaced, so it is moved out before the
    // assignment.
    Json inner = std::move(*object.begin());
    object = std::move(inner);
  }
  return {merge_operations(object), ""};
}

std::optional<std::pair<std::string, std::string>> _resolve_window(std::string_view phrase,
                                                                   const std::optional<std::string>& question_date) {
  if (phrase.empty() || !question_date || question_date->empty()) return std::nullopt;
  namespace recall = readings;
  try {
    if (const auto interval = recall::resolve_interval(phrase, *question_date))
      return std::pair{recall::iso_date(interval->first), recall::iso_date(interval->second)};
  } catch (const std::exception&) {
    // An unreadable reference date falls back to the month span, as no phrase would.
  }
  // Reached both when the resolver finds no interval and when it throws.
  const std::string text = readable(phrase);
  const auto m = patterns().year_month.search(text);
  if (!m) return std::nullopt;
  const auto year = common::parse_int(m->str(1));
  const auto month = common::parse_int(m->str(2));
  // The pattern accepts any two digits as a month, so "2024-13" gets this far and yields no
  // window.
  if (!year || !month || *month < 1 || *month > 12) return std::nullopt;
  const recall::Interval span = recall::_month_span(static_cast<int>(*year), static_cast<int>(*month));
  return std::pair{recall::iso_date(span.first), recall::iso_date(span.second)};
}

std::pair<std::optional<LocalPlanDraft>, std::string> parse_local_plan(const std::string& question,
                                                                       const llm::LLMFn& llm_fn,
                                                                       const std::optional<std::string>& question_date) {
  // Cue patterns and prompt use the readable copy, while the plan stores the question exactly as
  // given.
  const std::string q = readable(question);
  const std::string prompt = common::replace_all(LOCAL_SLOT_PROMPT, "{question}", common::strip(q));
  const std::string reply = llm_fn(prompt);

  auto [extracted, reason] = _extract_object(reply);
  if (!extracted) return {std::nullopt, reason};
  const Json& slots = *extracted;

  LocalPlanDraft draft;
  draft.model_json = reply;
  const std::string operation = drafted_operation(slots);
  const Json& entity = member(slots, "entity");
  Json& plan = draft.plan;
  // The entity key is written even when empty, and a value that is not text is rendered as text.
  // The other text slots are left out unless they are non-blank strings.
  plan["entity"] = common::is_set(entity) ? normalize_entity(text_form(entity)) : std::string();
  plan["question"] = question;
  for (const std::string_view key : {"entity_b", "anchor_entity"})
    if (const auto text = nonblank_text(slots, key)) plan[std::string(key)] = normalize_entity(*text);
  if (const auto unit = nonblank_text(slots, "unit")) plan["unit"] = *unit;
  if (const Json& type = member(slots, "event_type"); type.is_string()) {
    const std::string folded = common::casefold(common::strip(type.get_ref<const std::string&>()));
    // A type outside the list is dropped without failing the draft; " Payment " is stored as
    // "payment".
    if (contains(folded, EVENT_TYPES)) plan["event_type"] = folded;
  }
  if (const auto phrase = nonblank_text(slots, "time_phrase")) {
    // Both ends are written together, so a draft holds t0 and t1 or neither.
    if (const auto window = _resolve_window(*phrase, question_date)) {
      plan["t0"] = window->first;
      plan["t1"] = window->second;
    }
  }
  if (const Json& k = member(slots, "k"); !k.is_null()) {
    if (auto count = count_k(k)) plan["k"] = std::move(*count);
  }

  // These three must be set before feature_map runs, because it reports whether each was found.
  draft.before_pair = before_pair_of(q);
  draft.duration_anchor = duration_anchor_of(q);
  draft.comparison_pair = comparison_pair_of(q);
  draft.features = feature_map(plan, q, operation, draft);
  return {std::move(draft), ""};
}

std::optional<Json> lower_private_plan(const LocalPlanDraft& draft, const Json& decision,
                                       const std::optional<std::string>& question_date) {
  // A decision that is not an object makes every directive false, so it is refused at the accepted
  // test.
  const auto directive = [&decision](std::string_view key) {
    return decision.is_object() && common::is_set(member(decision, key));
  };
  const auto label = [&decision](std::string_view key, std::string fallback) {
    // The conditional yields a temporary copy, which the const reference keeps alive until the
    // lambda returns.
    const Json& value = decision.is_object() ? member(decision, key) : Json();
    return common::is_set(value) ? text_form(value) : fallback;
  };
  if (!directive("accepted")) return std::nullopt;
  const std::string op = label("operation", "UNKNOWN");
  // "UNKNOWN" is itself a member of PLAN_OPERATIONS, so it needs its own test.
  if (op == "UNKNOWN" || !contains(op, PLAN_OPERATIONS)) return std::nullopt;

  Json plan = draft.plan;
  plan["op"] = op;
  // This directive takes precedence and overwrites both entities whatever the operation. The two
  // branches below only act when the draft has no second entity, so one named by the model wins
  // over the question's wording.
  if (directive("duration_diff") && draft.before_pair) {
    plan["entity"] = draft.before_pair->first;
    plan["entity_b"] = draft.before_pair->second;
    plan["duration_diff"] = true;
  } else if (op == "DURATION" && !common::is_set(member(plan, "entity_b")) && draft.duration_anchor &&
             !draft.duration_anchor->empty()) {
    plan["entity_b"] = *draft.duration_anchor;
  } else if (op == "DIFF" && !common::is_set(member(plan, "entity_b")) && draft.comparison_pair) {
    // Both sides are replaced so that they come from the same comparison, not one from the model
    // and one from the question.
    plan["entity"] = draft.comparison_pair->first;
    plan["entity_b"] = draft.comparison_pair->second;
  }
  // Tested after the fallbacks, so a DIFF whose second entity was found only in the question still
  // passes.
  if (op == "DIFF" && !common::is_set(member(plan, "entity_b"))) return std::nullopt;
  if (op == "DELTA_AROUND" && !common::is_set(member(plan, "anchor_entity"))) return std::nullopt;

  const bool dated = question_date && !question_date->empty();
  // An ISO date-time keeps its date: the first ten code points.
  if (op == "AGO" && dated) plan["qdate"] = std::string(common::cp_head(*question_date, 10));
  if (op == "ASOF" && dated && !plan.contains("asof")) plan["asof"] = std::string(common::cp_head(*question_date, 10));
  if (op == "BALANCE" || op == "ROLLUP") plan["state_key"] = member(plan, "entity");
  if (directive("force_money_unit")) {
    plan["unit"] = "$";
    // The reference is taken after the unit is written, since inserting that key could move the
    // members it points at.
    const Json& type = member(plan, "event_type");
    // "payment" and "purchase" are kept; any other type, or none, becomes "payment".
    if (type != "payment" && type != "purchase") plan["event_type"] = "payment";
  }
  if (directive("include_planned")) plan["include_planned"] = true;
  if (directive("distinct")) plan["distinct"] = true;
  const std::string count_type = label("count_type", "not_applicable");
  // count_type is ignored for operations other than COUNT, and a missing label adds no key.
  if (op == "COUNT" && count_type != "not_applicable") {
    plan["count_type"] = count_type;
    if (count_type == "total") plan["stated_total"] = true;
  }
  if (directive("deficit_gate")) plan["deficit_gate"] = true;
  // Read after the branches above, so the test sees the entity that will be executed. "the laptop
  // with the red case" sets the flag because of "with".
  const Json& entity = member(plan, "entity");
  if (patterns().attribute_word.contains(readable(common::is_set(entity) ? text_form(entity) : std::string())))
    plan["attribute_anchor"] = true;
  return plan;
}

}  // namespace engine::memory::answer_evidence
