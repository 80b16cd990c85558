// COUNT from counts the user stated ("I have 3 bikes") rather than from
// counted rows: the candidate rows (the support rows, then the realized
// non-habitual rows of the same selection that they lack), the stated
// counts among them whose entity shares a word stem with the question's,
// and the three strategies that answer from them: a sum over several named
// entities ("cats and dogs"), a sum of totals stated in different
// sentences, and one stated total plus the single things added on later
// days ("just got a new cactus").
//
// Reads on the call's connection (one more selection, the quotes of the
// rows it weighs, and for additions the project's rows of the window);
// database errors reach the caller. Writes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/memory/plans/plan_executor/plan_call.hpp"

namespace engine::memory::plan_executor {

/// A word with every trailing "s" removed ("bikes" bike, "glass" gla).
std::string stem(std::string_view word);

/// The stems of the words of `text` in normal form; with `min_len`, only of
/// words of at least that many code points (measured before stemming).
std::set<std::string> word_stems(std::string_view text, std::size_t min_len = 0);

/// The number of a stated count: the row's number when it is whole, at least
/// 2 and in "count" or no unit; nullopt otherwise.
std::optional<double> stated_count(const ledger_read::LedgerRow& r);

/// Keys in first-insertion order; assigning to a present key keeps its place.
template <class K, class V>
class InsertionMap {
 public:
  V& operator[](const K& key) {
    const auto [it, fresh] = index_.emplace(key, items_.size());
    if (fresh) items_.emplace_back(key, V{});
    return items_[it->second].second;
  }
  bool contains(const K& key) const { return index_.count(key) > 0; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::pair<K, V>> items_;
  std::unordered_map<K, std::size_t> index_;
};

/// The working values of the stated-count strategies, built once per COUNT.
struct StatedCounts {
  std::vector<ledger_read::LedgerRow> cand_rows;
  /// Stems of the question's words of at least 3 code points.
  std::set<std::string> p_stems;
  /// Each distinct stated value, with the last candidate row that stated it.
  InsertionMap<double, ledger_read::LedgerRow> stated;
  /// Each entity (normal form) that stated a count, with its first value.
  InsertionMap<std::string, double> by_entity;
};

/// The candidate rows and the stated counts of the call (call.rows is not
/// empty and is left as it is). When the question has no stem, the
/// candidate rows are the support rows alone: nothing reads them then.
StatedCounts build_stated_counts(const PlanCall& call);

/// Stated values per entity (normal form), each list without repeats.
using PerEntity = InsertionMap<std::string, std::vector<double>>;

/// Whether every entity stated exactly one value; stops at the first that
/// did not.
bool _single_value_sets(const PerEntity& per_ent);
/// The one value of each entity, added from 0 (every list holds one).
double _sole_values(const PerEntity& per_ent);
/// The event ids of the stated-total rows, ascending.
std::vector<std::int64_t> _event_ids_of(const std::vector<ledger_read::LedgerRow>& rows);
/// Whether a stem of at least 4 code points occurs inside `q2`; shorter stems
/// are passed over. Stops at the first hit.
bool _long_stems_in_quote(const std::set<std::string>& p_stems, std::string_view q2);
/// Whether every part names a real-world thing; stops at the first that
/// does not.
bool _content_parts(const std::vector<std::string>& parts);

/// "cats and dogs": with two or more entities that each stated exactly one
/// count, their sum, citing every candidate row of those entities.
std::optional<fact_ledger::LedgerAnswer> count_per_entity(const PlanCall& call, const StatedCounts& sc);

/// With the plan's stated_total set and two or more stated values from
/// different sentences (normal-form quotes differing in their first 50 code
/// points), the sum of the values, citing their rows ascending.
std::optional<fact_ledger::LedgerAnswer> count_stated_totals(const PlanCall& call, const StatedCounts& sc);

/// With exactly one stated value: that value plus the number of distinct
/// things (entities) added on later days ("just added", "added a", "added
/// another", "just got", "new") that concern the counted thing, citing the
/// statement and then every addition.
std::optional<fact_ledger::LedgerAnswer> count_with_additions(const PlanCall& call, const StatedCounts& sc);

}  // namespace engine::memory::plan_executor
