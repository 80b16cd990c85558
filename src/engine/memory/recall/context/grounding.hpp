// Historical answer grounding: checks a drafted answer against the
// project's bi-temporal assertions and, where the answer cites a value that
// the ledger has retired for a key and does not mention that key's current
// value, corrects it with a short note naming the stale and the current
// value.
//
// Conservative by construction: a key is corrected only when its current
// value is absent from the answer (plain substring test, case ignored) and
// one of its retired values is present. A retired value whose normal form is
// empty never counts: an empty text occurs in every answer.
//
// Read-only over the database, stateless, on the caller's thread and
// connection. Database errors and ledger errors reach the caller; a failing
// claims extractor is logged ("claims_fn failed: <error>") and treated as no
// claims. Logs through "tessary_orvo.memory.grounding".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sqlite_compat.hpp"

namespace engine::memory::context {

inline constexpr const char* GROUNDING_LOGGER = "tessary_orvo.memory.grounding";

/// The result of checking one key.
struct Grounding {
  /// The corrected text when `was_corrected`, else the answer unchanged (on
  /// the claims road: the current value alone).
  std::string answer;
  bool was_corrected = false;
  std::optional<std::string> current;
  std::optional<std::string> stale;

  bool operator==(const Grounding&) const = default;
};

/// The result of checking a whole answer.
struct AnswerVerification {
  /// The input, or the input followed by a blank line and the correction note.
  std::string answer;
  /// One entry per corrected key, in scan order.
  std::vector<Grounding> corrections;
  /// Keys (or claims) examined.
  std::int64_t checked = 0;

  bool was_corrected() const { return !corrections.empty(); }
};

/// One claim an answer makes: (subject, value).
using Claim = std::pair<std::string, std::string>;
/// Extracts the claims of an answer; may throw (the call then sees none).
using ClaimsFn = std::function<std::vector<Claim>(const std::string& answer)>;

/// The comparison form: `strict` splits on whitespace runs and rejoins with
/// single blanks (case and punctuation kept); otherwise the ledger's
/// `normalize_text`.
std::string _norm(std::string_view s, bool strict);

/// True when the lowercased subject key occurs in `answer_lower`, or one of
/// its whitespace-separated tokens of at least 4 characters does.
bool _subject_referenced(std::string_view subject_norm, std::string_view answer_lower);

/// Checks one key. Uncorrected when the key has no active row, the answer is
/// empty or already carries the current value; otherwise the first retired
/// value (in the database's order) present in the answer whose normal form
/// is not empty and differs from the current one gives the correction, whose
/// text starts with the current value and replaces the whole answer.
Grounding ground_answer(core::Connection& conn, std::string_view project_id, std::string_view subject_norm,
                        std::string_view relation_norm, const std::string& answer, bool strict = true);

struct GroundOptions {
  bool strict = true;
  /// At most this many referenced keys are grounded; a stopped scan reports
  /// max_checks + 1.
  std::int64_t max_checks = 500;
  /// When set, the claims road replaces the key scan.
  ClaimsFn claims_fn;
};

/// Checks a whole answer: every active key of the project whose subject the
/// answer references, grounded against the answer as received; the
/// corrections are appended as one note ("\n\n⚠ Memory correction: ...").
/// An empty answer returns at once without touching the database.
AnswerVerification ground_answer_auto(core::Connection& conn, std::string_view project_id,
                                      const std::string& answer, const GroundOptions& options = {});

/// The claims road: the first claim per normalised subject is compared with
/// each active key of that subject; a claimed value that a retired row of
/// the key carries (and that is not the current value) is one correction.
/// `checked` is the number of claims received.
AnswerVerification _ground_via_claims(core::Connection& conn, std::string_view project_id,
                                      const std::string& answer, const ClaimsFn& claims_fn, bool strict = true);

}  // namespace engine::memory::context
