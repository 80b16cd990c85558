// Shared pieces of the backfill tests: an opted-in project on a prepared core
// database (the indexing engine's fixture), scripted embedders, a resource
// policy whose probes never fire and a sleep that only counts.
#pragma once

#include "core/indexing/chunk_rows.hpp"
#include "core/indexing/indexing_fixture.hpp"
#include "core/ingestion_service/backfill_job.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace backfill_test {

namespace ingestion = core::ingestion;
namespace ingestion_service = core::ingestion_service;
using ingestion_service::BackfillOptions;
using ingestion_service::BackfillOrchestrator;
using ingestion_service::JobState;

/// An embedder that records the size of every call and answers through
/// `script` (the NoOp vectors when none is set).
class ScriptedEmbedder : public core::indexing::Embedder {
 public:
  using Script = std::function<std::vector<std::vector<float>>(std::size_t call, const std::vector<std::string>&)>;
  explicit ScriptedEmbedder(Script s = nullptr) : script(std::move(s)) {}

  std::vector<std::vector<float>> embed(const std::vector<std::string>& texts) override {
    std::size_t call;
    {
      std::lock_guard lock(mutex_);
      call = calls_.size();
      calls_.push_back(texts.size());
    }
    return script ? script(call, texts) : ingestion_service::NoOpEmbedder().embed(texts);
  }
  /// Texts per call so far.
  std::vector<std::size_t> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  Script script;

 private:
  mutable std::mutex mutex_;
  std::vector<std::size_t> calls_;
};

/// A policy that never asks to pause and probes nothing on the machine.
inline ingestion_service::ResourcePolicy quiet_policy() {
  ingestion_service::ResourcePolicy policy;
  policy.battery_detector = [] { return ingestion_service::no_battery(); };
  policy.typing_idle_detector = [] { return std::optional<double>(); };
  policy.memory_probe = [] { return std::optional<std::int64_t>(); };
  return policy;
}

class BackfillTest : public indexing_test::ProjectDb {
 public:
  std::shared_ptr<ingestion::ControlState> control = std::make_shared<ingestion::ControlState>();
  std::shared_ptr<ScriptedEmbedder> embedder = std::make_shared<ScriptedEmbedder>();
  std::vector<double> sleeps;

  BackfillOptions options(ingestion_service::ResourcePolicy policy = quiet_policy()) {
    BackfillOptions o;
    o.embedder = embedder;
    o.resource_policy = std::move(policy);
    o.control_state = control;
    o.sleep = [this](double s) { sleeps.push_back(s); };
    return o;
  }

  std::unique_ptr<BackfillOrchestrator> job(BackfillOptions o) {
    return std::make_unique<BackfillOrchestrator>(conn, project_id, root, std::move(o));
  }
  std::unique_ptr<BackfillOrchestrator> job() { return job(options()); }

  /// Stores a chunk row directly (as an earlier parse would have).
  std::int64_t add_chunk(const std::string& file, std::int64_t line, const std::string& text) {
    ingestion::Chunk c;
    c.language = "python";
    c.file_path = (root / file).string();
    c.line_start = c.line_end = line;
    c.text = text;
    c.stable_hash = ingestion::stable_hash(text);
    auto id = core::indexing::insert_chunk(conn, project_id, c);
    conn.commit();
    return id;
  }

  /// The job row moved to `phase` with the given counters.
  JobState at_phase(BackfillOrchestrator& j, std::string_view phase, BackfillOrchestrator::Fields more = {}) {
    j._ensure_job_row();
    more.insert(more.begin(), {"phase", phase});
    return j._update_state(more);
  }

  std::vector<std::int64_t> pending_ids() {
    std::vector<std::int64_t> ids;
    for (const auto& c : core::indexing::chunks_without_vector(conn, project_id)) ids.push_back(c.id);
    return ids;
  }
  std::int64_t vector_rows() {
    return conn.scalar("SELECT COUNT(*) FROM code_chunks_vec")->as_int();
  }
};

}  // namespace backfill_test
