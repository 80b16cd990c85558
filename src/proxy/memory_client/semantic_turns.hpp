// The semantic turn tracker: groups the requests of clients that send no
// session header into proxy sessions, user turns and model invocations, from
// the visible user-message history of each request. Retries, agent loops
// that go on after a tool call, and a client's title and apply-edit calls
// count as further invocations of one user turn; a longer history opens the
// next turn of the same session.
//
// The table lives in memory only: per conversation key (project, provider,
// client fingerprint) at most 128 records, each dropped at the next resolve
// of its key once unused for longer than `ttl_seconds`. A record keeps no
// message text: histories are only ever compared message by message for
// equality, so each message is kept as its length and a keyed digest.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxy/memory_client/request_classification.hpp"

namespace proxy::memory_client {

/// A user message's text digest as the tracker made it: `user_entry` is the
/// place of the message among the request's entries with role "user", and
/// the size and hash are text_digest of its string content, trimmed
/// (common::strip), under common::process_hash_key().
struct UserTextDigest {
  std::size_t user_entry = 0;
  std::uint64_t size = 0;
  std::uint64_t high = 0, low = 0;
};

/// The tracker's answer for one request. Immutable.
struct SemanticTurn {
  std::string session_id;
  std::string user_turn_id;
  int user_turn_number = 1;
  int model_invocation_index = 1;
  bool is_user_turn_start = true;
  std::string request_kind = std::string(REQUEST_KIND_USER);
  /// The digests the tracker made of user messages whose content is a
  /// string, in the messages' order, when its key is
  /// common::process_hash_key() (otherwise none): whoever hashes the same
  /// texts under that key again for this request can take them from here.
  std::vector<UserTextDigest> user_text_digests;
};

/// "utr_" + the first 20 hex digits of SHA-256 of the compact JSON array
/// [session_id, turn_number, [texts...]] (non-ASCII written as is). Throws
/// common::JsonEncodeError for text that is not UTF-8.
std::string _turn_id(std::string_view session_id, const std::vector<std::string_view>& sequence, int turn_number);

/// The id of a turn whose visible user texts extend its parent turn's: "utr_"
/// + the first 20 hex digits of SHA-256 of the compact JSON array
/// [session_id, turn_number, parent_turn_id, [texts after the parent's...]].
/// The parent's id already stands for every earlier text, so a growing
/// conversation hashes only what is new since its last turn, and two
/// histories that differ in an early text still give different ids. Throws
/// common::JsonEncodeError for text that is not UTF-8.
std::string _next_turn_id(std::string_view session_id, std::string_view parent_turn_id,
                          std::span<const std::string_view> new_texts, int turn_number);

/// A text as the tracker keeps it: its length and 128 bits of a digest under
/// `key`. Equal texts always give equal values. Texts that differ in one
/// aligned eight-byte word (or in the last few bytes) always give different
/// values; any other two texts of one length collide with a chance of about
/// 2^-64, and texts of different lengths never. Reads the text once, at
/// memory speed; not a cryptographic digest.
struct TextDigest {
  std::uint64_t size = 0;
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  bool operator==(const TextDigest&) const = default;
};
TextDigest text_digest(std::string_view text, std::uint64_t key);

/// Records kept per conversation key.
inline constexpr std::size_t MAX_CONVERSATIONS_PER_KEY = 128;

class SemanticTurnTracker {
 public:
  struct Options {
    double ttl_seconds = 3600.0;
    double invocation_window_seconds = 30.0;
  };

  SemanticTurnTracker() : SemanticTurnTracker(Options{}) {}
  /// The digest key is common::process_hash_key(), drawn at random once per
  /// process; `digest_key` gives another (tests).
  explicit SemanticTurnTracker(Options options);
  SemanticTurnTracker(Options options, std::uint64_t digest_key);

  /// One call per incoming model request. `messages` is the body's message
  /// list as received (null when absent). `explicit_session_id` is the
  /// client's "x-session-id" value; a value that is empty, longer than
  /// MAX_CLIENT_SESSION_ID_BYTES or not printable ASCII counts as absent.
  /// `now` (seconds since the epoch) defaults to the wall clock.
  ///
  /// Thread-safe: the classification runs before the tracker's lock is
  /// taken; everything else runs under it, so two requests of one client
  /// are resolved one after the other. No I/O. Throws std::invalid_argument
  /// for a messages value that cannot be walked (the table is unchanged).
  ///
  /// `known` gives, by the message's place in `messages`, the text digest
  /// (text_digest under common::process_hash_key()) of a message's string
  /// content, trimmed, made before: those texts are not hashed again.
  SemanticTurn resolve(std::string_view project_id, std::string_view provider, const nlohmann::ordered_json& messages,
                       std::optional<std::string_view> explicit_session_id, std::string_view client_fingerprint,
                       std::optional<double> now = std::nullopt,
                       std::span<const std::optional<TextDigest>> known = {});

  const Options& options() const { return options_; }
  /// Records currently held for a key (tests and diagnostics).
  std::size_t record_count(std::string_view project_id, std::string_view provider,
                           std::string_view client_fingerprint) const;

 private:
  struct Conversation {
    std::string session_id;
    std::vector<TextDigest> user_messages;
    std::string user_turn_id;
    int user_turn_number = 1;
    int invocation_count = 1;
    double last_seen = 0;
  };
  using Key = std::tuple<std::string, std::string, std::string>;

  Options options_;
  std::uint64_t digest_key_;
  mutable std::mutex lock_;
  // Transparent: a request's key is looked up without copying its texts.
  // A deque: the oldest record leaves from the front without moving the rest.
  std::map<Key, std::deque<Conversation>, std::less<>> conversations_;
};

}  // namespace proxy::memory_client
