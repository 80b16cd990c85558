/*
 * Answers whether a project's active assertions cover a query, and turns that answer into a tier.
 * The query is lowercased and tokenised once, then held against each active key: the subject has
 * to match first, then the relation or object, and the first key that passes both ends the scan.
 * The routing step reads two flags and no database, so the caller runs the coverage check
 * beforehand and hands its result in.
 */
#include "engine/memory/recall/context/recall_router.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "common/pytext.hpp"
#include "engine/memory/base/ledger/assertions.hpp"

namespace engine::memory::context {

namespace {

using TokenSet = std::set<std::string, std::less<>>;

// Each cue has at least four characters; a shorter one could never be found, because the query's
// token set holds no shorter runs.
constexpr std::array<std::string_view, 8> LOOKUP_CUES{"what",  "using", "current",   "which",
                                                      "setting", "value", "currently", "uses"};
// Compared with the whole lowercased relation, not with tokens: "is" and "has" are too short to
// become tokens.
constexpr std::array<std::string_view, 3> COPULA_RELATIONS{"is", "equals", "has"};

bool token_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// Tokens of already lowercased text. The token class is ASCII, so a byte
// scan is exact: every byte of a multi-byte character separates.
TokenSet tokens_of_lowered(std::string_view lowered) {
  TokenSet tokens;
  std::size_t i = 0;
  while (i < lowered.size()) {
    if (!token_char(lowered[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < lowered.size() && token_char(lowered[i])) ++i;
    if (i - start >= 4) tokens.emplace(lowered.substr(start, i - start));
  }
  return tokens;
}

bool meets(const TokenSet& a, const TokenSet& b) {
  return std::any_of(a.begin(), a.end(), [&](const std::string& t) { return b.contains(t); });
}

bool subject_matches(const std::string& subject_lowered, std::string_view query_lowered, const TokenSet& query) {
  if (subject_lowered.empty()) return false;
  // A plain substring test, so a subject too short to give tokens, such as "api", can still match
  // here.
  if (query_lowered.find(subject_lowered) != std::string_view::npos) return true;
  const TokenSet subject = tokens_of_lowered(subject_lowered);
  // Without this return an empty set would pass the half test below, as 0 >= 0.
  if (subject.empty()) return false;
  const auto shared = std::count_if(subject.begin(), subject.end(), [&](const std::string& t) { return query.contains(t); });
  // Doubling avoids the rounding of an integer half: one shared token of two passes (2 >= 2), one
  // of three does not (2 < 3).
  return 2 * static_cast<std::size_t>(shared) >= subject.size();
}

bool predicate_matches(const std::string& relation_lowered, const std::string& object_lowered, const TokenSet& query) {
  if (meets(tokens_of_lowered(relation_lowered), query) || meets(tokens_of_lowered(object_lowered), query)) return true;
  const bool copula = std::find(COPULA_RELATIONS.begin(), COPULA_RELATIONS.end(), relation_lowered) != COPULA_RELATIONS.end();
  return copula && std::any_of(LOOKUP_CUES.begin(), LOOKUP_CUES.end(), [&](std::string_view cue) { return query.contains(cue); });
}

}  // namespace

bool ledger_covers_query(core::Connection& conn, std::string_view project_id, std::string_view query) {
  const std::string query_lowered = common::lower(query);
  const TokenSet query_tokens = tokens_of_lowered(query_lowered);
  if (query_tokens.empty()) return false;
  for (const ledger::ActiveAssertionKey& key : ledger::active_assertion_keys(conn, project_id)) {
    if (subject_matches(common::lower(key.subject_norm), query_lowered, query_tokens) &&
        predicate_matches(common::lower(key.relation_norm), common::lower(key.object), query_tokens)) {
      return true;
    }
  }
  return false;
}

RouteDecision route(const RouteFacts& facts) {
  // Tested first, so an available recall layer has no influence once the ledger covers the query.
  if (facts.ledger_covers) return {std::string(CERTAIN), "ledger", "active ledger fact covers the query"};
  if (facts.recall_available) {
    return {std::string(WARNED), "recall", "no ledger fact; deferring to the recall layer (unverified)"};
  }
  return {std::string(UNKNOWN), "none", "no ledger fact and no recall layer; abstain"};
}

}  // namespace engine::memory::context
