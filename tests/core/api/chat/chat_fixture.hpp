// A core over a fresh database for the chat-memory routes, built through the
// real roads: turns are posted to the telemetry route, and the embedding
// worker (one pass at a time, on the test's thread) stores their vectors
// from the fake Ollama. With `vector_extension` false the database has no
// vector table at all, as on a machine without sqlite-vec.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "../core_db_server.hpp"
#include "core/workers/embedding_worker.hpp"
#include "support/fake_ollama.hpp"
#include "support/scoped_env.hpp"

namespace chattest {

using json = nlohmann::ordered_json;

struct ChatCore {
  struct Options {
    bool vector_extension = true;
    /// Start a fake Ollama; without one the model server's address is a
    /// closed port (every embedding fails at once).
    bool ollama = true;
  };

  explicit ChatCore(Options options) {
    if (!options.vector_extension) {
      std::filesystem::create_directories(res.path() / "sqlite-vec");
      std::ofstream(res.path() / "sqlite-vec" / "vec0.so") << "not a library";
      env.set("QUILLMERE_RESOURCE_DIR", res.path().string());
    }
    env.unset("OLLAMA_BASE_URL");
    if (options.ollama) {
      ollama = std::make_unique<testsupport::FakeOllama>();
      env.set("TY_OLLAMA_URL", ollama->base_url());
    } else {
      env.set("TY_OLLAMA_URL", "http://127.0.0.1:" + std::to_string(testsupport::free_loopback_port()));
    }
    core.emplace(options.vector_extension);
    env.set("TY_DB_PATH", core->db.string());
  }
  ChatCore() : ChatCore(Options{}) {}

  /// Posts one telemetry body (must be answered 200); returns the row id.
  std::int64_t post(const json& body) {
    auto answer = core->post("/telemetry/session", body);
    if (answer.status != 200) throw std::runtime_error("telemetry post refused: " + answer.body);
    auto c = core->conn();
    return c.scalar("SELECT MAX(id) FROM telemetry_session_timeline")->as_int();
  }

  /// One chat turn of (provider, external id).
  std::int64_t turn(const std::string& provider, const std::string& ext, const std::string& text,
                    const std::string& role = "user") {
    return post({{"session_id", "s-" + provider + "-" + ext}, {"turn_id", ++turns}, {"project_id", "p"},
                 {"client_source", "chat"}, {"provider", provider}, {"external_session_id", ext}, {"role", role},
                 {"text", text}});
  }

  std::string chat_id(const std::string& provider, const std::string& ext) {
    auto c = core->conn();
    return c.scalar("SELECT id FROM chat_sessions WHERE provider_id = ? AND external_session_id = ?",
                    {provider, ext})
        ->as_text();
  }

  void set_time(std::int64_t row_id, const std::string& recorded_at) {
    auto c = core->conn();
    c.execute("UPDATE telemetry_session_timeline SET recorded_at = ? WHERE id = ?", {recorded_at, row_id});
    c.commit();
  }

  std::int64_t count(const std::string& sql) {
    auto c = core->conn();
    return c.scalar(sql)->as_int();
  }

  /// Runs the embedding worker's passes until the queue has nothing left it
  /// would take.
  void embed_all() {
    core::workers::EmbeddingWorker worker;
    auto c = worker._open_conn();
    for (int pass = 0; pass < 1000; ++pass) {
      auto batch = worker._get_pending(c);
      if (batch.empty()) return;
      worker._process_batch(c, batch);
    }
    throw std::runtime_error("the embedding queue does not drain");
  }

  json rewrite(const json& body) {
    auto answer = core->post("/context/for-chat-rewrite", body);
    last_status = answer.status;
    return answer.status == 200 || answer.status == 422 ? answer.json() : json(answer.body);
  }

  testsupport::TempDir res;
  testsupport::ScopedEnv env;
  std::unique_ptr<testsupport::FakeOllama> ollama;
  std::optional<testsupport::CoreDbServer> core;
  int turns = 0;
  int last_status = 0;
};

}  // namespace chattest
