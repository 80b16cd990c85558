// What a fact row's doubt is about: the aspects of an approximate row that
// its words leave unread, so that a question about another aspect can still
// rest on it (the day and existence of a purchase whose amount was a range).
//
// Stored in `fl_fact_events.doubt` as the aspects' names joined by "," in
// the order of `Aspect` ("amount,day"); whose spending a row is, when the
// words name someone else, in `fl_fact_events.payer` (their words, lower
// case: "my sister", "sarah"). The contract between writers and readers:
//  - precision 'exact': `doubt` is NULL; every aspect is read whole.
//  - precision not 'exact' and `doubt` NULL, empty or holding a name not
//    known here: the doubt is about every aspect (rows written before the
//    column, or by a writer that does not say). Nothing certified rests on
//    such a row.
//  - otherwise only the listed aspects are in doubt; every other aspect of
//    the row was read whole, and an answer about those alone may rest on it.
//
// The aspects, and what never rests on a row in doubt about them:
//  - amount: its number or unit (a range, a hedge, a price each without its
//    count, a clock time copied as the value). No SUM, AVG, DIFF, level,
//    value or comparison of amounts, and no COUNT where another row of the
//    thing shares its day or session (a count folds a thing told twice by
//    its amount).
//  - count: how many occurrences the row stands for (the words name more
//    than were written, an ordinal says others came before). No COUNT,
//    FREQ or ORDINAL; except that where the words say exactly how many
//    («twice this week», «on June 3 and again on June 6» copied as one
//    row), `fl_fact_events.times` holds that number (NULL: one) and a
//    COUNT of occurrences adds it. Every other reader keeps the doubt.
//  - day: its day (a day the words name that was not read). No WHEN, AGO,
//    DURATION, ORDINAL, and no window that does not hold the whole stretch
//    from `t_valid` to `t_valid_end` (or the row's whole past, when unset).
//  - payer: whose spending or doing it is. With `payer` set the row is
//    that person's, not the user's: it is left out of every answer about
//    the user's own (sums, counts, days, existence); without it, whose it
//    is was not read and nothing about the user's own rests on it.
// A refund or a return is in doubt about its amount, count and day (money
// back is no spending, and its day is the return's); that the thing was had
// it says, unless other words of it put that in doubt.
//  - refund: money back read whole (the user's own, the amount and its
//    currency read, nothing else in doubt), stored as a negative amount on
//    the return's day. Only a total of the user's spending reads it (it nets
//    the total) and whether the thing was had at all; every other answer
//    leaves it out, and none that needs an amount rests on a thing that has
//    one (an average or a difference after money back says not which).
//  - event: whether it happened at all (a mood word off the verb, any word
//    of the clause no reading knows, a price only heard). Nothing rests on
//    the row.
// Which aspects each answer rests on is the read side's rule
// (answer_evidence::aspects_needed): a row in doubt about its amount alone
// may answer EXISTS, WHEN, AGO and (as above) COUNT, one in doubt about its count alone
// EXISTS, WHEN and AGO.
//
// Pure; any thread may call.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace engine::memory::fact_ledger {

class RowDoubt {
 public:
  enum class Aspect : std::uint8_t { amount = 1, count = 2, day = 4, payer = 8, event = 16, refund = 32 };

  /// No doubt: the row is read whole.
  RowDoubt() = default;
  /// Doubt about every aspect.
  static RowDoubt everything();
  /// The doubt of a stored row, by the contract above: `precision` its
  /// label, `doubt` its column.
  static RowDoubt of_row(std::string_view precision, const std::optional<std::string>& doubt);

  RowDoubt& add(Aspect aspect);
  /// The same doubt with `aspect` left out.
  RowDoubt without(Aspect aspect) const {
    RowDoubt out = *this;
    out.bits_ &= static_cast<std::uint8_t>(~static_cast<std::uint8_t>(aspect));
    return out;
  }
  bool about(Aspect aspect) const { return (bits_ & static_cast<std::uint8_t>(aspect)) != 0; }
  bool none() const { return bits_ == 0; }
  /// True when no aspect outside `allowed` is in doubt: an answer that
  /// needs only the other aspects may rest on the row.
  bool only(std::initializer_list<Aspect> allowed) const;
  /// The column's text; nullopt when there is no doubt.
  std::optional<std::string> text() const;

  bool operator==(const RowDoubt&) const = default;

 private:
  std::uint8_t bits_ = 0;
};

/// The aspect's stored name ("amount", "count", "day", "payer", "event", "refund").
std::string_view aspect_name(RowDoubt::Aspect aspect);

}  // namespace engine::memory::fact_ledger
