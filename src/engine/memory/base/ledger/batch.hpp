// How ledger writes end: each committing operation commits its connection
// at its end, unless a caller holds a batch on that connection.
//
// A bulk writer (an import, the gate's benchmark) opens a BatchScope; while
// it is held, the commits that ledger and gate operations issue through
// `commit_write` are deferred to the batch's one commit, a unit of work that
// needs a transaction of its own (OwnTransaction) runs as a savepoint inside
// it, and leaving the scope without `commit` (an error on the way) rolls the
// whole batch back. Without a batch every operation commits as it always
// does, which also commits whatever the caller had pending on the connection.
//
// The batch is a property of the connection (held in a process-wide
// registry keyed by the connection's handle), so that operations need no
// extra argument. Like the connection itself, a batch is used by one thread
// at a time.
#pragma once

#include <cstdint>
#include <string>

#include "core/sqlite_compat.hpp"

namespace engine::memory::ledger {

/// One transaction around many ledger and gate writes on one connection.
class BatchScope {
 public:
  /// Opens the batch's transaction (BEGIN IMMEDIATE, so that the writer holds
  /// the database for the whole batch). Throws core::OperationalError
  /// when the connection already has an open transaction or a batch.
  explicit BatchScope(core::Connection& conn);
  /// Rolls back everything written in the batch unless `commit` ran.
  ~BatchScope();
  BatchScope(const BatchScope&) = delete;
  BatchScope& operator=(const BatchScope&) = delete;

  /// Commits the batch and ends it; later writes commit one by one again.
  void commit();
  /// Discards the batch and ends it.
  void rollback();

 private:
  void end();
  core::Connection* conn_;
  bool open_ = true;
};

/// Grows by one whenever a batch, a savepoint or an own transaction of the
/// ledger rolls back (any connection). Caches that follow a connection's own
/// pending writes compare it: a rolled-back write takes the store's change
/// counter back with it, so the counter alone could later read the same
/// value over different rows.
std::uint64_t rollback_generation();

/// True while a BatchScope holds `conn`.
bool in_batch(const core::Connection& conn);

/// The commit at the end of a writing operation: commits the connection's
/// open transaction, or leaves it to the batch that holds the connection.
void commit_write(core::Connection& conn);

/// A savepoint around one operation's own writes, so that a failure part-way
/// takes back exactly what the operation wrote: the caller's earlier pending
/// writes and an enclosing batch stay as they were. Outside a transaction the
/// savepoint opens one (no BEGIN is issued first), and releasing it commits;
/// inside a caller's transaction or batch the writes become durable only
/// with the caller's commit. `name` is the savepoint's name, written as a
/// quoted identifier; nested savepoints may share a name (ROLLBACK TO and
/// RELEASE address the innermost of that name, and scopes end innermost
/// first).
class Savepoint {
 public:
  explicit Savepoint(core::Connection& conn, std::string name = "ledger_write");
  /// Rolls back to the savepoint and drops it unless `release` or
  /// `rollback` ran; a failure there is swallowed.
  ~Savepoint();
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;

  /// Keeps the writes; they stay pending until the next commit (or, with no
  /// outer transaction, are committed now).
  void release();
  /// Takes back every write since the savepoint and drops it. Throws the
  /// database error when that fails (the connection's state is then
  /// unknown); the savepoint counts as ended either way.
  void rollback();

 private:
  core::Connection* conn_;
  std::string name_;
  bool open_ = true;
};

/// A unit of work that needs a transaction of its own (for example the
/// update of a project's novelty sketch): BEGIN IMMEDIATE and COMMIT outside
/// a batch, a savepoint inside one. Rolls back in its destructor unless
/// committed. Outside a batch it throws core::OperationalError when the
/// connection already has an open transaction.
class OwnTransaction {
 public:
  explicit OwnTransaction(core::Connection& conn);
  ~OwnTransaction();
  OwnTransaction(const OwnTransaction&) = delete;
  OwnTransaction& operator=(const OwnTransaction&) = delete;

  void commit();

 private:
  core::Connection* conn_;
  bool batched_;
  bool open_ = true;
};

}  // namespace engine::memory::ledger
