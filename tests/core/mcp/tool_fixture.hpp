// A private core database named by TY_DB_PATH for the length of a test, and
// a shorthand for writing telemetry rows and chat sessions into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/storage/db.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace testsupport {

// The defaults make a complete user turn with zero tokens and zero savings, so a test sets just
// the fields it is about. The session is not a field: turn() writes every row under 's1', so
// several rows need different values here, such as turn_id, to be told apart.
struct TurnRow {
  std::string project_id = "p1";
  std::optional<std::string> chat_session_id;
  std::int64_t turn_id = 1;
  std::optional<std::string> role = "user";
  std::optional<std::string> text;
  std::string recorded_at = "2026-01-01T00:00:00Z";
  std::optional<std::string> provider = "openai";
  std::optional<std::string> user_turn_id;
  std::optional<std::int64_t> is_user_turn_start = 1;
  std::int64_t incomplete = 0;
  std::optional<std::int64_t> input_tokens = 0;
  std::optional<std::int64_t> output_tokens = 0;
  std::optional<double> saved_input = 0.0, saved_cache = 0.0, saved_output = 0.0;
};

class ToolDb {
 public:
  ToolDb() : path_(dir_.path() / "core.db") {
    env_.set("TY_DB_PATH", path_.string());
    auto c = conn();
    core::storage::init_db(c);
  }
  // Each call opens the file anew, so two results are separate connections to the same database.
  core::Connection conn() const { return core::storage::open_core_file(path_); }
  const std::filesystem::path& path() const { return path_; }

  void session(core::Connection& c, const std::string& id, const std::string& last_seen,
               const std::optional<std::string>& title = std::nullopt) const {
    // The id "c1" gives the external id "ext-c1". first_seen is fixed, so last_seen is the time a
    // test can vary. There is no commit here; that is left to the caller, who owns the connection.
    c.execute(
        "INSERT INTO chat_sessions (id, provider_id, external_session_id, title, first_seen, last_seen)"
        " VALUES (?, 'chatgpt', ?, ?, '2026-01-01T00:00:00Z', ?)",
        {id, "ext-" + id, title, last_seen});
  }
  void turn(core::Connection& c, const TurnRow& t) const {
    // Binding is by position, and the order differs from TurnRow: turn_id comes before project_id.
    // A new column needs its name, its placeholder and its value at the same position.
    c.execute(
        "INSERT INTO telemetry_session_timeline (session_id, turn_id, project_id, chat_session_id, role, text,"
        " recorded_at, provider, user_turn_id, is_user_turn_start, incomplete, actual_input_tokens,"
        " actual_output_tokens, saved_input_cost_usd, saved_cache_cost_usd, saved_output_cost_usd)"
        " VALUES ('s1', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {t.turn_id, t.project_id, t.chat_session_id, t.role, t.text, t.recorded_at, t.provider, t.user_turn_id,
         t.is_user_turn_start, t.incomplete, t.input_tokens, t.output_tokens, t.saved_input, t.saved_cache,
         t.saved_output});
  }

 private:
  // Declared first because path_ is built from it. Members are destroyed in reverse, so env_ goes
  // before the directory does.
  TempDir dir_;
  std::filesystem::path path_;
  ScopedEnv env_;
};

}  // namespace testsupport
