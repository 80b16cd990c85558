/*
 * Turns acknowledgements into JSON and back, and computes the bytes and hashes that chain them.
 * to_dict is the base: ack_json renders all of it for storage, while payload_json drops the chain
 * keys and gives the text that _hash_ack joins to the previous hash. In the other direction,
 * _stored_ack rebuilds the object, and _payload_of_stored recovers the hashed text for a check.
 */
#include "engine/ingest/ack.hpp"

#include "common/hashing.hpp"
#include "common/json_text.hpp"

namespace engine::ingest {

namespace {

using Json = nlohmann::ordered_json;

// An absent value leaves its key out instead of writing null, and the hashed text depends on that.
template <class T>
void put_opt(Json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

// A missing key and a null give the same result; a value of another type throws.
template <class T>
std::optional<T> get_opt(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

}  // namespace

Json ItemAck::to_dict() const {
  Json out = Json::object();
  out["item_idx"] = item_idx;
  out["kind"] = kind;
  out["status"] = status;
  put_opt(out, "decision", decision);
  put_opt(out, "ledger_kind", ledger_kind);
  put_opt(out, "ledger_id", ledger_id);
  put_opt(out, "superseded_id", superseded_id);
  put_opt(out, "episode_id", episode_id);
  put_opt(out, "latency_us", latency_us);
  put_opt(out, "error", error);
  return out;
}

Json IngestAck::to_dict() const {
  Json out = Json::object();
  out["envelope_id"] = envelope_id;
  out["project_id"] = project_id;
  out["schema_version"] = schema_version;
  out["committed"] = committed;
  out["committed_at"] = committed_at;
  out["item_count"] = item_count;
  out["embed_mode"] = embed_mode;
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item.to_dict());
  out["items"] = std::move(list);
  out["ack_hash"] = ack_hash;
  out["prev_hash"] = prev_hash;
  out["replayed"] = replayed;
  return out;
}

std::string IngestAck::payload_json() const {
  Json d = to_dict();
  // The hash cannot cover itself, and `replayed` differs between the first answer and a later one.
  // _payload_of_stored has to remove the same three keys, or stored acknowledgements stop matching
  // their hash.
  d.erase("ack_hash");
  d.erase("prev_hash");
  d.erase("replayed");
  return common::dumps(d, common::json_style::canonical);
}

std::string IngestAck::ack_json() const { return common::dumps(to_dict(), common::json_style::canonical); }

// The two parts are joined without a separator: "ab" and "{}" are hashed as "ab{}".
std::string _hash_ack(std::string_view prev_hash, std::string_view payload_json) {
  std::string bytes;
  bytes.reserve(prev_hash.size() + payload_json.size());
  bytes.append(prev_hash);
  bytes.append(payload_json);
  return common::sha256_hex(bytes);
}

std::optional<std::string> _payload_of_stored(std::string_view ack_json) {
  try {
    // Works on the parsed text and not on an IngestAck, so a key that the struct does not know
    // stays in the payload and changes the hash.
    Json d = common::parse_json(ack_json);
    if (!d.is_object()) return std::nullopt;
    d.erase("ack_hash");
    d.erase("prev_hash");
    d.erase("replayed");
    return common::dumps(d, common::json_style::canonical);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

IngestAck _stored_ack(std::string_view ack_json) {
  const Json d = common::parse_json(ack_json);
  IngestAck ack;
  // Keys read with at() are required and throw when missing, unlike the two hashes, which fall
  // back to "".
  ack.envelope_id = d.at("envelope_id").get<std::string>();
  ack.project_id = d.at("project_id").get<std::string>();
  ack.schema_version = d.at("schema_version").get<std::string>();
  ack.committed = d.at("committed").get<bool>();
  ack.committed_at = d.at("committed_at").get<std::string>();
  ack.item_count = d.at("item_count").get<std::int64_t>();
  ack.embed_mode = d.at("embed_mode").get<std::string>();
  ack.ack_hash = get_opt<std::string>(d, "ack_hash").value_or("");
  ack.prev_hash = get_opt<std::string>(d, "prev_hash").value_or("");
  if (const auto it = d.find("items"); it != d.end() && it->is_array()) {
    for (const auto& e : *it) {
      ItemAck item;
      item.item_idx = get_opt<std::int64_t>(e, "item_idx").value_or(0);
      item.kind = get_opt<std::string>(e, "kind").value_or("");
      item.status = get_opt<std::string>(e, "status").value_or("");
      item.decision = get_opt<std::string>(e, "decision");
      item.ledger_kind = get_opt<std::string>(e, "ledger_kind");
      item.ledger_id = get_opt<std::int64_t>(e, "ledger_id");
      item.superseded_id = get_opt<std::int64_t>(e, "superseded_id");
      item.episode_id = get_opt<std::int64_t>(e, "episode_id");
      item.latency_us = get_opt<std::int64_t>(e, "latency_us");
      item.error = get_opt<std::string>(e, "error");
      ack.items.push_back(std::move(item));
    }
  }
  // Set whatever the stored text says; the payload stays the same because it leaves this key out.
  ack.replayed = true;
  return ack;
}

}  // namespace engine::ingest
