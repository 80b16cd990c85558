/*
 * Works out token counts for model calls from the JSON sent or the answer received. Two functions
 * estimate input: one serialises the whole forwarded body and feeds it to a stateful counter, the
 * other picks the text fields out of an Ollama body and counts those. The third reads reported
 * totals from the end of an Ollama answer. Bad input leads to 0 or nullopt: a body of the wrong
 * shape, a field of the wrong type and a line that does not parse are passed over.
 */
#include "proxy/upstream/token_estimates.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/json_text.hpp"
#include "common/pytext.hpp"

namespace proxy::upstream {
namespace {

using Json = nlohmann::ordered_json;

const std::string* nonempty_text(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// A missing or null field and a value of another type give nullopt, so a real 0 stays distinct
// from no figure. Booleans count as 1 and 0, and fractions are cut toward zero: 12.9 becomes 12.
std::optional<std::int64_t> count_of(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
    return it->get<std::int64_t>();
  }
  if (it->is_number_float()) {
    double d = std::trunc(it->get<double>());
    // The cast below is undefined for a double outside the int64 range, so the bound sits a little
    // under 2^63 (about 9.223e18). NaN and infinity pass through trunc and are stopped here.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// bytes.strip(): ASCII whitespace only.
std::string_view strip_ascii(std::string_view line) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!line.empty() && space(line.front())) line.remove_prefix(1);
  while (!line.empty() && space(line.back())) line.remove_suffix(1);
  return line;
}

}  // namespace

std::int64_t _estimate_stream_input_tokens(const Json& forwarded_body, tokenizers::TokenCounter& counter) {
  std::string payload;
  try {
    payload = common::dumps(forwarded_body, common::json_style::compact_sorted);
  } catch (...) {
    return 0;
  }
  try {
    // The counter keeps state between calls, so text left by an earlier user must be dropped
    // before this body is added.
    counter.reset();
    counter.add(payload);
    const std::int64_t value = counter.total();
    counter.reset();
    return std::max<std::int64_t>(0, value);
  } catch (...) {
    // The payload is already built here, so a failing counter still yields a figure: 10 code
    // points give 2.
    return static_cast<std::int64_t>(common::cp_len(payload) / 4);
  }
}

std::int64_t _estimate_ollama_input_tokens(const Json& forwarded_body, const tokenizers::EstimateCounter& counter) {
  if (!forwarded_body.is_object()) return 0;
  if (auto messages = forwarded_body.find("messages"); messages != forwarded_body.end()) {
    std::int64_t total = 0;
    // A body with "messages" of another type ends here; it does not fall through to "system" and
    // "prompt".
    if (!messages->is_array()) return 0;
    for (const auto& message : *messages) {
      if (!message.is_object()) continue;
      if (const std::string* content = nonempty_text(message, "content")) total += counter.count(*content);
    }
    return total;
  }
  std::string joined;
  const std::string* system = nonempty_text(forwarded_body, "system");
  const std::string* prompt = nonempty_text(forwarded_body, "prompt");
  if (!system && !prompt) return 0;
  if (system) joined = *system;
  if (system && prompt) joined.push_back('\n');
  if (prompt) joined += *prompt;
  return counter.count(joined);
}

std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> _parse_ollama_ndjson_totals(
    std::string_view body) {
  std::size_t end = body.size();
  while (end > 0) {
    // The line before `end`: back to the previous LF or CR (a CR LF pair is
    // one break; the empty piece between CR and LF is blank and skipped).
    std::size_t start = end;
    while (start > 0 && body[start - 1] != '\n' && body[start - 1] != '\r') --start;
    std::string_view line = strip_ascii(body.substr(start, end - start));
    // Steps over the break itself, so the loop always moves toward 0. For "{}\n[]\n" the first
    // pass sees an empty piece after the last break, the next "[]", the third "{}".
    end = start > 0 ? start - 1 : 0;
    if (line.empty()) continue;
    Json document;
    try {
      document = common::parse_json(line);
    } catch (...) {
      continue;
    }
    if (!document.is_object()) continue;
    // The contains test comes first because operator[] on a mutable object would insert a missing
    // key as null.
    const bool has_prompt = document.contains("prompt_eval_count") && !document["prompt_eval_count"].is_null();
    const bool has_output = document.contains("eval_count") && !document["eval_count"].is_null();
    if (!has_prompt && !has_output) continue;
    // A non-null field is enough to end the search, even if count_of cannot read it: "eval_count":
    // "12" gives nullopt, and earlier lines are not tried.
    return {count_of(document, "prompt_eval_count"), count_of(document, "eval_count")};
  }
  return {std::nullopt, std::nullopt};
}

}  // namespace proxy::upstream
