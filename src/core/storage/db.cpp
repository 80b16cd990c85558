#include "core/storage/db.hpp"

#include "common/logging.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <thread>
#include <stdexcept>

#include "core/storage/schema.hpp"
#include "core/storage/telemetry_timeline.hpp"
#include "common/home_dir.hpp"

namespace core::storage {

namespace {

const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// Creates `dir` and its missing parents; the directories made here are
// private to the user.
void make_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return;
  if (!dir.parent_path().empty() && dir.parent_path() != dir) make_private_dirs(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::filesystem::filesystem_error("cannot create directory", dir,
                                            std::error_code(errno, std::generic_category()));
  }
}

constexpr const char* kVecInstallHint = "sqlite-vec (npm sqlite-vec-linux-x64, or pip install sqlite-vec), "
                                        "placed as resources/sqlite-vec/vec0.so beside the program";

}  // namespace

std::filesystem::path get_db_path() {
  if (const char* p = env_value("TY_DB_PATH")) return std::filesystem::path(p);
  std::filesystem::path dir;
  if (const char* d = env_value("TY_DATA_DIR")) {
    dir = d;
  } else {
    dir = common::home_dir() / ".quillmere";
  }
  make_private_dirs(dir);
  return dir / "core.db";
}

Connection open_core_file(const std::filesystem::path& path) {
  if (path != ":memory:") {
    // SQLite would create the file with the umask's permissions; the core's
    // data is private. A failure here (missing directory) is left to SQLite
    // to report in its own words.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  return Connection(path.string(), CORE_BUSY_TIMEOUT_S);
}

Connection get_conn() {
  Connection conn = open_core_file(get_db_path());
  conn.execute("PRAGMA foreign_keys = ON");
  conn.execute("PRAGMA busy_timeout = 10000");
  // In write-ahead-log mode NORMAL keeps the database consistent after any
  // crash; only the last commits before a power loss may be rolled back,
  // and a commit no longer waits for the disk (FULL made every telemetry
  // post wait for two fsyncs).
  conn.execute("PRAGMA synchronous = NORMAL");
  _load_vec_extension(conn);
  return conn;
}

bool _load_vec_extension(Connection& conn) {
  try {
    load_sqlite_vec(conn);
    return true;
  } catch (const std::exception& e) {
    common::named_logger("quillmere.layer3._db")->warn("sqlite-vec not loadable: {} \u2014 install with: {}", e.what(),
                                                 kVecInstallHint);
    try {
      conn.enable_load_extension(false);
    } catch (...) {
    }
    return false;
  }
}

void init_db(Connection& conn) {
  // Switching a file to write-ahead logging needs it to itself, and SQLite
  // answers "database is locked" at once instead of waiting, so two
  // processes starting together on a file still in rollback mode would fail
  // one of them. Wait for the switch as for any other lock.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(CORE_BUSY_TIMEOUT_S);
  // Only a file without pages takes a page size (the switch to the log
  // below creates its first page); a database that has pages keeps its own.
  if (conn.scalar("PRAGMA page_count")->as_int() == 0)
    conn.execute("PRAGMA page_size = " + std::to_string(NEW_DATABASE_PAGE_SIZE)).fetchall();
  while (true) {
    try {
      conn.execute("PRAGMA journal_mode=WAL").fetchall();
      break;
    } catch (const OperationalError& e) {
      if (e.primary_code() != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  conn.commit();
  _load_vec_extension(conn);
  conn.executescript(_SCHEMA);
  conn.commit();
  _migrate(conn);
  timeline_mend_impossible_figures(conn);
  timeline_summary_install(conn);
}

std::filesystem::path database_file(Connection& conn) {
  auto row = conn.query_one("PRAGMA database_list");
  if (!row || (*row)[2].is_null()) return {};
  return (*row)[2].as_text();
}

namespace {
std::filesystem::path reserve_of(const std::filesystem::path& db) { return db.string() + "-reserve"; }
}  // namespace

bool ensure_disk_reserve(const std::filesystem::path& db) {
  const auto path = reserve_of(db);
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_blocks) * 512 >= DISK_RESERVE_BYTES)
    return true;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Allocated blocks, not a sparse length: the point is space taken now.
  const int err = ::posix_fallocate(fd, 0, static_cast<off_t>(DISK_RESERVE_BYTES));
  ::close(fd);
  if (err != 0) ::unlink(path.c_str());
  return err == 0;
}

bool release_disk_reserve(const std::filesystem::path& db) { return ::unlink(reserve_of(db).c_str()) == 0; }

}  // namespace core::storage
