// Span-copy session ingest: the local model copies verbatim spans of the
// user's statements of numbers and events out of one session transcript
// (a span-copy pass and a completeness pass) into small records called
// mentions; everything after the copy is deterministic. Mentions are
// checked against the transcript, the two passes united, each accepted
// mention attributed to its user turn and written as an event mention and a
// candidate fact row, whose quote is verified and whose binding is
// certified; then the ledger's post-write steps run (entity registry,
// duplicate marking, activation and supersession with the projections,
// precision repair, the number census, optional event coreference, the
// session's quality mark).
//
// A mention is a JSON object held as a mutable mapping. Its members are read
// as text: a text as it is, a number through its text form (120, 120.5),
// null, a missing key, a boolean, an array or an object as no value.
//
// The text functions are pure and never fail on any text (any thread). The
// ingest runs on the caller's thread and connection, which must not be
// shared with another writer while it runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sqlite_compat.hpp"
#include "engine/memory/facts/entities/entity_registry.hpp"
#include "engine/memory/base/llm/model_fns.hpp"

namespace engine::memory::fact_ingest {

using Mention = nlohmann::ordered_json;

/// The four dispositions a mention may carry.
const std::vector<std::string>& _DISPOSITIONS();

/// The two prompts, as constants: "{{" and "}}" stand for single braces,
/// "{name}" for a placeholder filled before the call.
extern const std::string_view SPAN_COPY_PROMPT;
extern const std::string_view SPAN_COMPLETENESS_PROMPT;

/// Trimmed (Unicode white space), every run of white space replaced by one
/// blank; case kept. No value counts as the empty text.
std::string _norm_ws(std::optional<std::string_view> s);

/// Whether the span, white space collapsed and fully lower-cased, occurs in
/// the text treated the same way. An absent or blank span is always found.
bool span_in_text(std::optional<std::string_view> span, std::string_view text);

/// Code-point offsets (start, end) of the trimmed span in `text`: its first
/// case-blind occurrence, counted in the lower-cased text; else its first
/// occurrence after white space is collapsed on both sides, counted in that
/// collapsed, lower-cased text. (none, none) for an absent or blank span or
/// no occurrence. These are positions in the searched form; writers that
/// need positions in `text` itself use `span_offsets_in_content`.
std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> find_span_offsets(
    std::optional<std::string_view> span, std::string_view text);

/// The same search as `find_span_offsets`, with the match mapped back onto
/// the code points of `content`: the slice content[start:end] is the
/// matched text as written (its case and its own white space), so that it
/// equals the span after case folding and white-space collapsing.
std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> span_offsets_in_content(
    std::optional<std::string_view> span, std::string_view content);

/// A member of a mention as text: see the file comment. nullopt when absent.
std::optional<std::string> member_text(const Mention& m, std::string_view key);

/// Whether a mention may be written: a mapping; a non-blank quote found in
/// the session; a disposition (absent: "event") of the four and not
/// "non_factual"; a trigger or a subject; each present trigger, subject and
/// object found in the session or the quote. A present date or value span
/// found in neither is set to null when `soft_optional_spans` (the mention
/// stays valid) and makes the mention invalid otherwise (then only the
/// session is searched).
bool _valid_mention(Mention& m, std::string_view session, bool soft_optional_spans = true);

/// A model's mention list: mappings as they are, non-blank texts as new
/// mentions {quote: trimmed text, trigger_span: "", subject_span: "",
/// disposition: "event"}, everything else dropped; not a list: empty.
std::vector<Mention> _coerce_mentions(const nlohmann::ordered_json& raw);

/// Both lists coerced, then the first mention of every key (the first 80
/// characters of the collapsed, lower-cased quote; the collapsed,
/// lower-cased trigger; the same of the subject), in order; within the
/// first list, mentions of one key that copy different value or date spans
/// (one sentence told as several amounts or days of one thing) are each
/// kept.
std::vector<Mention> _union_mentions(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

/// The one date ("YYYY-MM-DD") a date span denotes, anchored on the session
/// date in `session_anchor`; no value for an absent or blank span, a phrase
/// that cannot be resolved, or an anchor that holds no usable date.
std::optional<std::string> resolve_write_date(std::optional<std::string_view> date_span,
                                              std::string_view session_anchor);

/// The days (first, last) a date span may mean: one day for a named day,
/// the stretch of a vague phrase; no value as for `resolve_write_date`.
std::optional<std::pair<std::string, std::string>> resolve_write_days(std::optional<std::string_view> date_span,
                                                                      std::string_view session_anchor);

/// What one ingest did.
struct SpanIngestReport {
  std::string session_id;
  bool skipped = false;
  std::int64_t n_raw = 0;
  std::int64_t n_mentions = 0;
  std::int64_t n_committed = 0;
  std::int64_t n_verified = 0;
  std::int64_t n_quarantined = 0;
  std::int64_t n_span_rejected = 0;
  std::int64_t n_deduped = 0;
  std::int64_t n_superseded = 0;
  std::int64_t n_role_filtered = 0;
  bool degraded = false;
  /// {"candidates_new", "decisions": {"same", "different", "insufficient"},
  /// "canonical_new", "feed": "p33_span_copy"} when coreference ran, else {}.
  nlohmann::ordered_json graph_stats = nlohmann::ordered_json::object();
  std::string source = "span_copy";

  /// The fields in declaration order.
  nlohmann::ordered_json to_json() const;
};

/// Ingests one session transcript into the ledger of `project_id`.
///
/// Raises TenantScopeError for a missing or wildcard project before
/// anything is read or written. Applies the event-graph schema (committing
/// whatever the caller had pending). A transcript already stored for the
/// project (under its id or its legacy project-less id) returns a skipped
/// report with the stored id and every counter 0: no row written, no model
/// called. Otherwise the model is called exactly twice (span copy, then
/// completeness, each prompt carrying the first 12,000 characters of the
/// transcript); what the model raises ends the call with nothing written.
/// Then every write of the ingest (session, turns, mentions, fact rows,
/// verifications, certificates and the post-write steps) runs in one
/// transaction, a `ledger::BatchScope` committed once at the end, or, when
/// the connection already holds a caller's batch, a savepoint of that batch
/// (the writes then become durable with the batch): any error (database,
/// the strict census's CensusIncompleteError) rolls all of the ingest's
/// writes back and leaves the caller's own, so a retry ingests the session
/// afresh. A session that another writer stored while the model ran is
/// reported skipped.
///
/// Quote offsets (`span_start`, `span_end`) of mention and fact rows count
/// code points of the content of the turn that holds the quote.
SpanIngestReport ingest_session_span_copy(core::Connection& conn, std::string_view raw_text,
                                          std::string_view t_occurred, const llm::LLMFn& llm_fn,
                                          std::optional<std::string_view> t_ingested = std::nullopt,
                                          double min_verified_ratio = 0.5,
                                          const entities::entity_registry::RegistryEmbedFn& embed_fn = nullptr,
                                          bool run_coref = true, bool soft_optional_spans = true,
                                          std::optional<std::string_view> project_id = "default");

}  // namespace engine::memory::fact_ingest
