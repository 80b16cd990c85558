/*
 * Turns a model's reply about one user turn into evidence records tied to exact spans of that
 * turn. The turn, scope and producer schema are checked and the prompt is built before the model
 * is called. The reply's outer shape is then checked as a whole, and a fault there ends the call.
 * After that each event is checked alone against a shared call context, which holds the hashes,
 * the key resolver and a lazily built offset index, and ends as evidence or as a rejection.
 */
#include "engine/memory/answer/state_rung3/extraction.hpp"

#include <cmath>
#include <cstring>
#include <optional>
#include <set>

#include "common/json_text.hpp"
#include "common/pytext.hpp"

namespace engine::memory::state_rung3 {

namespace {

namespace si = state_index;

// The text ends right where the namespace is appended, and the two leads below continue the same
// sentence, so their punctuation belongs together.
constexpr std::string_view kInstructions =
    R"(Extract only explicit user state assertions, reaffirmations, or changes from RAW_USER_TURN. Return one strict JSON object and no markdown. Schema: {"events":[{"entity":"stable noun phrase","predicate":"stable field","operation":"set|delete","value":"scalar for set","source_value":"exact scalar substring for set","valid_from":"ISO-8601 date/time or empty to inherit session time","source_quote":"unique exact contiguous substring of RAW_USER_TURN","confidence":0.0}]}.)"
    "\n"
    R"(entity and predicate must be the schema's canonical identifiers, not aliases. source_quote must occur exactly once in RAW_USER_TURN; code will derive its character offsets. source_value must be an exact substring of source_quote. An independent producer parser may derive a stored value later; its rules are not exposed here, so do not normalize. Do not infer, summarize, merge, or output assistant proposals, questions, preferences not asserted by the user, or facts lacking an exact source span. Use operation "delete" only for an explicit retraction; omit value/source_value for delete. Maximum 256 events. Namespace is fixed by the product and must not be emitted: )";
constexpr std::string_view kSchemaLead = ". Emit only an entity/predicate pair from this producer schema: ";
constexpr std::string_view kTurnLead = ".\nRAW_USER_TURN:\n";

// A member outside this set rejects its candidate. source_start and source_end are tolerated but
// not read, since the offsets are computed from the quote.
const std::set<std::string, std::less<>> kCandidateFields = {
    "entity",       "predicate",  "operation", "value",        "source_value",
    "valid_from",   "source_quote", "confidence", "source_start", "source_end"};

// The text a reply member stands for: "" when absent or not set (null,
// false, 0, "", [], {}), a text as it is, any other value as its JSON text.
std::string reply_text(const Json& candidate, std::string_view name) {
  const auto it = candidate.find(name);
  if (it == candidate.end() || !common::is_set(*it)) return {};
  if (it->is_string()) return it->get<std::string>();
  return common::dumps(*it);
}

// Passing through reply_text first means that null, false or 0 reaches the required check as empty
// text.
std::string required_member(const Json& candidate, std::string_view name) {
  return _required(reply_text(candidate, name), name);
}

double confidence_of(const Json& candidate) {
  const auto it = candidate.find("confidence");
  std::optional<double> value;
  if (it == candidate.end()) {
    // A missing confidence counts as full confidence, but one present as null, a list or an object
    // leaves the value unset and is refused below.
    value = 1.0;
  } else if (it->is_boolean()) {
    value = it->get<bool>() ? 1.0 : 0.0;
  } else if (it->is_number()) {
    value = it->get<double>();
  } else if (common::is_big_integer(*it)) {
    value = common::parse_float(common::big_integer_text(*it));
  } else if (it->is_string()) {
    value = common::parse_float(it->get<std::string>());
  }
  if (!value) throw Rung3StateError("confidence must be a number");
  // The finiteness test is needed for not-a-number, which would pass both range comparisons.
  if (!std::isfinite(*value) || *value < 0.0 || *value > 1.0) throw Rung3StateError("confidence must be in [0,1]");
  return *value;
}

// The byte offset of the one occurrence of `quote` in `raw`, overlapping
// occurrences counted; none unless there is exactly one. memmem is linear
// (two-way search), so a long repetitive turn costs no rescans; a byte match
// of valid UTF-8 in valid UTF-8 always starts on a character.
std::optional<std::size_t> single_occurrence(std::string_view raw, std::string_view quote) {
  const auto find_from = [&](std::size_t from) -> std::optional<std::size_t> {
    if (from > raw.size()) return std::nullopt;
    const void* hit = ::memmem(raw.data() + from, raw.size() - from, quote.data(), quote.size());
    if (hit == nullptr) return std::nullopt;
    return static_cast<std::size_t>(static_cast<const char*>(hit) - raw.data());
  };
  const auto first = find_from(0);
  // The second search starts one byte after the first hit, not after its end: "aa" in "aaa" is
  // found at 0 and again at 1, so it is refused.
  if (!first || find_from(*first + 1)) return std::nullopt;
  return first;
}

// What every candidate of one call shares.
struct CallContext {
  std::string_view raw;
  const DialogueStateScope& scope;
  const KeySpecResolver& keys;
  std::string namespace_;
  std::string source_ref;
  std::string source_hash;
  std::string extractor_version;
  std::string contract_hash;
  // Code-point offsets of the turn, built on the first quote found in a
  // turn that is not ASCII.
  std::optional<common::CpIndex> offsets;
  // When set, a byte offset is already a code-point offset and no index is built.
  bool ascii = false;

  std::int64_t code_points_before(std::size_t byte) {
    if (ascii) return static_cast<std::int64_t>(byte);
    // Built at most once and then reused by later candidates of the same turn. In "é5" the digit
    // starts at byte 2, which is code point 1.
    if (!offsets) offsets.emplace(raw);
    return offsets->cp(byte);
  }
};

// Throws at the first failed check, and the caller turns that into a rejection entry. The record
// is filled only after every check on the reply members has passed, and it takes its scope fields
// from the call, not from the candidate.
si::StateSurfaceEvidence evidence_of(const Json& candidate, CallContext& call) {
  if (!candidate.is_object()) throw Rung3StateError("candidate must be an object");
  std::string unknown;
  // Members of an object come in insertion order; the names are sorted here.
  std::set<std::string> extra;
  for (const auto& [name, value] : candidate.items()) {
    if (!kCandidateFields.contains(name)) extra.insert(name);
  }
  // The whole list is reported at once: members "b" and "a" give "unknown fields: a,b".
  for (const auto& name : extra) unknown += (unknown.empty() ? "" : ",") + name;
  if (!unknown.empty()) throw Rung3StateError("unknown fields: " + unknown);

  const std::string entity = required_member(candidate, "entity");
  const std::string predicate = required_member(candidate, "predicate");
  // The resolved key also supplies the entity and predicate stored below, so the model's own
  // wording of them is not kept.
  const StateKeySpec* spec = call.keys.resolve(entity, predicate);
  if (!spec) throw Rung3StateError("entity/predicate is not declared by the structured producer");
  const std::string operation = _normalise(reply_text(candidate, "operation"));
  if (operation != "set" && operation != "delete") throw Rung3StateError("operation must be set or delete");

  const std::string quote = required_member(candidate, "source_quote");
  const auto at = single_occurrence(call.raw, quote);
  if (!at) throw Rung3StateError("source_quote must occur exactly once in the raw user turn");
  const std::int64_t start = call.code_points_before(*at);
  // The length is counted in code points like the start, so the range is half-open in one unit.
  // The quote "née 5" has 6 bytes but 5 code points: starting at 3 it ends at 8, and the source
  // reference ends in "#chars=3-8".
  const std::int64_t end = start + static_cast<std::int64_t>(common::cp_len(quote));

  Json surface_value;
  if (operation == "set") {
    const std::string value = required_member(candidate, "source_value");
    if (quote.find(value) == std::string::npos) throw Rung3StateError("source_value must be an exact source_quote substring");
    // Stored as text even when it looks like a number; no normalization happens at this stage.
    surface_value = value;
  } else {
    const auto value = candidate.find("value");
    const auto source_value = candidate.find("source_value");
    // For a delete, null passes as absent in both members, but an empty text passes only in
    // source_value; a value of "", 0 or false is refused.
    const bool value_absent = value == candidate.end() || value->is_null();
    const bool source_value_absent = source_value == candidate.end() || source_value->is_null() ||
                                     (source_value->is_string() && source_value->get_ref<const std::string&>().empty());
    if (!value_absent || !source_value_absent) throw Rung3StateError("delete cannot carry a value");
    // The cue must stand in the quoted words themselves, so the model's choice of operation is not
    // enough. The surface value of a delete stays null.
    if (!_DELETE_CUE().contains(quote)) {
      throw Rung3StateError("delete requires an explicit retraction cue in source_quote");
    }
  }
  const double confidence = confidence_of(candidate);
  std::string valid_from = reply_text(candidate, "valid_from");
  // An event without its own date inherits the one of the scope.
  if (valid_from.empty()) valid_from = call.scope.valid_from;

  si::StateSurfaceEvidence ev;
  // Holds the place until the real id is computed at the end.
  ev.evidence_id = std::string(64, '0');
  ev.tenant_id = call.scope.tenant_id;
  ev.project_id = call.scope.project_id;
  ev.subject_principal_id = call.scope.subject_principal_id;
  ev.channel_id = call.scope.channel_id;
  // Without a separate actor, the subject counts as the one who acted.
  ev.actor_principal_id =
      call.scope.actor_principal_id.empty() ? call.scope.subject_principal_id : call.scope.actor_principal_id;
  ev.conversation_id = call.scope.conversation_id;
  ev.session_id = call.scope.session_id;
  ev.turn_id = call.scope.turn_id;
  ev.namespace_ = call.namespace_;
  ev.entity = spec->entity;
  ev.predicate = spec->predicate;
  ev.operation = operation;
  ev.surface_value = std::move(surface_value);
  ev.valid_from = std::move(valid_from);
  ev.observed_at = call.scope.observed_at;
  ev.source_ref = call.source_ref + "#chars=" + std::to_string(start) + "-" + std::to_string(end);
  ev.source_hash = call.source_hash;
  ev.source_quote = quote;
  ev.source_start = start;
  ev.source_end = end;
  ev.extractor_version = call.extractor_version;
  ev.producer_contract_hash = call.contract_hash;
  ev.confidence = confidence;
  // Must stay last: the id is computed from the record, so the other fields have to be final by
  // now.
  ev.evidence_id = si::surface_evidence_id(ev);
  return ev;
}

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    // The cast matters where plain char is signed, since bytes from 0x80 up would then be negative
    // and pass as ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

Json RejectionEntry::to_json() const { return Json{{"index", index}, {"reason", reason}}; }

std::string build_state_extraction_prompt(std::string_view raw_dialogue, std::string_view namespace_,
                                          const std::vector<Json>& allowed_keys) {
  Json keys = Json::array();
  for (const auto& key : allowed_keys) keys.push_back(key);
  std::string prompt(kInstructions);
  prompt += common::py_repr(namespace_);
  prompt += kSchemaLead;
  // The canonical form keeps the schema text independent of member order within a key.
  prompt += _canonical(keys);
  prompt += kTurnLead;
  prompt += raw_dialogue;
  return prompt;
}

SurfaceEvidenceBatch extract_rung3_surface_evidence(std::string_view raw_dialogue, const DialogueStateScope& scope,
                                                    std::string_view extractor_version, const ExtractFn& extract_fn) {
  const std::string_view raw = raw_dialogue;
  // The trimmed text serves only this test; the offsets, hash and prompt use the untrimmed turn.
  if (common::strip(raw).empty()) throw Rung3StateError("raw_dialogue is required");
  // The limit is in bytes, so a turn of multi-byte characters reaches it with fewer characters.
  if (raw.size() > MAX_RAW_DIALOGUE_BYTES) throw Rung3StateError("raw_dialogue exceeds 131072 UTF-8 bytes");
  // Offsets, the prompt and the source hash all need text.
  if (!common::valid_utf8(raw)) throw Rung3StateError("raw_dialogue must be valid UTF-8");
  const std::string producer_version = _required(extractor_version, "extractor_version");
  if (producer_version == "legacy/unknown") throw Rung3StateError("new extraction cannot use legacy/unknown");
  // Evidence and batch carry this combined text, so a change of either producer version or
  // contract shows in it.
  const std::string composed = producer_version + ";contract=" + std::string(RUNG3_EXTRACTOR_SCHEMA);
  const std::string namespace_ = _required(scope.namespace_, "namespace");
  const std::string source_ref = _required(scope.source_ref, "source_ref");
  if (_normalise(scope.source_role) != "user") {
    throw Rung3StateError("Rung-3 state extraction accepts authenticated user turns only");
  }
  // Resolved before the model is called, so a schema refusal costs no model call.
  const ProducerSchema schema = _producer_schema(scope);
  const std::string contract_hash = _producer_contract_hash(schema);
  const std::string prompt = build_state_extraction_prompt(raw, namespace_, _prompt_schema(schema));

  const std::string reply = extract_fn(prompt);
  Json decoded;
  try {
    decoded = common::parse_json(reply, common::json_parse::strict);
  } catch (const common::JsonDecodeError& e) {
    throw Rung3StateError("extractor must return strict JSON");
  }
  // Exactly one member is accepted; an extra one beside "events" refuses the whole reply.
  if (!decoded.is_object() || decoded.size() != 1 || !decoded.contains("events")) {
    throw Rung3StateError("extractor response must contain only events");
  }
  const Json& events = decoded["events"];
  if (!events.is_array()) throw Rung3StateError("events must be a list");
  // An oversized list is refused as a whole, not cut to the limit.
  if (events.size() > MAX_EXTRACTED_EVENTS) throw Rung3StateError("extractor returned more than 256 events");

  SurfaceEvidenceBatch batch;
  batch.source_hash = _sha(raw);
  batch.extractor_version = composed;
  batch.producer_contract_hash = contract_hash;
  const KeySpecResolver keys(schema);
  // Filled by position, so the order must follow the members of CallContext; the empty braces
  // leave the offset index unbuilt.
  CallContext call{raw, scope, keys, namespace_, source_ref, batch.source_hash, composed, contract_hash, {}, is_ascii(raw)};
  for (std::size_t index = 0; index < events.size(); ++index) {
    try {
      // evidence_of either returns a complete record or throws, so a failed candidate leaves
      // nothing in the evidence list. If the second of three fails, the batch holds two records
      // and one rejection with index "1".
      batch.evidence.push_back(evidence_of(events[index], call));
    } catch (const ValueError& e) {  // Rung3StateError and StateIndexError among them
      batch.rejected.push_back({std::to_string(index), e.what()});
    } catch (const TypeError& e) {
      batch.rejected.push_back({std::to_string(index), e.what()});
    } catch (const common::JsonEncodeError& e) {
      batch.rejected.push_back({std::to_string(index), e.what()});
    }
  }
  return batch;
}

}  // namespace engine::memory::state_rung3
