/*
 * Turns items into feature records, has them ordered by one guarded decision and translates the
 * ordered ids back into pointers. rank_routables fixes the clock, the folded query symbols and the
 * key sets once, then hands them to _candidate_record for each item, so all records of a request
 * are measured alike. The map from opaque id to item is filled in the same loop as the records and
 * is the only way back from the answer. The small helpers reduce kinds, statuses, times and
 * symbols to the bounded values that are sent.
 */
#include "engine/memory/policy/bridges/private_retrieval_policy.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "common/pytext.hpp"
#include "engine/memory/policy/bridges/bounds.hpp"
#include "engine/memory/base/readings/symbols.hpp"
#include "engine/memory/base/store/embeddings.hpp"

namespace engine::memory::bridges {

namespace {

// Serves both as the cap and as the age of an item without a readable time, so such an item ranks
// as old, not as new.
constexpr double kMaxAgeDays = 36500.0;

std::string_view source_kind(std::string_view kind) {
  if (kind == "fact") return "episodic";
  if (kind == "assertion") return "canonical";
  if (kind == "code") return "code";
  return "evidence";  // abstractions and any other kind
}

// Any other status, including an unfamiliar one, counts as not contradicted.
bool is_contradicted(std::string_view status) {
  return status == "retracted" || status == "contradicted" || status == "superseded";
}

// Counts distinct symbols after case folding, at most 32. References "Foo", "foo" and "bar"
// against a query holding "foo" give 1, because both spellings fold into one entry. The query side
// must be folded by the caller, or matches are lost.
std::int64_t symbol_overlap(const std::set<std::string>& query_symbols,
                            const std::optional<std::vector<std::string>>& referenced) {
  if (!referenced || query_symbols.empty()) return 0;
  std::set<std::string> folded;
  for (const auto& symbol : *referenced) folded.insert(common::casefold(symbol));
  std::int64_t shared = 0;
  for (const auto& symbol : folded) shared += query_symbols.count(symbol);
  return std::min<std::int64_t>(shared, 32);
}

}  // namespace

std::set<std::string> _folded_query_symbols(std::string_view query_text) {
  std::set<std::string> folded;
  for (const auto& symbol : readings::query_symbols(query_text)) folded.insert(common::casefold(symbol));
  return folded;
}

double _age_days(const std::optional<std::string>& value, common::UtcTime now) {
  if (!value || value->empty()) return kMaxAgeDays;
  std::string text = *value;
  // Rewrites the UTC suffix as an explicit offset before parsing. The search resumes six
  // characters on, just past the inserted "+00:00".
  for (std::size_t at = text.find('Z'); at != std::string::npos; at = text.find('Z', at + 6))
    text.replace(at, 1, "+00:00");
  const auto parsed = common::parse_iso8601(text, /*naive_is_utc=*/true);
  if (!parsed) return kMaxAgeDays;
  // The difference is in microseconds. 129600 seconds make 1.5 days; a time later than now gives a
  // negative age, which is raised to 0.0 below.
  const double seconds = static_cast<double>((now - *parsed).count()) / 1e6;
  const double days = seconds / 86400.0;
  // At least 0.0 first, then at most the cap.
  return std::min(std::max(days, 0.0), kMaxAgeDays);
}

std::string_view _query_kind_of(query_router::QueryShape shape) {
  using query_router::QueryShape;
  switch (shape) {
    case QueryShape::TEMPORAL:
    case QueryShape::LATEST_STATE: return "temporal";
    case QueryShape::AGGREGATE:
    case QueryShape::POLARITY: return "relational";
    case QueryShape::EXHAUSTIVE: return "narrative";
    // Leaves the switch for the shared return, which also covers a value outside the enumeration.
    case QueryShape::POINT: break;
  }
  return "exact";
}

std::string_view _query_kind(std::string_view question) {
  return _query_kind_of(query_router::classify_query_shape(question));
}

Json _candidate_record(const store::Routable& item, std::span<const double> query_vec,
                       const std::set<std::string>& query_symbols, const CandidateKeySet& lexical_keys,
                       const CandidateKeySet& stale_keys, common::UtcTime now) {
  const CandidateKey key{item.kind, item.id};
  // An empty last access counts as absent, so an item never used is aged from its creation.
  const auto& when = item.last_accessed && !item.last_accessed->empty() ? item.last_accessed : item.created_at;
  Json record = Json::object();
  record["id"] = _opaque_id(RETRIEVAL_ID_PREFIX, item.kind, item.id);
  record["semantic"] = at_most_then_at_least(store::cosine(query_vec, item.embedding), 1.0, -1.0);
  record["lexical"] = lexical_keys.count(key) ? 1.0 : 0.0;
  record["age_days"] = _age_days(when, now);
  record["importance"] = at_most_then_at_least(item.importance, std::int64_t{10}, std::int64_t{0});
  record["uses"] = at_most_then_at_least(item.uses, std::int64_t{1000000}, std::int64_t{0});
  // Says just that some provenance text exists; its content is not examined here.
  record["provenance_ok"] = !item.provenance.empty();
  record["contradicted"] = is_contradicted(item.status);
  record["stale"] = stale_keys.count(key) > 0;
  record["token_cost"] = token_cost(item.text);
  record["source_kind"] = source_kind(item.kind);
  record["symbol_overlap"] = symbol_overlap(query_symbols, item.referenced_symbols);
  return record;
}

std::vector<RankedItem> rank_routables(std::span<const store::Routable> routables,
                                       std::span<const double> query_vec, std::string_view query_text,
                                       const RankArgs& args) {
  // Read once, so all ages in the request refer to the same instant.
  const common::UtcTime now = args.now.value_or(common::system_clock().now());
  // Static, so the references below can bind to it when the caller gives no set.
  static const CandidateKeySet kNoKeys;
  const CandidateKeySet& lexical_keys = args.lexical_keys ? *args.lexical_keys : kNoKeys;
  const CandidateKeySet& stale_keys = args.stale_keys ? *args.stale_keys : kNoKeys;
  if (routables.empty() || args.top_k <= 0) return {};

  const std::set<std::string> query_symbols = _folded_query_symbols(query_text);
  std::unordered_map<std::string, const store::Routable*> by_opaque;
  Json candidates = Json::array();
  // The cut is by position, so with more than 128 items the caller's order decides which can be
  // ranked at all.
  const std::size_t described = std::min(routables.size(), RETRIEVAL_MAX_CANDIDATES);
  for (std::size_t i = 0; i < described; ++i) {
    Json record = _candidate_record(routables[i], query_vec, query_symbols, lexical_keys, stale_keys, now);
    by_opaque[record["id"].get<std::string>()] = &routables[i];  // a later duplicate wins
    candidates.push_back(std::move(record));
  }

  return guarded_decision(
      RETRIEVAL_OPERATION, ProductRule::A, GuardedKinds::four_kinds, args.decision,
      [&](DecisionClient& client) {
        Json input = Json::object();
        input["query_kind"] = _query_kind(query_text);
        input["token_budget"] = RETRIEVAL_TOKEN_BUDGET;
        input["candidates"] = std::move(candidates);
        const PrivateEngineDecision decision = client.decide(RETRIEVAL_OPERATION, input);
        std::vector<const store::Routable*> kept;
        for (const auto& id : decision.result.at("ordered_candidate_ids")) {
          const auto it = by_opaque.find(id.get<std::string>());
          if (it == by_opaque.end()) continue;
          kept.push_back(it->second);
          // top_k is at least 1 here because of the early return, which makes the cast to unsigned
          // sound. Skipped ids do not use up the limit.
          if (kept.size() >= static_cast<std::size_t>(args.top_k)) break;
        }
        std::vector<RankedItem> ranked;
        // Four kept items score 1.0, 0.75, 0.5 and 0.25. With none kept the loop does not run, so
        // nothing is divided by zero. Scores depend on how many were kept and do not compare
        // between calls.
        const double n = static_cast<double>(kept.size());
        for (std::size_t i = 0; i < kept.size(); ++i)
          ranked.emplace_back(kept[i], (n - static_cast<double>(i)) / n);
        return ranked;
      },
      [] { return std::vector<RankedItem>{}; });
}

}  // namespace engine::memory::bridges
