#include "proxy/providers/openai.hpp"

#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "proxy/providers/injection.hpp"
#include "proxy/tokenizers/bpe.hpp"

namespace proxy::providers {

namespace {

constexpr std::string_view kRouteVersion = "private-engine/model-route-v1";

// float() of a JSON value as the routing option allows it.
double to_threshold(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    if (auto d = common::parse_float(v.get_ref<const std::string&>())) return *d;
  }
  throw ShapeError("could not convert routing threshold to float: " + common::py_repr(v));
}

bool valid_tool_call(const Json& call) {
  if (!call.is_object()) return false;
  const auto fn = call.find("function");
  if (fn == call.end() || !fn->is_object()) return false;
  const auto name = fn->find("name");
  return name != fn->end() && name->is_string() &&
         !common::strip(name->get_ref<const std::string&>()).empty();
}

// `value == text` without the JSON value a comparison with a literal makes.
bool is_text(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// Ids are compared as JSON values (null and "" are ids like any other).
struct JsonHash {
  std::size_t operator()(const Json& v) const { return std::hash<std::string>{}(v.dump()); }
};

}  // namespace

CategoryRoute local_route_model(const RouteRequest& r) {
  CategoryRoute route{r.rung1_model, false, r.category, "", std::string(kRouteVersion), ""};
  if (!r.enabled) {
    route.reason = "router disabled";
  } else if (!r.rung2_model || r.rung2_model->empty()) {
    route.reason = "no rung-2 model configured";
  } else if (!(r.threshold >= 0.0 && r.threshold <= 1.0)) {
    route.reason = "invalid routing threshold";
  } else {
    route.reason = "private routing service unavailable; retained rung 1";
  }
  return route;
}

namespace {

std::mutex router_mutex;
ModelRouter& installed_router() {
  static ModelRouter router;
  return router;
}

}  // namespace

void install_model_router(ModelRouter router) {
  const std::lock_guard lock(router_mutex);
  installed_router() = std::move(router);
}

CategoryRoute installed_route_model(const RouteRequest& request) {
  ModelRouter router;
  {
    // A copy, so the (blocking) decision is asked outside the lock.
    const std::lock_guard lock(router_mutex);
    router = installed_router();
  }
  return router ? router(request) : local_route_model(request);
}

std::int64_t estimate_tokens(std::string_view text) {
  return static_cast<std::int64_t>(static_cast<double>(common::cp_len(text)) / 3.5);
}

Json sanitize_tool_history(Json messages) {
  if (!messages.is_array()) return Json::array();
  // Edited in place: the entries that stay are moved down over the dropped
  // ones, so a history without faults is not copied again.
  auto& entries = messages.get_ref<Json::array_t&>();
  std::unordered_set<Json, JsonHash> pending_invalid;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Json& entry = entries[i];
    bool keep = entry.is_object();
    if (keep) {
      const auto role_it = entry.find("role");
      const bool has_role = role_it != entry.end();
      const auto calls_it = entry.find("tool_calls");
      if (has_role && is_text(*role_it, "assistant") && calls_it != entry.end() && calls_it->is_array()) {
        pending_invalid.clear();
        auto& calls = calls_it->get_ref<Json::array_t&>();
        std::size_t valid = 0;
        for (std::size_t c = 0; c < calls.size(); ++c) {
          if (valid_tool_call(calls[c])) {
            if (valid != c) calls[valid] = std::move(calls[c]);
            ++valid;
            continue;
          }
          Json id = nullptr;
          if (calls[c].is_object()) {
            const auto id_it = calls[c].find("id");
            if (id_it != calls[c].end()) id = *id_it;
          }
          pending_invalid.insert(std::move(id));
        }
        calls.erase(calls.begin() + static_cast<std::ptrdiff_t>(valid), calls.end());
        const bool has_calls = !calls.empty();
        if (!has_calls) entry.erase("tool_calls");
        const auto content = entry.find("content");
        const bool has_content = content != entry.end() && !content->is_null() &&
                                 !(content->is_string() && content->get_ref<const std::string&>().empty());
        keep = has_calls || has_content;
      } else if (has_role && is_text(*role_it, "tool")) {
        const auto id_it = entry.find("tool_call_id");
        keep = pending_invalid.empty() || pending_invalid.count(id_it != entry.end() ? *id_it : Json(nullptr)) == 0;
      } else {
        pending_invalid.clear();
      }
    }
    if (!keep) continue;
    if (kept != i) entries[kept] = std::move(entry);
    ++kept;
  }
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
  return messages;
}

bool tool_history_needs_repair(const Json& messages) {
  for (const Json& entry : messages) {
    if (!entry.is_object()) return true;
    // Most messages carry no calls: their role is then not looked at.
    const Json* calls = common::json_member(entry, "tool_calls");
    if (!calls || !calls->is_array()) continue;
    const Json* role = common::json_member(entry, "role");
    if (!role || !is_text(*role, "assistant")) continue;
    // Without a faulty call no tool result is dropped either.
    if (calls->empty()) return true;
    for (const Json& call : *calls)
      if (!valid_tool_call(call)) return true;
  }
  return false;
}

namespace {

// The exact count of a context block. A project's block is the same text on
// every request until it changes, so each thread remembers the counts of the
// last few blocks it counted (whole texts compared, so a hit is exact).
std::int64_t count_block_tokens(const tokenizers::Encoding& encoding, std::string_view text) {
  constexpr std::size_t kRemembered = 4;
  constexpr std::size_t kLargestRemembered = 64u << 10;  // a few per thread, whatever the blocks
  struct Entry {
    std::uint64_t encoding = 0;
    std::string text;
    std::int64_t tokens = 0;
  };
  thread_local std::array<Entry, kRemembered> recent;
  thread_local std::size_t next = 0;
  for (const Entry& e : recent)
    if (e.encoding == encoding.serial() && e.text == text) return e.tokens;
  const auto tokens = static_cast<std::int64_t>(encoding.count(text));
  if (text.size() <= kLargestRemembered) {
    Entry& slot = recent[next];
    next = (next + 1) % kRemembered;
    slot.encoding = encoding.serial();
    slot.text.assign(text);
    slot.tokens = tokens;
  }
  return tokens;
}

}  // namespace

// A shim is made per request: the lookup is marked done with a plain atomic,
// not std::call_once, whose completion costs a wake-up system call each time.
// Threads that race both look the table up and find the same one.
struct OpenAIShim::Tokenizer {
  std::atomic<bool> attempted{false};
  std::atomic<const tokenizers::Encoding*> encoding{nullptr};
};

namespace {

// The registry keeps a loaded table for the life of the process, so once
// any shim has it, every shim counts with it: a shim is made per request,
// and its own first lookup (under the registry's lock) would be paid on
// every request. Never reset once set.
std::atomic<const tokenizers::Encoding*> g_loaded_encoding{nullptr};

}  // namespace

OpenAIShim::OpenAIShim(std::string upstream_url) : OpenAIShim(std::move(upstream_url), Options{}) {}

OpenAIShim::OpenAIShim(std::string upstream_url, Options options)
    : upstream_url_(std::move(upstream_url)),
      options_(std::move(options)),
      // A shim made once the table is loaded counts with it and never
      // looks it up itself.
      tokenizer_(g_loaded_encoding.load(std::memory_order_acquire) ? nullptr : std::make_unique<Tokenizer>()) {
  if (options_.rung2_model && options_.rung2_model->empty()) options_.rung2_model.reset();
}

OpenAIShim::~OpenAIShim() = default;
OpenAIShim::OpenAIShim(OpenAIShim&&) noexcept = default;
OpenAIShim& OpenAIShim::operator=(OpenAIShim&&) noexcept = default;

std::int64_t OpenAIShim::count_tokens(std::string_view text) const {
  if (options_.token_count) return options_.token_count(text);
  if (const tokenizers::Encoding* encoding = g_loaded_encoding.load(std::memory_order_acquire))
    return count_block_tokens(*encoding, text);
  // Loaded on first use, never at construction: a request that places no
  // block never pays for the table. A failed load is not retried.
  if (!tokenizer_->attempted.load(std::memory_order_acquire)) {
    const tokenizers::Encoding* found = nullptr;
    try {
      found = &tokenizers::get_encoding("cl100k_base");
      g_loaded_encoding.store(found, std::memory_order_release);
    } catch (const std::exception&) {
    }
    tokenizer_->encoding.store(found, std::memory_order_relaxed);
    tokenizer_->attempted.store(true, std::memory_order_release);
  }
  if (const auto* encoding = tokenizer_->encoding.load(std::memory_order_relaxed))
    return count_block_tokens(*encoding, text);
  return estimate_tokens(text);
}

bool OpenAIShim::detect(std::string_view request_path) const {
  const auto p = trim_trailing_slashes(request_path);
  return p == "/v1/chat/completions" || p == "/v1/completions";
}

ParsedRequest OpenAIShim::parse_request(const Json& body) const {
  if (!body.is_object()) throw ShapeError("request body is not a JSON object");
  return parse_owned(body, body);
}

ParsedRequest OpenAIShim::parse_request(Json&& body) const {
  if (!body.is_object()) throw ShapeError("request body is not a JSON object");
  ParsedRequest parsed = parse_owned(body, Json());
  // Nothing of the record refers to the body: it becomes the record's own.
  parsed.raw_body = std::move(body);
  return parsed;
}

ParsedRequest OpenAIShim::take_request(Json&& body) const {
  if (!body.is_object()) throw ShapeError("request body is not a JSON object");
  const auto msgs = body.find("messages");
  if (msgs == body.end() || !msgs->is_array() || tool_history_needs_repair(*msgs)) return parse_request(std::move(body));
  Json messages = std::move(*msgs);
  // Made where parse_owned makes it: a record made here first and assigned
  // would cost its empty members' allocations for nothing.
  std::optional<ParsedRequest> parsed;
  try {
    parsed.emplace(parse_owned(body, Json()));
  } catch (...) {
    *msgs = std::move(messages);
    throw;
  }
  parsed->raw_body = std::move(body);
  parsed->messages = std::move(messages);
  parsed->messages_taken = true;
  return std::move(*parsed);
}

ParsedRequest OpenAIShim::parse_owned(const Json& body, Json raw_body) const {
  ParsedRequest parsed;
  parsed.raw_body = std::move(raw_body);
  std::optional<Json> option;
  MemberWriter extra(parsed.extra, body.size());
  for (auto it = body.begin(); it != body.end(); ++it) {
    const std::string& key = it.key();
    if (key == "messages" || key == "tools" || key == "model" || key == "stream") continue;
    if (key == RUNG2_OPTION) {
      option = it.value();
      continue;
    }
    extra.set(key, it.value());
  }
  const auto model_it = body.find("model");
  parsed.model = model_it != body.end() ? text_of(*model_it) : std::string();

  if (option && option->is_object()) {
    RouteRequest req;
    req.rung1_model = parsed.model;
    const auto cat = option->find("category");
    if (cat != option->end() && !cat->is_null()) req.category = text_of(*cat);
    const auto m = option->find("model");
    req.rung2_model = (m != option->end() && common::is_set(*m)) ? std::optional(text_of(*m))
                                                                  : options_.rung2_model;
    const auto en = option->find("enabled");
    req.enabled = en != option->end() ? (en->is_boolean() && en->get<bool>()) : options_.rung2_enabled;
    const auto th = option->find("threshold");
    req.threshold = th != option->end() ? to_threshold(*th) : options_.rung2_threshold;
    const CategoryRoute route = options_.router ? options_.router(req) : installed_route_model(req);
    parsed.model = route.model;
    Json record = Json::object();
    record["escalated"] = route.escalated;
    record["category"] = route.category ? Json(*route.category) : Json(nullptr);
    record["reason"] = route.reason;
    record["version"] = route.version;
    extra.set(std::string(RUNG2_ROUTE_META), std::move(record));
  }

  const auto msgs = body.find("messages");
  static const Json kNoMessages;  // both arms are references: no copy of the messages
  parsed.messages = sanitize_tool_history(msgs != body.end() ? *msgs : kNoMessages);
  const auto tools = body.find("tools");
  if (tools != body.end() && !tools->is_null()) {
    if (!tools->is_array()) throw ShapeError("\"tools\" is not an array");
    parsed.tools = *tools;
  }
  const auto stream = body.find("stream");
  parsed.stream = stream != body.end() && common::is_set(*stream);
  return parsed;
}

ParsedRequest OpenAIShim::inject_context(const ParsedRequest& parsed, std::string_view block_text,
                                         std::string_view block_hash) const {
  ParsedRequest out = parsed;
  inject_context_into(out, block_text, block_hash);
  return out;
}

void OpenAIShim::inject_context_into(ParsedRequest& parsed, std::string_view block_text,
                                     std::string_view block_hash) const {
  place_block(parsed, providers::inspect_messages_for_marker(parsed.messages, block_hash), block_text, block_hash);
}

namespace {

// Whether the members `serialize_request` writes for `parsed` hold `needle`,
// without writing them; the messages' value is looked through only when
// given as `messages`.
bool written_members_hold(const ParsedRequest& parsed, const Json* messages, std::string_view needle) {
  static const Json kStream = true;
  std::array<OwnMember, 4> own{OwnMember{"model", nullptr, parsed.model}, OwnMember{"messages", messages, {}}};
  std::size_t count = 2;
  if (!parsed.tools.empty()) own[count++] = OwnMember{"tools", &parsed.tools};
  if (parsed.stream) own[count++] = OwnMember{"stream", &kStream};
  return members_hold_text(std::span<const OwnMember>(own.data(), count), parsed.extra, needle, RUNG2_ROUTE_META);
}

// inspect_messages_for_marker(messages, hash), and whether json_holds_text
// finds HASH_KEY + `hash` in `messages`, an array: a text content is read
// once for both.
std::pair<InjectionState, bool> inspect_messages_holding(const Json& messages, std::string_view hash) {
  const std::string needle = std::string(HASH_KEY) + std::string(hash);
  std::optional<InjectionState> state;
  bool held = false;
  for (std::size_t i = 0; i < messages.size() && !(state && held); ++i) {
    const Json& msg = messages[i];
    if (!msg.is_object()) {
      held = held || json_holds_text(msg, needle);
      continue;
    }
    const auto content = msg.find("content");
    for (auto it = msg.begin(); it != msg.end() && !held; ++it) {
      if (text_holds(it.key(), needle)) held = true;
      else if (it != content || !it->is_string()) held = json_holds_text(*it, needle);
    }
    if (content == msg.end() || !(content->is_string() || content->is_array())) continue;
    std::optional<MarkerMatch> marker;
    if (content->is_array()) {
      if (!state) marker = find_marker_open(flatten_content(*content));
    } else if (!state) {
      HashMarks marks = hash_marks(content->get_ref<const std::string&>(), hash);
      held = held || marks.holds_hash;
      marker = std::move(marks.marker);
    } else if (!held) {
      held = text_holds(content->get_ref<const std::string&>(), needle);
    }
    if (marker)
      state = InjectionState{marker->hash == hash ? InjectionMode::SKIP : InjectionMode::REPLACE, marker->hash, i};
  }
  return {state.value_or(InjectionState{}), held};
}

}  // namespace

bool OpenAIShim::inject_context_into_held(ParsedRequest& parsed, std::string_view block_text,
                                          std::string_view block_hash) const {
  // The messages are written as they stand unless a member of `extra` takes
  // their place; a record that cannot be written takes the plain road.
  if (!parsed.messages.is_array() || !(parsed.extra.is_null() || parsed.extra.is_object()) ||
      parsed.extra.contains("messages"))
    return ProviderShim::inject_context_into_held(parsed, block_text, block_hash);
  if (parsed.client_text_free_of_hash_key) {
    // No marker and no hash in what the client sent: only the model, which
    // a route may have named anew, is the shim's own.
    const bool held = text_holds(parsed.model, std::string(HASH_KEY) + std::string(block_hash));
    place_block(parsed, InjectionState{}, block_text, block_hash);
    return held;
  }
  auto [state, held] = inspect_messages_holding(parsed.messages, block_hash);
  // The other members `serialize_request` writes (the messages' own name
  // holds no colon, and their values were read above).
  if (!held) held = written_members_hold(parsed, nullptr, std::string(HASH_KEY) + std::string(block_hash));
  place_block(parsed, state, block_text, block_hash);
  return held;
}

void OpenAIShim::place_block(ParsedRequest& parsed, const InjectionState& state, std::string_view block_text,
                             std::string_view block_hash) const {
  // A request that already carries the block is left alone without counting
  // the block's tokens (the count is the expensive step).
  if (state.mode == providers::InjectionMode::SKIP) return;
  // Takes the list over; on a throw it is left as it was.
  std::optional<MessageEdit> made;
  const bool own_message = state.mode == providers::InjectionMode::FRESH_FULL && parsed.messages.is_array();
  if (own_message && !options_.token_count) {
    // The message a conversation opens with is made once for its block and
    // kept (a counter a caller gave may count otherwise next time).
    auto placed = placed_block("openai", block_text, block_hash, block_timestamp(block_hash, clock()),
                               [this](std::string_view text, std::string_view hash) {
                                 const std::optional<std::string> padded = padded_text(text);
                                 return wrap_block_with_markers(padded ? std::string_view(*padded) : text, hash, {},
                                                                clock());
                               });
    parsed.messages =
        providers::insert_marked_message(std::move(parsed.messages), placed->lend(), parsed.messages_taken ? &made : nullptr);
    parsed.placed_block = std::move(placed);
    if (made) parsed.message_edits.push_back(std::move(*made));
    return;
  }
  const std::optional<std::string> padded = padded_text(block_text);
  const std::string_view cached = padded ? std::string_view(*padded) : block_text;
  // A new block goes into a message of its own, so that the client's own
  // messages (its system message too) keep their bytes; an older block the
  // request carries is replaced where it stands.
  if (own_message) {
    parsed.messages = providers::insert_block_message(std::move(parsed.messages), cached, block_hash, clock(),
                                                      parsed.messages_taken ? &made : nullptr);
  } else {
    parsed.messages = providers::inject_into_openai_messages(std::move(parsed.messages), state, cached, block_hash,
                                                             clock(), parsed.messages_taken ? &made : nullptr);
  }
  if (made) parsed.message_edits.push_back(std::move(*made));
}

namespace {

// The forwarded body of `parsed`. `Record` is `const ParsedRequest` (its
// values are copied: moving a const value copies it) or `ParsedRequest`
// (they are moved out).
template <class Record>
Json write_body(Record& parsed) {
  Json out = Json::object();
  MemberWriter members(out, 4 + parsed.extra.size());
  members.set("model", std::move(parsed.model));
  members.set("messages", std::move(parsed.messages));
  if (!parsed.tools.empty()) members.set("tools", std::move(parsed.tools));
  if (parsed.stream) {
    members.set("stream", true);
  } else if (const auto stream = parsed.raw_body.is_object() ? parsed.raw_body.find("stream") : parsed.raw_body.end();
             stream != parsed.raw_body.end()) {
    // A client's "stream": false (or null) goes as it was sent.
    members.set("stream", *stream);
  }
  for (auto it = parsed.extra.begin(); it != parsed.extra.end(); ++it) {
    if (it.key() == RUNG2_ROUTE_META) continue;
    members.set(it.key(), std::move(it.value()));
  }
  return out;
}

}  // namespace

Json OpenAIShim::serialize_request(const ParsedRequest& parsed) const { return write_body(parsed); }

Json OpenAIShim::serialize_request(ParsedRequest&& parsed) const { return write_body(parsed); }

bool OpenAIShim::serialized_request_holds(const ParsedRequest& parsed, std::string_view needle) const {
  return written_members_hold(parsed, &parsed.messages, needle);
}

Json OpenAIShim::wrap_for_cache(std::string_view content) const {
  std::optional<std::string> padded = padded_text(content);
  return padded ? std::move(*padded) : std::string(content);
}

std::optional<std::string> OpenAIShim::padded_text(std::string_view content) const {
  const std::int64_t tokens = count_tokens(content);
  if (tokens >= OPENAI_CACHE_THRESHOLD) return std::nullopt;
  const std::int64_t deficit = OPENAI_CACHE_THRESHOLD - tokens + 16;
  std::string out;
  out.reserve(content.size() + static_cast<std::size_t>(deficit) * 4 + 16);
  out.append(content);
  out += "\n<!-- pad:";
  out.append(static_cast<std::size_t>(deficit * 4), ' ');
  out += "-->";
  return out;
}

}  // namespace proxy::providers
