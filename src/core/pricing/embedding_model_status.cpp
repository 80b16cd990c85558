/*
 * Remembers the latest block and the latest model load, and turns them into a JSON report with a
 * readable reason. A loader calls `begin_load`, and when that returns true it must call `end_load`
 * once finished, since `loading_` blocks further loads until then. Every method of the board takes
 * the one mutex.
 */
#include "core/pricing/embedding_model_status.hpp"

#include "common/timefmt.hpp"

namespace core::pricing {

std::string ollama_pull_hint(std::string_view model) { return "Run: ollama pull " + std::string(model); }

void EmbeddingModelStatus::note_block(const std::string& model, const std::string& server, bool embedded) {
  std::lock_guard lock(mutex_);
  model_ = model;
  server_ = server;
  last_block_ = Block{embedded, common::iso_utc_z(common::system_clock().now(), common::TimeSpec::Seconds)};
}

bool EmbeddingModelStatus::begin_load(const std::string& model, const std::string& server, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (loading_) return false;
  // Only a failed load of the same model at the same server has to wait. After a failure at 100 s,
  // a try at 120 s is refused and one at 130 s may start, because 30 < 30 is false.
  const bool same = model == model_ && server == server_;
  if (same && last_load_ && !last_load_->loaded && now - last_load_->at < RETRY_AFTER) return false;
  model_ = model;
  server_ = server;
  loading_ = true;
  return true;
}

void EmbeddingModelStatus::end_load(bool loaded, bool missing, const std::string& error, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  loading_ = false;
  last_load_ = Load{loaded, missing, error, now};
}

// Holds the lock throughout, so the fields and the reason describe the same moment. The keys are
// set to null first, so they are present even when nothing has been recorded.
nlohmann::ordered_json EmbeddingModelStatus::to_json() const {
  std::lock_guard lock(mutex_);
  nlohmann::ordered_json out;
  out["embedding_model"] = model_;
  out["server"] = server_;
  out["loading"] = loading_;
  out["last_load"] = nullptr;
  if (last_load_) {
    nlohmann::ordered_json load;
    load["loaded"] = last_load_->loaded;
    load["missing"] = last_load_->missing;
    load["error"] = last_load_->error;
    load["hint"] = last_load_->missing ? nlohmann::ordered_json(ollama_pull_hint(model_)) : nullptr;
    out["last_load"] = std::move(load);
  }
  out["last_block"] = nullptr;
  if (last_block_) {
    nlohmann::ordered_json block;
    block["at"] = last_block_->at;
    block["embeddings"] = last_block_->embedded;
    std::string reason;
    if (!last_block_->embedded) {
      reason = "built without the embedding model " + model_ + ": it was not loaded in Ollama at " + server_;
      // The order matters: a running load comes before the result of the previous one, and a
      // missing model before a general failure, because only a missing model is helped by the pull
      // command.
      if (loading_) {
        reason += "; the core is loading it for the next question";
      } else if (last_load_ && last_load_->missing) {
        reason += " and is not installed there. " + ollama_pull_hint(model_);
      } else if (last_load_ && !last_load_->loaded) {
        reason += " and could not be loaded: " + last_load_->error;
      } else {
        reason += "; the core loads it for the next question";
      }
    }
    // Empty for a block that was built with the model.
    block["reason"] = reason;
    out["last_block"] = std::move(block);
  }
  return out;
}

void EmbeddingModelStatus::reset() {
  std::lock_guard lock(mutex_);
  model_.clear();
  server_.clear();
  loading_ = false;
  last_load_.reset();
  last_block_.reset();
}

EmbeddingModelStatus& EMBEDDING_MODEL_STATUS() {
  // Never destroyed: a detached load may report after the process began to
  // exit.
  static auto* status = new EmbeddingModelStatus;
  return *status;
}

}  // namespace core::pricing
