/*
 * Tests how events in the graph are matched to a category and counted within a date window and a
 * project. The matching helpers are checked on plain strings, then the same inputs are sent
 * through the engine probe, which must give the same readings. The counting tests build a ledger
 * row, a mention and a canonical event for each case, then compare the returned event ids and the
 * ledger rows cited for them. Events and ledger rows have separate ids, so the fixture keeps a map
 * from one to the other.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "../fact_ledger/ledger_fixture.hpp"
#include "support/engine_probe.hpp"
#include "engine/memory/facts/entities/event_graph.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"

namespace {

namespace eg = engine::memory::entities;
using fact_ledger_test::Fact;
using Hints = std::set<std::string>;
using Ids = std::vector<std::int64_t>;

TEST(EventGraphCategory, ContentEntitiesHintsAndSurfaces) {
  // Short words, "the total" and a missing value carry no content, while "my car" does despite its
  // leading "my". " I " is rejected even with spaces around it.
  const std::pair<std::optional<std::string>, bool> content[] = {
      {"it", false}, {"x", false}, {"the total", false}, {"a b", false}, {std::nullopt, false},
      {"my car", true}, {"model kits", true}, {" I ", false}};
  using Json = nlohmann::ordered_json;
  const auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  // Parallel lists: expected[i] is the answer to calls[i], so every push to one needs a push to
  // the other in the same order.
  std::vector<Json> calls, expected;
  for (const auto& [s, want] : content) {
    EXPECT_EQ(eg::is_content_entity(s), want) << s.value_or("<none>");
    calls.push_back({{"fn", "is_content_entity"}, {"s", opt(s)}});
    expected.push_back(want);
  }

  // "the" is dropped and "kits" also yields its singular "kit". "bus" stays whole rather than
  // becoming "bu".
  EXPECT_EQ(eg::_category_hints("the model kits", std::nullopt), (Hints{"model", "kits", "kit"}));
  EXPECT_EQ(eg::_category_hints("bus", std::nullopt), (Hints{"bus"}));
  // A name from the entity set is lowercased and kept as a phrase as well as split into words;
  // "it" adds nothing.
  EXPECT_EQ(eg::_category_hints(std::nullopt, std::vector<std::string>{"Model Kit", "it"}),
            (Hints{"model kit", "model", "kit"}));

  const Hints kit = {"kit", "kits", "model"};
  // A one-word hint has to match a whole word: "kit" accepts "kit's" but not "kitten".
  const std::pair<std::string, bool> surfaces[] = {
      {"Kit", true}, {"kitten", false}, {"kit's", true}, {"model kit", true}, {"i", false}, {"bought", false}};
  for (const auto& [s, want] : surfaces) EXPECT_EQ(eg::_surface_in_category(s, kit), want) << s;
  // The plural "glasses" is not reduced to "glass", so it stays outside that category.
  EXPECT_FALSE(eg::_surface_in_category("glasses", {"glass"}));
  EXPECT_TRUE(eg::_surface_in_category("model kit box", {"model kit"}));
  // A hint of several words matches more loosely: "odel" counts because it is a piece of "model
  // kit".
  EXPECT_TRUE(eg::_surface_in_category("odel", {"model kit"}));
  EXPECT_FALSE(eg::_surface_in_category("kit", {}));

  // The same readings through the engine probe.
  const std::pair<Json, Json> hints[] = {
      {{{"entity_like", "the model kits"}}, Json{"kit", "kits", "model"}},
      {{{"entity_like", "bus"}}, Json{"bus"}},
      {{{"entity_like", nullptr}, {"entity_set", {"Model Kit", "it"}}}, Json{"kit", "model", "model kit"}},
  };
  for (const auto& [args, want] : hints) {
    Json call = args;
    call["fn"] = "event_graph._category_hints";
    calls.push_back(call);
    expected.push_back(want);
  }
  const std::tuple<std::string, Json, bool> in_category[] = {
      {"Kit", Json{"kit", "kits", "model"}, true},     {"kitten", Json{"kit", "kits", "model"}, false},
      {"kit's", Json{"kit", "kits", "model"}, true},   {"glasses", Json{"glass"}, false},
      {"odel", Json{"model kit"}, true},               {"kit", Json::array(), false},
  };
  for (const auto& [surface, hint_list, want] : in_category) {
    calls.push_back({{"fn", "event_graph._surface_in_category"}, {"surface", surface}, {"hints", hint_list}});
    expected.push_back(want);
  }
  const auto got = testsupport::run_engine_probe(calls);
  // Stops the test on a length mismatch, since the loop below indexes both lists with the same i.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << calls[i];
}

class EventGraphCount : public fact_ledger_test::LedgerTest {
 protected:
  // One ledger row, its mention, and a canonical event of its own.
  std::int64_t event(const Fact& f, std::optional<std::string> event_t_valid = std::nullopt,
                     std::optional<std::int64_t> event_id = std::nullopt) {
    const auto row = fact(f);
    db().execute(
        "INSERT INTO eg_event_mentions(session_id, event_id_raw, trigger_span, subject_span, quote, t_ingested) "
        "VALUES (?, ?, 'bought', ?, ?, 't')",
        {f.session, row, f.entity, f.quote});
    // Read straight after the insert, because the next insert on this connection replaces the
    // value.
    const auto mention = db().last_insert_rowid();
    db().execute("INSERT INTO eg_canonical_events(event_id, t_valid, t_created) VALUES (?, ?, 't')",
                 {event_id, event_t_valid});
    // Reading the id back covers both cases: an id passed in, such as 12, and a null one that the
    // database fills.
    const auto id = db().last_insert_rowid();
    db().execute("INSERT INTO eg_event_members(event_id, mention_id) VALUES (?, ?)", {id, mention});
    rows_[id] = row;
    return id;
  }
  // Canonical event id to ledger row id, for checking ledger_ids and for changing a row after its
  // event is built.
  std::map<std::int64_t, std::int64_t> rows_;
};

TEST_F(EventGraphCount, NoGraphNoHintsNoMatchGiveNoAnswer) {
  core::Connection bare(":memory:");
  EXPECT_FALSE(eg::graph_count_distinct(bare, "kits"));
  // A canonical event with no member mention gives nothing to count, so there is still no result.
  db().execute("INSERT INTO eg_canonical_events(t_created) VALUES ('t')");
  EXPECT_FALSE(eg::graph_count_distinct(db(), "kits"));
  event({.entity = "model kit"});
  // From here a matching event exists, so each empty result is due to the arguments: no hints,
  // empty hints, or hints that match nothing.
  EXPECT_FALSE(eg::graph_count_distinct(db()));
  EXPECT_FALSE(eg::graph_count_distinct(db(), "", std::vector<std::string>{}));
  EXPECT_FALSE(eg::graph_count_distinct(db(), "tents"));
  EXPECT_FALSE(eg::graph_count_distinct(db(), "I"));  // "i" never counts under anything
  // "kits" would match, so the exception comes from the project argument: "*" is refused instead
  // of being read as every project.
  EXPECT_THROW(eg::graph_count_distinct(db(), "kits", std::nullopt, std::nullopt, std::nullopt, "*"),
               engine::memory::fact_ledger::TenantScopeError);
}

TEST_F(EventGraphCount, WindowDateFallbackAndAscendingIds) {
  session("s1", "default", "2024-03-05T09:00:00");
  const auto first = event({.entity = "model kit", .t_valid = "2024-03-01"});
  // Bounds work by whole day. 20:00 on 2024-03-31 is inside an end of "2024-03-31", and a plain
  // "2024-03-01" is inside a start of "2024-03-01T00:00:00Z"; comparing the raw strings would lose
  // both.
  const auto last = event({.entity = "model kit"}, "2024-03-31T20:00:00Z");
  event({.entity = "model kit", .t_valid = "2024-02-29"});
  const auto april = event({.entity = "model kit"}, "2024-04-01");
  const auto fallback = event({.entity = "model kit"});  // session date 2024-03-05
  // 2024-02-29 and 2024-04-01 lie one day outside either end, so three of the five events remain.
  const auto result = eg::graph_count_distinct(db(), "the model kits", std::nullopt, "2024-03-01T00:00:00Z", "2024-03-31");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->ids, (Ids{first, last, fallback}));
  EXPECT_EQ(result->count, 3);
  EXPECT_EQ(result->ledger_ids, (Ids{rows_[first], rows_[last], rows_[fallback]}));
  // Outside the session's day, the fallback date keeps it out.
  EXPECT_EQ(eg::graph_count_distinct(db(), "model kits", std::nullopt, "2024-03-06")->ids, (Ids{last, april}));
  // An empty date is not treated as missing: falling back to the session's 2024-03-05 would put
  // this event outside a window starting in 2030.
  const auto empty_date = event({.entity = "model kit", .t_valid = ""});
  EXPECT_EQ(eg::graph_count_distinct(db(), "kit", std::nullopt, "2030-01-01", std::nullopt)->ids, (Ids{empty_date}));
  // Through the entity set alone.
  EXPECT_TRUE(eg::graph_count_distinct(db(), std::nullopt, std::vector<std::string>{"Model Kit"}));

  // The same windows as another process meets them, through the engine probe.
  db().commit();
  using Json = nlohmann::ordered_json;
  const auto count = [](Json args) {
    args["fn"] = "graph_count_distinct";
    return args;
  };
  // The probe opens the database by its path, so the commit above has to come first; uncommitted
  // rows are invisible to another process.
  const auto got = testsupport::run_engine_probe(
      {count({{"entity_like", "the model kits"}, {"t0", "2024-03-01T00:00:00Z"}, {"t1", "2024-03-31"}}),
       count({{"entity_like", "model kits"}, {"t0", "2024-03-06"}}), count({{"entity_like", "kit"}, {"t0", "2030-01-01"}}),
       count({{"entity_set", {"Model Kit"}}})},
      {"--db", path()});
  // By now the event with an empty date is there too, and it falls in every window.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["ids"], Json(Ids{first, last, fallback, empty_date})) << got[0];
  EXPECT_EQ(got[0]["ledger_ids"], Json(Ids{rows_[first], rows_[last], rows_[fallback], rows_[empty_date]}));
  EXPECT_EQ(got[1]["ids"], Json(Ids{last, april, empty_date})) << got[1];
  EXPECT_EQ(got[2]["ids"], Json(Ids{empty_date})) << got[2];
  EXPECT_TRUE(got[3].is_object()) << got[3];
}

// Support comes back in ascending id order whatever order the events were
// created in.
TEST_F(EventGraphCount, SupportIsSortedByEventId) {
  for (const std::int64_t id : {12, 4, 9}) event({.entity = "model kit", .quote = "q" + std::to_string(id)}, std::nullopt, id);
  const auto result = eg::graph_count_distinct(db(), "model kits");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->count, 3);
  EXPECT_EQ(result->ids, (Ids{4, 9, 12}));
  // Ledger ids follow the order of the event ids, position by position: the row for event 4 comes
  // first although it was written after the one for 12.
  EXPECT_EQ(result->ledger_ids, (Ids{rows_[4], rows_[9], rows_[12]}));
}

// Per project: an event is read only when all its mentions are the
// project's, counts only through an active realized row, and cites it.
TEST_F(EventGraphCount, ProjectScopeAndLiveRealizedRows) {
  Ids pa, pb;
  for (int i = 0; i < 3; ++i) pa.push_back(event({.session = "sa", .entity = "model kit", .quote = "a" + std::to_string(i), .project = "pa"}));
  for (int i = 0; i < 2; ++i) pb.push_back(event({.session = "sb", .entity = "model kit", .quote = "b" + std::to_string(i), .project = "pb"}));
  // This event and the next match on entity and project, but one is negated and the other loses
  // its active row, so neither may appear in pa.
  event({.session = "sa", .event_status = "negated", .entity = "model kit", .project = "pa"});
  const auto gone = event({.session = "sa", .entity = "model kit", .project = "pa"});
  db().execute("UPDATE fl_fact_events SET row_state = 'superseded' WHERE event_id = ?", {rows_[gone]});
  const auto a = eg::graph_count_distinct(db(), "model kits", std::nullopt, std::nullopt, std::nullopt, "pa");
  // Spaces around the project name are ignored, so " pb " selects pb.
  const auto b = eg::graph_count_distinct(db(), "model kits", std::nullopt, std::nullopt, std::nullopt, " pb ");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ids, pa);
  EXPECT_EQ(b->ids, pb);
  for (const auto id : a->ledger_ids)
    EXPECT_EQ(col(id, "project_id")->as_text(), "pa");
  for (const auto id : b->ledger_ids)
    EXPECT_EQ(col(id, "project_id")->as_text(), "pb");
  // With no project given, both projects count, 3 + 2 = 5; the negated and superseded events stay
  // out here too.
  EXPECT_EQ(eg::graph_count_distinct(db(), "model kits")->count, 5);
  // An event with a mention in each project (pa[0] now also holds pb[0]'s) belongs to neither.
  db().execute("INSERT INTO eg_event_members(event_id, mention_id) SELECT ?, mention_id FROM eg_event_members WHERE event_id = ?",
               {pa[0], pb[0]});
  EXPECT_EQ(eg::graph_count_distinct(db(), "kits", std::nullopt, std::nullopt, std::nullopt, "pa")->ids, (Ids{pa[1], pa[2]}));
  // pb[0] still counts for pb: sharing its mention with pa[0] did not change its own members.
  EXPECT_EQ(eg::graph_count_distinct(db(), "kits", std::nullopt, std::nullopt, std::nullopt, "pb")->ids, pb);
}

}  // namespace
