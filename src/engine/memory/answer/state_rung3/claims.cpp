/*
 * Judges a claim by a chain of early exits: hash, completeness and conflict are settled before any
 * witnessed value is read, and only then are the two values compared.
 */
#include "engine/memory/answer/state_rung3/claims.hpp"

#include <optional>

#include "common/json_text.hpp"

namespace engine::memory::state_rung3 {

namespace {

std::optional<std::string> canonical_or_none(const Json& value) {
  try {
    return _canonical(value);
  } catch (const common::JsonEncodeError&) {
    return std::nullopt;
  }
}

}  // namespace

Json StateClaimVerdict::to_json() const {
  return Json{{"verdict", verdict},
              {"reason", reason},
              {"witness_hash", witness_hash},
              {"expected", expected},
              {"proposed", proposed}};
}

StateClaimVerdict verify_state_claim(const AuthoritativeStateWitness& witness, const Json& proposed) {
  // Starting as "unknown" with a null expected value lets the early exits set just what differs.
  StateClaimVerdict out{"unknown", "", witness.witness_hash, nullptr, proposed};
  if (witness.witness_hash.empty() || witness.witness_hash != _witness_hash(witness)) {
    out.reason = "invalid_witness_hash";
    return out;
  }
  if (!witness.complete) {
    out.reason = "incomplete_witness";
    return out;
  }
  if (witness.resolution == "conflicted") {
    out.verdict = "conflict";
    out.reason = "authoritative_state_conflicted";
    return out;
  }
  Json expected;
  if (witness.mode == "history") {
    expected = Json::array();
    for (const auto& row : witness.history) {
      const auto op = row.find("operation");
      // Deletes are skipped and a set without a value counts as null, so set 1, delete, set 2
      // expects [1,2].
      if (op != row.end() && *op == "set") expected.push_back(row.contains("value") ? row["value"] : Json(nullptr));
    }
  } else if (witness.resolution == "active") {
    expected = witness.value;
  } else {
    out.reason = "authoritative_state_" + witness.resolution;
    return out;
  }
  const auto want = canonical_or_none(expected);
  const auto got = canonical_or_none(proposed);
  // A side without a canonical form cannot match, so the claim is refuted even when both sides
  // lack one.
  const bool match = want && got && *want == *got;
  out.verdict = match ? "supported" : "refuted";
  out.reason = match ? "exact_authoritative_match" : "authoritative_mismatch";
  out.expected = std::move(expected);
  return out;
}

}  // namespace engine::memory::state_rung3
