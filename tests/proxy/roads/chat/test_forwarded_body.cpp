// The Chat Completions body as it goes upstream: the client's own bytes with
// the road's changes spliced in must mean exactly what writing the changed
// body anew means, on the roads' own request bodies and on bodies written
// every awkward way; and a client that sends back what was forwarded (the
// block then in place) gets its bytes forwarded unchanged, so a provider's
// prompt cache sees the same prefix turn after turn.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/json_text.hpp"
#include "common/timefmt.hpp"
#include "proxy/providers/openai.hpp"
#include "proxy/roads/chat/chat_completions.hpp"
#include "proxy/server/body_reader.hpp"
#include "proxy/server/kept_messages.hpp"

using nlohmann::ordered_json;

namespace {

const std::string kHash = "abc123def456";
const std::string kBlock = "PROJECT STATE\nsrc/app.py: main \"entry\" \\ C:\\path $1 \xC3\xA9";

struct Forwarded {
  std::string text;       // what goes upstream
  std::string rewritten;  // the changed body written anew
};

// The road's steps on one body: read, parse, place the block, write
// (spliced from `splice_from` bytes on).
Forwarded forward(const std::string& client_text, std::size_t splice_from = 0) {
  static const common::FixedClock clock(common::UtcTime(std::chrono::seconds(1798000000)));
  proxy::providers::OpenAIShim::Options options;
  options.clock = &clock;
  const proxy::providers::OpenAIShim shim("http://127.0.0.1:1", options);
  ordered_json body = proxy::server::decode_json_body(client_text);
  proxy::providers::ParsedRequest parsed = shim.parse_request(std::move(body));
  std::optional<ordered_json> messages;
  if (auto it = parsed.raw_body.find("messages"); it != parsed.raw_body.end()) messages = std::move(*it);
  shim.inject_context_into(parsed, kBlock, kHash);
  const ordered_json forwarded = shim.serialize_request(std::move(parsed));
  return {proxy::roads::chat_forwarded_text(client_text, forwarded, parsed.raw_body, messages ? &*messages : nullptr,
                                            splice_from),
          proxy::roads::upstream_body_text(forwarded)};
}

struct Case {
  const char* name;
  std::string body;
  // Bytes of the client's that come through as they were sent (empty where
  // the body is written anew).
  std::string kept = {};
};

}  // namespace

TEST(ForwardedChatBody, SplicedBytesParseToTheRewrittenBodyAndAResendIsForwardedUnchanged) {
  const Case cases[] = {
      {"the roads' chat body",
       R"({"model":"gpt-4o","messages":[{"role":"system","content":"You are terse."},{"role":"user","content":"Where is the entry point?"}]})",
       R"({"role":"user","content":"Where is the entry point?"}]})"},
      {"no system message, streamed, with tools",
       R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function","function":{"name":"f","parameters":{}}}]})",
       R"("tools":[{"type":"function","function":{"name":"f","parameters":{}}}]})"},
      {"written out with blanks, the model last",
       "{\n  \"temperature\" : 0.50,\n  \"messages\" : [\n    {\"content\" : \"hi\", \"role\" : \"user\"}\n  ],\n  \"model\" : \"gpt-4o\"\n}\n",
       "\"temperature\" : 0.50,\n  \"messages\" : [\n    "},
      {"escapes and unicode",
       R"({"model":"gpt-4o","messages":[{"role":"user","content":"a\tb \"q\" \\ \/ \u00e9 \ud83d\ude00 é \u2028"}]})",
       R"("a\tb \"q\" \\ \/ \u00e9 \ud83d\ude00 é \u2028"})"},
      {"nested content parts",
       R"({"model":"gpt-4o","messages":[{"role":"system","content":[{"type":"text","text":"Be terse."}]},{"role":"user","content":[{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]}]})",
       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]}]})"},
      {"the current block already there",
       R"({"model":"gpt-4o","messages":[{"role":"system","content":"<!-- ty:hash=abc123def456 ts=2026-12-17T10:00:00Z -->\nold text\n<!-- /ty -->\n\nBe terse."},{"role":"user","content":"hi"}]})",
       R"({"model":"gpt-4o","messages":[{"role":"system","content":"<!-- ty:hash=abc123def456 ts=2026-12-17T10:00:00Z -->)"},
      {"an older block there",
       R"({"model":"gpt-4o","messages":[{"role":"system","content":"<!-- ty:hash=0000 ts=2026-12-17T10:00:00Z -->\nold\n<!-- /ty -->"},{"role":"user","content":"hi"}]})",
       R"(,{"role":"user","content":"hi"}]})"},
      {"stream false, empty and null tools dropped",
       R"({"model":"gpt-4o","stream":false,"tools":[],"messages":[{"role":"user","content":"hi"}],"n":1})",
       R"(,{"role":"user","content":"hi"}],"n":1})"},
      {"null tools", R"({"model":"gpt-4o","tools":null,"messages":[{"role":"user","content":"hi"}]})"},
      {"no model", R"({"messages":[{"role":"user","content":"hi"}],"seed":7})"},
      {"a number for a model", R"({"model":4,"messages":[{"role":"user","content":"hi"}]})"},
      {"a key twice", R"({"model":"a","model":"gpt-4o","messages":[{"role":"user","content":"hi","content":"ho"}]})"},
      {"tool calls without a name dropped",
       R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"},{"role":"assistant","content":null,"tool_calls":[{"id":"c1","function":{"name":" "}}]},{"role":"tool","tool_call_id":"c1","content":"x"}]})"},
      {"the routing option", R"({"model":"gpt-4o","quillmere_rung2":{"enabled":false},"messages":[{"role":"user","content":"hi"}]})"},
      {"a byte order mark", "\xEF\xBB\xBF{\"model\":\"gpt-4o\",\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}]}"},
      {"numbers of every form",
       R"({"model":"gpt-4o","seed":123456789012345678901234567890,"top_p":1e0,"temperature":-0.0,"messages":[{"role":"user","content":"hi"}]})",
       R"("seed":123456789012345678901234567890,"top_p":1e0,"temperature":-0.0)"},
      {"an empty conversation", R"({"model":"gpt-4o","messages":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Forwarded first = forward(c.body);
    EXPECT_EQ(common::parse_json_sorted(first.text), common::parse_json_sorted(first.rewritten)) << first.text;
    EXPECT_NE(first.text.find(kHash), std::string::npos) << first.text;
    if (!c.kept.empty()) {
      EXPECT_NE(first.text.find(c.kept), std::string::npos) << first.text;
    }
    EXPECT_EQ(forward(c.body).text, first.text);
    // The next turn carries the block as it was forwarded.
    const Forwarded again = forward(first.text);
    EXPECT_EQ(again.text, first.text);
    EXPECT_EQ(common::parse_json_sorted(again.text), common::parse_json_sorted(again.rewritten));
  }
}

// As the road runs: a body past the size from which splicing pays keeps the
// client's bytes; a short one is written anew, the same way on every turn.
TEST(ForwardedChatBody, LargeBodiesAreSplicedAndShortOnesWrittenAnew) {
  std::string long_text;
  while (long_text.size() < proxy::roads::SPLICE_FROM_BYTES) long_text += "The loader reads each row. ";
  const std::string large = "{ \"messages\" : [{\"role\":\"user\",\"content\":\"" + long_text + "\"}], \"model\" : \"gpt-4o\" }";
  const Forwarded spliced = forward(large, proxy::roads::SPLICE_FROM_BYTES);
  EXPECT_NE(spliced.text.find("{\"role\":\"user\",\"content\":\"" + long_text + "\"}], \"model\" : \"gpt-4o\" }"),
            std::string::npos);
  EXPECT_EQ(common::parse_json_sorted(spliced.text), common::parse_json_sorted(spliced.rewritten));
  EXPECT_EQ(forward(spliced.text, proxy::roads::SPLICE_FROM_BYTES).text, spliced.text);

  const std::string small = R"({ "messages" : [{"role":"user","content":"hi"}], "model" : "gpt-4o" })";
  const Forwarded written = forward(small, proxy::roads::SPLICE_FROM_BYTES);
  EXPECT_EQ(written.text, written.rewritten);
  EXPECT_EQ(forward(written.text, proxy::roads::SPLICE_FROM_BYTES).text, written.text);
}

// The road takes the client's messages over instead of copying them and is
// told how the context step changed them: for each kind of change, the
// spliced bytes of a compactly written body are the rewrite's byte for
// byte, and the turn's record gets back the client's own messages.
TEST(ForwardedChatBody, ToldChangesSpliceAsTheRewriteWritesAndGiveBackTheClientsMessages) {
  static const common::FixedClock clock(common::UtcTime(std::chrono::seconds(1798000000)));
  proxy::providers::OpenAIShim::Options options;
  options.clock = &clock;
  const proxy::providers::OpenAIShim shim("http://127.0.0.1:1", options);
  const std::string user = R"({"role":"user","content":"Where is the entry point? \"quoted\" \\ é"})";
  struct Kind {
    const char* name;
    std::string body;
    bool delta = false;
  };
  const Kind kinds[] = {
      {"block added to the system message",
       R"({"model":"gpt-4o","messages":[{"role":"system","content":"You are terse."},)" + user + "]}"},
      {"block as a new first message", R"({"model":"gpt-4o","messages":[)" + user + R"(],"stream":true,"n":1})"},
      {"an older block replaced",
       R"({"model":"gpt-4o","messages":[{"role":"system","content":"<!-- ty:hash=0000 ts=2026-12-17T10:00:00Z -->\nold\n<!-- /ty -->"},)" +
           user + "]}"},
      {"the block in a user message replaced",
       R"({"model":"gpt-4o","messages":[{"role":"system","content":"Be terse."},{"role":"user","content":"see <!-- ty:hash=0000 ts=2026-12-17T10:00:00Z -->\nold\n<!-- /ty --> here"},)" +
           user + "]}"},
      {"a delta appended", R"({"model":"gpt-4o","messages":[{"role":"system","content":"s"},)" + user + "]}", true},
      {"nothing changed, the block already there",
       R"({"model":"gpt-4o","messages":[{"role":"system","content":"<!-- ty:hash=abc123def456 ts=2026-12-17T10:00:00Z -->\nx\n<!-- /ty -->"},)" +
           user + "]}"},
      {"system content as parts",
       R"({"model":"gpt-4o","messages":[{"role":"system","content":[{"type":"text","text":"Be terse."}]},)" + user + "]}"},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const ordered_json client = common::parse_json(kind.body);
    for (const bool keep_body : {true, false}) {
      proxy::providers::ParsedRequest parsed = shim.take_request(common::parse_json(kind.body));
      ASSERT_TRUE(parsed.messages_taken);
      if (kind.delta) {
        std::optional<proxy::providers::MessageEdit> made;
        parsed.messages = proxy::providers::append_delta_to_messages(std::move(parsed.messages), "0000", kHash,
                                                                     std::string_view("changed"), clock, &made);
        ASSERT_TRUE(made);
        parsed.message_edits.push_back(std::move(*made));
      } else {
        shim.inject_context_into(parsed, kBlock, kHash);
      }
      const ordered_json placed = parsed.messages;
      proxy::roads::ForwardedChat out = proxy::roads::forward_chat(shim, std::move(parsed), kind.body, nullptr, keep_body, 0);
      const std::string text = std::move(out.text).joined();
      if (keep_body) {
        EXPECT_EQ(text, proxy::roads::upstream_body_text(out.body));
        EXPECT_EQ(out.body["messages"], placed);
        ASSERT_TRUE(out.client_edits);
        EXPECT_EQ(proxy::providers::undo_message_edits(out.body["messages"], *out.client_edits), client["messages"]);
      } else {
        ordered_json rewritten = out.body;
        rewritten["messages"] = placed;
        EXPECT_EQ(text, proxy::roads::upstream_body_text(rewritten));
        ASSERT_TRUE(out.client_messages);
        EXPECT_EQ(*out.client_messages, client["messages"]);
      }
    }
  }
}

// A tool history the shim must repair is its own copy: the client's list
// stays in the body for the record, and the forwarded one lacks the call.
TEST(ForwardedChatBody, ARepairedToolHistoryIsCopiedNotTaken) {
  const proxy::providers::OpenAIShim shim("http://127.0.0.1:1");
  const std::string body =
      R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"},{"role":"assistant","content":null,"tool_calls":[{"id":"c1","function":{"name":" "}}]},{"role":"tool","tool_call_id":"c1","content":"x"}]})";
  const ordered_json client = common::parse_json(body);
  proxy::providers::ParsedRequest parsed = shim.take_request(common::parse_json(body));
  EXPECT_FALSE(parsed.messages_taken);
  EXPECT_EQ(parsed.raw_body["messages"], client["messages"]);
  EXPECT_EQ(parsed.messages, ordered_json::array({client["messages"][0]}));
}

// A body written whole sends the kept literal of the block it placed: sent
// again and again, or between others, its bytes stay those of the body
// written anew.
TEST(ForwardedChatBody, ARecurringBlockIsSentAsWrittenWithTheSameBytes) {
  static const common::FixedClock clock(common::UtcTime(std::chrono::seconds(1798000000)));
  proxy::providers::OpenAIShim::Options options;
  options.clock = &clock;
  const proxy::providers::OpenAIShim shim("http://127.0.0.1:1", options);
  const std::string with_system =
      R"({"model":"gpt-4o","messages":[{"role":"system","content":"You are terse."},{"role":"user","content":"Where? \"q\" é"}]})";
  const std::string without_system = R"({"model":"gpt-4o","messages":[{"role":"user","content":"Hello"}],"n":1})";
  for (const std::string* body : {&with_system, &with_system, &with_system, &without_system, &without_system,
                                  &with_system, &without_system, &with_system}) {
    proxy::providers::ParsedRequest parsed = shim.take_request(common::parse_json(*body));
    shim.inject_context_into(parsed, kBlock, kHash);
    const ordered_json placed = parsed.messages;
    proxy::roads::ForwardedChat out = proxy::roads::forward_chat(shim, std::move(parsed), *body, nullptr, false);
    ordered_json rewritten = out.body;
    rewritten["messages"] = placed;
    EXPECT_EQ(std::move(out.text).joined(), proxy::roads::upstream_body_text(rewritten)) << *body;
  }
}

// A body past the splice size goes upstream as the client's bytes with the
// block's message added before them: cut that message out and what is left
// is what the client sent, byte for byte, whatever its system message, its
// layout or its members ("stream": false included).
TEST(ForwardedChatBody, ALargeBodyIsTheClientsBytesOutsideTheBlock) {
  static const common::FixedClock clock(common::UtcTime(std::chrono::seconds(1798000000)));
  proxy::providers::OpenAIShim::Options options;
  options.clock = &clock;
  const proxy::providers::OpenAIShim shim("http://127.0.0.1:1", options);
  std::string long_text;
  while (long_text.size() < proxy::roads::SPLICE_FROM_BYTES) long_text += "The loader reads each row. ";
  const std::string user = R"({"role":"user","content":")" + long_text + R"("})";
  const std::pair<const char*, std::string> bodies[] = {
      {"stream false", R"({"model":"gpt-4o","stream":false,"messages":[{"role":"system","content":"Be terse."},)" + user + "]}"},
      {"stream null and a seed", R"({"model":"gpt-4o","messages":[)" + user + R"(],"stream":null,"seed":7})"},
      {"a system message with escapes",
       R"({"model":"gpt-4o","messages":[{"role":"system","content":"Caf\u00e9 \/ \"x\" \ud83d\ude00 \u2028 tab\there"},)" + user +
           R"(],"stream":false})"},
      {"system content as parts",
       R"({"model":"gpt-4o","messages":[{"role":"system","content":[{"type":"text","text":"Be terse."},{"type":"text","text":"\u00e9"}]},)" +
           user + "]}"},
      {"written out with blanks",
       "{\n  \"model\" : \"gpt-4o\",\n  \"stream\" : false,\n  \"messages\" : [\n    {\"role\" : \"system\", \"content\" : \"Be terse.\"},\n    " +
           user + "\n  ]\n}\n"},
      {"streamed with tools and no system message",
       R"({"stream":true,"model":"gpt-4o","tools":[{"type":"function","function":{"name":"f","parameters":{}}}],"messages":[)" + user +
           R"(],"stream_options":{"include_usage":true}})"},
  };
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    proxy::providers::ParsedRequest parsed = shim.take_request(common::parse_json(body));
    shim.inject_context_into(parsed, kBlock, kHash);
    proxy::roads::ForwardedChat out = proxy::roads::forward_chat(shim, std::move(parsed), body, nullptr, false);
    std::string text = std::move(out.text).joined();
    const std::string open = R"({"role":"system","content":"<!-- ty:hash=)" + kHash;
    const std::size_t start = text.find(open);
    ASSERT_NE(start, std::string::npos) << text.substr(0, 400);
    const std::string close = R"(<!-- /ty -->"},)";
    const std::size_t end = text.find(close, start);
    ASSERT_NE(end, std::string::npos) << text.substr(0, 400);
    text.erase(start, end + close.size() - start);
    EXPECT_EQ(text, body);
  }
}

// The body's bytes are looked through for the block's key only where they
// are new: wherever the key (or an escape that could spell one of its
// characters) stands in what the later request adds, before its messages,
// after them, or in elements taken over from a read that held one, it is
// found as a look at the whole text finds it.
TEST(ForwardedChatBody, TheKeyIsLookedForInWhatIsNewAndFoundWhereverItIs) {
  const std::string pad(proxy::server::KEPT_MESSAGES_FROM_BYTES, 'x');
  const std::string a = R"({"role":"system","content":"Be terse. \"q\" \\ done"})";
  const std::string b = R"({"role":"user","content":"Where are the rows written?"})";
  const std::string keyed = R"({"role":"user","content":"<!-- ty:hash=abc -->"})";
  const std::string escaped = R"({"role":"user","content":"<!-- t\u0079:hash=abc -->"})";
  auto body = [&](const std::string& messages, const std::string& before = "", const std::string& after = "") {
    return R"({"metadata":{"note":")" + pad + R"("},"model":"m",)" + before + R"("messages":)" + messages + after + "}";
  };
  struct KeyCase {
    const char* name;
    std::string earlier, later;
  };
  const KeyCase cases[] = {
      {"none anywhere", body("[" + a + "," + b + "]"), body("[" + a + "," + b + "," + b + "]")},
      {"in a new message", body("[" + a + "," + b + "]"), body("[" + a + "," + b + "," + keyed + "]")},
      {"escaped in a new message", body("[" + a + "," + b + "]"), body("[" + a + "," + b + "," + escaped + "]")},
      {"before the messages", body("[" + a + "," + b + "]"), body("[" + a + "," + b + "," + b + "]", R"("user":"ty:hash=1",)")},
      {"after the messages", body("[" + a + "," + b + "]"), body("[" + a + "," + b + "," + b + "]", "", R"(,"n":"ty:hash=1")")},
      {"in a message taken over", body("[" + a + "," + keyed + "]"), body("[" + a + "," + keyed + "," + b + "]")},
      {"escaped in a message taken over", body("[" + escaped + "," + b + "]"), body("[" + escaped + "," + b + "," + b + "]")},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    proxy::server::clear_kept_messages();
    for (const std::string* text : {&c.earlier, &c.later}) {
      auto owner = std::make_shared<std::string>(*text);
      proxy::server::JsonBody read;
      read.text = *owner;
      static const proxy::server::BodyDecode decode = [](const std::string& t) {
        return proxy::server::decode_json_body(t);
      };
      read.value = proxy::server::decode_reusing(*owner, decode, read.messages_read);
      const bool found = proxy::roads::body_may_hold_hash_key(read);
      EXPECT_EQ(found, proxy::providers::client_text_may_hold_hash_key(*text));
      if (text == &c.later) { EXPECT_GT(read.messages_read.reused, 0u) << "the later read took messages over"; }
      // As the road keeps them: with what the look found.
      read.messages_read.free_of_hash_key = !found;
      proxy::server::keep_messages(owner, *owner, std::move(read.messages_read), std::move(read.value["messages"]));
    }
  }
  proxy::server::clear_kept_messages();
}
