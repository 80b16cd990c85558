/*
 * Fills a fact ledger with generated purchases whose content follows from the LedgerSeed alone.
 * seed_ledger applies the schema, writes the sessions, and then for each fact a turn, the event
 * that refers to it and, if asked, a mention that refers to both. The links are row ids from
 * last_insert_rowid, so each id is read before the next insert replaces it.
 */
#include "support/ledger_seed.hpp"

#include <random>

#include "engine/memory/facts/fact_ledger/schema.hpp"
#include "engine/memory/facts/entities/event_graph.hpp"

namespace testsupport {

namespace {

std::string day_text(int offset) {
  // Civil date of 2022-01-01 + offset (days-from-civil inverse).
  std::int64_t z = 18993 + offset + 719468;
  // z counts days from 0000-03-01, which puts a leap day at the end of its year. Offset 0 gives z
  // 738461, era 5, doe 7976, yoe 21, doy 306 and mp 10: January 1, where the m <= 2 term lifts
  // 2021 to 2022.
  const std::int64_t era = z / 146097, doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9, y = yoe + era * 400 + (m <= 2);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", static_cast<int>(y), static_cast<int>(m), static_cast<int>(d));
  return buf;
}

}  // namespace

std::int64_t seed_ledger(core::Connection& conn, const LedgerSeed& seed) {
  engine::memory::entities::apply_ledger_schema(conn);
  std::mt19937 rng(seed.seed);
  conn.execute("BEGIN");
  for (int s = 0; s < seed.sessions; ++s)
    conn.execute("INSERT OR IGNORE INTO fl_sessions(session_id, project_id, t_occurred, t_ingested) VALUES (?,?,?,?)",
                 {"seed-s" + std::to_string(s), "p" + std::to_string(s % seed.projects), day_text(s % seed.days),
                  day_text(s % seed.days)});
  std::int64_t first = 0;
  for (int i = 0; i < seed.facts; ++i) {
    // The order of the rng draws fixes the rows: a draw added or moved changes those that follow.
    // The counts used as divisors must be above zero once there are facts.
    const int s = static_cast<int>(rng() % seed.sessions);
    const std::string session = "seed-s" + std::to_string(s);
    const std::string project = "p" + std::to_string(s % seed.projects);
    const std::string entity = "item" + std::to_string(rng() % seed.entities);
    const std::string quote = entity + " r" + std::to_string(i);
    conn.execute("INSERT INTO fl_turns(session_id, turn_idx, role, content) VALUES (?,?,?,?)",
                 {session, i, "user", quote});
    const auto turn = conn.last_insert_rowid();
    // An odd draw gives an amount from 0 to 4999; an even one leaves value_num and unit null and
    // draws no amount.
    const std::optional<double> value = rng() % 2 ? std::optional<double>(rng() % 5000) : std::nullopt;
    conn.execute(
        "INSERT INTO fl_fact_events(session_id, project_id, turn_id, event_type, event_status, row_state, entity, "
        "value_num, unit, t_valid, quote, span_start, span_end, t_ingested) "
        "VALUES (?,?,?,'purchase','realized','active',?,?,?,?,?,0,?,?)",
        {session, project, turn, entity, value, value ? std::optional<std::string>("$") : std::nullopt,
         day_text(static_cast<int>(rng() % seed.days)), quote, static_cast<std::int64_t>(quote.size()),
         "2024-01-01T00:00:00Z"});
    const auto fact = conn.last_insert_rowid();
    // Stays 0 when seed.facts is 0.
    if (!first) first = fact;
    if (seed.mentions)
      conn.execute(
          "INSERT INTO eg_event_mentions(session_id, turn_id, event_id_raw, trigger_span, subject_span, quote, "
          "span_start, span_end, t_ingested) VALUES (?,?,?,?,?,?,0,?,'2024-01-01T00:00:00Z')",
          {session, turn, fact, entity, entity, quote, static_cast<std::int64_t>(quote.size())});
  }
  conn.commit();
  return first;
}

}  // namespace testsupport
