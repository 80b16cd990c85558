// The write gate's nearest-fact and nearest-abstraction scans over a
// per-project index of the active rows' embeddings, kept between calls so
// that a candidate does not re-read and re-decode every stored embedding.
//
// Exactness: an entry records the project's change count (kept by the
// store's triggers on every insert and delete of a memory item and every
// update of its status, embedding or text) at the time its rows were read;
// it is used only while the count is unchanged, so a scan returns what a
// fresh read would. The gate's own writes update the entry in place when
// the count moved by exactly the bumps of that write; any other change
// drops the entry and the next scan reads afresh, and so does any rollback
// of a ledger batch or savepoint (a rolled-back write takes the count back
// with it, so the count alone could later repeat over other rows).
//
// Scoring: every returned similarity is the store's cosine of the stored
// vector, bit for bit, and the ranking is that of a plain scan of every row
// in id order (best first, ties in id order, not-a-number last). Rows with
// few non-zero values (the token-hash embeddings) sit in an inverted index:
// a query visits only the rows sharing one of its non-zero dimensions and
// sums their products in dimension order, which is the full sum without its
// zero terms; every other row scores exactly 0.0 (and a block of rows whose
// largest sum is surely below the floor, even over the least norm of the
// block's rows, is not looked at row by row). In a large set only the first
// rows are walked so: for the rest, bit planes count how many of the
// query's non-zero dimensions each row holds with the query's sign there
// (one bit per row, dimension and sign; only those products are positive),
// a row's cosine is at most a bound of that count and of the row's four
// largest shares of its norm, rows go by classes of those shares so that
// each is held to its class's least count (and sit by class, so that runs of
// rows whose class cannot reach the floor are passed over whole), and only
// the rows whose count
// reaches it are scored, from their own values to the same sum (in any
// order where every value of the row and the query is a whole number small
// enough that each sum is exact; the walk goes on instead where, after the
// likeliest runs of rows, the rows left to score would cost more). Texts of
// a project share words, so most rows share dimensions with a query, and
// the walk of their lists grew with the rows; the count does not read them.
// Other rows take a pass
// over a compact copy (one signed byte per value, read only at the query's
// non-zero dimensions) with a proven error bound per row, and only those
// that can be among the best are scored exactly. Rows with non-finite values are always scored
// exactly.
//
// Thread-safe: entries are per (database file, project, table); one entry
// is used by one thread at a time (its own lock). Database errors propagate.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sqlite_compat.hpp"

namespace engine::memory::gate {

/// One nearest fact: id, cosine against the candidate, text, type.
struct Match {
  std::int64_t id = 0;
  double similarity = 0.0;
  std::string text;
  std::string type;

  bool operator==(const Match&) const = default;
};

/// For test failure messages.
void PrintTo(const Match& match, std::ostream* out);

/// The project's active facts, best first (ties in id order), at most
/// max(1, min(k, 32)); none when the project has none. An undecodable stored
/// embedding raises.
std::vector<Match> _top_matches(core::Connection& conn, std::string_view project_id,
                                std::span<const double> vec, std::int64_t k);

/// The project's nearest active abstraction (id, cosine), or (nullopt,
/// -1.0); ties keep the earlier row (id order), a cosine of exactly -1.0 or
/// not-a-number never wins. An undecodable stored embedding raises.
std::pair<std::optional<std::int64_t>, double> _best_abstraction(core::Connection& conn,
                                                                 std::string_view project_id,
                                                                 std::span<const double> vec);

/// After the gate's own writes, so that the entry stays current without a
/// re-read; `blob` is the embedding exactly as stored. Each is a no-op when
/// the project has no entry.
void note_fact_created(core::Connection& conn, std::string_view project_id, std::int64_t id,
                       const std::string& text, const std::string& type, std::string_view blob);
void note_fact_merged(core::Connection& conn, std::string_view project_id, std::int64_t id,
                      const std::string& text, std::string_view blob);
void note_fact_superseded(core::Connection& conn, std::string_view project_id, std::int64_t old_id,
                          std::int64_t new_id, const std::string& text, const std::string& type,
                          std::string_view blob);

/// After the gate's own assertion writes, which move the count by `bumps`
/// without touching a fact or an abstraction: the entries move along.
void note_assertions_written(core::Connection& conn, std::string_view project_id, std::int64_t bumps);

/// Drops every entry (tests).
void clear_fact_matrices();

/// Tests: the scans' vector loops take their plain form (the one used where
/// the processor has no AVX2) while `on`; both forms give the same results.
void _use_plain_lanes(bool on);

/// Tests: a large set of sparse rows is counted past its first rows even
/// where walking them would cost less, while `on`; both give the same results.
void _always_count(bool on);

/// How many times rows were read from the database since the process
/// started (tests and benchmarks).
std::size_t _fact_matrix_loads();

}  // namespace engine::memory::gate
