// The token counters and the factory that chooses one per model.
#include <gtest/gtest.h>

#include <random>

#include "common/hashing.hpp"
#include "common/pytext.hpp"
#include "proxy/tokenizers/anthropic_counter.hpp"
#include "proxy/tokenizers/estimate_counter.hpp"
#include "proxy/tokenizers/tiktoken_counter.hpp"
#include "support/log_capture.hpp"

namespace tk = proxy::tokenizers;

namespace {

tk::EncodingRegistry missing_tables() {
  return tk::EncodingRegistry([](std::string_view) { return std::optional<std::filesystem::path>{}; });
}

}  // namespace

TEST(CounterFactory, ModelNameChoosesTheEncoding) {
  const struct {
    const char* model;
    const char* encoding;
  } cases[] = {
      {"o1", "o200k_base"},          {"o3", "o200k_base"},           {"o4-mini", "o200k_base"},
      {"o1-preview", "o200k_base"},  {"gpt-4o", "cl100k_base"},      {"", "cl100k_base"},
      {"openai/o3", "cl100k_base"},  {"O3", "cl100k_base"},          {" o3", "cl100k_base"},
      {"gpt-4", "cl100k_base"},      {"o2", "cl100k_base"},
  };
  for (const auto& c : cases) {
    auto counter = tk::make_counter_for_model(c.model);
    auto* exact = dynamic_cast<tk::TiktokenCounter*>(counter.get());
    ASSERT_NE(exact, nullptr) << c.model;
    EXPECT_FALSE(counter->estimated());
    EXPECT_EQ(exact->encoding().name(), c.encoding) << c.model;
  }
}

TEST(CounterFactory, MissingTablesGiveAnEstimateAndAWarningPerCall) {
  testsupport::LogCapture log("harness.tokenizers.tiktoken_counter", "%l|%v");
  auto registry = missing_tables();
  auto first = tk::make_counter_for_model("o3-mini", registry);
  auto second = tk::make_counter_for_model("gpt-4o\nforged", registry);
  EXPECT_TRUE(first->estimated());
  EXPECT_NE(dynamic_cast<tk::FallbackCounter*>(second.get()), nullptr);
  first->add("abcdefg");
  EXPECT_EQ(first->total(), 2);
  const std::string text = log.text();
  EXPECT_NE(text.find("warning|tiktoken unavailable for model='o3-mini' encoding='o200k_base' \u2014 using "
                      "heuristic counter\n"),
            std::string::npos)
      << text;
  // The model name comes from a request: its line break is escaped.
  EXPECT_NE(text.find("model='gpt-4o\\nforged' encoding='cl100k_base'"), std::string::npos) << text;
  EXPECT_THROW(tk::TiktokenCounter("cl100k_base", registry), tk::TokenizerError);
}

TEST(EstimatingCounters, CharactersDividedByThreeAndAHalf) {
  const struct {
    std::size_t chars;
    std::int64_t tokens;
  } table[] = {{0, 0}, {3, 0}, {4, 1}, {6, 1}, {7, 2}, {10, 2}, {11, 3}, {13, 3}, {14, 4}, {35, 10}, {1000000, 285714}};
  for (const auto& row : table) {
    const std::string text(row.chars, 'x');
    tk::EstimateCounter est;
    tk::AnthropicCounter anth;
    tk::FallbackCounter fb;
    for (tk::TokenCounter* c : {static_cast<tk::TokenCounter*>(&est), static_cast<tk::TokenCounter*>(&anth),
                                static_cast<tk::TokenCounter*>(&fb)}) {
      c->add(text);
      EXPECT_EQ(c->total(), row.tokens) << row.chars;
      EXPECT_TRUE(c->estimated());
    }
    EXPECT_EQ(est.count(text), row.tokens);
  }
}

TEST(EstimatingCounters, TheSumIsDividedNotEachPiece) {
  std::vector<std::unique_ptr<tk::TokenCounter>> counters;
  counters.push_back(std::make_unique<tk::EstimateCounter>());
  counters.push_back(tk::make_anthropic_counter());
  counters.push_back(std::make_unique<tk::FallbackCounter>());
  for (auto& counter : counters) {
    counter->add("abc");
    counter->add("defg");
    EXPECT_EQ(counter->total(), 2);
    EXPECT_EQ(counter->total(), 2);  // reading changes nothing
    counter->add("");
    EXPECT_EQ(counter->total(), 2);
    counter->reset();
    EXPECT_EQ(counter->total(), 0);
    counter->add("\U0001F600\U0001F600\U0001F600\U0001F600");  // four code points outside the BMP
    EXPECT_EQ(counter->total(), 1);
  }
  tk::EstimateCounter est;
  est.add("0123456789");
  EXPECT_EQ(est.count(""), 0);
  EXPECT_EQ(est.count("abcdefg"), 2);
  EXPECT_EQ(est.total(), 2);  // count() leaves the running total alone
}

TEST(ExactCounter, SumsPiecesEncodedOneByOne) {
  tk::TiktokenCounter counter("cl100k_base");
  const auto& enc = counter.encoding();
  const std::vector<std::string> pieces = {"Hello", " world", "! It's", "", "   ", "\xE4\xBD\xA0\xE5\xA5\xBD",
                                           "<|endoftext|>", "x<|fim_prefix|>y"};
  std::int64_t expected = 0;
  for (const auto& p : pieces) {
    counter.add(p);
    expected += static_cast<std::int64_t>(enc.count(p));
    EXPECT_EQ(counter.total(), expected);
  }
  EXPECT_FALSE(counter.estimated());
  // Pieces are not joined: "Hello" + " world" counts as the two pieces do.
  tk::TiktokenCounter whole("cl100k_base");
  whole.add("ab");
  whole.add("cd");
  EXPECT_EQ(whole.total(), 2);
  whole.reset();
  EXPECT_EQ(whole.total(), 0);
  whole.add("abcd");
  EXPECT_EQ(whole.total(), 1);
  EXPECT_EQ(&whole.encoding(), &enc);  // one shared encoding per process
}

namespace {

// Messages joined as the baselines join them: one blank between, the
// blanks' offsets noted.
struct Joined {
  std::string text;
  std::vector<std::size_t> blanks;
};
Joined join(const std::vector<std::string>& messages) {
  Joined j;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) {
      j.blanks.push_back(j.text.size());
      j.text += ' ';
    }
    j.text += messages[i];
  }
  return j;
}

std::string times(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

}  // namespace

// A text counted in parts at its joining blanks (and from kept counts the
// second time) gives exactly the whole text's count, whatever the parts end
// or begin with: white space of every kind, multi-byte text, digits and
// contractions that would run on, bytes that are not UTF-8.
TEST(PartedCount, EqualsTheWholeTextsCount) {
  const std::string prose = "Now:" + times(" the loader reads each row and hands it on;", 8);  // long enough to be kept
  const std::string cjk = times("读取每一行并交给下一步。", 12);
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"prose", {prose, prose + "?", "Where is main?", prose}},
      {"trailing blanks", {prose + "   ", prose + "\t", prose + "\n", prose + "\r\n", "x"}},
      {"unicode blanks", {prose + "\u3000", prose + "\u00a0", prose + "\u2009", prose + "\u0085", "next"}},
      {"unicode blanks before blanks",
       {prose + "\u3000", "\u00a0x", prose + "\u3000", "\nnext", prose + "\u00a0", "\u00a0x", prose + "\u2009", "  y", prose + "\u3000", "\r\n",
        prose + "\u2028", "\u2028"}},
      {"leading blanks", {prose, "  \n indented", "\n\nparagraph " + prose}},
      {"multi-byte", {cjk, "Grüße — wie geht's? " + prose, "🙂🙂 " + cjk, "e\u0301", "é" + prose}},
      {"digits run on", {prose + "1234", "5678" + prose, "12", "3"}},
      {"contractions", {prose + "it'", "s here", "don", "'t " + prose}},
      {"punctuation", {prose + "...", "!!!", "(" + prose + ")", "//"}},
      {"empty and blank", {"", prose, "", "", "   ", prose, " "}},
      {"not UTF-8", {prose + "\xE3\x80", "\xFF" + prose, prose + "\x80", "\xC3", prose + "\xF0\x9F\x99"}},
      {"special-token text", {prose + "<|endoftext|>", "<|endoftext|>" + prose}},
      {"one message", {prose + cjk}},
  };
  for (const char* name : {"cl100k_base", "o200k_base"}) {
    const tk::Encoding& enc = tk::get_encoding(name);
    for (const auto& [label, messages] : cases) {
      const Joined j = join(messages);
      const std::size_t whole = enc.count(j.text);
      EXPECT_EQ(tk::count_parted(enc, j.text, j.blanks), whole) << name << ": " << label;
      EXPECT_EQ(tk::count_parted(enc, j.text, j.blanks), whole) << name << ": " << label << ", kept";
      // Any offset at all may be offered: only the safe blanks part the text.
      std::vector<std::size_t> every(j.text.size() + 2);
      for (std::size_t i = 0; i < every.size(); ++i) every[i] = i;
      EXPECT_EQ(tk::count_parted(enc, j.text, every), whole) << name << ": " << label << ", every offset";
      // The same texts never joined, with and without their hashes known.
      const std::vector<std::string_view> pieces(messages.begin(), messages.end());
      std::vector<std::optional<common::Hash128>> known;
      for (const auto piece : pieces)
        known.push_back(common::fast_hash128(common::strip(piece), common::process_hash_key()));
      EXPECT_EQ(tk::count_pieces(enc, pieces), whole) << name << ": " << label << ", pieces";
      EXPECT_EQ(tk::count_pieces(enc, pieces, known), whole) << name << ": " << label << ", pieces, hashes known";
    }
  }
}

// Random conversations from awkward fragments, parted at every offset.
TEST(PartedCount, RandomTextsPartedAnywhereCountAsAWhole) {
  const std::vector<std::string> fragments = {
      "word", " ", "  ", "\n", "\r\n", "\t", "\u3000", "\u00a0", "12", "345", "'s", "'", "don", "!", "?!", ".",
      "中文", "🙂", "e\u0301", "Ä", "\xE3\x80", "\xFF", "<|endoftext|>", "_", "/", "\u2028", "x" + std::string(300, 'y')};
  std::mt19937 rng(5);
  for (const char* name : {"cl100k_base", "o200k_base"}) {
    const tk::Encoding& enc = tk::get_encoding(name);
    for (int round = 0; round < 150; ++round) {
      std::string text;
      const std::size_t n = 1 + rng() % 40;
      for (std::size_t i = 0; i < n; ++i) text += fragments[rng() % fragments.size()];
      std::vector<std::size_t> every(text.size());
      for (std::size_t i = 0; i < every.size(); ++i) every[i] = i;
      ASSERT_EQ(tk::count_parted(enc, text, every), enc.count(text)) << name << ": " << testing::PrintToString(text);
    }
  }
}

// A conversation that grows turn by turn: every turn's count is the whole
// text's, and a turn after the first counts only what is new (the earlier
// long messages' counts are kept).
TEST(PartedCount, AGrowingConversationCountsOnlyItsNewTurn) {
  const tk::Encoding& enc = tk::get_encoding("cl100k_base");
  std::vector<std::string> messages;
  for (int turn = 0; turn < 6; ++turn) {
    messages.push_back("Turn " + std::to_string(turn) + ":" + times(" Zeig mir, wo main() steht — 读取每一行.", 10 + turn));
    const Joined j = join(messages);
    const std::uint64_t before = tk::counted_text_bytes();
    const std::size_t parted = tk::count_parted(enc, j.text, j.blanks);
    const std::uint64_t counted = tk::counted_text_bytes() - before;
    EXPECT_EQ(parted, enc.count(j.text)) << "turn " << turn;
    EXPECT_EQ(counted, turn == 0 ? j.text.size() : messages.back().size() + 1) << "turn " << turn;
  }
}

// An agent's conversation: short questions, answers of a paragraph and
// one-word replies, a turn more each call. Every call's count is the whole
// text's, and after the first only the messages new since the last call are
// encoded, however long the history grows (each short question sits between
// two long answers).
TEST(PartedCount, AGrowingConversationOfShortMessagesCountsOnlyItsEnd) {
  const tk::Encoding& enc = tk::get_encoding("cl100k_base");
  std::vector<std::string> messages{"You are terse.", "Turn on: " + times("the loader reads each row; ", 30)};
  std::size_t counted_up_to = 0;  // messages the last call saw
  for (int turn = 0; turn < 120; ++turn) {
    messages.push_back("Question " + std::to_string(turn) + ": where does step " + std::to_string(turn) + " go?");
    if (turn % 3 == 0) messages.push_back("ok");
    if (turn % 7 == 0) messages.push_back("Yes, and the tests?");
    const Joined j = join(messages);
    const std::size_t whole = enc.count(j.text);
    const std::uint64_t before = tk::counted_text_bytes();
    ASSERT_EQ(tk::count_parted(enc, j.text, j.blanks), whole) << "turn " << turn;
    std::size_t fresh = 0;
    for (std::size_t i = counted_up_to; i < messages.size(); ++i) fresh += messages[i].size() + 1;
    if (turn > 0) {
      // The system line is too short to keep: it is encoded each time.
      EXPECT_LE(tk::counted_text_bytes() - before, fresh + messages[0].size()) << "turn " << turn;
    }
    counted_up_to = messages.size();
    messages.push_back("Step " + std::to_string(turn) + " hands its rows to the writer, which batches them and keeps their order.");
  }
}

// A message edited anywhere in the history, by one byte and keeping its
// length, is counted afresh: the count is the edited text's, never the kept
// one of the text before the edit (a single message, a short one kept in a
// run with its neighbours, a long one, one that ends in white space and so
// runs on into the next, at its middle and at its last byte).
TEST(PartedCount, AnEditedEarlierMessageIsCountedAfresh) {
  const tk::Encoding& enc = tk::get_encoding("cl100k_base");
  const std::vector<std::string> history = {
      "You are terse.", "Where does the loader hand rows on?", "To the writer.", "ok", "and then?",
      "The writer batches them: " + times("each batch keeps the order of its rows. ", 12), "Question three, at last?",
      "Here is the file:\n" + times("def main(): return load(rows)\n", 4), "Fix it.", "Done: " + times("rows kept; ", 8) + " ",
      "Thanks!"};
  const Joined original = join(history);
  ASSERT_EQ(tk::count_parted(enc, original.text, original.blanks), enc.count(original.text));
  for (std::size_t m = 0; m < history.size(); ++m) {
    for (const bool last_byte : {false, true}) {
      for (const char edit : {'1', ' ', '\n'}) {
        std::vector<std::string> changed = history;
        changed[m][last_byte ? changed[m].size() - 1 : changed[m].size() / 2] = edit;
        const Joined j = join(changed);
        const std::string label = "message " + std::to_string(m) + (last_byte ? " at its end" : "") + " edited to " +
                                  std::to_string(int(edit));
        EXPECT_EQ(tk::count_parted(enc, j.text, j.blanks), enc.count(j.text)) << label;
        const std::vector<std::string_view> pieces(changed.begin(), changed.end());
        EXPECT_EQ(tk::count_pieces(enc, pieces), enc.count(j.text)) << label << ", pieces";
        std::vector<std::optional<common::Hash128>> known;
        for (const auto piece : pieces)
          known.push_back(common::fast_hash128(common::strip(piece), common::process_hash_key()));
        EXPECT_EQ(tk::count_pieces(enc, pieces, known), enc.count(j.text)) << label << ", pieces, hashes known";
      }
    }
  }
}

// A long message that ends in white space runs on into the next message as
// one part; when the next one changes (a conversation compacted back to its
// first messages and a new question) the words before its white space are
// still counted from what was kept, where that white space begins with a
// blank after a word. Every count is the joined text's, with the hashes of
// the pieces known or not.
TEST(PartedCount, ALongMessageThatEndsInBlanksKeepsItsCountWhenTheNextChanges) {
  const std::string prose = times(" the loader reads each row and hands it on;", 8);
  struct Case {
    const char* ending;
    bool kept;  // the words before the ending are not encoded again
  };
  const std::vector<Case> cases = {
      {". ", true}, {".   ", true}, {". \n\n", true}, {"! \t", true}, {"on \r\n ", true},
      {".\n", false}, {".\u3000 ", false}, {"\xE3\x80 ", false},
  };
  for (const char* name : {"cl100k_base", "o200k_base"}) {
    const tk::Encoding& enc = tk::get_encoding(name);
    int question = 0;
    for (const Case& c : cases) {
      for (const bool hashes : {false, true}) {
        const std::string head = "Read " + std::to_string(question) + " in " + name + ":" + prose + c.ending;
        const std::string label = std::string(name) + ", ending " + testing::PrintToString(std::string(c.ending)) +
                                  (hashes ? ", hashes known" : "");
        for (int call = 0; call < 3; ++call) {
          const std::vector<std::string> messages = {"You are terse.", head,
                                                     "Question " + std::to_string(++question) + ": where now?"};
          const std::vector<std::string_view> pieces(messages.begin(), messages.end());
          std::vector<std::optional<common::Hash128>> known;
          if (hashes)
            for (const auto piece : pieces)
              known.push_back(common::fast_hash128(common::strip(piece), common::process_hash_key()));
          const std::size_t whole = enc.count(join(messages).text);
          const std::uint64_t before = tk::counted_text_bytes();
          ASSERT_EQ(tk::count_pieces(enc, pieces, known), whole) << label << ", call " << call;
          const std::uint64_t counted = tk::counted_text_bytes() - before;
          if (call > 0 && c.kept) {
            EXPECT_LE(counted, messages[0].size() + std::string_view(c.ending).size() + messages[2].size() + 2)
                << label << ", call " << call;
          }
          if (call > 0 && !c.kept) {
            EXPECT_GT(counted, prose.size()) << label << ", call " << call;
          }
        }
      }
    }
  }
}

// The counts of a conversation in use stay kept while many other texts are
// counted past it: only the least recently used go.
TEST(PartedCount, AConversationInUseKeepsItsCountsWhileOthersComeAndGo) {
  const tk::Encoding& enc = tk::get_encoding("cl100k_base");
  std::vector<std::string> mine;
  for (int i = 0; i < 40; ++i) mine.push_back("Mine " + std::to_string(i) + ": " + times("rows go to the writer; ", 4) + "end");
  const Joined conversation = join(mine);
  const std::size_t whole = enc.count(conversation.text);
  ASSERT_EQ(tk::count_parted(enc, conversation.text, conversation.blanks), whole);
  int other = 0;
  for (int round = 0; round < 4; ++round) {
    std::vector<std::string> others;
    for (int i = 0; i < 2500; ++i) others.push_back("Other " + std::to_string(other++) + " of many: " + times("x y ", 64) + "z");
    const Joined j = join(others);
    ASSERT_EQ(tk::count_parted(enc, j.text, j.blanks), enc.count(j.text)) << "round " << round;
    const std::uint64_t before = tk::counted_text_bytes();
    ASSERT_EQ(tk::count_parted(enc, conversation.text, conversation.blanks), whole);
    EXPECT_EQ(tk::counted_text_bytes() - before, 0u) << "round " << round;
  }
}

// The count from kept counts alone answers exactly the whole count once the
// text's long parts were counted, never before, and encodes no more short
// text than its budget allows.
TEST(PartedCount, KeptCountsAloneAnswerOnlyForPartsCountedBefore) {
  const tk::Encoding& enc = tk::get_encoding("cl100k_base");
  constexpr std::size_t kBudget = 64;
  const std::string prose = times(" the loader reads each row and hands it on;", 8);
  struct Case {
    const char* label;
    std::vector<std::string> messages;
    bool answers_before;  // nothing kept yet: only short text within the budget
    bool answers_after;   // once counted in full
  };
  const std::vector<Case> cases = {
      {"one long message", {"A:" + prose}, false, true},
      {"long messages with short ones between", {"B:" + prose, "ok", "C:" + prose, "yes", "D:" + prose}, false, true},
      {"short text within the budget", {"short", "text"}, true, true},
      {"short parts in a row, kept as one", {times("word ", 10), times("more ", 10)}, false, true},
      {"a text of short words beside long parts", {"E:" + prose, times("word ", 20) + "end", "F:" + prose}, false, true},
      {"short parts between long ones, kept", {"K:" + prose, "w w w w w w w w w", "L:" + prose, "x x x x x x x x x"}, false, true},
      {"text too short to keep past the budget between long parts",
       {"M:" + prose, "a a a a a a", "N:" + prose, "b b b b b b", "O:" + prose, "c c c c c c", "P:" + prose, "d d d d d d",
        "Q:" + prose, "e e e e e e", "R:" + prose, "f f f f f f", "S:" + prose},
       false, false},
      {"empty", {""}, true, true},
  };
  for (const Case& c : cases) {
    const Joined j = join(c.messages);
    const std::size_t whole = enc.count(j.text);
    for (const char* when : {"first try", "second try (a try keeps nothing)"}) {
      const std::uint64_t before = tk::counted_text_bytes();
      const auto got = tk::count_parted_if_kept(enc, j.text, j.blanks, kBudget);
      EXPECT_LE(tk::counted_text_bytes() - before, kBudget) << c.label << ", " << when;
      EXPECT_EQ(got.has_value(), c.answers_before) << c.label << ", " << when;
      if (got) {
        EXPECT_EQ(*got, whole) << c.label << ", " << when;
      }
    }
    ASSERT_EQ(tk::count_parted(enc, j.text, j.blanks), whole) << c.label;
    const auto kept = tk::count_parted_if_kept(enc, j.text, j.blanks, kBudget);
    EXPECT_EQ(kept.has_value(), c.answers_after) << c.label << ", after a count";
    if (kept) {
      EXPECT_EQ(*kept, whole) << c.label << ", after a count";
    }
  }
  // A part that differs from a kept one in one byte is not taken for it.
  const Joined kept = join({"G:" + prose});
  ASSERT_EQ(tk::count_parted(enc, kept.text, kept.blanks), enc.count(kept.text));
  std::string changed = kept.text;
  changed[changed.size() / 2] = 'X';
  EXPECT_FALSE(tk::count_parted_if_kept(enc, changed, kept.blanks, kBudget).has_value());
  // Nor one that differs only in the white space around its words.
  for (const auto& [sent, other] : std::vector<std::pair<std::string, std::string>>{
           {"H:" + prose + " ", "H:" + prose + "\n"}, {"\tI:" + prose, " I:" + prose}, {" J:" + prose + " ", "J:" + prose + "  "}}) {
    const Joined first = join({"x", sent});
    ASSERT_EQ(tk::count_parted(enc, first.text, first.blanks), enc.count(first.text));
    const Joined second = join({"x", other});
    EXPECT_FALSE(tk::count_parted_if_kept(enc, second.text, second.blanks, kBudget).has_value()) << other;
  }
}

// A conversation counted call after call, each count taken up where the
// last one's reached: every count is the joined text's, whatever the
// messages are (short ones that run together, long ones counted by
// themselves, ones that end in white space and run on into the next, empty
// ones), and a point of another encoding is not taken.
TEST(PartedCount, ACountTakenUpWhereTheLastReachedIsTheWholeTextsCount) {
  const tk::Encoding& cl = tk::get_encoding("cl100k_base");
  const tk::Encoding& o200 = tk::get_encoding("o200k_base");
  const std::vector<std::string> kinds = {
      "ok", "", "Where does the loader hand rows on?", "To the writer.\n", "  and then? ",
      "The writer batches them: " + times("each batch keeps the order of its rows. ", 4), "Fix it.\n\n",
      "Here is the file:\n" + times("def main(): return load(rows)\n", 3), "\xe4\xb8\xad\xe6\x96\x87 rows", " "};
  std::mt19937 rng(4242);
  for (int conversation = 0; conversation < 40; ++conversation) {
    std::vector<std::string> history;
    std::optional<tk::PiecesResume> point;
    for (int call = 0; call < 25; ++call) {
      for (unsigned k = 1 + rng() % 3; k > 0; --k) history.push_back(kinds[rng() % kinds.size()]);
      const Joined j = join(history);
      const std::vector<std::string_view> pieces(history.begin(), history.end());
      const tk::Encoding& enc = conversation % 5 == 4 && call % 2 ? o200 : cl;
      const std::string label = "conversation " + std::to_string(conversation) + ", call " + std::to_string(call);
      tk::PiecesResume reached;
      const std::size_t count = call % 3 == 2 ? *tk::count_pieces_if_kept(enc, pieces, 1u << 20, {},
                                                                           point ? &*point : nullptr, &reached)
                                              : tk::count_pieces(enc, pieces, {}, point ? &*point : nullptr, &reached);
      ASSERT_EQ(count, enc.count(j.text)) << label;
      ASSERT_LE(reached.pieces, pieces.size()) << label;
      point = reached;
    }
  }
}
