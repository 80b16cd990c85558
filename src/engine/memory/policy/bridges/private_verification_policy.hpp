// The two checks the read path runs on its candidates before packing them.
//
// `staleness_filter` drops the facts and assertions that a code change has
// flagged dirty. `verify` optionally asks the local model to classify every
// active candidate against the query and the locked rules, reduces each
// candidate to an opaque id ("verify_" + 24 hex digits of kind and id), its
// position, its state, the model's one-word label and two bounded grounding
// measures, and asks one signed "verification.decide.v1" decision which
// candidates are supported and which conflict. Query, rules, texts and the
// model's justifications stay local. Without a valid decision nothing is
// supported and nothing conflicts.
//
// Both run on the caller's thread; `verify` blocks for the model call and
// the request. The module keeps nothing between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/timefmt.hpp"
#include "core/sqlite_compat.hpp"
#include "engine/memory/policy/bridges/candidate_keys.hpp"
#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/config.hpp"
#include "engine/memory/base/store/proposed.hpp"

namespace engine::memory::bridges {

inline constexpr std::string_view VERIFICATION_OPERATION = "verification.decide.v1";
inline constexpr std::string_view VERIFICATION_ID_PREFIX = "verify_";
inline constexpr std::size_t VERIFICATION_MAX_CANDIDATES = 128;

/// The local verifier's prompt, with the placeholders {query}, {invariant}
/// and {candidates}.
extern const std::string_view _LOCAL_PROMPT;

/// The result of `verify`. The lists point at the caller's `proposed`
/// objects (valid while that sequence is), in the decision's order; a
/// candidate named twice appears twice.
struct VerificationResult {
  std::vector<const store::Proposed*> supported;
  std::vector<const store::Proposed*> conflicts;
  bool fail_open = false;
  std::string policy_version;
  std::string watermark;
};

/// The local model: one prompt in, its reply text out; may throw.
using VerifyFn = std::function<std::string(const std::string& prompt)>;

struct VerifyArgs {
  /// The local model, or empty for none.
  VerifyFn verify_fn;
  /// verify_on, verify_grounding; none means their defaults.
  const LocalRuntimeConfig* config = nullptr;
  /// Accepted and without effect.
  std::optional<common::UtcTime> now;
  bool temporal_query = false;
  DecisionArgs decision;
};

/// Kept candidates (pointers into `proposed`, input order) and the keys of
/// the dropped ones.
struct StalenessResult {
  std::vector<const store::Proposed*> kept;
  CandidateKeySet dropped;
};

/// Drops the candidates whose (kind, id) is a dirty fact or assertion of the
/// project. Touches the database only when `staleness_verify_on` (default
/// true) is on and `proposed` is not empty. Database errors reach the caller.
StalenessResult staleness_filter(core::Connection& conn, std::string_view project_id,
                                 std::span<const store::Proposed> proposed,
                                 const LocalRuntimeConfig* config = nullptr);

/// See the header comment. Only the first 128 candidates are considered.
/// Nothing to verify gives a default result (empty policy version) without a
/// model call or request; a failed decision gives policy version
/// "private-verification-unavailable" and nothing else.
VerificationResult verify(std::optional<std::string_view> query, std::string_view invariant_memory,
                          std::span<const store::Proposed> proposed, const VerifyArgs& args);

/// Verdict rows of a model reply by their number "n"; never fails.
std::map<std::int64_t, Json> _parse_verdicts(std::string_view raw);

/// Distinct content words: runs of [a-z0-9] of at least 3 characters in the
/// lower-cased text that are not stopwords.
std::set<std::string> _content_words(std::string_view value);

/// (longest common run of characters after Unicode lower-casing, capped at
/// 65536; shared content words, capped at 4096).
std::pair<std::int64_t, std::int64_t> _grounding_features(std::string_view justification,
                                                          std::string_view candidate_text);

/// Length of the longest common substring of two code-point sequences, in
/// linear time (suffix automaton of the shorter one).
std::size_t longest_common_substring(std::u32string_view a, std::u32string_view b);

}  // namespace engine::memory::bridges
