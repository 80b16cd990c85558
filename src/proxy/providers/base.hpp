// The provider-neutral request record and the contract every provider shim
// satisfies.
//
// A shim turns a client's native body into a `ParsedRequest`, places the
// marked context block into it (`inject_context`), and rebuilds the native
// body (`serialize_request`): the shim's own keys first, then every other
// client key in the client's order, values untouched. Bodies are
// order-keeping JSON (`nlohmann::ordered_json`), so the forwarded bytes keep
// the client's key order.
//
// Records are plain values. No operation changes the record or body it is
// given; injection returns a new record (equal to the given one when the
// current block is already in place).
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json_splice.hpp"
#include "common/timefmt.hpp"
#include "proxy/providers/injection.hpp"
#include "proxy/providers/placed_block.hpp"

namespace proxy::providers {

using Json = nlohmann::ordered_json;

/// A body member of a kind the shim must copy, iterate or read as an object
/// but cannot (e.g. "messages": 3). The handler turns it into an error reply.
class ShapeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

/// The provider-neutral view of one model request.
struct ParsedRequest {
  /// The client's native body (after the preparation the shim names).
  Json raw_body = Json::object();
  /// Chat turns as objects with "role" and "content".
  Json messages = Json::array();
  /// Top-level system prompt (text or content blocks) for shapes that carry
  /// one outside the messages; empty where it lives in the messages.
  std::optional<Json> system;
  /// Tool definitions the client offers.
  Json tools = Json::array();
  std::string model;
  bool stream = false;
  /// Every body member the named fields do not carry, in body order, plus
  /// values only the shim reads back.
  Json extra = Json::object();
  /// Set when `messages` is the client's own list, taken out of the body
  /// instead of copied (`raw_body` then holds null in its place): each
  /// change placed into the list since is appended to `message_edits`, in
  /// order, so that the client's list can be had back
  /// (undo_message_edits) and its bytes kept where it is unchanged
  /// (messages_array_edit).
  bool messages_taken = false;
  std::vector<MessageEdit> message_edits;
  /// Set by a road whose client's text cannot hold HASH_KEY in any key or
  /// string (client_text_may_hold_hash_key): the shim then looks for no
  /// marker or block hash in the client's values.
  bool client_text_free_of_hash_key = false;
  /// The kept form of the block a shim placed as a message of its own, the
  /// message's content lent from it (PlacedBlock::lend): the body is
  /// written with its literal, and the content goes back once the record
  /// of the turn has let go of the message.
  std::shared_ptr<const PlacedBlock> placed_block;
};

/// `edits` (as in ParsedRequest) as one edit of the body's "messages" (a
/// last edit that added the list's last element as its appended element).
common::JsonArrayEdit messages_array_edit(const std::vector<MessageEdit>& edits);

/// Whether `text` holds `needle`.
bool text_holds(std::string_view text, std::string_view needle);

/// Whether a key or string of the JSON text `json_text`, decoded, may hold
/// HASH_KEY: it does in the text as it stands, or the text writes one of
/// its characters as an escape. False is sure; true only says "look".
bool client_text_may_hold_hash_key(std::string_view json_text);

/// Whether a key or string value anywhere in `value` holds `needle`. Walks
/// with its own stack, so any nesting depth is fine.
bool json_holds_text(const Json& value, std::string_view needle);

/// One member a shim writes into the forwarded body itself: its name and
/// its value (a JSON value, or the text `text` when `value` is null).
struct OwnMember {
  std::string_view key;
  const Json* value = nullptr;
  std::string_view text;
};

/// What `json_holds_text` answers for a body written as the shim's `own`
/// members followed by every member of `extra` except `skipped` (a member of
/// `extra` with an own member's name takes that member's value), without
/// writing it. An `extra` that is neither an object nor null cannot be
/// written: false.
bool members_hold_text(std::span<const OwnMember> own, const Json& extra, std::string_view needle,
                       std::optional<std::string_view> skipped = std::nullopt);

/// Writes members into an order-keeping object in time linear in their
/// number (a member set through the object's own operator[] searches every
/// member before it, so a body of many keys cost quadratic time): a new name
/// is appended, a name already there keeps its first position and takes the
/// new value. The object's members when the writer is made are indexed too.
/// Holds a reference to `object`, which must be a JSON object (or null,
/// which becomes one) and must not be changed otherwise while the writer
/// lives.
class MemberWriter {
 public:
  explicit MemberWriter(Json& object, std::size_t expected_members = 0);
  void set(const std::string& key, Json value);

 private:
  Json::object_t* members_;
  std::unordered_map<std::string, std::size_t> index_;
};

/// The contract of a provider shim. Implementations hold only values fixed at
/// construction, so one instance may serve concurrent requests.
class ProviderShim {
 public:
  virtual ~ProviderShim() = default;

  /// Short provider name ("openai", "anthropic", "ollama", "gemini").
  virtual std::string_view name() const = 0;
  /// Base address of the provider, as given at construction.
  virtual const std::string& upstream_url() const = 0;

  /// True when this shim handles `request_path`.
  virtual bool detect(std::string_view request_path) const = 0;
  /// The neutral record of a native body. Throws ShapeError for a body the
  /// shim cannot read; never changes `body`.
  virtual ParsedRequest parse_request(const Json& body) const = 0;
  /// A record with the marked block in the shim's place: unchanged when the
  /// block with `block_hash` is already there; an older block there is
  /// replaced. Applying it twice changes nothing the second time.
  virtual ParsedRequest inject_context(const ParsedRequest& parsed, std::string_view block_text,
                                       std::string_view block_hash) const = 0;
  /// The same record as `parsed = inject_context(parsed, ...)`, placed into
  /// `parsed` itself; a shim overrides it to spare the copies. `parsed` is
  /// left as it was when this throws.
  virtual void inject_context_into(ParsedRequest& parsed, std::string_view block_text,
                                   std::string_view block_hash) const {
    parsed = inject_context(parsed, block_text, block_hash);
  }
  /// inject_context_into(parsed, block_text, block_hash), answering what
  /// serialized_request_holds(parsed, HASH_KEY + block_hash) answered before
  /// it (false where that throws); a shim overrides it to look through the
  /// messages once for both.
  virtual bool inject_context_into_held(ParsedRequest& parsed, std::string_view block_text,
                                        std::string_view block_hash) const;
  /// The native body to forward.
  virtual Json serialize_request(const ParsedRequest& parsed) const = 0;
  /// Whether a key or string value anywhere in `serialize_request(parsed)`
  /// holds `needle`; a shim overrides it to look without building the body.
  /// A record that cannot be written throws as `serialize_request` does, or
  /// gives false.
  virtual bool serialized_request_holds(const ParsedRequest& parsed, std::string_view needle) const {
    return json_holds_text(serialize_request(parsed), needle);
  }
  /// The text with the provider's cache markers applied (a text, or an array
  /// of content blocks).
  virtual Json wrap_for_cache(std::string_view content) const = 0;
};

/// The path with every trailing "/" removed.
std::string_view trim_trailing_slashes(std::string_view path);

/// The scripting world's text form of a JSON value as the shims need it for
/// "model": a string as is, null as "None", numbers and booleans as repr.
std::string text_of(const Json& value);

/// Clock used by the shims for marker timestamps unless one is injected.
inline const common::Clock& default_clock() { return common::system_clock(); }

}  // namespace proxy::providers
