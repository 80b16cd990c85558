// Reader context rendering through engine-probe, byte for byte: the state,
// abstention and source blocks, which rule wins, and the hash check.
#include <gtest/gtest.h>

#include "support/engine_probe.hpp"
#include "support/engine_probe_table.hpp"

namespace {

using Json = nlohmann::ordered_json;

// Derives the identifiers and the observation date from n, so "1" gives e1, h1, conv#1 and
// 2024-09-01. It has to be a single digit from 1 to 9, because it is placed after "2024-09-0" and
// "10" would give no valid date. An empty valid_from stands for an item without a validity time.
Json item(const std::string& quote, const std::string& valid_from, const std::string& n) {
  return Json{{"evidence_id", "e" + n},        {"evidence_hash", "h" + n}, {"source_ref", "conv#" + n},
              {"source_quote", quote},         {"valid_from", valid_from}, {"observed_at", "2024-09-0" + n + "T00:00:00.000000Z"}};
}

// Builds a witness in which the mode, value and resolution vary. The history list is filled for
// the mode "history" alone, with two entries, one of them non-ASCII, so that the rendered value
// can be seen to come from there.
Json witness(const std::string& mode, const Json& value, const std::string& resolution) {
  return Json{{"mode", mode},
              {"tenant_id", "t"},
              {"project_id", "p"},
              {"subject_principal_id", "u"},
              {"channel_id", ""},
              {"namespace", "ops"},
              {"entity", "project"},
              {"predicate", "deploy target"},
              {"resolution", resolution},
              {"complete", true},
              {"identity_bound", true},
              {"value", value},
              {"valid_at", nullptr},
              {"valid_from", nullptr},
              {"observed_at", nullptr},
              {"event_id", nullptr},
              {"event_version", nullptr},
              {"candidate_event_ids", Json::array()},
              {"source_refs", Json::array()},
              {"source_hashes", Json::array()},
              {"extractor_versions", Json::array()},
              {"history", mode == "history" ? Json::array({{{"value", "eu"}}, {{"value", "ü"}}}) : Json::array()},
              {"policy_version", "p/1"},
              {"witness_version", "w/1"},
              {"witness_hash", "wh"}};
}

// The packet stamped with its hash, then rendered.
std::vector<Json> render(const std::vector<Json>& packets) {
  // Stamping and rendering take two probe runs, because the render requests are built from the
  // answers of the first. Both runs keep the order of the input, so result i belongs to packet i.
  std::vector<Json> stamp;
  for (const auto& p : packets) stamp.push_back(Json{{"fn", "_with_hash"}, {"packet", p}});
  std::vector<Json> calls;
  // The stamped answer is passed on and not the caller's packet, since render_context refuses a
  // packet whose hash does not match.
  for (const auto& stamped : testsupport::run_engine_probe(stamp)) calls.push_back(Json{{"fn", "render_context"}, {"packet", stamped}});
  return testsupport::run_engine_probe(calls);
}

TEST(CardLociRendering, EachTierHasItsOwnBlock) {
  // The items differ in what the blocks must cope with: a line break inside a quotation, a missing
  // valid_from, and a valid_from earlier than that of the first item.
  const Json three = Json::array({item("first\nline two", "2024-01-02T00:00:00.000000Z", "1"), item("second", "", "2"),
                                  item("third", "2023-05-05T00:00:00.000000Z", "3")});
  const auto out = render({
      // Canonical: the value as canonical JSON, even when abstaining.
      Json{{"authority", "canonical"}, {"category", "current"}, {"abstain", true},
           {"canonical_witness", witness("current", "prod-us", "active")}},
      Json{{"authority", "canonical"}, {"category", "history"}, {"canonical_witness", witness("history", nullptr, "history")}},
      // Canonical without a witness falls through; abstaining hides quotes.
      Json{{"authority", "canonical"}, {"abstain", true}, {"evidence", three}},
      Json{{"authority", "none"}, {"abstain", true}, {"evidence_scope_complete", true},
           {"missing_evidence_slots", Json::array({"component:1", "component:2"})}},
      // Unpacked: every item stamped with its observation time.
      Json{{"authority", "surface"}, {"category", "episodic"}, {"evidence", three}},
      // Packed with a route: valid_from where there is one.
      Json{{"authority", "surface"}, {"category", "temporal"}, {"packer_version", "card-loci-hybrid-packer/v2"},
           {"retrieval_route", "chronological_coverage"}, {"evidence", three}},
      Json{{"authority", "surface"}, {"category", "episodic"}, {"retrieval_route", "focused_adaptive"}},
  });
  // The canonical block wins although the packet abstains. The string value stands in quotation
  // marks because it is written as JSON.
  EXPECT_EQ(out[0],
            "[CANONICAL STATE — AUTHORITATIVE]\ncategory: current\nresolution: active\nvalue: \"prod-us\"\nwitness_hash: wh");
  // In history mode the value line shows the witness's history list, while the witness's own value
  // is null. The non-ASCII letter is left unescaped.
  EXPECT_EQ(out[1], "[CANONICAL STATE — AUTHORITATIVE]\ncategory: history\nresolution: history\n"
                    "value: [{\"value\":\"eu\"},{\"value\":\"ü\"}]\nwitness_hash: wh");
  // This packet claims canonical authority and holds three items, yet none of their quotations
  // appears. With no missing slots listed the text falls back to "supported evidence", and with
  // evidence_scope_complete not set the scope reads open.
  EXPECT_EQ(out[2], "[INSUFFICIENT MEMORY EVIDENCE]\nscope: open\nmissing: supported evidence\n"
                    "instruction: abstain; do not infer a missing fact");
  // Here the slots are named, joined with a comma and a space in packet order, and the scope is
  // complete because the packet says so.
  EXPECT_EQ(out[3], "[INSUFFICIENT MEMORY EVIDENCE]\nscope: complete\nmissing: component:1, component:2\n"
                    "instruction: abstain; do not infer a missing fact");
  const std::string header = "[SOURCE-BOUND EVIDENCE — NON-AUTHORITATIVE]\ncategory: ";
  const std::string instruction = "instruction: answer only from these quotations; abstain if insufficient\n";
  // Items carry observed_at even where valid_from exists: the first shows 2024-09-01 and not its
  // valid_from of 2024-01-02. The line break in the quotation is kept as it is, and nothing
  // follows the last item, not even a newline.
  EXPECT_EQ(out[4], header + "episodic\n" + instruction +
                        "1. [2024-09-01T00:00:00.000000Z] first\nline two (source=conv#1; evidence_hash=h1)\n"
                        "2. [2024-09-02T00:00:00.000000Z] second (source=conv#2; evidence_hash=h2)\n"
                        "3. [2024-09-03T00:00:00.000000Z] third (source=conv#3; evidence_hash=h3)");
  // Items 1 and 3 now show their valid_from, and item 2, which has none, falls back to its
  // observation time of 2024-09-02. The numbering still follows the packet's own list, so the item
  // from 2023 stays third.
  EXPECT_EQ(out[5], header + "temporal\n" + instruction +
                        "packing: relevance-selected, rendered in event-time order\n"
                        "retrieval_route: chronological_coverage\n"
                        "1. [2024-01-02T00:00:00.000000Z] first\nline two (source=conv#1; evidence_hash=h1)\n"
                        "2. [2024-09-02T00:00:00.000000Z] second (source=conv#2; evidence_hash=h2)\n"
                        "3. [2023-05-05T00:00:00.000000Z] third (source=conv#3; evidence_hash=h3)");
  // A route without a packer version prints its own line and no packing line, so the two depend on
  // separate members. With no evidence the block simply ends after the route.
  EXPECT_EQ(out[6], header + "episodic\ninstruction: answer only from these quotations; abstain if insufficient\n"
                             "retrieval_route: focused_adaptive");
}

TEST(CardLociRendering, OnlyAnUnchangedPacketRenders) {
  // One valid packet is the base for both refusals, so each of the two differs from it in a single
  // member.
  const Json stamped = testsupport::probe_call(
      Json{{"fn", "_with_hash"}, {"packet", Json{{"authority", "surface"}, {"evidence", Json::array({item("quote", "", "1")})}}}});
  Json edited = stamped;
  // The quotation changes while the old hash stays, so the text no longer matches what was
  // stamped.
  edited["evidence"][0]["source_quote"] = "a different quote";
  Json unstamped = stamped;
  // Here the content is untouched and just the stamp is missing. It is refused with the same
  // message as an edited packet, so callers have to stamp a packet before rendering it.
  unstamped["packet_hash"] = "";
  testsupport::expect_probe_table({
      {Json{{"fn", "render_context"}, {"packet", edited}}, testsupport::probe_error("CardLociError", "invalid packet hash")},
      {Json{{"fn", "render_context"}, {"packet", unstamped}}, testsupport::probe_error("CardLociError", "invalid packet hash")},
  });
}

}  // namespace
