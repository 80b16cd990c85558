/*
 * Reads transcripts, routine phrases and model replies with one shared table of patterns, and
 * looks up stored turns and aliases in the database. The routines that take free text turn an
 * absent value into empty text and drop invalid UTF-8 before matching, so a pattern sees
 * well-formed input. What can't be read comes back as no value, an empty object or empty text. The
 * row check is a template behind two overloads, so both JSON flavours follow the same rules.
 * Nothing here keeps state between calls except the patterns and vocabularies, which are built on
 * first use and then constant.
 */
#include "engine/memory/facts/fact_ingest/ingest_helpers.hpp"

#include <array>
#include <map>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "common/timefmt.hpp"
#include "engine/memory/base/readings/numeric_normalization.hpp"
#include "engine/memory/facts/fact_ledger/provenance.hpp"

namespace engine::memory::fact_ingest {

namespace {

using common::Regex;
namespace ex = engine::memory::readings;

constexpr Regex::Options kCaseless{.caseless = true};
// Dot-all lets a reasoning trace that runs over several lines match as one piece.
constexpr Regex::Options kCaselessDotall{.caseless = true, .dotall = true};
// Every \s of these patterns is the scripting world's white space, which
// PCRE2's \s is not (U+001C..U+001F).
const std::string kS(common::PY_SPACE);

// kS is followed directly by "*" or "+", so it must remain a single regex atom. The number-word
// pattern sits inside group 1 of the two frequency patterns and must add no capturing group of its
// own, because habitual_frequency reads the period from group 2.
struct Patterns {
  Regex turn{"^(user|assistant|system)" + kS + "*:" + kS + "*", kCaseless};
  // The plural "s" lies outside the group, so "mondays" and "monday" both capture "monday" and
  // count as one day.
  Regex weekday{R"(\b(monday|tuesday|wednesday|thursday|friday|saturday|sunday)s?\b)", kCaseless};
  // Broader than the frequency patterns: words such as "usually" mark a routine without saying how
  // often. A count in digits needs "times" here ("3 times a week"), while a number word may stand
  // directly before the period ("twice a week").
  Regex habitual_cue{R"(\b(every|each))" + kS +
                         R"(+(day|morning|afternoon|evening|night|week|weekend|month|monday|tuesday|wednesday|thursday|friday|saturday|sunday|other)" +
                         kS + R"(+day)\b|\b(usually|typically|regularly|routinely|normally|daily|weekly|monthly)\b|\b(mondays|tuesdays|wednesdays|thursdays|fridays|saturdays|sundays)\b|\b(\d+(?:\.\d+)?|)" +
                         ex::NUMBER_WORD_PATTERN() + ")" + kS + "+times?" + kS + "+(?:a|per|each|every)" + kS +
                         R"(+(?:day|week|month)\b|\b()" + ex::NUMBER_WORD_PATTERN() + ")" + kS +
                         "+(?:a|per|each|every)" + kS + R"(+(?:day|week|month)\b|\bevery)" + kS + "+other" + kS +
                         R"(+week\b|\b(?:every)" + kS + R"(+weekday|on)" + kS + R"(+weekdays)\b)",
                     kCaseless};
  // Each side is one or two words of at least three letters, and an article after the connector is
  // skipped: "bread and the milk" yields "bread" and "milk", while "tv and radio" yields nothing
  // because "tv" is too short.
  Regex conj{R"(\b([a-z][a-z'-]{2,}(?:)" + kS + R"(+[a-z][a-z'-]{2,})?))" + kS + R"(*(?:,|\band\b|\bplus\b|\bas well as\b))" + kS + "*(?:a" + kS + "+|an" + kS + "+|the" + kS +
                 R"(+)?([a-z][a-z'-]{2,}(?:)" + kS + R"(+[a-z][a-z'-]{2,})?))",
             kCaseless};
  Regex fence{"```(?:json)?|```", kCaseless};
  // The lazy match ends at the nearest closing tag, so text between two traces survives.
  Regex think{"<think>.*?</think>", kCaselessDotall};
  Regex braces{R"(\{.*\})", Regex::Options{.dotall = true}};
  // habitual_frequency works on lower-cased text and uses no flag.
  Regex freq_count{R"(\b(\d+(?:\.\d+)?|)" + ex::NUMBER_WORD_PATTERN() + ")" + kS + "*(?:times?)?" + kS +
                   "+(?:a|per|each|every)" + kS + R"(+(day|week|month)\b)"};
  // «twice weekly», «3 times monthly»: a count before an adverb of period.
  Regex freq_adverb{R"(\b(\d+(?:\.\d+)?|)" + ex::NUMBER_WORD_PATTERN() + ")" + kS + "*(?:times?" + kS +
                    R"(+)?(daily|weekly|monthly)\b)"};
  Regex every_other_week{R"(\bevery)" + kS + "+other" + kS + R"(+week\b)"};
  Regex weekdays{R"(\b(?:every)" + kS + R"(+weekday|on)" + kS + R"(+weekdays)\b)"};
  Regex every_other{R"(\bevery)" + kS + "+other" + kS + R"(+day\b)"};
  Regex every_day{R"(\b(every)" + kS + R"(+(day|morning|afternoon|evening|night)|daily)\b)"};
  Regex weekend{R"(\b(every)" + kS + "+weekend|on" + kS + R"(+weekends)\b)"};
  Regex weekly{R"(\b(weekly|every)" + kS + R"(+week)\b)"};
  Regex monthly{R"(\b(monthly|every)" + kS + R"(+month)\b)"};
};

// Building the table on the first call compiles the patterns once and hands every caller the same
// constant object.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

std::string_view text_or_empty(std::optional<std::string_view> t) { return t.value_or(std::string_view{}); }

// The text of a JSON member that must be text; nullopt for any other type.
template <class J>
std::optional<std::string> member_text(const J& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->template get<std::string>();
}

template <class J>
bool valid_row(const J& r) {
  if (!r.is_object()) return false;
  for (const char* key : {"entity", "quote"}) {
    auto it = r.find(key);
    // A missing member counts as empty; a present one must be text.
    if (it == r.end() || !it->is_string() || common::strip(it->template get_ref<const std::string&>()).empty())
      return false;
  }
  // A member of another JSON type reads as no value, so it fails the row instead of throwing. The
  // vocabulary match is exact: "Purchase" is refused where "purchase" passes.
  const auto type = member_text(r, "event_type");
  const auto status = member_text(r, "status");
  return type && _EVENT_TYPES().count(*type) && status && _STATUSES().count(*status);
}

}  // namespace

const std::set<std::string>& _EVENT_TYPES() {
  static const std::set<std::string> s = {"activity", "appointment", "consumption",  "measurement", "other",
                                          "payment",  "plan",        "possession",   "preference_statement",
                                          "purchase", "recommendation", "statement", "task", "travel"};
  return s;
}

const std::set<std::string>& _STATUSES() {
  static const std::set<std::string> s = {"cancelled", "hypothetical", "negated", "planned", "realized", "recommended"};
  return s;
}

const std::set<std::string>& _ASPECTS() {
  static const std::set<std::string> s = {"episodic", "habitual", "static"};
  return s;
}

// Lines collect in a buffer until the next marker closes the turn. "Hi", "user: a", "b",
// "Assistant: c" on four lines give unattributed "Hi", user "a\nb" and assistant "c".
std::vector<Turn> split_turns(std::optional<std::string_view> raw_text) {
  std::vector<Turn> turns;
  std::string role = "unattributed";
  std::vector<std::string> buffer;
  auto close = [&] {
    std::string joined;
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      if (i) joined += '\n';
      joined += buffer[i];
    }
    const auto content = common::strip(joined);
    if (!content.empty()) turns.push_back({role, std::string(content)});
  };
  for (const auto& line : common::splitlines(common::drop_invalid_utf8(text_or_empty(raw_text)))) {
    if (auto m = patterns().turn.match(line)) {
      // Must run before the role changes, because close() reads the current role and the buffered
      // lines belong to the previous speaker.
      close();
      role = common::lower(m->str(1));
      // Replaces the old buffer with what follows the colon, so the marker itself is not part of
      // the content.
      buffer.assign(1, line.substr(m->end()));
    } else {
      buffer.push_back(line);
    }
  }
  close();
  return turns;
}

// The checks run from explicit counts to looser cues and the first hit wins: "3 times a week, on
// mondays" gives 3, not 1. Daily counts are turned into weekly ones, so "twice a day" gives 2 * 7
// = 14 per_week.
std::optional<Frequency> habitual_frequency(std::optional<std::string_view> text) {
  const auto& p = patterns();
  const std::string t = common::lower(common::drop_invalid_utf8(text_or_empty(text)));
  if (auto m = p.freq_count.search(t)) {
    std::optional<double> count = common::parse_float(m->str(1));
    if (!count) count = ex::parse_number_words(m->str(1));
    if (!count) return std::nullopt;
    const auto period = m->str(2);
    if (period == "day") return Frequency{*count * 7, "per_week"};
    if (period == "week") return Frequency{*count, "per_week"};
    return Frequency{*count, "per_month"};
  }
  // Has to precede the plain weekly and monthly checks, which would read "twice weekly" as 1.
  if (auto m = p.freq_adverb.search(t)) {
    std::optional<double> count = common::parse_float(m->str(1));
    if (!count) count = ex::parse_number_words(m->str(1));
    // An unreadable count is not final here; the period word may still match a check below.
    if (count) {
      const auto period = m->str(2);
      if (period == "daily") return Frequency{*count * 7, "per_week"};
      return Frequency{*count, period == "weekly" ? "per_week" : "per_month"};
    }
  }
  if (p.every_other.contains(t)) return Frequency{3.5, "per_week"};
  if (p.every_other_week.contains(t)) return Frequency{0.5, "per_week"};
  if (p.weekdays.contains(t)) return Frequency{5.0, "per_week"};
  if (p.every_day.contains(t)) return Frequency{7.0, "per_week"};
  // The set counts distinct days, so "mondays and wednesdays, mostly mondays" gives 2. No routine
  // cue is required: "met on monday" gives 1 per_week, and is_habitual is the separate test for a
  // cue.
  std::set<std::string> days;
  for (const auto& m : p.weekday.find_all(t)) days.insert(common::lower(m.str(1)));
  if (!days.empty()) return Frequency{static_cast<double>(days.size()), "per_week"};
  if (p.weekend.contains(t)) return Frequency{1.0, "per_week"};
  if (p.weekly.contains(t)) return Frequency{1.0, "per_week"};
  if (p.monthly.contains(t)) return Frequency{1.0, "per_month"};
  return std::nullopt;
}

bool is_habitual(std::optional<std::string_view> text) {
  return patterns().habitual_cue.contains(common::drop_invalid_utf8(text_or_empty(text)));
}

nlohmann::ordered_json parse_llm_json(std::optional<std::string_view> raw) {
  const auto& p = patterns();
  // Traces go first, because a brace inside one would otherwise become the start of the span
  // searched below.
  std::string s = p.think.replace_literal(common::drop_invalid_utf8(text_or_empty(raw)), "");
  s = std::string(common::strip(p.fence.replace_literal(s, "")));
  const auto m = p.braces.search(s);
  if (!m) return nlohmann::ordered_json::object();
  try {
    auto parsed = common::parse_json(m->str());
    if (parsed.is_object()) return parsed;
  } catch (const common::JsonDecodeError&) {
  }
  return nlohmann::ordered_json::object();
}

std::string conjunction_hint(std::optional<std::string_view> text, std::int64_t cap) {
  std::vector<std::string> pairs;
  const std::string t = common::drop_invalid_utf8(text_or_empty(text));
  for (const auto& m : patterns().conj.find_all(t)) {
    const auto a = common::strip(m.str(1));
    const auto b = common::strip(m.str(2));
    // Pairs with equal sides, such as "Tea and tea", are dropped and do not count towards the cap.
    if (common::lower(a) != common::lower(b))
      pairs.push_back("['" + std::string(a) + "' + '" + std::string(b) + "']");
    if (static_cast<std::int64_t>(pairs.size()) >= cap) break;
  }
  if (pairs.empty()) return "";
  std::string out = "DETECTED CONJUNCTIONS (each side needs its OWN row): ";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += ' ';
    out += pairs[i];
  }
  return out + "\n";
}

bool _valid_row(const nlohmann::json& r) { return valid_row(r); }
bool _valid_row(const nlohmann::ordered_json& r) { return valid_row(r); }

// Quote and contents are compared in the same normal form, and each turn is searched alone, so a
// quote running across two turns is not found. Ids without a stored row are skipped. A quote whose
// normal form is empty matches the first user turn, or the first other turn if there is no user
// turn.
std::pair<std::optional<std::int64_t>, std::optional<std::string>> _locate_turn(
    core::Connection& conn, std::string_view, std::string_view quote, const std::vector<std::int64_t>& turn_ids) {
  const std::string q = fact_ledger::_norm_ws(quote);
  struct Stored {
    std::int64_t id;
    std::string role;
    std::string content;
  };
  std::vector<Stored> turns;
  for (const auto id : turn_ids) {
    auto row = conn.query_one("SELECT role, content FROM fl_turns WHERE turn_id = ?", {id});
    if (!row) continue;
    turns.push_back({id, (*row)[0].opt_text().value_or(""), fact_ledger::_norm_ws((*row)[1].opt_text().value_or(""))});
  }
  // A user turn wins even when an earlier turn of another role holds the same words: with turn 1
  // by the assistant and turn 2 by the user, the answer is turn 2.
  for (const bool user_pass : {true, false}) {
    for (const auto& t : turns) {
      if ((t.role == "user") != user_pass) continue;
      if (t.content.find(q) != std::string::npos) return {t.id, t.role};
    }
  }
  return {std::nullopt, std::nullopt};
}

// Follows one alias step only: with a mapped to b and b mapped to c, "a" gives "b". A canonical
// that is found is returned as stored, without further trimming or lower-casing.
std::string _canon(core::Connection& conn, std::string_view entity, std::string_view project_id) {
  const std::string e = common::lower(common::strip(entity));
  auto v = conn.scalar(
      "SELECT canonical FROM fl_entity_aliases WHERE alias = ? AND COALESCE(project_id, 'default') = ? "
      "ORDER BY canonical LIMIT 1",
      {e, std::string(project_id)});
  if (v && !v->is_null()) return v->as_text();
  return e;
}

}  // namespace engine::memory::fact_ingest
