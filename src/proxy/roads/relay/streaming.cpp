#include "proxy/roads/relay/streaming.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/pytext.hpp"

namespace proxy::roads {

namespace {

using nlohmann::json;
using common::is_set;

constexpr std::size_t kNpos = std::string_view::npos;

// An event ends at a blank line: a line feed followed by another line feed,
// or by a carriage return and a line feed (events framed with CR LF).
// Returns the position of the first line feed and the boundary's length.
std::pair<std::size_t, std::size_t> find_boundary(std::string_view s, std::size_t from) {
  while (from < s.size()) {
    const void* hit = std::memchr(s.data() + from, '\n', s.size() - from);
    if (!hit) break;
    const std::size_t q = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
    if (q + 1 < s.size() && s[q + 1] == '\n') return {q, 2};
    if (q + 2 < s.size() && s[q + 1] == '\r' && s[q + 2] == '\n') return {q, 3};
    from = q + 1;
  }
  return {kNpos, 0};
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A reported count: truncated toward zero, never negative.
std::int64_t to_count(const json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return std::max<std::int64_t>(0, v.get<std::int64_t>());
  const double d = std::trunc(v.get<double>());
  if (!(d > 0)) return 0;
  if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(d);
}

double number_value(const json& v) { return v.get<double>(); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A UTF-16 surrogate at s[at]: an escape "\uD800".."\uDFFF" or its raw
// three-byte encoding. Returns the unit and sets its length, or 0.
std::uint32_t surrogate_at(std::string_view s, std::size_t at, std::size_t& len) {
  if (at + 6 <= s.size() && s[at] == '\\' && s[at + 1] == 'u') {
    std::uint32_t v = 0;
    for (std::size_t k = 2; k < 6; ++k) {
      const int h = hex_value(s[at + k]);
      if (h < 0) return 0;
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    if (v < 0xD800 || v > 0xDFFF) return 0;
    len = 6;
    return v;
  }
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[at + k]); };
  if (at + 3 <= s.size() && b(0) == 0xED && b(1) >= 0xA0 && b(1) <= 0xBF && b(2) >= 0x80 && b(2) <= 0xBF) {
    len = 3;
    return 0xD000u | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
  }
  return 0;
}

// The provider's JSON may carry UTF-16 surrogates that are not a pair (as
// escapes or raw bytes). The reference reads them and its tokenizer turns a
// pair into its character and a lone one into U+FFFD; this rewrites the
// payload the same way so that it parses. nullopt when there is none.
std::optional<std::string> repair_surrogates(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool changed = false;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    if (const std::uint32_t unit = surrogate_at(s, i, len)) {
      changed = true;
      std::size_t len2 = 0;
      const std::uint32_t low = unit < 0xDC00 ? surrogate_at(s, i + len, len2) : 0;
      if (low >= 0xDC00) {
        common::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += len + len2;
      } else {
        out += "\xEF\xBF\xBD";
        i += len;
      }
    } else if (s[i] == '\\' && i + 1 < s.size()) {
      out.append(s.substr(i, 2));  // keeps "\\u..." (an escaped backslash) as it is
      i += 2;
    } else {
      out.push_back(s[i++]);
    }
  }
  if (!changed) return std::nullopt;
  return out;
}

std::string_view text_of(const json* v) {
  if (v && v->is_string()) return v->get_ref<const std::string&>();
  return {};  // absent, empty, or not text: no text to count
}

}  // namespace

std::string_view extract_text_from_sse_event(const json& event) {
  if (!event.is_object()) return {};
  if (const json* choices = member(event, "choices"); choices && is_set(*choices)) {
    if (choices->is_array() && choices->front().is_object()) {
      const json* delta = member(choices->front(), "delta");
      if (!delta || delta->is_object()) {
        if (!delta) return {};
        for (const char* key : {"content", "reasoning_content", "reasoning"}) {
          const json* v = member(*delta, key);
          if (v && is_set(*v)) return text_of(v);
        }
        // A tool call's arguments stream as JSON text: they are output too.
        if (const json* calls = member(*delta, "tool_calls"); calls && calls->is_array()) {
          for (const auto& call : *calls) {
            const json* function = member(call, "function");
            const std::string_view arguments = function ? text_of(member(*function, "arguments")) : std::string_view();
            if (!arguments.empty()) return arguments;
          }
        }
        return {};
      }
    }
  }
  if (const json* type = member(event, "type"); type && type->is_string() && *type == "content_block_delta") {
    const json* delta = member(event, "delta");
    if (!delta) return {};
    // Text, a tool call's input JSON, or thinking, by the delta's kind.
    for (const char* key : {"text", "partial_json", "thinking"}) {
      const std::string_view fragment = text_of(member(*delta, key));
      if (!fragment.empty()) return fragment;
    }
    return {};
  }
  if (const json* message = member(event, "message")) return text_of(member(*message, "content"));
  if (const json* response = member(event, "response")) return text_of(response);
  return {};
}

SsePassthrough::SsePassthrough(tokenizers::TokenCounter& counter, Callback on_complete)
    : counter_(counter), on_complete_(std::move(on_complete)) {}

bool SsePassthrough::want_more() {
  if (finished_) return false;
  if (has_pending_) {
    has_pending_ = false;
    ++summary_.chunks_seen;
    consume(pending_);
  }
  return !finished_;
}

const std::string& SsePassthrough::relay(std::string chunk) {
  if (finished_ || has_pending_) throw std::logic_error("SsePassthrough::relay: call want_more() first");
  owned_ = std::move(chunk);
  pending_ = owned_;
  has_pending_ = true;
  return owned_;
}

std::string_view SsePassthrough::relay_view(std::string_view chunk) {
  if (finished_ || has_pending_) throw std::logic_error("SsePassthrough::relay: call want_more() first");
  pending_ = chunk;
  has_pending_ = true;
  return chunk;
}

void SsePassthrough::upstream_ended() {
  if (!want_more()) return;
  finish(false);
}

void SsePassthrough::consume(std::string_view chunk) {
  if (buffer_.empty()) {
    // Common case: whole events per chunk; parse in place, keep only the tail.
    std::size_t pos = 0;
    for (auto [q, len] = find_boundary(chunk, 0); q != kNpos; std::tie(q, len) = find_boundary(chunk, pos)) {
      handle_event(chunk.substr(pos, q - pos));
      if (finished_) return;
      pos = q + len;
    }
    buffer_.assign(chunk.substr(pos));
    return;
  }
  // A boundary can straddle the old tail and the new bytes: look back two.
  const std::size_t from = buffer_.size() >= 2 ? buffer_.size() - 2 : 0;
  buffer_.append(chunk);
  const std::string_view all(buffer_);
  std::size_t pos = 0;
  for (auto [q, len] = find_boundary(all, from); q != kNpos;
       std::tie(q, len) = find_boundary(all, std::max(pos, from))) {
    handle_event(all.substr(pos, q - pos));
    if (finished_) return;
    pos = q + len;
  }
  buffer_.erase(0, pos);
}

void SsePassthrough::handle_event(std::string_view event) {
  std::size_t start = 0;
  while (start <= event.size()) {
    std::size_t eol = event.find('\n', start);
    if (eol == kNpos) eol = event.size();
    const std::string_view line = event.substr(start, eol - start);
    if (line.starts_with("data:")) {
      handle_data(strip(line.substr(5)));
      if (finished_) return;
    }
    start = eol + 1;
  }
}

void SsePassthrough::handle_data(std::string_view payload) {
  if (payload == "[DONE]") {
    finish(true);
    return;
  }
  json event = json::parse(payload, nullptr, false);
  if (event.is_discarded()) {
    const auto repaired = repair_surrogates(payload);
    if (!repaired) return;
    event = json::parse(*repaired, nullptr, false);
    if (event.is_discarded()) return;
  }
  if (!event.is_object()) return;  // not an event of any known shape; relaying goes on
  read_usage(event);
  if (const json* type = member(event, "type"); type && type->is_string() && *type == "message_stop") {
    finish(true);
    return;
  }
  const std::string_view text = extract_text_from_sse_event(event);
  if (!text.empty()) counter_.add(text);
}

void SsePassthrough::read_usage(const json& event) {
  const json* usage = member(event, "usage");
  if (!usage || !usage->is_object()) {
    const json* response = member(event, "response");
    usage = response && response->is_object() ? member(*response, "usage") : nullptr;
  }
  if (!usage || !usage->is_object()) {
    // Anthropic reports the prompt's usage once, in message_start.
    const json* type = member(event, "type");
    const json* message = type && type->is_string() && *type == "message_start" ? member(event, "message") : nullptr;
    usage = message && message->is_object() ? member(*message, "usage") : nullptr;
    if (!usage || !usage->is_object()) return;
  }
  const json* input = member(*usage, "prompt_tokens");
  if (!input) input = member(*usage, "input_tokens");
  // Each part keeps its last report: a later usage object that repeats the
  // input without the cache parts (or the reverse) leaves the others as
  // they were reported.
  bool prompt_reported = false;
  if (input && input->is_number()) {
    reported_input_ = to_count(*input);
    prompt_reported = true;
  }
  for (auto [key, part] : {std::pair{"cache_creation_input_tokens", &reported_cache_creation_},
                           std::pair{"cache_read_input_tokens", &reported_cache_read_}})
    if (const json* v = member(*usage, key); v && v->is_number()) {
      *part = to_count(*v);
      prompt_reported = prompt_reported || reported_input_.has_value();
    }
  if (prompt_reported) summary_.input_tokens = *reported_input_ + reported_cache_creation_ + reported_cache_read_;
  const json* output = member(*usage, "completion_tokens");
  if (!output) output = member(*usage, "output_tokens");
  if (output && output->is_number())
    reported_output_ = std::max(reported_output_.value_or(0), to_count(*output));

  static const json kZero = 0;
  static const json kEmptyObject = json::object();
  const json* details = member(*usage, "prompt_tokens_details");
  if (!details || !is_set(*details)) details = member(*usage, "input_tokens_details");
  if (!details || !is_set(*details)) details = &kEmptyObject;
  const json* cached = &kZero;
  if (details->is_object())
    if (const json* v = member(*details, "cached_tokens")) cached = v;
  const char* source = "openai.cached_tokens";
  if (!is_set(*cached)) {
    const json* v = member(*usage, "cache_read_input_tokens");
    cached = v ? v : &kZero;
    source = "anthropic.cache_read_input_tokens";
  }
  if (cached->is_number() && number_value(*cached) > 0) {
    summary_.cached_input_tokens = std::max(summary_.cached_input_tokens, to_count(*cached));
    summary_.cache_measurement_source = source;
  }
}

void SsePassthrough::finish(bool completed) {
  finished_ = true;
  (completed ? summary_.completed : summary_.incomplete) = true;
  summary_.output_estimated = !reported_output_;
  summary_.output_tokens = reported_output_ ? *reported_output_ : std::max<std::int64_t>(0, counter_.total());
  if (on_complete_) on_complete_(summary_);
}

}  // namespace proxy::roads
