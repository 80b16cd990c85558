// Applied-edit receipts: the golden signature, verification's refusals, the
// canonical form against the oracle, the edited-file path rule and the
// repository check.
#include "witness_fixture.hpp"

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "support/engine_probe_table.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace witness_fixture;
using testsupport::probe_call;
using testsupport::probe_error;

namespace {

// Turns receipts and paths into JSON probe calls, runs them through the engine and checks the
// answers against pinned values or a separate Python oracle. A call names its function in "fn". A
// refusal by exception comes back as an error value, so a batch goes on and its answers are read
// by position. The golden receipt, its signature and the fixture's KEY belong together, and the
// signing tests work on copies of that receipt.
const std::string SHORT_KEY_MESSAGE = "authentication_key must contain at least 32 bytes";

Json golden_receipt() {
  return Json{{"version", "quillmere.fact-use-edit.v1"},
              {"event_id", "ev-1"},
              {"actor_principal_id", "agent:1"},
              {"relative_path", PATH},
              {"before_sha256", std::string(64, 'a')},
              {"after_sha256", std::string(64, 'b')},
              {"fact_ids", Json::array({"f-1", "f_2"})},
              {"facts_sha256", std::string(64, 'c')},
              {"witness_relative_path", GOLDEN_MODULE},
              {"witness_sha256", std::string(64, 'd')},
              {"signature", ""}};
}

// Signature of golden_receipt() under KEY, in lower-case hex. The receipt holds GOLDEN_MODULE,
// whose name carries part of the rendered module's digest, so a change to the rendered text
// changes this value too.
const std::string GOLDEN_SIGNATURE = "dd1da913e66a7e0020c71a184d5888e276b871e8644852324403264708004269";

// key is Json rather than a string so that a call can also pass raw bytes as {"hex": ...}.
Json sign(const Json& receipt, const Json& key = KEY) {
  return Json{{"fn", "sign_applied_fact_use_receipt"}, {"receipt", receipt}, {"authentication_key", key}};
}

Json verify(const Json& receipt, const Json& key = KEY) {
  return Json{{"fn", "verify_applied_fact_use_receipt"}, {"receipt", receipt}, {"authentication_key", key}};
}

Json signed_golden() {
  Json r = golden_receipt();
  r["signature"] = GOLDEN_SIGNATURE;
  return r;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(AppliedEditReceipts, GoldenSignatureAndItsKeyRules) {
  // KEY is exactly 32 bytes, the least accepted, so its first 31 are one byte short.
  const std::string key31 = KEY.substr(0, 31);
  const std::string key_long(200, 'k');
  const auto results = testsupport::run_engine_probe({
      sign(golden_receipt()),
      verify(signed_golden()),
      sign(golden_receipt(), key31),
      verify(signed_golden(), key31),
      sign(signed_golden()),  // the stored signature is outside the signed bytes
      sign(golden_receipt(), KEY + "x"),
      sign(golden_receipt(), key_long),
      sign(golden_receipt(), Json{{"hex", common::to_hex(std::string(32, '\0'))}}),
  });
  EXPECT_EQ(results[0], signed_golden());
  EXPECT_EQ(results[1], true);
  EXPECT_EQ(results[2], probe_error("ValueError", SHORT_KEY_MESSAGE));
  // The short key that makes signing raise an error makes verification answer false.
  EXPECT_EQ(results[3], false);
  EXPECT_EQ(results[4], signed_golden());
  EXPECT_NE(results[5].value("signature", ""), GOLDEN_SIGNATURE);
  EXPECT_NE(results[6].value("signature", ""), results[5].value("signature", ""));
  // The hex form carries 32 raw bytes, just enough for the key rule. An error answer has no
  // signature and would give size 0 here.
  EXPECT_EQ(results[7].value("signature", "").size(), 64u) << results[7];
}

TEST(AppliedEditReceipts, SignaturesAgreeWithTheOracle) {
  std::vector<Json> receipts = {golden_receipt()};
  Json odd = golden_receipt();
  // Text where JSON writers differ: non-ASCII and DEL, which the canonical form leaves bare, and a
  // quote, a backslash and control characters, which JSON requires escaped.
  odd["event_id"] = "\xc3\xa9v\x7f\"\\\n\x01/";
  odd["fact_ids"] = Json::array({"\xf0\x9f\x98\x80", ""});
  receipts.push_back(odd);
  Json empty_ids = golden_receipt();
  empty_ids["fact_ids"] = Json::array();
  receipts.push_back(empty_ids);
  std::vector<Json> calls, requests;
  // A key longer than the hash block is hashed first.
  for (const std::string& key : {KEY + "-a-longer-key", std::string(200, 'k')}) {
    for (const auto& r : receipts) {
      // calls and requests grow in step, so index i names the same pair in both: i = 4 is the
      // 200-byte key with the receipt odd. The other key has 45 bytes, too few to be hashed first.
      calls.push_back(sign(r, key));
      requests.push_back(Json{{"op", "sign"}, {"receipt", r}, {"key", key}});
    }
  }
  const auto ours = testsupport::run_engine_probe(calls);
  const auto theirs = oracle(requests);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(ours[i].value("signature", ""), theirs[i]["signature"].get<std::string>()) << i;
  }
}

TEST(AppliedEditReceipts, VerificationRefusalsTable) {
  // Each change leaves the rest of a signed receipt as it was. The non-ASCII case keeps 62
  // characters and adds a two-byte one, 64 bytes in all, so a length check by itself would let it
  // through.
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
  } cases[] = {
      {"empty signature", [](Json& r) { r["signature"] = ""; }},
      {"63 characters", [](Json& r) { r["signature"] = GOLDEN_SIGNATURE.substr(0, 63); }},
      {"65 characters", [](Json& r) { r["signature"] = GOLDEN_SIGNATURE + "0"; }},
      {"upper-case signature", [](Json& r) { r["signature"] = upper(GOLDEN_SIGNATURE); }},
      {"non-ASCII signature", [](Json& r) { r["signature"] = GOLDEN_SIGNATURE.substr(0, 62) + "\xc3\xa9"; }},
      {"other version", [](Json& r) { r["version"] = "quillmere.fact-use-edit.v2"; }},
      {"fact ids swapped", [](Json& r) { r["fact_ids"] = Json::array({"f_2", "f-1"}); }},
      {"fact id dropped", [](Json& r) { r["fact_ids"] = Json::array({"f-1"}); }},
      {"event id", [](Json& r) { r["event_id"] = "ev-2"; }},
      {"actor", [](Json& r) { r["actor_principal_id"] = "agent:2"; }},
      {"path", [](Json& r) { r["relative_path"] = "tessary_orvo/b.py"; }},
      {"before", [](Json& r) { r["before_sha256"] = std::string(64, 'e'); }},
      {"after", [](Json& r) { r["after_sha256"] = std::string(64, 'e'); }},
      {"facts", [](Json& r) { r["facts_sha256"] = std::string(64, 'e'); }},
      {"witness path", [](Json& r) { r["witness_relative_path"] = "tests/_quillmere_witness/x.py"; }},
      {"witness digest", [](Json& r) { r["witness_sha256"] = std::string(64, 'e'); }},
  };
  std::vector<Json> calls;
  for (const auto& c : cases) {
    Json r = signed_golden();
    c.change(r);
    calls.push_back(verify(r));
  }
  // A receipt of another version that carries a correct HMAC of its fields.
  Json v2 = golden_receipt();
  v2["version"] = "quillmere.fact-use-edit.v2";
  const Json signed_v2 = probe_call(sign(v2));
  calls.push_back(verify(signed_v2));
  const auto results = testsupport::run_engine_probe(calls);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(results[i], false) << cases[i].name;
  }
  // Signing accepted the other version, so the false below comes from the version and not from a
  // missing signature. That answer is last in the batch, after the table's.
  EXPECT_EQ(signed_v2["signature"].get<std::string>().size(), 64u);
  EXPECT_EQ(results.back(), false);
}

TEST(AppliedEditReceipts, CanonicalFormKeepsNonAsciiAndWritesNonFiniteBare) {
  const double inf = std::numeric_limits<double>::infinity();
  // Keys given as b, a come out sorted and without spaces; the newline is escaped while DEL and
  // the slash stay bare. The _sha input repeats the payload expected one row above, so the digest
  // is that payload's. _key answers a good key with its length.
  testsupport::expect_probe_table({
      {Json{{"fn", "_canonical"}, {"value", Json{{"b", Json::array({1, 2.5, nullptr, true})}, {"a", "\xc3\xa9\x7f/\n"}}}},
       "{\"a\":\"\xc3\xa9\x7f/\\n\",\"b\":[1,2.5,null,true]}"},
      {Json{{"fn", "_canonical"}, {"value", Json::array({std::numeric_limits<double>::quiet_NaN(), inf, -inf})}},
       "[NaN,Infinity,-Infinity]"},
      {Json{{"fn", "_fact_payload"}, {"facts", Json::array({fact("f3", "def_count", 2)})}},
       "[{\"expected\":2,\"fact_id\":\"f3\",\"kind\":\"def_count\",\"path\":\"tessary_orvo/a.py\",\"scope\":null}]"},
      {Json{{"fn", "_sha"}, {"data", "[{\"expected\":2,\"fact_id\":\"f3\",\"kind\":\"def_count\",\"path\":"
                                     "\"tessary_orvo/a.py\",\"scope\":null}]"}},
       "ab9ec3a99a925d2a2858b9e46c636e958ad51e3857226c19b4c6a7b230bf6da1"},
      {Json{{"fn", "_key"}, {"authentication_key", KEY}}, 32},
      {Json{{"fn", "_key"}, {"authentication_key", std::string(10, 'k')}}, probe_error("ValueError", SHORT_KEY_MESSAGE)},
  });
  // The payload agrees with the oracle's on awkward values.
  const Json facts = Json::array({fact("u", "calls", Json::array({"\xc3\xa9\x7f\"\\", 0.1, 1e22, -0.0}), "s")});
  const Json ours = probe_call(Json{{"fn", "_fact_payload"}, {"facts", facts}});
  // The spelling of a number counts as well as its value: 1e22 or -0.0 written another way would
  // give equal facts another digest.
  EXPECT_EQ(ours, oracle({Json{{"op", "payload"}, {"facts", facts}}})[0]["payload"]);
}

TEST(AppliedEditReceipts, EditedFilePathRuleTable) {
  Repo repo;
  const std::string root = repo.root.string();
  const std::string rel = "relative_path must be relative and non-traversing";
  const std::string py = "relative_path must name a Python file under tessary_orvo";
  auto target = [&](const std::string& path) {
    return Json{{"fn", "_target"}, {"root", root}, {"relative_path", path}};
  };
  fs::create_directories(repo.root / "tessary_orvo/memory");
  // out leads to the folder above the repository. The path through it meets both text rules, so
  // only resolving the link shows that it leaves.
  fs::create_directory_symlink(repo.root.parent_path(), repo.root / "tessary_orvo/out");
  // Accepted paths come back absolute and tidied, and x.py need not exist. A ".." is refused even
  // where the path would end inside the folder. A name that is only ".py" has no suffix, and a
  // backslash is an ordinary character here, so tessary_orvo\x.py is a single name outside the
  // folder.
  testsupport::expect_probe_table({
      {target("tessary_orvo/memory/x.py"), root + "/tessary_orvo/memory/x.py"},
      {target("tessary_orvo//memory/./x.py"), root + "/tessary_orvo/memory/x.py"},
      {target("./tessary_orvo/a.py/"), root + "/tessary_orvo/a.py"},
      {target("/tessary_orvo/a.py"), probe_error("ValueError", rel)},
      {target("tessary_orvo/../tessary_orvo/a.py"), probe_error("ValueError", rel)},
      {target(""), probe_error("ValueError", rel)},
      {target("."), probe_error("ValueError", rel)},
      {target("tessary_orvo/x.PY"), probe_error("ValueError", py)},
      {target("tessary_orvo/.py"), probe_error("ValueError", py)},
      {target("tessary_orvo/x.py."), probe_error("ValueError", py)},
      {target("tessary_orvo\\x.py"), probe_error("ValueError", py)},
      {target("tessary_orvo"), probe_error("ValueError", py)},
      {target("other/x.py"), probe_error("ValueError", py)},
      {target("tessary_orvo/out/x.py"), probe_error("ValueError", "relative_path resolves outside repo_root")},
  });
}

}  // namespace
