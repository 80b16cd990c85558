// The semantic turn tracker: sessions, user turns and invocations inferred
// from message histories, with golden user-turn ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "core_test_util.hpp"
#include "proxy/memory_client/semantic_turns.hpp"
#include "proxy/memory_client/session_state.hpp"

using namespace proxy;
using namespace proxy::memory_client;
using Json = nlohmann::ordered_json;

namespace {

Json user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }
Json assistant(const std::string& text) { return {{"role", "assistant"}, {"content", text}}; }
Json msgs(std::initializer_list<Json> items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

constexpr double T0 = 1'700'000'000.0;

struct Tracker : ::testing::Test {
  memory_client::SemanticTurnTracker tracker;
  memory_client::SemanticTurn resolve(const Json& messages, double at, std::optional<std::string> explicit_id = std::nullopt,
                       const std::string& project = "p", const std::string& provider = "anthropic",
                       const std::string& fingerprint = "fp") {
    return tracker.resolve(project, provider, messages,
                           explicit_id ? std::optional<std::string_view>(*explicit_id) : std::nullopt, fingerprint,
                           at);
  }
};

TEST(TurnIds, EqualTheGoldenValues) {
  for (const auto& c : coretest::memory_golden()["turn_ids"]) {
    const memory_client::UserMessageSequence texts = c["sequence"].get<std::vector<std::string>>();
    const std::vector<std::string_view> sequence(texts.begin(), texts.end());
    EXPECT_EQ(_turn_id(c["session_id"].get<std::string>(), sequence, c["number"].get<int>()),
              c["id"].get<std::string>())
        << c.dump();
  }
}

// Long histories are digested as they are written, in slices: the id is the
// one of the whole array written at once, whatever character or escape
// falls where a slice ends, and a text that is not UTF-8 is refused as
// before.
TEST(TurnIds, LongHistoriesGiveTheIdOfTheWholeArray) {
  constexpr std::size_t kSlice = 64 * 1024;
  const std::vector<std::string> marks = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x99\x82", "\"", "\\", "\n", "\x01", "\x7F", "/", "a"};
  std::vector<std::string> texts;
  for (const auto& mark : marks)
    for (std::size_t at : {kSlice - 3, kSlice - 2, kSlice - 1, kSlice, kSlice + 1}) {
      std::string text(at, 'x');
      text += mark;
      text += std::string(100, 'y');
      texts.push_back(std::move(text));
    }
  std::string escapes;
  while (escapes.size() < 3 * kSlice) escapes += "line \"one\"\n\ttab \xC3\xA9\xE2\x82\xAC\xF0\x9F\x99\x82 ";
  texts.push_back(escapes);
  texts.push_back(std::string(5000, 'm') + "\"\xC3\xA9");
  texts.push_back("");
  for (std::size_t n = 1; n <= texts.size(); n += 7) {
    const std::vector<std::string_view> sequence(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(n));
    Json whole = Json::array({"sess-long", 4, Json::array()});
    for (const auto text : sequence) whole[2].push_back(std::string(text));
    EXPECT_EQ(_turn_id("sess-long", sequence, 4), "utr_" + common::sha256_hex(whole.dump()).substr(0, 20)) << n;
  }
  // Not UTF-8: a stray byte, a cut character, an overlong form, a
  // surrogate; inside a long run and at the end.
  for (const std::string bad : {"\xFF", "\xC3", "\xE2\x82", "\xC0\xAF", "\xED\xA0\x80"})
    for (std::size_t at : {std::size_t{0}, kSlice, 3 * kSlice}) {
      std::string invalid(at, 'x');
      invalid += bad;
      EXPECT_THROW(_turn_id("s", {"fine", std::string_view(invalid)}, 1), common::JsonEncodeError) << at;
      invalid += std::string(10, 'z');
      EXPECT_THROW(_turn_id("s", {std::string_view(invalid)}, 1), common::JsonEncodeError) << at;
    }
}

TEST_F(Tracker, HistoriesGiveTheGoldenTurnIds) {
  for (const auto& c : coretest::memory_golden()["histories"]) {
    auto messages = Json::parse(c["messages"].dump());
    auto turn = resolve(messages, T0, c["session_id"].get<std::string>(), "golden-" + c["id"].get<std::string>());
    EXPECT_EQ(turn.session_id, c["session_id"]);
    EXPECT_EQ(user_message_sequence(messages), c["sequence"].get<std::vector<std::string>>());
    EXPECT_EQ(turn.user_turn_id, c["id"].get<std::string>());
    EXPECT_EQ(turn.user_turn_number, 1);
  }
}

TEST_F(Tracker, RepeatsAgentLoopsAndNextPrompts) {
  auto first = resolve(msgs({user("fix the build")}), T0);
  EXPECT_EQ(first.session_id.rfind("ses_", 0), 0u);
  EXPECT_EQ(first.user_turn_number, 1);
  EXPECT_EQ(first.model_invocation_index, 1);
  EXPECT_TRUE(first.is_user_turn_start);
  EXPECT_EQ(first.request_kind, "user");

  auto retry = resolve(msgs({user("fix the build")}), T0 + 10);
  EXPECT_EQ(retry.user_turn_id, first.user_turn_id);
  EXPECT_EQ(retry.model_invocation_index, 2);
  EXPECT_FALSE(retry.is_user_turn_start);

  auto loop = resolve(msgs({user("fix the build"), assistant("calling a tool"), {{"role", "tool"}, {"content", "ok"}}}),
                      T0 + 10 + 20 * 60);
  EXPECT_EQ(loop.user_turn_id, first.user_turn_id);
  EXPECT_EQ(loop.model_invocation_index, 3);

  auto next = resolve(msgs({user("fix the build"), assistant("done"), user("now a test")}), T0 + 1300);
  EXPECT_EQ(next.session_id, first.session_id);
  EXPECT_EQ(next.user_turn_number, 2);
  EXPECT_TRUE(next.is_user_turn_start);
  // It extends the first turn's texts: its id chains the first turn's id
  // with the text that is new.
  const std::vector<std::string_view> added = {"now a test"};
  EXPECT_EQ(next.user_turn_id, _next_turn_id(first.session_id, first.user_turn_id, added, 2));
  const Json chained = Json::array({first.session_id, 2, first.user_turn_id, Json::array({"now a test"})});
  EXPECT_EQ(next.user_turn_id, "utr_" + common::sha256_hex(chained.dump()).substr(0, 20));

  // The same single message after the repeat window, without a continuation:
  // a new turn after the most recently created record.
  auto again = resolve(msgs({user("fix the build")}), T0 + 1300 + 31);
  EXPECT_EQ(again.session_id, first.session_id);
  EXPECT_EQ(again.user_turn_number, 3);
  EXPECT_TRUE(again.is_user_turn_start);
  EXPECT_NE(again.user_turn_id, first.user_turn_id);
}

TEST_F(Tracker, AnExtendingTurnsIdStandsForEveryEarlierText) {
  // Two conversations of one session id that differ only in their first
  // text reach different ids at every later turn, although the texts the
  // later turns add are the same.
  std::vector<std::string> ids[2];
  const char* first_texts[] = {"fix the build", "fix the bulid"};
  for (int c = 0; c < 2; ++c) {
    Json history = Json::array({user(first_texts[c])});
    for (int turn = 0; turn < 4; ++turn) {
      auto resolved = resolve(history, T0 + turn, std::string("shared"), "p", "anthropic", "fp" + std::to_string(c));
      EXPECT_EQ(resolved.user_turn_number, turn + 1);
      ids[c].push_back(resolved.user_turn_id);
      history.push_back(assistant("ok"));
      history.push_back(user("and step " + std::to_string(turn)));
    }
  }
  for (int turn = 0; turn < 4; ++turn) EXPECT_NE(ids[0][turn], ids[1][turn]) << turn;

  // An edited history (its early text changed, so no record is its prefix)
  // is a new turn digested whole.
  auto edited = resolve(msgs({user("fix it all"), assistant("ok"), user("and step 0")}), T0 + 10, std::string("shared"),
                        "p", "anthropic", "fp0");
  EXPECT_EQ(edited.user_turn_id, _turn_id("shared", {"fix it all", "and step 0"}, 1));
}

TEST_F(Tracker, AuxiliaryCallsJoinTheLatestTurn) {
  std::string title =
      "Given the following... please reply with a title for the chat that is 3-4 words in length, no additional "
      "text or explanation.";
  auto fresh = resolve(msgs({user(title)}), T0, std::nullopt, "p", "anthropic", "other-client");
  EXPECT_TRUE(fresh.is_user_turn_start);
  EXPECT_EQ(fresh.user_turn_number, 1);
  EXPECT_EQ(fresh.request_kind, "session_title");

  auto turn = resolve(msgs({user("hello")}), T0);
  auto aux = resolve(msgs({user(title)}), T0 + 5);
  EXPECT_EQ(aux.session_id, turn.session_id);
  EXPECT_EQ(aux.user_turn_id, turn.user_turn_id);
  EXPECT_EQ(aux.model_invocation_index, 2);
  EXPECT_FALSE(aux.is_user_turn_start);
  EXPECT_EQ(aux.request_kind, "session_title");
}

TEST_F(Tracker, KeysAreIndependent) {
  auto a = resolve(msgs({user("x")}), T0);
  auto b = resolve(msgs({user("x")}), T0, std::nullopt, "p2");
  auto c = resolve(msgs({user("x")}), T0, std::nullopt, "p", "openai");
  auto d = resolve(msgs({user("x")}), T0, std::nullopt, "p", "anthropic", "fp2");
  for (const auto* t : {&b, &c, &d}) {
    EXPECT_NE(t->session_id, a.session_id);
    EXPECT_EQ(t->user_turn_number, 1);
    EXPECT_TRUE(t->is_user_turn_start);
  }
}

TEST_F(Tracker, ExplicitSessionIds) {
  resolve(msgs({user("other")}), T0);
  auto mine = resolve(msgs({user("x")}), T0 + 1, std::string("client-7"));
  EXPECT_EQ(mine.session_id, "client-7");
  EXPECT_EQ(mine.user_turn_number, 1);
  auto empty1 = resolve(msgs({{{"role", "system"}, {"content", "s"}}}), T0 + 2, std::string("client-7"));
  auto empty2 = resolve(Json(), T0 + 3, std::string("client-7"));
  EXPECT_EQ(empty1.user_turn_number, 1);
  EXPECT_EQ(empty1.user_turn_id, empty2.user_turn_id);
  EXPECT_TRUE(empty2.is_user_turn_start);
  // Without an explicit id, no visible user message means a new session each time.
  auto n1 = resolve(Json::array(), T0 + 4);
  auto n2 = resolve(Json::array(), T0 + 5);
  EXPECT_NE(n1.session_id, n2.session_id);
  // A header value that cannot name a session counts as absent.
  auto bad = resolve(msgs({user("y")}), T0 + 6, std::string("bad id\r\n"));
  EXPECT_EQ(bad.session_id.rfind("ses_", 0), 0u);
  auto long_id = resolve(msgs({user("z")}), T0 + 7, std::string(500, 'a'));
  EXPECT_EQ(long_id.session_id.size(), 20u);
}

TEST_F(Tracker, ExpiryAtTheTtlBoundary) {
  auto first = resolve(msgs({user("a")}), T0);
  auto kept = resolve(msgs({user("a"), assistant("r"), user("b")}), T0 + 3600);
  EXPECT_EQ(kept.session_id, first.session_id);
  EXPECT_EQ(kept.user_turn_number, 2);
  auto gone = resolve(msgs({user("c")}), T0 + 3600 + 3600.5);
  EXPECT_NE(gone.session_id, first.session_id);
  EXPECT_EQ(gone.user_turn_number, 1);
  EXPECT_EQ(tracker.record_count("p", "anthropic", "fp"), 1u);
}

TEST_F(Tracker, KeepsTheNewest128RecordsPerKey) {
  Json history = Json::array();
  std::string first_turn;
  for (int i = 0; i < 129; ++i) {
    history.push_back(user("prompt " + std::to_string(i)));
    auto turn = resolve(history, T0 + i);
    if (i == 0) first_turn = turn.user_turn_id;
    EXPECT_EQ(turn.user_turn_number, i + 1);
    history.push_back(assistant("answer"));
  }
  EXPECT_EQ(tracker.record_count("p", "anthropic", "fp"), 128u);
  // The first record is gone: its exact repeat opens a new turn.
  auto repeat = resolve(msgs({user("prompt 0")}), T0 + 130);
  EXPECT_TRUE(repeat.is_user_turn_start);
  EXPECT_NE(repeat.user_turn_id, first_turn);
}

TEST_F(Tracker, MostRecentCandidateWins) {
  auto longer = resolve(msgs({user("a"), assistant("-"), user("b")}), T0, std::string("s"));
  auto shorter = resolve(msgs({user("a")}), T0 + 1, std::string("s"));
  // "a" and "a, b" are both proper prefixes of "a, b, c": the most recently
  // created record ("a") is the parent, although the older one is longer.
  auto child = resolve(msgs({user("a"), assistant("-"), user("b"), assistant("-"), user("c")}), T0 + 2,
                       std::string("s"));
  EXPECT_EQ(child.user_turn_number, shorter.user_turn_number + 1);
  EXPECT_EQ(longer.user_turn_number, 1);
}

TEST_F(Tracker, OldUserOnlyRepeatReusesItsNumberAndId) {
  auto a = resolve(msgs({user("one")}), T0, std::string("s"));
  auto b = resolve(msgs({user("one"), assistant("-"), user("two")}), T0 + 1, std::string("s"));
  auto again = resolve(msgs({user("one"), user("two")}), T0 + 100, std::string("s"));
  EXPECT_TRUE(again.is_user_turn_start);
  EXPECT_EQ(again.model_invocation_index, 1);
  EXPECT_EQ(again.user_turn_number, b.user_turn_number);
  EXPECT_EQ(again.user_turn_id, b.user_turn_id);
  EXPECT_EQ(a.user_turn_number, 1);
}

TEST_F(Tracker, UnwalkableMessagesLeaveTheTableUnchanged) {
  resolve(msgs({user("a")}), T0);
  EXPECT_THROW(resolve(Json(3), T0 + 1), std::invalid_argument);
  EXPECT_EQ(tracker.record_count("p", "anthropic", "fp"), 1u);
}

// A text of `size` bytes that differs from its neighbours of other seeds.
std::string sample_text(std::size_t size, unsigned seed) {
  std::string text(size, ' ');
  std::mt19937 bits(seed);
  for (char& c : text) c = static_cast<char>('a' + bits() % 26);
  return text;
}

TEST(TextDigests, EqualTextsMatchAndAnyOneChangedByteIsSeen) {
  // Every length through a few 32-byte blocks and their tails, and a large
  // text; every byte changed in turn, at both ends of the byte range.
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 100; ++n) sizes.push_back(n);
  sizes.push_back(100 * 1024 + 7);
  const std::uint64_t key = 0x0123456789ABCDEFULL;
  for (std::size_t n : sizes) {
    const std::string text = sample_text(n, static_cast<unsigned>(n));
    const TextDigest digest = text_digest(text, key);
    EXPECT_EQ(digest.size, n);
    EXPECT_EQ(text_digest(std::string(text), key), digest) << n;
    const std::size_t step = n > 1000 ? 997 : 1;
    for (std::size_t i = 0; i < n; i += step) {
      for (unsigned char replacement : {'\0', '\xFF'}) {
        std::string changed = text;
        changed[i] = static_cast<char>(replacement);
        EXPECT_NE(text_digest(changed, key), digest) << "size " << n << ", byte " << i;
      }
    }
    // A longer text that only adds zero bytes is another text.
    if (n < 1000) {
      EXPECT_NE(text_digest(text + std::string(3, '\0'), key), digest) << n;
    }
  }
  // The key takes part: the same text under another key digests otherwise.
  EXPECT_NE(text_digest("fix the build", key), text_digest("fix the build", key + 1));
}

// The tracker as plainly defined, keeping whole texts: the oracle for the
// one that keeps digests.
class PlainTracker {
 public:
  // `fresh` is the id the tracked call gave a new session (ids are random).
  SemanticTurn resolve(const std::string& key, const Json& messages, std::optional<std::string> explicit_session_id,
                       double at, const std::string& fresh) {
    RequestShape shape = classify_request(messages);
    const UserMessageSequence sequence(shape.sequence.begin(), shape.sequence.end());
    const std::string kind(shape.kind);
    const auto explicit_id = sanitize_client_session_id(explicit_session_id);
    auto& records = table_[key];
    std::erase_if(records, [&](const Record& c) { return at - c.last_seen > 3600.0; });
    std::vector<Record*> candidates;
    for (auto& r : records)
      if (!explicit_id || r.session_id == *explicit_id) candidates.push_back(&r);
    auto invocation_of = [&](Record& c) {
      c.invocations += 1;
      c.last_seen = at;
      return SemanticTurn{c.session_id, c.turn_id, c.number, c.invocations, false, kind};
    };
    if ((kind == REQUEST_KIND_SESSION_TITLE || kind == REQUEST_KIND_EDIT_APPLY) && !candidates.empty())
      return invocation_of(*candidates.back());
    if (!sequence.empty())
      for (auto it = candidates.rbegin(); it != candidates.rend(); ++it)
        if ((*it)->texts == sequence && (at - (*it)->last_seen <= 30.0 || shape.continues)) return invocation_of(**it);
    const Record* parent = nullptr;
    for (auto it = candidates.rbegin(); it != candidates.rend() && !parent; ++it)
      if (sequence.size() > (*it)->texts.size() &&
          std::equal((*it)->texts.begin(), (*it)->texts.end(), sequence.begin()))
        parent = *it;
    const bool extends = parent != nullptr;
    if (!parent && sequence.size() == 1 && !candidates.empty()) parent = candidates.back();
    const std::string session_id = explicit_id ? *explicit_id : parent ? parent->session_id : fresh;
    const int number = parent ? parent->number + 1 : 1;
    // The id written out as defined: a turn extending its parent's texts
    // chains the parent's id with the texts after them.
    Json id_array = Json::array({session_id, number});
    Json texts = Json::array();
    for (std::size_t i = extends ? parent->texts.size() : 0; i < sequence.size(); ++i) texts.push_back(sequence[i]);
    if (extends) id_array.push_back(parent->turn_id);
    id_array.push_back(texts);
    const std::string turn_id = "utr_" + common::sha256_hex(id_array.dump()).substr(0, 20);
    records.push_back(Record{session_id, sequence, turn_id, number, 1, at});
    if (records.size() > MAX_CONVERSATIONS_PER_KEY)
      records.erase(records.begin(), records.end() - static_cast<long>(MAX_CONVERSATIONS_PER_KEY));
    return SemanticTurn{session_id, turn_id, number, 1, true, kind};
  }

 private:
  struct Record {
    std::string session_id;
    UserMessageSequence texts;
    std::string turn_id;
    int number;
    int invocations;
    double last_seen;
  };
  std::map<std::string, std::vector<Record>> table_;
};

TEST(TrackerDigests, RandomHistoriesResolveAsWithWholeTexts) {
  // Texts made to be confused: equal lengths that differ in one byte at the
  // start, in the middle, in a block's last word and in the tail; prefixes
  // of each other; one long text; a title call.
  const std::string base = sample_text(75, 1);
  std::vector<std::string> texts = {base, "fix the build", "fix the build ", "now a test", sample_text(4096, 2)};
  for (std::size_t at : {0u, 8u, 31u, 40u, 72u, 74u}) {
    std::string changed = base;
    changed[at] = '#';
    texts.push_back(changed);
  }
  texts.push_back(base.substr(0, 64));
  texts.push_back(base + "!");
  texts.push_back(
      "Given the following... please reply with a title for the chat that is 3-4 words in length, no additional "
      "text or explanation.");

  std::mt19937 random(48);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  SemanticTurnTracker tracker;
  PlainTracker plain;
  std::set<std::string> generated;
  // A few ongoing histories per client; each call extends one, repeats it,
  // continues it after a tool call, or starts it over.
  std::map<std::string, Json> histories;
  double now = T0;
  for (int call = 0; call < 3000; ++call) {
    const std::string client = "fp" + std::to_string(pick(3));
    const std::string slot = client + "/" + std::to_string(pick(3));
    Json& history = histories[slot];
    if (!history.is_array() || pick(12) == 0) history = Json::array();
    Json messages = history;
    switch (pick(5)) {
      case 0:
      case 1:
        history.push_back(user(texts[pick(texts.size())]));
        messages = history;
        history.push_back(assistant("ok"));
        break;
      case 2:  // an agent loop going on after a tool call
        messages.push_back(assistant("calling"));
        messages.push_back({{"role", "tool"}, {"content", "done"}});
        break;
      default:  // a plain repeat
        break;
    }
    now += std::vector<double>{0.5, 5, 29, 31, 600, 4000}[pick(6)];
    std::optional<std::string> explicit_id;
    if (pick(4) == 0) explicit_id = "client-" + std::to_string(pick(2));
    const SemanticTurn got =
        tracker.resolve("p", "openai", messages, explicit_id ? std::optional<std::string_view>(*explicit_id) : std::nullopt,
                        client, now);
    const bool fresh = generated.insert(got.session_id).second;
    const SemanticTurn want = plain.resolve(client, messages, explicit_id, now, got.session_id);
    ASSERT_EQ(got.session_id, want.session_id) << "call " << call << " " << messages.dump();
    ASSERT_EQ(got.user_turn_id, want.user_turn_id) << "call " << call;
    ASSERT_EQ(got.user_turn_number, want.user_turn_number) << "call " << call;
    ASSERT_EQ(got.model_invocation_index, want.model_invocation_index) << "call " << call;
    ASSERT_EQ(got.is_user_turn_start, want.is_user_turn_start) << "call " << call;
    ASSERT_EQ(got.request_kind, want.request_kind) << "call " << call;
    // A session id the tracker made up is new, and only made up when the
    // plain definition starts a session of its own.
    if (fresh && !explicit_id) {
      ASSERT_TRUE(want.is_user_turn_start && want.user_turn_number == 1) << "call " << call;
    }
  }
}

}  // namespace
