// A conversation's next request takes over the messages a request before it
// read where its text repeats them: whatever the two texts are, the value
// (or the refusal) is the one a whole read of the text gives.
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "common/hashing.hpp"
#include "common/json_splice.hpp"
#include "common/net/http_exception.hpp"
#include "common/pytext.hpp"
#include "proxy/server/body_reader.hpp"
#include "proxy/server/kept_messages.hpp"

namespace {

using Json = nlohmann::ordered_json;
using proxy::server::MessagesRead;

const proxy::server::BodyDecode& plain_decode() {
  static const proxy::server::BodyDecode decode = [](const std::string& text) {
    return proxy::server::decode_json_body(text);
  };
  return decode;
}

// The whole read of `text`: its value, or its refusal's words.
std::string whole_read(const std::string& text) {
  try {
    return proxy::server::decode_json_body(text).dump();
  } catch (const common::net::HTTPException& e) {
    return std::string("refused: ") + e.what();
  }
}

struct Read {
  std::string outcome;
  std::size_t reused = 0;
  std::vector<std::optional<proxy::memory_client::TextDigest>> digests;
  std::size_t array_begin = MessagesRead::NONE;
  std::vector<std::size_t> ends, members, value_members;
};

// The ends (from the array's '[') and member counts of the elements of the
// array at `begin` of `text`, read one by one.
std::pair<std::vector<std::size_t>, std::vector<std::size_t>> spans_of(const std::string& text, std::size_t begin) {
  std::vector<std::size_t> ends, members;
  for (std::size_t at = begin + 1;;) {
    while (at < text.size() && (text[at] == ' ' || text[at] == ',' || text[at] == '\n')) ++at;
    if (at >= text.size() || text[at] == ']') break;
    std::size_t within = 0;
    const std::size_t end = common::json_value_end(text, at, within);
    ends.push_back(end - begin);
    members.push_back(within);
    at = end;
  }
  return {ends, members};
}

// `text` read through the store; its messages kept again when it was read.
Read reusing_read(const std::string& text) {
  auto owner = std::make_shared<std::string>(text);
  MessagesRead read;
  Read out;
  try {
    Json value = proxy::server::decode_reusing(*owner, plain_decode(), read);
    out.outcome = value.dump();
    out.reused = read.reused;
    out.digests = read.digests;
    out.array_begin = read.array_begin;
    out.ends = read.ends;
    out.members = read.members;
    out.value_members = read.value_members;
    if (auto messages = value.find("messages"); messages != value.end())
      proxy::server::keep_messages(owner, *owner, std::move(read), std::move(*messages));
  } catch (const common::net::HTTPException& e) {
    out.outcome = std::string("refused: ") + e.what();
  }
  return out;
}

const std::string kA = R"({"role":"system","content":"Be terse. \u00e9 \"quoted\" \\ done"})";
const std::string kB = R"({"role":"user","content":"Where are the rows written?","name":"dev"})";
const std::string kC = R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a.py\"}"}}]})";
const std::string kD = R"({"role":"tool","tool_call_id":"c1","content":"def a():\n    return 1\n"})";

// A body large enough for its messages to be kept.
std::string body(const std::string& messages, const std::string& before = R"("model":"gpt-4o",)",
                 const std::string& after = R"(,"temperature":0.5)") {
  static const std::string pad =
      R"("metadata":{"note":")" + std::string(proxy::server::KEPT_MESSAGES_FROM_BYTES, 'x') + R"("},)";
  return "{" + pad + before + R"("messages":)" + messages + after + "}";
}

struct Case {
  const char* name;
  std::string earlier, later;
  std::size_t reused;  // of the later read
};

}  // namespace

TEST(KeptMessages, ALaterReadTakesOverWhatItRepeatsAndReadsAsTheWholeText) {
  const std::vector<Case> cases = {
      {"grown by two turns", body("[" + kA + "," + kB + "]"), body("[" + kA + "," + kB + "," + kC + "," + kD + "]"), 2},
      {"sent again as it was", body("[" + kA + "," + kB + "]"), body("[" + kA + "," + kB + "]"), 2},
      {"shortened", body("[" + kA + "," + kB + "," + kC + "]"), body("[" + kA + "," + kB + "]"), 2},
      {"an earlier message edited", body("[" + kA + "," + kB + "," + kC + "]"),
       body("[" + kA + R"(,{"role":"user","content":"Where are the rows read?","name":"dev"},)" + kC + "]"), 1},
      {"the first message edited", body("[" + kA + "," + kB + "]"), body(R"([{"role":"system","content":"x"},)" + kB + "]"),
       0},
      {"blanks and lines between elements", body("[ " + kA + " ,\n  " + kB + "\n]"),
       body("[ " + kA + " ,\n  " + kB + " ,\n  " + kC + "\n]"), 2},
      {"other members around and after", body("[" + kA + "]", R"("model":"m","stream":false,"n":[1,{"a":"]"}],)"),
       body("[" + kA + "," + kB + "]", R"("model":"m2","stream":true,"n":[1,{"a":"]"}],)", R"(,"tools":[{"x":"[,"}])"),
       1},
      {"numbers whose text goes on", body("[1,2]"), body("[1,23]"), 0},
      {"emptied", body("[" + kA + "," + kB + "]"), body("[]"), 0},
      {"a later member of the same name", body("[" + kA + "]"), body("[" + kA + "," + kB + "]", R"("model":"m",)", R"(,"messages":[])"), 0},
      {"an escaped key before the messages", body("[" + kA + "]", R"("mod\u0065l":"m",)"),
       body("[" + kA + "," + kB + "]", R"("mod\u0065l":"m",)"), 0},
      // Refusals: the text after what is taken over decides, as in a whole read.
      {"a comma before the end", body("[" + kA + "," + kB + "]"), body("[" + kA + "," + kB + ",]"), 0},
      {"cut short", body("[" + kA + "," + kB + "]"), body("[" + kA + "," + kB + R"(,{"role":"user")"), 0},
      {"no comma after what is taken over", body("[" + kA + "," + kB + "]"), body("[" + kA + "," + kB + " " + kC + "]"), 0},
      {"a token no provider reads", body("[" + kA + "," + kB + "]"), body("[" + kA + "," + kB + R"(,{"role":"user","n":NaN}])"), 0},
      {"trailing bytes", body("[" + kA + "," + kB + "]"), body("[" + kA + "," + kB + "," + kC + "]") + "x", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy::server::clear_kept_messages();
    const Read earlier = reusing_read(c.earlier);
    EXPECT_EQ(earlier.outcome, whole_read(c.earlier));
    EXPECT_EQ(earlier.reused, 0u);
    const Read later = reusing_read(c.later);
    EXPECT_EQ(later.outcome, whole_read(c.later));
    EXPECT_EQ(later.reused, c.reused);
    // A read that took elements over tells every element's span and members.
    if (later.reused > 0) {
      ASSERT_NE(later.array_begin, MessagesRead::NONE);
      EXPECT_EQ(c.later[later.array_begin], '[');
      const auto [ends, members] = spans_of(c.later, later.array_begin);
      EXPECT_EQ(later.ends, ends);
      EXPECT_EQ(later.members, members);
      // The values taken over come with their members, counted when kept.
      const Json value = Json::parse(later.outcome);
      ASSERT_EQ(later.value_members.size(), later.reused);
      for (std::size_t i = 0; i < later.reused; ++i)
        EXPECT_EQ(later.value_members[i], common::json_members_within(value["messages"][i])) << i;
    }
  }
  proxy::server::clear_kept_messages();
}

TEST(KeptMessages, AConversationGrownCallAfterCallReadsOnlyItsNewTurns) {
  proxy::server::clear_kept_messages();
  std::string messages = "[" + kA;
  for (int call = 1; call <= 12; ++call) {
    const std::size_t before = call == 1 ? 0 : static_cast<std::size_t>(2 * call - 2);
    messages += R"(,{"role":"user","content":"  Question )" + std::to_string(call) + R"(\n"})";
    const std::string text = body(messages + "]");
    const Read read = reusing_read(text);
    EXPECT_EQ(read.outcome, whole_read(text)) << "call " << call;
    EXPECT_EQ(read.reused, before) << "call " << call;
    // The digests handed on are those of the elements taken over, in place.
    const Json value = Json::parse(read.outcome);
    ASSERT_EQ(read.digests.size(), before);
    for (std::size_t i = 0; i < before; ++i) {
      const Json& content = value["messages"][i]["content"];
      ASSERT_TRUE(read.digests[i]) << i;
      EXPECT_EQ(*read.digests[i], proxy::memory_client::text_digest(common::strip(content.get<std::string>()),
                                                                   common::process_hash_key()))
          << "call " << call << " element " << i;
    }
    messages += R"(,{"role":"assistant","content":"Answer )" + std::to_string(call) + R"("})";
  }
  proxy::server::clear_kept_messages();
}

TEST(KeptMessages, AKeptReadServesOneRequestAndTheStoreStaysBounded) {
  proxy::server::clear_kept_messages();
  const std::string text = body("[" + kA + "," + kB + "]");
  EXPECT_EQ(reusing_read(text).reused, 0u);
  // Taken out by the read that uses it: a request beside it reads whole.
  auto owner = std::make_shared<std::string>(text);
  MessagesRead first, second;
  const Json one = proxy::server::decode_reusing(*owner, plain_decode(), first);
  const Json two = proxy::server::decode_reusing(*owner, plain_decode(), second);
  EXPECT_EQ(first.reused, 2u);
  EXPECT_EQ(second.reused, 0u);
  EXPECT_EQ(one, two);
  EXPECT_EQ(proxy::server::kept_messages_figures().entries, 0u);

  // A small body is read whole and kept by no one.
  const std::string small = R"({"messages":[)" + kA + "," + kB + "]}";
  EXPECT_EQ(reusing_read(small).reused, 0u);
  EXPECT_EQ(reusing_read(small).reused, 0u);
  EXPECT_EQ(proxy::server::kept_messages_figures().entries, 0u);

  // Messages that do not match where the read found them are not kept.
  Json other = Json::array({Json::object({{"role", "user"}})});
  proxy::server::keep_messages(owner, *owner, first, std::move(other));
  EXPECT_EQ(proxy::server::kept_messages_figures().entries, 0u);

  // Many conversations: the oldest go.
  for (int i = 0; i < 3 * static_cast<int>(proxy::server::KEPT_MESSAGES_ENTRIES); ++i)
    reusing_read(body(R"([{"role":"user","content":"conversation )" + std::to_string(i) + R"("}])"));
  const auto figures = proxy::server::kept_messages_figures();
  EXPECT_EQ(figures.entries, proxy::server::KEPT_MESSAGES_ENTRIES);
  EXPECT_LE(figures.bytes, proxy::server::KEPT_MESSAGES_BYTES);
  proxy::server::clear_kept_messages();
}

TEST(KeptMessages, AReadTakesTheConversationItRepeatsMostOf) {
  proxy::server::clear_kept_messages();
  const std::string kE = R"({"role":"user","content":"And the totals?"})";
  // Two conversations that share their first two messages, and a third.
  reusing_read(body("[" + kA + "," + kB + "," + kC + "]"));
  reusing_read(body("[" + kA + "," + kB + "," + kD + "," + kE + "]"));
  reusing_read(body("[" + kD + "]"));
  const struct {
    const char* name;
    std::string text;
    std::size_t reused;
  } reads[] = {
      {"the second, one turn longer", body("[" + kA + "," + kB + "," + kD + "," + kE + "," + kA + "]"), 4},
      {"the first, edited at its end", body("[" + kA + "," + kB + "," + kE + "]"), 2},
      {"the third as it was", body("[" + kD + "]"), 1},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.name);
    const Read read = reusing_read(r.text);
    EXPECT_EQ(read.outcome, whole_read(r.text));
    EXPECT_EQ(read.reused, r.reused);
  }
  proxy::server::clear_kept_messages();
}
