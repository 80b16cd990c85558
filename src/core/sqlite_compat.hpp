// The one road to SQLite. Every module of the system that opens a SQLite file
// (the core database and every other one) does it through this wrapper, so
// that the connection type, the row type and the error kinds are the same
// everywhere: an error raised under one subsystem is caught by the handlers of
// another.
//
// Transactions follow the behaviour the rest of the code relies on:
//   * a deferred BEGIN is issued by the connection itself just before the
//     first INSERT/UPDATE/DELETE/REPLACE when no transaction is open; queries,
//     schema statements and pragmas open none;
//   * an open transaction lasts until commit() or rollback();
//   * close() (and the destructor) discards what was not committed;
//   * executescript() commits first, then runs each statement as it comes;
//   * Transaction is an explicit scope (BEGIN or BEGIN IMMEDIATE) that rolls
//     back in its destructor unless committed.
//
// Thread safety: a Connection (and the cursors made from it) may be used by a
// thread other than the one that opened it, but by one thread at a time.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace core {

// ---------------------------------------------------------------------------
// Error kinds
// ---------------------------------------------------------------------------

/// Base of every database failure. `code()` is SQLite's extended result code
/// (0 when the failure did not come from SQLite, e.g. a bad parameter count).
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, int code = 0)
      : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }
  int primary_code() const { return code_ & 0xff; }

 private:
  int code_;
};

/// Generic errors, busy/locked, I/O, permissions, missing tables or modules,
/// syntax errors, duplicate columns ...
class OperationalError : public Error {
 public:
  using Error::Error;
};

/// Constraint violations (unique, not-null, check, foreign key) and datatype
/// mismatches.
class IntegrityError : public Error {
 public:
  using Error::Error;
};

/// Throws the error kind that `code` (an extended or primary SQLite result
/// code) maps to, with `message`. Never returns.
[[noreturn]] void raise_sqlite_error(int code, const std::string& message);

// ---------------------------------------------------------------------------
// Values and rows
// ---------------------------------------------------------------------------

/// Bytes stored as a BLOB (as opposed to TEXT).
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

/// One SQL value: NULL, INTEGER, REAL, TEXT or BLOB. Any integral type
/// (bool included) becomes INTEGER, any floating type REAL.
class Value {
 public:
  enum class Type { null, integer, real, text, blob };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
  Value(T v) : v_(static_cast<std::int64_t>(v)) {}
  template <class T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  Value(T v) : v_(static_cast<double>(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Blob v) : v_(std::move(v)) {}
  template <class T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::null; }

  /// INTEGER as is; REAL truncated toward zero. Throws Error for other types.
  std::int64_t as_int() const;
  /// REAL or INTEGER as a double. Throws Error for other types.
  double as_double() const;
  /// TEXT (or the bytes of a BLOB). Throws Error for other types.
  const std::string& as_text() const;
  const Blob& as_blob() const;

  /// The value, or nullopt when NULL (same conversions as above).
  std::optional<std::int64_t> opt_int() const;
  std::optional<double> opt_double() const;
  std::optional<std::string> opt_text() const;

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::monostate, std::int64_t, double, std::string, Blob> v_;
};

/// One result row. Columns are read by position or by name; names compare
/// without regard to ASCII letter case (the first column of that name wins).
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  /// Throws std::out_of_range when `index` is past the last column.
  const Value& operator[](std::size_t index) const;
  /// Throws std::out_of_range ("No item with that key") for an unknown name.
  const Value& operator[](std::string_view name) const;
  bool has(std::string_view name) const;
  /// The column names, in order.
  const std::vector<std::string>& keys() const;
  const std::vector<Value>& values() const { return values_; }

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

/// Positional (`?`, `?NNN`) or named (`:name`, `@name`, `$name`; the key is
/// the name without its sigil) parameters of one statement.
class Params {
 public:
  Params() = default;
  Params(std::initializer_list<Value> positional) : positional_(positional) {}
  Params(std::vector<Value> positional) : positional_(std::move(positional)) {}
  static Params named(std::vector<std::pair<std::string, Value>> named) {
    Params p;
    p.named_ = std::move(named);
    p.is_named_ = true;
    return p;
  }
  bool is_named() const { return is_named_; }
  const std::vector<Value>& positional() const { return positional_; }
  const std::vector<std::pair<std::string, Value>>& named_values() const { return named_; }

 private:
  std::vector<Value> positional_;
  std::vector<std::pair<std::string, Value>> named_;
  bool is_named_ = false;
};

// ---------------------------------------------------------------------------
// Connections
// ---------------------------------------------------------------------------

namespace detail {
struct ConnectionState;
}

/// The result of one executed statement. Statements that change rows have
/// run to completion when execute() returns; a query has produced its first
/// row. Keeps its connection's state alive; fails with Error once the
/// connection is closed.
class Cursor {
 public:
  Cursor() = default;
  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;
  ~Cursor();

  /// Next row, or nullopt when the result is exhausted.
  std::optional<Row> fetchone();
  /// All remaining rows.
  std::vector<Row> fetchall();
  /// Column names of the result (empty for statements without a result).
  const std::vector<std::string>& column_names() const;
  /// Rows changed by an INSERT/UPDATE/DELETE/REPLACE; -1 for other statements.
  std::int64_t rowcount() const { return rowcount_; }
  /// Row id of the last successful INSERT on the connection at execute time.
  std::int64_t lastrowid() const { return lastrowid_; }

 private:
  friend class Connection;
  void step();

  std::shared_ptr<detail::ConnectionState> state_;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<const std::vector<std::string>> names_;
  std::optional<Row> pending_;
  bool done_ = true;
  std::int64_t rowcount_ = -1;
  std::int64_t lastrowid_ = 0;
};

enum class TransactionMode { deferred, immediate };

/// A SQLite connection. Movable, not copyable. Opening runs the one-time
/// driver check (see `sqlite3_driver`), which throws std::runtime_error when
/// this runtime cannot load SQLite extensions.
class Connection {
 public:
  /// Opens (creating when missing) the database file `path` (":memory:" for
  /// a private in-memory database) with a busy timeout of `timeout_seconds`.
  /// Throws OperationalError when the file cannot be opened.
  explicit Connection(const std::string& path, double timeout_seconds = 5.0);
  /// Opens an existing file for reading only (another tool's data file):
  /// nothing is created and every write fails. Throws OperationalError when
  /// the file is missing or cannot be opened.
  struct ReadOnly {};
  Connection(const std::string& path, ReadOnly);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  /// Closes; uncommitted changes are rolled back.
  ~Connection();

  /// Prepares, binds and runs one statement (opening the implicit deferred
  /// transaction first when it changes rows). Throws the mapped error kind;
  /// Error for a parameter count or name that does not fit the statement.
  Cursor execute(std::string_view sql, const Params& params = {});
  /// Runs the statement once per parameter set; returns the total rowcount.
  std::int64_t executemany(std::string_view sql, const std::vector<Params>& param_sets);
  /// Commits any open transaction, then runs every statement of `script` in
  /// order, each taking effect at once (no parameters).
  void executescript(std::string_view script);

  /// Shorthands: all rows, the first row, the first column of the first row.
  std::vector<Row> query(std::string_view sql, const Params& params = {});
  std::optional<Row> query_one(std::string_view sql, const Params& params = {});
  std::optional<Value> scalar(std::string_view sql, const Params& params = {});

  void commit();
  void rollback();
  /// Rolls back what was not committed and closes. Safe to call twice.
  void close();
  bool closed() const;
  bool in_transaction() const;
  std::int64_t last_insert_rowid() const;
  /// Rows changed by the latest INSERT/UPDATE/DELETE.
  std::int64_t changes() const;
  /// Rows inserted, updated or deleted through this connection since it was
  /// opened (a statement that changes nothing leaves it as it was).
  std::int64_t total_changes() const;

  /// Sets the busy timeout (seconds).
  void set_busy_timeout(double seconds);
  /// Switches loading of extension libraries on or off (C API switch only;
  /// the SQL function load_extension() stays off). Throws OperationalError.
  void enable_load_extension(bool on);
  /// Loads the extension library at `path` with the given entry point (the
  /// library's default when empty). Extension loading must be enabled.
  /// Throws OperationalError with SQLite's message.
  void load_extension(const std::string& path, const std::string& entry_point = {});

  /// The raw handle, for the rare call this wrapper does not cover. Owned by
  /// the connection; do not close it.
  sqlite3* handle() const;

  /// A number a caller keeps with this connection under `key` (nullopt until
  /// set, and after close): what it checked on this connection once, such as
  /// the schema version a schema was found complete at. Not thread-safe
  /// (like the connection itself).
  std::optional<std::int64_t> note(std::string_view key) const;
  void set_note(std::string_view key, std::optional<std::int64_t> value);

 private:
  std::shared_ptr<detail::ConnectionState> state_;
};

/// Explicit transaction scope: BEGIN (or BEGIN IMMEDIATE, for writers that
/// must not lose updates) in the constructor, ROLLBACK in the destructor
/// unless commit() ran. Throws OperationalError when a transaction is already
/// open on the connection.
///
/// An immediate transaction on a database file first takes that file's turn
/// among this process's writers (waiting at most the connection's busy
/// timeout), and keeps it to its end on the thread that began it.
class Transaction {
 public:
  explicit Transaction(Connection& conn, TransactionMode mode = TransactionMode::deferred);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();
  void rollback();

 private:
  void end_turn() noexcept;

  Connection* conn_;
  bool open_ = true;
  std::recursive_timed_mutex* turn_ = nullptr;
};

/// Loads the sqlite-vec extension (resource "sqlite-vec/vec0.so", entry
/// "sqlite3_vec_init") into `conn`, switching extension loading on only for
/// the load. Loading it twice on one connection is harmless. Throws Error
/// when the library is not found and OperationalError when it fails to load.
void load_sqlite_vec(Connection& conn);

// ---------------------------------------------------------------------------
// Driver selection
// ---------------------------------------------------------------------------

/// A connection opened by a driver only to ask what it offers.
class DriverConnection {
 public:
  virtual ~DriverConnection() = default;
  /// Whether the connection offers both switching extension loading on and
  /// loading an extension library.
  virtual bool offers_extension_loading() = 0;
  virtual void close() = 0;
};

/// A SQLite driver the process could use.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual std::string name() const = 0;
  /// Opens ":memory:". Throws Error when it cannot.
  virtual std::unique_ptr<DriverConnection> connect_memory() const = 0;
};

/// The SQLite library the program is linked against.
const Driver& _stdlib_sqlite3();
/// An alternative driver known to load extensions: none in this build.
const Driver* _extension_driver();

/// Whether `driver` can load SQLite extensions: opens an in-memory database,
/// asks, and closes it in every case. Propagates a failure to open.
bool _can_load_extensions(const Driver& driver);

/// Outside Linux the platform driver; on Linux the platform driver when it
/// can load extensions, else a capable `extension_driver`; otherwise throws
/// std::runtime_error.
const Driver& _select_sqlite_driver(const Driver& stdlib_driver, std::string_view platform,
                                    const Driver* extension_driver = nullptr);

/// The driver chosen once per process for the running platform. Throws
/// std::runtime_error (every call) when no usable driver exists.
const Driver& sqlite3_driver();
/// `_can_load_extensions` of the selected driver.
bool sqlite_driver_supports_extensions();
/// "linux", "win32" or "darwin", like the reference's platform names.
std::string_view current_platform();

/// A statement whose rows are read in place, for a bulk read where the
/// rows of `query` would build a value of their own for every cell: an
/// integer, or a blob's bytes as a view valid until the next `next()`.
/// Text parameters are bound in order. Errors raise as `query`'s do. Used
/// on the connection's thread only, and not past the connection.
class RawRows {
 public:
  RawRows(Connection& conn, std::string_view sql, std::initializer_list<std::string_view> texts = {});
  ~RawRows();
  RawRows(const RawRows&) = delete;
  RawRows& operator=(const RawRows&) = delete;

  /// Steps to the next row; false at the end.
  bool next();
  std::int64_t integer(int column) const;
  std::string_view bytes(int column) const;

 private:
  void check(int rc) const;
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace core
