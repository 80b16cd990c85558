#include "support/span_sessions.hpp"

#include "common/json_text.hpp"
#include "core/storage/db.hpp"
#include "engine/memory/answer/certified/answer_program.hpp"

namespace testsupport {

void write_span_sessions(const std::filesystem::path& db, const std::vector<SpanSession>& sessions) {
  auto conn = core::storage::open_core_file(db);
  core::storage::init_db(conn);
  for (const auto& s : sessions) {
    int calls = 0;
    const std::string copied = common::dumps(nlohmann::ordered_json{{"mentions", s.mentions}});
    // First the span-copy pass, then the completeness pass.
    const auto model = [&](const std::string&) { return calls++ == 0 ? copied : std::string(R"({"mentions": []})"); };
    engine::memory::certified::ingest_answer_program_session(conn, s.transcript, s.t_occurred, model, s.project);
  }
}

}  // namespace testsupport
