#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <random>
#include <tuple>
#include <vector>

#include "../fact_ledger/ledger_fixture.hpp"
#include "common/timefmt.hpp"
#include "support/engine_probe.hpp"
#include "engine/memory/facts/entities/event_graph.hpp"

namespace {

namespace eg = engine::memory::entities;
using fact_ledger_test::Fact;
using Pairs = std::vector<std::tuple<std::int64_t, std::int64_t, std::string>>;

class EventGraphCoref : public fact_ledger_test::LedgerTest {
 protected:
  common::FixedClock clock_{common::from_unix_seconds(1709251200)};

  // A mention of its own, not linked to a ledger row.
  std::int64_t mention(const std::string& subject, const std::string& quote, const std::string& session = "s1",
                       std::optional<std::string> date = std::nullopt) {
    db().execute(
        "INSERT INTO eg_event_mentions(session_id, trigger_span, subject_span, date_span, quote, t_ingested) "
        "VALUES (?, 'got', ?, ?, ?, 't')",
        {session, subject, date, quote});
    return db().last_insert_rowid();
  }
  // A mention linked to a fresh ledger row.
  std::int64_t linked(const Fact& f) {
    const auto id = fact(f);
    db().execute(
        "INSERT INTO eg_event_mentions(session_id, event_id_raw, trigger_span, subject_span, quote, t_ingested) "
        "VALUES (?, ?, 'got', ?, ?, 't')",
        {f.session, id, f.entity, f.quote});
    return db().last_insert_rowid();
  }
  Pairs candidates() {
    Pairs out;
    for (const auto& r : db().query("SELECT mention_a, mention_b, block_reason FROM eg_coref_candidates ORDER BY cand_id"))
      out.emplace_back(r[0].as_int(), r[1].as_int(), r[2].opt_text().value_or("-"));
    return out;
  }
  // What a pass must leave in the table, cap included, and how many rows it
  // inserts: each listed mention (new, or changed since its pairs were
  // found), in id order, gets its best few compatible partners of its
  // project among the `window` nearest mentions on either side along each of
  // its features (a shared word, amount, day, entity or quote); ranked by the
  // same quote, entity, amount, day, then shared words, the nearest first.
  // Missing pairs are inserted until the cap; a mention the cap cuts
  // through stays listed.
  static constexpr std::size_t kBest = 4;
  static constexpr std::size_t kWindow = 8;
  static std::set<std::string> features_of(const eg::BlockKey& k) {
    std::set<std::string> out;
    for (const auto& t : k.tokens) out.insert("t" + t);
    if (k.value_num && k.unit && !k.unit->empty()) out.insert("v" + std::to_string(*k.value_num) + "/" + *k.unit);
    if (k.t_valid && !k.t_valid->empty()) out.insert("d" + k.t_valid->substr(0, 10));
    if (const auto e = eg::_norm(k.entity); !e.empty()) out.insert("e" + e);
    if (const auto q = eg::_norm(k.quote); !q.empty()) out.insert("q" + q);
    return out;
  }
  static int score_of(const eg::BlockKey& a, const eg::BlockKey& b) {
    int score = 0;
    if (const auto q = eg::_norm(a.quote); !q.empty() && q == eg::_norm(b.quote)) score += 64;
    if (const auto e = eg::_norm(a.entity); !e.empty() && e == eg::_norm(b.entity)) score += 32;
    if (a.value_num && b.value_num && *a.value_num == *b.value_num && a.unit && !a.unit->empty() && a.unit == b.unit)
      score += 16;
    if (a.t_valid && b.t_valid && !a.t_valid->empty() && !b.t_valid->empty() &&
        a.t_valid->substr(0, 10) == b.t_valid->substr(0, 10))
      score += 8;
    int shared = 0;
    for (const auto& t : a.tokens) shared += static_cast<int>(b.tokens.count(t));
    return score + std::min(shared, 7);
  }
  std::pair<Pairs, std::int64_t> bounded_pairs(std::int64_t cap) {
    std::vector<std::int64_t> ids;
    std::map<std::int64_t, std::string> project_of;
    for (const auto& r : db().query("SELECT m.mention_id, COALESCE(e.project_id, s.project_id, 'default') FROM eg_event_mentions m "
                                    "LEFT JOIN fl_fact_events e ON e.event_id = m.event_id_raw "
                                    "LEFT JOIN fl_sessions s ON s.session_id = m.session_id ORDER BY m.mention_id")) {
      ids.push_back(r[0].as_int());
      project_of[r[0].as_int()] = r[1].as_text();
    }
    std::map<std::int64_t, eg::BlockKey> keys;
    std::map<std::pair<std::string, std::string>, std::vector<std::int64_t>> having;  // (project, feature) -> ids
    for (const auto id : ids) {
      keys[id] = *eg::_mention_block_key(db(), id);
      for (const auto& f : features_of(keys[id])) having[{project_of[id], f}].push_back(id);
    }
    std::set<std::pair<std::int64_t, std::int64_t>> stored;
    for (const auto& [a, b, reason] : candidates()) stored.insert({std::min(a, b), std::max(a, b)});
    Pairs want = candidates();
    std::int64_t count = 0;
    for (const auto& r : db().query("SELECT mention_id FROM egw_unscanned ORDER BY mention_id")) {
      const auto m = r[0].as_int();
      if (!keys.count(m)) continue;
      std::set<std::int64_t> near;
      for (const auto& f : features_of(keys[m])) {
        const auto& list = having[{project_of[m], f}];
        const auto at = std::find(list.begin(), list.end(), m) - list.begin();
        for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(0, at - static_cast<std::ptrdiff_t>(kWindow));
             i < std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(list.size()), at + 1 + static_cast<std::ptrdiff_t>(kWindow)); ++i)
          if (list[static_cast<std::size_t>(i)] != m) near.insert(list[static_cast<std::size_t>(i)]);
      }
      std::vector<std::tuple<int, std::int64_t, std::int64_t, std::string>> ranked;  // (-score, distance, id, reason)
      for (const auto o : near) {
        const auto [ok, reason] = eg::block_compatible(keys[m], keys[o]);
        if (ok) ranked.emplace_back(-score_of(keys[m], keys[o]), std::abs(o - m), o, reason);
      }
      std::sort(ranked.begin(), ranked.end());
      if (ranked.size() > kBest) ranked.resize(kBest);
      std::sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) { return std::get<2>(x) < std::get<2>(y); });
      bool finished = true;
      for (const auto& [score, distance, o, reason] : ranked) {
        const std::pair<std::int64_t, std::int64_t> pair{std::min(m, o), std::max(m, o)};
        if (stored.count(pair)) continue;
        if (count >= cap) {
          finished = false;
          break;
        }
        stored.insert(pair);
        want.emplace_back(pair.first, pair.second, reason);
        ++count;
      }
      if (!finished) break;
    }
    return {want, count};
  }
  // The groups a pass must add: every mention that belongs to no canonical
  // event, grouped by the union of all "same" links in (mention_a,
  // mention_b) order, the first argument's root winning, in order of root;
  // with the last canonical event id before the pass.
  using Groups = std::vector<std::vector<std::pair<std::int64_t, std::string>>>;
  std::pair<std::int64_t, Groups> new_groups() {
    std::map<std::int64_t, std::int64_t> parent;
    const std::function<std::int64_t(std::int64_t)> find = [&](std::int64_t x) {
      if (!parent.count(x)) parent[x] = x;
      return parent[x] == x ? x : parent[x] = find(parent[x]);
    };
    for (const auto& r : db().query("SELECT c.mention_a, c.mention_b FROM eg_coref_decisions d JOIN eg_coref_candidates c "
                                    "ON c.cand_id = d.cand_id WHERE d.label = 'same' ORDER BY c.mention_a, c.mention_b")) {
      const auto ra = find(r[0].as_int()), rb = find(r[1].as_int());
      if (ra != rb) parent[rb] = ra;
    }
    std::map<std::int64_t, std::vector<std::pair<std::int64_t, std::string>>> by_root;
    for (const auto& r : db().query("SELECT mention_id FROM eg_event_mentions m WHERE NOT EXISTS "
                                    "(SELECT 1 FROM eg_event_members e WHERE e.mention_id = m.mention_id) ORDER BY mention_id")) {
      auto& group = by_root[find(r[0].as_int())];
      group.emplace_back(r[0].as_int(), group.empty() ? "instance" : "duplicate");
    }
    Groups out;
    for (auto& [root, group] : by_root) out.push_back(std::move(group));
    return {db().scalar("SELECT COALESCE(max(event_id), 0) FROM eg_canonical_events")->as_int(), std::move(out)};
  }
  Groups events_after(std::int64_t event_id) {
    Groups out;
    std::int64_t last = -1;
    for (const auto& r : db().query("SELECT event_id, mention_id, role FROM eg_event_members WHERE event_id > ? "
                                    "ORDER BY event_id, mention_id", {event_id})) {
      if (r[0].as_int() != last) out.emplace_back();
      last = r[0].as_int();
      out.back().emplace_back(r[1].as_int(), r[2].as_text());
    }
    return out;
  }
  void link_same(std::int64_t a, std::int64_t b) {
    db().execute("INSERT INTO eg_coref_candidates(mention_a, mention_b) VALUES (?, ?)", {a, b});
    db().execute("INSERT INTO eg_coref_decisions(cand_id, label, t_decided) VALUES (?, 'same', 't')",
                 {db().last_insert_rowid()});
  }
  // event id -> (mention, role) in mention order
  std::vector<std::vector<std::pair<std::int64_t, std::string>>> events() {
    std::vector<std::vector<std::pair<std::int64_t, std::string>>> out;
    std::int64_t last = -1;
    for (const auto& r : db().query("SELECT event_id, mention_id, role FROM eg_event_members ORDER BY event_id, mention_id")) {
      if (r[0].as_int() != last) out.emplace_back();
      last = r[0].as_int();
      out.back().emplace_back(r[1].as_int(), r[2].as_text());
    }
    return out;
  }
};

TEST_F(EventGraphCoref, CapsAndStoredPairs) {
  EXPECT_EQ(eg::generate_coref_candidates(db()), 0);
  for (int i = 0; i < 3; ++i) mention("model kit", "quote " + std::to_string(i));
  EXPECT_EQ(eg::generate_coref_candidates(db(), 0), 0);
  EXPECT_EQ(eg::generate_coref_candidates(db(), 2), 2);
  EXPECT_EQ(candidates(), (Pairs{{1, 2, "shared_token:got,kit,model,quote"}, {1, 3, "shared_token:got,kit,model,quote"}}));
  EXPECT_EQ(eg::generate_coref_candidates(db(), 2), 1);
  EXPECT_EQ(std::get<0>(candidates().back()), 2);
  EXPECT_EQ(std::get<1>(candidates().back()), 3);
  EXPECT_EQ(eg::generate_coref_candidates(db()), 0);
  EXPECT_FALSE(db().in_transaction());

  mention("model kit", "x");
  mention("model kit", "y");
  db().execute("INSERT INTO eg_coref_candidates(mention_a, mention_b) VALUES (5, 3)");
  eg::generate_coref_candidates(db());
  EXPECT_FALSE(db().query_one("SELECT 1 FROM eg_coref_candidates WHERE mention_a = 3 AND mention_b = 5"));
}

// The caps and a stored reversed pair as another process meets them, one
// probe run over the database file.
TEST_F(EventGraphCoref, CapsAndStoredPairsThroughTheProbe) {
  using Json = nlohmann::ordered_json;
  for (int i = 0; i < 3; ++i) mention("model kit", "quote " + std::to_string(i));
  db().commit();
  const auto gen = [](std::optional<int> cap) {
    Json call{{"fn", "generate_coref_candidates"}};
    if (cap) call["max_pairs"] = *cap;
    return call;
  };
  const auto got = testsupport::run_engine_probe({gen(0), gen(2), gen(2), gen(std::nullopt)}, {"--db", path()});
  EXPECT_EQ(got, (std::vector<Json>{0, 2, 1, 0}));
  EXPECT_EQ(candidates(), (Pairs{{1, 2, "shared_token:got,kit,model,quote"},
                                 {1, 3, "shared_token:got,kit,model,quote"},
                                 {2, 3, "shared_token:got,kit,model,quote"}}));

  mention("model kit", "x");
  mention("model kit", "y");
  db().execute("INSERT INTO eg_coref_candidates(mention_a, mention_b) VALUES (5, 3)");
  db().commit();
  testsupport::run_engine_probe({gen(std::nullopt)}, {"--db", path()});
  EXPECT_FALSE(db().query_one("SELECT 1 FROM eg_coref_candidates WHERE mention_a = 3 AND mention_b = 5"));
  EXPECT_TRUE(db().query_one("SELECT 1 FROM eg_coref_candidates WHERE mention_a = 4 AND mention_b = 5"));
}

TEST_F(EventGraphCoref, DecisionsDemoteWeakSameAndMarkMissingMentions) {
  mention("tent", "a", "s1", "2024-03-01");
  mention("tent", "b", "s1", "2024-03-01");
  mention("tent", "c", "s1", "2024-03-01");
  mention("tent", "d", "s1", "2024-03-01");
  db().execute("INSERT INTO eg_coref_candidates(mention_a, mention_b) VALUES (1, 2), (3, 4), (1, 99)");
  EXPECT_EQ(eg::rule_decide_coref(db(), 0.9, clock_), (eg::DecisionCounts{0, 0, 3}));
  const auto rows = db().query("SELECT cand_id, label, confidence, witnesses, decided_by, t_decided FROM eg_coref_decisions ORDER BY cand_id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][1].as_text(), "insufficient");
  EXPECT_DOUBLE_EQ(rows[0][2].as_double(), 0.85);
  EXPECT_EQ(rows[0][3].as_text(), "low_conf_same:entity_day_novalue");
  EXPECT_EQ(rows[0][4].as_text(), "rule");
  EXPECT_EQ(rows[0][5].as_text(), "2024-03-01T00:00:00Z");
  EXPECT_EQ(rows[2][3].as_text(), "missing_mention");
  EXPECT_DOUBLE_EQ(rows[2][2].as_double(), 0.0);
  EXPECT_EQ(eg::rule_decide_coref(db()), (eg::DecisionCounts{}));

  mention("tent", "e", "s1", "2024-03-01");
  db().execute("INSERT INTO eg_coref_candidates(mention_a, mention_b) VALUES (4, 5)");
  EXPECT_EQ(eg::rule_decide_coref(db()), (eg::DecisionCounts{1, 0, 0}));
}

TEST_F(EventGraphCoref, MaterialiseFollowsTheFirstArgumentsRootAndNeverRegroups) {
  EXPECT_EQ(eg::materialize_canonical_events(db()), 0);
  EXPECT_FALSE(eg::graph_has_members(db()));
  for (int i = 0; i < 4; ++i) mention("thing", "q" + std::to_string(i));
  link_same(1, 4);
  link_same(3, 4);
  EXPECT_EQ(eg::materialize_canonical_events(db(), clock_), 2);
  using M = std::vector<std::pair<std::int64_t, std::string>>;
  EXPECT_EQ(events(), (std::vector<M>{{{2, "instance"}}, {{1, "instance"}, {3, "duplicate"}, {4, "duplicate"}}}));
  EXPECT_TRUE(eg::graph_has_members(db()));
  EXPECT_EQ(eg::materialize_canonical_events(db()), 0);

  // 5 is claimed; 6 and 7 are each linked to it only: one new event.
  mention("thing", "q5");
  EXPECT_EQ(eg::materialize_canonical_events(db()), 1);
  mention("thing", "q6");
  mention("thing", "q7");
  link_same(5, 6);
  link_same(5, 7);
  EXPECT_EQ(eg::materialize_canonical_events(db()), 1);
  const auto all = events();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2], (M{{5, "instance"}}));
  EXPECT_EQ(all[3], (M{{6, "instance"}, {7, "duplicate"}}));
  const auto ev = db().query_one("SELECT status, confidence, t_created, t_valid_end FROM eg_canonical_events WHERE event_id = 1");
  EXPECT_EQ((*ev)[0].as_text(), "realized");
  EXPECT_EQ((*ev)[2].as_text(), "2024-03-01T00:00:00Z");
  EXPECT_TRUE((*ev)[3].is_null());
}

TEST_F(EventGraphCoref, PipelineAndMissingTables) {
  fact({.event_type = "purchase", .entity = "model kit", .value_num = 40.0, .unit = "$", .t_valid = "2024-03-02", .quote = "a"});
  fact({.event_type = "purchase", .entity = "model kit", .value_num = 40.0, .unit = "$", .t_valid = "2024-03-02", .quote = "b"});
  db().commit();
  const auto native = eg::run_p40_pipeline(db());
  EXPECT_EQ(native.mentions_new, 0);
  EXPECT_EQ(native.feed, "native_mentions");
  const auto fed = eg::run_p40_pipeline(db(), true, clock_);
  EXPECT_EQ(fed.feed, "ledger_project");
  EXPECT_EQ(fed.mentions_new, 2);
  EXPECT_EQ(fed.candidates_new, 1);
  EXPECT_EQ(fed.decisions, (eg::DecisionCounts{1, 0, 0}));
  EXPECT_EQ(fed.canonical_new, 1);

  core::Connection bare(":memory:");
  EXPECT_FALSE(eg::graph_has_members(bare));
}

// A pass that fails part-way commits nothing of its own: another connection
// sees none of its rows. A rerun with nothing new writes nothing.
TEST_F(EventGraphCoref, AFailedPassLeavesItsRowsUncommittedAndARerunWritesNothing) {
  for (int i = 0; i < 3; ++i) mention("model kit", "q" + std::to_string(i));
  db().commit();
  db().execute(
      "CREATE TEMP TRIGGER fail_third BEFORE INSERT ON eg_coref_candidates WHEN NEW.mention_b = 3 "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  EXPECT_THROW(eg::generate_coref_candidates(db()), core::Error);
  core::Connection other(path());
  EXPECT_EQ(other.scalar("SELECT count(*) FROM eg_coref_candidates")->as_int(), 0);
  db().rollback();
  db().execute("DROP TRIGGER fail_third");
  eg::run_p40_pipeline(db());
  EXPECT_EQ(other.scalar("SELECT count(*) FROM eg_event_members")->as_int(), 3);
  const auto changes = db().total_changes();
  const auto again = eg::run_p40_pipeline(db());
  EXPECT_EQ(again.candidates_new + again.canonical_new, 0);
  EXPECT_EQ(db().total_changes(), changes);
}

// One quote told in two projects is two occurrences: no pair crosses them.
TEST_F(EventGraphCoref, PairsStayInsideOneProject) {
  session("sa", "pa");
  session("sb", "pb");
  const auto a = linked({.session = "sa", .entity = "model kit", .quote = "I bought a model kit", .project = "pa"});
  const auto b = linked({.session = "sb", .entity = "model kit", .quote = "I bought a model kit", .project = "pb"});
  const auto a2 = mention("model kit", "I bought a model kit", "sa");  // project through its session
  const auto loose = mention("model kit", "I bought a model kit", "unknown-session");  // "default"
  EXPECT_EQ(eg::generate_coref_candidates(db()), 1);
  EXPECT_EQ(candidates(), (Pairs{{a, a2, "shared_token:bought,got,kit,model"}}));
  eg::rule_decide_coref(db());
  EXPECT_EQ(eg::materialize_canonical_events(db()), 3);
  (void)b;
  (void)loose;
}

// The indexed search must insert exactly what the bounded reference does
// within each project, in that order, cap included.
TEST_F(EventGraphCoref, IndexedGenerationEqualsTheBoundedPairsWithinEachProject) {
  std::mt19937 rng(2026);
  const std::vector<std::string> entities = {"model kit", "Model  Kit", "tent", "gym", "kit"};
  const std::vector<std::string> quotes = {"went", "bought it", "same here", "$5", "x"};
  const std::vector<std::optional<std::string>> dates = {std::nullopt, "2024-03-01", "2024-03-01T10", "2024-03-02"};
  const std::vector<std::string> types = {"purchase", "activity"};
  const std::vector<std::string> units = {"$", "count", "hours"};
  for (int graph = 0; graph < 200; ++graph) {
    SCOPED_TRACE(graph);
    db().execute("DELETE FROM eg_coref_candidates");
    db().execute("DELETE FROM eg_event_mentions");
    db().execute("DELETE FROM fl_fact_events");
    const int n = 2 + static_cast<int>(rng() % 14);
    for (int i = 0; i < n; ++i) {
      const std::string project = "p" + std::to_string(rng() % 3);
      const std::string session = "s" + project;
      this->session(session, project);
      if (rng() % 3 == 0) {
        mention(entities[rng() % entities.size()], quotes[rng() % quotes.size()],
                rng() % 4 == 0 ? "orphan" : session, dates[rng() % dates.size()]);
      } else {
        Fact f{.session = session, .event_type = types[rng() % types.size()],
               .entity = entities[rng() % entities.size()], .t_valid = dates[rng() % dates.size()],
               .quote = quotes[rng() % quotes.size()], .project = project};
        if (rng() % 2) {
          f.value_num = static_cast<double>(rng() % 3);
          f.unit = units[rng() % units.size()];
        }
        linked(f);
      }
    }
    // A few stored pairs, in either order, that the run must skip.
    if (rng() % 2) db().execute("INSERT INTO eg_coref_candidates(mention_a, mention_b) SELECT max(mention_id), min(mention_id) FROM eg_event_mentions");
    const std::int64_t cap = rng() % 3 == 0 ? static_cast<std::int64_t>(rng() % 6) : 5000;

    const auto [want, count] = bounded_pairs(cap);
    EXPECT_EQ(eg::generate_coref_candidates(db(), cap), count);
    ASSERT_EQ(candidates(), want);
  }
}

// A pass tests only pairs with a mention that is new or changed since the
// last complete pass, decides only candidates on its work list and groups
// only mentions that belong to no event; everything that can change a key or
// a project in between (the mention, its ledger row, its session), a removed
// pair, decision or membership and a pass cut short by the cap must leave
// the graph as the bounded reference, deciding every undecided candidate and
// grouping by all links would. One graph grows and changes step by step,
// checked after each pass.
TEST_F(EventGraphCoref, PassesOverAGrowingAndChangingGraphEqualTheBoundedPairs) {
  std::mt19937 rng(116);
  const std::vector<std::string> entities = {"model kit", "Model  Kit", "tent", "gym", "kit", "stove"};
  const std::vector<std::string> quotes = {"went", "bought it", "same here", "$5", "x", "fixed the stove"};
  const std::vector<std::optional<std::string>> dates = {std::nullopt, "2024-03-01", "2024-03-01T10", "2024-03-02"};
  const std::vector<std::string> types = {"purchase", "activity", "other"};
  const std::vector<std::string> units = {"$", "count", "hours"};
  for (const char* project : {"p0", "p1", "p2"}) session(std::string("s") + project, project);
  const auto any_id = [&](const char* table, const char* column) -> std::optional<std::int64_t> {
    const auto row = db().query_one(std::string("SELECT ") + column + " FROM " + table + " ORDER BY abs(random()) LIMIT 1");
    if (!row) return std::nullopt;
    return (*row)[0].as_int();
  };
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    const std::string project = "p" + std::to_string(rng() % 3);
    switch (rng() % 10) {
      case 0:
        mention(entities[rng() % entities.size()], quotes[rng() % quotes.size()], rng() % 4 ? "s" + project : "orphan",
                dates[rng() % dates.size()]);
        break;
      case 1:
      case 2: {
        Fact f{.session = "s" + project, .event_type = types[rng() % types.size()],
               .entity = entities[rng() % entities.size()], .t_valid = dates[rng() % dates.size()],
               .quote = quotes[rng() % quotes.size()], .project = project};
        if (rng() % 2) {
          f.value_num = static_cast<double>(rng() % 3);
          f.unit = units[rng() % units.size()];
        }
        linked(f);
        break;
      }
      case 3:  // a repair of a ledger row changes the key of its mention
        if (const auto id = any_id("fl_fact_events", "event_id")) {
          const char* updates[] = {"entity = 'tent'", "t_valid = '2024-03-02'", "value_num = 2, unit = '$'",
                                   "event_type = 'activity'", "project_id = 'p1'", "predicate = 'fixed'"};
          db().execute(std::string("UPDATE fl_fact_events SET ") + updates[rng() % 6] + " WHERE event_id = ?", {*id});
        }
        break;
      case 4:  // a session moves to another project
        db().execute("UPDATE fl_sessions SET project_id = ? WHERE session_id = ?",
                     {"p" + std::to_string(rng() % 3), "s" + project});
        break;
      case 5:
        if (const auto id = any_id("eg_coref_candidates", "cand_id"))
          db().execute("DELETE FROM eg_coref_candidates WHERE cand_id = ?", {*id});
        break;
      case 6:
        if (const auto id = any_id("eg_event_mentions", "mention_id"))
          db().execute("UPDATE eg_event_mentions SET subject_span = 'stove' WHERE mention_id = ?", {*id});
        break;
      case 7:  // a decision or a grouping taken back
        if (rng() % 2) {
          if (const auto id = any_id("eg_coref_decisions", "cand_id"))
            db().execute("DELETE FROM eg_coref_decisions WHERE cand_id = ?", {*id});
        } else if (const auto id = any_id("eg_event_members", "mention_id")) {
          db().execute("DELETE FROM eg_event_members WHERE mention_id = ?", {*id});
        }
        break;
      default: {
        const std::int64_t cap = rng() % 3 == 0 ? static_cast<std::int64_t>(rng() % 4) : 5000;
        const auto [want, count] = bounded_pairs(cap);
        EXPECT_EQ(eg::generate_coref_candidates(db(), cap), count);
        ASSERT_EQ(candidates(), want);
        const auto undecided = db().scalar(
            "SELECT count(*) FROM eg_coref_candidates c WHERE NOT EXISTS "
            "(SELECT 1 FROM eg_coref_decisions d WHERE d.cand_id = c.cand_id)")->as_int();
        const auto counts = eg::rule_decide_coref(db());
        EXPECT_EQ(counts.same + counts.different + counts.insufficient, undecided);
        const auto groups = new_groups();
        eg::materialize_canonical_events(db(), clock_);
        ASSERT_EQ(events_after(groups.first), groups.second);
      }
    }
  }
}

// Sessions in one project that keep naming the same things, days and values
// give each new mention more partners than a small cap lets in: each pass
// cut short must insert what the bounded reference does and resume with the
// mention it stopped in, and a repair, a removed pair or a moved session in
// between must send the mentions concerned back to be paired again. At the
// end the backlog drains.
TEST_F(EventGraphCoref, CappedPassesOverRecurringSessionsResumeAndDrain) {
  for (const unsigned seed : {125u, 7u, 8u, 9u, 10u, 11u}) {
  SCOPED_TRACE(seed);
  for (const char* table : {"eg_coref_candidates", "eg_event_mentions", "fl_fact_events"})
    db().execute(std::string("DELETE FROM ") + table);
  std::mt19937 rng(seed);
  const std::vector<std::string> entities = {"climbing gym", "gym", "espresso machine", "tent", "bike"};
  const std::vector<std::string> quotes = {"went to the climbing gym", "bought a tent", "fixed the bike", "x", "y"};
  const std::vector<std::optional<std::string>> dates = {std::nullopt, "2024-03-01", "2024-03-02T09:00"};
  session("s0", "p0");
  session("s1", "p1");
  const auto pass = [&](std::int64_t cap) {
    const auto [want, count] = bounded_pairs(cap);
    EXPECT_EQ(eg::generate_coref_candidates(db(), cap), count);
    EXPECT_EQ(candidates(), want);
    return count;
  };
  for (int s = 0; s < 24; ++s) {
    SCOPED_TRACE(s);
    const int n = 2 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      Fact f{.session = rng() % 5 ? "s0" : "s1", .event_type = rng() % 4 ? "activity" : "purchase",
             .entity = entities[rng() % entities.size()], .t_valid = dates[rng() % dates.size()],
             .quote = quotes[rng() % quotes.size()], .project = "p0"};
      f.project = f.session == "s0" ? "p0" : "p1";
      if (rng() % 2) f.value_num = static_cast<double>(rng() % 2), f.unit = "$";
      linked(f);
    }
    // Repairs and removed pairs reach old rows and the newest ones alike, so
    // that mentions with progress and mentions long tested both go back.
    for (int change = static_cast<int>(rng() % 3); change > 0; --change) {
      const char* end = rng() % 2 ? "min" : "max";
      const std::int64_t offset = static_cast<std::int64_t>(rng() % 6) * (end[1] == 'i' ? 1 : -1);
      switch (rng() % 3) {
        case 0:
          // A new type turns many of the row's pairs from apart to compatible.
          if (rng() % 2)
            db().execute(std::string("UPDATE fl_fact_events SET entity = ? WHERE event_id = (SELECT ") + end +
                             "(event_id) + ? FROM fl_fact_events)",
                         {entities[rng() % entities.size()], offset});
          else
            db().execute(std::string("UPDATE fl_fact_events SET event_type = ? WHERE event_id = (SELECT ") + end +
                             "(event_id) + ? FROM fl_fact_events)",
                         {std::string(rng() % 2 ? "purchase" : "activity"), offset});
          break;
        case 1:
          db().execute(std::string("DELETE FROM eg_coref_candidates WHERE cand_id = (SELECT ") + end +
                           "(cand_id) + ? FROM eg_coref_candidates)",
                       {offset});
          break;
        default:
          db().execute("UPDATE fl_sessions SET project_id = CASE project_id WHEN 'p0' THEN 'p1' ELSE 'p0' END "
                       "WHERE session_id = 's1'");
      }
    }
    // Now and then the default cap drains the backlog, so that a repaired
    // old row is then the one a small cap cuts through.
    const std::int64_t cap = rng() % 4 == 0 && s < 20 ? 5000 : 1 + static_cast<std::int64_t>(rng() % 6);
    for (int k = 0; k < 1 + static_cast<int>(rng() % 2); ++k) pass(cap);
  }
  ASSERT_GT(bounded_pairs(1000000).second, 20) << "the sessions must leave a backlog, or this shows nothing";
  for (int drain = 0; drain < 500 && pass(7) > 0; ++drain) {
  }
  EXPECT_EQ(bounded_pairs(1000000).second, 0);
  }
}

// Sessions that restate the same few things, each mention sharing words with
// every other one, under caps that cut passes short session after session:
// every pass inserts what the bounded reference does, and the rows stay
// within the best few per mention.
TEST_F(EventGraphCoref, CappedPassesOverRecurringNamesEqualTheBoundedPairs) {
  const std::vector<std::string> names = {"amber cluster", "birch server", "cobalt disk", "dune queue"};
  session("s0", "p0");
  std::int64_t inserted = 0;
  for (int s = 0; s < 14; ++s) {
    SCOPED_TRACE(s);
    for (int i = 0; i < 8; ++i) {
      const std::string& name = names[static_cast<std::size_t>((s + i) % 4)];
      linked(Fact{.session = "s0", .event_type = "possession", .entity = name, .value_num = (s % 3 ? s : 0) + i,
                  .unit = "cores", .quote = "The " + name + " has " + std::to_string((s % 3 ? s : 0) + i) + " cores",
                  .project = "p0"});
    }
    const std::int64_t cap = s % 5 == 4 ? 400 : 37;
    const auto [want, count] = bounded_pairs(cap);
    EXPECT_EQ(eg::generate_coref_candidates(db(), cap), count);
    EXPECT_EQ(candidates(), want);
    inserted += count;
  }
  EXPECT_GT(inserted, 0);
  EXPECT_LE(candidates().size(), kBest * 14 * 8);
}

// A project whose every mention shares a word with every other one: each
// new mention meets the history through the window of its features and
// keeps its best few partners, so that the rows and a pass's reads grow with
// the mentions, not with their square, while every pass (caps that stop
// inside a mention's pairs included) inserts what the bounded reference does.
TEST_F(EventGraphCoref, AProjectWhoseMentionsAllShareAWordGetsTheBestFewPairsEach) {
  std::mt19937 rng(139);
  const std::vector<std::string> firsts = {"amber", "birch", "cobalt", "dune", "ember", "fjord", "granite"};
  const std::vector<std::string> seconds = {"cluster", "server", "disk", "queue", "pool"};
  session("s0", "p0");
  int mentions = 0;
  for (int s = 0; s < 12; ++s) {
    SCOPED_TRACE(s);
    for (int i = 0; i < 30; ++i, ++mentions) {
      const std::string name = firsts[rng() % firsts.size()] + " " + seconds[rng() % seconds.size()];
      const int value = static_cast<int>(rng() % 40);
      linked(Fact{.session = "s0", .event_type = rng() % 8 ? "possession" : "purchase", .entity = name,
                  .value_num = value, .unit = "count", .quote = "The " + name + " has " + std::to_string(value) + " cores",
                  .project = "p0"});
    }
    const std::int64_t caps[] = {45, 300, 1 + static_cast<std::int64_t>(rng() % 400)};
    for (const std::int64_t cap : caps) {
      const auto [want, count] = bounded_pairs(cap);
      ASSERT_EQ(eg::generate_coref_candidates(db(), cap), count);
      ASSERT_EQ(candidates(), want);
    }
  }
  EXPECT_EQ(db().scalar("SELECT count(*) FROM egw_unscanned")->as_int(), 0);
  EXPECT_LE(candidates().size(), kBest * static_cast<std::size_t>(mentions));
  // Every mention of a thing told before in the same kind of row is paired
  // with another telling of it, the entity ranking first.
  const auto unpaired = db().scalar(
      "WITH t AS (SELECT m.mention_id AS id, m.subject_span AS name, f.event_type AS type FROM eg_event_mentions m "
      "JOIN fl_fact_events f ON f.event_id = m.event_id_raw) "
      "SELECT count(*) FROM t m WHERE EXISTS (SELECT 1 FROM t o WHERE o.id < m.id AND o.name = m.name AND "
      "o.type = m.type) AND NOT EXISTS (SELECT 1 FROM eg_coref_candidates c JOIN t o ON o.id = "
      "CASE c.mention_a WHEN m.id THEN c.mention_b ELSE c.mention_a END "
      "WHERE m.id IN (c.mention_a, c.mention_b) AND o.name = m.name)");
  EXPECT_EQ(unpaired->as_int(), 0);
}

// What a pass writes follows from the mentions it lists, not from the
// history behind them: two new mentions among hundreds that share their
// words write their features and their few pairs.
TEST_F(EventGraphCoref, APassWritesForItsNewMentionsNotForTheHistory) {
  session("s0", "p0");
  const auto add = [&](int n, int tag) {
    for (int i = 0; i < n; ++i) {
      const std::string name = "unit " + std::to_string(tag) + "x" + std::to_string(i);
      linked(Fact{.session = "s0", .event_type = "possession", .entity = name, .value_num = i, .unit = "count",
                  .quote = "The " + name + " has " + std::to_string(i) + " cores", .project = "p0"});
    }
  };
  const auto pass = [&](std::int64_t cap) {
    const auto [want, count] = bounded_pairs(cap);
    ASSERT_EQ(eg::generate_coref_candidates(db(), cap), count);
    ASSERT_EQ(candidates(), want);
  };
  for (int s = 0; s < 12; ++s) {
    add(30, s);
    pass(45);
  }
  for (int drain = 0; drain < 100 && db().scalar("SELECT count(*) FROM egw_unscanned")->as_int() > 0; ++drain)
    pass(45);
  ASSERT_GT(db().scalar("SELECT count(*) FROM eg_event_mentions")->as_int(), 300);
  add(2, 99);
  const auto before = db().total_changes();
  pass(45);
  // At most the best few pairs each with their work-list rows, the two
  // mentions' features and their leaving the list.
  EXPECT_LT(db().total_changes() - before, 60);
}

// A long backlog (a file from an earlier release, or a pass cut short many
// times) costs a pass what it gets through: the features of one stretch of
// the list go on record, not those of every listed mention.
TEST_F(EventGraphCoref, APassCutShortReadsAStretchOfALongBacklogNotAllOfIt) {
  for (int i = 0; i < 3000; ++i) mention("model kit", "q" + std::to_string(i));
  db().commit();
  const auto before = db().total_changes();
  EXPECT_EQ(eg::generate_coref_candidates(db(), 4), 4);
  EXPECT_LT(db().total_changes() - before, 4000) << "six features for each of 3,000 listed mentions";
  EXPECT_EQ(db().scalar("SELECT count(*) FROM egw_unscanned")->as_int(), 2999);
  EXPECT_EQ(eg::generate_coref_candidates(db(), 4), 4);
  EXPECT_EQ(db().scalar("SELECT count(*) FROM egw_unscanned")->as_int(), 2998);
}

// A repair that changes one column of an existing ledger row changes the key
// of its mention: the next pass tests the mention's pairs again and finds the
// pair the change made. The two mentions have
// triggers of their own so that no shared word admits them beforehand.
TEST_F(EventGraphCoref, EachKeyColumnOfALedgerRowPutsItsMentionBackOnTheList) {
  struct Case {
    const char* column;
    Fact second;  // unpaired with the first before the update
    const char* update;
  };
  const Fact first{.session = "s0", .event_type = "purchase", .entity = "camping tent", .value_num = 40, .unit = "$",
                   .t_valid = "2024-03-01", .quote = "alpha", .project = "p0"};
  const Fact apart{.session = "s0", .event_type = "purchase", .entity = "stove", .t_valid = "2024-05-20",
                   .quote = "omega", .project = "p0"};
  auto with = [&](auto change) {
    Fact f = apart;
    change(f);
    return f;
  };
  const std::vector<Case> cases = {
      {"entity", apart, "entity = 'tent'"},
      {"t_valid", apart, "t_valid = '2024-03-01'"},
      {"value_num and unit", apart, "value_num = 40, unit = '$'"},
      {"event_type", with([](Fact& f) { f.event_type = "activity", f.entity = "tent"; }), "event_type = 'purchase'"},
      {"predicate", apart, "predicate = 'camping'"},
      {"project_id", with([](Fact& f) { f.session = "s1", f.project = "p1", f.entity = "tent"; }), "project_id = 'p0'"},
  };
  const auto add = [&](const Fact& f, const char* trigger) {
    const auto id = fact(f);
    db().execute(
        "INSERT INTO eg_event_mentions(session_id, event_id_raw, trigger_span, subject_span, quote, t_ingested) "
        "VALUES (?, ?, ?, ?, ?, 't')",
        {f.session, id, std::string(trigger), f.entity, f.quote});
    return id;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    for (const char* table : {"eg_coref_candidates", "eg_event_mentions", "fl_fact_events"})
      db().execute(std::string("DELETE FROM ") + table);
    session("s0", "p0");
    session("s1", "p1");
    add(first, "bought");
    const auto row = add(c.second, "ordered");
    const auto [before, count] = bounded_pairs(5000);
    EXPECT_EQ(eg::generate_coref_candidates(db()), count);
    ASSERT_EQ(candidates(), before);
    ASSERT_TRUE(before.empty()) << "the two must start apart, or this case shows nothing";
    db().execute(std::string("UPDATE fl_fact_events SET ") + c.update + " WHERE event_id = ?", {row});
    const auto [after, added] = bounded_pairs(5000);
    ASSERT_EQ(added, 1) << "the update must make the pair";
    EXPECT_EQ(eg::generate_coref_candidates(db()), added);
    EXPECT_EQ(candidates(), after);
  }
}

// A graph written before the work list existed: its pairs are tested again
// once, and those already stored are not repeated.
TEST_F(EventGraphCoref, AGraphFromBeforeTheWorkListIsScannedWhole) {
  for (int i = 0; i < 4; ++i) mention("model kit", "q" + std::to_string(i));
  db().execute("INSERT INTO eg_coref_candidates(mention_a, mention_b) VALUES (2, 1)");
  db().execute("DROP TABLE egw_unscanned");
  db().execute("DELETE FROM egw_features");
  db().commit();
  eg::apply_event_graph_schema(db());
  const auto [want, count] = bounded_pairs(5000);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(eg::generate_coref_candidates(db()), count);
  EXPECT_EQ(candidates(), want);
  mention("model kit", "q4");
  EXPECT_EQ(eg::generate_coref_candidates(db()), 4);
}

}  // namespace

namespace {

// A work list written before passes kept their progress: opening it makes the
// triggers again, so that a removed pair also drops the progress of its
// mentions.
TEST_F(EventGraphCoref, AWorkListFromBeforePassProgressGetsTriggersThatDropIt) {
  db().execute("DROP TABLE egw_progress");
  db().execute("DROP TRIGGER egw_candidate_ad");
  db().execute(
      "CREATE TRIGGER egw_candidate_ad AFTER DELETE ON eg_coref_candidates BEGIN "
      "INSERT OR IGNORE INTO egw_unscanned(mention_id) VALUES (old.mention_a), (old.mention_b); END");
  db().commit();
  eg::apply_event_graph_schema(db());
  for (const char* name : {"egw_candidate_ad", "egw_mention_au", "egw_fact_au", "egw_session_au"}) {
    SCOPED_TRACE(name);
    const auto sql = db().scalar("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?", {std::string(name)});
    ASSERT_TRUE(sql.has_value());
    EXPECT_NE(sql->as_text().find("egw_progress"), std::string::npos);
  }
  for (int i = 0; i < 4; ++i) mention("model kit", "q" + std::to_string(i));
  EXPECT_EQ(eg::generate_coref_candidates(db(), 2), 2);
  EXPECT_EQ(eg::generate_coref_candidates(db()), 4);
}

// Grouping follows every "same" link: those stored before the links had a
// list of their own, a decision turned to "same" later, and a candidate whose
// decision was stored first; a link whose decision turned away is not.
TEST_F(EventGraphCoref, GroupingFollowsSameLinksHoweverTheyCame) {
  for (int i = 0; i < 8; ++i) mention("tent", "q" + std::to_string(i));
  link_same(1, 2);
  for (const char* name : {"egw_same_decision_ai", "egw_same_decision_au", "egw_same_candidate_ai", "egw_same_candidate_au"})
    db().execute(std::string("DROP TRIGGER ") + name);
  db().execute("DROP TABLE egw_same");
  link_same(3, 2);
  db().commit();
  eg::apply_event_graph_schema(db());
  db().execute("INSERT INTO eg_coref_candidates(mention_a, mention_b) VALUES (4, 5)");
  db().execute("INSERT INTO eg_coref_decisions(cand_id, label, t_decided) VALUES (?, 'different', 't')",
               {db().last_insert_rowid()});
  db().execute("UPDATE eg_coref_decisions SET label = 'same' WHERE cand_id = (SELECT max(cand_id) FROM eg_coref_candidates)");
  db().execute("INSERT INTO eg_coref_decisions(cand_id, label, t_decided) VALUES (100, 'same', 't')");
  db().execute("INSERT INTO eg_coref_candidates(cand_id, mention_a, mention_b) VALUES (100, 6, 7)");
  link_same(8, 6);
  db().execute("UPDATE eg_coref_decisions SET label = 'different' WHERE cand_id = (SELECT max(cand_id) FROM eg_coref_candidates)");
  const auto groups = new_groups();
  EXPECT_EQ(eg::materialize_canonical_events(db(), clock_), 4);
  EXPECT_EQ(events_after(groups.first), groups.second);
  EXPECT_EQ(events_after(groups.first).front().size(), 3u);
}

// Grouping keeps the parts of the link graph from pass to pass; over a
// growing history every pass must still add what the union of every link
// gives, roots and their order included: mentions told again that link to
// their latest tellings (each joins its part), links that join two parts or
// make a new mention a part's root, links that sort before a part's last
// join (between old mentions, to ids no mention has, backwards, to
// themselves), and links taken back or turned to "same" later.
TEST_F(EventGraphCoref, GroupingAGrowingHistoryEqualsTheUnionOfEveryLink) {
  struct Case {
    const char* name;
    int told_again;  // in 10, how many new mentions link to the latest tellings of their thing
    int old_links;   // in 10, how often a link between old ids (or none) is added
    bool take_back;  // links removed and turned around now and then
  };
  for (const Case c : {Case{"told again", 9, 0, false}, Case{"told again, parts joined", 7, 3, false},
                       Case{"links anywhere", 3, 8, false}, Case{"links taken back", 5, 4, true}}) {
    SCOPED_TRACE(c.name);
    db().execute("DELETE FROM eg_event_members");
    db().execute("DELETE FROM eg_canonical_events");
    db().execute("DELETE FROM eg_coref_decisions");
    db().execute("DELETE FROM eg_coref_candidates");
    db().execute("DELETE FROM eg_event_mentions");
    db().commit();
    std::mt19937 rng(153);
    std::map<int, std::vector<std::int64_t>> tellings;  // thing -> its mentions
    std::vector<std::int64_t> ids;
    const auto any = [&] { return ids[rng() % ids.size()]; };
    bool grouped_once = false;
    for (int pass = 0; pass < 60; ++pass) {
      SCOPED_TRACE(pass);
      for (int i = 0; i < 5; ++i) {
        const int thing = static_cast<int>(rng() % 4);
        const auto m = mention("thing " + std::to_string(thing), "q");
        ids.push_back(m);
        auto& told = tellings[thing];
        if (static_cast<int>(rng() % 10) < c.told_again)
          for (std::size_t k = told.size() > 4 ? told.size() - 4 : 0; k < told.size(); ++k)
            rng() % 2 ? link_same(told[k], m) : link_same(m, told[k]);
        told.push_back(m);
      }
      if (static_cast<int>(rng() % 10) < c.old_links) {
        const std::int64_t a = any(), b = rng() % 5 ? any() : (rng() % 2 ? a : a + 1000);
        if (!db().query_one("SELECT 1 FROM eg_coref_candidates WHERE mention_a = ? AND mention_b = ?", {a, b}))
          link_same(a, b);
      }
      if (c.take_back && rng() % 4 == 0) {
        const char* changes[] = {
            "DELETE FROM eg_coref_decisions WHERE cand_id = (SELECT cand_id FROM eg_coref_decisions "
            "WHERE label = 'same' ORDER BY abs(random()) LIMIT 1)",
            "UPDATE eg_coref_decisions SET label = 'different' WHERE cand_id = (SELECT cand_id FROM "
            "eg_coref_decisions WHERE label = 'same' ORDER BY abs(random()) LIMIT 1)",
            "UPDATE eg_coref_decisions SET label = 'same' WHERE cand_id = (SELECT cand_id FROM "
            "eg_coref_decisions WHERE label <> 'same' ORDER BY abs(random()) LIMIT 1)",
            "DELETE FROM eg_coref_candidates WHERE cand_id = (SELECT cand_id FROM eg_coref_candidates "
            "ORDER BY abs(random()) LIMIT 1)",
            "UPDATE OR IGNORE eg_coref_candidates SET mention_b = mention_b + 1 WHERE cand_id = (SELECT cand_id "
            "FROM eg_coref_candidates ORDER BY abs(random()) LIMIT 1)",
        };
        db().execute(changes[rng() % 5]);
      }
      if (rng() % 6 == 0) {  // a grouping taken back: its mention is grouped again
        db().execute("DELETE FROM eg_event_members WHERE mention_id = ?", {any()});
      }
      if (rng() % 3 == 0) continue;  // several sessions between two passes
      const auto groups = new_groups();
      // Links only added since the last pass keep the parts: this pass
      // takes the journal, not a walk of every link.
      if (!c.take_back && grouped_once)
        EXPECT_EQ(db().scalar("SELECT count(*) FROM egw_parts_whole")->as_int(), 1);
      eg::materialize_canonical_events(db(), clock_);
      grouped_once = true;
      ASSERT_EQ(events_after(groups.first), groups.second);
    }
  }
}

// Positions in pair order that passes of an earlier release kept, for the
// work list and for each listed mention, are cleared by the next pass; the
// mentions they stood for are still listed and get their pairs.
TEST_F(EventGraphCoref, ProgressLeftByAnEarlierReleaseIsClearedAndItsMentionsStillPaired) {
  for (int i = 0; i < 7; ++i) mention("model kit", "q" + std::to_string(i));
  db().execute("INSERT INTO egw_progress(mention_id, upto_a, upto_b) VALUES (3, 1, 5), (6, 1, 5)");
  db().execute("INSERT INTO egw_pass_progress(upto_a, upto_b) VALUES (1, 5)");
  db().commit();
  for (int pass = 0; pass < 20; ++pass) {
    SCOPED_TRACE(pass);
    const auto [want, count] = bounded_pairs(4);
    EXPECT_EQ(eg::generate_coref_candidates(db(), 4), count);
    EXPECT_EQ(candidates(), want);
    if (count == 0) break;
  }
  EXPECT_EQ(db().scalar("SELECT count(*) FROM egw_progress")->as_int(), 0);
  EXPECT_EQ(db().scalar("SELECT count(*) FROM egw_pass_progress")->as_int(), 0);
  EXPECT_EQ(db().scalar("SELECT count(*) FROM egw_unscanned")->as_int(), 0);
  // Seven mentions alike: each with its four nearest.
  EXPECT_EQ(candidates().size(), 17u);
}

}  // namespace
