/*
 * Turns declared state keys into trimmed, normalised specs and refuses the whole declaration at
 * the first broken rule. One set of claims passes through the validation of the keys in
 * declaration order, so a key is checked against its predecessors for shared names, template cues
 * and exact surfaces. The resulting schema then feeds the contract hash over the full specs, the
 * reduced view for the prompt, and name lookup. Lookup normalises names the same way validation
 * did, so a validated schema gives at most one match per pair.
 */
#include "engine/memory/answer/state_rung3/producer_schema.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "common/pytext.hpp"

namespace engine::memory::state_rung3 {

namespace {

// The key that claims a route: its position among the declarations. Two
// declarations with the same (entity, predicate) texts never both get this
// far (their normalised keys collide first), so positions stand for owners.
using Owner = std::size_t;
using NamePair = std::pair<std::string, std::string>;

// Membership is tested after `_normalise`, so the entries here and in the two sets below must be
// written in normalised form; otherwise no declaration could match them.
const std::set<std::string, std::less<>> kValueTypes = {"scalar", "string", "number", "boolean"};
const std::set<std::string, std::less<>> kNormalizers = {"verbatim-v1", "number-v1", "boolean-v1", "iso-date-v1",
                                                         "casefold-v1"};
const std::set<std::string, std::less<>> kParsers = {"none", "cue-template-v1", "cue-lexicon-v1",
                                                     "exact-lexicon-v1"};
constexpr std::string_view kPlaceholder = "{value}";
constexpr std::size_t kMaxTemplates = 32;

// Starts from an explicit array so that an empty list is still written as an array.
Json text_array(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// Counts without overlap, stepping past each hit. `needle` must not be empty, since the search
// position would then never advance.
std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

// Maps `key` to `owner`; false when it already belongs to another owner.
template <class Map, class Key>
bool claim(Map& routes, const Key& key, const Owner& owner) {
  // `emplace` leaves an existing entry alone, so the first owner keeps the route. A repeat by the
  // same owner succeeds: an alias equal to the key's own predicate is accepted.
  const auto [it, inserted] = routes.emplace(key, owner);
  return inserted || it->second == owner;
}

// Working sets of one validation.
struct Claims {
  // Holds declared predicates, not aliases, and no owner: any repeat is a duplicate key.
  // `routable_names` mixes predicates and aliases and therefore needs the owner.
  std::set<NamePair> seen;
  std::map<NamePair, Owner> routable_names;
  std::unordered_map<std::string, Owner> promotion_cues;
  std::unordered_map<std::string, Owner> lexical_routes;
};

// Whether the template part holds a word of the phrase form, without
// building the phrase for plain ASCII (where a word is a letter or a digit).
bool has_cue(std::string_view part) {
  // The scan stops at the first non-ASCII byte, and `_key_phrase` then decides for the entire
  // part, including letters after that byte. A part such as " = " is plain ASCII without a letter
  // or digit and yields false without that call.
  bool ascii = true;
  for (const char c : part) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  }
  return !ascii && !_key_phrase(part).empty();
}

void check_templates(const std::vector<std::string>& templates, const Owner& owner, Claims& claims) {
  if (templates.size() > kMaxTemplates) throw Rung3StateError("a producer key cannot declare more than 32 templates");
  for (const auto& text : templates) {
    if (occurrences(text, kPlaceholder) != 1) throw Rung3StateError("each promotion template must contain one {value}");
    const std::size_t at = text.find(kPlaceholder);
    // A word on one side is enough: "budget is {value}" passes on its left part, while "{value}!"
    // has an empty left and a wordless right and is refused. Without a cue, a template would
    // attest any quote that merely holds the value.
    if (!has_cue(std::string_view(text).substr(0, at)) && !has_cue(std::string_view(text).substr(at + kPlaceholder.size()))) {
      throw Rung3StateError("promotion template must contain a key-specific cue");
    }
    // The claim covers the phrase form of the full template, so templates of two keys collide even
    // when their spelling differs, as long as the phrase is the same. One key may repeat its own
    // phrase.
    if (!claim(claims.promotion_cues, _key_phrase(text), owner)) {
      throw Rung3StateError("promotion templates must identify exactly one canonical state key");
    }
  }
}

void check_lexicon(const std::vector<Json>& lexicon, const std::string& parser, const Owner& owner, Claims& claims) {
  std::set<std::string> seen_surface;
  for (const Json& entry : lexicon) {
    if (!entry.is_array() || entry.size() != 2) {
      throw Rung3StateError("promotion lexicon entries must be (surface, canonical)");
    }
    const std::string surface = _normalise(_required_value(entry[0], "promotion_lexicon.surface"));
    // The set is local to one key. Two entries with the same normalised surface are refused even
    // when their canonical values agree.
    if (!seen_surface.insert(surface).second) {
      throw Rung3StateError("promotion lexicon contains a duplicate surface form");
    }
    // Under cue-lexicon-v1 several keys may list the same surface, because `check_templates`
    // already keeps their cues apart. Under exact-lexicon-v1 there is no template to tell keys
    // apart, so the surface must belong to one key.
    if (parser == "exact-lexicon-v1" && !claim(claims.lexical_routes, surface, owner)) {
      throw Rung3StateError("promotion lexicon surfaces must identify exactly one canonical state key");
    }
    if (!_scalar(entry[1])) throw Rung3StateError("promotion lexicon canonical values must be scalars");
  }
}

// Fills a fresh spec and registers claims as it goes. A refusal leaves `claims` partly filled, so
// the object must be dropped with the exception, as `_producer_schema` does.
StateKeySpec validated(const StateKeySpec& declared, Owner owner, Claims& claims) {
  StateKeySpec spec;
  spec.entity = _required(declared.entity, "allowed_keys.entity");
  spec.predicate = _required(declared.predicate, "allowed_keys.predicate");
  spec.value_type = _normalise(declared.value_type);
  if (!kValueTypes.contains(spec.value_type)) {
    throw Rung3StateError("allowed key value_type must be scalar, string, number, or boolean");
  }
  if (!claims.seen.emplace(_normalise(spec.entity), _normalise(spec.predicate)).second) {
    throw Rung3StateError("allowed_keys contains a duplicate state key");
  }
  spec.normalizer = _normalise(declared.normalizer);
  if (!kNormalizers.contains(spec.normalizer)) {
    throw Rung3StateError("normalizer must be verbatim-v1, number-v1, boolean-v1, iso-date-v1, or casefold-v1");
  }
  for (const auto& alias : declared.aliases) spec.aliases.push_back(_required(alias, "allowed_keys.alias"));
  spec.promotion_parser = _normalise(declared.promotion_parser);
  if (!kParsers.contains(spec.promotion_parser)) {
    throw Rung3StateError("promotion_parser must be none, cue-template-v1, or exact-lexicon-v1, or cue-lexicon-v1");
  }
  // Stripping makes a blank version count as empty in the checks below: "  " passes for "none" and
  // is refused for the other parsers.
  spec.promotion_version = std::string(common::strip(declared.promotion_version));
  for (const auto& text : declared.promotion_templates) {
    spec.promotion_templates.push_back(_required(text, "allowed_keys.promotion_template"));
  }
  // Kept as declared: `check_lexicon` normalises surfaces only to compare them, so the declared
  // spelling is what enters the contract hash.
  spec.promotion_lexicon = declared.promotion_lexicon;

  const std::string& parser = spec.promotion_parser;
  const bool has_templates = !spec.promotion_templates.empty();
  const bool has_lexicon = !spec.promotion_lexicon.empty();
  if (parser == "none") {
    if (!spec.promotion_version.empty() || has_templates || has_lexicon) {
      throw Rung3StateError("non-promoting keys cannot declare promotion rules");
    }
  } else if (spec.promotion_version.empty()) {
    throw Rung3StateError("allowed_keys.promotion_version is required");
  }
  // Presence is tested before content, because the loops in `check_templates` and `check_lexicon`
  // accept an empty list.
  if (parser == "cue-template-v1" && (!has_templates || has_lexicon)) {
    throw Rung3StateError("cue-template-v1 requires templates and no lexicon");
  }
  if (parser == "cue-lexicon-v1" && (!has_templates || !has_lexicon)) {
    throw Rung3StateError("cue-lexicon-v1 requires templates and a lexicon");
  }
  if (parser == "cue-template-v1" || parser == "cue-lexicon-v1") check_templates(spec.promotion_templates, owner, claims);
  if (parser == "exact-lexicon-v1" && (!has_lexicon || has_templates)) {
    throw Rung3StateError("exact-lexicon-v1 requires a lexicon and no templates");
  }
  if (parser == "cue-lexicon-v1" || parser == "exact-lexicon-v1") {
    check_lexicon(spec.promotion_lexicon, parser, owner, claims);
  }

  const std::string entity_form = _normalise(spec.entity);
  // An earlier key's alias can block this predicate: if key 0 is (user, city) with alias "town",
  // the pair (user, town) belongs to owner 0, and a key 1 declared as (user, town) is refused
  // here. In the reverse order the alias loop refuses it.
  if (!claim(claims.routable_names, NamePair{entity_form, _normalise(spec.predicate)}, owner)) {
    throw Rung3StateError("allowed key aliases must resolve to exactly one canonical predicate per entity");
  }
  for (const auto& alias : spec.aliases) {
    if (!claim(claims.routable_names, NamePair{entity_form, _normalise(alias)}, owner)) {
      throw Rung3StateError("allowed key aliases must resolve to exactly one canonical predicate per entity");
    }
  }
  spec.description = std::string(common::strip(declared.description));
  return spec;
}

}  // namespace

// The contract hash is computed from this mapping, so a rule field missing here could change
// without changing the contract.
Json StateKeySpec::to_json() const {
  Json lexicon = Json::array();
  for (const auto& entry : promotion_lexicon) lexicon.push_back(entry);
  return Json{{"entity", entity},
              {"predicate", predicate},
              {"value_type", value_type},
              {"description", description},
              {"aliases", text_array(aliases)},
              {"normalizer", normalizer},
              {"promotion_parser", promotion_parser},
              {"promotion_version", promotion_version},
              {"promotion_templates", text_array(promotion_templates)},
              {"promotion_lexicon", lexicon}};
}

ProducerSchema _producer_schema(const DialogueStateScope& scope) {
  if (scope.allowed_keys.empty()) {
    throw Rung3StateError("Rung-3 raw extraction requires a declared producer state schema");
  }
  // Shared by the whole loop: with a set per key, each key would be compared only with itself.
  Claims claims;
  ProducerSchema out;
  out.reserve(scope.allowed_keys.size());
  for (std::size_t i = 0; i < scope.allowed_keys.size(); ++i) out.push_back(validated(scope.allowed_keys[i], i, claims));
  return out;
}

// The array follows declaration order, so the same keys declared in another order form a different
// contract.
std::string _producer_contract_hash(const ProducerSchema& producer_schema) {
  Json specs = Json::array();
  for (const auto& spec : producer_schema) specs.push_back(spec.to_json());
  return _sha(_canonical(specs));
}

// Fields are picked by name instead of removed from `to_json`, so a field added to the spec stays
// out of the prompt until it is listed here.
std::vector<Json> _prompt_schema(const ProducerSchema& producer_schema) {
  std::vector<Json> out;
  out.reserve(producer_schema.size());
  for (const auto& spec : producer_schema) {
    out.push_back(Json{{"entity", spec.entity},
                       {"predicate", spec.predicate},
                       {"value_type", spec.value_type},
                       {"description", spec.description},
                       {"aliases", text_array(spec.aliases)}});
  }
  return out;
}

std::optional<StateKeySpec> _resolve_key_spec(const ProducerSchema& producer_schema, std::string_view entity,
                                              std::string_view predicate) {
  // The temporary resolver is gone after this statement, but `match` points into
  // `producer_schema`, so it can still be copied. Each call normalises the full schema again.
  const StateKeySpec* match = KeySpecResolver(producer_schema).resolve(entity, predicate);
  if (match == nullptr) return std::nullopt;
  return *match;
}

// `names_[i]` describes `schema_[i]`. The names are a snapshot, so the schema must not be changed
// while the resolver is in use.
KeySpecResolver::KeySpecResolver(const ProducerSchema& producer_schema) : schema_(producer_schema) {
  names_.reserve(schema_.size());
  for (const auto& spec : schema_) {
    Names names{_normalise(spec.entity), {_normalise(spec.predicate)}};
    for (const auto& alias : spec.aliases) names.predicates.push_back(_normalise(alias));
    names_.push_back(std::move(names));
  }
}

const StateKeySpec* KeySpecResolver::resolve(std::string_view entity, std::string_view predicate) const {
  const std::string wanted_entity = _normalise(entity);
  const std::string wanted_predicate = _normalise(predicate);
  const StateKeySpec* match = nullptr;
  std::size_t matches = 0;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i].entity != wanted_entity) continue;
    // A key counts once however many of its names fit, so an alias equal to its own predicate does
    // not make the pair ambiguous.
    if (std::find(names_[i].predicates.begin(), names_[i].predicates.end(), wanted_predicate) ==
        names_[i].predicates.end()) {
      continue;
    }
    match = &schema_[i];
    ++matches;
  }
  // `match` holds the last hit, so with two or more hits it would depend on declaration order; the
  // count turns that case into null. The returned pointer lives only as long as the schema's
  // elements.
  return matches == 1 ? match : nullptr;
}

}  // namespace engine::memory::state_rung3
