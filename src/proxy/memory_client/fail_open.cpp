/*
 * Counts the failures that the proxy swallows, with the time and a short detail of the latest one
 * under each key. note_context_failure sorts an exception into a reason and a detail and passes
 * both to note_swallow, which updates the shared maps; fail_open_snapshot copies them out. One
 * mutex guards the maps, and the recording functions let no exception out, so keeping count cannot
 * break the request being served.
 */
#include "proxy/memory_client/fail_open.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "common/net/http.hpp"
#include "common/pytext.hpp"
#include "common/timefmt.hpp"
#include "proxy/memory_client/core_errors.hpp"
#include "settings/diagnostic_events.hpp"

namespace proxy::memory_client {

namespace {

// The maps keep their keys in the order of first appearance, as the health
// report shows them.
struct State {
  // Held for a whole update or copy, so a snapshot does not show a new count beside an old time.
  std::mutex lock;
  nlohmann::ordered_json counts = nlohmann::ordered_json::object();
  nlohmann::ordered_json last = nlohmann::ordered_json::object();
  nlohmann::ordered_json last_detail = nlohmann::ordered_json::object();
};

State& state() {
  static State instance;
  return instance;
}

/// The class name without its namespaces ("invalid_argument").
std::string short_type_name(const std::type_info& type) {
  int status = 0;
  // The demangled name is allocated with malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  // Template arguments go first because they may hold "::" themselves: "a::Box<b::C>" becomes
  // "a::Box", then "Box". The other order would leave "C>".
  if (auto template_start = name.find('<'); template_start != std::string::npos) name.resize(template_start);
  if (auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

// The kind of the transport error nested in `e`; empty when nothing is nested or the cause is of
// another type.
std::string nested_kind(const std::exception& e) {
  try {
    std::rethrow_if_nested(e);
  } catch (const common::net::HttpClientError& cause) {
    return cause.kind();
  } catch (...) {
    return {};
  }
  return {};
}

}  // namespace

void note_swallow(std::string_view reason, std::string_view detail, std::string_view route) noexcept {
  // The function is noexcept, so an exception leaving it would end the process; a failed
  // allocation or redaction costs at most part of this record.
  try {
    std::string key(reason);
    // With a route, reason "r" and route "chat" are counted under "r:chat", apart from plain "r".
    if (!route.empty()) {
      key.push_back(':');
      key.append(route);
    }
    std::string kept;
    // Redacted before the cut, since a secret cut in half might no longer be recognised. This work
    // is also done before the lock is taken.
    if (!detail.empty()) kept = std::string(common::cp_head(settings::redact_secrets(detail), FAIL_OPEN_DETAIL_MAX));
    double at = common::to_unix_seconds(common::system_clock().now());
    State& s = state();
    std::lock_guard guard(s.lock);
    // A new key starts as null, which is not an integer, so its first count is 1.
    auto& count = s.counts[key];
    count = count.is_number_integer() ? count.get<std::int64_t>() + 1 : std::int64_t{1};
    s.last[key] = at;
    // An empty detail leaves the previous one in place, so the detail can be older than the time
    // under the same key.
    if (!kept.empty()) s.last_detail[key] = std::move(kept);
  } catch (...) {
  }
}

static nlohmann::ordered_json snapshot_locked() {
  State& s = state();
  nlohmann::ordered_json out;
  std::lock_guard guard(s.lock);
  out["counts"] = s.counts;
  out["last_ts"] = s.last;
  out["last_detail"] = s.last_detail;
  // Summed from the counts under the same lock, so the total matches them: counts of 2 and 3 give
  // 5.
  std::int64_t total = 0;
  for (const auto& count : s.counts) total += count.get<std::int64_t>();
  out["total"] = total;
  return out;
}

void reset_fail_open() noexcept {
  State& s = state();
  std::lock_guard guard(s.lock);
  s.counts = nlohmann::ordered_json::object();
  s.last = nlohmann::ordered_json::object();
  s.last_detail = nlohmann::ordered_json::object();
}

// Names the error by type, transport kind or HTTP status and leaves out its message, except for
// HarnessGatedError, whose text is the detail. CoreOfAnotherUserError is caught before its base
// CoreOfflineError, which would otherwise take it.
std::string failure_detail(std::exception_ptr error) noexcept {
  try {
    if (!error) return "unknown";
    try {
      std::rethrow_exception(error);
    } catch (const CoreOfAnotherUserError& e) {
      std::string kind = nested_kind(e);
      return kind.empty() ? "CoreOfAnotherUserError" : "CoreOfAnotherUserError (" + kind + ")";
    } catch (const CoreOfflineError& e) {
      std::string kind = nested_kind(e);
      return kind.empty() ? "CoreOfflineError" : "CoreOfflineError (" + kind + ")";
    } catch (const CoreAuthError& e) {
      return "CoreAuthError (HTTP " + std::to_string(e.status()) + ")";
    } catch (const HarnessGatedError& e) {
      return *e.what() ? std::string(e.what()) : "gated";
    } catch (const CoreStatusError& e) {
      return "CoreStatusError (HTTP " + std::to_string(e.status()) + ")";
    } catch (const common::net::HttpClientError& e) {
      return "HttpClientError (" + e.kind() + ")";
    } catch (const std::exception& e) {
      // Through a reference to a polymorphic type, typeid gives the class actually thrown, not
      // std::exception.
      return short_type_name(typeid(e));
    } catch (...) {
      return "unknown";
    }
  } catch (...) {
    return "unknown";
  }
}

// Follows the same catch order as failure_detail. CoreStatusError and HttpClientError have no
// reason of their own here and count as unexpected; the detail tells them apart.
std::string_view failure_reason(std::exception_ptr error) noexcept {
  if (!error) return REASON_UNEXPECTED;
  try {
    std::rethrow_exception(error);
  } catch (const CoreOfAnotherUserError&) {
    return REASON_CORE_OTHER_USER;
  } catch (const CoreOfflineError&) {
    return REASON_CORE_OFFLINE;
  } catch (const CoreAuthError&) {
    return REASON_CORE_AUTH;
  } catch (const HarnessGatedError&) {
    return REASON_HARNESS_GATED;
  } catch (...) {
    return REASON_UNEXPECTED;
  }
}

void note_context_failure(std::exception_ptr error, std::string_view route) noexcept {
  note_swallow(failure_reason(error), failure_detail(error), route);
}

// If copying fails, the reader still gets the same four keys, empty and with a total of 0.
nlohmann::ordered_json fail_open_snapshot() {
  try {
    return snapshot_locked();
  } catch (...) {
    nlohmann::ordered_json out;
    out["counts"] = nlohmann::ordered_json::object();
    out["last_ts"] = nlohmann::ordered_json::object();
    out["last_detail"] = nlohmann::ordered_json::object();
    out["total"] = 0;
    return out;
  }
}

}  // namespace proxy::memory_client
