/*
 * Counts tokens from the bytes of a relayed NDJSON answer while tolerating damaged input. Chunks
 * are cut at their last line feed: the complete part is decoded, split and parsed, and the
 * remainder waits for the next chunk. A line that cannot be read raises an exception that stays
 * inside the examination, so the relay never sees it. The totals are complete only once the end of
 * the stream has been signalled, because a last line without a line feed is examined only then.
 */
#include "proxy/roads/ollama/ndjson_reader.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/pytext.hpp"

namespace proxy::roads {
namespace {

using Json = nlohmann::ordered_json;

// Thrown for a value that has no usable count or text; caught in `examine`, so it never leaves the
// reader.
struct NotCountable {};

// int() of a count ("eval_count", "prompt_eval_count"): fractions truncated, digit strings parsed,
// booleans as 0/1.
std::int64_t to_count(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Infinity and NaN have no integer value, so they are refused before the cast. A finite 12.9
    // gives 12.
    if (!std::isfinite(d)) throw NotCountable{};
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (value.is_string())
    if (auto n = common::parse_int(value.get_ref<const std::string&>())) return *n;
  throw NotCountable{};
}

// The answer text of one line; throws NotCountable for a shape that cannot
// be read.
std::string_view line_text(const Json& obj, bool chat_shape) {
  // The returned view points into `obj`, so it must be used while that object is alive. A missing
  // or unset text gives an empty view, while a set value of the wrong type throws.
  const Json* text = nullptr;
  if (chat_shape) {
    auto message = obj.find("message");
    if (message == obj.end() || !common::is_set(*message)) return {};
    if (!message->is_object()) throw NotCountable{};
    auto content = message->find("content");
    if (content != message->end()) text = &*content;
  } else {
    auto response = obj.find("response");
    if (response != obj.end()) text = &*response;
  }
  if (!text || !common::is_set(*text)) return {};
  if (!text->is_string()) throw NotCountable{};
  return text->get_ref<const std::string&>();
}

}  // namespace

// For example, the bytes 'a', 0xFF, 'b' give "ab", while a properly encoded U+FFFD is kept.
std::string decode_utf8_ignore(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t len = 1;
    const char32_t cp = common::decode_at(bytes, pos, len);
    // An invalid byte decodes as U+FFFD of length 1; a real U+FFFD takes 3 bytes.
    if (!(cp == 0xFFFD && len == 1)) out.append(bytes.substr(pos, len));
    pos += len;
  }
  return out;
}

void OllamaLineReader::feed(std::string_view chunk) {
  if (dropping_line_) {
    // Everything up to the line feed belongs to the over-long line. What follows it is handled
    // like a fresh chunk, and `carried_` is empty at this point.
    const std::size_t end = chunk.find('\n');
    if (end == std::string_view::npos) return;
    dropping_line_ = false;
    chunk.remove_prefix(end + 1);
  }
  const std::size_t last_lf = chunk.rfind('\n');
  if (last_lf == std::string_view::npos) {
    // The sum is tested before appending, so the carried part never exceeds the cap; exactly the
    // cap is still kept.
    if (carried_.size() + chunk.size() > kMaxCarriedLine) {
      carried_.clear();
      carried_.shrink_to_fit();
      dropping_line_ = true;
    } else {
      carried_.append(chunk);
    }
    return;
  }
  if (carried_.empty()) {
    examine(chunk.substr(0, last_lf + 1));
  } else {
    // Only the part up to the last line feed is joined on. With `{"done":` carried and
    // `true}\n{"x` arriving, `{"done":true}` is examined and `{"x` is carried.
    carried_.append(chunk.substr(0, last_lf + 1));
    examine(carried_);
    carried_.clear();
  }
  const std::string_view rest = chunk.substr(last_lf + 1);
  if (rest.size() > kMaxCarriedLine)
    dropping_line_ = true;
  else
    carried_.assign(rest);
}

void OllamaLineReader::finish() {
  if (!carried_.empty()) examine(carried_);
  carried_.clear();
  dropping_line_ = false;
}

void OllamaLineReader::examine(std::string_view lines) {
  const std::string text = decode_utf8_ignore(lines);
  try {
    for (const auto& raw_line : common::splitlines(text)) {
      const std::string_view line = common::strip(raw_line);
      if (line.empty()) continue;
      const Json obj = common::parse_json(line);
      if (!obj.is_object()) return;
      const std::string_view piece = line_text(obj, chat_shape_);
      // The text is counted before "done" is looked at, so it stays counted even if a count on the
      // same line turns out unreadable.
      if (!piece.empty()) counter_.add(piece);
      auto done = obj.find("done");
      if (done == obj.end() || !common::is_set(*done)) continue;
      auto eval_count = obj.find("eval_count");
      if (eval_count != obj.end() && !eval_count->is_null()) output_tokens_ = to_count(*eval_count);
      auto prompt_eval_count = obj.find("prompt_eval_count");
      if (prompt_eval_count != obj.end() && !prompt_eval_count->is_null())
        input_tokens_ = to_count(*prompt_eval_count);
    }
  } catch (...) {
    // The rest of these lines is skipped; the next chunk's lines are examined afresh.
  }
}

}  // namespace proxy::roads
