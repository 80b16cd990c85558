#include "engine/memory/base/llm/embed_model_keeper.hpp"

#include <thread>

#include "common/logging.hpp"
#include "core/pricing/embedding_model_status.hpp"
#include "engine/memory/base/llm/ollama_client.hpp"

namespace engine::memory::llm {

namespace {

// A cold model takes seconds to tens of seconds to load.
constexpr double LOAD_TIMEOUT_S = 120.0;

}  // namespace

void load_embedding_model(const std::string& model, const std::string& base_url) {
  auto& status = core::pricing::EMBEDDING_MODEL_STATUS();
  // Held from the start: the load may end while the process exits.
  const auto log = common::named_logger("tessary_orvo.memory.llm");
  try {
    ollama_embed_one(" ", model,
                     {.base_url = base_url, .timeout = LOAD_TIMEOUT_S, .keep_alive = std::string(EMBED_KEEP_ALIVE)});
    status.end_load(true, false, "");
    log->info("embedding model {} loaded in Ollama at {}", model, base_url);
  } catch (const std::exception& e) {
    // The server answers 404 for a model it does not have.
    const std::string error = e.what();
    const bool missing = error.find("answered 404") != std::string::npos;
    status.end_load(false, missing, error);
    log->warn("embedding model {} not loaded in Ollama at {}: {}", model, base_url, error);
  }
}

void bring_back_embedding_model(const std::string& model, const std::string& base_url) {
  try {
    if (!core::pricing::EMBEDDING_MODEL_STATUS().begin_load(model, base_url)) return;
    // A thread of its own, detached: a load takes seconds to tens of seconds
    // and must neither hold a worker the requests need nor keep the process
    // from exiting. The status board shows it while it runs; one at a time.
    std::thread([model, base_url] { load_embedding_model(model, base_url); }).detach();
  } catch (const std::exception&) {
    core::pricing::EMBEDDING_MODEL_STATUS().end_load(false, false, "the load could not be started");
  }
}

}  // namespace engine::memory::llm
