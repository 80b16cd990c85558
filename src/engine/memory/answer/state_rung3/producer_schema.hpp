// The producer's state schema: the keys a product authorizes the extractor
// to emit, validated and normalised into key specs, and hashed into the
// producer contract. The product, never the model, decides which keys
// exist, how values are parsed and which surface forms stand for which
// canonical values. The model sees only entity, predicate, value type,
// description and aliases (`_prompt_schema`); the contract hash covers
// every rule, so evidence extracted under one set of rules is promoted only
// under exactly the same rules.
//
// Pure: no database, no clock, no model. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/memory/answer/state_rung3/rung3_text.hpp"

namespace engine::memory::state_rung3 {

/// One state key the producer declares; also the validated key spec that
/// `_producer_schema` makes of it (trimmed names, normalised kinds).
struct StateKeySpec {
  std::string entity;
  std::string predicate;
  std::string value_type = "scalar";  ///< scalar, string, number or boolean
  std::string description;
  std::vector<std::string> aliases;  ///< further names of the predicate
  std::string normalizer = "verbatim-v1";
  std::string promotion_parser = "none";
  std::string promotion_version;
  std::vector<std::string> promotion_templates;  ///< each with one "{value}"
  std::vector<Json> promotion_lexicon;           ///< (surface, canonical) pairs as declared

  /// The ten fields by name, in field order (the key spec mapping).
  Json to_json() const;
};

/// The authenticated storage scope of one raw user turn with the producer's
/// declared keys; supplied by the product, never by the model.
struct DialogueStateScope {
  std::string tenant_id;
  std::string project_id;
  std::string subject_principal_id;
  std::string namespace_;
  std::string source_ref;
  std::string valid_from;
  std::string channel_id;
  std::string actor_principal_id;
  std::string conversation_id;
  std::string session_id;
  std::string turn_id;
  std::optional<std::string> observed_at;
  std::string source_role = "user";
  std::vector<StateKeySpec> allowed_keys;
};

using ProducerSchema = std::vector<StateKeySpec>;

/// Validates the scope's declared keys in declaration order; the first
/// broken rule raises Rung3StateError with its message (no partial schema).
ProducerSchema _producer_schema(const DialogueStateScope& scope);

/// SHA-256 of the canonical JSON array of the key specs. Throws
/// common::JsonEncodeError when a lexicon value is not finite.
std::string _producer_contract_hash(const ProducerSchema& producer_schema);

/// The only view a model gets: entity, predicate, value_type, description
/// and aliases of each key spec.
std::vector<Json> _prompt_schema(const ProducerSchema& producer_schema);

/// The one key spec whose entity and predicate (or an alias) name the pair
/// after `_normalise`; nothing when none or several do.
std::optional<StateKeySpec> _resolve_key_spec(const ProducerSchema& producer_schema, std::string_view entity,
                                              std::string_view predicate);

/// `_resolve_key_spec` for many pairs against one schema: the declared
/// names are normalised once. Views `producer_schema`, which must outlive
/// it.
class KeySpecResolver {
 public:
  explicit KeySpecResolver(const ProducerSchema& producer_schema);
  /// The one matching key spec, or null.
  const StateKeySpec* resolve(std::string_view entity, std::string_view predicate) const;

 private:
  struct Names {
    std::string entity;
    std::vector<std::string> predicates;  ///< the predicate, then its aliases
  };
  const ProducerSchema& schema_;
  std::vector<Names> names_;
};

}  // namespace engine::memory::state_rung3
