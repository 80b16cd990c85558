// A core database file with the engine's schema and small writers of
// facts, assertions and abstractions for the proposal tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "support/test_env.hpp"
#include "engine/memory/base/store/embeddings.hpp"
#include "engine/memory/base/store/schema.hpp"

namespace proposal_fixture {

// Packs with the store's own function, so the rows decode the way the engine's rows do.
inline std::string blob_of(const std::vector<double>& v) { return engine::memory::store::pack_embedding(v); }

// The directory is declared before the connection because the path comes from it, and members are
// destroyed in reverse, so the connection goes first. A file, unlike an in-memory database, lets a
// test open a second connection.
struct Store {
  testsupport::TempDir dir;
  core::Connection conn{(dir.path() / "core.db").string()};

  Store() { engine::memory::store::apply_v6_schema(conn); }

  // Takes the raw bytes, so a test can store an embedding that does not decode. One timestamp
  // fills all three time columns. None of these writers commits; the caller does.
  std::int64_t fact_blob(const std::string& text, const std::string& blob, const std::string& project = "p",
                    const std::string& status = "active", const std::string& recorded_at = "2026-01-01T00:00:00Z") {
    conn.execute(
        "INSERT INTO facts (project_id, type, text, embedding, importance, created_at, valid_from, recorded_at,"
        " source_episode_ids, status) VALUES (?, 'mutable_fact', ?, ?, 5, ?, ?, ?, '[1]', ?)",
        {project, text, core::Blob{blob}, recorded_at, recorded_at, recorded_at, status});
    return conn.last_insert_rowid();
  }
  std::int64_t fact(const std::string& text, const std::vector<double>& v, const std::string& project = "p",
                    const std::string& status = "active") {
    return fact_blob(text, blob_of(v), project, status);
  }
  // The relation is always "is", so subject "api port" and object "8443" give the text "api port
  // is 8443". A row that is not active gets a number after its normalized subject, for example
  // "api port0", so it never shares its key with the active row of the same subject.
  std::int64_t assertion(const std::string& subject, const std::string& object, const std::vector<double>& v,
                         const std::string& project = "p", const std::string& status = "active") {
    const std::string text = subject + " is " + object;
    conn.execute(
        "INSERT INTO assertions (project_id, subject, relation, object, subject_norm, relation_norm, text, embedding,"
        " importance, created_at, valid_from, recorded_at, source_episode_ids, status)"
        " VALUES (?, ?, 'is', ?, lower(?) || ?, 'is', ?, ?, 5, 't', 't', 't', '[1]', ?)",
        {project, subject, object, subject, status == "active" ? "" : std::to_string(rand_suffix++), text,
         core::Blob{blob_of(v)}, status});
    return conn.last_insert_rowid();
  }
  // The source fact list is the fixed text '[1]', whether or not a fact with that id exists.
  std::int64_t abstraction(const std::string& text, const std::vector<double>& v, const std::string& project = "p") {
    conn.execute(
        "INSERT INTO abstractions (project_id, text, embedding, source_fact_ids, created_at, confidence)"
        " VALUES (?, ?, ?, '[1]', 't', 'high')",
        {project, text, core::Blob{blob_of(v)}});
    return conn.last_insert_rowid();
  }

  // A plain counter from zero, not random, so the keys are the same on every run.
  int rand_suffix = 0;
};

}  // namespace proposal_fixture
