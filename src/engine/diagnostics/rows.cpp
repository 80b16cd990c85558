/*
 * Builds diagnostics rows, writes them as ordered JSON for the report, and brings a start time
 * into the text form that stored times use.
 */
#include "engine/diagnostics/rows.hpp"

#include "common/pytext.hpp"
#include "common/timefmt.hpp"

namespace engine::diagnostics {

Diagnostic _diag(std::string check_id, std::string area, std::string status, bool required, std::string detail,
                 std::string remediation, nlohmann::ordered_json evidence) {
  if (evidence.is_null()) evidence = nlohmann::ordered_json::object();
  return Diagnostic{std::move(check_id), std::move(area),        std::move(status),  required,
                    std::move(detail),   std::move(remediation), std::move(evidence)};
}

nlohmann::ordered_json to_json(const Diagnostic& row) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order of the
  // result.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = row.id;
  out["area"] = row.area;
  out["status"] = row.status;
  out["required"] = row.required;
  out["detail"] = row.detail;
  out["remediation"] = row.remediation;
  out["evidence"] = row.evidence;
  return out;
}

std::optional<std::string> _sqlite_since(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  const std::string candidate(common::strip(*value));
  if (auto parsed = common::parse_iso8601(common::replace_all(candidate, "Z", "+00:00"))) {
    std::string text = common::iso_naive(*parsed, common::TimeSpec::Microseconds);
    // The ISO text has its "T" at offset 10, right after the ten characters of the date.
    // "2024-05-01T09:30:00Z" therefore ends as "2024-05-01 09:30:00.000000".
    text[10] = ' ';
    return text;
  }
  std::string loose = common::replace_all(candidate, "T", " ");
  if (!loose.empty() && loose.back() == 'Z') loose.pop_back();
  return loose;
}

}  // namespace engine::diagnostics
