/*
 * Checks the number in an answer against the numbers found in the source turns of the rows it
 * cites, and reports six yes/no features with matching reasons. The answer is parsed first, and
 * the turns are loaded only if it states a number. Indexed anchors from those turns then supply
 * the values for the derivation, sum and contradiction checks, with units compared in canonical
 * form. The connection overload only adds a loader and hands over to the other one. Both finish in
 * one record builder that pairs flags with feature names by position.
 */
#include "engine/memory/plans/answer_evidence/numeric_integrity.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "engine/memory/plans/answer_evidence/numeric_answer.hpp"
#include "engine/memory/facts/certification/anchor_index.hpp"
#include "engine/memory/facts/fact_ledger/support_scope.hpp"
#include "engine/memory/facts/fact_ledger/unit_shape.hpp"

namespace engine::memory::answer_evidence {

namespace {

using Json = nlohmann::ordered_json;

// Words under three characters are missing here because `_tokens` drops them by length. The lookup
// happens before a trailing "s" is cut, so "has", "was" and "this" must be listed whole.
const std::set<std::string, std::less<>>& token_stop() {
  static const std::set<std::string, std::less<>> stop{"and",  "did",  "for",  "from", "had",  "has",
                                                       "have", "many", "much", "that", "the",  "this",
                                                       "was",  "were", "what", "when", "where", "with"};
  return stop;
}

// Upper case, because the operation is upper-cased before the lookup. An operation outside this
// set skips the derivation check and counts as derivable.
const std::set<std::string, std::less<>>& raw_algebra_operations() {
  static const std::set<std::string, std::less<>> ops{"COUNT", "SUM", "AVG", "DIFF"};
  return ops;
}

// Lower case, because the caller's label is trimmed and case-folded before the lookup.
const std::set<std::string, std::less<>>& closed_scope_labels() {
  static const std::set<std::string, std::less<>> labels{"complete", "closed", "fully_enumerated", "indexed_closed"};
  return labels;
}

// Searched anywhere in the question. A hit makes the sum check strict: the answer must then equal
// the full sum of the values, not just one of them.
const common::Regex& sum_all_question() {
  static const common::Regex re(
      common::with_py_space(
          R"((?:total of all (?:the )?numbers(?:\s+mentioned)?|sum of all (?:the )?numbers|all the numbers (?:mentioned )?in the text|total of (?:all )?the numbers mentioned|sum every numeric quantity|every numeric quantity that appears|sum of every (?:number|numeric)))"),
      common::Regex::Options{.caseless = true});
  return re;
}

// A unit an absence question may name.
bool absence_unit_accepted(std::string_view unit) {
  static const std::set<std::string, std::less<>> symbols{"%", "\u00a5", "\u00a3", "\u20ac", "$"};
  static const std::set<std::string, std::less<>> words{"jpy", "pct", "usd", "eur", "gbp", "percent"};
  return symbols.contains(unit) || words.contains(common::casefold(unit)) || fact_ledger::is_unit_surface(unit);
}

// Answer and anchor units both pass through here before they are compared, so two spellings of one
// unit land on the same code. No unit stays no unit, and two such values compare equal.
std::optional<std::string> canonical_unit_of(const std::optional<std::string>& shape) {
  if (!shape) return std::nullopt;
  return fact_ledger::canonical_optional_unit(std::optional<std::string_view>(*shape));
}

// Whether an anchor without a unit is a part of a day written in numbers
// («on 3/5», «2024-04-07»): a day, never a second value of an amount.
bool part_of_numeric_day(const certification::IndexedAnchor& a) {
  // An amount with a unit is never taken for a day, whatever stands beside it.
  if (a.unit_shape) return false;
  // The span counts code points, so the text is widened before it is indexed; byte offsets would
  // drift after the first non-ASCII character.
  const std::u32string text = common::to_u32(a.raw_context);
  const auto [start, end] = a.source_span;
  if (start < 0 || end < start || static_cast<std::size_t>(end) > text.size()) return false;
  const auto digit = [&](std::int64_t at) {
    return at >= 0 && static_cast<std::size_t>(at) < text.size() && text[at] >= U'0' && text[at] <= U'9';
  };
  const auto joint = [&](std::int64_t at) {
    return at >= 0 && static_cast<std::size_t>(at) < text.size() && (text[at] == U'/' || text[at] == U'-');
  };
  // A slash or hyphen must touch the number and have a digit on its far side. In "on 3/5" the 3
  // has the span [3, 4): position 4 is "/" and position 5 a digit, so it qualifies; the 5
  // qualifies by looking back the same way.
  return (joint(start - 1) && digit(start - 2)) || (joint(end) && digit(end + 1));
}

// `values` must follow the order of `NUMERIC_INTEGRITY_KEYS`, since the two are joined by index.
// Features are filled in either case, but out of scope the per-feature reasons give way to one
// fixed text.
LocalNumericIntegrity make_record(const bool (&values)[6], bool in_scope) {
  LocalNumericIntegrity out;
  for (int k = 0; k < 6; ++k) {
    out.features[NUMERIC_INTEGRITY_KEYS[k]] = values[k];
    if (in_scope) out.local_reasons.push_back(std::string(NUMERIC_INTEGRITY_KEYS[k]) + ":" + (values[k] ? "True" : "False"));
  }
  if (!in_scope) out.local_reasons = {"numeric integrity out of scope"};
  return out;
}

}  // namespace

// Three ids give "?,?,?" and zero gives an empty string. The caller must bind exactly `n` values
// for these marks.
std::string in_list_placeholders(std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t k = 0; k < n; ++k) out += k ? ",?" : "?";
  return out;
}

// The tolerance is the larger of `eps` and a billionth of the larger magnitude, so rounding in big
// sums does not break equality: around 1,000,000 a gap of 0.001 passes even with a tiny `eps`. The
// floor of 1.0 keeps the relative part from vanishing near zero.
bool _close(double left, double right, double eps) {
  const double scale = std::max({std::fabs(left), std::fabs(right), 1.0});
  return std::fabs(left - right) <= std::max(eps, 1e-09 * scale);
}

// COUNT may match either the number of cited rows or the number of values, so it is settled before
// the empty test and can hold without values. The other operations need at least one value, and
// SUM, AVG and DIFF also accept a target that restates a single value.
bool _raw_derivable(std::string_view operation, double target, const std::vector<double>& values,
                    std::int64_t support_count) {
  if (operation == "COUNT")
    return _close(target, static_cast<double>(support_count)) || _close(target, static_cast<double>(values.size()));
  if (values.empty()) return false;
  const auto any_single = [&] {
    return std::any_of(values.begin(), values.end(), [&](double v) { return _close(target, v); });
  };
  double sum = 0.0;
  for (const double v : values) sum += v;
  if (operation == "SUM") return _close(target, sum) || any_single();
  if (operation == "AVG") return _close(target, sum / static_cast<double>(values.size())) || any_single();
  if (operation == "DIFF") {
    for (std::size_t i = 0; i < values.size(); ++i)
      for (std::size_t j = i + 1; j < values.size(); ++j) {
        // The difference is later minus earlier, or its size. Values 10 then 4 accept both -6 and
        // 6, while 4 then 10 accept 6 but not -6.
        const double d = values[j] - values[i];
        if (_close(target, d) || _close(target, std::fabs(d))) return true;
      }
    return any_single();
  }
  return true;
}

// Splits on every byte that is not an ASCII letter, digit or underscore after case folding. Length
// is tested before the final "s" is trimmed, so "miles" gives "mile" and "gas" still gives "ga".
std::set<std::string> _tokens(std::optional<std::string_view> value) {
  const std::string folded = common::casefold(value.value_or(std::string_view{}));
  std::set<std::string> out;
  const auto token_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
  std::size_t pos = 0;
  while (pos < folded.size()) {
    if (!token_char(folded[pos])) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    while (pos < folded.size() && token_char(folded[pos])) ++pos;
    if (pos - start < 3) continue;
    std::string match = folded.substr(start, pos - start);
    if (token_stop().contains(match)) continue;
    while (!match.empty() && match.back() == 's') match.pop_back();
    out.insert(std::move(match));
  }
  return out;
}

std::set<std::string> _support_sessions(core::Connection& conn, const std::vector<std::int64_t>& cited_ids,
                                        std::string_view project_id) {
  std::set<std::string> out;
  if (cited_ids.empty()) return out;
  std::vector<core::Value> params(cited_ids.begin(), cited_ids.end());
  // The project id goes last because its placeholder follows the id list in the statement. Rows
  // with a null project match "default".
  params.emplace_back(project_id);
  for (const auto& row : conn.query("SELECT DISTINCT session_id FROM fl_fact_events WHERE event_id IN (" +
                                        in_list_placeholders(cited_ids.size()) +
                                        ") AND COALESCE(project_id,'default')=?",
                                    core::Params(std::move(params))))
    if (!row[0].is_null()) out.insert(row[0].type() == core::Value::Type::text ? row[0].as_text()
                                                                                   : std::to_string(row[0].as_int()));
  return out;
}

Json supporting_turns(core::Connection& conn, const std::vector<std::int64_t>& support_ids) {
  const std::vector<std::optional<std::int64_t>> ids(support_ids.begin(), support_ids.end());
  Json turns = Json::array();
  for (const auto& t : fact_ledger::scope_turns_from_support(&conn, ids))
    turns.push_back(Json{{"turn_id", t.turn_id}, {"role", t.role}, {"content", t.content}, {"session_id", t.session_id}});
  return turns;
}

LocalNumericIntegrity collect_numeric_integrity(core::Connection& conn, std::optional<std::string_view> answer,
                                                const std::vector<std::int64_t>& support_ids,
                                                const NumericIntegrityOptions& options) {
  // Filled on the first load and reused for the rest of the call. The loader returns a reference
  // into it, so it must outlive the inner call.
  std::optional<Json> loaded;
  return collect_numeric_integrity(answer, support_ids, options, [&]() -> const Json& {
    if (!loaded) loaded = supporting_turns(conn, support_ids);
    return *loaded;
  });
}

LocalNumericIntegrity collect_numeric_integrity(std::optional<std::string_view> answer,
                                                const std::vector<std::int64_t>& support_ids,
                                                const NumericIntegrityOptions& options, const SupportingTurns& load) {
  const std::string op = common::upper(options.operation.value_or(""));
  const ParsedAnswer parsed = parse_numeric_answer(answer);
  // An answer without a number, or one containing "don't know" even beside a number, ends here
  // before any turn is loaded.
  if (!parsed.value || common::casefold(answer.value_or(std::string_view{})).find("don't know") != std::string::npos)
    return make_record({true, true, false, true, true, true}, false);

  const Json& turns = load();
  std::vector<certification::IndexedAnchor> anchors;
  for (auto& a : certification::build_anchor_index(turns, "local-certificate"))
    if (a.disposition == "indexed") anchors.push_back(std::move(a));

  // Without a unit in the answer, values of every unit are kept; with one, only anchors of the
  // same canonical unit count.
  const auto answer_unit = canonical_unit_of(parsed.unit_shape);
  std::vector<double> values;
  for (const auto& a : anchors)
    if (!answer_unit || canonical_unit_of(a.unit_shape) == answer_unit) values.push_back(a.value);

  // Looks at all indexed anchors, not the unit-filtered values. An answer in hours over turns that
  // hold only dollar amounts has scope, yet no values to derive a SUM from.
  const bool raw_scope_present = !turns.empty() && !anchors.empty();
  const double target = *parsed.value;
  // A row cited twice counts once: ids 7, 7, 9 support a COUNT of 2.
  const std::set<std::int64_t> distinct(support_ids.begin(), support_ids.end());
  const bool raw_answer_derivable = !raw_algebra_operations().contains(op) ||
                                    _raw_derivable(op, target, values, static_cast<std::int64_t>(distinct.size())) ||
                                    (op == "COUNT" && options.occurrences &&
                                     _close(target, static_cast<double>(*options.occurrences)));
  const bool sum_all = op == "SUM" && sum_all_question().contains(options.question);
  double raw_sum = 0.0;
  for (const double v : values) raw_sum += v;
  // Stricter than derivability when the question asks for every number: with values 10, 20 and 30
  // an answer of 30 is derivable as a single value, but only 60 is consistent.
  const bool raw_sum_consistent = !sum_all || (!values.empty() && _close(target, raw_sum));

  bool contradiction_free = true;
  if (op == "SUM" || op == "AVG") {
    // Grouped by turn and canonical unit, so different amounts conflict only when one turn states
    // both in the same unit. Units other than the answer's are checked too.
    std::map<std::pair<std::string, std::optional<std::string>>, std::vector<double>> groups;
    for (const auto& a : anchors)
      if (!part_of_numeric_day(a)) groups[{a.turn_id, canonical_unit_of(a.unit_shape)}].push_back(a.value);
    const auto read_whole = [&](const std::string& turn, double v) {
      const auto it = options.read_values.find(turn);
      return it != options.read_values.end() &&
             std::any_of(it->second.begin(), it->second.end(), [&](double r) { return _close(r, v); });
    };
    for (const auto& [key, group] : groups) {
      // A group is exempt only when each of its values is among those the caller lists as read for
      // that turn; one unlisted value puts the whole group back under the pairwise test.
      if (std::all_of(group.begin(), group.end(), [&](double v) { return read_whole(key.first, v); })) continue;
      for (std::size_t i = 0; i < group.size() && contradiction_free; ++i)
        for (std::size_t j = i + 1; j < group.size(); ++j)
          if (!_close(group[i], group[j])) {
            // One turn with $40 and $50 clears the flag, while $40 stated twice does not. The
            // outer loop tests the flag as well, so no further pairs are compared.
            contradiction_free = false;
            break;
          }
    }
  }

  const std::string completeness = common::casefold(common::strip(options.scope_completeness.value_or("")));
  // Any one of the three options asks for the absence check; with none set the flag stays true
  // untested. A unit that is present but empty triggers the check without being judged itself.
  const bool requested = !completeness.empty() || options.unit_shape || options.absence_target;
  bool absence_scope_valid = true;
  if (requested) {
    absence_scope_valid = !turns.empty();
    if (!completeness.empty()) absence_scope_valid = absence_scope_valid && closed_scope_labels().contains(completeness);
    if (options.unit_shape && !options.unit_shape->empty())
      absence_scope_valid = absence_scope_valid && absence_unit_accepted(common::strip(*options.unit_shape));
  }
  return make_record({raw_scope_present, raw_answer_derivable, sum_all, raw_sum_consistent, contradiction_free,
                      absence_scope_valid},
                     true);
}

}  // namespace engine::memory::answer_evidence
