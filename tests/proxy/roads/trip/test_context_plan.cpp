// How one request of a conversation carries its context: the head (the block
// the conversation opened with, kept byte for byte from call to call) and
// the tail (what the current block adds to it), the few cases that renew the
// head, what counts as a change, and where a chat conversation's tail goes.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "proxy/providers/injection.hpp"
#include "proxy/roads/trip/handler_road.hpp"

using nlohmann::ordered_json;
using proxy::providers::block_changes;
using proxy::roads::ContextPlan;
using proxy::roads::plan_context;

namespace {

// Only the hash and the text are set; the other fields keep their defaults. The test that plans a
// context checks the returned head by pointer, so the objects made here are shared and const
// rather than copied.
std::shared_ptr<const proxy::memory_client::InjectionPayload> payload(std::string hash, std::string text) {
  auto p = std::make_shared<proxy::memory_client::InjectionPayload>();
  p->block_hash = std::move(hash);
  p->block_text = std::move(text);
  return p;
}

const std::string kHead = "# Project memory: shop\n## Key facts\n- money in cents\n- tests with pytest\n- checkout.py:1-9 summary\n"
                          "def summary(order):\n    return f\"Total: {order.total_cents}\"\n";

}  // namespace

// One session runs through all the steps, so their order matters: each starts from the head, the
// message count and the last block hash that the step before it left behind.
TEST(ContextPlan, TheHeadStaysAndTheChangeRidesAfterItUntilRenewingCostsNoMore) {
  std::mutex lock;
  proxy::memory_client::SessionState session;
  // Taking the session's own time as "now" makes the first call see no idle time; the steps below
  // move the session's time back instead of moving the clock forward.
  const double now = session.last_turn_at;
  const auto first = payload("aa11", kHead);
  const auto edited = payload("bb22", kHead + "- pricing.py:1-2 format_price\ndef format_price(cents):\n");

  // A new conversation opens with the current block.
  ContextPlan plan = plan_context(session, lock, first, 2, now, 4000);
  // This compares pointers, not texts: the plan has to hand back the very payload it was given.
  EXPECT_EQ(plan.head, first);
  EXPECT_TRUE(plan.tail.empty());

  // `messages` is the length of the request's conversation, with nullopt for a request that has
  // none to compare. `request_bytes` defaults to 4000, far more than any change in the table, so a
  // step renews the head for its size only where it sets another value.
  struct Step {
    const char* name;
    std::shared_ptr<const proxy::memory_client::InjectionPayload> current;
    std::optional<std::size_t> messages;
    double idle = 0;
    std::string head;  // the hash the request opens with
    std::string tail;  // what the tail carries, empty for none, "*" for some
    std::optional<std::size_t> request_bytes = 4000;
  };
  // It ends without a newline, because the tail check below adds the one that stands before the
  // closing marker.
  const std::string added = "- pricing.py:1-2 format_price\ndef format_price(cents):";
  // A count that falls from 8 messages to 3 renews the head to bb22, and the side request between
  // them must not disturb that comparison. The dd44 block holds the 160-byte head three times,
  // about 480 bytes: its change stays in the tail of a 4000-byte request, but against a request of
  // 100 bytes it becomes the new head.
  const Step steps[] = {
      {"the same block", first, 4, 0, "aa11", ""},
      {"code the agent wrote", edited, 6, 0, "aa11", added},
      {"again, one call later", edited, 8, 0, "aa11", added},
      {"a side request of the conversation (a title)", edited, std::nullopt, 0, "aa11", added},
      {"a dropped history", edited, 3, 0, "bb22", ""},
      {"back at the head's block", edited, 5, 0, "bb22", ""},
      {"a block that only lost lines", payload("cc33", kHead), 7, 0, "bb22", ""},
      {"idle past the provider's cache", first, 9, 4000, "aa11", ""},
      // A new head makes the provider write the whole request again: only a
      // change larger than the head and all the rest is cheaper so.
      {"a change larger than the head, in a larger request", payload("dd44", "x\n" + kHead + kHead + kHead), 11, 0,
       "aa11", "*"},
      {"the same, the request's size unknown", payload("dd44", "x\n" + kHead + kHead + kHead), 12, 0, "aa11", "*",
       std::nullopt},
      {"a change larger than the head and the whole request", payload("dd44", "x\n" + kHead + kHead + kHead), 13, 0,
       "dd44", "", 100},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Set anew before each call, so an idle time given to one step does not carry over into the
    // next.
    session.last_turn_at = now - step.idle;
    plan = plan_context(session, lock, step.current, step.messages, now, step.request_bytes);
    EXPECT_EQ(plan.head->block_hash, step.head);
    // The session remembers the current block even when the request still opens with an older
    // head; the two hashes differ whenever a tail is sent.
    EXPECT_EQ(session.last_block_hash, step.current->block_hash);
    if (step.tail.empty()) {
      EXPECT_TRUE(plan.tail.empty()) << plan.tail;
    } else {
      // `rfind(..., 0) == 0` means "starts with". The comparison stops at `ts=` because the time
      // after it is not fixed by the test.
      EXPECT_EQ(plan.tail.rfind("<!-- ty:delta from_hash=" + step.head + " to_hash=" + step.current->block_hash + " ts=", 0), 0u)
          << plan.tail;
      if (step.tail != "*") {
        EXPECT_NE(plan.tail.find(" -->\n" + step.tail + "\n<!-- /ty -->"), std::string::npos) << plan.tail;
      }
    }
  }
}

// Lines are compared by how often they occur, not just by presence, and each new run is given the
// heading of the entry it belongs to.
TEST(ContextPlan, ChangesAreTheNewLinesUnderTheirHeadings) {
  struct Case {
    const char* name;
    std::string head, current, changes;
  };
  // In the edited entry only `    return 2` is new, so it comes out under `- a.py:1-3 g`, while
  // the unchanged `def g():` between them is left out. Two runs that do not touch are joined by a
  // line holding an ellipsis, and each has its own heading.
  const Case cases[] = {
      {"nothing new", "# A\n- x\n", "# A\n- x\n", ""},
      {"lines only removed", "# A\n- x\n- y\n", "# A\n- x\n", ""},
      {"blank lines are no change", "a\nb", "a\n\n\nb\n", ""},
      {"a new entry holds its own heading", "# A\n- x\n", "# A\n- x\n- pricing.py:1 f\ndef f():\n", "- pricing.py:1 f\ndef f():"},
      {"an edited line comes with its entry's heading", "- a.py:1-3 g\ndef g():\n    return 1\n- b.py:1 h\n",
       "- a.py:1-3 g\ndef g():\n    return 2\n- b.py:1 h\n", "- a.py:1-3 g\n    return 2"},
      {"runs apart are separated", "[code]\n- a.py g\none\ntwo\n- b.py h\nthree\n",
       "[code]\n- a.py g\none\nONE\ntwo\n- b.py h\nthree\nTHREE\n", "- a.py g\nONE\n\xE2\x80\xA6\n- b.py h\nTHREE"},
      {"a warning first", "# A\n- x\n", "WARNING: a.py changed since indexing\n\n# A\n- x\n", "WARNING: a.py changed since indexing"},
      {"a line the head has once, twice now", "- x\nsame\n", "- x\nsame\nsame\n", "- x\nsame"},
  };
  for (const Case& c : cases) EXPECT_EQ(block_changes(c.head, c.current), c.changes) << c.name;
}

TEST(ContextPlan, AChatTailIsAUserMessageAtTheEndOfTheConversation) {
  struct Case {
    const char* name;
    std::string messages;
    std::string expected;
    std::optional<std::size_t> index;
  };
  // `index` is where the new message ends up in the result. With a user message and a reply
  // already begun it is 1, in front of the reply; with a lone assistant message it is also 1, but
  // behind it, as no user message comes before. A value that is no array comes back unchanged,
  // with no edit reported.
  const Case cases[] = {
      {"after a tool result", R"([{"role":"user","content":"q"},{"role":"tool","content":"r"}])",
       R"([{"role":"user","content":"q"},{"role":"tool","content":"r"},{"role":"user","content":"D"}])", 2},
      {"before a reply the client began", R"([{"role":"user","content":"q"},{"role":"assistant","content":"Sure"}])",
       R"([{"role":"user","content":"q"},{"role":"user","content":"D"},{"role":"assistant","content":"Sure"}])", 1},
      {"assistant messages only", R"([{"role":"assistant","content":"a"}])",
       R"([{"role":"assistant","content":"a"},{"role":"user","content":"D"}])", 1},
      {"an empty conversation", R"([])", R"([{"role":"user","content":"D"}])", 0},
      {"no list", R"({"role":"user"})", R"({"role":"user"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<proxy::providers::MessageEdit> made;
    // The ordered JSON type keeps keys in the order they were parsed, so the dump can be compared
    // as text.
    const ordered_json out = proxy::providers::append_user_turn_text(ordered_json::parse(c.messages), "D", &made);
    EXPECT_EQ(out.dump(), c.expected);
    // An ASSERT, because the next lines read both optionals and must not run when just one of them
    // holds a value.
    ASSERT_EQ(made.has_value(), c.index.has_value());
    if (made) {
      EXPECT_EQ(made->index, *c.index);
      // No original is recorded, since the message was inserted and did not replace one.
      EXPECT_FALSE(made->original);
    }
  }
}
