// The embedding backfill of hash-mode ingest rows over real envelopes
// committed by the audited ingest: budgets, resumption, failures, project
// scope, skipped items, and that nothing but `embedding` ever changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "core/mcp/tool_fixture.hpp"
#include "engine/ingest/store.hpp"
#include "engine/ingest/transport.hpp"
#include "engine/memory/code/code_recall/embed_backfill.hpp"
#include "engine/memory/base/store/embeddings.hpp"
#include "engine/memory/base/decisions/install_key.hpp"
#include "engine/memory/base/store/schema.hpp"
#include "support/user_home.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace cr = engine::memory::code_recall;
namespace store = engine::memory::store;
namespace ingest = engine::ingest;

class EmbedBackfill : public ::testing::Test {
 protected:
  EmbedBackfill() {
    home.env.set("QUILLMERE_PRODUCT", "scrivan");
    engine::memory::decisions::reset_process_install_key();
    engine::memory::store::apply_v6_schema(conn);
  }
  ~EmbedBackfill() override { engine::memory::decisions::reset_process_install_key(); }

  // Commits one envelope of `facts` candidate items (and the given extra
  // items) with the hash embedder; its committed_at is set to `at` so the
  // order of envelopes is fixed.
  std::string envelope(const std::string& tag, int facts, const std::string& at, const std::string& project = "p",
                       std::vector<Json> extra = {}) {
    Json items = Json::array();
    for (int i = 0; i < facts; ++i)
      items.push_back(Json{{"kind", "candidate"}, {"text", "Fact " + tag + " number " + std::to_string(i) + " holds."}});
    for (auto& e : extra) items.push_back(e);
    Json body{{"schema", "vestig/v0"}, {"project_id", project}, {"producer", "test"}, {"items", items}};
    const auto ack = ingest::commit_envelope(conn, ingest::IngestEnvelope::from_json(body));
    EXPECT_EQ(ack.embed_mode, "hash_v1");
    conn.execute("UPDATE ingest_envelopes SET committed_at = ? WHERE envelope_id = ?", {at, ack.envelope_id});
    conn.commit();
    return ack.envelope_id;
  }
  std::string mode(const std::string& id) {
    return conn.query("SELECT embed_mode FROM ingest_envelopes WHERE envelope_id = ?", {id})[0][0].as_text();
  }
  // Every column but `embedding` of the ledger and item tables.
  std::string dump_without_embeddings() {
    std::string out;
    for (const char* table : {"facts", "assertions", "ingest_items"}) {
      std::string cols;
      for (const auto& c : conn.query(std::string("SELECT name FROM pragma_table_info('") + table + "')"))
        if (c[0].as_text() != "embedding") cols += (cols.empty() ? "quote(" : " || '|' || quote(") + c[0].as_text() + ")";
      for (const auto& row : conn.query("SELECT " + cols + " FROM " + table + " ORDER BY rowid"))
        out += row[0].as_text() + "\n";
    }
    return out;
  }
  cr::BackfillResult run(std::optional<std::string> project = std::nullopt, std::int64_t max_embeds = 200,
                         double max_seconds = 120.0, const cr::BackfillClock& clock = {}) {
    return cr::run_backfill(conn, embed, project, max_embeds, max_seconds, clock);
  }

  testsupport::UserHome home;
  testsupport::ToolDb db;
  core::Connection conn = db.conn();
  std::vector<std::string> embedded;
  std::string fail_on;
  cr::BackfillEmbedFn embed = [this](const std::string& text) {
    if (!fail_on.empty() && text.find(fail_on) != std::string::npos) throw std::runtime_error("model down");
    embedded.push_back(text);
    return std::vector<double>{0.5, -0.25, 1.0};
  };
};

TEST_F(EmbedBackfill, BudgetStopsMidRunAndLaterRunsResumeThenFindNothing) {
  const std::string a = envelope("a", 3, "2026-01-01T00:00:01Z");
  const std::string b = envelope("b", 3, "2026-01-01T00:00:02Z");
  const std::string before = dump_without_embeddings();

  auto r = run(std::nullopt, 3);
  EXPECT_EQ(r.rows_reembedded, 3);
  EXPECT_EQ(r.envelopes_completed, 1);
  EXPECT_EQ(r.envelopes_partial, 1);
  EXPECT_EQ(r.errors, 0);
  EXPECT_EQ(r.budget_hit, "max_embeds");
  EXPECT_EQ(r.completed_envelope_ids, std::vector<std::string>{a});
  EXPECT_EQ(mode(a), "backfilled");
  EXPECT_EQ(mode(b), "hash_v1");
  const auto packed = store::pack_embedding(std::vector<double>{0.5, -0.25, 1.0});
  EXPECT_EQ(conn.query("SELECT COUNT(*) FROM facts WHERE embedding = ?", {core::Blob{packed}})[0][0].as_int(), 3);

  r = run(std::nullopt, 3);
  EXPECT_EQ(r.rows_reembedded, 3);
  EXPECT_EQ(r.envelopes_completed, 1);
  EXPECT_FALSE(r.budget_hit);
  EXPECT_EQ(mode(b), "backfilled");
  embedded.clear();
  r = run();
  EXPECT_EQ(r.rows_reembedded + r.envelopes_completed + r.envelopes_partial + r.errors, 0);
  EXPECT_TRUE(embedded.empty());

  EXPECT_EQ(dump_without_embeddings(), before);
  EXPECT_TRUE(ingest::verify_ack_chain(conn, "p").ok);
}

TEST_F(EmbedBackfill, AFailingRowLeavesItsEnvelopePartialAndTheNextRunRedoesAll) {
  const std::string a = envelope("a", 3, "2026-01-01T00:00:01Z");
  fail_on = "number 1";
  auto r = run();
  EXPECT_EQ(r.rows_reembedded, 2);
  EXPECT_EQ(r.errors, 1);
  EXPECT_EQ(r.envelopes_partial, 1);
  EXPECT_EQ(mode(a), "hash_v1");
  fail_on.clear();
  embedded.clear();
  r = run();
  EXPECT_EQ(r.rows_reembedded, 3);
  EXPECT_EQ(embedded.size(), 3u);
  EXPECT_EQ(mode(a), "backfilled");
}

TEST_F(EmbedBackfill, EdgeCases) {
  // Items that never embed: an episode, an item in error, a row since deleted.
  const std::string none = envelope("none", 0, "2026-01-01T00:00:01Z", "p", {Json{{"kind", "episode"}, {"text", "hi"}}});
  const std::string gone = envelope("gone", 2, "2026-01-01T00:00:02Z");
  const std::string other = envelope("other", 1, "2026-01-01T00:00:03Z", "q");
  const std::string later = envelope("later", 1, "2026-01-01T00:00:04Z");
  EXPECT_TRUE(cr::_rows_for_envelope(conn, none).empty());
  const auto gone_rows = cr::_rows_for_envelope(conn, gone);
  ASSERT_EQ(gone_rows.size(), 2u);
  EXPECT_EQ(gone_rows[0].first, "facts");
  conn.execute("DELETE FROM facts WHERE id = ?", {gone_rows[0].second});
  conn.execute("UPDATE ingest_items SET status = 'error' WHERE envelope_id = ? AND item_idx = 0", {later});
  conn.commit();

  // max_embeds 0: the envelope without rows completes, the next with rows is
  // partial, nothing later is counted.
  auto r = run(std::nullopt, 0);
  EXPECT_EQ(r.envelopes_completed, 1);
  EXPECT_EQ(r.envelopes_partial, 1);
  EXPECT_EQ(r.rows_reembedded, 0);
  EXPECT_EQ(r.budget_hit, "max_embeds");
  EXPECT_EQ(mode(none), "backfilled");

  // Another project's envelope is neither touched nor counted; an empty id
  // is a filter like any other.
  r = run(std::string(""));
  EXPECT_EQ(r.envelopes_completed + r.envelopes_partial, 0);
  r = run(std::string("p"));
  EXPECT_EQ(r.rows_reembedded, 1);  // the deleted row is skipped, the error item never embedded
  EXPECT_EQ(r.envelopes_completed, 2);
  EXPECT_EQ(r.errors, 0);
  EXPECT_EQ(mode(other), "hash_v1");
  EXPECT_EQ(mode(later), "backfilled");

  // The wall-clock budget is tested before each row.
  double t = 0;
  r = run(std::nullopt, 200, 0.5, [&t] { return t += 1.0; });
  EXPECT_EQ(r.budget_hit, "max_wall_seconds");
  EXPECT_EQ(r.envelopes_partial, 1);
  EXPECT_EQ(mode(other), "hash_v1");
  EXPECT_EQ(r.wall_seconds, 2.0);
}

}  // namespace
