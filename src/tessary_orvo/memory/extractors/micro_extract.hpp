// Number anchors: every occurrence of a number in user text (a currency
// amount, a percentage, a plain integer or decimal, or an English number
// phrase), found sentence by sentence with stable code-point offsets. Every
// anchor consumer (the density gate, the micro extractor, the census, the
// read-side anchor index, the surgical replacement) enumerates anchors here,
// so that all of them see the same anchors, values, surfaces and offsets.
//
// The micro extractor binds the anchors of a session that no row carries
// yet: one small model request per orphan anchor, covering only its
// sentence, and a row only when the reply quotes inside that sentence, has
// the anchor's value and passes quote verification and a binding
// certificate. Staging runs it over a text in a private in-memory ledger;
// the reference checks tell whether parent rows may be deleted.
//
// Anchor enumeration is pure (load-time patterns, any thread). The writer
// and the checks run on the caller's thread and connection; database and
// model errors reach the caller, except in staging, which turns them into
// its error text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/sqlite_compat.hpp"

namespace tessary_orvo::memory::extractors {

/// One number anchor of an enumerated text. Offsets count code points of
/// that text; `raw` is exactly its characters from anchor_start to
/// anchor_end, and `sentence` from local_start() to local_end().
struct AnchorMention {
  double value = 0.0;  // rounded to two decimals, ties to even on the exact double
  std::string raw;
  std::string sentence;  // trimmed
  std::int64_t sentence_start = 0;
  std::int64_t anchor_start = 0;
  std::int64_t anchor_end = 0;

  std::int64_t local_start() const { return anchor_start - sentence_start; }
  std::int64_t local_end() const { return anchor_end - sentence_start; }
  /// The sentence with "<<TARGET>>" before and "<</TARGET>>" after the anchor.
  std::string highlighted_sentence() const;
  bool operator==(const AnchorMention&) const = default;
};

/// (value, raw, sentence) of one anchor.
struct AnchorTriple {
  double value = 0.0;
  std::string raw;
  std::string sentence;
  bool operator==(const AnchorTriple&) const = default;
};

/// The sentence pattern (multi-line): the shortest run of characters other
/// than a line feed ending in "!"/"?" runs, a full stop before white space
/// or a line end, or the line end.
const std::string& _SENTENCE();
/// The numeral pattern: a currency sign and a number; a number and "%"; a
/// number glued to no word character or hyphen.
const std::string& _NUM_ANCHOR();

/// Enumerate anchors with stable source offsets and occurrence identity.
/// Sentences in text order, anchors by start offset within each; numerals
/// first, then number phrases that overlap no numeral. No value counts as
/// the empty text.
std::vector<AnchorMention> enumerate_anchor_mentions(std::optional<std::string_view> user_text);

/// Compatibility projection of enumerate_anchor_mentions.
std::vector<AnchorTriple> enumerate_anchors(std::optional<std::string_view> user_text);

/// The numeric value of a short text: its first digit numeral with commas
/// removed (digits of any script read as their ASCII twins), else the text
/// read as a number phrase, else no value.
std::optional<double> _num(std::optional<std::string_view> s);

/// The model callable: prompt in, reply text out (empty: no reply).
using MicroLLM = std::function<std::string(const std::string& prompt)>;

/// The request template, with {span}, {value} and {sentence} placeholders
/// and doubled braces for literal ones.
const std::string& MICRO_PROMPT();

/// The request for one anchor: {span} the raw text and {sentence} the first
/// 440 characters of the highlighted sentence as ASCII-escaped JSON string
/// literals, {value} the value as a float's shortest text.
std::string micro_prompt(const AnchorMention& anchor);

/// Lower-cased, white-space runs collapsed to one space, trimmed.
std::string _normalized(std::optional<std::string_view> text);

struct MicroOptions {
  std::int64_t max_calls = 12;
  int min_density = 0;  // 0: no density gate
};

/// Bind orphan number-anchors via one micro-request each. Returns rows added.
/// Rows carry writer "p33a_micro" and the project of their session. Commits
/// (through ledger::commit_write) before returning.
std::int64_t micro_extract_orphans(quillmere::Connection& conn, std::string_view session_id,
                                   std::string_view user_text, const MicroLLM& llm,
                                   const MicroOptions& options = {});

/// Every remaining row of an executed query as a map keyed by its result
/// column names, in result order.
std::vector<quillmere::Row> _dict_rows(quillmere::Cursor& cursor);

/// True when a table of exactly that name exists.
bool _table_exists(quillmere::Connection& conn, std::string_view table);

/// Staged rows (micro rows that are active, no duplicate and validly
/// certified, each joined with its certificate, 42 columns) and an error text
/// ("staging-error:<Class>") or none.
struct StagingResult {
  std::vector<quillmere::Row> rows;
  std::optional<std::string> error;
};

/// Run the model in a disposable ledger so the canonical DB stays untouched.
/// Only opening the in-memory database may raise; the staging database is
/// closed on every path.
StagingResult _stage_all_realized_anchors(std::string_view user_text, const MicroLLM& llm, std::int64_t max_calls,
                                          int min_density);

/// True when any logged answer cites one of `parent_ids`, or when a support
/// list cannot be read as a list of integers. Reads only.
bool _answer_cites_any_parent(quillmere::Connection& conn, const std::set<std::int64_t>& parent_ids);

/// Return the first non-owned reference to a would-be deleted parent:
/// "no-parent" for an empty set, "referenced-by:<table>.<column>" for the
/// first blocking reference (declared foreign keys to fl_fact_events, then
/// logged answers, then event mentions), none when nothing blocks. Binding
/// certificates and anchor coverage never block. Reads only.
std::optional<std::string> _downstream_parent_reference(quillmere::Connection& conn,
                                                         const std::set<std::int64_t>& parent_ids);

/// The unqualified class name of an error as reason texts carry it
/// ("IntegrityError", "OperationalError", "RuntimeError").
std::string error_class_name(const std::exception& error);

}  // namespace tessary_orvo::memory::extractors
