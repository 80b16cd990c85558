/*
 * Decides how a ledger write ends, using a shared set of the connection handles that hold a batch.
 * commit_write and OwnTransaction look their connection up there: a held one leaves its commit to
 * the batch or works in a savepoint, a free one commits for itself. A scope that is destroyed
 * while its open flag is still set rolls back, and rollbacks bump one process-wide counter.
 */
#include "engine/memory/base/ledger/batch.hpp"

#include <atomic>
#include <mutex>
#include <unordered_set>

namespace engine::memory::ledger {

namespace {
std::atomic<std::uint64_t> g_rollbacks{0};
std::mutex g_mutex;
std::unordered_set<const sqlite3*> g_batched;

bool registered(const sqlite3* handle) {
  std::lock_guard lock(g_mutex);
  return g_batched.count(handle) != 0;
}

// One fixed name does for nested savepoints: ROLLBACK TO and RELEASE address
// the innermost savepoint of that name, and the scopes end innermost first.
constexpr const char* kSavepoint = "ledger_write";

void run(core::Connection& conn, const std::string& sql) { conn.execute(sql); }

std::string replace_quotes(const std::string& name) {
  std::string out;
  for (const char c : name) {
    out.push_back(c);
    // Doubling keeps the name one quoted identifier: a"b becomes a""b.
    if (c == '"') out.push_back('"');
  }
  return out;
}
}  // namespace

BatchScope::BatchScope(core::Connection& conn) : conn_(&conn) {
  if (conn.in_transaction()) {
    throw core::OperationalError("cannot start a batch: the connection has an open transaction");
  }
  {
    std::lock_guard lock(g_mutex);
    // The insert doubles as the check: it reports false for a handle already listed, before any
    // SQL is sent.
    if (!g_batched.insert(conn.handle()).second) {
      throw core::OperationalError("cannot start a batch: the connection already has one");
    }
  }
  try {
    run(conn, "BEGIN IMMEDIATE");
  } catch (...) {
    // No destructor runs for a constructor that throws, so the handle is taken out here; left in,
    // it would make later batches on this connection fail.
    std::lock_guard lock(g_mutex);
    g_batched.erase(conn.handle());
    throw;
  }
}

BatchScope::~BatchScope() {
  if (!open_) return;
  try {
    rollback();
  } catch (...) {
    // Closing the connection discards the transaction all the same.
  }
}

void BatchScope::end() {
  open_ = false;
  std::lock_guard lock(g_mutex);
  g_batched.erase(conn_->handle());
}

void BatchScope::commit() {
  if (!open_) return;
  // If this throws, the batch stays open and registered, and the destructor still rolls it back.
  conn_->commit();
  end();
}

void BatchScope::rollback() {
  if (!open_) return;
  ++g_rollbacks;
  // Ended before the database call, so that a rollback that throws cannot leave the handle
  // registered.
  end();
  if (!conn_->closed()) conn_->rollback();
}

std::uint64_t rollback_generation() { return g_rollbacks.load(); }

bool in_batch(const core::Connection& conn) { return !conn.closed() && registered(conn.handle()); }

void commit_write(core::Connection& conn) {
  if (!in_batch(conn)) conn.commit();
}

Savepoint::Savepoint(core::Connection& conn, std::string name)
    : conn_(&conn), name_("\"" + replace_quotes(name) + "\"") {
  run(conn, "SAVEPOINT " + name_);
}

Savepoint::~Savepoint() {
  if (!open_ || conn_->closed()) return;
  try {
    rollback();
  } catch (...) {
    // The transaction is already gone (SQLite ends it on some errors), and
    // the savepoint with it.
  }
}

void Savepoint::release() {
  if (!open_) return;
  run(*conn_, "RELEASE " + name_);
  open_ = false;
}

void Savepoint::rollback() {
  if (!open_) return;
  open_ = false;
  ++g_rollbacks;
  run(*conn_, "ROLLBACK TO " + name_);
  // ROLLBACK TO undoes the writes but leaves the savepoint on SQLite's stack; only the RELEASE
  // removes it.
  run(*conn_, "RELEASE " + name_);
}

// The mode is fixed at construction, so commit and destructor end the same kind of unit that was
// opened.
OwnTransaction::OwnTransaction(core::Connection& conn) : conn_(&conn), batched_(in_batch(conn)) {
  if (batched_) {
    run(conn, std::string("SAVEPOINT ") + kSavepoint);
  } else {
    if (conn.in_transaction()) {
      throw core::OperationalError("cannot start a transaction within a transaction");
    }
    run(conn, "BEGIN IMMEDIATE");
  }
}

OwnTransaction::~OwnTransaction() {
  if (!open_ || conn_->closed()) return;
  ++g_rollbacks;
  try {
    if (batched_) {
      run(*conn_, std::string("ROLLBACK TO ") + kSavepoint);
      run(*conn_, std::string("RELEASE ") + kSavepoint);
    } else {
      conn_->rollback();
    }
  } catch (...) {
    // As in ~Savepoint.
  }
}

void OwnTransaction::commit() {
  if (!open_) return;
  if (batched_) {
    run(*conn_, std::string("RELEASE ") + kSavepoint);
  } else {
    conn_->commit();
  }
  open_ = false;
}

}  // namespace engine::memory::ledger
