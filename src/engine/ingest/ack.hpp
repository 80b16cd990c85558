// The acknowledgement of one committed envelope and the outcome of each of
// its items: their dictionary form (what every ingest caller receives), the
// chained bytes and the chain hash. The acknowledgements of one project form
// a hash chain from a genesis of 64 "0": each one is hashed over the hash of
// the one before it, so the ingest history is tamper-evident.
//
// Plain mutable values; the commitment builds an IngestAck first and sets
// `prev_hash` and `ack_hash` when it links it. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace engine::ingest {

/// The `prev_hash` of the first acknowledgement of every project.
inline const std::string _GENESIS(64, '0');

struct ItemAck {
  std::int64_t item_idx = 0;
  std::string kind;
  /// "committed" or "error".
  std::string status;
  std::optional<std::string> decision;
  std::optional<std::string> ledger_kind;
  std::optional<std::int64_t> ledger_id;
  std::optional<std::int64_t> superseded_id;
  std::optional<std::int64_t> episode_id;
  std::optional<std::int64_t> latency_us;
  std::optional<std::string> error;

  /// The fields whose value is not null, in field order.
  nlohmann::ordered_json to_dict() const;
  bool operator==(const ItemAck&) const = default;
};

struct IngestAck {
  std::string envelope_id;
  std::string project_id;
  std::string schema_version;
  bool committed = true;
  std::string committed_at;
  std::int64_t item_count = 0;
  /// "producer" or "hash_v1", the value at commit.
  std::string embed_mode;
  std::vector<ItemAck> items;
  std::string ack_hash;
  std::string prev_hash;
  bool replayed = false;

  /// All eleven fields in field order, `items` as their dictionary forms.
  nlohmann::ordered_json to_dict() const;
  /// The chained bytes: to_dict() without "ack_hash", "prev_hash" and
  /// "replayed", as canonical JSON.
  std::string payload_json() const;
  /// to_dict() as canonical JSON: the stored `ack_json`.
  std::string ack_json() const;
  bool operator==(const IngestAck&) const = default;
};

/// SHA-256 hex of `prev_hash` immediately followed by `payload_json`.
std::string _hash_ack(std::string_view prev_hash, std::string_view payload_json);

/// The payload of a stored `ack_json` recomputed for verification: parsed,
/// the three chain keys removed, rendered canonically. nullopt when the text
/// is not JSON, not an object, or cannot be rendered canonically.
std::optional<std::string> _payload_of_stored(std::string_view ack_json);

/// Rebuilds a stored acknowledgement from its `ack_json`, marked replayed.
/// Absent item keys are null. Throws common::JsonDecodeError for text that
/// is not JSON and nlohmann's type errors for a value of the wrong type.
IngestAck _stored_ack(std::string_view ack_json);

}  // namespace engine::ingest
