// The pronoun test and the cue-word set as a table through the engine probe;
// the discourse cues of a retold or repeated event.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/engine_probe_table.hpp"
#include "engine/memory/base/readings/lexical_features.hpp"

namespace {

using Json = nlohmann::ordered_json;
using testsupport::ProbeCase;

// Takes Json instead of a string so that a row can pass null, which is expected to count as a
// pronoun just as empty and blank text do.
ProbeCase pronoun(Json value, bool expected) {
  return {Json{{"fn", "is_pronoun_entity"}, {"value", std::move(value)}}, expected};
}
// The word reaches the probe as written, so the rows can show an exact match: "paid" is a cue,
// while "Paid" and "trip." are not.
ProbeCase cue(const char* word, bool expected) {
  return {Json{{"fn", "is_event_type_cue_word"}, {"word", word}}, expected};
}

// A pronoun value passes when, after trimming and ignoring case, its words are listed pronouns or
// single characters: "my x" passes, but "and" spoils "you and me" and "car" spoils "my car". An
// apostrophe or slash doesn't split a word, so "it's" and "I/we" fail.
TEST(LexicalCues, Table) {
  testsupport::expect_probe_table({
      pronoun(nullptr, true),
      pronoun("", true),
      pronoun("   ", true),
      pronoun("They", true),
      pronoun("THEM", true),
      pronoun("  my ", true),
      pronoun("I", true),
      pronoun("you and me", false),
      pronoun("you \t me", true),
      pronoun("my x", true),
      pronoun("x", true),
      pronoun("7", true),
      pronoun("it b", true),
      pronoun("\u00e9", true),
      pronoun("my car", false),
      pronoun("his", false),
      pronoun("ours", false),
      pronoun("itself", false),
      pronoun("myself", true),
      pronoun("it's", false),
      pronoun("I/we", false),
      // Full case folding: the sharp s folds to two letters.
      pronoun("\u00df", false),
      pronoun("\u1e9e", false),
      cue("paid", true),
      cue("trip", true),
      cue("workshops", true),
      cue("Paid", false),
      cue("trip.", false),
      cue("flights", false),
      cue("spending", false),
  });
}

// Several rows pit one cue against another. "Again," at the start of a sentence gives remention,
// yet a second "again" later in the same text turns the answer into reoccurrence.
TEST(DiscourseCues, Table) {
  namespace readings = engine::memory::readings;
  // The optional text lets a row pass no text at all, which is expected to be neutral.
  const struct {
    std::optional<std::string> text;
    const char* signal;
  } cues[] = {{"seconds later", "neutral"},       {"a second time", "reoccurrence"},
              {"the same one again", "reoccurrence"}, {"As I mentioned", "remention"},
              {"that  same\tcafe", "remention"},   {std::nullopt, "neutral"},
              {"one more coffee", "reoccurrence"}, {"Another", "reoccurrence"},
              // «Again,» opening a sentence refers back to the telling.
              {"Again, on April 20th I spent $60 on parking", "remention"},
              {"Got it. again , I paid $5", "remention"},
              {"Again, I went to the gym again", "reoccurrence"},
              {"On April 20th I spent $60 on parking again", "reoccurrence"},
              {"I did it again, twice", "reoccurrence"},
              {"Like I said, the ticket cost $30", "remention"},
              {"As I said before, $30", "remention"},
              {"as I told you, $30", "remention"},
              {"As mentioned, $30", "remention"},
              {"I mentioned earlier that it cost $30", "remention"}};
  for (const auto& c : cues) EXPECT_EQ(readings::discourse_signal(c.text), c.signal) << c.text.value_or("<none>");
}

}  // namespace
