#include "proxy/memory_client/semantic_turns.hpp"

#include <algorithm>

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/timefmt.hpp"
#include "proxy/memory_client/session_state.hpp"

namespace proxy::memory_client {

namespace {

using Digests = std::vector<TextDigest>;

/// `prefix` is a proper prefix of `sequence`.
bool proper_prefix(const Digests& prefix, const Digests& sequence) {
  return sequence.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), sequence.begin());
}

}  // namespace

TextDigest text_digest(std::string_view text, std::uint64_t key) {
  const common::Hash128 h = common::fast_hash128(text, key);
  return TextDigest{text.size(), h.high, h.low};
}

namespace {

// Bytes of the written array held before they go to the digest.
constexpr std::size_t kDigestChunk = 64 * 1024;
// Runs from this long on go to the digest straight from the text (each call
// of the digest costs about what moving a few kilobytes does).
constexpr std::size_t kDigestedInPlace = 4 * 1024;

// Hands `text` as a JSON string to `hasher`: the runs that need no escape
// straight from the text, the escapes and short runs through `out`, which
// goes to the digest each time it passes kDigestChunk. The digest so reads
// the bytes append_json_string writes without the text being copied.
void digest_json_string(common::Hasher& hasher, std::string& out, std::string& scratch, std::string_view text) {
  out.push_back('"');
  common::for_each_json_string_piece(text, scratch, [&](std::string_view piece) {
    if (piece.size() >= kDigestedInPlace) {
      if (!out.empty()) hasher.update(out);
      out.clear();
      hasher.update(piece);
      return;
    }
    out.append(piece);
    if (out.size() >= kDigestChunk) {
      hasher.update(out);
      out.clear();
    }
  });
  out.push_back('"');
}

// "utr_" + 20 hex digits of SHA-256 of the compact array
// ["<sid>", <n>, ("<parent>",)? ["<t1>", ...]], written by hand.
std::string digest_turn(std::string_view session_id, const std::string_view* parent_turn_id,
                        std::span<const std::string_view> texts, int turn_number) {
  common::Hasher hasher;
  std::string text = "[";
  common::append_json_string(text, session_id, false);
  text += "," + std::to_string(turn_number) + ",";
  if (parent_turn_id) {
    common::append_json_string(text, *parent_turn_id, false);
    text.push_back(',');
  }
  text.push_back('[');
  std::string scratch;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) text.push_back(',');
    digest_json_string(hasher, text, scratch, texts[i]);
  }
  text += "]]";
  hasher.update(text);
  return "utr_" + hasher.hex_digest().substr(0, 20);
}

}  // namespace

std::string _turn_id(std::string_view session_id, const std::vector<std::string_view>& sequence, int turn_number) {
  return digest_turn(session_id, nullptr, sequence, turn_number);
}

std::string _next_turn_id(std::string_view session_id, std::string_view parent_turn_id,
                          std::span<const std::string_view> new_texts, int turn_number) {
  return digest_turn(session_id, &parent_turn_id, new_texts, turn_number);
}

SemanticTurnTracker::SemanticTurnTracker(Options options)
    : SemanticTurnTracker(options, common::process_hash_key()) {}

SemanticTurnTracker::SemanticTurnTracker(Options options, std::uint64_t digest_key)
    : options_(options), digest_key_(digest_key) {}

SemanticTurn SemanticTurnTracker::resolve(std::string_view project_id, std::string_view provider,
                                          const nlohmann::ordered_json& messages,
                                          std::optional<std::string_view> explicit_session_id,
                                          std::string_view client_fingerprint, std::optional<double> now,
                                          std::span<const std::optional<TextDigest>> known) {
  const double at = now ? *now : common::to_unix_seconds(common::system_clock().now());
  RequestShape shape = classify_request(messages);
  const std::vector<std::string_view>& sequence = shape.sequence;
  Digests digests;
  digests.reserve(sequence.size());
  // A digest made before serves where it is of this text under this key.
  const bool knows = !known.empty() && digest_key_ == common::process_hash_key() && messages.is_array() &&
                     !messages.empty();
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    if (knows && shape.string_content[i]) {
      const auto at = static_cast<std::size_t>(shape.message[i] - &messages[0]);
      if (at < known.size() && known[at] && known[at]->size == sequence[i].size()) {
        digests.push_back(*known[at]);
        continue;
      }
    }
    digests.push_back(text_digest(sequence[i], digest_key_));
  }
  std::vector<UserTextDigest> shared;
  if (digest_key_ == common::process_hash_key()) {
    shared.reserve(digests.size());
    for (std::size_t i = 0; i < digests.size(); ++i)
      if (shape.string_content[i])
        shared.push_back(UserTextDigest{shape.user_entry[i], digests[i].size, digests[i].high, digests[i].low});
  }
  const std::string kind(shape.kind);
  const std::optional<std::string> explicit_id = sanitize_client_session_id(explicit_session_id);
  const std::tuple<std::string_view, std::string_view, std::string_view> key{project_id, provider, client_fingerprint};

  std::lock_guard guard(lock_);
  auto found = conversations_.find(key);
  if (found == conversations_.end())
    found = conversations_.emplace(Key{project_id, provider, client_fingerprint}, std::deque<Conversation>{}).first;
  auto& records = found->second;
  std::erase_if(records, [&](const Conversation& c) { return at - c.last_seen > options_.ttl_seconds; });

  // The candidates are the records of the explicit session, or all of
  // them; walked from the latest back.
  auto candidate = [&](const Conversation& c) { return !explicit_id || c.session_id == *explicit_id; };
  Conversation* latest = nullptr;
  for (auto it = records.rbegin(); it != records.rend() && !latest; ++it)
    if (candidate(*it)) latest = &*it;

  auto invocation_of = [&](Conversation& c) {
    c.invocation_count += 1;
    c.last_seen = at;
    return SemanticTurn{c.session_id, c.user_turn_id, c.user_turn_number, c.invocation_count, false, kind,
                        std::move(shared)};
  };

  if ((kind == REQUEST_KIND_SESSION_TITLE || kind == REQUEST_KIND_EDIT_APPLY) && latest)
    return invocation_of(*latest);

  if (!digests.empty()) {
    const bool continues = shape.continues;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      Conversation& c = *it;
      if (candidate(c) && c.user_messages == digests &&
          (at - c.last_seen <= options_.invocation_window_seconds || continues))
        return invocation_of(c);
    }
  }

  const Conversation* parent = nullptr;
  bool extends_parent = false;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (candidate(*it) && proper_prefix(it->user_messages, digests)) {
      parent = &*it;
      extends_parent = true;
      break;
    }
  }
  if (!parent && sequence.size() == 1 && latest) parent = latest;

  std::string session_id = explicit_id ? *explicit_id : parent ? parent->session_id : generate_session_id();
  int number = parent ? parent->user_turn_number + 1 : 1;
  // A turn that extends its parent's texts hashes only the texts after
  // them; any other (a first turn, an edited history, the one-text
  // fallback) is digested whole.
  std::string turn_id =
      extends_parent
          ? _next_turn_id(session_id, parent->user_turn_id,
                          std::span<const std::string_view>(sequence).subspan(parent->user_messages.size()), number)
          : _turn_id(session_id, sequence, number);

  records.push_back(Conversation{session_id, std::move(digests), turn_id, number, 1, at});
  if (records.size() > MAX_CONVERSATIONS_PER_KEY)
    records.erase(records.begin(), records.end() - static_cast<long>(MAX_CONVERSATIONS_PER_KEY));
  return SemanticTurn{std::move(session_id), std::move(turn_id), number, 1, true, kind, std::move(shared)};
}

std::size_t SemanticTurnTracker::record_count(std::string_view project_id, std::string_view provider,
                                              std::string_view client_fingerprint) const {
  std::lock_guard guard(lock_);
  auto it = conversations_.find(std::tuple<std::string_view, std::string_view, std::string_view>{
      project_id, provider, client_fingerprint});
  return it == conversations_.end() ? 0 : it->second.size();
}

}  // namespace proxy::memory_client
