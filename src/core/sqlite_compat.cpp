/*
 * Wraps the SQLite C API in connections, cursors, values and transactions. A connection and its
 * cursors share one state that holds the handle and a cache of prepared statements. Executing
 * takes a statement from the cache or prepares one, binds it, opens a transaction before a plain
 * write and steps once, so the cursor holds the next row in advance; a cursor that dies hands its
 * statement back. Writes made in such a transaction last only if commit follows, since closing
 * rolls back. Explicit immediate transactions also queue per database file within the process. The
 * driver check near the end has to pass before the first connection opens.
 */
#include "core/sqlite_compat.hpp"

#include <algorithm>
#include <iterator>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <mutex>

#include "common/resources.hpp"

namespace core {

namespace detail {

// Held through shared_ptr by the connection and its cursors, so a cursor can outlive its
// connection. A null `db` means closed: live() then throws and give_back() finalizes instead of
// keeping.
struct ConnectionState {
  sqlite3* db = nullptr;
  // Statements whose cursor has ended, reset and unbound, kept by SQL text
  // for the next execute of the same text: preparing is most of the cost of
  // a small statement, and far more when the table it writes has triggers
  // (their programs are compiled into every statement that fires them).
  // When full, the statement given back least recently goes, so that the
  // statements a caller repeats stay while one-off texts pass through.
  struct Kept {
    std::string sql;
    sqlite3_stmt* stmt;
  };
  std::list<Kept> recent;  // most recently given back first
  // Holds list iterators, which stay valid while other nodes come and go. One text can have
  // several statements, because two cursors may run the same SQL at once. Each node of `recent`
  // has exactly one entry here, and a vector that becomes empty is removed with its key.
  std::unordered_map<std::string, std::vector<std::list<Kept>::iterator>> cache;
  static constexpr std::size_t kMaxCached = 128;
  std::unordered_map<std::string, std::int64_t> notes;

  // Takes the statement out of both containers, so no second cursor can get it while the first is
  // still stepping it.
  sqlite3_stmt* take(std::string_view sql) {
    auto it = cache.find(std::string(sql));
    if (it == cache.end()) return nullptr;
    // Copied out first, because erasing the map entry destroys the vector it came from.
    const auto kept = it->second.back();
    it->second.pop_back();
    if (it->second.empty()) cache.erase(it);
    sqlite3_stmt* stmt = kept->stmt;
    recent.erase(kept);
    return stmt;
  }
  // Keeps `stmt` for reuse, or finalizes it when the connection is closed.
  void give_back(sqlite3_stmt* stmt) {
    const char* sql = sqlite3_sql(stmt);
    if (db == nullptr || sql == nullptr) {
      sqlite3_finalize(stmt);
      return;
    }
    // The reset ends whatever the statement still had running. It does not clear bindings, so
    // without the next call old parameter values would stay in memory.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    // Room is made before the insert, so the list does not grow past 128.
    if (recent.size() >= kMaxCached) {
      const auto oldest = std::prev(recent.end());
      // The lookups go unchecked because every node in the list is also in the map.
      auto it = cache.find(oldest->sql);
      auto& same = it->second;
      same.erase(std::find(same.begin(), same.end(), oldest));
      if (same.empty()) cache.erase(it);
      sqlite3_finalize(oldest->stmt);
      recent.erase(oldest);
    }
    recent.push_front(Kept{sql, stmt});
    cache[sql].push_back(recent.begin());
  }
  void finalize_cache() {
    for (auto& kept : recent) sqlite3_finalize(kept.stmt);
    recent.clear();
    cache.clear();
  }

  ~ConnectionState() {
    finalize_cache();
    if (db != nullptr) {
      // close_v2 defers the real close until the last cursor is finalized;
      // SQLite rolls back whatever is still open.
      sqlite3_close_v2(db);
    }
  }

  sqlite3* live() const {
    if (db == nullptr) throw Error("Cannot operate on a closed database.");
    return db;
  }
};

}  // namespace detail

namespace {

// The low byte of an extended code is its primary code: 2067 for a unique violation has 19 there,
// so it matches a plain 19 and the finer code is kept. Call this before anything else uses the
// handle, since code and message belong to its latest call.
[[noreturn]] void raise_from(sqlite3* db, int rc) {
  int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  // The connection's last error may belong to another call when rc came from
  // an API that does not set it; keep the primary code of rc then.
  if ((code & 0xff) != (rc & 0xff)) code = rc;
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  raise_sqlite_error(code, message);
}

// Folds just A to Z, independent of locale; other bytes must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Skips white space and SQL comments; returns the offset of the first token.
std::size_t skip_space_and_comments(std::string_view sql, std::size_t i = 0) {
  // A comment that is not closed runs to the end, so the result is then sql.size(), the same as
  // for text with no token at all.
  while (i < sql.size()) {
    char c = sql[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (sql.compare(i, 2, "--") == 0) {
      std::size_t nl = sql.find('\n', i);
      i = nl == std::string_view::npos ? sql.size() : nl + 1;
    } else if (sql.compare(i, 2, "/*") == 0) {
      std::size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  return i;
}

// The statements before which the connection opens its implicit transaction,
// recognised by their first keyword as the reference driver does.
bool opens_implicit_transaction(std::string_view sql) {
  // Only the first word counts. A write that starts with WITH is not recognised, so outside a
  // transaction it commits by itself.
  std::size_t i = skip_space_and_comments(sql);
  std::size_t j = i;
  while (j < sql.size() && ((sql[j] >= 'a' && sql[j] <= 'z') || (sql[j] >= 'A' && sql[j] <= 'Z'))) ++j;
  std::string_view word = sql.substr(i, j - i);
  return ascii_iequals(word, "insert") || ascii_iequals(word, "update") ||
         ascii_iequals(word, "delete") || ascii_iequals(word, "replace");
}

// Copies text and blobs, since SQLite's pointers hold only until the next step or reset of the
// statement.
Value column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      // Asked after the text call, so it counts the bytes of the UTF-8 form. Using the length
      // keeps text with embedded zero bytes whole.
      int n = sqlite3_column_bytes(stmt, i);
      return Value(std::string(p != nullptr ? p : "", static_cast<std::size_t>(n)));
    }
    case SQLITE_BLOB: {
      // SQLite returns a null pointer for a blob of length zero, hence the fallback to an empty
      // string.
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      int n = sqlite3_column_bytes(stmt, i);
      return Value(Blob{std::string(p != nullptr ? p : "", static_cast<std::size_t>(n))});
    }
    default:
      return Value();
  }
}

void bind_value(sqlite3* db, sqlite3_stmt* stmt, int index, const Value& v) {
  int rc = SQLITE_OK;
  switch (v.type()) {
    case Value::Type::null:
      rc = sqlite3_bind_null(stmt, index);
      break;
    case Value::Type::integer:
      rc = sqlite3_bind_int64(stmt, index, v.as_int());
      break;
    case Value::Type::real:
      rc = sqlite3_bind_double(stmt, index, v.as_double());
      break;
    case Value::Type::text: {
      const std::string& s = v.as_text();
      // SQLITE_TRANSIENT makes SQLite copy the bytes; the caller's Params may be gone while the
      // cursor is still being read.
      rc = sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    case Value::Type::blob: {
      const std::string& s = v.as_blob().bytes;
      // data() of an empty string is not null, so an empty blob stays a blob instead of being
      // bound as NULL.
      rc = sqlite3_bind_blob64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT);
      break;
    }
  }
  if (rc != SQLITE_OK) raise_from(db, rc);
}

void bind_params(sqlite3* db, sqlite3_stmt* stmt, const Params& params) {
  int expected = sqlite3_bind_parameter_count(stmt);
  if (!params.is_named()) {
    const auto& values = params.positional();
    // SQLite reports the highest parameter index, so the number of values must match exactly,
    // neither fewer nor more.
    if (static_cast<int>(values.size()) != expected) {
      throw Error("Incorrect number of bindings supplied. The current statement uses " +
                  std::to_string(expected) + ", and there are " + std::to_string(values.size()) +
                  " supplied.");
    }
    for (int i = 0; i < expected; ++i) bind_value(db, stmt, i + 1, values[static_cast<std::size_t>(i)]);
    return;
  }
  // Walks the statement's parameters and not the supplied values, so extra names are ignored and,
  // for a repeated key, the first value wins.
  for (int i = 1; i <= expected; ++i) {
    const char* raw = sqlite3_bind_parameter_name(stmt, i);
    if (raw == nullptr || raw[0] == '?') {
      throw Error("Binding " + std::to_string(i) + " has no name, but you supplied named parameters.");
    }
    // Drops the prefix character, so ":model" in the SQL is looked up as "model".
    std::string_view name(raw + 1);
    const Value* found = nullptr;
    for (const auto& [key, value] : params.named_values()) {
      if (key == name) {
        found = &value;
        break;
      }
    }
    if (found == nullptr) throw Error("You did not supply a value for binding parameter :" + std::string(name) + ".");
    bind_value(db, stmt, i, *found);
  }
}

}  // namespace

[[noreturn]] void raise_sqlite_error(int code, const std::string& message) {
  // The class follows from the primary code in the low byte while the exception keeps the full
  // code: 261, a busy variant, has 5 there and becomes an OperationalError carrying 261.
  switch (code & 0xff) {
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
      throw OperationalError(message, code);
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
      throw IntegrityError(message, code);
    default:
      throw Error(message, code);
  }
}

// ---------------------------------------------------------------------------
// Value / Row
// ---------------------------------------------------------------------------

std::int64_t Value::as_int() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  // Cuts toward zero: 2.9 gives 2 and -2.9 gives -2.
  if (auto* d = std::get_if<double>(&v_)) return static_cast<std::int64_t>(std::trunc(*d));
  throw Error("value is not a number");
}

double Value::as_double() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  throw Error("value is not a number");
}

// A blob's bytes are returned as text unchanged, but numbers are not converted and throw. The
// reference points into this Value.
const std::string& Value::as_text() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  if (auto* b = std::get_if<Blob>(&v_)) return b->bytes;
  throw Error("value is not text");
}

const Blob& Value::as_blob() const {
  if (auto* b = std::get_if<Blob>(&v_)) return *b;
  throw Error("value is not a blob");
}

// Null alone becomes nullopt, here and in the two methods below; a value of the wrong type still
// throws.
std::optional<std::int64_t> Value::opt_int() const {
  if (is_null()) return std::nullopt;
  return as_int();
}

std::optional<double> Value::opt_double() const {
  if (is_null()) return std::nullopt;
  return as_double();
}

std::optional<std::string> Value::opt_text() const {
  if (is_null()) return std::nullopt;
  return as_text();
}

const Value& Row::operator[](std::size_t index) const {
  if (index >= values_.size()) throw std::out_of_range("Row index out of range");
  return values_[index];
}

const Value& Row::operator[](std::string_view name) const {
  if (names_) {
    // The first match wins, so of two joined columns both called "id" the second can be reached by
    // index alone.
    for (std::size_t i = 0; i < names_->size() && i < values_.size(); ++i) {
      if (ascii_iequals((*names_)[i], name)) return values_[i];
    }
  }
  throw std::out_of_range("No item with that key");
}

bool Row::has(std::string_view name) const {
  if (!names_) return false;
  for (const auto& n : *names_) {
    if (ascii_iequals(n, name)) return true;
  }
  return false;
}

const std::vector<std::string>& Row::keys() const {
  // Gives a row without names something that outlives the call to refer to.
  static const std::vector<std::string> empty;
  return names_ ? *names_ : empty;
}

// ---------------------------------------------------------------------------
// Cursor
// ---------------------------------------------------------------------------

Cursor::Cursor(Cursor&& other) noexcept { *this = std::move(other); }

namespace {
// A moved-from cursor has no statement and passes through here without effect.
void release_statement(const std::shared_ptr<detail::ConnectionState>& state, sqlite3_stmt* stmt) {
  if (stmt == nullptr) return;
  if (state) {
    state->give_back(stmt);
  } else {
    sqlite3_finalize(stmt);
  }
}
}  // namespace

Cursor& Cursor::operator=(Cursor&& other) noexcept {
  if (this != &other) {
    // Done before `state_` is replaced, because the statement must go back to the connection it
    // was prepared on.
    release_statement(state_, stmt_);
    state_ = std::move(other.state_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    names_ = std::move(other.names_);
    pending_ = std::move(other.pending_);
    // Leaves the source finished and without a statement, so stepping or destroying it does
    // nothing.
    done_ = std::exchange(other.done_, true);
    rowcount_ = other.rowcount_;
    lastrowid_ = other.lastrowid_;
  }
  return *this;
}

Cursor::~Cursor() { release_statement(state_, stmt_); }

// Reads one row ahead: `pending_` holds the row that fetchone() hands out next, or nothing once
// the result has ended.
void Cursor::step() {
  pending_.reset();
  if (done_ || stmt_ == nullptr) return;
  sqlite3* db = state_->live();
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    int n = sqlite3_column_count(stmt_);
    std::vector<Value> values;
    values.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) values.push_back(column_value(stmt_, i));
    pending_.emplace(names_, std::move(values));
    return;
  }
  // Set for success and error alike. Stepping a statement again after its reset would run it from
  // the start, and this flag prevents that.
  done_ = true;
  if (rc == SQLITE_DONE) {
    // Resetting now ends the statement's read at once instead of when the cursor is destroyed.
    sqlite3_reset(stmt_);
    return;
  }
  // The reset leaves the failed step's error on the handle, so raise_from can still read it.
  sqlite3_reset(stmt_);
  raise_from(db, rc);
}

std::optional<Row> Cursor::fetchone() {
  if (!pending_) return std::nullopt;
  std::optional<Row> out = std::move(pending_);
  // Fetches the row after the one being returned, so an error in that later row surfaces from this
  // call. It also clears the moved-from `pending_`.
  step();
  return out;
}

std::vector<Row> Cursor::fetchall() {
  std::vector<Row> rows;
  while (auto row = fetchone()) rows.push_back(std::move(*row));
  return rows;
}

const std::vector<std::string>& Cursor::column_names() const {
  static const std::vector<std::string> empty;
  return names_ ? *names_ : empty;
}

// ---------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------

namespace {

// SQLite keeps process-wide memory statistics under one mutex that every
// allocation of every connection takes; nothing here reads them, and with
// many requests on their own connections that mutex is where they queue.
// Only possible before SQLite starts; a no-op when something started it.
void configure_library_once() {
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

sqlite3* open_handle(const std::string& path, int flags) {
  // Has to come before sqlite3_driver(): its probe can open an in-memory database, which starts
  // SQLite, and sqlite3_config is refused after that.
  configure_library_once();
  sqlite3_driver();  // refuses a runtime that cannot load extensions
  sqlite3* db = nullptr;
  // FULLMUTEX makes SQLite serialize calls on the handle, so a connection may be used from more
  // than one thread.
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that must be closed. Message and code are read
    // first because they belong to it.
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    raise_sqlite_error(code, message);
  }
  sqlite3_extended_result_codes(db, 1);
  return db;
}

}  // namespace

Connection::Connection(const std::string& path, double timeout_seconds) {
  sqlite3* db = open_handle(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  state_ = std::make_shared<detail::ConnectionState>();
  state_->db = db;
  set_busy_timeout(timeout_seconds);
}

Connection::Connection(const std::string& path, ReadOnly) {
  sqlite3* db = open_handle(path, SQLITE_OPEN_READONLY);
  state_ = std::make_shared<detail::ConnectionState>();
  state_->db = db;
  set_busy_timeout(5.0);
}

Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Rolls back and closes the current database first. Cursors that still share the old state
    // then find it closed.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

Connection::~Connection() { close(); }

sqlite3* Connection::handle() const {
  if (!state_) throw Error("Cannot operate on a closed database.");
  return state_->live();
}

bool Connection::closed() const { return !state_ || state_->db == nullptr; }

// Can be called again without effect. Cursors that are still open keep their statements, and their
// next step throws because `db` is null.
void Connection::close() {
  if (!state_ || state_->db == nullptr) return;
  // Kept statements would otherwise hold the database open, since close_v2 waits for the last one
  // to be finalized.
  state_->finalize_cache();
  sqlite3* db = std::exchange(state_->db, nullptr);
  // Autocommit is off exactly while a transaction is open. The result is ignored, as the handle is
  // given up either way.
  if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db);
}

std::optional<std::int64_t> Connection::note(std::string_view key) const {
  if (closed()) return std::nullopt;
  const auto it = state_->notes.find(std::string(key));
  if (it == state_->notes.end()) return std::nullopt;
  return it->second;
}

// nullopt removes the key. Notes live in memory with the connection: on a closed one this does
// nothing and note() returns nullopt.
void Connection::set_note(std::string_view key, std::optional<std::int64_t> value) {
  if (closed()) return;
  if (value)
    state_->notes[std::string(key)] = *value;
  else
    state_->notes.erase(std::string(key));
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(handle()) == 0; }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(handle()); }

std::int64_t Connection::changes() const { return sqlite3_changes64(handle()); }

std::int64_t Connection::total_changes() const { return sqlite3_total_changes64(handle()); }

void Connection::set_busy_timeout(double seconds) {
  double ms = seconds * 1000.0;
  // Clamped so that the cast to int cannot overflow: 5.0 seconds become 5000 ms, and a negative
  // value becomes 0, which means no waiting.
  if (ms < 0) ms = 0;
  if (ms > 2147483647.0) ms = 2147483647.0;
  sqlite3_busy_timeout(handle(), static_cast<int>(ms));
}

Cursor Connection::execute(std::string_view sql, const Params& params) {
  sqlite3* db = handle();
  const char* tail = nullptr;
  sqlite3_stmt* stmt = state_->take(sql);
  int rc = SQLITE_OK;
  if (stmt == nullptr) {
    rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      raise_from(db, rc);
    }
  }
  // The cursor owns the statement from here on, so every throw below returns it through the
  // cursor's destructor.
  Cursor cur;
  cur.state_ = state_;
  cur.stmt_ = stmt;
  // Null for a statement from the cache, so this test runs for fresh ones. "SELECT 1; ;" passes,
  // while "SELECT 1; SELECT 2" throws before anything has run.
  if (tail != nullptr) {
    std::size_t used = static_cast<std::size_t>(tail - sql.data());
    if (skip_space_and_comments(sql, used) < sql.size()) {
      // Allow trailing semicolons only.
      std::size_t i = used;
      while (true) {
        i = skip_space_and_comments(sql, i);
        if (i < sql.size() && sql[i] == ';') {
          ++i;
          continue;
        }
        break;
      }
      if (i < sql.size()) throw Error("You can only execute one statement at a time.");
    }
  }
  if (stmt == nullptr) {  // empty statement or only a comment
    return cur;
  }
  // Bound before BEGIN, so a wrong set of parameters does not leave a transaction open.
  bind_params(db, stmt, params);
  // Inside an open transaction the write simply joins it.
  if (opens_implicit_transaction(sql) && sqlite3_get_autocommit(db) != 0) {
    rc = sqlite3_exec(db, "BEGIN ", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) raise_from(db, rc);
  }
  int ncol = sqlite3_column_count(stmt);
  auto names = std::make_shared<std::vector<std::string>>();
  names->reserve(static_cast<std::size_t>(ncol));
  for (int i = 0; i < ncol; ++i) {
    const char* n = sqlite3_column_name(stmt, i);
    names->emplace_back(n != nullptr ? n : "");
  }
  cur.names_ = std::move(names);
  cur.done_ = false;
  // The statement starts running here: a plain write completes, and its errors come out of
  // execute() and not of a later fetch.
  cur.step();
  if (sqlite3_stmt_readonly(stmt) == 0 && opens_implicit_transaction(sql)) {
    cur.rowcount_ = sqlite3_changes64(db);
  }
  cur.lastrowid_ = sqlite3_last_insert_rowid(db);
  return cur;
}

std::int64_t Connection::executemany(std::string_view sql, const std::vector<Params>& param_sets) {
  std::int64_t total = 0;
  for (const auto& params : param_sets) {
    // The cursor dies at the end of each pass and gives its statement back, so the following rows
    // can reuse it. If a row throws, the earlier ones stay in the open transaction for the caller
    // to commit or roll back.
    Cursor cur = execute(sql, params);
    if (cur.rowcount() > 0) total += cur.rowcount();
  }
  return total;
}

void Connection::executescript(std::string_view script) {
  sqlite3* db = handle();
  // Pending work is committed, not rolled back, so the script starts outside a transaction. Its
  // statements then commit one by one unless it contains its own BEGIN.
  if (sqlite3_get_autocommit(db) == 0) commit();
  // The copy supplies the terminating zero that the loop and the length of -1 depend on; a
  // string_view need not have one.
  std::string owned(script);
  const char* p = owned.c_str();
  while (*p != '\0') {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, p, -1, &stmt, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      raise_from(db, rc);
    }
    p = tail;
    // White space, a comment or a lone semicolon prepares to nothing. `p` has already moved on, so
    // the loop still advances.
    if (stmt == nullptr) continue;
    // Rows are stepped over and dropped; a script returns no results.
    do {
      rc = sqlite3_step(stmt);
    } while (rc == SQLITE_ROW);
    if (rc != SQLITE_DONE) {
      sqlite3_finalize(stmt);
      raise_from(db, rc);
    }
    sqlite3_finalize(stmt);
  }
}

std::vector<Row> Connection::query(std::string_view sql, const Params& params) {
  return execute(sql, params).fetchall();
}

std::optional<Row> Connection::query_one(std::string_view sql, const Params& params) {
  // The temporary cursor ends with this line, so further rows are dropped and the statement is
  // released.
  return execute(sql, params).fetchone();
}

std::optional<Value> Connection::scalar(std::string_view sql, const Params& params) {
  auto row = query_one(sql, params);
  // nullopt means there was no row; an SQL NULL comes back as a null Value instead.
  if (!row || row->size() == 0) return std::nullopt;
  return (*row)[0];
}

void Connection::commit() {
  sqlite3* db = handle();
  // Without an open transaction there is nothing to end, and SQLite would report COMMIT as an
  // error.
  if (sqlite3_get_autocommit(db) != 0) return;
  int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) raise_from(db, rc);
}

void Connection::rollback() {
  sqlite3* db = handle();
  if (sqlite3_get_autocommit(db) != 0) return;
  int rc = sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) raise_from(db, rc);
}

void Connection::enable_load_extension(bool on) {
  sqlite3* db = handle();
  // This switch covers the C function alone; the SQL function load_extension() is not enabled by
  // it.
  int rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, on ? 1 : 0, nullptr);
  if (rc != SQLITE_OK) raise_sqlite_error(SQLITE_ERROR, "cannot switch extension loading: " + std::string(sqlite3_errstr(rc)));
}

void Connection::load_extension(const std::string& path, const std::string& entry_point) {
  sqlite3* db = handle();
  char* err = nullptr;
  // Given a null entry point, SQLite works out the name itself.
  int rc = sqlite3_load_extension(db, path.c_str(), entry_point.empty() ? nullptr : entry_point.c_str(), &err);
  if (rc != SQLITE_OK) {
    // Copied before the free, because SQLite allocated the text and the caller has to release it.
    std::string message = err != nullptr ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw OperationalError(message, SQLITE_ERROR);
  }
}

// ---------------------------------------------------------------------------
// Transaction
// ---------------------------------------------------------------------------

namespace {

// This process's writers of one database file queue here for its write lock
// instead of each polling SQLite for it: SQLite's busy handler sleeps between
// tries (up to 100 ms at a time), so in a burst of writers one that waits can
// miss every free moment until its timeout ends, while a queue hands the
// lock on the moment it is free. Recursive, so that a thread that already
// holds a file's turn fails or waits in SQLite exactly as it would without
// the queue. None for in-memory and temporary databases.
std::recursive_timed_mutex* write_turn_of(sqlite3* db) {
  const char* file = sqlite3_db_filename(db, "main");
  if (file == nullptr || *file == '\0') return nullptr;
  static std::mutex guard;
  // Never destroyed: a transaction may end while statics go at exit.
  static auto* turns = new std::unordered_map<std::string, std::unique_ptr<std::recursive_timed_mutex>>;
  std::lock_guard lock(guard);
  // Entries are not removed, so the returned pointer stays valid after `guard` is released.
  auto& turn = (*turns)[file];
  if (!turn) turn = std::make_unique<std::recursive_timed_mutex>();
  return turn.get();
}

// The connection's busy timeout in milliseconds (also when a PRAGMA set it).
int busy_timeout_ms(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  int ms = 0;
  if (sqlite3_prepare_v2(db, "PRAGMA busy_timeout", -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
    ms = sqlite3_column_int(stmt, 0);
  sqlite3_finalize(stmt);
  return ms;
}

}  // namespace

Transaction::Transaction(Connection& conn, TransactionMode mode) : conn_(&conn) {
  sqlite3* db = conn.handle();
  if (mode == TransactionMode::immediate) {
    // The turn is taken before SQLite's lock. The two waits can add up: with a busy timeout of
    // 5000 ms, up to 5 s here and then up to 5 s in BEGIN IMMEDIATE.
    if (auto* turn = write_turn_of(db); turn && turn->try_lock_for(std::chrono::milliseconds(busy_timeout_ms(db))))
      turn_ = turn;
    // Otherwise SQLite's own wait decides, as it would without the queue.
  }
  int rc = sqlite3_exec(db, mode == TransactionMode::immediate ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr,
                        nullptr);
  if (rc != SQLITE_OK) {
    // No destructor runs for an object whose constructor throws, so the turn has to be given back
    // here.
    end_turn();
    raise_from(db, rc);
  }
}

// Rolls back unless commit() or rollback() came first. The turn ends after that, so the next
// writer in the queue finds SQLite's lock released.
Transaction::~Transaction() {
  if (open_ && !conn_->closed()) {
    try {
      conn_->rollback();
    } catch (...) {
      // Nothing sensible to do in a destructor; SQLite ends the transaction
      // when the connection closes.
    }
  }
  end_turn();
}

// A recursive mutex must be unlocked by the thread that locked it, so an immediate transaction has
// to end on the thread that began it.
void Transaction::end_turn() noexcept {
  if (turn_ == nullptr) return;
  turn_->unlock();
  turn_ = nullptr;
}

void Transaction::commit() {
  if (!open_) return;
  // If this throws, `open_` stays true and the turn is kept, so the caller can try again or leave
  // the rollback to the destructor.
  conn_->commit();
  open_ = false;
  end_turn();
}

void Transaction::rollback() {
  if (!open_) return;
  // Cleared first, unlike in commit(), so the destructor does not repeat a rollback that failed.
  // The turn ends on both paths.
  open_ = false;
  try {
    conn_->rollback();
  } catch (...) {
    end_turn();
    throw;
  }
  end_turn();
}

// ---------------------------------------------------------------------------
// Extensions
// ---------------------------------------------------------------------------

void load_sqlite_vec(Connection& conn) {
  auto path = common::find_resource("sqlite-vec/vec0.so");
  if (!path) throw Error("sqlite-vec extension library not found (sqlite-vec/vec0.so)");
  // Extension loading is on just for this one load and is switched off again on success and
  // failure.
  conn.enable_load_extension(true);
  try {
    conn.load_extension(path->string(), "sqlite3_vec_init");
  } catch (...) {
    // A second error while switching off is swallowed, so the caller gets the reason the load
    // failed.
    try {
      conn.enable_load_extension(false);
    } catch (...) {
    }
    throw;
  }
  conn.enable_load_extension(false);
}

// ---------------------------------------------------------------------------
// Driver selection
// ---------------------------------------------------------------------------

namespace {

class PlatformConnection final : public DriverConnection {
 public:
  explicit PlatformConnection(sqlite3* db) : db_(db) {}
  ~PlatformConnection() override { close(); }
  bool offers_extension_loading() override {
    if (db_ == nullptr) throw Error("Cannot operate on a closed database.");
    // Asked first, because a library built without loading has nothing to switch. SQLite accepts
    // option names without their SQLITE_ prefix.
    if (sqlite3_compileoption_used("OMIT_LOAD_EXTENSION") != 0) return false;
    int state = 0;
    // -1 asks for the current setting without changing it.
    return sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, -1, &state) == SQLITE_OK;
  }
  void close() override {
    // The exchange makes a second close harmless; _can_load_extensions closes explicitly and the
    // destructor closes again.
    if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
  }

 private:
  sqlite3* db_;
};

class PlatformDriver final : public Driver {
 public:
  std::string name() const override { return std::string("sqlite3 ") + sqlite3_libversion(); }
  std::unique_ptr<DriverConnection> connect_memory() const override {
    sqlite3* db = nullptr;
    // Opened directly and not through open_handle(), which calls sqlite3_driver() and would
    // re-enter the selection this probe is part of.
    int rc = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
      std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      sqlite3_close_v2(db);
      raise_sqlite_error(rc, message);
    }
    return std::make_unique<PlatformConnection>(db);
  }
};

}  // namespace

const Driver& _stdlib_sqlite3() {
  static const PlatformDriver driver;
  return driver;
}

// There is no second driver, so on Linux the selection either takes the platform library or
// throws.
const Driver* _extension_driver() { return nullptr; }

bool _can_load_extensions(const Driver& driver) {
  std::unique_ptr<DriverConnection> conn = driver.connect_memory();
  bool answer = false;
  try {
    answer = conn->offers_extension_loading();
  } catch (...) {
    conn->close();
    throw;
  }
  conn->close();
  return answer;
}

const Driver& _select_sqlite_driver(const Driver& stdlib_driver, std::string_view platform,
                                    const Driver* extension_driver) {
  // Elsewhere the platform driver is taken without a probe. Comparing five characters also accepts
  // names such as "linux2".
  if (platform.substr(0, 5) != "linux") return stdlib_driver;
  if (_can_load_extensions(stdlib_driver)) return stdlib_driver;
  if (extension_driver != nullptr && _can_load_extensions(*extension_driver)) return *extension_driver;
  throw std::runtime_error(
      "This runtime cannot load SQLite extensions: the platform SQLite library was built without "
      "extension loading and the required extension-capable SQLite driver is unavailable. "
      "Reinstall the product's declared dependencies (an SQLite 3 library with extension loading).");
}

std::string_view current_platform() {
#if defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

const Driver& sqlite3_driver() {
  // A failed selection leaves the static uninitialised, so every later call
  // fails the same way instead of proceeding with an unusable driver.
  static const Driver& chosen = _select_sqlite_driver(_stdlib_sqlite3(), current_platform(), _extension_driver());
  return chosen;
}

// Probes again on each call. The answer can be false off Linux, where the driver was chosen
// unprobed.
bool sqlite_driver_supports_extensions() { return _can_load_extensions(sqlite3_driver()); }

// Bypasses the statement cache and Value. It holds the bare handle and no share of the
// connection's state, so the connection must stay open while rows are read.
RawRows::RawRows(Connection& conn, std::string_view sql, std::initializer_list<std::string_view> texts)
    : db_(conn.handle()) {
  check(sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr));
  int at = 1;
  // SQLITE_STATIC means SQLite keeps the pointers without copying, so the texts must outlive the
  // reading of the rows.
  for (const auto text : texts) check(sqlite3_bind_text64(stmt_, at++, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

RawRows::~RawRows() { sqlite3_finalize(stmt_); }

// Stop after false: another step would start the query from the beginning.
bool RawRows::next() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) check(rc);
  return false;
}

std::int64_t RawRows::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

// The view points into SQLite's memory and ends with the next next() or the destructor. NULL and
// an empty value both give an empty view.
std::string_view RawRows::bytes(int column) const {
  const void* p = sqlite3_column_blob(stmt_, column);
  const int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view();
}

void RawRows::check(int rc) const {
  if (rc == SQLITE_OK) return;
  int code = sqlite3_extended_errcode(db_);
  // As in raise_from: the extended code is used only if it belongs to the same primary error as
  // `rc`.
  if ((code & 0xff) != (rc & 0xff)) code = rc;
  raise_sqlite_error(code, sqlite3_errmsg(db_));
}

}  // namespace core
