// A client's request body through the body reader and every provider shim:
// decode, parse, place the context block (twice: the second placement must
// change nothing), serialise and write the forwarded bytes, which must read
// back as the same JSON, and so must the client's own bytes with the changes
// spliced in, wherever the splice takes the text. The same text read with arrays packed writes the
// same bytes. The single-pass reader, wherever it takes the text, gives what
// the general reader gives. The input also spells a large object (its bytes
// choose the keys, so that many repeat), which every reader must give as a
// simple map does: each key at its first place with its last value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json_splice.hpp"
#include "common/json_text.hpp"
#include "common/net/http_exception.hpp"
#include "fuzz_check.hpp"
#include "proxy/providers/anthropic.hpp"
#include "proxy/providers/gemini.hpp"
#include "proxy/providers/ollama.hpp"
#include "proxy/providers/openai.hpp"
#include "proxy/providers/responses.hpp"
#include "proxy/server/body_reader.hpp"

namespace {

using proxy::providers::Json;

const common::FixedClock& fixed_clock() {
  static const common::FixedClock fixed{common::UtcTime{}};
  return fixed;
}

constexpr std::string_view kBlock = "Project notes\n- uses <!-- ty:hash=old ts=x -->\n$1 \\ literal";
// Block hashes are lower-case hex, as the core makes them.
constexpr std::string_view kHash = "0123456789abcdef";

proxy::providers::OpenAIShim make_openai() {
  proxy::providers::OpenAIShim::Options o;
  o.token_count = [](std::string_view text) { return static_cast<std::int64_t>(text.size() / 4); };
  o.router = proxy::providers::local_route_model;
  o.clock = &fixed_clock();
  return proxy::providers::OpenAIShim("https://up.example", std::move(o));
}

// `direct`: the body as parse_json reads `raw` itself (UTF-8 text), if it
// does.
void through(const proxy::providers::ProviderShim& shim, const Json& body, std::string_view raw,
             const std::optional<Json>& direct) {
  proxy::providers::ParsedRequest parsed;
  try {
    parsed = shim.parse_request(body);
  } catch (const proxy::providers::ShapeError&) {
    return;  // refused with 400
  }
  proxy::providers::ParsedRequest placed;
  try {
    placed = shim.inject_context(parsed, kBlock, kHash);
  } catch (const proxy::providers::ShapeError&) {
    return;
  }
  const Json out = shim.serialize_request(placed);
  const std::string wire = common::dumps(out);
  FUZZ_CHECK(common::parse_json(wire) == out, "forwarded bytes read back as the forwarded body");
  if (direct) {
    const auto member = [&](std::string_view key) -> const Json* {
      const auto it = direct->find(std::string(key));
      return it == direct->end() ? nullptr : &*it;
    };
    if (const auto spliced = common::splice_json_object(raw, out, member, common::json_style::compact))
      FUZZ_CHECK(common::parse_json_sorted(*spliced) == common::parse_json_sorted(wire),
                 "the spliced bytes read back as the forwarded body");
  }
  const Json again = shim.serialize_request(shim.inject_context(placed, kBlock, kHash));
  FUZZ_CHECK(common::dumps(again) == wire, "placing the same block twice changes nothing");
}

// The chat road's way with the OpenAI shim: the client's messages taken
// over, the block placed twice (the second time the block is there), a delta
// after it; the splice told of the changes reads back as the rewrite, and
// undoing them gives the client's own messages.
void taken_through(const proxy::providers::OpenAIShim& shim, const Json& body, std::string_view raw,
                   const std::optional<Json>& direct) {
  if (!direct) return;
  proxy::providers::ParsedRequest parsed;
  try {
    parsed = shim.take_request(Json(body));
    shim.inject_context_into(parsed, kBlock, kHash);
    shim.inject_context_into(parsed, kBlock, kHash);
  } catch (const proxy::providers::ShapeError&) {
    return;
  }
  if (!parsed.messages_taken) return;
  std::optional<proxy::providers::MessageEdit> made;
  parsed.messages = proxy::providers::append_delta_to_messages(std::move(parsed.messages), kHash, "fedcba", std::nullopt,
                                                               fixed_clock(), &made);
  if (made) parsed.message_edits.push_back(std::move(*made));
  const common::JsonArrayEdit edit = proxy::providers::messages_array_edit(parsed.message_edits);
  const Json out = shim.serialize_request(parsed);
  const std::string wire = common::dumps(out);
  const auto member = [&](std::string_view key) -> const Json* {
    const auto it = direct->find(std::string(key));
    return it == direct->end() ? nullptr : &*it;
  };
  if (const auto spliced = common::splice_json_object(raw, out, member, common::json_style::compact, std::span(&edit, 1)))
    FUZZ_CHECK(common::parse_json_sorted(*spliced) == common::parse_json_sorted(wire),
               "the splice told of the changes reads back as the forwarded body");
  FUZZ_CHECK(proxy::providers::undo_message_edits(parsed.messages, parsed.message_edits) == body.at("messages"),
             "undoing the changes gives the client's messages");
}

// What `dumps` writes in `style`, or "error" when it refuses.
std::string written(const Json& value, const common::JsonStyle& style) {
  try {
    return common::dumps(value, style);
  } catch (const common::JsonEncodeError&) {
    return "error";
  }
}

// Large bodies are read with long arrays of scalars packed; with a threshold
// of 2 the small inputs here hold packed arrays too. Either reading accepts
// the same texts and writes the same bytes in every style.
void packed_reads_as_plain(std::string_view text) {
  Json plain, packed;
  bool plain_ok = true, packed_ok = true;
  try {
    plain = common::parse_json(text);
  } catch (const common::JsonDecodeError&) {
    plain_ok = false;
  }
  try {
    packed = common::parse_json(text, common::JsonParseOptions{.pack_arrays_from = 2});
  } catch (const common::JsonDecodeError&) {
    packed_ok = false;
  }
  FUZZ_CHECK(plain_ok == packed_ok, "packing accepts what the plain reader accepts");
  if (!plain_ok) return;
  for (const auto& style : {common::json_style::compact, common::json_style::canonical, common::json_style::standard,
                            common::json_style::indent2_sorted})
    FUZZ_CHECK(written(packed, style) == written(plain, style), "a packed array writes as the array");
  common::unpack_arrays(packed);
  FUZZ_CHECK(written(packed, common::json_style::standard) == written(plain, common::json_style::standard),
             "an unpacked array is the array");
}

// Same type at every node, and the same text (floats are compared by text:
// NaN is no equal of itself).
template <class J>
bool same(const J& a, const J& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (!a.is_structured()) {
    return (a.is_number_float() || a == b) && common::dumps(a, common::json_style::compact) ==
                                                   common::dumps(b, common::json_style::compact);
  }
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (a.is_object() && ia.key() != ib.key()) return false;
    if (!same(*ia, *ib)) return false;
  }
  return true;
}

void plain_reads_as_general(std::string_view text) {
  for (const auto& options : {common::JsonParseOptions{}, common::json_parse::strict,
                              common::JsonParseOptions{.pack_arrays_from = 2}}) {
    const auto fast = common::json_readers::read_plain(text, options);
    if (!fast) continue;
    Json slow;
    try {
      slow = common::json_readers::read_general(text, options);
    } catch (const common::JsonDecodeError&) {
      FUZZ_CHECK(false, "the general reader accepts what the plain reader takes");
    }
    FUZZ_CHECK(same(*fast, slow), "the plain reader gives the general reader's value");
  }
  if (const auto fast = common::json_readers::read_plain_sorted(text)) {
    nlohmann::json slow;
    try {
      slow = common::json_readers::read_general_sorted(text);
    } catch (const common::JsonDecodeError&) {
      FUZZ_CHECK(false, "the general reader accepts what the plain reader takes (sorted)");
    }
    FUZZ_CHECK(same(*fast, slow), "the plain reader gives the general reader's value (sorted)");
  }
}

// The object whose members are keyed by the input's bytes taken in pairs
// (up to 65,536 distinct keys, many repeated), each member's value its
// place; read plain, through the general reader (a NaN member at the end
// sends it there) and with packing.
void large_object_keeps_first_place_and_last_value(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  std::string text = "{";
  std::vector<std::string> order;
  std::unordered_map<std::string, std::size_t> last;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const std::string key = "k" + std::to_string(data[i] * 256u + data[i + 1]);
    if (!last.count(key)) order.push_back(key);
    last[key] = i;
    text += (i ? ",\"" : "\"") + key + "\":" + std::to_string(i);
  }
  for (const bool general : {false, true}) {
    const std::string doc = text + (general ? ",\"nan\":NaN}" : "}");
    for (const auto& options : {common::JsonParseOptions{}, common::JsonParseOptions{.pack_arrays_from = 2}}) {
      const Json value = common::parse_json(doc, options);
      FUZZ_CHECK(value.size() == order.size() + (general ? 1 : 0), "every distinct key once");
      std::size_t at = 0;
      for (const auto& [key, item] : value.items()) {
        if (at == order.size()) break;
        FUZZ_CHECK(key == order[at], "a key stays at its first place");
        FUZZ_CHECK(item == last[key], "a key takes its last value");
        ++at;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  large_object_keeps_first_place_and_last_value(data, size);
  plain_reads_as_general(raw);
  packed_reads_as_plain(raw);
  Json body;
  try {
    body = proxy::server::decode_json_body(raw);
  } catch (const common::net::HTTPException&) {
    return 0;  // refused with 400
  }
  FUZZ_CHECK(body.is_object(), "an accepted body is an object");
  static const auto openai = make_openai();
  static const proxy::providers::AnthropicShim anthropic("https://up.example", &fixed_clock());
  static const proxy::providers::OllamaShim ollama("http://up.example", &fixed_clock());
  static const proxy::providers::GeminiShim gemini("https://up.example", &fixed_clock());
  std::optional<Json> direct;
  try {
    direct = common::parse_json(raw, common::JsonParseOptions{.allow_non_finite = false});
  } catch (const common::JsonDecodeError&) {
  }
  through(openai, body, raw, direct);
  taken_through(openai, body, raw, direct);
  through(anthropic, body, raw, direct);
  through(ollama, body, raw, direct);
  through(gemini, body, raw, direct);
  try {
    auto [placed, changed] = proxy::providers::inject_instructions(body, kBlock, kHash, fixed_clock());
    auto [again, changed_again] = proxy::providers::inject_instructions(placed, kBlock, kHash, fixed_clock());
    FUZZ_CHECK(!changed_again && again == placed, "Responses instructions placed once");
    (void)changed;
    (void)proxy::providers::last_user_text(body);
    (void)common::dumps(placed);
  } catch (const proxy::providers::ShapeError&) {
  }
  return 0;
}
