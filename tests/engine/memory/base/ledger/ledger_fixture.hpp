// A core database file with the engine's schema, a second connection to see
// what is committed, and a fixed ledger clock that tests move by hand.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "common/timefmt.hpp"
#include "core/sqlite_compat.hpp"
#include "support/test_env.hpp"
#include "engine/memory/base/ledger/clock.hpp"
#include "engine/memory/base/store/schema.hpp"

namespace ledgertest {

inline common::UtcTime at(std::string_view iso) { return *common::parse_iso8601(iso); }

class LedgerDb : public ::testing::Test {
 protected:
  LedgerDb() : conn(open()), other(open()), clock(at("2026-01-31T09:05:00Z")), clock_scope(clock) {
    conn.execute("PRAGMA foreign_keys = ON");
    conn.execute("PRAGMA synchronous = OFF");  // commits are counted, not made durable, in tests
    engine::memory::store::apply_v6_schema(conn);
  }

  core::Connection open() { return core::Connection((dir.path() / "core.db").string()); }
  void set_clock(std::string_view iso) { clock.set(at(iso)); }

  /// Rows of `table` as `conn` sees them (pending writes included) or as
  /// another connection sees them (committed only).
  std::int64_t count(std::string_view table, std::string_view where = "1") {
    return count_on(conn, table, where);
  }
  std::int64_t committed(std::string_view table, std::string_view where = "1") {
    return count_on(other, table, where);
  }
  static std::int64_t count_on(core::Connection& c, std::string_view table, std::string_view where) {
    return c.scalar("SELECT count(*) FROM " + std::string(table) + " WHERE " + std::string(where))->as_int();
  }
  /// Every row of `table` as text, for before/after comparisons.
  std::string dump(std::string_view table) {
    std::string out;
    for (const auto& row : conn.query("SELECT * FROM " + std::string(table) + " ORDER BY rowid")) {
      for (const auto& v : row.values()) {
        switch (v.type()) {
          case core::Value::Type::null: out += "NULL"; break;
          case core::Value::Type::integer: out += std::to_string(v.as_int()); break;
          case core::Value::Type::real: out += std::to_string(v.as_double()); break;
          default: out += v.as_text(); break;
        }
        out += "|";
      }
      out += "\n";
    }
    return out;
  }

  testsupport::TempDir dir;
  core::Connection conn;
  core::Connection other;
  common::FixedClock clock;
  engine::memory::ledger::ScopedLedgerClock clock_scope;
};

}  // namespace ledgertest
