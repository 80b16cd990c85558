// The pronoun test and the cue-word set as a table through the engine probe.
#include <gtest/gtest.h>

#include "support/engine_probe_table.hpp"

namespace {

using Json = nlohmann::ordered_json;
using testsupport::ProbeCase;

ProbeCase pronoun(Json value, bool expected) {
  return {Json{{"fn", "is_pronoun_entity"}, {"value", std::move(value)}}, expected};
}
ProbeCase cue(const char* word, bool expected) {
  return {Json{{"fn", "is_event_type_cue_word"}, {"word", word}}, expected};
}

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

}  // namespace
