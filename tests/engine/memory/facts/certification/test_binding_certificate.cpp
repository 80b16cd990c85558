// Span-binding certificates over a small ledger: the parts located in the
// quote, the contracts and their reasons, the stored record, and the check
// of cited rows (missing, uncertified, many ids).
#include <gtest/gtest.h>

#include "support/engine_probe_table.hpp"
#include "engine/memory/facts/certification/binding_certificate.hpp"
#include "engine/memory/facts/fact_ledger/ledger_fixture.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace cert = engine::memory::certification;
using fact_ledger_test::Fact;

// A text that occurs once is found without help. One that occurs more often needs a near offset,
// which picks the closest occurrence: the 3s stand at 0 and 12, so near 6 is equally far from
// both. Not found and ambiguous give the same pair of nulls, so a caller can't tell them apart.
TEST(BindingCertificate, LocateTable) {
  auto loc = [](const char* quote, Json text, Json near = nullptr) {
    return Json{{"fn", "_locate"}, {"quote", quote}, {"text", std::move(text)}, {"near", std::move(near)}};
  };
  testsupport::expect_probe_table({
      {loc("3 boxes and 3 crates", "3"), {nullptr, nullptr}},
      {loc("3 boxes and 3 crates", "3", 12), {12, 13}},
      {loc("3 boxes and 3 crates", "3", 6), {0, 1}},  // a tie chooses the earlier
      {loc("the archive holds 12 invoices", " Archive "), {4, 11}},
      {loc("I bought 3 apples for 13 dollars", "3"), {nullptr, nullptr}},  // inside "13" too
      {loc("aaaa", "aa"), {nullptr, nullptr}},                                // two non-overlapping
      {loc("anything", "   "), {nullptr, nullptr}},
      {loc("anything", nullptr), {nullptr, nullptr}},
      {loc("caf\u00e9 costs 4", "4"), {11, 12}},  // code points, not bytes
  });
}

// Stores one row at a time and reads back its certificate. Where the census tests write
// certificates by hand, these come from certify_row_binding itself, so the stored offsets and
// reasons are what is being tested.
class Certificates : public fact_ledger_test::LedgerTest {
 protected:
  // The value and its text are separate because value_text is what gets searched for in the quote,
  // while the number says that the row has a value to certify. The commit ends the insert's
  // transaction, so a later check for an open one concerns certification alone.
  std::int64_t row(const std::string& quote, std::optional<double> value, std::optional<std::string> value_text,
                   const std::string& entity = "apples", std::optional<std::string> predicate = "bought") {
    Fact f;
    f.quote = quote;
    f.entity = entity;
    f.predicate = std::move(predicate);
    f.value_num = value;
    f.value_text = std::move(value_text);
    const auto id = fact(f);
    db().commit();
    return id;
  }
  // The result is dereferenced without a check, so a certificate must have been stored for the id.
  // A failed certification stores one too, with valid 0 and its reasons.
  core::Row cert_row(std::int64_t id) {
    return *db().query_one("SELECT * FROM fl_binding_certificates WHERE event_id = ?", {id});
  }
};

TEST_F(Certificates, SubjectContractLocatesEveryPart) {
  const auto id = row("I bought 3 apples", 3, "3");
  cert::CertifyOptions o;
  o.method = "factory-or-flash";
  EXPECT_TRUE(cert::certify_row_binding(db(), id, o));
  const auto c = cert_row(id);
  EXPECT_EQ(c["subject_text"].as_text(), "apples");
  EXPECT_EQ(c["subject_start"].as_int(), 11);
  EXPECT_EQ(c["subject_end"].as_int(), 17);
  EXPECT_EQ(c["relation_start"].as_int(), 2);
  EXPECT_EQ(c["relation_end"].as_int(), 8);
  EXPECT_EQ(c["anchor_start"].as_int(), 9);
  EXPECT_EQ(c["anchor_end"].as_int(), 10);
  // The governor repeats the subject and the trigger repeats the relation when the caller names
  // neither; the bearer is not filled in and stays null.
  EXPECT_EQ(c["governor_text"].as_text(), "apples");
  EXPECT_EQ(c["trigger_text"].as_text(), "bought");
  EXPECT_TRUE(c["bearer_text"].is_null());
  EXPECT_EQ(c["valid"].as_int(), 1);
  EXPECT_EQ(c["reasons_json"].as_text(), "[]");
  EXPECT_EQ(c["method"].as_text(), "factory-or-flash");
  // Called outside a batch, certification finishes its own transaction.
  EXPECT_FALSE(db().in_transaction());
}

// Goes through the ways a value, a span or a relation can fail, and checks that the reason is
// stored with the refused certificate.
TEST_F(Certificates, AnchorSpansAndReasons) {
  // "3" stands at 9 and inside "13": ambiguous without a span.
  const auto ambiguous = row("I bought 3 apples for 13 dollars", 3, "3");
  EXPECT_FALSE(cert::certify_row_binding(db(), ambiguous));
  EXPECT_EQ(cert_row(ambiguous)["reasons_json"].as_text(), "[\"value-anchor-not-in-quote\"]");

  const auto twice = row("40 tickets at 40 each", 40, "40", "tickets", "at");
  EXPECT_FALSE(cert::certify_row_binding(db(), twice));
  cert::CertifyOptions at_second;
  // The two 40s stand at 0 and 14, so the search alone fails and the caller has to say which is
  // meant.
  at_second.anchor_span = std::make_pair(14, 16);
  EXPECT_TRUE(cert::certify_row_binding(db(), twice, at_second));
  EXPECT_EQ(cert_row(twice)["anchor_start"].as_int(), 14);
  EXPECT_EQ(cert_row(twice)["relation_start"].as_int(), 11);  // "at" nearest to the value

  // A span whose characters are not the anchor is dropped, even though "3"
  // occurs once elsewhere.
  const auto once = row("I bought 3 apples", 3, "3");
  // In turn: a span over "I", a reversed one, an empty one, one past the 17 characters and a
  // negative start. The search must not step in for a bad span, or the certificate would vouch for
  // a place the caller didn't name.
  for (const auto& span : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}, {10, 9}, {9, 9}, {9, 40}, {-1, 1}}) {
    cert::CertifyOptions o;
    o.anchor_span = span;
    EXPECT_FALSE(cert::certify_row_binding(db(), once, o)) << span.first << "," << span.second;
    EXPECT_TRUE(cert_row(once)["anchor_start"].is_null());
  }

  // A row without a value needs no anchor.
  const auto no_value = row("I bought apples", std::nullopt, std::nullopt);
  EXPECT_TRUE(cert::certify_row_binding(db(), no_value));

  // The relation is always wanted.
  const auto no_relation = row("I bought 3 apples", 3, "3", "apples", "sold");
  EXPECT_FALSE(cert::certify_row_binding(db(), no_relation));
  EXPECT_EQ(cert_row(no_relation)["reasons_json"].as_text(), "[\"relation-not-in-quote\"]");

  // An unknown event is refused and leaves no record behind, unlike a known row that fails.
  EXPECT_FALSE(cert::certify_row_binding(db(), 999999));
  EXPECT_FALSE(db().query_one("SELECT 1 FROM fl_binding_certificates WHERE event_id = 999999"));
}

// The options select the contract: a bearer brings in the frame with its measure and role, a
// governor brings in its own role check. The same row is certified again and again, so each result
// depends on the options alone.
TEST_F(Certificates, FrameAndGovernorContracts) {
  const auto id = row("the archive holds 12 invoices", 12, "12", "archive", "holds");
  cert::CertifyOptions frame;
  frame.bearer_text = "Archive";
  frame.measure_text = "invoices";
  frame.measure_role = "counted_object";
  frame.relation_text = "holds";
  frame.method = "p33a-micro-frame-v1";
  EXPECT_TRUE(cert::certify_row_binding(db(), id, frame));
  EXPECT_EQ(cert_row(id)["bearer_start"].as_int(), 4);

  frame.measure_role = "count";
  EXPECT_FALSE(cert::certify_row_binding(db(), id, frame));
  EXPECT_EQ(cert_row(id)["reasons_json"].as_text(), "[\"invalid-measure-role\"]");
  // Leaving the role out fails as a wrong role does, so a frame can't pass by not stating it.
  frame.measure_role.reset();
  EXPECT_FALSE(cert::certify_row_binding(db(), id, frame));

  cert::CertifyOptions empty_bearer;
  // An empty bearer is still a given one. It selects the frame contract and fails all three of its
  // checks; falling back to the subject contract would have certified this row.
  empty_bearer.bearer_text = "";
  EXPECT_FALSE(cert::certify_row_binding(db(), id, empty_bearer));
  EXPECT_EQ(cert_row(id)["reasons_json"].as_text(),
            "[\"bearer-not-in-quote\", \"measure-not-in-quote\", \"invalid-measure-role\"]");

  cert::CertifyOptions governed;
  governed.governor_text = "warehouse";
  governed.governor_role = "owner";
  EXPECT_FALSE(cert::certify_row_binding(db(), id, governed));
  EXPECT_EQ(cert_row(id)["reasons_json"].as_text(), "[\"governor-not-in-quote\", \"invalid-governor-role\"]");
  governed.governor_text = "archive";
  governed.governor_role = "referent";
  EXPECT_TRUE(cert::certify_row_binding(db(), id, governed));
  // Six certifications of one row leave a single record, the latest, so an earlier refusal doesn't
  // linger beside a later success.
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM fl_binding_certificates")->as_int(), 1);  // replaced, not added
}

// The four rows cover each state: certified, refused, without a value, and never certified. A row
// without a value needs no certificate and adds nothing to the count.
TEST_F(Certificates, BindingsClosed) {
  const auto valid = row("I bought 3 apples", 3, "3");
  const auto invalid = row("I bought 3 apples for 13 dollars", 3, "3");
  const auto bare = row("I bought apples", std::nullopt, std::nullopt);
  const auto uncertified = row("I bought 7 apples", 7, "7");
  cert::certify_row_binding(db(), valid);
  cert::certify_row_binding(db(), invalid);
  using R = std::pair<bool, std::string>;
  EXPECT_EQ(cert::bindings_closed(db(), {}), (R{false, "no cited rows"}));
  EXPECT_EQ(cert::bindings_closed(db(), {valid, valid}), (R{true, "1 numeric binding(s) certified"}));
  // One missing id is enough to fail the whole citation, although the other row is certified.
  EXPECT_EQ(cert::bindings_closed(db(), {valid, 99999}), (R{false, "one or more cited rows are missing"}));
  EXPECT_EQ(cert::bindings_closed(db(), {bare}), (R{true, "0 numeric binding(s) certified"}));
  // A refused certificate counts the same as none at all. The ids are reported in ascending order
  // and not in the order they were cited.
  EXPECT_EQ(cert::bindings_closed(db(), {uncertified, bare, valid, invalid}),
            (R{false, "uncertified binding rows=[" + std::to_string(invalid) + ", " + std::to_string(uncertified) + "]"}));

  // Far more ids than one statement may bind.
  std::vector<std::int64_t> many;
  // Repeats of one id must still count as a single binding.
  for (std::int64_t i = 0; i < 40000; ++i) many.push_back(valid);
  EXPECT_EQ(cert::bindings_closed(db(), many), (R{true, "1 numeric binding(s) certified"}));
  // Now the ids are all different, so removing repeats can't shrink the list and the lookup itself
  // has to cope with its length. The one id that exists goes in last, and finding it must not hide
  // that the others are missing.
  for (std::int64_t i = 1; i <= 40000; ++i) many[static_cast<std::size_t>(i - 1)] = 1000000 + i;
  many.push_back(valid);
  EXPECT_EQ(cert::bindings_closed(db(), many), (R{false, "one or more cited rows are missing"}));
}

}  // namespace
