// What the code recall's embedding model is doing, for a user asking why a
// block came without recall: whether the latest block that had a question
// was built with the model and, when not, why; and the core's attempts to
// bring the model back into the local model server's memory (which the
// server drops after its keep-alive, or never had because it is not
// installed). Shown by /health/detail and the indexing page.
//
// Thread-safe; one board per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace core::pricing {

/// "Run: ollama pull <model>": what installs a model the server lacks.
std::string ollama_pull_hint(std::string_view model);

class EmbeddingModelStatus {
 public:
  using Clock = std::chrono::steady_clock;

  /// How long a failed load keeps the next one from starting.
  static constexpr std::chrono::seconds RETRY_AFTER{30};

  /// The latest block with a question was built with the model (`embedded`)
  /// or without it because it was not in the server's memory at `server`.
  void note_block(const std::string& model, const std::string& server, bool embedded);

  /// Whether a load of `model` at `server` may start now (none runs, and the
  /// last one did not fail less than RETRY_AFTER ago); true marks it as
  /// running.
  bool begin_load(const std::string& model, const std::string& server, Clock::time_point now = Clock::now());
  /// The load ended: the model is in memory, or `error` says why not
  /// (`missing`: the server does not have the model).
  void end_load(bool loaded, bool missing, const std::string& error, Clock::time_point now = Clock::now());

  /// {"embedding_model", "server", "loading", "last_load": null or
  /// {"loaded", "missing", "error", "hint"}, "last_block": null or
  /// {"at", "embeddings", "reason"}}; the reason of a block built without
  /// the model names it, the server, and what is being done or is to be
  /// done ("Run: ollama pull ..." when it is not installed).
  nlohmann::ordered_json to_json() const;

  /// Forgets everything (tests).
  void reset();

 private:
  mutable std::mutex mutex_;
  std::string model_, server_;
  bool loading_ = false;
  struct Load {
    bool loaded = false, missing = false;
    std::string error;
    Clock::time_point at;
  };
  std::optional<Load> last_load_;
  struct Block {
    bool embedded = false;
    std::string at;
  };
  std::optional<Block> last_block_;
};

EmbeddingModelStatus& EMBEDDING_MODEL_STATUS();

}  // namespace core::pricing
