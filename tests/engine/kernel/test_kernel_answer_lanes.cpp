// The answer-program lanes choose their producer in process.
#include <gtest/gtest.h>

#include "support/user_home.hpp"
#include "engine/kernel/kernel_core.hpp"

namespace {

namespace k = engine::kernel;

// The answer-program lanes choose their producer: a given model function
// wins over the kernel's triple function.
TEST(KernelAnswerProducer, AGivenModelWinsOverTheKernels) {
  testsupport::UserHome home;
  home.env.set("QUILLMERE_PRODUCT", "scrivan");
  auto seen = std::make_shared<std::vector<std::string>>();
  k::KernelOptions o;
  o.triple_fn = [seen](const std::string&) {
    seen->push_back("kernel");
    return std::string(R"({"mentions": []})");
  };
  k::KernelCore kernel(":memory:", std::move(o));
  const k::LLMFn given = [seen](const std::string&) {
    seen->push_back("given");
    return std::string(R"({"mentions": []})");
  };
  kernel.ingest_answer_program_session("p", "user: I spent $40 on concert tickets.", "2024-03-05T10:00:00Z", given);
  k::AnswerProgramLaneOptions ask;
  ask.llm_fn = given;
  kernel.answer_program("p", "How much did I spend on concert tickets?", ask);
  ASSERT_FALSE(seen->empty());
  for (const auto& who : *seen) EXPECT_EQ(who, "given");
  seen->clear();
  kernel.ingest_answer_program_session("p", "user: I spent $5 on coffee.", "2024-03-06T10:00:00Z");
  ASSERT_FALSE(seen->empty());
  for (const auto& who : *seen) EXPECT_EQ(who, "kernel");
}

}  // namespace
