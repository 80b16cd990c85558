// The "vestig/v0" envelope: the one contract through which writers outside
// the memory engine hand it memory (the core's ingest route, the `ingest`
// command, the code-context tool, an embedding program). One envelope is one
// producer's batch of write intents (items). It is validated strictly,
// rendered as one canonical JSON text and named by the SHA-256 of that text,
// so the same payload always names the same envelope and a retry is a
// replay.
//
// The contract admits no widening: a key that is not a field is refused,
// never ignored. Value types are strict as well: `importance` must be a JSON
// integer (not "5", not 5.0, not true), a body may carry the schema under
// "schema" or "schema_version" but not both, and every text must have a UTF-8
// form (a lone surrogate is refused), so every envelope that passes
// validation renders and hashes.
//
// This module depends on nothing of the engine (only the shared JSON writer
// and SHA-256), so that an outside writer can take it over by itself.
// Envelopes are plain values: validation, rendering and hashing touch no
// shared state and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/errors.hpp"

namespace engine::ingest {

inline constexpr std::string_view SCHEMA_V0 = "vestig/v0";
/// Most items in one envelope.
inline constexpr std::size_t _MAX_ITEMS = 256;
/// Most characters (code points) in one item's text (and in its subject,
/// relation and object).
inline constexpr std::size_t _MAX_TEXT = 32768;
/// Most characters in an id or a short field: the project id, producer,
/// schema and times, and an item's kind, role, type, world,
/// change type and git sha. A project id travels back in the query of the
/// chain route, which must be able to carry it.
inline constexpr std::size_t _MAX_ID = 256;
/// Most characters in an idempotency key (no route carries one back).
inline constexpr std::size_t _MAX_KEY = 1024;
/// Most characters in a file event's path.
inline constexpr std::size_t _MAX_PATH = 4096;
/// Most names in one item's `symbols_mutated`, most characters in one name,
/// and most names in one envelope.
inline constexpr std::size_t _MAX_SYMBOLS = 1024;
inline constexpr std::size_t _MAX_SYMBOL = 1024;
inline constexpr std::size_t _MAX_ENVELOPE_SYMBOLS = 16384;
/// Bounds for reading an envelope's JSON text: a document past them is
/// refused while it is read, before its values are built. Every envelope
/// within the field bounds above passes them (the longest string is a text
/// of _MAX_TEXT four-byte characters).
inline constexpr std::size_t _MAX_JSON_VALUES = 65536;
inline constexpr std::size_t _MAX_JSON_STRING_BYTES = 4 * _MAX_TEXT;

/// One write intent. Every field is accepted on every kind; a field a kind
/// does not use still belongs to the canonical JSON, and so to the id.
struct IngestItem {
  /// "episode", "candidate", "assertion" or "file_event".
  std::string kind;
  std::optional<std::string> text;
  std::optional<std::string> role;
  std::optional<std::string> ts;
  std::string type = "mutable_fact";
  std::int64_t importance = 5;
  std::string valid_from;
  std::string world = "main";
  bool unverified = false;
  bool is_revert = false;
  std::optional<std::string> subject;
  std::optional<std::string> relation;
  std::optional<std::string> object;
  std::optional<std::string> path;
  std::string change_type = "modified";
  std::optional<std::string> git_sha;
  std::vector<std::string> symbols_mutated;
  bool scope_precise = false;

  bool operator==(const IngestItem&) const = default;
};

/// One producer batch, validated, committed and acknowledged synchronously.
struct IngestEnvelope {
  /// Written under the key "schema" ("schema_version" is accepted as input).
  std::string schema_version = std::string(SCHEMA_V0);
  std::string project_id;
  std::string producer = "unknown";
  std::optional<std::string> sent_at;
  std::optional<std::string> idempotency_key;
  std::vector<IngestItem> items;

  /// Validates a parsed JSON object (a request body, a batch built by the
  /// command line). Throws EnvelopeValidationError.
  static IngestEnvelope from_json(const nlohmann::ordered_json& body);
  /// Validates JSON text (the recovery journal). Text that is not JSON is a
  /// validation error too.
  static IngestEnvelope from_json_text(std::string_view text);
  /// Validates field values given in-process and returns them unchanged.
  static IngestEnvelope from_fields(IngestEnvelope fields);

  /// The canonical JSON text: defaults filled, null fields left out, the
  /// schema under "schema", keys sorted at every level, no whitespace,
  /// non-ASCII written as itself. Computed anew at each call. Throws
  /// common::JsonEncodeError only for text without a UTF-8 form, which a
  /// validated envelope never holds.
  std::string canonical_json() const;
  /// 64 lowercase hex digits: SHA-256 of canonical_json()'s UTF-8 bytes.
  std::string envelope_id() const;

  bool operator==(const IngestEnvelope&) const = default;
};

/// One broken rule: where ("project_id", "items.3.importance", "items.0")
/// and why.
struct FieldError {
  std::string loc;
  std::string msg;
  bool operator==(const FieldError&) const = default;
};

/// A refused envelope. The message names every failing field or item:
/// "<n> validation error(s) for IngestEnvelope: <loc>: <msg>; ...".
class EnvelopeValidationError : public ValueError {
 public:
  explicit EnvelopeValidationError(std::vector<FieldError> errors);
  const std::vector<FieldError>& errors() const { return errors_; }

 private:
  std::vector<FieldError> errors_;
};

/// The per-kind requirement of an item whose fields passed their own rules:
/// the first failing message ("episode item requires non-empty text",
/// "assertion item requires non-empty relation", ...) or nullopt.
std::optional<std::string> _kind_requirements(const IngestItem& item);

}  // namespace engine::ingest
