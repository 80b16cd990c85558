#include "support/span_sessions.hpp"

#include "common/json_text.hpp"
#include "quillmere/layer3/db.hpp"
#include "tessary_orvo/memory/certified/answer_program.hpp"

namespace testsupport {

void write_span_sessions(const std::filesystem::path& db, const std::vector<SpanSession>& sessions) {
  auto conn = quillmere::layer3::open_core_file(db);
  quillmere::layer3::init_db(conn);
  for (const auto& s : sessions) {
    int calls = 0;
    const std::string copied = common::dumps(nlohmann::ordered_json{{"mentions", s.mentions}});
    // First the span-copy pass, then the completeness pass.
    const auto model = [&](const std::string&) { return calls++ == 0 ? copied : std::string(R"({"mentions": []})"); };
    tessary_orvo::memory::certified::ingest_answer_program_session(conn, s.transcript, s.t_occurred, model, s.project);
  }
}

}  // namespace testsupport
