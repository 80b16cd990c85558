// The number-anchor census: after a session's fact rows are written, every
// number anchor of every stored turn of the session gets one coverage row
// with a status and a closed disposition ("bound" to exactly one fact row,
// "excluded-by-policy" for other roles and for numbers inside dates and
// clock times, "unresolved" otherwise), every number of an assistant turn
// is also kept as an assistant claim, and the write-path invariant is
// checked: no detected anchor may be left without a good row.
//
// Offsets of coverage rows and claims count code points of the turn's whole
// content. Runs on the caller's connection and thread; no state, no model.
#pragma once

#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/sqlite_compat.hpp"

namespace engine::memory::certification {

/// The census left a detected span unaccounted. `inv()` is the census
/// report; the message reads "census incomplete session='s1' detected=4
/// rows=3 with_disposition=3 missing=1".
class CensusIncompleteError : public std::runtime_error {
 public:
  explicit CensusIncompleteError(nlohmann::ordered_json inv);
  const nlohmann::ordered_json& inv() const { return inv_; }

 private:
  nlohmann::ordered_json inv_;
};

/// "bound" -> "bound", "ignored" -> "excluded-by-policy", anything else ->
/// "unresolved".
std::string status_to_disposition(std::string_view status);

/// Deletes the session's coverage rows and assistant claims and writes them
/// afresh from its turns (in `turn_idx` order) and its active or superseded,
/// non-duplicate, valued fact rows; commits through `ledger::commit_write`
/// (so a held `ledger::BatchScope` keeps it in the batch), then checks the
/// census. Returns the rebuild report {bound, unbound, ambiguous, ignored,
/// disposition, census_complete, n_detected, census}. Throws
/// CensusIncompleteError when `strict` and the census is not complete (the
/// rows stay written). Database errors pass through, the rebuild's writes
/// left pending in the connection's transaction.
nlohmann::ordered_json rebuild_anchor_coverage(core::Connection& conn, std::string_view session_id,
                                               bool strict = true);

/// The census report {ok, session_id, n_detected, n_coverage_rows,
/// n_with_disposition, missing}; each missing entry {turn_id, role, start,
/// end, raw, reason} with reason "no_coverage_row" or
/// "bad_disposition='x'". Reads only.
nlohmann::ordered_json assert_census_complete(core::Connection& conn, std::string_view session_id);

/// Tokens of three or more of [a-z0-9_] of the lower-cased text, stop words
/// left out, trailing "s" removed.
std::set<std::string> _tokens(std::string_view text);

}  // namespace engine::memory::certification
