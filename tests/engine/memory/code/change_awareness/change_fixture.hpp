// A core database file with the engine's schema (the ledger's fixture: two
// connections and a fixed clock), plus writers of bare fact and assertion
// rows with chosen references and times.
#pragma once

#include <optional>
#include <string>

#include "../../base/ledger/ledger_fixture.hpp"

namespace changetest {

struct Refs {
  std::optional<std::string> files;    // JSON text as stored, or NULL
  std::optional<std::string> symbols;  // JSON text as stored, or NULL
  std::string recorded_at = "2026-01-01T00:00:00Z";
  std::string status = "active";
  std::string text = "a fact";
};

class ChangeDb : public ledgertest::LedgerDb {
 protected:
  std::int64_t add_fact(const Refs& r, std::string_view project = "p1") {
    return conn
        .execute(
            "INSERT INTO facts (project_id, type, text, embedding, importance, created_at, valid_from, recorded_at, "
            "source_episode_ids, status, referenced_files, referenced_symbols) "
            "VALUES (?, 'mutable_fact', ?, x'00', 5, ?, ?, ?, '[]', ?, ?, ?)",
            {project, r.text, r.recorded_at, r.recorded_at, r.recorded_at, r.status, r.files, r.symbols})
        .lastrowid();
  }
  std::int64_t add_assertion(const Refs& r, std::string_view project = "p1") {
    const std::string subject = "s" + std::to_string(++assertions_);
    return conn
        .execute(
            "INSERT INTO assertions (project_id, subject, relation, object, subject_norm, relation_norm, text, "
            "embedding, importance, created_at, valid_from, recorded_at, source_episode_ids, status, "
            "referenced_files, referenced_symbols) "
            "VALUES (?, ?, 'r', 'o', ?, 'r', ?, x'00', 5, ?, ?, ?, '[]', ?, ?, ?)",
            {project, subject, subject, r.text, r.recorded_at, r.recorded_at, r.recorded_at, r.status, r.files,
             r.symbols})
        .lastrowid();
  }
  /// `dirty` of a row as another connection sees it (committed state).
  std::int64_t committed_dirty(std::string_view table, std::int64_t id) {
    return other.scalar("SELECT dirty FROM " + std::string(table) + " WHERE id = ?", {id})->as_int();
  }

 private:
  int assertions_ = 0;
};

}  // namespace changetest
