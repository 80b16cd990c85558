#include "engine/mcp_tools/core_connection.hpp"

#include <sys/stat.h>

#include <exception>
#include <optional>
#include <string>

#include "core/storage/db.hpp"

namespace engine::mcp_tools {

namespace {

// One connection per thread and database file, kept between calls: a fresh
// one parses the schema again, and closing the last one checkpoints and syncs
// the write-ahead log. It is opened again when the file at the path is
// another one (device and inode), and dropped after an error; no transaction
// stays open between calls.
struct KeptConnection {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  std::optional<core::Connection> conn;
  ~KeptConnection() { drop(); }
  void drop() {
    if (!conn) return;
    try {
      conn->close();
    } catch (const core::Error&) {
    }
    conn.reset();
  }
};

}  // namespace

nlohmann::ordered_json _with_core_connection(const std::function<nlohmann::ordered_json(core::Connection&)>& fn) {
  const auto path = core::storage::get_db_path();
  thread_local KeptConnection kept;
  struct ::stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (!kept.conn || !exists || kept.path != path.string() || kept.device != st.st_dev || kept.inode != st.st_ino) {
    kept.drop();
    // init_db is idempotent: once per kept connection is enough.
    core::Connection fresh = core::storage::open_core_file(path);
    core::storage::init_db(fresh);
    kept.conn.emplace(std::move(fresh));
    kept.path = path.string();
    struct ::stat now {};
    if (::stat(path.c_str(), &now) == 0) {
      kept.device = now.st_dev;
      kept.inode = now.st_ino;
    }
  }
  core::Connection& conn = *kept.conn;
  struct Settle {
    KeptConnection& k;
    int uncaught = std::uncaught_exceptions();
    ~Settle() {
      if (std::uncaught_exceptions() > uncaught) {
        k.drop();
        return;
      }
      try {
        if (k.conn->in_transaction()) k.conn->rollback();
      } catch (const core::Error&) {
        k.drop();
      }
    }
  } settle{kept};
  return fn(conn);
}

}  // namespace engine::mcp_tools
