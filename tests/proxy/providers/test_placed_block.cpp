// The kept form of a placed block: one per block, stamp and shim, the last
// few kept; its content lent to one request at a time and given back; and
// through the chat road, the content a request's message carried is the
// one the next request gets, while the body keeps its bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "common/timefmt.hpp"
#include "proxy/providers/openai.hpp"
#include "proxy/providers/placed_block.hpp"
#include "proxy/roads/chat/chat_completions.hpp"
#include "proxy/roads/relay/relay_answers.hpp"

using nlohmann::ordered_json;
using proxy::providers::placed_block;

namespace {

std::shared_ptr<const proxy::providers::PlacedBlock> get(const std::string& kind, const std::string& text,
                                                         const std::string& hash, const std::string& stamp,
                                                         int* made) {
  return placed_block(kind, text, hash, stamp, [&](std::string_view t, std::string_view h) {
    ++*made;
    return "<" + kind + ":" + std::string(h) + ":" + stamp + ">" + std::string(t);
  });
}

}  // namespace

TEST(PlacedBlock, OneIsMadePerBlockStampAndShimAndTheLastFewAreKept) {
  int made = 0;
  const auto first = get("test-a", "BLOCK \"one\"\n\xC3\xA9", "h1", "t1", &made);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(first->content(), "<test-a:h1:t1>BLOCK \"one\"\n\xC3\xA9");
  std::string literal;
  common::append_json_string(literal, first->content(), false);
  EXPECT_EQ(first->written(), literal);
  EXPECT_EQ(get("test-a", "BLOCK \"one\"\n\xC3\xA9", "h1", "t1", &made), first);
  EXPECT_EQ(made, 1);
  // Any of the four differing makes another.
  const std::string others[][4] = {{"test-b", "BLOCK \"one\"\n\xC3\xA9", "h1", "t1"},
                                   {"test-a", "BLOCK \"one\"\n\xC3\xA8", "h1", "t1"},
                                   {"test-a", "BLOCK \"one\"\n\xC3\xA9", "h2", "t1"},
                                   {"test-a", "BLOCK \"one\"\n\xC3\xA9", "h1", "t2"}};
  for (const auto& o : others) EXPECT_NE(get(o[0], o[1], o[2], o[3], &made), first);
  EXPECT_EQ(made, 5);
  EXPECT_EQ(get("test-a", "BLOCK \"one\"\n\xC3\xA9", "h1", "t1", &made), first) << "still kept";
  for (int i = 0; i < 8; ++i) get("test-c", "B" + std::to_string(i), "h", "t", &made);
  const int before = made;
  EXPECT_NE(get("test-a", "BLOCK \"one\"\n\xC3\xA9", "h1", "t1", &made), first) << "eight newer ones pushed it out";
  EXPECT_EQ(made, before + 1);
}

TEST(PlacedBlock, TheContentIsLentToOneRequestAtATimeAndGivenBack) {
  int made = 0;
  const auto placed = get("test-lend", std::string(4000, 'x'), "h", "t", &made);
  std::string first = placed->lend();
  std::string second = placed->lend();
  EXPECT_EQ(first, placed->content());
  EXPECT_EQ(second, placed->content());
  EXPECT_NE(first.data(), second.data());
  const char* given = first.data();
  placed->give_back(std::move(first));
  placed->give_back(std::move(second));  // the spare is back already: dropped
  std::string again = placed->lend();
  EXPECT_EQ(again.data(), given) << "the text given back is lent again, not copied";
  std::string changed = placed->content();
  changed[5] = 'y';
  placed->give_back(std::move(changed));
  EXPECT_EQ(placed->lend(), placed->content()) << "a text of other bytes is never lent";
}

// Calls of one conversation through the chat road: each request's body is
// written as a body written anew would be, and the content its block
// message carried goes back for the next request, small bodies and large.
TEST(PlacedBlock, TheChatRoadSendsTheKeptLiteralAndGivesTheContentBack) {
  static const common::FixedClock clock(common::UtcTime(std::chrono::seconds(1798100000)));
  proxy::providers::OpenAIShim::Options options;
  options.clock = &clock;
  const proxy::providers::OpenAIShim shim("http://127.0.0.1:1", options);
  std::string block = "PROJECT STATE \"kept\"\n";
  while (block.size() < 5000) block += "src/app.py: main \\ C:\\path \xC3\xA9\n";
  std::string long_text;
  while (long_text.size() < proxy::roads::SPLICE_FROM_BYTES) long_text += "The loader reads each row. ";
  for (const std::string& user : {std::string("Where is it?"), long_text}) {
    SCOPED_TRACE(user.size());
    const char* lent_before = nullptr;
    // Blocks of the content's size held between the calls: a content that
    // was freed instead of given back is not handed out again by chance.
    std::vector<std::string> held;
    for (int call = 0; call < 3; ++call) {
      const std::string body = R"({"model":"gpt-4o","messages":[{"role":"user","content":")" + user + R"("}],"n":)" +
                               std::to_string(call) + "}";
      proxy::providers::ParsedRequest parsed = shim.take_request(common::parse_json(body));
      shim.inject_context_into(parsed, block, "hash-kept");
      ASSERT_TRUE(parsed.placed_block);
      const auto placed = parsed.placed_block;
      const std::string& content = parsed.messages[0]["content"].get_ref<const std::string&>();
      ASSERT_EQ(content, placed->content());
      if (lent_before) { EXPECT_EQ(content.data(), lent_before) << "call " << call << " got the content back"; }
      lent_before = content.data();
      ordered_json rewritten = common::parse_json(body);
      rewritten["messages"] = parsed.messages;
      proxy::roads::ForwardedChat out = proxy::roads::forward_chat(shim, std::move(parsed), body, nullptr, false);
      bool literal_sent_as_kept = false;
      for (std::string_view piece : out.text.pieces()) literal_sent_as_kept |= piece.data() == placed->written().data();
      EXPECT_TRUE(literal_sent_as_kept);
      const std::string text = std::move(out.text).joined();
      EXPECT_EQ(common::parse_json(text), rewritten);
      if (user.size() < 100) { EXPECT_EQ(text, proxy::roads::upstream_body_text(rewritten)); }
      ASSERT_TRUE(out.client_messages);
      EXPECT_EQ(*out.client_messages, common::parse_json(body)["messages"]) << "the record keeps the client's";
      held.emplace_back(placed->content().size(), 'h');
    }
  }
}
