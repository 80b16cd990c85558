// Properties every shim keeps, checked over a set of bodies per shim and a
// set of awkward blocks (1 MB, "$1", backslashes, marker-like text).
#include <gtest/gtest.h>


#include <functional>
#include <random>

#include "common/regex.hpp"
#include "proxy/providers/injection.hpp"
#include "proxy/providers/responses.hpp"
#include "shim_fixture.hpp"

using namespace proxy::providers;
using shimtest::wire;

namespace {

const std::string kOld = "fedcba9876543210";
const std::string kNew = "0123456789abcdef";

std::string old_block() {
  return proxy::providers::wrap_block_with_markers("old context", kOld, {}, shimtest::golden_clock());
}

struct ShimCase {
  std::string shim;
  std::string body;  // JSON text; "@OLD@" stands for a marked block with kOld
};

std::vector<ShimCase> plain_bodies() {
  return {
      {"openai", R"({"model":"m","zz":1,"messages":[{"role":"user","content":"q"}],"aa":{"y":2,"x":1},"stream":true})"},
      {"openai", R"({"messages":[{"role":"system","content":"s"},{"role":"user","content":"q"}],"top_p":0.5,"model":"m"})"},
      {"anthropic", R"({"model":"c","max_tokens":10,"messages":[{"role":"user","content":"q"}],"zz":[1,2],"system":"sys","aa":null})"},
      {"anthropic", R"({"messages":[],"metadata":{"b":1,"a":2},"model":"c"})"},
      {"ollama", R"({"model":"l","messages":[{"role":"user","content":"q"}],"options":{"b":1,"a":0},"zz":true})"},
      {"ollama", R"({"model":"l","prompt":"p","system":"s","format":"json","aa":1})"},
      {"gemini", R"({"contents":[{"role":"user","parts":[{"text":"q"}]}],"zz":1,"generationConfig":{"b":1,"a":2},"aa":[]})"},
      {"gemini", R"({"systemInstruction":{"parts":[{"text":"s"}]},"contents":[],"safetySettings":[{"b":1}]})"},
  };
}

std::vector<ShimCase> old_block_bodies() {
  return {
      {"openai", R"({"model":"m","messages":[{"role":"system","content":"lead @OLD@ tail"},{"role":"user","content":"q"}]})"},
      {"anthropic", R"({"model":"c","system":"lead @OLD@ tail","messages":[]})"},
      {"anthropic", R"({"model":"c","system":[{"type":"text","text":"@OLD@"},{"type":"text","text":"u"}],"messages":[]})"},
      {"ollama", R"({"model":"l","messages":[{"role":"user","content":"@OLD@\nq"}]})"},
      {"ollama", R"({"model":"l","prompt":"p","system":"a @OLD@ b"})"},
      {"gemini", R"({"contents":[],"systemInstruction":{"parts":[{"text":"x\n@OLD@\ny"}]}})"},
  };
}

Json body_of(const ShimCase& c) {
  std::string text = c.body;
  const std::string marker = "@OLD@";
  const std::string block = common::dumps(Json(old_block()));
  const std::string inner = block.substr(1, block.size() - 2);  // JSON-escaped, without quotes
  for (auto p = text.find(marker); p != std::string::npos; p = text.find(marker)) {
    text.replace(p, marker.size(), inner);
  }
  return common::parse_json(text);
}

ParsedRequest parse(const ProviderShim& shim, const Json& body) {
  ParsedRequest p = shim.parse_request(body);
  if (shim.name() == "gemini") stash_url_context(p, "gm", "generateContent");
  return p;
}

std::vector<std::string> awkward_blocks() {
  std::string big;
  big.reserve(1 << 20);
  while (big.size() < (1u << 20)) big += "line of context with caf\u00e9 and C:\\path\\$1 \\\\ $0 \\g<1>\n";
  return {
      "plain block",
      R"(replacement syntax: $1 $& \1 \\ \g<0> ${name} C:\Users\me\$HOME)",
      "marker-like: <!-- ty:hash=abc123 ts=x --> and <!-- ty:delta from_hash=a to_hash=b --> ty:hash=",
      big,
  };
}

std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace

TEST(ShimProperties, UnknownKeysRoundTripInOrder) {
  for (const auto& c : plain_bodies()) {
    SCOPED_TRACE(c.shim + " " + c.body);
    auto shim = shimtest::make_shim(c.shim);
    const Json body = common::parse_json(c.body);
    const Json out = shim->serialize_request(parse(*shim, body));
    // The client's keys that the shim does not own keep their relative order and value.
    std::vector<std::string> in_keys, out_keys;
    for (auto it = body.begin(); it != body.end(); ++it) {
      if (it.key() == "aa" || it.key() == "zz" || it.key() == "metadata" || it.key() == "options" ||
          it.key() == "generationConfig" || it.key() == "safetySettings" || it.key() == "top_p" ||
          it.key() == "format" || it.key() == "max_tokens") {
        in_keys.push_back(it.key());
        ASSERT_TRUE(out.contains(it.key()));
        EXPECT_EQ(wire(out[it.key()]), wire(it.value()));
      }
    }
    for (auto it = out.begin(); it != out.end(); ++it) {
      if (std::find(in_keys.begin(), in_keys.end(), it.key()) != in_keys.end()) out_keys.push_back(it.key());
    }
    EXPECT_EQ(out_keys, in_keys);
  }
}

TEST(ShimProperties, PlacingTwiceChangesNothingAndInputStaysUntouched) {
  for (const auto& block : awkward_blocks()) {
    for (const auto& c : plain_bodies()) {
      SCOPED_TRACE(c.shim + " " + c.body + " block " + block.substr(0, 30));
      auto shim = shimtest::make_shim(c.shim);
      const Json body = common::parse_json(c.body);
      const ParsedRequest parsed = parse(*shim, body);
      const std::string parsed_before = wire(shim->serialize_request(parsed));
      const ParsedRequest once = shim->inject_context(parsed, block, kNew);
      const ParsedRequest twice = shim->inject_context(once, block, kNew);
      const std::string once_wire = wire(shim->serialize_request(once));
      EXPECT_EQ(wire(shim->serialize_request(twice)), once_wire);
      EXPECT_EQ(wire(shim->serialize_request(parsed)), parsed_before) << "inject changed its input";
      EXPECT_EQ(wire(body), c.body) << "parse changed its input";
      EXPECT_NE(once_wire.find("ty:hash=" + kNew), std::string::npos);
      // The block text is carried character for character.
      const std::string escaped = wire(Json(block));
      EXPECT_NE(once_wire.find(escaped.substr(1, std::min<std::size_t>(escaped.size() - 2, 4096))),
                std::string::npos);
    }
  }
}

TEST(ShimProperties, ReplaceLeavesExactlyOneMarkedBlock) {
  for (const auto& block : awkward_blocks()) {
    for (const auto& c : old_block_bodies()) {
      SCOPED_TRACE(c.shim + " " + c.body + " block " + block.substr(0, 30));
      auto shim = shimtest::make_shim(c.shim);
      const Json body = body_of(c);
      const std::string body_before = wire(body);
      const ParsedRequest parsed = parse(*shim, body);
      const ParsedRequest out = shim->inject_context(parsed, block, kNew);
      const std::string w = wire(shim->serialize_request(out));
      EXPECT_EQ(count(w, "ty:hash=" + kOld), 0u);
      EXPECT_EQ(count(w, "<!-- ty:hash=" + kNew), 1u);
      EXPECT_EQ(count(w, std::string(proxy::providers::MARKER_CLOSE)), 1u);
      // The client's own text around the old block survives.
      for (const char* piece : {"lead", "tail", "\\nq", "\"u\"", "a ", " b", "x\\n", "\\ny"}) {
        if (body_before.find(piece) != std::string::npos) {
          EXPECT_NE(w.find(piece), std::string::npos) << piece;
        }
      }
      EXPECT_EQ(wire(body), body_before);
    }
  }
}

TEST(ShimProperties, ResponsesInstructionsKeepTheSameProperties) {
  const std::string old = old_block();
  const Json bodies[] = {
      Json{{"instructions", "be terse"}, {"zz", 1}, {"aa", 2}},
      Json{{"instructions", "pre " + old + " post"}},
      Json{{"instructions", Json::array({Json{{"role", "developer"}, {"content", "k " + old}}})}},
      Json{{"input", "q"}},
  };
  for (const auto& block : awkward_blocks()) {
    for (const auto& body : bodies) {
      SCOPED_TRACE(wire(body).substr(0, 80));
      const std::string before = wire(body);
      auto [once, changed] = inject_instructions(body, block, kNew, shimtest::golden_clock());
      auto [twice, changed2] = inject_instructions(once, block, kNew, shimtest::golden_clock());
      EXPECT_TRUE(changed);
      EXPECT_FALSE(changed2);
      EXPECT_EQ(wire(twice), wire(once));
      EXPECT_EQ(wire(body), before);
      const std::string w = wire(once);
      EXPECT_EQ(count(w, "ty:hash=" + kOld), 0u);
      EXPECT_EQ(count(w, "<!-- ty:hash=" + kNew), 1u);
      if (before.find("post") != std::string::npos) {
        EXPECT_NE(w.find("post"), std::string::npos);
      }
    }
  }
}

// The forms that spare copies (a body taken over, a block placed into the
// record itself, a record taken over by serialisation) give the bytes of the
// plain forms, for every shim and block, fresh and replacing.
TEST(ShimProperties, OwnedAndInPlaceFormsGiveThePlainBytes) {
  std::vector<ShimCase> cases = plain_bodies();
  for (const auto& c : old_block_bodies()) cases.push_back(c);
  for (const auto& block : awkward_blocks()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.shim + " " + c.body + " block " + block.substr(0, 30));
      auto shim = shimtest::make_shim(c.shim);
      const ParsedRequest parsed = parse(*shim, body_of(c));
      const std::string plain = wire(shim->serialize_request(shim->inject_context(parsed, block, kNew)));
      ParsedRequest in_place = parsed;
      shim->inject_context_into(in_place, block, kNew);
      EXPECT_EQ(wire(shim->serialize_request(in_place)), plain);
      // The shims that also take a body, or a record, over.
      auto check_owned_forms = [&](const auto& owner) {
        Json body = body_of(c);
        const ParsedRequest owned = owner.parse_request(std::move(body));
        EXPECT_EQ(wire(owned.raw_body), wire(parsed.raw_body));
        EXPECT_EQ(wire(owner.serialize_request(owned)), wire(owner.serialize_request(parsed)));
        EXPECT_EQ(wire(owner.serialize_request(std::move(in_place))), plain);
      };
      if (c.shim == "anthropic") check_owned_forms(static_cast<const AnthropicShim&>(*shim));
      if (c.shim == "openai") check_owned_forms(static_cast<const OpenAIShim&>(*shim));
    }
  }
}

// Whether the forwarded body holds a text is read from the record without
// writing the body; on random records (members of `extra` that take the
// place of the shim's own, the never-forwarded routing record, nested
// values, an `extra` that cannot be written) it must agree with a look
// through the written body.
TEST(ShimProperties, HoldsTextAgreesWithTheWrittenBody) {
  const OpenAIShim openai("https://up.example");
  const AnthropicShim anthropic("https://up.example");
  std::mt19937 rng(4848);
  const std::vector<std::string> words = {"ab", "ty:hash=ab", "model", "messages", "tools", "stream", "system", "x", ""};
  auto word = [&] { return words[rng() % words.size()] + words[rng() % words.size()]; };
  std::function<Json(int)> value = [&](int depth) -> Json {
    switch (depth > 2 ? rng() % 3 : rng() % 5) {
      case 0: return word();
      case 1: return static_cast<int>(rng() % 9);
      case 2: return nullptr;
      case 3: {
        Json a = Json::array();
        for (unsigned k = rng() % 3; k > 0; --k) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        for (unsigned k = rng() % 3; k > 0; --k) o[word()] = value(depth + 1);
        return o;
      }
    }
  };
  const std::vector<std::string> own_keys = {"model", "messages", "tools", "stream", "system",
                                             std::string(RUNG2_ROUTE_META), "top_p"};
  for (int round = 0; round < 3000; ++round) {
    ParsedRequest parsed;
    parsed.model = word();
    for (unsigned k = rng() % 3; k > 0; --k) parsed.messages.push_back(value(1));
    for (unsigned k = rng() % 2; k > 0; --k) parsed.tools.push_back(value(1));
    if (rng() % 2) parsed.system = value(1);
    parsed.stream = rng() % 2 == 0;
    for (unsigned k = rng() % 3; k > 0; --k)
      parsed.extra[rng() % 2 ? own_keys[rng() % own_keys.size()] : word()] = value(1);
    if (round % 50 == 0) parsed.extra = round % 100 == 0 ? Json() : Json::array({1});
    for (const ProviderShim* shim : {static_cast<const ProviderShim*>(&openai), static_cast<const ProviderShim*>(&anthropic)}) {
      for (const std::string needle : {"ty:hash=ab", "ab", "model", "stream", "tools", "system", "xx"}) {
        SCOPED_TRACE(std::string(shim->name()) + " extra " + wire(parsed.extra) + " needle " + needle);
        // A record that cannot be written holds nothing (its caller reads a
        // refusal to write it as no).
        bool written_holds = false;
        try {
          written_holds = shim->ProviderShim::serialized_request_holds(parsed, needle);
        } catch (const std::exception&) {
        }
        bool holds = false;
        try {
          holds = shim->serialized_request_holds(parsed, needle);
        } catch (const std::exception&) {
        }
        ASSERT_EQ(holds, written_holds);
      }
    }
  }
}

// Placing the block while telling whether the record held the hash text
// before gives what the two steps apart give: the same answer, the same
// record, the same refusal. Random records mix the current block, an old
// one, the bare hash text and marker-like text into text and array
// contents, other members of the messages, the model, tools and `extra`
// (which may take the messages' place, or be unwritable).
TEST(ShimProperties, PlacingWhileLookingForTheHashAgreesWithTheStepsApart) {
  const auto openai = shimtest::make_shim("openai");
  const auto anthropic = shimtest::make_shim("anthropic");
  const std::string current = wrap_block_with_markers("ctx", kNew, {}, shimtest::golden_clock());
  const std::vector<std::string> texts = {
      "q", "ty:hash=" + kNew, "ty:hash=" + kOld, old_block(), current, "<!--", "<!-- ty:hash=" + kNew,
      "a: b", "<!-- ty:hash=zz -->", "\xc2\xa0", std::string(300, ':'), ""};
  std::mt19937 rng(5151);
  auto text = [&] {
    std::string t;
    for (unsigned k = 1 + rng() % 3; k > 0; --k) t += texts[rng() % texts.size()];
    return t;
  };
  auto content = [&]() -> Json {
    switch (rng() % 5) {
      case 0: return Json::array({Json{{"type", "text"}, {"text", text()}}, Json{{"type", "image"}, {"url", text()}}});
      case 1: return nullptr;
      default: return text();
    }
  };
  auto message = [&]() -> Json {
    if (rng() % 10 == 0) return text();
    Json m = Json::object();
    if (rng() % 2) m[rng() % 4 ? "role" : text()] = rng() % 3 ? "user" : "system";
    if (rng() % 8) m["content"] = content();
    if (rng() % 4 == 0) m["name"] = text();
    return m;
  };
  for (int round = 0; round < 3000; ++round) {
    ParsedRequest parsed;
    parsed.model = rng() % 5 ? "m" : text();
    parsed.messages = Json::array();
    for (unsigned k = rng() % 4; k > 0; --k) parsed.messages.push_back(message());
    if (round % 97 == 0) parsed.messages = text();
    if (rng() % 4 == 0) parsed.tools.push_back(Json{{"description", text()}});
    parsed.stream = rng() % 2 == 0;
    if (rng() % 3 == 0) parsed.extra[rng() % 4 ? "top_p" : "messages"] = rng() % 2 ? Json(text()) : Json::array();
    if (rng() % 6 == 0) parsed.extra[std::string(RUNG2_ROUTE_META)] = text();
    if (round % 50 == 0) parsed.extra = round % 100 == 0 ? Json() : Json::array({1});
    for (const ProviderShim* shim : {openai.get(), anthropic.get()}) {
      SCOPED_TRACE(std::string(shim->name()) + " " + wire(parsed.messages) + " extra " + wire(parsed.extra));
      ParsedRequest apart = parsed, together = parsed;
      // What a client would have sent: its bytes, with every "y" of them
      // written as an escape in every other round.
      std::string client_text;
      try {
        client_text = wire(shim->serialize_request(parsed));
      } catch (const std::exception&) {
      }
      if (round % 2) {
        std::string escaped;
        for (const char c : client_text) escaped += c == 'y' ? std::string("\\u0079") : std::string(1, c);
        client_text = std::move(escaped);
      }
      // Told that the client's bytes hold no block key where they do not.
      ParsedRequest told = parsed;
      told.client_text_free_of_hash_key = !client_text.empty() && !client_text_may_hold_hash_key(client_text);
      bool held_apart = false, threw_apart = false, held_together = false, threw_together = false;
      try {
        held_apart = shim->serialized_request_holds(apart, "ty:hash=" + kNew);
      } catch (const std::exception&) {
      }
      try {
        shim->inject_context_into(apart, "ctx", kNew);
      } catch (const std::exception&) {
        threw_apart = true;
      }
      try {
        held_together = shim->inject_context_into_held(together, "ctx", kNew);
      } catch (const std::exception&) {
        threw_together = true;
      }
      bool held_told = false, threw_told = false;
      try {
        held_told = shim->inject_context_into_held(told, "ctx", kNew);
      } catch (const std::exception&) {
        threw_told = true;
      }
      ASSERT_EQ(threw_together, threw_apart);
      ASSERT_EQ(threw_told, threw_apart);
      if (threw_apart) continue;
      EXPECT_EQ(held_together, held_apart);
      EXPECT_EQ(held_told, held_apart);
      EXPECT_EQ(wire(together.messages), wire(apart.messages));
      EXPECT_EQ(wire(told.messages), wire(apart.messages));
      std::string written_apart, written_together;
      try {
        written_apart = wire(shim->serialize_request(apart));
      } catch (const std::exception&) {
      }
      try {
        written_together = wire(shim->serialize_request(together));
      } catch (const std::exception&) {
      }
      EXPECT_EQ(written_together, written_apart);
    }
  }
}
