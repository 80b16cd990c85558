/*
 * Maps refusal codes to their texts and remedies, and sorts loosely typed or free-text abstention
 * reasons into those codes. One constant table feeds the lookups in both directions, while a list
 * of ordered patterns handles prose. Classification first tries to coerce an explicit code, then
 * looks at the item class, and reads the reason text last; the fail-closed route passes that
 * result through the certified check. The batch builder runs the same classification for each
 * record, tallies product and control items separately, and leaves a map that can be serialised or
 * hashed.
 */
#include "engine/memory/facts/fact_ledger/refusal_ledger.hpp"

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/regex.hpp"

namespace engine::memory::fact_ledger {

namespace {

using R = RefusalCode;
using M = RemedyClass;

// One code with its lookup texts, reason prefix and remedy. The value is what gets stored and
// returned as text; the name is accepted as input too.
struct CodeRow {
  RefusalCode code;
  std::string_view name;
  std::string_view value;
  std::string_view prefix;
  RemedyClass remedy;
};

// Declaration order; every table follows it.
constexpr std::array<CodeRow, kRefusalCodeCount> kCodes = {{
    {R::NO_ANCHORS, "NO_ANCHORS", "no_anchors", "no-indexed-anchors", M::CONNECTOR},
    {R::SCOPE_INCOMPLETE, "SCOPE_INCOMPLETE", "scope_incomplete", "scope-not-closed", M::MANIFEST},
    {R::SCOPE_MISSING_TEXT, "SCOPE_MISSING_TEXT", "scope_missing_text", "no-scope", M::MANIFEST},
    {R::UNIT_INCOMPATIBLE, "UNIT_INCOMPATIBLE", "unit_incompatible", "unit-incompatible", M::ROLE_TAGGING},
    {R::DEMAND_UNIT_NOT_CERTIFIABLE, "DEMAND_UNIT_NOT_CERTIFIABLE", "demand_unit_not_certifiable",
     "demand-unit-not-certifiable", M::ROLE_TAGGING},
    {R::ALGEBRA_VETO, "ALGEBRA_VETO", "algebra_veto", "algebra-veto", M::GENUINELY_UNANSWERABLE},
    {R::COLLISION_SUM, "COLLISION_SUM", "collision_sum", "collision-sum", M::POLICY_CONFLICT},
    {R::AVA_HYBRID_MISMATCH, "AVA_HYBRID_MISMATCH", "ava_hybrid_mismatch", "ava-hybrid", M::GENUINELY_UNANSWERABLE},
    {R::CONTRADICTION_IN_SCOPE, "CONTRADICTION_IN_SCOPE", "contradiction_in_scope", "contradiction-veto",
     M::POLICY_CONFLICT},
    {R::ABSENCE_REFUSE, "ABSENCE_REFUSE", "absence_refuse", "absence-guard", M::MANIFEST},
    {R::DERIVABILITY_VETO, "DERIVABILITY_VETO", "derivability_veto", "derivability-veto", M::GENUINELY_UNANSWERABLE},
    {R::PRECISION_GATE, "PRECISION_GATE", "precision_gate", "precision-gate", M::ROLE_TAGGING},
    {R::DEFICIT_COVERAGE, "DEFICIT_COVERAGE", "deficit_coverage", "deficit-gate", M::CONNECTOR},
    {R::MERGE_SENSITIVITY, "MERGE_SENSITIVITY", "merge_sensitivity", "merge-sensitivity", M::POLICY_CONFLICT},
    {R::STRICT_CERTIFICATE, "STRICT_CERTIFICATE", "strict_certificate", "strict-certificate", M::REVIEW},
    {R::NO_YES_VERDICTS, "NO_YES_VERDICTS", "no_yes_verdicts", "no-yes-verdicts", M::GENUINELY_UNANSWERABLE},
    {R::PLANTED_OR_GOLD_ABSTAIN, "PLANTED_OR_GOLD_ABSTAIN", "planted_or_gold_abstain", "abstain",
     M::GENUINELY_UNANSWERABLE},
    {R::TENANT_SCOPE, "TENANT_SCOPE", "tenant_scope", "tenant-scope", M::REVIEW},
    {R::ATTRIBUTE_ANCHOR, "ATTRIBUTE_ANCHOR", "attribute_anchor", "attribute-anchor", M::GENUINELY_UNANSWERABLE},
    {R::ROLE_INCOMPLETE, "ROLE_INCOMPLETE", "role_incomplete", "role-incomplete", M::ROLE_TAGGING},
    {R::COVERAGE, "COVERAGE", "coverage", "coverage", M::CONNECTOR},
    {R::OTHER, "OTHER", "other", "other", M::REVIEW},
    {R::CONTROL_OTHER, "CONTROL_OTHER", "control_other", "control-other", M::REVIEW},
}};

// Indexed by the numeric value of RemedyClass, so the order must follow that enum: POLICY_CONFLICT
// is 4 and reads "policy_conflict".
constexpr std::array<std::string_view, 6> kRemedyValues = {"connector",       "manifest",        "role_tagging",
                                                           "genuinely_unanswerable", "policy_conflict", "review"};

// Uses the enum value as the row index, so COLLISION_SUM, value 6, must stand in the seventh row.
// A code added to the enum needs its row at the same position and a new kRefusalCodeCount, or
// later codes would get the texts and remedies of their neighbours.
const CodeRow& row_of(RefusalCode code) { return kCodes[static_cast<std::size_t>(code)]; }

std::optional<RefusalCode> by_value(std::string_view text) {
  for (const auto& r : kCodes)
    if (r.value == text) return r.code;
  return std::nullopt;
}

std::optional<RefusalCode> by_name(std::string_view text) {
  for (const auto& r : kCodes)
    if (r.name == text) return r.code;
  return std::nullopt;
}

// The strict lookup: only the exact value text passes, with no trimming, member names or tags,
// unlike coerce_refusal_code.
RefusalCode value_or_key_error(std::string_view value_text) {
  if (const auto code = by_value(value_text)) return *code;
  throw KeyError(common::py_repr(value_text));
}

// str(value): a text as itself, anything else as printed.
std::string text_form(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : common::py_repr(value);
}

// Also applies to the tag pattern, so its [a-z_]+ captures upper-case names such as NO_ANCHORS.
constexpr common::Regex::Options kCaseless{.caseless = true};

struct ReasonPatterns {
  common::Regex tag{"refusal_code:([a-z_]+)", kCaseless};
  // Searched from the top, and the first match decides. The broad words come last for that reason:
  // "collision-sum: refuse" gives COLLISION_SUM, whereas an earlier \brefuse\b row would claim it
  // as ABSENCE_REFUSE. Place a new pattern ahead of any broader one that also matches its texts.
  std::vector<std::pair<common::Regex, RefusalCode>> rows;
  ReasonPatterns() {
    const std::pair<const char*, RefusalCode> table[] = {
        {"control-other|unmapped.other.control", R::CONTROL_OTHER},
        {"absence-guard|REFUSE_TO_CERTIFY", R::ABSENCE_REFUSE},
        {"contradiction-veto", R::CONTRADICTION_IN_SCOPE},
        {"algebra-veto|algebra veto", R::ALGEBRA_VETO},
        {"collision-sum|double-count", R::COLLISION_SUM},
        {"ava-hybrid|mismatch answer=", R::AVA_HYBRID_MISMATCH},
        {"demand-unit-not-certifiable", R::DEMAND_UNIT_NOT_CERTIFIABLE},
        {"unit-incompatible|wrong.?unit", R::UNIT_INCOMPATIBLE},
        {"derivability", R::DERIVABILITY_VETO},
        {"precision-gate", R::PRECISION_GATE},
        {"deficit-gate|incomplete coverage", R::DEFICIT_COVERAGE},
        {"merge-sensitivity", R::MERGE_SENSITIVITY},
        {"strict-certificate|Zone [BC]", R::STRICT_CERTIFICATE},
        {"no-yes-verdicts|all-ambiguous|no-unit-compatible", R::NO_YES_VERDICTS},
        {"no-indexed-anchors|no anchors|no-matching-anchor", R::NO_ANCHORS},
        {"tenant-scope", R::TENANT_SCOPE},
        {"attribute-anchor", R::ATTRIBUTE_ANCHOR},
        {"role-incomplete", R::ROLE_INCOMPLETE},
        {R"(\b(exact|bridged|uncovered_entity|uncovered_window|coverage)\b)", R::COVERAGE},
        {"scope-not-closed|incomplete-scope|no_manifest", R::SCOPE_INCOMPLETE},
        {"no scope text|skipped-no-scope|no-scope", R::SCOPE_MISSING_TEXT},
        {R"(\bcontradiction\b)", R::CONTRADICTION_IN_SCOPE},
        {R"(\brefuse\b)", R::ABSENCE_REFUSE},
        {R"(ABSTAIN|gold.?ABSTAIN|\babstain\b)", R::PLANTED_OR_GOLD_ABSTAIN},
    };
    for (const auto& [pattern, code] : table) rows.emplace_back(common::Regex(pattern, kCaseless), code);
  }
};

const ReasonPatterns& reason_patterns() {
  // Patterns are compiled once, on the first call; the language makes this initialisation safe
  // when several threads arrive together.
  static const ReasonPatterns p;
  return p;
}

// The remedy is derived from the code here, so the two halves of a pair cannot disagree.
std::pair<std::string, std::string> pair_of(RefusalCode code) {
  return {std::string(refusal_code_value(code)), std::string(remedy_class_value(remedy_for(code)))};
}

}  // namespace

const std::array<RefusalCode, kRefusalCodeCount>& all_refusal_codes() {
  static const std::array<RefusalCode, kRefusalCodeCount> codes = [] {
    std::array<RefusalCode, kRefusalCodeCount> out{};
    for (std::size_t i = 0; i < kCodes.size(); ++i) out[i] = kCodes[i].code;
    return out;
  }();
  return codes;
}

std::string_view refusal_code_name(RefusalCode code) { return row_of(code).name; }
std::string_view refusal_code_value(RefusalCode code) { return row_of(code).value; }
std::string_view remedy_class_value(RemedyClass remedy) { return kRemedyValues[static_cast<std::size_t>(remedy)]; }
std::string_view code_prefix(RefusalCode code) { return row_of(code).prefix; }
RemedyClass remedy_for(RefusalCode code) { return row_of(code).remedy; }
RemedyClass remedy_for(std::string_view value_text) { return remedy_for(value_or_key_error(value_text)); }
bool is_product_code(RefusalCode code) { return code != R::OTHER && code != R::CONTROL_OTHER; }

std::optional<RefusalCode> coerce_refusal_code(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const std::string_view t = common::strip(*value);
  if (t.empty()) return std::nullopt;
  // Value texts are tried before member names. Both comparisons are case-sensitive, so "other" and
  // "OTHER" resolve but "Other" does not.
  if (const auto code = by_value(t)) return code;
  if (const auto code = by_name(t)) return code;
  constexpr std::string_view kTag = "refusal_code:";
  // Each round removes the 13-character tag and trims again, so the recursion ends: "refusal_code:
  // refusal_code:OTHER" takes two rounds and gives OTHER. The tag itself must be lower case here.
  if (t.substr(0, kTag.size()) == kTag) return coerce_refusal_code(std::optional<std::string_view>(t.substr(kTag.size())));
  return std::nullopt;
}

std::optional<RefusalCode> coerce_refusal_code(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  const std::string text = text_form(value);
  // The optional is spelled out to select the text overload; a bare string could convert to a JSON
  // value as well.
  return coerce_refusal_code(std::optional<std::string_view>(text));
}

std::string format_reason(RefusalCode code, std::optional<std::string_view> detail) {
  const std::string_view prefix = code_prefix(code);
  const std::string_view d = common::strip(detail.value_or(std::string_view{}));
  if (d.empty()) return std::string(prefix);
  // A search with rfind from position 0 can match only at the start. No separator is required
  // after the prefix: under COVERAGE, "Coverage 40%" stays as it is, while "low" becomes
  // "coverage: low".
  if (common::lower(d).rfind(common::lower(prefix), 0) == 0) return std::string(d);
  return std::string(prefix) + ": " + std::string(d);
}

std::string format_reason(std::string_view value_text, std::optional<std::string_view> detail) {
  return format_reason(value_or_key_error(value_text), detail);
}

nlohmann::ordered_json make_abstain_fields(const nlohmann::json& code, std::optional<std::string_view> detail) {
  // The fallback happens before the reason is built, so prefix, code and remedy all describe OTHER
  // when the input is not recognised.
  const RefusalCode c = coerce_refusal_code(code).value_or(R::OTHER);
  nlohmann::ordered_json out;
  out["route"] = "abstain";
  out["answer"] = "I don't know";
  out["reason"] = format_reason(c, detail);
  out["refusal_code"] = std::string(refusal_code_value(c));
  out["remedy_class"] = std::string(remedy_class_value(remedy_for(c)));
  return out;
}

RefusalCode assert_valid_certified_refusal(const nlohmann::json& code, bool allow_control_other) {
  const auto c = coerce_refusal_code(code);
  // Unrecognised text ends here as well as null, because coercion gives no value for both; the
  // message shows what was passed.
  if (!c) throw InvalidRefusalReason("missing refusal code: " + common::py_repr(code));
  if (is_product_code(*c)) return *c;
  // The flag opens the way for CONTROL_OTHER alone; OTHER is rejected whatever its setting.
  if (*c == R::CONTROL_OTHER && allow_control_other) return *c;
  throw InvalidRefusalReason("unknown or residual product abstain reason: " +
                             common::py_repr(refusal_code_value(*c)) +
                             " (register a RefusalCode member; do not emit free-text OTHER on certified path)");
}

// Compares exactly, so callers lower-case the class first.
bool is_control_item_class(std::string_view lower_class) {
  return lower_class == "unmapped_other_control" || lower_class == "control_other" || lower_class == "law18_other";
}

std::pair<std::string, std::string> classify_refusal_reason(std::optional<std::string_view> raw,
                                                            const nlohmann::json& explicit_code,
                                                            std::optional<std::string_view> item_class) {
  // An explicit code that cannot be coerced is not an error; the steps below then decide. A
  // recognised one wins even for a control item class.
  if (const auto code = coerce_refusal_code(explicit_code)) return pair_of(*code);
  if (item_class && is_control_item_class(common::lower(common::strip(*item_class)))) return pair_of(R::CONTROL_OTHER);
  // Invalid bytes are dropped before matching, so a reason made up only of such bytes counts as
  // blank and becomes OTHER.
  const std::string reason = common::drop_invalid_utf8(common::strip(raw.value_or(std::string_view{})));
  if (reason.empty()) return pair_of(R::OTHER);
  const auto& p = reason_patterns();
  // The tag may stand anywhere in the reason. A captured name that is no code falls through to the
  // patterns: "refusal_code:bogus, no anchors" still gives NO_ANCHORS.
  if (const auto m = p.tag.search(reason)) {
    if (const auto code = coerce_refusal_code(std::optional<std::string_view>(m->str(1)))) return pair_of(*code);
  }
  for (const auto& [re, code] : p.rows)
    if (re.contains(reason)) return pair_of(code);
  return pair_of(R::OTHER);
}

std::pair<std::string, std::string> resolve_and_assert(std::optional<std::string_view> reason,
                                                       const nlohmann::json& explicit_code,
                                                       std::optional<std::string_view> item_class, bool fail_closed,
                                                       bool allow_control_other) {
  auto result = classify_refusal_reason(reason, explicit_code, item_class);
  if (!fail_closed) return result;
  // The code text is coerced back into an enum for the check. It always resolves, since
  // classification returns table values, so only the residual codes can throw here.
  return pair_of(assert_valid_certified_refusal(result.first, allow_control_other));
}

nlohmann::ordered_json hot_path_classify_route_reason(std::optional<std::string_view> reason,
                                                      const nlohmann::json& explicit_code, bool fail_closed,
                                                      bool allow_control_other) {
  // No item class is passed, so CONTROL_OTHER can come only from the explicit code or from the
  // reason text.
  const auto [code, remedy] = resolve_and_assert(reason, explicit_code, std::nullopt, fail_closed, allow_control_other);
  nlohmann::ordered_json out;
  out["refusal_code"] = code;
  out["remedy_class"] = remedy;
  return out;
}

nlohmann::ordered_json ClassifiedRefusal::to_dict() const {
  // Keys appear in the order they are assigned, which differs from the member order of the struct.
  nlohmann::ordered_json out;
  out["item_id"] = item_id;
  out["raw_reason"] = raw_reason;
  out["code"] = code;
  out["remedy"] = remedy;
  out["source"] = source;
  out["item_class"] = item_class;
  out["tier"] = tier;
  return out;
}

nlohmann::ordered_json CoverageMap::to_dict() const {
  nlohmann::ordered_json out;
  out["n_abstentions"] = n_abstentions;
  // Starting from an empty object makes a map without entries print as {} instead of null; the
  // array below does the same for an empty list.
  out["by_code"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : by_code) out["by_code"][k] = v;
  out["by_remedy"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : by_remedy) out["by_remedy"][k] = v;
  out["other_rate"] = other_rate;
  out["n_product"] = n_product;
  out["n_control"] = n_control;
  out["other_product"] = other_product;
  out["other_control"] = other_control;
  out["other_product_rate"] = other_product_rate;
  out["other_control_rate"] = other_control_rate;
  out["classified"] = nlohmann::ordered_json::array();
  for (const auto& c : classified) out["classified"].push_back(c.to_dict());
  return out;
}

std::string CoverageMap::canonical_text() const {
  // Leaves out n_product, n_control and the classified records, so two batches with different
  // reasons or ids but equal counts and rates share one text and one hash.
  nlohmann::json payload;
  payload["n_abstentions"] = n_abstentions;
  payload["by_code"] = nlohmann::json::object();
  for (const auto& [k, v] : by_code) payload["by_code"][k] = v;
  payload["by_remedy"] = nlohmann::json::object();
  for (const auto& [k, v] : by_remedy) payload["by_remedy"][k] = v;
  // Rounding keeps the text short and stable: one in three becomes 0.333333. to_dict gives the
  // rates unrounded.
  payload["other_rate"] = common::py_round(other_rate, 6);
  payload["other_product_rate"] = common::py_round(other_product_rate, 6);
  payload["other_control_rate"] = common::py_round(other_control_rate, 6);
  payload["other_product"] = other_product;
  payload["other_control"] = other_control;
  constexpr common::JsonStyle kStyle{.compact = true, .ensure_ascii = true, .sort_keys = true, .allow_nan = false};
  return common::dumps(payload, kStyle);
}

std::string CoverageMap::canonical_hash() const { return common::sha256_hex(canonical_text()); }

namespace {

// The pointer refers into the row and is valid only while the row lives unchanged.
const nlohmann::json* entry(const nlohmann::json& row, std::string_view key) {
  const auto it = row.find(key);
  return it == row.end() ? nullptr : &*it;
}

// The first entry that is present and set (not null, "", 0, false, empty).
const nlohmann::json* first_set(const nlohmann::json& row, std::initializer_list<std::string_view> keys) {
  // Key order is priority: a later key is read only when the earlier ones are missing or unset.
  for (const auto key : keys)
    if (const auto* v = entry(row, key); v && common::is_set(*v)) return v;
  return nullptr;
}

std::string text_of(const nlohmann::json* v) { return v ? text_form(*v) : std::string(); }

}  // namespace

bool _is_control_row(const nlohmann::json& row, std::string_view code) {
  // "half" counts only when "item_class" is unset; an item class that is no control class hides a
  // control "half".
  if (is_control_item_class(common::lower(text_of(first_set(row, {"item_class", "half"}))))) return true;
  if (code == "control_other") return true;
  const auto* tier = entry(row, "tier");
  return common::lower(tier && common::is_set(*tier) ? text_form(*tier) : std::string()) == "control";
}

CoverageMap build_coverage_map(const std::vector<nlohmann::json>& abstentions, const CoverageKeys& keys) {
  CoverageMap map;
  for (const auto& row : abstentions) {
    // One bad record aborts the whole batch, and no partial map is returned.
    if (!row.is_object()) throw TypeError("an abstention record must be a mapping");
    const std::string reason = text_of(first_set(row, {keys.reason_key, "status"}));
    const auto* code_entry = first_set(row, {keys.code_key});
    // Unlike the first key, "code" is taken even when unset; a null or blank entry then coerces to
    // no code, and the reason decides.
    if (!code_entry) code_entry = entry(row, "code");
    const std::string item_class = text_of(first_set(row, {keys.class_key}));
    auto [code, remedy] = classify_refusal_reason(reason, code_entry ? *code_entry : nlohmann::json(),
                                                  std::optional<std::string_view>(item_class));
    const bool is_control = _is_control_row(row, code);
    // Classification does not look at "half" or "tier". A row with tier "control" and reason "foo"
    // comes back as "other" and is recoded here, before it is stored and counted.
    if (is_control && code == "other") {
      code = "control_other";
      remedy = "review";
    }
    // The values fill the struct by position, and all are strings, so a changed member order would
    // compile and silently mix up the fields.
    map.classified.push_back(ClassifiedRefusal{reason, code, remedy, text_of(first_set(row, {keys.id_key})),
                                               text_of(first_set(row, {keys.source_key, "half"})), item_class,
                                               is_control ? "control" : "product"});
    // Every record adds one here and one to either n_control or n_product, so those two sum to
    // n_abstentions.
    ++map.n_abstentions;
    ++map.by_code[code];
    ++map.by_remedy[remedy];
    if (is_control) {
      ++map.n_control;
      if (code == "other" || code == "control_other") ++map.other_control;
    } else {
      ++map.n_product;
      if (code == "other") ++map.other_product;
    }
  }
  const auto rate = [](std::int64_t part, std::int64_t whole) {
    // An empty group has rate 0.0, which avoids a NaN that the canonical JSON style does not
    // allow.
    return whole > 0 ? static_cast<double>(part) / static_cast<double>(whole) : 0.0;
  };
  const auto count = [&](const char* code) {
    // Uses find because operator[] would insert a zero entry into by_code and so change the output
    // and the hash.
    const auto it = map.by_code.find(code);
    return it == map.by_code.end() ? std::int64_t{0} : it->second;
  };
  // With three product records, one of them "other", and one control record coded "control_other",
  // the rates are 2/4 = 0.5 overall, 1/3 for product and 1/1 for control.
  map.other_rate = rate(count("other") + count("control_other"), map.n_abstentions);
  map.other_product_rate = rate(map.other_product, map.n_product);
  map.other_control_rate = rate(map.other_control, map.n_control);
  return map;
}

}  // namespace engine::memory::fact_ledger
