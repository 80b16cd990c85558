// How a key's events resolve, and the three reads over them.
#include <random>

#include "state_fixture.hpp"
#include "engine/memory/base/state_index/resolution.hpp"

namespace state_index_test {
namespace {

// Drives key resolution through a real database: put appends an event, as_of asks which value held
// at a valid time given what was known by then, and the tests compare those answers with
// current_state and state_history. Two time axes run through the cases. valid_from says when a
// value starts to hold and picks the latest candidates; observed_at says when it was learned,
// settles ties between equal values and decides whether a correction counts yet. Events accumulate
// within a test, so each append changes what the later expectations see.
class StateResolve : public StateDb {
 protected:
  si::AppendResult put(const std::string& key, si::Json value, const std::string& valid_from,
                       const std::string& observed_at, const std::string& op = "set",
                       std::optional<std::int64_t> supersedes = std::nullopt) {
    si::StateEvent e = teal_event(key);
    e.value = std::move(value);
    e.valid_from = valid_from;
    e.observed_at = observed_at;
    e.operation = op;
    e.supersedes_event_id = supersedes;
    return ingest(e);
  }
  si::StateResolution as_of(const std::string& valid_at, std::optional<std::string> known_at = std::nullopt) {
    return si::state_as_of(conn, teal_query(), valid_at, known_at);
  }
  // Returns the refusal message, or an empty string when the event was accepted, in which case it
  // stays stored. Other exception types pass through and fail the test.
  std::string supersession_error(std::optional<std::int64_t> id, const std::string& observed_at,
                                 const std::string& subject = "u") {
    si::StateEvent e = teal_event("fix");
    e.subject_principal_id = subject;
    e.supersedes_event_id = id;
    e.observed_at = observed_at;
    try {
      ingest(e);
      return "";
    } catch (const si::StateSupersessionError& err) {
      return err.what();
    }
  }
};

TEST_F(StateResolve, UnknownKey) {
  // Everything but the resolution keeps its default, so comparing whole objects also shows that no
  // value, winner or candidate leaks into the answer for a key without events.
  const si::StateResolution unknown{"unknown"};
  EXPECT_EQ(si::current_state(conn, teal_query()), unknown);
  EXPECT_EQ(as_of("2030-01-01"), unknown);
  EXPECT_TRUE(si::state_history(conn, teal_query()).empty());
  EXPECT_EQ(unknown.to_json()["policy_version"], "state-resolution/v1");
}

TEST_F(StateResolve, SetAndDeleteAtOneValidTimeConflict) {
  const auto a = put("a", "teal", "2024-03-01", "2024-03-01T10:00:00Z");
  const auto b = put("b", nullptr, "2024-03-01", "2024-03-01T11:00:00Z", "delete");
  EXPECT_EQ(b.resolution, "conflicted");
  // A conflict has no winner but still reports times: the shared valid_from in canonical UTC form
  // with microseconds, and the later of the two observations, 11:00 rather than 10:00.
  si::StateResolution expected{"conflicted"};
  expected.valid_from = "2024-03-01T00:00:00.000000Z";
  expected.observed_at = "2024-03-01T11:00:00.000000Z";
  expected.candidate_event_ids = {a.event_id, b.event_id};
  EXPECT_EQ(si::current_state(conn, teal_query()), expected);
  EXPECT_EQ(as_of("2024-03-02"), expected);
  const auto row = conn.query_one("SELECT winning_event_id, event_version, value_json, source_ref, candidate_event_ids "
                                  "FROM memory_current_state");
  // The columns describing a winning event stay null in the stored row; only the candidate list
  // tells which events disagree.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE((*row)[i].is_null()) << i;
  EXPECT_EQ((*row)[4].as_text(), "[1,2]");
}

TEST_F(StateResolve, EqualValuesAgreeAndTheLaterObservationWins) {
  const auto a = put("a", "teal", "2024-03-01", "2024-03-01T12:00:00Z");
  // Appended second but observed two hours before the first, so a winner chosen by insertion order
  // would be this one and the test would fail.
  const auto b = put("b", "teal", "2024-03-01", "2024-03-01T10:00:00Z");
  const auto now = si::current_state(conn, teal_query());
  EXPECT_EQ(now.resolution, "active");
  EXPECT_EQ(now.event_id, a.event_id);
  // The agreeing loser stays a candidate. The list runs in event order, not by observation: the
  // event observed at 12:00 comes first here, while in the conflict test the earlier observation
  // does.
  EXPECT_EQ(now.candidate_event_ids, (std::vector<std::int64_t>{a.event_id, b.event_id}));
  // An earlier valid time recorded later changes nothing.
  put("c", "red", "2024-02-01", "2024-04-01T00:00:00Z");
  EXPECT_EQ(si::current_state(conn, teal_query()).event_id, a.event_id);
  // Values compare by canonical text: 1 and 1.0 are two signatures.
  put("d", 1, "2024-05-01", "2024-05-01T00:00:00Z");
  // Being observed a day later does not break the tie; observation order only decides between
  // events whose values agree.
  EXPECT_EQ(put("e", 1.0, "2024-05-01", "2024-05-02T00:00:00Z").resolution, "conflicted");
}

TEST_F(StateResolve, ACorrectionHidesTheCorrectedEventButNotFromEarlierKnowledge) {
  const auto first = put("a", "teal", "2024-03-01", "2024-03-01T10:00:00Z");
  // Both events start on 2024-03-01 with different values, which would be a conflict. Naming the
  // first as superseded takes it out of the candidates and leaves navy alone.
  const auto fix = put("b", "navy", "2024-03-01", "2024-03-05T00:00:00Z", "set", first.event_id);
  EXPECT_EQ(fix.resolution, "active");
  EXPECT_EQ(si::current_state(conn, teal_query()).value, "navy");
  EXPECT_EQ(as_of("2024-03-10").value, "navy");
  // The correction was observed on 2024-03-05, after this bound of 2024-03-02, so it neither
  // counts as a candidate nor hides the first event.
  EXPECT_EQ(as_of("2024-03-10", "2024-03-02").value, "teal");
  // An empty known_at acts like an absent one and sets no bound.
  EXPECT_EQ(as_of("2024-03-10", "").value, "navy");
  // A correction with a later valid time does not hide the event before it.
  const auto later = put("c", "gold", "2024-04-01", "2024-04-02T00:00:00Z", "set", fix.event_id);
  // Gold supersedes navy but holds only from 2024-04-01. On 2024-03-15 it is not yet eligible, so
  // it cannot hide navy.
  EXPECT_EQ(as_of("2024-03-15").value, "navy");
  EXPECT_EQ(si::current_state(conn, teal_query()).event_id, later.event_id);
  const auto history = si::state_history(conn, teal_query());
  ASSERT_EQ(history.size(), 3u);
  // History keeps superseded events, in the order they were appended here, with the link to the
  // event each one corrects.
  EXPECT_EQ(history[0]["event_id"], first.event_id);
  EXPECT_EQ(history[1]["supersedes_event_id"], first.event_id);
}

TEST_F(StateResolve, CorrectionsAreChecked) {
  const auto first = put("a", "teal", "2024-03-01", "2024-03-01T10:00:00Z");
  si::StateEvent other = teal_event("o");
  // Another subject makes another state key, so this event exists but may not be superseded from
  // the key of "u".
  other.subject_principal_id = "w";
  const auto foreign = ingest(other);
  EXPECT_EQ(supersession_error(99, "2024-03-02"), "supersedes_event_id does not exist");
  EXPECT_EQ(supersession_error(foreign.event_id, "2024-03-02"),
            "supersedes_event_id belongs to a different state key");
  // The observation time equals that of the superseded event: the rule is strictly after, and a
  // tie is refused.
  EXPECT_EQ(supersession_error(first.event_id, "2024-03-01T10:00:00Z"),
            "a correction must be observed after the event it supersedes");
  // Only the two accepted events are stored; the three refused corrections left no rows behind.
  EXPECT_EQ(count("memory_state_events"), 2);
  // Without its own observation time the clock stamps it, unchecked.
  si::StateEvent unstamped = teal_event("fix2");
  unstamped.observed_at.reset();
  unstamped.supersedes_event_id = first.event_id;
  // Version 2, because versions count per state key: the event of "w" has its own numbering and
  // the refused corrections used up no number.
  EXPECT_EQ(ingest(unstamped).event_version, 2);
}

TEST_F(StateResolve, DeletedKeyAndItsHistory) {
  put("a", "teal", "2024-03-01", "2024-03-01T10:00:00Z");
  // The value passed along with a delete is dropped: both the current state and the history show
  // null for it.
  const auto del = put("b", "ignored", "2024-04-01", "2024-04-01T10:00:00Z", "delete");
  const auto now = si::current_state(conn, teal_query());
  EXPECT_EQ(now.resolution, "deleted");
  EXPECT_TRUE(now.value.is_null());
  // A deletion is a resolved state with a winning event, unlike an unknown key, which has none.
  EXPECT_EQ(now.event_id, del.event_id);
  const auto history = si::state_history(conn, teal_query());
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["value"], "teal");
  EXPECT_TRUE(history[1]["value"].is_null());
  // 28 columns but value_json, then the decoded value.
  EXPECT_EQ(history[0].size(), 29u);
  EXPECT_FALSE(history[0].contains("value_json"));
  std::vector<std::string> names;
  // Key order is part of the result, so it is checked at the first, the fifteenth and the last
  // position.
  for (const auto& item : history[0].items()) names.push_back(item.key());
  EXPECT_EQ(names.front(), "event_id");
  EXPECT_EQ(names[14], "operation");
  EXPECT_EQ(names.back(), "value");
}

TEST_F(StateResolve, AsOfBoundsAndArguments) {
  put("a", "teal", "2024-03-01T15:00:00Z", "2024-03-01T16:00:00Z");
  // A bare date means its midnight, fifteen hours before the event starts to hold.
  EXPECT_EQ(as_of("2024-03-01").resolution, "unknown");
  // A time without an offset is read as UTC, and the bound is inclusive: an event counts from its
  // very instant.
  EXPECT_EQ(as_of("2024-03-01T15:00:00").value, "teal");
  // 16:00 at +01:00 is 15:00 UTC, the same instant as valid_from, so offsets are converted before
  // comparing.
  EXPECT_EQ(as_of("2024-03-01T16:00:00+01:00").value, "teal");
  const std::pair<std::pair<const char*, std::optional<std::string>>, const char*> errors[] = {
      {{" ", std::nullopt}, "valid_at is required"},
      {{"soon", std::nullopt}, "valid_at must be an ISO-8601 date/time"},
      {{"2024-03-02", "later"}, "known_at must be an ISO-8601 date/time"},
  };
  for (const auto& [args, message] : errors) {
    try {
      as_of(args.first, args.second);
      ADD_FAILURE() << message;
    } catch (const si::StateIndexError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  si::StateQuery q = teal_query();
  // A blank namespace counts as missing, like the blank valid_at above.
  q.namespace_ = " ";
  try {
    si::current_state(conn, q);
    ADD_FAILURE();
  } catch (const si::StateIndexError& e) {
    EXPECT_STREQ(e.what(), "namespace is required");
  }
}

TEST_F(StateResolve, KeyFormsAddressOneKeyNamespacesStayExact) {
  put("a", "teal", "2024-03-01", "2024-03-01T10:00:00Z");
  si::StateQuery q = teal_query();
  // Entity and predicate are trimmed, lowercased and their inner whitespace runs reduced to one
  // space, so "FAVORITE \t COLOR" becomes "favorite color". The namespace below gets no case
  // folding.
  q.entity = "  USER ";
  q.predicate = "FAVORITE \t COLOR";
  EXPECT_EQ(si::current_state(conn, q).value, "teal");
  q.namespace_ = "Prefs";
  EXPECT_EQ(si::current_state(conn, q).resolution, "unknown");
}

TEST_F(StateResolve, RefreshOfAKeyWithoutEventsRemovesItsRow) {
  put("a", "teal", "2024-03-01", "2024-03-01T10:00:00Z");
  const si::StateKey absent{"t", "p", "nobody", "", "prefs", "user", "favorite color"};
  // Plants a projection row that no event backs, which appending alone does not produce.
  conn.execute(
      "INSERT INTO memory_current_state(tenant_id,project_id,subject_principal_id,channel_id,namespace,entity_key,"
      "predicate_key,resolution,valid_from,observed_at,candidate_event_ids,policy_version,updated_at) "
      "VALUES ('t','p','nobody','','prefs','user','favorite color','active','v','o','[]','pv','u')");
  EXPECT_EQ(si::_refresh_key(conn, absent, "now").resolution, "unknown");
  conn.commit();
  // Only the planted row is gone; the row of the key that has an event stays.
  EXPECT_EQ(count("memory_current_state"), 1);
}

// The projection and the as-of read resolve from the latest eligible rows
// alone; over random histories (ties at one valid time, deletes, chains of
// corrections, corrections at other valid times) and random bounds that
// must give what resolving every eligible row gives.
TEST_F(StateResolve, LatestRowsResolveLikeEveryEligibleRow) {
  // A fixed seed and a plain remainder replay the same histories on every run and platform; the
  // results of the standard distributions differ between libraries.
  std::mt19937 rng(20240301);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Forty events share five dates, so ties at one valid time are certain.
  const std::vector<std::string> times = {"2024-01-01", "2024-02-01", "2024-03-01", "2024-04-01", "2024-05-01"};
  std::vector<std::int64_t> ids;
  for (int round = 0; round < 4; ++round) {
    const std::string predicate = "p" + std::to_string(round);
    // A correction must name an event of its own key, and each round uses a new predicate and thus
    // a new key.
    ids.clear();
    for (int i = 0; i < 40; ++i) {
      si::StateEvent e = teal_event(predicate + "." + std::to_string(i));
      e.predicate = predicate;
      e.valid_from = times[pick(5)];
      e.observed_at.reset();
      e.operation = pick(6) == 0 ? "delete" : "set";
      // With three possible values, tied events sometimes agree and sometimes conflict.
      e.value = pick(3);
      // About one event in three corrects an earlier one, whatever its valid time and even if it
      // was already corrected, which builds chains.
      if (!ids.empty() && pick(3) == 0) e.supersedes_event_id = ids[pick(static_cast<int>(ids.size()))];
      // One hour per event gives each its own observation time, later than that of any event it
      // corrects.
      clock.advance(std::chrono::hours(1));
      ids.push_back(ingest(e, false).event_id);
      const si::StateKey key = si::_state_key_args(si::_event_request(e));
      for (int probe = 0; probe < 3; ++probe) {
        std::optional<std::string> valid_at, known_at;
        if (pick(4)) valid_at = si::_canonical_time(times[pick(5)], "valid_at");
        // Goes back 0 to 29 hours. After 40 events that cuts into the history; after the fifth
        // event, a bound 10 hours back lies before the round's first one, so both sides must
        // resolve nothing.
        if (pick(2)) known_at = si::_now(common::FixedClock(clock.now() - std::chrono::hours(pick(30))));
        EXPECT_EQ(si::_resolve_rows(si::_latest_eligible_rows(conn, key, valid_at, known_at)),
                  si::_resolve_rows(si::_eligible_rows(conn, key, valid_at, known_at)))
            << predicate << " after " << i << " valid_at " << valid_at.value_or("-") << " known_at "
            << known_at.value_or("-");
      }
      // The stored projection, refreshed by each append, must equal resolving the full set without
      // bounds.
      EXPECT_EQ(si::current_state(conn, [&] {
                  auto q = teal_query();
                  q.predicate = predicate;
                  return q;
                }()),
                si::_resolve_rows(si::_eligible_rows(conn, key)));
    }
  }
}

}  // namespace
}  // namespace state_index_test
