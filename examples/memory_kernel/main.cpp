// Embeds the memory engine: opens a kernel over a database file in a fresh
// temporary folder, writes a fact through the audited ingest, reads the
// project's context block back through `query`, then writes a session into
// the fact ledger and asks for a certified answer from it. The answer
// program's producer and planner is a scripted stand-in for a local model,
// so the program needs no model server.
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <stdexcept>

#include "engine/kernel/memory_kernel.hpp"

namespace k = engine::kernel;

namespace {

// Replies, in order, to the prompts of one session write (the span-copy
// writer's two passes) and one question (the planner's slots).
k::LLMFn scripted_model() {
  auto replies = std::make_shared<std::deque<std::string>>(std::deque<std::string>{
      R"({"mentions": [{"trigger_span": "spent", "subject_span": "concert tickets", "value_span": "$40",)"
      R"( "quote": "I spent $40 on concert tickets", "event_type": "purchase"}]})",
      R"({"mentions": []})",
      R"({"candidate_operation": "SUM", "entity": "concert tickets"})",
  });
  return [replies](const std::string&) {
    if (replies->empty()) return std::string("{}");
    std::string next = replies->front();
    replies->pop_front();
    return next;
  };
}

std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kernel-example-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
  return pattern;
}

}  // namespace

int main() {
  // The product profile the engine's decisions are made under, as the
  // project's own programs set it unless the environment names one. The
  // decisions are signed with this user's key, made on first use under
  // ~/.quillmere-orvo.
  ::setenv("QUILLMERE_PRODUCT", "scrivan", 0);
  const std::filesystem::path dir = make_temp_dir();
  int status = 0;
  try {
    k::MemoryKernel kernel((dir / "memory.db").string());
    const std::string project = "example";

    // 1. The audited write path: one envelope, acknowledged and chained.
    const auto ack = kernel.ingest(
        R"({"project_id":"example","items":[)"
        R"({"kind":"episode","role":"user","text":"The API server listens on port 8080."},)"
        R"({"kind":"assertion","subject":"api server","relation":"port","object":"8080"}]})");
    std::cout << "ingest: " << ack.item_count << " items committed, chain "
              << (kernel.verify_chain(project).ok ? "verified" : "BROKEN") << "\n";

    // 2. The context block a coding tool would be given for a question.
    const auto block = kernel.query(project, "Which port does the API server use?");
    std::cout << "query:\n" << (block ? (*block)["block_text"].get<std::string>() : std::string("no memory\n"));

    // 3. A certified answer from the fact ledger, or an abstention.
    const k::LLMFn model = scripted_model();
    kernel.ingest_answer_program_session(project, "user: I spent $40 on concert tickets.", "2024-03-05T10:00:00Z",
                                         model);
    k::AnswerProgramLaneOptions ask;
    ask.llm_fn = model;
    const auto decision = kernel.answer_program(project, "How much did I spend on concert tickets?", ask);
    std::cout << "answer_program: " << decision.status << " " << decision.answer.value_or("(none)") << " ("
              << decision.reason << ")\n";
    if (!decision.fired()) status = 1;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    status = 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
