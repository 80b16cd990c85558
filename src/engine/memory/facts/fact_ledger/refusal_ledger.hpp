// The closed set of refusal codes that every abstention of the certified
// answer path carries, each with its reason prefix and remedy class; the
// classification of free-text abstention reasons into these codes; and the
// coverage map that aggregates a batch of abstentions by code and remedy,
// with the residual unclassified ones counted apart for product and control
// items. A code travels as its value text (the member name in lower case).
//
// Pure and table-driven: immutable load-time tables and patterns, no
// storage, no model; any thread. A CoverageMap belongs to one caller.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/errors.hpp"

namespace engine::memory::fact_ledger {

enum class RefusalCode {
  NO_ANCHORS,
  SCOPE_INCOMPLETE,
  SCOPE_MISSING_TEXT,
  UNIT_INCOMPATIBLE,
  DEMAND_UNIT_NOT_CERTIFIABLE,
  ALGEBRA_VETO,
  COLLISION_SUM,
  AVA_HYBRID_MISMATCH,
  CONTRADICTION_IN_SCOPE,
  ABSENCE_REFUSE,
  DERIVABILITY_VETO,
  PRECISION_GATE,
  DEFICIT_COVERAGE,
  MERGE_SENSITIVITY,
  STRICT_CERTIFICATE,
  NO_YES_VERDICTS,
  PLANTED_OR_GOLD_ABSTAIN,
  TENANT_SCOPE,
  ATTRIBUTE_ANCHOR,
  ROLE_INCOMPLETE,
  COVERAGE,
  OTHER,
  CONTROL_OTHER,
};
inline constexpr std::size_t kRefusalCodeCount = 23;

enum class RemedyClass { CONNECTOR, MANIFEST, ROLE_TAGGING, GENUINELY_UNANSWERABLE, POLICY_CONFLICT, REVIEW };

/// Every code in declaration order.
const std::array<RefusalCode, kRefusalCodeCount>& all_refusal_codes();
/// "NO_ANCHORS" / "no_anchors".
std::string_view refusal_code_name(RefusalCode code);
std::string_view refusal_code_value(RefusalCode code);
/// "connector", "manifest", ...
std::string_view remedy_class_value(RemedyClass remedy);

/// CODE_TO_PREFIX: the reason prefix of a code ("no-indexed-anchors").
std::string_view code_prefix(RefusalCode code);
/// REASON_TO_REMEDY.
RemedyClass remedy_for(RefusalCode code);
/// By a code's value text; any other text raises KeyError (a caller error).
RemedyClass remedy_for(std::string_view value_text);

/// The 21 codes a certified abstention may carry: all but OTHER and
/// CONTROL_OTHER.
bool is_product_code(RefusalCode code);

/// Raised only by assert_valid_certified_refusal (and the fail-closed
/// classification that calls it). A kind of ValueError.
class InvalidRefusalReason : public ValueError {
 public:
  using ValueError::ValueError;
};

/// A code from loosely typed input, or no value: a value text or a member
/// name (exact case, trimmed), or either after a "refusal_code:" tag
/// (nested tags resolve). A non-text value is read by its text form. Never
/// fails.
std::optional<RefusalCode> coerce_refusal_code(const nlohmann::json& value);
std::optional<RefusalCode> coerce_refusal_code(std::optional<std::string_view> value);

/// The reason text of an abstention: the prefix alone for a blank detail;
/// the trimmed detail unchanged when it already begins with the prefix (case
/// ignored); else "<prefix>: <detail>".
std::string format_reason(RefusalCode code, std::optional<std::string_view> detail = std::nullopt);
/// By a code's value text; any other text raises KeyError.
std::string format_reason(std::string_view value_text, std::optional<std::string_view> detail = std::nullopt);

/// The five abstention fields of a route result, in order: "route",
/// "answer", "reason", "refusal_code", "remedy_class". An unrecognisable
/// code becomes OTHER.
nlohmann::ordered_json make_abstain_fields(const nlohmann::json& code, std::optional<std::string_view> detail = std::nullopt);

/// The code a certified abstention may carry: a product code, or
/// CONTROL_OTHER when allowed. Raises InvalidRefusalReason "missing refusal
/// code: <repr of the value given>" or "unknown or residual product abstain
/// reason: '<value>' (register a RefusalCode member; do not emit free-text
/// OTHER on certified path)".
RefusalCode assert_valid_certified_refusal(const nlohmann::json& code, bool allow_control_other = false);

// --- classification and coverage map ---------------------------------------------

/// The item classes of control items.
bool is_control_item_class(std::string_view lower_class);

/// (code value text, remedy value text) of one abstention reason: an
/// explicit code wins, then a control item class, then a blank reason
/// (OTHER), an embedded "refusal_code:<name>" tag, the 24 ordered reason
/// patterns, and OTHER. Never fails.
std::pair<std::string, std::string> classify_refusal_reason(std::optional<std::string_view> raw,
                                                            const nlohmann::json& explicit_code = nullptr,
                                                            std::optional<std::string_view> item_class = std::nullopt);

/// The classification, checked with assert_valid_certified_refusal when
/// `fail_closed` (which raises InvalidRefusalReason for OTHER, and for
/// CONTROL_OTHER unless allowed).
std::pair<std::string, std::string> resolve_and_assert(std::optional<std::string_view> reason = std::nullopt,
                                                       const nlohmann::json& explicit_code = nullptr,
                                                       std::optional<std::string_view> item_class = std::nullopt,
                                                       bool fail_closed = false, bool allow_control_other = false);

/// {"refusal_code": ..., "remedy_class": ...} for a route result.
nlohmann::ordered_json hot_path_classify_route_reason(std::optional<std::string_view> reason,
                                                      const nlohmann::json& explicit_code = nullptr,
                                                      bool fail_closed = false, bool allow_control_other = false);

struct ClassifiedRefusal {
  std::string raw_reason;
  std::string code;
  std::string remedy;
  std::string item_id;
  std::string source;
  std::string item_class;
  std::string tier;  // "control" or "product"
  nlohmann::ordered_json to_dict() const;
  bool operator==(const ClassifiedRefusal&) const = default;
};

struct CoverageMap {
  std::int64_t n_abstentions = 0;
  std::map<std::string, std::int64_t> by_code;
  std::map<std::string, std::int64_t> by_remedy;
  double other_rate = 0.0;
  std::int64_t n_product = 0;
  std::int64_t n_control = 0;
  std::int64_t other_product = 0;
  std::int64_t other_control = 0;
  double other_product_rate = 0.0;
  double other_control_rate = 0.0;
  std::vector<ClassifiedRefusal> classified;

  nlohmann::ordered_json to_dict() const;
  /// The eight counting entries (rates rounded to six places) as compact,
  /// key-sorted, ASCII-escaped JSON; `canonical_hash` is its SHA-256 hex.
  std::string canonical_text() const;
  std::string canonical_hash() const;
};

/// Entry names of an abstention record.
struct CoverageKeys {
  std::string reason_key = "reason";
  std::string id_key = "id";
  std::string source_key = "source";
  std::string code_key = "refusal_code";
  std::string class_key = "item_class";
};

/// Control item: its "item_class" (or "half") names a control class, its
/// code is "control_other", or its "tier" is "control" (case ignored).
bool _is_control_row(const nlohmann::json& row, std::string_view code);

/// Classifies every record (a JSON object) in input order and counts them.
/// A control record coded "other" is recoded "control_other". Performs no
/// validation: missing entries count as absent.
CoverageMap build_coverage_map(const std::vector<nlohmann::json>& abstentions, const CoverageKeys& keys = {});

}  // namespace engine::memory::fact_ledger
