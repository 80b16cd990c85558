// The per-request database connections (`Conn`) of the core API, kept for
// reuse: opening one (file, pragmas, the vector extension) costs far more
// than most handlers' work.
//
// The request contract holds as with a fresh connection: a connection
// serves one request at a time; when the request ends, whatever it did not
// commit is rolled back (as closing would discard it), and only then may a
// later request get it. A connection whose rollback fails, or that was
// opened for another database path than the one now in force, is closed
// instead of kept.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/sqlite_compat.hpp"

namespace core::api {

class ConnPool {
 public:
  /// `open` makes a connection for the database named by `key()` (called on
  /// every acquire, so a changed path is followed). Keeps at most
  /// `max_idle` connections between requests.
  ConnPool(std::function<Connection()> open, std::function<std::string()> key, std::size_t max_idle = 8);

  /// A connection lent to one request, with the path key it was opened for.
  struct Lease {
    Connection conn;
    std::string key;
  };

  /// A connection for one request. Throws what `open` throws.
  Lease acquire();
  /// Ends the request's use: rolls back, then keeps or closes it.
  void release(Lease lease);
  /// Connections kept right now. Thread-safe, as are the other calls.
  std::size_t idle() const;

 private:
  std::function<Connection()> open_;
  std::function<std::string()> key_;
  std::size_t max_idle_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Connection>> idle_;
};

}  // namespace core::api
