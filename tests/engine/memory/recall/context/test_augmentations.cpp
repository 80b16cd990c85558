// The two recall-block augmentations: the summary cue table (golden from the
// pattern's home dialect), the gates, and the order of both prefixes.
#include <gtest/gtest.h>

#include "support/json_file.hpp"
#include "support/test_env.hpp"
#include "engine/memory/recall/context/answer_shape_router.hpp"
#include "engine/memory/recall/context/date_instruction.hpp"

namespace {

using namespace engine::memory::context;
using engine::memory::LocalRuntimeConfig;

// The golden file pairs each question with whether it should fire; an absent question must not
// fire either.
TEST(AnswerShapeRouter, CueTable) {
  const nlohmann::json golden =
      testsupport::read_json_file(testsupport::source_dir() / "tests/engine/memory/recall/context/golden/pack_golden.json");
  for (const auto& c : golden["cues"]) {
    EXPECT_EQ(answer_shape_router::fires(c["question"].get<std::string>()), c["fires"].get<bool>()) << c["question"];
  }
  EXPECT_FALSE(answer_shape_router::fires(std::nullopt));
}

// The prefix needs a non-empty block, a summary question, a configuration and its gate switched
// on. If one is missing the block comes back unchanged, so an empty block never turns into a lone
// prefix.
TEST(AnswerShapeRouter, PrefixesOnlyASummaryQuestion) {
  const LocalRuntimeConfig engine;  // the router's gate is on by default
  LocalRuntimeConfig off;
  off.recall_question_head_summarization = false;
  const std::string block = "[session 2026-01-02]\nuser: hi\n";
  struct Case {
    std::string name, block;
    std::optional<std::string> question;
    const LocalRuntimeConfig* config;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"summary", block, "Summarise what we did so far", &engine,
            "QUESTION: Summarise what we did so far\n\n" + block},
           {"verbatim question", block, "  overview?\nplease ", &engine, "QUESTION:   overview?\nplease \n\n" + block},
           {"not a summary", block, "what did we decide", &engine, block},
           {"empty block", "", "give me an overview", &engine, ""},
           {"no question", block, std::nullopt, &engine, block},
           {"empty question", block, "", &engine, block},
           {"gate off", block, "overview", &off, block},
           {"no configuration", block, "overview", nullptr, block},
       }) {
    // Turns the owned string into an optional view while keeping absent apart from empty. The view
    // stays valid because c outlives the call.
    const std::optional<std::string_view> question =
        c.question ? std::optional<std::string_view>(*c.question) : std::nullopt;
    EXPECT_EQ(answer_shape_router::augment(c.block, question, c.config), c.expected) << c.name;
  }
}

// The switch is the third argument and is off when omitted. The summarization gate in the
// configuration does not turn it on, and an empty block stays empty even with it on.
TEST(DateInstruction, OnlyACarriedSwitchEnablesIt) {
  const std::string block = "[session 2026-01-02]\nuser: hi\n";
  LocalRuntimeConfig engine;
  engine.recall_question_head_summarization = true;
  EXPECT_EQ(date_instruction::augment(block, &engine), block);
  EXPECT_EQ(date_instruction::augment(block, nullptr), block);
  EXPECT_EQ(date_instruction::augment(block, &engine, false), block);
  EXPECT_EQ(date_instruction::augment("", &engine, true), "");
  EXPECT_EQ(date_instruction::augment(block, &engine, true), std::string(date_instruction::DATE_INSTRUCTION) + "\n\n" + block);
  // Pins the exact wording of the instruction, so changing the constant means changing the golden
  // file too.
  const nlohmann::json golden =
      testsupport::read_json_file(testsupport::source_dir() / "tests/engine/memory/recall/context/golden/pack_golden.json");
  EXPECT_EQ(date_instruction::DATE_INSTRUCTION, golden["date_instruction"].get<std::string>());
}

// Each step prepends to what it is given, so call order decides the layout: dating first and
// routing second puts the question on top, then the instruction, then the block. Swapping the
// calls would put the instruction above the question.
TEST(Augmentations, BothGatesAndASummaryQuestion) {
  const LocalRuntimeConfig engine;
  const std::string block = "[session 2026-01-02]\nuser: hi\n";
  const std::string question = "Can you give me an overview of the auth module?";
  const std::string dated = date_instruction::augment(block, &engine, true);
  EXPECT_EQ(answer_shape_router::augment(dated, question, &engine),
            "QUESTION: " + question + "\n\n" + std::string(date_instruction::DATE_INSTRUCTION) + "\n\n" + block);
}

}  // namespace
