/*
 * Reads an ingest envelope from JSON or from ready fields, checks it against the rules and renders
 * it in one fixed form whose hash is its id. Errors are collected in one shared list through
 * Reader objects, which put the item's path before the field name, and raise_if_any throws them
 * together at the end. from_json checks types while it reads and then applies the same field rules
 * that from_fields applies directly. canonical_json and envelope_id check nothing themselves, so
 * they rely on an envelope that has passed one of these ways.
 */
#include "engine/ingest/schema_v0.hpp"

#include <array>
#include <utility>

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/pytext.hpp"

namespace engine::ingest {

namespace {

using Json = nlohmann::ordered_json;

// A new kind also needs a branch in _kind_requirements and a place in the message of
// check_item_fields, which spells the kinds out.
constexpr std::array<std::string_view, 4> KINDS = {"episode", "candidate", "assertion", "file_event"};

// A single error at "items.0.text" reads "1 validation error for IngestEnvelope: items.0.text:
// must be a string".
std::string join_errors(const std::vector<FieldError>& errors) {
  std::string out = std::to_string(errors.size()) + (errors.size() == 1 ? " validation error" : " validation errors") +
                    " for IngestEnvelope: ";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i) out += "; ";
    out += errors[i].loc + ": " + errors[i].msg;
  }
  return out;
}

/// Collects the broken rules of one record while its fields are read.
class Reader {
 public:
  // `errors` is shared by reference and has to outlive the reader. With the prefix "items.3.", a
  // failure of "text" is filed under "items.3.text".
  Reader(std::vector<FieldError>& errors, std::string prefix) : errors_(errors), prefix_(std::move(prefix)) {}

  void fail(std::string_view field, std::string msg) {
    errors_.push_back({prefix_ + std::string(field), std::move(msg)});
    ++failures_;
  }
  // Counts this reader's own failures, not the length of the shared list. Callers compare it
  // before and after a step to learn whether that step failed.
  std::size_t failures() const { return failures_; }

  // Files the error itself, so a caller needs the result only to decide whether to go on with the
  // value.
  bool valid_text(std::string_view field, const std::string& text) {
    if (common::valid_utf8(text)) return true;
    fail(field, "text has no UTF-8 form");
    return false;
  }

  // On failure `out` keeps the value it had, so a field of the wrong type stays at its default.
  void text(const Json& v, std::string_view field, std::string& out) {
    if (!v.is_string()) return fail(field, "must be a string");
    const auto& s = v.get_ref<const std::string&>();
    if (valid_text(field, s)) out = s;
  }
  // An explicit null means the same as an absent key. The text is read into a local first, so that
  // a failure does not leave `out` holding an empty string as if one had been given.
  void opt_text(const Json& v, std::string_view field, std::optional<std::string>& out) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    std::string s;
    const std::size_t before = failures_;
    text(v, field, s);
    if (failures_ == before) out = std::move(s);
  }
  void boolean(const Json& v, std::string_view field, bool& out) {
    if (!v.is_boolean()) return fail(field, "must be a boolean");
    out = v.get<bool>();
  }
  void integer(const Json& v, std::string_view field, std::int64_t& out) {
    if (v.is_number_integer()) {
      // The JSON library keeps large positive numbers as unsigned, and one above INT64_MAX would
      // not fit the signed result. The message can name the range because `importance` is the one
      // field read here; a value such as 11 passes this step and is refused by check_item_fields.
      if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return fail(field, "must be an integer from 1 to 10");
      out = v.get<std::int64_t>();
      return;
    }
    fail(field, "must be an integer");
  }
  // All or nothing: the size is tested before any element is read, the first bad element ends the
  // reading, and `out` is replaced only by a complete list.
  void text_list(const Json& v, std::string_view field, std::vector<std::string>& out) {
    if (!v.is_array()) return fail(field, "must be a list of strings");
    if (v.size() > _MAX_SYMBOLS) return fail(field, "must hold at most " + std::to_string(_MAX_SYMBOLS) + " items");
    std::vector<std::string> list;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!v[i].is_string()) return fail(std::string(field) + "." + std::to_string(i), "must be a string");
      const auto& s = v[i].get_ref<const std::string&>();
      if (!valid_text(std::string(field) + "." + std::to_string(i), s)) return;
      list.push_back(s);
    }
    out = std::move(list);
  }

 private:
  std::vector<FieldError>& errors_;
  std::string prefix_;
  std::size_t failures_ = 0;
};

// An unknown key as a refusal names it: its start only (a key may be as
// long as any string of the body).
std::string key_shown(std::string_view key) {
  constexpr std::size_t kShown = 64;
  // A key of 100 letters is shown as its first 64 and an ellipsis; one of 64 or fewer is shown
  // whole.
  const std::string_view head = common::cp_head(key, kShown);
  return head.size() == key.size() ? std::string(key) : std::string(head) + "\u2026";
}

bool is_kind(std::string_view kind) {
  for (auto k : KINDS)
    if (k == kind) return true;
  return false;
}

// Absent, empty and whitespace-only texts all count as blank.
bool blank(const std::optional<std::string>& text) { return !text || common::strip(*text).empty(); }

// A text past `most` characters; checked before anything else reads it, so
// that an oversized field costs no more than its own bytes.
bool too_long(std::string_view text, std::size_t most) {
  // Bytes bound characters from above and from below (at most four per
  // character): most texts are decided without counting.
  if (text.size() <= most) return false;
  // With `most` = 10, a text of 10 bytes passes and one of 41 bytes fails at once; only 11 to 40
  // bytes need the count.
  if (text.size() > 4 * most) return true;
  return common::cp_len(text) > most;
}

void check_length(Reader& r, std::string_view field, std::string_view text, std::size_t most) {
  if (too_long(text, most)) r.fail(field, "must hold at most " + std::to_string(most) + " characters");
}

/// The field rules of an item (the per-kind rule follows when they pass).
void check_item_fields(const IngestItem& item, Reader& r) {
  // The rules are independent of each other, so one field can be reported more than once, for
  // instance an unknown kind that is also too long.
  if (!is_kind(item.kind))
    r.fail("kind", "must be one of 'episode', 'candidate', 'assertion', 'file_event'");
  const std::pair<std::string_view, const std::optional<std::string>*> long_texts[] = {
      {"text", &item.text}, {"subject", &item.subject}, {"relation", &item.relation}, {"object", &item.object}};
  for (const auto& [name, value] : long_texts)
    if (*value) check_length(r, name, **value, _MAX_TEXT);
  if (item.path) check_length(r, "path", *item.path, _MAX_PATH);
  const std::pair<std::string_view, const std::optional<std::string>*> short_optional[] = {
      {"role", &item.role}, {"ts", &item.ts}, {"git_sha", &item.git_sha}};
  for (const auto& [name, value] : short_optional)
    if (*value) check_length(r, name, **value, _MAX_ID);
  const std::pair<std::string_view, const std::string*> short_texts[] = {{"kind", &item.kind},
                                                                         {"type", &item.type},
                                                                         {"valid_from", &item.valid_from},
                                                                         {"world", &item.world},
                                                                         {"change_type", &item.change_type}};
  for (const auto& [name, value] : short_texts) check_length(r, name, *value, _MAX_ID);
  if (item.symbols_mutated.size() > _MAX_SYMBOLS)
    r.fail("symbols_mutated", "must hold at most " + std::to_string(_MAX_SYMBOLS) + " items");
  // A list past the limit has its error already, so only the names within the limit are measured.
  for (std::size_t i = 0; i < item.symbols_mutated.size() && i < _MAX_SYMBOLS; ++i)
    check_length(r, "symbols_mutated." + std::to_string(i), item.symbols_mutated[i], _MAX_SYMBOL);
  // Needed for both ways in: from_fields never passes through Reader::integer, and that one lets 0
  // or 11 through.
  if (item.importance < 1 || item.importance > 10) r.fail("importance", "must be an integer from 1 to 10");
  const std::pair<std::string_view, const std::optional<std::string>*> optional_texts[] = {
      {"text", &item.text},         {"role", &item.role},     {"ts", &item.ts},     {"subject", &item.subject},
      {"relation", &item.relation}, {"object", &item.object}, {"path", &item.path}, {"git_sha", &item.git_sha}};
  for (const auto& [name, value] : optional_texts)
    if (*value) r.valid_text(name, **value);
  const std::pair<std::string_view, const std::string*> texts[] = {{"kind", &item.kind},
                                                                    {"type", &item.type},
                                                                    {"valid_from", &item.valid_from},
                                                                    {"world", &item.world},
                                                                    {"change_type", &item.change_type}};
  for (const auto& [name, value] : texts) r.valid_text(name, *value);
  for (std::size_t i = 0; i < item.symbols_mutated.size(); ++i)
    r.valid_text("symbols_mutated." + std::to_string(i), item.symbols_mutated[i]);
}

void check_item(const IngestItem& item, Reader& r) {
  const std::size_t before = r.failures();
  check_item_fields(item, r);
  // The kind's own rule waits until the fields are in order: an assertion with importance 11 and
  // no object is reported for the importance alone.
  if (r.failures() != before) return;
  if (auto msg = _kind_requirements(item)) r.fail("", *msg);
}

// Covers the envelope's own fields and the totals over its items; the rules inside each item are
// left to check_item.
void check_envelope_fields(const IngestEnvelope& env, std::vector<FieldError>& errors) {
  Reader r(errors, "");
  // The value is compared only when it is valid UTF-8, so a broken text gets one error here
  // instead of two.
  if (r.valid_text("schema", env.schema_version) && env.schema_version != SCHEMA_V0)
    r.fail("schema", "must be 'vestig/v0'");
  if (r.valid_text("project_id", env.project_id) && common::cp_len(env.project_id) < 1)
    r.fail("project_id", "must hold at least 1 character");
  check_length(r, "project_id", env.project_id, _MAX_ID);
  check_length(r, "producer", env.producer, _MAX_ID);
  if (env.sent_at) check_length(r, "sent_at", *env.sent_at, _MAX_ID);
  if (env.idempotency_key) check_length(r, "idempotency_key", *env.idempotency_key, _MAX_KEY);
  // A limit over the whole envelope, since many items can each keep to their own limit and still
  // add up to too much.
  std::size_t symbols = 0;
  for (const auto& item : env.items) symbols += item.symbols_mutated.size();
  if (symbols > _MAX_ENVELOPE_SYMBOLS)
    r.fail("items", "must hold at most " + std::to_string(_MAX_ENVELOPE_SYMBOLS) + " symbols_mutated names in all");
  r.valid_text("producer", env.producer);
  if (env.sent_at) r.valid_text("sent_at", *env.sent_at);
  if (env.idempotency_key) r.valid_text("idempotency_key", *env.idempotency_key);
  if (env.items.empty()) r.fail("items", "must hold at least 1 item");
  if (env.items.size() > _MAX_ITEMS) r.fail("items", "must hold at most " + std::to_string(_MAX_ITEMS) + " items");
}

// Goes on after a bad key, so that one refusal names the faults of all keys. An item that failed
// comes back partly filled; it does not reach the caller, because the filed error makes from_json
// throw.
IngestItem read_item(const Json& body, Reader& r) {
  IngestItem item;
  if (!body.is_object()) {
    r.fail("", "must be an object");
    return item;
  }
  const std::size_t before = r.failures();
  // Remembers that the key was there, which the value of item.kind alone cannot show.
  bool has_kind = false;
  for (const auto& [key, v] : body.items()) {
    if (key == "kind") {
      has_kind = true;
      r.text(v, key, item.kind);
    } else if (key == "text") {
      r.opt_text(v, key, item.text);
    } else if (key == "role") {
      r.opt_text(v, key, item.role);
    } else if (key == "ts") {
      r.opt_text(v, key, item.ts);
    } else if (key == "type") {
      r.text(v, key, item.type);
    } else if (key == "importance") {
      r.integer(v, key, item.importance);
    } else if (key == "valid_from") {
      r.text(v, key, item.valid_from);
    } else if (key == "world") {
      r.text(v, key, item.world);
    } else if (key == "unverified") {
      r.boolean(v, key, item.unverified);
    } else if (key == "is_revert") {
      r.boolean(v, key, item.is_revert);
    } else if (key == "subject") {
      r.opt_text(v, key, item.subject);
    } else if (key == "relation") {
      r.opt_text(v, key, item.relation);
    } else if (key == "object") {
      r.opt_text(v, key, item.object);
    } else if (key == "path") {
      r.opt_text(v, key, item.path);
    } else if (key == "change_type") {
      r.text(v, key, item.change_type);
    } else if (key == "git_sha") {
      r.opt_text(v, key, item.git_sha);
    } else if (key == "symbols_mutated") {
      r.text_list(v, key, item.symbols_mutated);
    } else if (key == "scope_precise") {
      r.boolean(v, key, item.scope_precise);
    } else {
      // Unknown keys are refused, so a misspelt optional field is reported instead of being
      // silently lost.
      r.fail(key_shown(key), "extra fields not permitted");
    }
  }
  if (!has_kind) r.fail("kind", "field required");
  // The field rules run only on an item whose keys were all read; otherwise they would judge
  // defaults left by failed reads.
  if (r.failures() == before) check_item(item, r);
  return item;
}

// The member writers end with a comma, and the caller turns the last one into the closing brace.
void write_text(std::string& out, std::string_view key, std::string_view value) {
  common::append_json_string(out, key, false);
  out += ':';
  common::append_json_string(out, value, false);
  out += ',';
}
void write_opt(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  if (value) write_text(out, key, *value);
}
// `raw` goes out unquoted and unescaped, so it must already be valid JSON; here it is a number or
// a boolean.
void write_raw(std::string& out, std::string_view key, std::string_view raw) {
  common::append_json_string(out, key, false);
  out += ':';
  out += raw;
  out += ',';
}
std::string_view bool_text(bool b) { return b ? "true" : "false"; }

// Keys in code-point order; nulls left out; defaults written.
void write_item(std::string& out, const IngestItem& item) {
  // The order and the choice of what is written decide the envelope's id. A new field has to go in
  // at its sorted place, and writing it even at its default changes the id of envelopes that do
  // not use it.
  out += '{';
  write_text(out, "change_type", item.change_type);
  write_opt(out, "git_sha", item.git_sha);
  write_raw(out, "importance", std::to_string(item.importance));
  write_raw(out, "is_revert", bool_text(item.is_revert));
  write_text(out, "kind", item.kind);
  write_opt(out, "object", item.object);
  write_opt(out, "path", item.path);
  write_opt(out, "relation", item.relation);
  write_opt(out, "role", item.role);
  write_raw(out, "scope_precise", bool_text(item.scope_precise));
  write_opt(out, "subject", item.subject);
  common::append_json_string(out, "symbols_mutated", false);
  out += ":[";
  for (std::size_t i = 0; i < item.symbols_mutated.size(); ++i) {
    if (i) out += ',';
    common::append_json_string(out, item.symbols_mutated[i], false);
  }
  out += "],";
  write_opt(out, "text", item.text);
  write_opt(out, "ts", item.ts);
  write_text(out, "type", item.type);
  write_raw(out, "unverified", bool_text(item.unverified));
  write_text(out, "valid_from", item.valid_from);
  write_text(out, "world", item.world);
  // `world` is written unconditionally, so the last character is surely a comma here.
  out.back() = '}';
}

// Does nothing for an empty list, so callers can end with it in every case.
void raise_if_any(std::vector<FieldError> errors) {
  if (errors.empty()) return;
  // "items.0." for a whole-item failure reads better without its dot.
  for (auto& e : errors)
    if (!e.loc.empty() && e.loc.back() == '.') e.loc.pop_back();
  throw EnvelopeValidationError(std::move(errors));
}

}  // namespace

// The base class is built first, so join_errors reads the list before it is moved into `errors_`.
EnvelopeValidationError::EnvelopeValidationError(std::vector<FieldError> errors)
    : ValueError(join_errors(errors)), errors_(std::move(errors)) {}

// Names the first missing part only: an assertion without relation and object is told about the
// relation. An unknown kind gives nullopt, because check_item_fields refuses it.
std::optional<std::string> _kind_requirements(const IngestItem& item) {
  if (item.kind == "episode" || item.kind == "candidate") {
    if (blank(item.text)) return item.kind + " item requires non-empty text";
  } else if (item.kind == "assertion") {
    const std::pair<std::string_view, const std::optional<std::string>*> parts[] = {
        {"subject", &item.subject}, {"relation", &item.relation}, {"object", &item.object}};
    for (const auto& [name, value] : parts)
      if (blank(*value)) return "assertion item requires non-empty " + std::string(name);
  } else if (item.kind == "file_event") {
    if (blank(item.path)) return std::string("file_event item requires non-empty path");
  }
  return std::nullopt;
}

// Reads the keys in the order they come, then applies the envelope rules, and throws once with
// everything found. A body that is not an object is refused straight away, as it has no keys to
// read.
IngestEnvelope IngestEnvelope::from_json(const nlohmann::ordered_json& body) {
  std::vector<FieldError> errors;
  IngestEnvelope env;
  if (!body.is_object()) throw EnvelopeValidationError(std::vector<FieldError>{{"", "must be an object"}});
  Reader r(errors, "");
  bool has_project = false, has_items = false, has_schema = false;
  for (const auto& [key, v] : body.items()) {
    // Both spellings fill the same field. The second one met is refused even when its value is
    // equal, so the result does not hang on key order.
    if (key == "schema" || key == "schema_version") {
      if (has_schema) {
        r.fail(key, "give the schema under one key only ('schema' or 'schema_version')");
        continue;
      }
      has_schema = true;
      r.text(v, "schema", env.schema_version);
    } else if (key == "project_id") {
      has_project = true;
      r.text(v, key, env.project_id);
    } else if (key == "producer") {
      r.text(v, key, env.producer);
    } else if (key == "sent_at") {
      r.opt_text(v, key, env.sent_at);
    } else if (key == "idempotency_key") {
      r.opt_text(v, key, env.idempotency_key);
    } else if (key == "items") {
      has_items = true;
      if (!v.is_array()) {
        r.fail(key, "must be a list");
        continue;
      }
      // Reads one item past the limit on purpose: with _MAX_ITEMS + 1 items stored,
      // check_envelope_fields sees that there are too many, and the rest of a huge list costs
      // nothing.
      for (std::size_t i = 0; i < v.size() && i <= _MAX_ITEMS; ++i) {
        Reader ir(errors, "items." + std::to_string(i) + ".");
        env.items.push_back(read_item(v[i], ir));
      }
    } else {
      r.fail(key_shown(key), "extra fields not permitted");
    }
  }
  if (!has_project) r.fail("project_id", "field required");
  if (!has_items) r.fail("items", "field required");
  // Skipped when either key is missing, so that an absent field is not also reported as empty.
  if (has_project && has_items) check_envelope_fields(env, errors);
  raise_if_any(std::move(errors));
  return env;
}

// Text that is not JSON ends in the same exception type as a broken rule, so a caller has one kind
// of refusal to handle.
IngestEnvelope IngestEnvelope::from_json_text(std::string_view text) {
  nlohmann::ordered_json body;
  try {
    body = common::parse_json(text);
  } catch (const common::JsonDecodeError& e) {
    throw EnvelopeValidationError(std::vector<FieldError>{{"", std::string("invalid JSON: ") + e.what()}});
  }
  return from_json(body);
}

// Takes the envelope by value and returns it unchanged when it passes. Types are fixed by the
// struct, so only the rules on values are checked.
IngestEnvelope IngestEnvelope::from_fields(IngestEnvelope fields) {
  std::vector<FieldError> errors;
  check_envelope_fields(fields, errors);
  // Items past the limit are not examined; check_envelope_fields has filed the error that refuses
  // the envelope.
  for (std::size_t i = 0; i < fields.items.size() && i < _MAX_ITEMS; ++i) {
    Reader r(errors, "items." + std::to_string(i) + ".");
    check_item(fields.items[i], r);
  }
  raise_if_any(std::move(errors));
  return fields;
}

// Writes the keys sorted, leaves out absent optional values and writes defaults in full. A body
// with its keys in another order, or with an explicit null, therefore gives the same text as one
// without.
std::string IngestEnvelope::canonical_json() const {
  std::string out;
  out.reserve(64 + items.size() * 256);
  out += '{';
  write_opt(out, "idempotency_key", idempotency_key);
  common::append_json_string(out, "items", false);
  out += ":[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    write_item(out, items[i]);
  }
  out += "],";
  write_text(out, "producer", producer);
  write_text(out, "project_id", project_id);
  write_text(out, "schema", schema_version);
  write_opt(out, "sent_at", sent_at);
  // Replaces the comma left by the last member, which is `schema` when there is no `sent_at`.
  out.back() = '}';
  return out;
}

// Equal content gives an equal id. `sent_at` and `idempotency_key` are part of the hashed text, so
// the same items sent with another time get another id.
std::string IngestEnvelope::envelope_id() const { return common::sha256_hex(canonical_json()); }

}  // namespace engine::ingest
