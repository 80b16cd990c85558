/*
 * Answers the kernel's questions about stored memory: context, current and past assertions,
 * acknowledgements and counts. Each lane prepares its keys or arguments, then passes a lambda to
 * `_read`, which supplies the connection and hands back the lambda's result. Assertion rows are
 * turned into JSON by `_row_map` inside the lambda, so no row leaves the read. The lambdas capture
 * locals by reference, which works because `_read` must finish them before it can return.
 */
#include "engine/ingest/transport.hpp"
#include "engine/kernel/kernel_core.hpp"
#include "engine/memory/recall/context/context_provider.hpp"
#include "engine/memory/base/ledger/assertion_history.hpp"
#include "engine/memory/base/ledger/assertions.hpp"
#include "engine/memory/base/ledger/text.hpp"

namespace engine::kernel {

namespace ledger = memory::ledger;
using Json = nlohmann::ordered_json;

// Columns keep their order, since the JSON type is an ordered one. A row with id 7, a NULL note
// and a blob column becomes {"id": 7, "note": null}: NULL keeps its key, a blob loses it.
Json KernelCore::_row_map(const core::Row& row) {
  Json out = Json::object();
  const auto& keys = row.keys();
  for (std::size_t i = 0; i < row.size(); ++i) {
    const core::Value& v = row[i];
    switch (v.type()) {
      case core::Value::Type::null: out[keys[i]] = nullptr; break;
      case core::Value::Type::integer: out[keys[i]] = v.as_int(); break;
      case core::Value::Type::real: out[keys[i]] = v.as_double(); break;
      case core::Value::Type::text: out[keys[i]] = v.as_text(); break;
      // JSON has no binary type, so the column is left out altogether.
      case core::Value::Type::blob: break;
    }
  }
  return out;
}

std::optional<Json> KernelCore::query(const std::string& project_id, std::optional<std::string> query_text,
                                        std::optional<std::string> as_of) {
  memory::context::BuildArgs args;
  args.query = std::move(query_text);
  args.embed_fn = _embed_fn;
  // Set only when a function is present; otherwise the builder sees the default of BuildArgs.
  if (_verify_fn) args.verify_fn = _verify_fn;
  // A pointer to the kernel's own configuration, not a copy, so `cfg` must stay in place while the
  // block is built.
  args.config = &cfg;
  args.as_of = std::move(as_of);
  return _read([&](core::Connection& conn) {
    return memory::context::build_v6_injection_block(conn, project_id, args);
  });
}

std::optional<Json> KernelCore::current_value(const std::string& project_id, const std::string& subject,
                                                const std::string& relation, const std::string& world) {
  std::string subject_key = ledger::normalize_entity(subject);
  // The prefix goes on after normalising, so the world name is used exactly as given. With scoping
  // on, world "staging" and a subject that normalises to "api" look up "staging::api"; with
  // scoping off, or in "main", the key is just "api".
  if (cfg.world_scoping && world != "main") subject_key = world + "::" + subject_key;
  const std::string relation_key = ledger::normalize_entity(relation);
  // The return type is spelled out because the two returns, nullopt and a JSON value, would
  // otherwise deduce different types.
  return _read([&](core::Connection& conn) -> std::optional<Json> {
    auto row = ledger::find_active_assertion(conn, project_id, subject_key, relation_key);
    if (!row) return std::nullopt;
    return _row_map(*row);
  });
}

std::vector<Json> KernelCore::as_of(const std::string& project_id, const std::string& t,
                                      std::optional<std::string> subject, std::optional<std::string> relation,
                                      bool belief) {
  // A single key is read only when both parts are non-empty. A subject with an absent or empty
  // relation is not used as a filter: the whole project is listed.
  const bool point = subject && !subject->empty() && relation && !relation->empty();
  return _read([&](core::Connection& conn) {
    std::vector<Json> out;
    if (point) {
      const std::string s = ledger::normalize_entity(*subject);
      const std::string r = ledger::normalize_entity(*relation);
      auto row = belief ? ledger::as_of_belief(conn, project_id, s, r, t)
                        : ledger::as_of_assertion(conn, project_id, s, r, t);
      // No match gives an empty list, not an error.
      if (row) out.push_back(_row_map(*row));
      return out;
    }
    auto rows = belief ? ledger::list_beliefs_as_of(conn, project_id, t)
                       : ledger::list_assertions_as_of(conn, project_id, t);
    for (const auto& row : rows) out.push_back(_row_map(row));
    return out;
  });
}

std::optional<ingest::IngestAck> KernelCore::ack(const std::string& envelope_id) {
  return _read([&](core::Connection& conn) { return ingest::get_ack(conn, envelope_id); });
}

ingest::ChainReport KernelCore::verify_chain(const std::string& project_id) {
  return _read([&](core::Connection& conn) { return ingest::verify_ack_chain(conn, project_id); });
}

// The counts share one read, so on a file database they describe the same snapshot.
Json KernelCore::stats(const std::string& project_id) {
  return _read([&](core::Connection& conn) {
    Json out = Json::object();
    out["project_id"] = project_id;
    out["wal"] = _wal;
    out["embed_mode"] = _embed_mode;
    // Dereferenced without a check because COUNT(*) yields a row even when nothing matches. The
    // project id is bound as a parameter, not joined into the text.
    const auto count = [&](const std::string& sql) { return conn.scalar(sql, {project_id})->as_int(); };
    // Table names come from this fixed list only.
    for (const char* table : {"episodes", "facts", "assertions", "abstractions"})
      out[table] = count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE project_id = ?");
    // A subset of "assertions" above, so it cannot exceed that count.
    out["active_assertions"] = count("SELECT COUNT(*) FROM assertions WHERE project_id = ? AND status = 'active'");
    out["envelopes"] = count("SELECT COUNT(*) FROM ingest_envelopes WHERE project_id = ?");
    return out;
  });
}

}  // namespace engine::kernel
