/*
 * Supplies the ledger's timestamps from one process-wide clock pointer, which a scope can swap for
 * a while, and brings callers' times to the same text form.
 */
#include "engine/memory/base/ledger/clock.hpp"

#include <atomic>

#include "common/pytext.hpp"
#include "engine/errors.hpp"

namespace engine::memory::ledger {

namespace {
std::atomic<const common::Clock*> g_clock{nullptr};

const common::Clock& ledger_clock() {
  // Null means that no scope is active, and the system clock answers.
  const common::Clock* clock = g_clock.load();
  return clock != nullptr ? *clock : common::system_clock();
}
}  // namespace

std::string _now() { return common::iso_utc_z(ledger_clock().now(), common::TimeSpec::Seconds); }

ScopedLedgerClock::ScopedLedgerClock(const common::Clock& clock) : previous_(g_clock.exchange(&clock)) {}

// Scopes must end innermost first, or an already replaced clock would be put back.
ScopedLedgerClock::~ScopedLedgerClock() { g_clock.store(previous_); }

std::optional<std::string> ledger_time(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  // For example, "2024-05-01T12:00:00+02:00" comes out as "2024-05-01T10:00:00Z".
  const auto parsed = common::parse_iso8601(*text, /*naive_is_utc=*/true);
  if (!parsed) return std::nullopt;
  return common::iso_utc_z(*parsed, common::TimeSpec::Seconds);
}

std::string as_of_time(std::string_view t) {
  auto normal = ledger_time(t);
  if (!normal) throw ValueError("Invalid isoformat string: " + common::py_repr(t));
  return *normal;
}

}  // namespace engine::memory::ledger
