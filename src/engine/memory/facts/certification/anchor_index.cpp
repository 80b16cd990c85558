/*
 * Turns every number mention in an array of turns into one observation row, and checks, sorts and
 * hashes such rows. The builder cleans a turn's text, lists its mentions, then makes one TurnText
 * whose code-point index and date spans serve all of them; unit, context and disposition are each
 * read from it. The single-mention functions run the same internal helpers, so for the same text,
 * span and role they agree with the built rows. Sorting, hashing and the binding guard work on the
 * JSON row form. Between calls nothing is kept but constant tables.
 */
#include "engine/memory/facts/certification/anchor_index.hpp"

#include <algorithm>

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "engine/memory/facts/fact_ledger/unit_shape.hpp"

namespace engine::memory::certification {

namespace {

using common::Regex;
using readings::AnchorMention;
using Json = nlohmann::ordered_json;

constexpr Regex::Options kCaseless{.caseless = true};
const std::string kS(common::PY_SPACE);

struct Patterns {
  Regex date_or_time{R"(\b\d{4}-\d{2}-\d{2}\b|\b\d{1,2}:\d{2}\b|\b(?:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[a-z]*)" +
                         kS + R"(+\d{1,2}\b)",
                     kCaseless};
  Regex token_after{kS + "*([^" + std::string(common::PY_SPACE_SET) + ",.;:!?]+)"};
  Regex word_num_only{R"(^[A-Za-z][A-Za-z\-]*$)"};
  // The word after "of" decides: "one of the" is partitive, while in "one of 12" nothing listed
  // follows, so that "one" stays a number.
  Regex one_of_partitive_after{"^" + kS + "+of" + kS +
                                   R"(+(?:the|a|an|our|their|his|her|its|these|those|my|your|us|them|you|me|this|that|some|any|many|few|several|whom|which|who|whose)\b)",
                               kCaseless};
  // The closing $ ties the determiner to the mention: only whitespace may stand between the two.
  Regex before_dummy_one{R"(\b(no|every|any|this|that))" + kS + "+$", kCaseless};
  Regex after_one_rel{"^" + kS + R"(+(who|that|which|whom)\b)", kCaseless};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

const std::vector<std::string>& forbidden_fields() {
  static const std::vector<std::string> f = {"accepted", "bearer", "bearer_text", "binding",
                                             "entity", "gold_binding", "ledger_event_id", "measure_role"};
  return f;  // sorted, as the guard's message lists them
}

// One turn's text with what every mention of it needs, computed once.
struct TurnText {
  // A view, not a copy: the string passed in must outlive this object, which is why callers keep
  // the cleaned text in a named local.
  std::string_view text;
  common::CpIndex idx;
  // Must stay declared after idx: members are initialised in declaration order, and the spans are
  // computed with idx.
  std::vector<CpSpan> date_spans;

  explicit TurnText(std::string_view t) : text(t), idx(t), date_spans(date_time_spans(t, idx)) {}

  // text[from:to] in code points, clamped.
  std::string_view slice(std::int64_t from, std::int64_t to) const {
    // Clamping lets callers ask for windows past either end: with 10 code points, slice(8, 32)
    // gives [8, 10). Cuts fall on code-point borders, so a multi-byte character is never split.
    from = std::clamp<std::int64_t>(from, 0, idx.size());
    to = std::clamp<std::int64_t>(to, 0, idx.size());
    if (to <= from) return {};
    return text.substr(idx.byte(from), idx.byte(to) - idx.byte(from));
  }
};

// Only "one" and "ones" can be ruled out here; any other word, such as "twelve" or "twenty-one",
// passes every test and returns false. Surrounding punctuation is stripped first, so "one," is
// still recognised. An invalid span also returns false, meaning "not ruled out", so range checks
// remain the caller's job.
bool non_magnitude_word(const TurnText& t, std::string_view mention_raw, std::int64_t start, std::int64_t end) {
  const auto raw = common::strip_chars(common::strip(mention_raw), ".,;:!?");
  const auto& p = patterns();
  if (raw.empty() || !p.word_num_only.full_match(raw)) return false;
  if (start < 0 || end > t.idx.size() || start >= end) return false;
  const std::string low = common::lower(raw);
  const std::string_view after = t.slice(end, end + 48);
  // For "no one came" the mention is [3, 6), so this window is [0, 3), "no ", and the determiner
  // pattern matches.
  const std::string_view before = t.slice(std::max<std::int64_t>(0, start - 16), start);
  if (low == "one" && p.one_of_partitive_after.match(after)) return true;
  if (low == "one" && p.before_dummy_one.search(before)) return true;
  if ((low == "one" || low == "ones") && p.after_one_rel.match(after)) return true;
  return false;
}

// The role is lower-cased but not trimmed: "User" counts as the user side, "user " does not.
bool user_side(std::optional<std::string_view> role) {
  if (!role || role->empty()) return true;
  const std::string r = common::lower(*role);
  return r == "user" || r == "human" || r == "customer";
}

// The magnitude test after its role step (which a turn answers once).
bool magnitude_of_user_span(const TurnText& t, std::optional<std::string_view> raw, std::int64_t start,
                            std::int64_t end) {
  const auto stripped = common::strip(raw.value_or(std::string_view{}));
  if (stripped.empty()) return false;
  if (!(0 <= start && start < end && end <= t.idx.size())) return false;
  // Only full containment excludes. In "at 10:30" the time spans [3, 8), so "10" at [3, 5) is no
  // magnitude; a mention reaching beyond the date span is kept.
  for (const auto& [ds, de] : t.date_spans)
    if (ds <= start && end <= de) return false;
  return !non_magnitude_word(t, stripped, start, end);
}

// The first hit wins: a currency sign opening the surface, a percent sign anywhere in it, a
// currency sign within the two code points before it, then the token after it. So "$ 40 kg" yields
// the currency even when the surface is just "40".
std::optional<std::string> unit_shape(const TurnText& t, const AnchorMention& m) {
  static constexpr std::string_view kSigns[] = {"$", "\u20ac", "\u00a3", "\u00a5"};
  const std::string_view raw = m.raw;
  for (const auto sign : kSigns)
    if (raw.substr(0, sign.size()) == sign) return fact_ledger::canonical_unit(sign);
  if (raw.find('%') != std::string_view::npos) return "percent";
  const std::string_view prefix = t.slice(std::max<std::int64_t>(0, m.anchor_start - 2), m.anchor_start);
  for (const auto sign : kSigns)
    if (prefix.find(sign) != std::string_view::npos) return fact_ledger::canonical_unit(sign);
  const std::string_view rest = t.slice(m.anchor_end, m.anchor_end + 24);
  const auto tok = patterns().token_after.match(rest);
  if (!tok) return std::nullopt;
  std::string_view token = tok->str(1);
  // The pattern already stops at the other marks, so in practice this drops closing brackets: "(5
  // kg)" gives the token "kg)" and then "kg".
  while (!token.empty() && std::string_view(".,;:)").find(token.back()) != std::string_view::npos)
    token.remove_suffix(1);
  // Known units are accepted before the length limits below, which apply only to tokens that
  // merely look like units: there a single character, or an all-letter word of four or more, is
  // too likely to be ordinary text.
  if (fact_ledger::is_unit_surface(token)) return fact_ledger::canonical_unit(token);
  if (!fact_ledger::is_unit_shaped_token(token)) return std::nullopt;
  const auto len = common::cp_len(token);
  if (common::isalpha(token) && len >= 4) return std::nullopt;
  if (len == 1) return std::nullopt;
  return fact_ledger::canonical_unit(token);
}

std::string raw_context(const TurnText& t, std::int64_t start, std::int64_t end, std::int64_t radius) {
  return std::string(t.slice(std::max<std::int64_t>(0, start - radius), end + radius));
}

// An empty surface is "unresolved" whatever the role. A blank but non-empty one fails the
// magnitude test instead and is "excluded-by-policy", the same label that other roles and date
// parts get.
std::string disposition(bool user, const TurnText& t, const AnchorMention& m) {
  if (m.raw.empty()) return "unresolved";
  return user && magnitude_of_user_span(t, m.raw, m.anchor_start, m.anchor_end) ? "indexed" : "excluded-by-policy";
}

// The text form of a turn field: texts as they are, anything else as the
// scripting world's str() shows it (17, True, 1.5).
std::string text_form(const Json& v) { return v.is_string() ? v.get<std::string>() : common::py_repr(v); }

// Returns a pointer into the turn, valid only while the turn is, or null for an unset value. That
// is what makes an empty "turn_id" fall back to "id" and an empty "content" to "text".
const Json* present(const Json& turn, const char* key) {
  const auto it = turn.find(key);
  if (it == turn.end() || !common::is_set(*it)) return nullptr;
  return &*it;
}

// Stops at the first offending row but names all of its forbidden fields. Only top-level keys are
// looked at.
template <class Rows, class RowOf>
void check_binding_fields(const Rows& rows, RowOf row_of) {
  for (const auto& r : rows) {
    const Json row = row_of(r);
    std::vector<std::string> found;
    for (const auto& name : forbidden_fields())
      if (row.contains(name)) found.push_back("'" + name + "'");
    if (found.empty()) continue;
    std::string msg = "binding fields leaked into index: [";
    for (std::size_t i = 0; i < found.size(); ++i) msg += (i ? ", " : "") + found[i];
    throw AssertionError(msg + "]");
  }
}

}  // namespace

const common::Regex& _DATE_OR_TIME() { return patterns().date_or_time; }

// The regex reports byte offsets, while mentions count code points. In "é 10:30" the match is
// bytes [3, 8) and becomes [2, 7).
std::vector<CpSpan> date_time_spans(std::string_view text, const common::CpIndex& idx) {
  std::vector<CpSpan> spans;
  for (const auto& m : patterns().date_or_time.find_all(text)) spans.emplace_back(idx.cp(m.start()), idx.cp(m.end()));
  return spans;
}

const std::set<std::string>& DISPOSITIONS() {
  static const std::set<std::string> s = {"indexed", "excluded-by-policy", "unresolved"};
  return s;
}

// Missing unit and date are written as null rather than left out, so all rows share the same keys.
Json IndexedAnchor::to_dict() const {
  return Json{{"value", value},
              {"unit_shape", unit_shape ? Json(*unit_shape) : Json(nullptr)},
              {"source_span", Json::array({source_span.first, source_span.second})},
              {"turn_id", turn_id},
              {"role", role},
              {"session_date", session_date ? Json(*session_date) : Json(nullptr)},
              {"raw_context", raw_context},
              {"disposition", disposition},
              {"raw", raw},
              {"session_id", session_id}};
}

std::vector<IndexedAnchor> build_anchor_index(const Json& turns, std::string_view session_id,
                                              std::optional<std::string_view> session_date) {
  std::vector<IndexedAnchor> rows;
  if (!turns.is_array()) return rows;
  for (const auto& turn : turns) {
    if (!turn.is_object()) continue;
    const Json* id = present(turn, "turn_id");
    if (!id) id = present(turn, "id");
    const Json* role_v = present(turn, "role");
    const Json* text_v = present(turn, "content");
    if (!text_v) text_v = present(turn, "text");
    const std::string turn_id = id ? text_form(*id) : "";
    const std::string role = role_v ? text_form(*role_v) : "user";
    // Cleaned before enumeration, so mention offsets and TurnText refer to the same string.
    // Cleaning later would shift spans wherever bytes were dropped.
    const std::string text = common::drop_invalid_utf8(text_v ? text_form(*text_v) : "");
    std::optional<std::string> date;
    // Looked up with find, not present(): a held key shuts out the session_date argument whatever
    // its value. Null leaves the turn undated, and "" gives an empty date, not the argument's.
    if (const auto it = turn.find("session_date"); it != turn.end()) {
      if (!it->is_null()) date = text_form(*it);
    } else if (session_date) {
      date = std::string(*session_date);
    }
    const auto mentions = readings::enumerate_anchor_mentions(text);
    if (mentions.empty()) continue;
    const TurnText t(text);
    const bool user = user_side(role);
    for (const auto& m : mentions) {
      std::string d = disposition(user, t, m);
      // Holds every row to the closed set, so a built index has a disposition coverage of 1.0.
      if (!DISPOSITIONS().count(d)) d = "unresolved";
      // Initialised by position, so this list must follow the field order of IndexedAnchor;
      // swapping two string fields there would still compile and mix up the values.
      rows.push_back(IndexedAnchor{m.value, unit_shape(t, m), {m.anchor_start, m.anchor_end}, turn_id, role, date,
                                   raw_context(t, m.anchor_start, m.anchor_end, CONTEXT_RADIUS), std::move(d), m.raw,
                                   std::string(session_id)});
    }
  }
  return rows;
}

// Offsets count the text after invalid UTF-8 is dropped, as in the builder. Each call indexes the
// text and scans it for dates again, so many spans of one turn are cheaper through
// build_anchor_index.
bool is_indexed_magnitude(std::optional<std::string_view> text, std::optional<std::string_view> raw, std::int64_t start,
                          std::int64_t end, std::optional<double>, std::optional<std::string_view> role) {
  const std::string s = common::drop_invalid_utf8(text.value_or(std::string_view{}));
  return user_side(role) && magnitude_of_user_span(TurnText(s), raw, start, end);
}

// Looks at wording alone, not role or dates. Null text has length zero, so no span fits and the
// answer is false.
bool is_non_magnitude_word_number(std::optional<std::string_view> text, const AnchorMention& mention) {
  const std::string s = common::drop_invalid_utf8(text.value_or(std::string_view{}));
  return non_magnitude_word(TurnText(s), mention.raw, mention.anchor_start, mention.anchor_end);
}

// Sorts pointers into the caller's index, leaving it untouched. Turn ids compare as text, so "10"
// comes before "2".
std::vector<Json> index_to_canonical_rows(const std::vector<IndexedAnchor>& index) {
  std::vector<const IndexedAnchor*> order;
  for (const auto& a : index) order.push_back(&a);
  std::stable_sort(order.begin(), order.end(), [](const IndexedAnchor* a, const IndexedAnchor* b) {
    return std::tie(a->session_id, a->turn_id, a->source_span.first, a->source_span.second, a->raw, a->disposition) <
           std::tie(b->session_id, b->turn_id, b->source_span.first, b->source_span.second, b->raw, b->disposition);
  });
  std::vector<Json> rows;
  for (const auto* a : order) rows.push_back(a->to_dict());
  return rows;
}

// Input order does not affect the hash, except among rows equal in all six sort keys: those keep
// their given order, so if they differ in another field, such as role, swapping them changes the
// result.
std::string index_hash(const std::vector<IndexedAnchor>& index) {
  Json rows = Json::array();
  for (auto& r : index_to_canonical_rows(index)) rows.push_back(std::move(r));
  return common::sha256_hex(common::dumps(rows, common::json_style::compact_sorted));
}

double disposition_coverage(const std::vector<IndexedAnchor>& index) {
  if (index.empty()) return 1.0;
  const auto n = std::count_if(index.begin(), index.end(),
                               [](const IndexedAnchor& a) { return DISPOSITIONS().count(a.disposition) != 0; });
  return static_cast<double>(n) / static_cast<double>(index.size());
}

// A row with no disposition, or one that is not a string, counts as uncovered rather than raising:
// one such row among four gives 0.75.
double disposition_coverage(const std::vector<Json>& rows) {
  if (rows.empty()) return 1.0;
  const auto n = std::count_if(rows.begin(), rows.end(), [](const Json& r) {
    const auto it = r.find("disposition");
    return it != r.end() && it->is_string() && DISPOSITIONS().count(it->get<std::string>()) != 0;
  });
  return static_cast<double>(n) / static_cast<double>(rows.size());
}

// Checks the keys to_dict writes, not the field values, so it guards against a binding field being
// added to the row form.
void assert_no_binding_fields(const std::vector<IndexedAnchor>& index) {
  check_binding_fields(index, [](const IndexedAnchor& a) { return a.to_dict(); });
}

void assert_no_binding_fields(const std::vector<Json>& rows) {
  check_binding_fields(rows, [](const Json& r) { return r; });
}

std::string _raw_context(std::string_view text, std::int64_t start, std::int64_t end, std::int64_t radius) {
  const std::string s = common::drop_invalid_utf8(text);
  return raw_context(TurnText(s), start, end, radius);
}

std::optional<std::string> _unit_shape_at(std::string_view text, const AnchorMention& mention) {
  const std::string s = common::drop_invalid_utf8(text);
  return unit_shape(TurnText(s), mention);
}

// Takes the span as given, without checking that raw stands there; an empty text is replaced by
// raw.
AnchorMention _synthetic_mention(double value, std::string_view raw, std::int64_t start, std::int64_t end,
                                 std::string_view text) {
  return AnchorMention{value, std::string(raw), std::string(text.empty() ? raw : text), 0, start, end};
}

// An empty role counts as the user side here too.
std::string _disposition(std::string_view role, std::string_view text, const AnchorMention& mention) {
  const std::string s = common::drop_invalid_utf8(text);
  return disposition(user_side(role), TurnText(s), mention);
}

}  // namespace engine::memory::certification
