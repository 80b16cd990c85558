// Claim verification: whether a proposed atomic value agrees with an
// authoritative state witness, decided without a model and without the
// database. The witness is first proven intact by recomputing its hash;
// incomplete, conflicted, deleted or absent state is answered with a
// verdict, never raised. Values compare as canonical JSON texts, so 5 and
// 5.0 differ, "5" and 5 differ, and objects compare whatever their member
// order. Pure and thread-safe.
#pragma once

#include <string>

#include "engine/memory/answer/state_rung3/witness.hpp"

namespace engine::memory::state_rung3 {

struct StateClaimVerdict {
  std::string verdict;  ///< "supported", "refuted", "conflict" or "unknown"
  std::string reason;
  std::string witness_hash;  ///< the hash the witness carried, valid or not
  Json expected;             ///< the witnessed value (supported and refuted only)
  Json proposed;             ///< the claim as given

  /// {verdict, reason, witness_hash, expected, proposed}
  Json to_json() const;
};

/// The verdict of `proposed` against `witness`: "unknown" with
/// "invalid_witness_hash", "incomplete_witness" or
/// "authoritative_state_<resolution>"; "conflict" with
/// "authoritative_state_conflicted"; else "supported" with
/// "exact_authoritative_match" or "refuted" with "authoritative_mismatch".
/// A history witness is compared as the sequence of its set values in order.
/// Throws common::JsonEncodeError only for a witness payload that has no
/// canonical form (never one that was sealed).
StateClaimVerdict verify_state_claim(const AuthoritativeStateWitness& witness, const Json& proposed);

}  // namespace engine::memory::state_rung3
