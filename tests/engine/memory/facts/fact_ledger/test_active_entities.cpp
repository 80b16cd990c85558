/*
 * Checks the list of active entities against the view it should agree with. The test fills one
 * ledger with rows that stay visible and rows that drop out for different reasons, commits, and
 * then asks the same question twice: through the function and through plain SQL on
 * fl_active_facts. Literal lists pin the expected names, and a loop over projects and types
 * compares the two answers, so a change to the view's filter that the function doesn't follow can
 * show up here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ledger_fixture.hpp"
#include "engine/memory/facts/fact_ledger/active_entities.hpp"

namespace {

namespace fl = engine::memory::fact_ledger;
using fact_ledger_test::Fact;

class ActiveEntities : public fact_ledger_test::LedgerTest {
 protected:
  std::vector<std::string> listed(const std::string& project, std::optional<std::string> event_type = std::nullopt) {
    std::vector<std::string> out;
    for (const auto& row : fl::active_entities(db(), project, event_type)) out.push_back(row[0].as_text());
    return out;
  }
  // The same question asked of the view itself.
  std::vector<std::string> through_view(const std::string& project, std::optional<std::string> event_type = std::nullopt) {
    // A row without a project counts as the default one. DISTINCT works on the stored text, so
    // «Tea» and «tea» stay two names.
    std::string sql = "SELECT DISTINCT entity FROM fl_active_facts WHERE COALESCE(project_id,'default')=?";
    if (event_type) sql += " AND event_type = ?";
    std::vector<std::string> out;
    for (const auto& row : db().query(sql + " ORDER BY entity", event_type ? core::Params{project, *event_type}
                                                                           : core::Params{project}))
      out.push_back(row[0].as_text());
    return out;
  }
};

// Every way a row leaves the view, beside rows that stay: the read lists
// exactly what the view lists, once per stored spelling, in entity order.
TEST_F(ActiveEntities, ListsWhatTheViewShowsForEachProjectAndType) {
  fact({.entity = "tea"});
  fact({.entity = "tea"});
  fact({.entity = "Tea"});
  fact({.event_type = "purchase", .entity = "bike"});
  fact({.row_state = "verified", .entity = "candidate only"});
  const auto old = fact({.entity = "old phone"});
  const auto kept = fact({.entity = "new phone"});
  db().execute("UPDATE fl_fact_events SET superseded_by = ? WHERE event_id = ?", {kept, old});
  const auto twin = fact({.entity = "twin"});
  db().execute("UPDATE fl_fact_events SET dedup_of = ? WHERE event_id = ?", {kept, twin});
  fact({.session = "bad", .entity = "from a degraded session"});
  db().execute("UPDATE fl_sessions SET degraded = 1 WHERE session_id = 'bad'");
  // A session row that no longer exists counts as not degraded.
  fact({.session = "gone", .entity = "orphan"});
  db().execute("DELETE FROM fl_sessions WHERE session_id = 'gone'");
  fact({.session = "s2", .entity = "elsewhere", .project = "p2"});
  fact({.session = "s2", .event_type = "purchase", .entity = "bike", .project = "p2"});
  db().commit();

  // Byte order puts the capital T of «Tea» before the small b of «bike». The two «tea» rows give
  // one name; «old phone» is superseded, «twin» is a duplicate and «candidate only» isn't active,
  // so all three are absent.
  EXPECT_EQ(listed("default"), (std::vector<std::string>{"Tea", "bike", "new phone", "orphan", "tea"}));
  EXPECT_EQ(listed("default", "purchase"), (std::vector<std::string>{"bike"}));
  EXPECT_EQ(listed("p2"), (std::vector<std::string>{"bike", "elsewhere"}));
  EXPECT_EQ(listed("nobody"), std::vector<std::string>{});
  for (const std::string project : {"default", "p2", "nobody"}) {
    EXPECT_EQ(listed(project), through_view(project)) << project;
    // No row has the type travel, so both sides must agree on an empty list too.
    for (const std::string type : {"possession", "purchase", "travel"})
      EXPECT_EQ(listed(project, type), through_view(project, type)) << project << " " << type;
  }
}

}  // namespace
