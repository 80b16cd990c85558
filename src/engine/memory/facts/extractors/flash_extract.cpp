/*
 * Splits user text into sentences, runs every rule's pattern over each one and turns the matches
 * into rows that quote their evidence. The patterns are assembled bottom-up from small text
 * fragments, numbers first, then money and measures, then whole rules, so a change to one fragment
 * reaches each rule built on it. The rule table and the table of its group numbers are built once,
 * on first use, and walked by the same index. Within one call a set of seen keys suppresses
 * repeats, and each row's offsets count from the start of its own trimmed sentence, not of the
 * text.
 */
#include "engine/memory/facts/extractors/flash_extract.hpp"

#include <set>
#include <tuple>

#include "common/pytext.hpp"
#include "engine/memory/facts/certification/claim_disposition.hpp"
#include "engine/memory/base/readings/numeric_normalization.hpp"

namespace engine::memory::extractors {

namespace {

// Every "\s" below is the scripting world's white space.
const std::string kS(common::PY_SPACE);

}  // namespace

const std::string& _DIGIT() {
  static const std::string s = R"(-?\d[\d,]*(?:\.\d+)?)";
  return s;
}

const std::string& _NUMBER() {
  static const std::string s = "(?:" + _DIGIT() + "|" + readings::NUMBER_WORD_PATTERN() + ")";
  return s;
}

// Money needs either a symbol in front or a currency word behind, so a bare number never counts.
// "pounds" is money only as "pounds sterling"; "20 pounds" alone falls to the units below as a
// weight.
const std::string& _CURRENCY() {
  static const std::string s = "(?:[$\u20ac\u00a3\u00a5]" + kS + "*" + _NUMBER() + "|" + _NUMBER() + kS +
                               "*(?:dollars?|bucks?|euros?|eur|usd|pounds?" + kS + "+sterling|gbp|yen|jpy))";
  return s;
}

const std::string& _UNIT() {
  static const std::string s =
      "(?:minutes?|mins?|hours?|hrs?|days?|weeks?|wks?|months?|mos?|years?|yrs?|miles?|kilometers?|km|pounds?|lbs?|"
      "kilograms?|kg|percent|%)";
  return s;
}

const std::string& _QUANTITY() {
  static const std::string s = "(?:" + _NUMBER() + kS + "*" + _UNIT() + ")";
  return s;
}

// The order matters because the first alternative that lets the rule match wins: with the bare
// number first, "my weight is 70 kg" would yield "70" and lose the unit.
const std::string& _SCALAR() {
  static const std::string s = "(?:" + _CURRENCY() + "|" + _QUANTITY() + "|" + _NUMBER() + ")";
  return s;
}

// Starts with an ASCII letter and runs to at most 101 characters without crossing punctuation. The
// lazy repeat ends it at the first place where the rest of the rule fits.
const std::string& _ENTITY() {
  static const std::string s = "[A-Za-z][^,.;!?]{0,100}?";
  return s;
}

FlashRule _rule(std::string name, std::string_view pattern, std::string event_type,
                std::optional<std::string> predicate, std::string aspect) {
  return FlashRule{std::move(name), common::Regex(pattern, common::Regex::Options{.caseless = true}),
                   std::move(event_type), std::move(predicate), std::move(aspect)};
}

const std::vector<FlashRule>& RULES() {
  static const std::vector<FlashRule> rules = [] {
    const std::string& S = kS;
    const std::string ent = "(?P<entity>" + _ENTITY() + ")";
    const std::string to_end = "(?=$|[,.;!?])";
    std::vector<FlashRule> r;
    r.push_back(_rule("purchase_for_amount",
                      R"(\b(?:I|we))" + S + "+(?P<trigger>(?:(?:did" + S + "+not|never)" + S +
                          "+)?(?:buy|bought|purchase|purchased|order|ordered))" + S + "+" + ent + S +
                          "+(?:for|at)" + S + "+(?P<value>" + _CURRENCY() + R"()\b)",
                      "purchase"));
    r.push_back(_rule("payment_for_entity",
                      R"(\b(?:I|we))" + S + "+(?P<trigger>paid|spent)" + S + "+(?P<value>" + _CURRENCY() + ")" + S +
                          "+(?:for|on)" + S + "+" + ent + to_end,
                      "payment"));
    // This can fire together with attribute_scalar: "My rent is $900" gives a payment row here and
    // a measurement row there. Both stay, because the rule name is part of the duplicate key.
    r.push_back(_rule("entity_cost_amount",
                      R"(\b(?:the|my|our|a|an))" + S + "+" + ent + S +
                          "+(?P<trigger>cost|costs|was priced at|is priced at|was|is)" + S + "+(?P<value>" +
                          _CURRENCY() + R"()\b)",
                      "payment"));
    // The entity is the action itself: "took me 3 hours to fix the sink" gives "fix the sink" with
    // the value "3 hours".
    r.push_back(_rule("duration_to_action",
                      R"(\b(?P<trigger>took))" + S + "+(?:me|us)" + S + "+(?P<value>" + _QUANTITY() + ")" + S +
                          "+to" + S + "+" + ent + to_end,
                      "activity"));
    r.push_back(_rule("entity_duration",
                      R"(\b(?:the|my|our|a|an))" + S + "+" + ent + S + "+(?P<trigger>took|lasted)" + S +
                          "+(?P<value>" + _QUANTITY() + R"()\b)",
                      "activity"));
    r.push_back(_rule("possess_count",
                      R"(\b(?:I|we))" + S + "+(?P<trigger>have|had|own|owned)" + S + "+(?P<value>" + _SCALAR() +
                          ")" + S + "+" + ent + to_end,
                      "possession", std::nullopt, "static"));
    r.push_back(_rule("attribute_scalar",
                      R"(\b(?:my|our))" + S + "+" + ent + S + "+(?P<trigger>is|was|reached|hit|became)" + S +
                          "+(?P<value>" + _SCALAR() + R"()\b)",
                      "measurement", std::nullopt, "static"));
    r.push_back(_rule("recurring_frequency",
                      R"(\b(?:I|we))" + S + "+" + ent + S + "+(?P<value>" + _NUMBER() + S + "+times?" + S +
                          "+(?:a|per|each|every)" + S + R"(+(?:day|week|month))\b)",
                      "activity", "repeat", "habitual"));
    return r;
  }();
  return rules;
}

// For "a\nb." the first run stops at a line feed with more text behind it and is dropped, so the
// only range is [2, 4). Each pass moves the position forward, which guarantees the loop ends.
std::vector<std::pair<std::size_t, std::size_t>> _sentences(std::string_view text) {
  // A hand-written scan of the sentence pattern, linear where the pattern
  // searched from every start of a long unterminated line is quadratic.
  // The run "[^.!?\n]+" stops at the first terminator or line feed, and
  // giving characters back never helps: a shorter run ends before a
  // character of the run itself, which is neither a closing mark nor the end.
  auto terminator = [](char c) { return c == '.' || c == '!' || c == '?'; };
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (terminator(text[pos]) || text[pos] == '\n') {
      ++pos;
      continue;
    }
    std::size_t q = pos;
    while (q < text.size() && !terminator(text[q]) && text[q] != '\n') ++q;
    if (q < text.size() && terminator(text[q])) {
      // The whole run of marks belongs to the sentence: "Hi there... ok" gives [0, 11) and [11,
      // 14).
      std::size_t end = q;
      while (end < text.size() && terminator(text[end])) ++end;
      out.emplace_back(pos, end);
      pos = end;
    } else if (q == text.size() || q + 1 == text.size()) {
      // "$" at the end, or before a line feed that ends the text.
      out.emplace_back(pos, q);
      pos = q;
    } else {
      pos = q;  // every start inside this run fails the same way
    }
  }
  return out;
}

// The disposition is judged on the whole sentence, not on the matched part, so all rows of one
// sentence share it.
std::string _status(std::string_view sentence) { return certification::claim_disposition(sentence); }

// The order of steps matters: the determiner is anchored to the start, so the outer blanks and
// marks must go first, and the cut at 120 can leave a trailing blank, hence the last trim. "the
// red bike -" becomes "red bike".
std::string _clean_entity(std::string_view text) {
  static const common::Regex space_run(kS + "+");
  static const common::Regex determiner("^(?:the|a|an|my|our)" + kS + "+", common::Regex::Options{.caseless = true});
  const std::string collapsed = space_run.replace_literal(text, " ");
  const std::string stripped(common::strip_chars(collapsed, " \t\r\n,;:.-"));
  const std::string bare = determiner.replace_literal(stripped, "", 1);
  return std::string(common::strip(common::cp_head(bare, 120)));
}

namespace {

struct Groups {
  std::size_t entity;
  std::size_t value;
  std::optional<std::size_t> trigger;  // the frequency rule has none
};

// Entry i belongs to rule i, so both tables must keep the same order and length. Each rule must
// name an entity and a value group; the trigger is looked up only when the pattern text contains
// it.
const std::vector<Groups>& rule_groups() {
  static const std::vector<Groups> groups = [] {
    std::vector<Groups> out;
    for (const FlashRule& rule : RULES()) {
      const bool has_trigger = rule.pattern.pattern().find("(?P<trigger>") != std::string::npos;
      out.push_back({rule.pattern.group_index("entity"), rule.pattern.group_index("value"),
                     has_trigger ? std::optional<std::size_t>(rule.pattern.group_index("trigger")) : std::nullopt});
    }
    return out;
  }();
  return groups;
}

}  // namespace

std::vector<FlashRow> extract_flash_rows(std::optional<std::string_view> user_text) {
  // Invalid bytes are dropped before anything is measured, so quotes and offsets all refer to the
  // cleaned text.
  const std::string text = common::drop_invalid_utf8(user_text.value_or(std::string_view{}));
  std::vector<FlashRow> rows;
  std::set<std::tuple<std::string, std::string, std::string, std::string>> seen;
  for (const auto& [from, to] : _sentences(text)) {
    const std::string sentence(common::strip(std::string_view(text).substr(from, to - from)));
    // Only the last mark decides: "Really!?" is skipped as a question, while "Really?!" is read as
    // a statement.
    if (sentence.empty() || sentence.back() == '?') continue;
    const common::CpIndex idx(sentence);
    std::optional<std::string> status;  // computed once per sentence, on its first row
    std::optional<std::string> lowered_sentence;
    for (std::size_t r = 0; r < RULES().size(); ++r) {
      const FlashRule& rule = RULES()[r];
      const auto [g_entity, g_value, g_trigger] = rule_groups()[r];
      for (const auto& m : rule.pattern.find_all(sentence)) {
        const std::string raw_entity(m.str(g_entity));
        const std::string entity = _clean_entity(raw_entity);
        const std::string raw_value(m.str(g_value));
        const std::string value(common::strip(raw_value));
        if (entity.empty() || value.empty()) continue;
        const std::string trigger = g_trigger && m.has(*g_trigger) ? std::string(m.str(*g_trigger)) : std::string();
        // The rule's name is the last resort, for a rule with neither a captured trigger nor a
        // predicate of its own.
        const std::string predicate =
            !trigger.empty() ? trigger : (rule.predicate && !rule.predicate->empty() ? *rule.predicate : rule.name);
        if (!lowered_sentence) lowered_sentence = common::lower(sentence);
        if (!seen.emplace(rule.name, common::lower(entity), common::lower(value), *lowered_sentence).second) continue;
        auto span = [&](std::size_t group, const std::string& raw) {
          const std::int64_t start = idx.cp(m.start(group));
          return FlashSpan{start, start + static_cast<std::int64_t>(common::cp_len(raw))};
        };
        if (!status) status = _status(sentence);
        // The trigger group is dereferenced only when the trigger text is non-empty, which implies
        // that the rule has such a group.
        rows.push_back(FlashRow{rule.event_type, *status, rule.aspect, entity, predicate, value, sentence, rule.name,
                                span(g_entity, raw_entity), span(g_value, raw_value),
                                trigger.empty() ? std::nullopt : std::optional<FlashSpan>(span(*g_trigger, trigger))});
      }
    }
  }
  return rows;
}

nlohmann::ordered_json flash_row_json(const FlashRow& row) {
  using Json = nlohmann::ordered_json;
  auto pair = [](const FlashSpan& s) { return Json::array({s.first, s.second}); };
  Json binding = Json::object();
  binding["entity"] = pair(row.entity_span);
  binding["value"] = pair(row.value_span);
  binding["trigger"] = row.trigger_span ? pair(*row.trigger_span) : Json(nullptr);
  // The ordered JSON type keeps insertion order, so the sequence of these assignments is the key
  // order of the output. Both date keys are written as null because no rule captures a date.
  Json out = Json::object();
  out["event_type"] = row.event_type;
  out["status"] = row.status;
  out["aspect"] = row.aspect;
  out["entity"] = row.entity;
  out["predicate"] = row.predicate;
  out["value"] = row.value;
  out["date"] = nullptr;
  out["date_phrase"] = nullptr;
  out["quote"] = row.quote;
  out["_flash_rule"] = row.flash_rule;
  out["_binding"] = std::move(binding);
  return out;
}

// Read straight from the rule table, so an added rule appears here by itself; "entity" and "value"
// are the same fixed words for each rule.
std::vector<std::pair<std::string, std::vector<std::string>>> rule_inventory() {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const FlashRule& rule : RULES()) out.push_back({rule.name, {rule.event_type, rule.aspect, "entity", "value"}});
  return out;
}

}  // namespace engine::memory::extractors
