/*
 * Turns provider usage objects and a session's claim flag into token figures for a finished call.
 * The usage readers look fields up through one null-tolerant helper and convert them through
 * another, so a missing or oddly typed field ends as zero or nullopt, and negative counts are
 * raised to zero. The only shared state is the session's claim flag, which is tested and set under
 * the caller's mutex.
 */
#include "proxy/roads/base/handler_helpers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/pytext.hpp"
#include "proxy/providers/base.hpp"

namespace proxy::roads {
namespace {

using Json = nlohmann::ordered_json;

// Gives nullptr for a non-object as well as for a missing key, so lookups can follow each other
// without shape checks. The pointer refers into the given object and lives no longer than it.
const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// int() of a usage count: numbers cut toward zero, booleans 1/0, decimal
// integer texts; nullopt for anything else.
std::optional<std::int64_t> count_value(const Json* value) {
  // Absent and null mean zero, not nullopt, so a usage object without a cache field still yields a
  // usable sum.
  if (!value || value->is_null()) return 0;
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_number_integer()) {
    // Checked before the signed read, where a count above the signed maximum would come out wrong;
    // it saturates instead.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      return std::numeric_limits<std::int64_t>::max();
    return value->get<std::int64_t>();
  }
  if (value->is_number_float()) {
    double d = value->get<double>();
    // NaN would pass both range checks below and reach the cast, which is undefined for it.
    if (!std::isfinite(d)) return std::nullopt;
    d = std::trunc(d);
    // The bounds lie just inside the 64-bit range (about 9.22e18), because casting a double beyond
    // that range is undefined.
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  if (value->is_string()) return common::parse_int(value->get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace

std::pair<std::int64_t, std::optional<std::int64_t>> _telemetry_context_counts(
    memory_client::SessionState& session_state, std::mutex& sessions_lock, const std::optional<InjectionTokenFigures>& payload,
    bool injected, std::optional<std::int64_t> actual_input_tokens, bool completed, bool allow_counterfactual) {
  const std::int64_t injected_tokens = injected && payload ? std::max<std::int64_t>(0, payload->token_count) : 0;
  // These refusals come before the claim, so a failed or unmeasured call leaves it for a later
  // call of the session.
  if (!completed || !allow_counterfactual || !actual_input_tokens || !payload || !payload->raw_codebase_tokens)
    return {injected_tokens, std::nullopt};
  const std::int64_t raw = *payload->raw_codebase_tokens;
  bool claimed = false;
  {
    // Test and set share one lock, so of two calls finishing together only one gets the claim.
    std::lock_guard lock(sessions_lock);
    if (!session_state.repo_counterfactual_claimed) {
      session_state.repo_counterfactual_claimed = true;
      claimed = true;
    }
  }
  if (!claimed) return {injected_tokens, std::nullopt};
  // With 1200 actual, 300 injected and 50000 raw tokens this gives 1200 - 300 + 50000 = 50900.
  const std::int64_t counterfactual =
      std::max<std::int64_t>(0, *actual_input_tokens - injected_tokens + std::max<std::int64_t>(0, raw));
  return {injected_tokens, counterfactual};
}

std::pair<std::int64_t, std::optional<std::string>> _cached_usage(const Json& usage, std::string_view protocol) {
  const Json* raw = nullptr;
  std::string label;
  if (protocol == "anthropic") {
    raw = member(usage, "cache_read_input_tokens");
    label = "anthropic.cache_read_input_tokens";
  } else if (protocol == "gemini") {
    raw = member(usage, "cachedContentTokenCount");
    label = "gemini.cachedContentTokenCount";
  } else {
    const Json* details = member(usage, "prompt_tokens_details");
    // A set first member wins even when it lacks cached_tokens; the second is then not consulted.
    if (!details || !common::is_set(*details)) details = member(usage, "input_tokens_details");
    if (details && common::is_set(*details) && details->is_object()) raw = member(*details, "cached_tokens");
    label = std::string(protocol) + ".cached_tokens";
  }
  std::optional<std::string> source;
  if (raw && common::is_set(*raw)) source = label;
  auto count = count_value(raw && common::is_set(*raw) ? raw : nullptr);
  // A set value that cannot be converted loses its label too, so no source is named for a made-up
  // zero.
  if (!count) return {0, std::nullopt};
  return {std::max<std::int64_t>(0, *count), source};
}

std::optional<std::int64_t> _anthropic_prompt_tokens(const Json& usage) {
  const Json* reported = member(usage, "input_tokens");
  // Stricter than count_value: a text such as "12" or a boolean is no measured input here.
  if (!reported || !reported->is_number()) return std::nullopt;
  auto input = count_value(reported);
  if (!input) return std::nullopt;
  std::int64_t prompt = std::max<std::int64_t>(0, *input);
  // Input 10, creation 200 and read 3000 give 3210. A part that cannot be converted is skipped and
  // the rest still counts.
  for (const char* cache_part : {"cache_creation_input_tokens", "cache_read_input_tokens"})
    if (auto part = count_value(member(usage, cache_part))) prompt += std::max<std::int64_t>(0, *part);
  return prompt;
}

bool _requires_atomic_continue_tool_stream(const Json& body) {
  const Json* stream = member(body, "stream");
  const Json* tools = member(body, "tools");
  if (!stream || !common::is_set(*stream) || !tools || !tools->is_array()) return false;
  for (const auto& tool : *tools) {
    const Json* function = member(tool, "function");
    // An entry without a function object is passed over, so it does not hide a matching tool later
    // in the list.
    if (!function || !function->is_object()) continue;
    const Json* name = member(*function, "name");
    if (name && name->is_string() && name->get_ref<const std::string&>() == "edit_existing_file") return true;
  }
  return false;
}

}  // namespace proxy::roads
