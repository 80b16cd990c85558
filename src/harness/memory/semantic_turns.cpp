#include "harness/memory/semantic_turns.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/timefmt.hpp"
#include "harness/memory/session_state.hpp"

namespace harness::memory {

namespace {

using Digests = std::vector<TextDigest>;

/// `prefix` is a proper prefix of `sequence`.
bool proper_prefix(const Digests& prefix, const Digests& sequence) {
  return sequence.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), sequence.begin());
}

constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ULL;

// For a fixed lane value this is a bijection of `word`, and for a fixed word
// a bijection of the lane: a lane whose words differ in exactly one place
// ends different.
std::uint64_t absorb(std::uint64_t lane, std::uint64_t word) {
  return std::rotl(lane + word * kPrime2, 31) * kPrime1;
}

std::uint64_t load_word(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// A bijection that spreads every input bit over the whole result.
std::uint64_t avalanche(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace

TextDigest text_digest(std::string_view text, std::uint64_t key) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Four independent lanes, each taking every fourth word, keep the
  // multiplier busy; the tail's last bytes (zero-padded: lengths are
  // compared on their own) go to the lane no whole tail word reaches.
  std::uint64_t lane[4] = {key + kPrime1 + kPrime2, key + kPrime2, key, key - kPrime1};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32)
    for (int l = 0; l < 4; ++l) lane[l] = absorb(lane[l], load_word(p + i + 8 * l));
  int l = 0;
  for (; i + 8 <= n; i += 8, ++l) lane[l] = absorb(lane[l], load_word(p + i));
  if (i < n) {
    unsigned char last[8] = {};
    std::memcpy(last, p + i, n - i);
    lane[3] = absorb(lane[3], load_word(last));
  }
  const std::uint64_t size = n;
  return TextDigest{size, avalanche(lane[0] + std::rotl(lane[1], 23) + size * kPrime3),
                    avalanche((lane[2] + std::rotl(lane[3], 23)) ^ size)};
}

std::string _turn_id(std::string_view session_id, const UserMessageSequence& sequence, int turn_number) {
  // Written by hand in the compact form: [ "<sid>", <n>, [ "<t1>", ... ] ].
  std::string text = "[";
  common::append_json_string(text, session_id, false);
  text += "," + std::to_string(turn_number) + ",[";
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    if (i) text.push_back(',');
    common::append_json_string(text, sequence[i], false);
  }
  text += "]]";
  return "utr_" + common::sha256_hex(text).substr(0, 20);
}

SemanticTurnTracker::SemanticTurnTracker(Options options) : options_(options) {
  std::random_device device;
  digest_key_ = (std::uint64_t{device()} << 32) | device();
}

SemanticTurn SemanticTurnTracker::resolve(std::string_view project_id, std::string_view provider,
                                          const nlohmann::ordered_json& messages,
                                          std::optional<std::string_view> explicit_session_id,
                                          std::string_view client_fingerprint, std::optional<double> now) {
  const double at = now ? *now : common::to_unix_seconds(common::system_clock().now());
  RequestShape shape = classify_request(messages);
  const UserMessageSequence sequence = std::move(shape.sequence);
  Digests digests;
  digests.reserve(sequence.size());
  for (const std::string& text : sequence) digests.push_back(text_digest(text, digest_key_));
  const std::string kind(shape.kind);
  const std::optional<std::string> explicit_id = sanitize_client_session_id(explicit_session_id);
  Key key{std::string(project_id), std::string(provider), std::string(client_fingerprint)};

  std::lock_guard guard(lock_);
  auto& records = conversations_[key];
  std::erase_if(records, [&](const Conversation& c) { return at - c.last_seen > options_.ttl_seconds; });

  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < records.size(); ++i)
    if (!explicit_id || records[i].session_id == *explicit_id) candidates.push_back(i);

  auto invocation_of = [&](Conversation& c) {
    c.invocation_count += 1;
    c.last_seen = at;
    return SemanticTurn{c.session_id, c.user_turn_id, c.user_turn_number, c.invocation_count, false, kind};
  };

  if ((kind == REQUEST_KIND_SESSION_TITLE || kind == REQUEST_KIND_EDIT_APPLY) && !candidates.empty())
    return invocation_of(records[candidates.back()]);

  if (!digests.empty()) {
    const bool continues = shape.continues;
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
      Conversation& c = records[*it];
      if (c.user_messages == digests && (at - c.last_seen <= options_.invocation_window_seconds || continues))
        return invocation_of(c);
    }
  }

  const Conversation* parent = nullptr;
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    if (proper_prefix(records[*it].user_messages, digests)) {
      parent = &records[*it];
      break;
    }
  }
  if (!parent && sequence.size() == 1 && !candidates.empty()) parent = &records[candidates.back()];

  std::string session_id = explicit_id ? *explicit_id : parent ? parent->session_id : generate_session_id();
  int number = parent ? parent->user_turn_number + 1 : 1;
  std::string turn_id = _turn_id(session_id, sequence, number);

  records.push_back(Conversation{session_id, std::move(digests), turn_id, number, 1, at});
  if (records.size() > MAX_CONVERSATIONS_PER_KEY)
    records.erase(records.begin(), records.end() - static_cast<long>(MAX_CONVERSATIONS_PER_KEY));
  return SemanticTurn{std::move(session_id), std::move(turn_id), number, 1, true, kind};
}

std::size_t SemanticTurnTracker::record_count(std::string_view project_id, std::string_view provider,
                                              std::string_view client_fingerprint) const {
  std::lock_guard guard(lock_);
  auto it = conversations_.find(Key{std::string(project_id), std::string(provider), std::string(client_fingerprint)});
  return it == conversations_.end() ? 0 : it->second.size();
}

}  // namespace harness::memory
