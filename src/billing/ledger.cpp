/*
 * Writes and reads the applied-credit table, binding values by position to the column lists in the
 * SQL text. Handling an event calls ensure_applied_credits_table first, then _already_applied, and
 * _record_credit only once the credit has been decided.
 */
#include "billing/ledger.hpp"

namespace billing {

void ensure_applied_credits_table(core::Connection& conn) {
  conn.execute(_APPLIED_CREDITS_DDL);
  conn.commit();
}

bool _already_applied(core::Connection& conn, const std::string& idempotency_key) {
  return conn.query_one("SELECT id FROM applied_credits WHERE idempotency_key = ?", {idempotency_key}).has_value();
}

void _record_credit(core::Connection& conn, const CreditRecord& record, const common::Clock& clock) {
  // The values follow the column list one by one, so a new column needs the same place in both.
  // The record only refers to its savings and credit, so both must outlive this call.
  conn.execute(
      "INSERT OR IGNORE INTO applied_credits (idempotency_key, customer_id, user_id, period_start, period_end,"
      " savings_usd, subscription_usd, credit_usd, stripe_txn_id, applied_at, status)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {record.idempotency_key, record.customer_id, record.user_id, record.period_start.isoformat(),
       record.period_end.isoformat(), record.savings.total_usd(), record.credit.subscription_usd,
       record.credit.credit_usd, core::Value(record.stripe_txn_id), common::iso_utc_offset(clock.now()),
       record.status});
  conn.commit();
}

std::vector<AppliedCredit> applied_credits(core::Connection& conn) {
  std::vector<AppliedCredit> out;
  for (const auto& row : conn.query(
           "SELECT id, idempotency_key, customer_id, user_id, period_start, period_end, savings_usd,"
           " subscription_usd, credit_usd, stripe_txn_id, applied_at, status FROM applied_credits ORDER BY id")) {
    // Fields are filled by position: the SELECT list and the member order of AppliedCredit must
    // change together. Column 9, the transaction id, is the nullable one.
    out.push_back({row[0].as_int(), row[1].as_text(), row[2].as_text(), row[3].as_text(), row[4].as_text(),
                   row[5].as_text(), row[6].as_double(), row[7].as_double(), row[8].as_double(),
                   row[9].opt_text(), row[10].as_text(), row[11].as_text()});
  }
  return out;
}

}  // namespace billing
