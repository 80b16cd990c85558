// The applied-credit ledger: the table `applied_credits` of the core
// database, one row per customer and billing period, only ever inserted. It
// is the audit trail of every credit decision and the guard that makes a
// repeated delivery of the same event harmless (its unique key is the
// idempotency key of the provider call as well).
//
// Every function runs on the caller's connection; the creation and the
// insert commit. Database errors reach the caller as the driver's kinds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "billing/credit.hpp"
#include "billing/reconcile.hpp"
#include "common/timefmt.hpp"
#include "core/sqlite_compat.hpp"

namespace billing {

inline constexpr std::string_view _APPLIED_CREDITS_DDL = R"(CREATE TABLE IF NOT EXISTS applied_credits (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    idempotency_key TEXT NOT NULL UNIQUE,
    customer_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    period_start TEXT NOT NULL,
    period_end TEXT NOT NULL,
    savings_usd REAL NOT NULL,
    subscription_usd REAL NOT NULL,
    credit_usd REAL NOT NULL,
    stripe_txn_id TEXT,
    applied_at TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'applied'
))";

/// One ledger row as stored.
struct AppliedCredit {
  std::int64_t id = 0;
  std::string idempotency_key;
  std::string customer_id;
  std::string user_id;
  std::string period_start;
  std::string period_end;
  double savings_usd = 0.0;
  double subscription_usd = 0.0;
  double credit_usd = 0.0;
  std::optional<std::string> stripe_txn_id;
  std::string applied_at;
  std::string status;
};

/// Creates the table when missing, then commits.
void ensure_applied_credits_table(core::Connection& conn);

/// Whether the ledger holds a row with this key.
bool _already_applied(core::Connection& conn, const std::string& idempotency_key);

/// What one call of `_record_credit` records.
struct CreditRecord {
  std::string idempotency_key;
  std::string customer_id;
  std::string user_id;
  DateTime period_start;
  DateTime period_end;
  const CycleSavings& savings;
  const Credit& credit;
  std::optional<std::string> stripe_txn_id;
  std::string status = "applied";
};

/// Inserts the row ("INSERT OR IGNORE": a key already present keeps its
/// first row, silently) with the periods as ISO-8601 text, `total_usd` of
/// the savings, the credit's price and amount, and `applied_at` the clock's
/// time as ISO-8601 with "+00:00"; then commits.
void _record_credit(core::Connection& conn, const CreditRecord& record,
                    const common::Clock& clock = common::system_clock());

/// Every row, oldest first.
std::vector<AppliedCredit> applied_credits(core::Connection& conn);

}  // namespace billing
