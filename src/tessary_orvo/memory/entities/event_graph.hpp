// The event graph's tables (mentions, canonical events and their members and
// arguments, coreference candidates and decisions, coverage certificates and
// proofs), which belong with every fact ledger, and the mention side of the
// graph: text normalisation, content tokens, blocking keys, the projection of
// ledger rows into mentions and the pair rules that decide coreference.
// The graph's tables carry no project column; a mention's project is that of
// its linked ledger row.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/timefmt.hpp"
#include "quillmere/sqlite_compat.hpp"

namespace tessary_orvo::memory::entities {

/// Creates every missing table and index of the event graph and commits
/// (deferred under a `ledger::BatchScope`). Additive; safe at every schema
/// application. Database errors propagate.
void apply_event_graph_schema(quillmere::Connection& conn);

/// Lower-cased (Unicode), white-space runs collapsed to one blank, trimmed.
std::string _norm(std::optional<std::string_view> s);

/// Words that never block two mentions together.
const std::set<std::string>& _STOP();

/// Content tokens for blocking: letters and digits of each white-space
/// piece ("$" and "/" separate), at least two code points, not stop words.
std::set<std::string> _tokens(std::optional<std::string_view> text);

/// UTC "%Y-%m-%dT%H:%M:%SZ", whole seconds.
std::string _now_iso(const common::Clock& clock = common::system_clock());

/// The comparable features of one mention.
struct BlockKey {
  std::set<std::string> tokens;
  std::optional<std::string> event_type;
  std::optional<double> value_num;
  std::optional<std::string> unit;
  std::optional<std::string> t_valid;
  std::optional<std::string> entity;
  std::optional<std::string> quote;
  std::optional<std::string> predicate;
  std::optional<std::string> session_id;
  std::optional<std::int64_t> fl_event_id;
};

/// The block key of one stored mention, from the mention and its linked
/// ledger row (whatever that row's state); nullopt for an unknown id.
std::optional<BlockKey> _mention_block_key(quillmere::Connection& conn, std::int64_t mention_id);

/// Copies every candidate/verified/active, non-duplicate ledger row that no
/// mention links to yet into a new mention; commits and returns how many.
std::int64_t project_mentions_from_ledger(quillmere::Connection& conn,
                                          const common::Clock& clock = common::system_clock());

/// Day gap of two dates read by position (year 1-4, month 6-7, day 9-10);
/// 1000000 when either cannot be read or does not exist.
std::int64_t _days_apart(std::optional<std::string_view> a, std::optional<std::string_view> b);

/// Whether two mentions are worth deciding, with the reason that admitted or
/// refused them. Symmetric.
std::pair<bool, std::string> block_compatible(const BlockKey& a, const BlockKey& b);

/// "same", "different" or "insufficient", with confidence and reason; "same"
/// only on high-precision evidence. Symmetric.
std::tuple<std::string, double, std::string> rule_label_pair(const BlockKey& a, const BlockKey& b);

}  // namespace tessary_orvo::memory::entities
