// The ledger clock and the reading of callers' times.
//
// Every timestamp the ledger writes is UTC to the second with the letter Z,
// "YYYY-MM-DDTHH:MM:SSZ" (20 characters), so that text order is time order
// and the as-of reads can compare times in SQL as text. A time that a caller
// hands in (a `valid_from`, the `t` of an as-of read) is brought to that same
// form first; only an episode's `ts` is stored as given, since nothing
// compares it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/timefmt.hpp"

namespace engine::memory::ledger {

/// The ledger clock: the current UTC time as "YYYY-MM-DDTHH:MM:SSZ" (the
/// fraction of the second dropped). Thread-safe.
std::string _now();

/// Makes `_now` read `clock` until the scope ends (tests and benchmarks),
/// then restores the clock it replaced. `clock` must outlive the scope.
/// Scopes nest; they are process-wide, so only one thread should hold one.
class ScopedLedgerClock {
 public:
  explicit ScopedLedgerClock(const common::Clock& clock);
  ~ScopedLedgerClock();
  ScopedLedgerClock(const ScopedLedgerClock&) = delete;
  ScopedLedgerClock& operator=(const ScopedLedgerClock&) = delete;

 private:
  const common::Clock* previous_;
};

/// A caller's ISO-8601 time in the clock's form: any offset converted to
/// UTC, a space separator accepted, the fraction dropped, a bare date taken
/// as that day's midnight UTC, a time without zone taken as UTC. nullopt for
/// an absent, empty or unreadable text: writers then use the clock, so a
/// loosely written `valid_from` never costs the record.
std::optional<std::string> ledger_time(std::optional<std::string_view> text);

/// The `t` of an as-of read in the clock's form (as `ledger_time`). Throws
/// engine::ValueError "Invalid isoformat string: '<t>'" when it does
/// not read as ISO-8601: an as-of answer for a time nobody can name would be
/// a guess.
std::string as_of_time(std::string_view t);

}  // namespace engine::memory::ledger
