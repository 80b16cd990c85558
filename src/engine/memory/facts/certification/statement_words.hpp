// The write-time check of a statement's words against the row written for
// it: a certified answer rests only on what the words say, so every word of
// the quote that bears on an answer (a date phrase, a time of day, a number
// and its magnitude, its unit or currency, a range or hedge, a payer, a
// share, a quantity, a mood, an ordinal, a refund) is either read into the
// row or makes the row approximate.
//
// Pure and model-free; the patterns are built once, so any thread may call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/memory/facts/fact_ledger/row_doubt.hpp"

namespace engine::memory::certification {

/// The first day of the stretch a row gets when its words name a day the
/// writer cannot tell («that day», «the 9th»): some day up to its session.
inline constexpr std::string_view kUntoldPast = "0001-01-01";

/// One statement as the writer saw it.
struct Statement {
  std::string quote;
  std::optional<std::string> trigger, subject, value_span, date_span;
  /// The session's time as stored (`t_occurred`, "2024-05-14T00:35:00Z");
  /// its date anchors relative phrases, its clock the times of day.
  std::string session_time;
  /// Date spans of the other rows written from the same quote.
  std::vector<std::string> sibling_date_spans;
  /// Rows written from this quote about the same thing, this one included.
  std::int64_t rows_for_statement = 1;
  /// A state (a level, a possession): its day is its supersession's, never a
  /// stretch.
  bool stateful = false;
  bool habitual = false;
  /// Value and subject spans of the other rows written from the same quote
  /// («$40 for the lamp and then another $30 for the shade»): read by them.
  std::vector<std::string> sibling_value_spans, sibling_subjects;
  /// Rows written from the same quote about other things with this row's
  /// value span («$11 on coffee and museum tickets» copied for each).
  std::int64_t rows_sharing_value = 0;
};

/// The fields of the row the check may change. `precision` is one of the
/// ledger's labels; any label but "exact" keeps certified answers off the
/// row except those resting only on aspects outside `doubt`. A stretch
/// (`t_valid` < `t_valid_end`) keeps days, windows cutting it and positions
/// off the row but lets all-time totals and counts read it.
///
/// `doubt` says what an approximate row's doubt is about, stored in
/// `fl_fact_events.doubt` by `doubt.text()`; `payer` (stored in
/// `fl_fact_events.payer`) names who paid when the words say someone other
/// than the user did. Their contract with the readers is stated in
/// fact_ledger/row_doubt.hpp: an exact row has no doubt; an approximate row
/// whose doubt is empty is in doubt about everything; a row in doubt about
/// its amount alone still tells whether and when the thing happened and how
/// many times.
struct RowWords {
  std::string status = "realized";
  std::optional<double> value_num;
  std::optional<std::string> unit;
  std::optional<std::string> value_text;  // the value as spoken; readers fall back on it
  std::optional<std::string> t_valid, t_valid_end;
  std::string precision = "exact";
  fact_ledger::RowDoubt doubt;
  std::optional<std::string> payer;
  /// How many occurrences a row in doubt about its count stands for, when
  /// the words say exactly how many and nothing else of them bears on it
  /// («twice this week», two named days and no other thing); stored in
  /// `fl_fact_events.times`. Unset: one, or not told.
  std::optional<std::int64_t> times;
};

/// Reads the statement's words into `row`: a date phrase the model left out
/// is read, a magnitude, currency or share the words give is computed, a
/// time of day is never a value, a question, hedge or negation of the
/// statement's own verb makes it not a fact; whatever the words hold that
/// cannot be read marks the row approximate (in time: a stretch up to the
/// session's day; otherwise its precision). Returns the word classes that
/// changed the row ("date", "time", "magnitude", "unit", "range", "hedge",
/// "payer", "share", "quantity", "mood", "ordinal", "refund", "unread"),
/// in that order, each once. Never throws on any text: a statement with a
/// text that is not UTF-8 is read with nothing (a realised exact row turns
/// approximate, "unread").
///
/// The reading is closed: the words of the statement's clause from its
/// start through the verb to the end of the value's phrase, and every word
/// of it that names a number, a day, a frequency or a currency, must each be
/// consumed by one of the readings or stand in a short list of words that
/// carry nothing for an answer. A word that is neither ("a pop", "C$40",
/// "came close to", "October second" where no reader reads it), a verb
/// that does not say the thing happened ("costs", "quoted"), or a value
/// told outside its verb's clause marks the row approximate ("unread"); when
/// only day words are unread, the day is untold instead (a stretch up to the
/// session's day).
std::vector<std::string> account_for_words(const Statement& statement, RowWords& row);

/// The day phrases of the statement as its quote writes them («June 3»,
/// «June 6» of «I went to the gym on June 3 and again on June 6»), in text
/// order, when its words name two days or more, each read and each one
/// occurrence of the one thing told, and nothing else bears on how many
/// (no word of how many times, no ordinal, no other thing, amount or person,
/// no routine): one row may stand for each day. Empty otherwise, and for a
/// statement with siblings (rows written from the quote besides it). Never
/// throws on any text.
std::vector<std::string> occurrence_days(const Statement& statement);

/// The words of the statement that the check above leaves unread, in text
/// order (each as written, lower case), for a row as the writer made it.
/// Empty when the statement is read whole; the quote itself (its invalid
/// bytes left out) when a text of it is not UTF-8. Never throws on any text.
std::vector<std::string> unread_words(const Statement& statement, const RowWords& row);

}  // namespace engine::memory::certification
