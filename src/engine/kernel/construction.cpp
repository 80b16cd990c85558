#include <spdlog/spdlog.h>

#include "common/logging.hpp"
#include "core/storage/db.hpp"
#include "engine/errors.hpp"
#include "engine/governance_outbox/settings.hpp"
#include "engine/ingest/hash_embed.hpp"
#include "engine/ingest/store.hpp"
#include "engine/ingest/transport.hpp"
#include "engine/kernel/kernel_core.hpp"
#include "engine/memory/base/store/schema.hpp"

namespace engine::kernel {

KernelCore::KernelCore(const std::string& path, KernelOptions options) {
  db_path = path;
  cfg = options.config ? *options.config : memory::V6Config{};
  _rerank_fn = options.rerank_fn;
  // The fallback embedder is sized by `cfg.embed_dim`, so `cfg` must be assigned first.
  _embed_fn = options.embed_fn ? memory::llm::EmbedFn{options.embed_fn->one, options.embed_fn->batch}
                               : ingest::hash_embed_fn(cfg.embed_dim);
  if (options.judge_fn) _judge_fn = *options.judge_fn;
  if (options.triple_fn) _triple_fn = *options.triple_fn;
  if (options.verify_fn) _verify_fn = *options.verify_fn;
  _embed_mode = options.embed_fn ? "producer" : "hash_v1";
  // Both governance validators run ahead of `_conn.emplace`, so a rejected setting leaves no
  // database file behind.
  if (options.governance_product)
    _governance_product = governance_outbox::validate_governance_product(*options.governance_product);
  _governance_max_undelivered = governance_outbox::validate_governance_max_undelivered(
      options.governance_max_undelivered.value_or(governance_outbox::DEFAULT_MAX_UNDELIVERED));
  // Matched as a substring: "file:x?mode=memory&cache=shared" counts as in memory, which sends
  // reads through the writer and turns WAL off.
  _is_memory = db_path == ":memory:" || db_path.find("mode=memory") != std::string::npos;
  _wal = options.wal.value_or(true) && !_is_memory;
  // A file the kernel creates is private, like the core's database.
  _conn.emplace(db_path == ":memory:" ? core::Connection(db_path) : core::storage::open_core_file(db_path));
  // Needs `_wal` settled above. It precedes the schema steps because SQLite ignores a change of
  // `foreign_keys` inside an open transaction.
  _apply_pragmas(*_conn, true);
  memory::store::apply_v6_schema(*_conn);
  ingest::ensure_ingest_schema(*_conn);
  // Recovery commits with the model functions, configuration and limits set above, so it must stay
  // after them and after both schema steps.
  if (_governance_product) {
    ingest::RecoveryOptions recovery;
    if (_embed_mode != "hash_v1") recovery.commit.embed_fn = _embed_fn;
    recovery.commit.judge_fn = _judge_fn;
    recovery.commit.triple_fn = _triple_fn;
    recovery.commit.config = &cfg;
    recovery.commit.governance_product = _governance_product;
    recovery.commit.governance_max_undelivered = _governance_max_undelivered;
    // A stored journal that no longer reads must not keep the engine from
    // starting: it is skipped and stays pending, and the rest resumes.
    recovery.skip_unreadable_journals = true;
    std::vector<ingest::SetAsideJournal> set_aside;
    // Recovery fills this local list through the pointer; its entries are then moved into
    // `_startup_recovery`, which outlives the constructor.
    recovery.set_aside = &set_aside;
    _startup_recovery.resumed =
        static_cast<std::int64_t>(ingest::recover_pending_envelopes(*_conn, recovery).size());
    for (ingest::SetAsideJournal& journal : set_aside)
      _startup_recovery.set_aside.push_back({std::move(journal.envelope_id), std::move(journal.reason)});
    if (!_startup_recovery.set_aside.empty())
      common::named_logger(KERNEL_LOGGER)
          ->warn("kernel {}: {} pending envelope(s) set aside, their journals no longer read and stay pending",
                 db_path, _startup_recovery.set_aside.size());
  }
}

KernelCore::~KernelCore() {
  // Destructors are noexcept by default, so an exception escaping here would terminate the
  // process.
  try {
    close();
  } catch (...) {
    // Closing a scope never raises over the error that may be leaving it.
  }
}

std::unique_ptr<KernelCore> KernelCore::for_product(const std::string& db_path,
                                                        std::optional<std::string> product, KernelOptions options) {
  if (options.config) throw TypeError("for_product owns config; construct MemoryKernel directly");
  // `options` is this function's own copy, so setting the configuration here does not touch the
  // caller's object.
  options.config = memory::V6Config::for_product(product ? std::optional<std::string_view>(*product) : std::nullopt);
  return std::make_unique<KernelCore>(db_path, std::move(options));
}

void KernelCore::close() {
  std::lock_guard<std::recursive_mutex> hold(_write_lock);
  // The optional stays engaged after closing, so `_writer()` still refers to an object and a later
  // use raises an error instead of dereferencing an empty optional.
  if (_conn) _conn->close();
}

void KernelCore::_apply_pragmas(core::Connection& conn, bool writer) {
  try {
    conn.execute("PRAGMA busy_timeout = 5000");
    conn.execute("PRAGMA foreign_keys = ON");
    conn.execute("PRAGMA temp_store = MEMORY");
    if (_wal) {
      conn.execute("PRAGMA journal_mode = WAL");
      if (writer) conn.execute("PRAGMA synchronous = NORMAL");
    }
  } catch (const core::Error& e) {
    common::named_logger(KERNEL_LOGGER)->warn("kernel pragma setup degraded: {}", e.what());
  }
}

namespace {

std::int64_t schema_version(core::Connection& conn) { return conn.scalar("PRAGMA schema_version")->as_int(); }

}  // namespace

void KernelCore::_ensure_on_writer(std::optional<std::int64_t>& applied_at,
                                     void (*apply)(core::Connection&)) {
  core::Connection& conn = _writer();
  // The version is read first: on a closed writer it raises the driver's error.
  const std::int64_t version = schema_version(conn);
  // With 7 recorded and 7 read, the step is skipped. If another connection then alters the schema,
  // 8 is read and the step runs again.
  if (applied_at == version && !conn.in_transaction()) return;
  // Cleared before the step, so an exception from it leaves no stale version that would let the
  // next call skip it.
  applied_at.reset();
  apply(conn);
  // Read again because the step's own table creation moves the version; storing the earlier value
  // would force a repeat on the next call.
  applied_at = schema_version(conn);
}

core::Connection KernelCore::_read_conn() {
  // Suits file databases only: opening ":memory:" again would yield a separate, empty database.
  core::Connection conn(db_path);
  _apply_pragmas(conn, false);
  return conn;
}

}  // namespace engine::kernel
