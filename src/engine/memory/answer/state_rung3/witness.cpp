/*
 * Builds the sealed record of one state read and converts it to and from JSON. `_make_witness`
 * copies the scope, the key and the read's result into the record, then stores a hash of its
 * payload as the last step. The payload is the record without that hash, and `to_json` is the
 * payload with the hash added. `from_json` rebuilds a record from such an object and throws on a
 * missing or mistyped member.
 */
#include "engine/memory/answer/state_rung3/witness.hpp"

#include <stdexcept>

namespace engine::memory::state_rung3 {

namespace {

// The members of a history row that reach a witness; others are dropped. The rows are part of the
// hashed payload, so changing a name here changes the hash of history witnesses that have rows.
constexpr const char* kPublicMembers[] = {"event_id",    "event_version", "operation",         "value",
                                          "valid_from",  "observed_at",   "source_ref",        "source_hash",
                                          "extractor_version", "supersedes_event_id"};

template <class T>
Json opt(const std::optional<T>& v) {
  // An absent value becomes an explicit null and its key is kept, which is what `Reader::at`
  // relies on when the object is read back.
  return v ? Json(*v) : Json(nullptr);
}

template <class T>
Json array_of(const std::vector<T>& items) {
  // Starts from an explicit array so that an empty list is written as [] and not as null, which
  // `from_json` would refuse.
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// A member of a row as text, or none when it is absent, null or empty.
std::optional<std::string> present_text(const Json& row, const char* name) {
  const auto it = row.find(name);
  if (it == row.end() || it->is_null()) return std::nullopt;
  // A value that is not a string goes through `_text_form`, which gives "" for false, 0, [] and
  // {}; such values then count as absent.
  std::string text = it->is_string() ? it->get<std::string>() : _text_form(*it);
  if (text.empty()) return std::nullopt;
  return text;
}

// Skips empty texts but keeps duplicates and their order: three history rows with the same source
// put that source in the list three times.
void push_present(std::vector<std::string>& out, const std::optional<std::string>& text) {
  if (text && !text->empty()) out.push_back(*text);
}

// Readers of `from_json`: the member `name` of `object` as the field's type.
struct Reader {
  // A reference, not a copy: the JSON object has to outlive the reader.
  const Json& object;

  // A missing member is an error, even for the optional readers below; only a null that is present
  // reads as "none".
  const Json& at(const char* name) const {
    const auto it = object.find(name);
    if (it == object.end()) throw Rung3StateError(std::string("witness.") + name + " is missing");
    return *it;
  }
  [[noreturn]] static void wrong(const char* name) {
    throw Rung3StateError(std::string("witness.") + name + " has the wrong type");
  }
  std::string text(const char* name) const {
    const Json& v = at(name);
    if (!v.is_string()) wrong(name);
    return v.get<std::string>();
  }
  bool flag(const char* name) const {
    const Json& v = at(name);
    if (!v.is_boolean()) wrong(name);
    return v.get<bool>();
  }
  std::optional<std::string> opt_text(const char* name) const {
    const Json& v = at(name);
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) wrong(name);
    return v.get<std::string>();
  }
  std::optional<std::int64_t> opt_int(const char* name) const {
    const Json& v = at(name);
    if (v.is_null()) return std::nullopt;
    // A floating-point number is refused even when it is whole, so 3 is accepted and 3.0 is not.
    if (!v.is_number_integer()) wrong(name);
    return v.get<std::int64_t>();
  }
  // One element of the wrong type rejects the whole list; nothing is skipped or converted.
  std::vector<std::int64_t> ints(const char* name) const {
    const Json& v = at(name);
    if (!v.is_array()) wrong(name);
    std::vector<std::int64_t> out;
    for (const auto& item : v) {
      if (!item.is_number_integer()) wrong(name);
      out.push_back(item.get<std::int64_t>());
    }
    return out;
  }
  std::vector<std::string> texts(const char* name) const {
    const Json& v = at(name);
    if (!v.is_array()) wrong(name);
    std::vector<std::string> out;
    for (const auto& item : v) {
      if (!item.is_string()) wrong(name);
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  // Checks only that each element is an object and copies it as it stands; the members inside the
  // rows are not examined.
  std::vector<Json> objects(const char* name) const {
    const Json& v = at(name);
    if (!v.is_array()) wrong(name);
    std::vector<Json> out;
    for (const auto& item : v) {
      if (!item.is_object()) wrong(name);
      out.push_back(item);
    }
    return out;
  }
};

}  // namespace

Json CatalogEntry::to_json() const {
  return Json{{"namespace", namespace_},
              {"entity", entity},
              {"entity_key", entity_key},
              {"predicate", predicate},
              {"predicate_key", predicate_key}};
}

// Everything the hash covers. The hash itself cannot be a member, since it is computed from this
// object. Adding, removing or renaming a member changes the hash of newly built witnesses, and
// `from_json` must read the same names.
Json AuthoritativeStateWitness::payload() const {
  return Json{{"mode", mode},
              {"tenant_id", tenant_id},
              {"project_id", project_id},
              {"subject_principal_id", subject_principal_id},
              {"channel_id", channel_id},
              {"namespace", namespace_},
              {"entity", entity},
              {"predicate", predicate},
              {"resolution", resolution},
              {"complete", complete},
              {"identity_bound", identity_bound},
              {"value", value},
              {"valid_at", opt(valid_at)},
              {"valid_from", opt(valid_from)},
              {"observed_at", opt(observed_at)},
              {"event_id", opt(event_id)},
              {"event_version", opt(event_version)},
              {"candidate_event_ids", array_of(candidate_event_ids)},
              {"source_refs", array_of(source_refs)},
              {"source_hashes", array_of(source_hashes)},
              {"extractor_versions", array_of(extractor_versions)},
              {"history", array_of(history)},
              {"policy_version", policy_version},
              {"witness_version", witness_version}};
}

Json AuthoritativeStateWitness::to_json() const {
  Json out = payload();
  out["witness_hash"] = witness_hash;
  return out;
}

// Members with other names are ignored. The hash is taken from the object as text and is not
// recomputed here; comparing it with `_witness_hash` of the result is a separate step for the
// caller.
AuthoritativeStateWitness AuthoritativeStateWitness::from_json(const Json& object) {
  if (!object.is_object()) throw Rung3StateError("a witness must be an object");
  const Reader r{object};
  AuthoritativeStateWitness w;
  w.mode = r.text("mode");
  w.tenant_id = r.text("tenant_id");
  w.project_id = r.text("project_id");
  w.subject_principal_id = r.text("subject_principal_id");
  w.channel_id = r.text("channel_id");
  w.namespace_ = r.text("namespace");
  w.entity = r.text("entity");
  w.predicate = r.text("predicate");
  w.resolution = r.text("resolution");
  w.complete = r.flag("complete");
  w.identity_bound = r.flag("identity_bound");
  // May be of any JSON type, null included, so only its presence is required.
  w.value = r.at("value");
  w.valid_at = r.opt_text("valid_at");
  w.valid_from = r.opt_text("valid_from");
  w.observed_at = r.opt_text("observed_at");
  w.event_id = r.opt_int("event_id");
  w.event_version = r.opt_int("event_version");
  w.candidate_event_ids = r.ints("candidate_event_ids");
  w.source_refs = r.texts("source_refs");
  w.source_hashes = r.texts("source_hashes");
  w.extractor_versions = r.texts("extractor_versions");
  w.history = r.objects("history");
  w.policy_version = r.text("policy_version");
  w.witness_version = r.text("witness_version");
  w.witness_hash = r.text("witness_hash");
  return w;
}

// The canonical form sorts the keys, so the order in which the payload lists them does not affect
// the result. It does not read `witness_hash`, so the result is the same before and after that
// field is set.
std::string _witness_hash(const AuthoritativeStateWitness& witness) { return _sha(_canonical(witness.payload())); }

std::vector<Json> _history_public(const std::vector<Json>& rows) {
  std::vector<Json> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    Json item = Json::object();
    for (const char* name : kPublicMembers) {
      const auto it = row.find(name);
      // A member the row lacks is written as null, so the public rows share one set of keys in one
      // order.
      item[name] = it == row.end() ? Json(nullptr) : *it;
    }
    out.push_back(std::move(item));
  }
  return out;
}

// In "history" mode only `history` is used, and `resolution` and `valid_at` are ignored. In other
// modes `resolution` must not be null and `history` is ignored.
AuthoritativeStateWitness _make_witness(const std::string& mode, const CatalogEntry& key, const WitnessScope& scope,
                                        const state_index::StateResolution* resolution,
                                        const std::vector<Json>& history, const std::optional<std::string>& valid_at) {
  AuthoritativeStateWitness w;
  w.mode = mode;
  w.tenant_id = scope.tenant_id;
  w.project_id = scope.project_id;
  w.subject_principal_id = scope.subject_principal_id;
  w.channel_id = scope.channel_id;
  w.namespace_ = key.namespace_;
  w.entity = key.entity;
  w.predicate = key.predicate;
  w.complete = true;
  if (mode == "history") {
    w.history = _history_public(history);
    // An empty history still gives a sealed witness, marked "unknown", and not an error.
    w.resolution = w.history.empty() ? "unknown" : "history";
    for (const auto& row : w.history) {
      push_present(w.source_refs, present_text(row, "source_ref"));
      push_present(w.source_hashes, present_text(row, "source_hash"));
      push_present(w.extractor_versions, present_text(row, "extractor_version"));
      const auto observed = present_text(row, "observed_at");
      // Keeps the greatest time whatever the row order. The comparison is on text, so it follows
      // time only where the rows share one format: "2024-03-01" replaces "2024-02-28". Rows
      // without a time are passed over.
      if (observed && (!w.observed_at || *observed > *w.observed_at)) w.observed_at = observed;
    }
  } else {
    // Kept in every build: a point witness without its resolution would
    // seal an answer that was never read.
    if (!resolution) {
      throw std::invalid_argument(
          "state_rung3: resolution is None for non-history/unknown branch; this guard must stay active in "
          "optimised builds");
    }
    w.resolution = resolution->resolution;
    w.value = resolution->value;
    w.valid_from = resolution->valid_from;
    w.observed_at = resolution->observed_at;
    w.event_id = resolution->event_id;
    w.event_version = resolution->event_version;
    w.candidate_event_ids = resolution->candidate_event_ids;
    // Set for an as-of read, where it records the instant asked about; a current read passes none
    // and the payload shows null.
    w.valid_at = valid_at;
    // A point read adds at most one entry to each of these lists, and none where the text is
    // absent or empty.
    push_present(w.source_refs, resolution->source_ref);
    push_present(w.source_hashes, resolution->source_hash);
    push_present(w.extractor_versions, resolution->extractor_version);
  }
  // Must stay the last assignment: a payload field changed after this would no longer agree with
  // the stored hash.
  w.witness_hash = _witness_hash(w);
  return w;
}

}  // namespace engine::memory::state_rung3
