/*
 * Checks how a runtime configuration record gets its values: built-in defaults first, then a
 * product preset, then the tables of an engine file. The tests that build or load records first
 * make a UserHome, because the product choice reads the environment and load() reads a file below
 * that home. Results are compared as whole records or, through true_bools, as the set of flags
 * that are on, so an unexpected change shows up as well as a missing one. The environment variable
 * wins over the file's product table, and "basal" is the fallback.
 */
#include <gtest/gtest.h>

#include <set>

#include "support/user_home.hpp"
#include "engine/errors.hpp"
#include "engine/memory/config.hpp"

using testsupport::UserHome;
using namespace engine;
using namespace engine::memory;

namespace {

// Walks the field table and tries each member pointer as a bool; fields of other types give a null
// pointer and are skipped. The result holds names, so a failed comparison prints which flags
// differ. A flag that is not in the field table would go unnoticed here.
std::set<std::string> true_bools(const LocalRuntimeConfig& rec) {
  std::set<std::string> out;
  for (const auto& f : runtime_fields())
    if (auto m = std::get_if<bool LocalRuntimeConfig::*>(&f.member); m && rec.**m) out.insert(std::string(f.name));
  return out;
}

// The flags that are on in a default-constructed record. The preset rows below are unions with
// this set, so changing one default moves the expectation for each profile.
const std::set<std::string> kDefaultTrue = {
    "assertions_on",         "strict_object_supersede",  "historical_grounding",
    "verify_on",             "staleness_verify_on",      "propose_vectorized",
    "propose_fts_df_prune",  "recall_date_filter",       "recall_question_head_summarization",
    "code_chunk_index_on",   "resurrection_on",          "logic_staleness_warning",
    "prompt_preference_aware", "prompt_advice_aware",    "prompt_recency_aware",
    "prompt_uncertainty_veto"};

const std::set<std::string> kDialexPresetFlags = {
    "recall_session_mode",     "recall_adaptive_breadth", "recall_coverage_inject", "recall_timeline_header",
    "recall_structural_scoped", "recall_pair_anchor",     "embedding_quantization"};

// The base comes in by value, so the shared constant sets stay untouched while the copy grows. A
// name present in both sets counts once.
std::set<std::string> with(std::set<std::string> base, const std::set<std::string>& more) {
  base.insert(more.begin(), more.end());
  return base;
}

// Tests call this repeatedly in one home and expect the last text written to be the one load()
// reads.
void write_engine_file(const UserHome& home, const std::string& text) {
  UserHome::write(home.config_dir() / "quillmere_v6.toml", text);
}

}  // namespace

TEST(RuntimeConfig, FieldTableIsTheRecordInDeclarationOrder) {
  const auto& fields = runtime_fields();
  EXPECT_EQ(fields.front().name, "product_profile");
  // Fixed positions inside the table catch a field inserted or moved further up, which checks on
  // the two ends alone would miss.
  EXPECT_EQ(fields[19].name, "candidate_scan_limit");
  EXPECT_EQ(fields[44].name, "verify_grounding");
  EXPECT_EQ(fields.back().name, "oracle_python");
  std::set<std::string_view> names;
  for (const auto& f : fields) names.insert(f.name);
  // The set drops repeated names, so this counts distinct ones.
  EXPECT_EQ(names.size(), 101u);
}

TEST(RuntimeConfig, BuiltInDefaults) {
  UserHome home;
  home.env.set("QUILLMERE_PRODUCT", "scrivan");  // construction ignores the environment
  LocalRuntimeConfig rec;
  EXPECT_EQ(rec.product_profile, "basal");
  EXPECT_EQ(true_bools(rec), kDefaultTrue);
  EXPECT_EQ(rec.pack_total_budget, 1800);
  EXPECT_EQ(rec.candidate_scan_limit, 8);
  EXPECT_DOUBLE_EQ(rec.semantic_disagreement_min_score, 0.95);
  EXPECT_EQ(rec.verify_grounding, "soft");
  EXPECT_EQ(rec.embed_dim, 768);
  EXPECT_EQ(rec.judge_model, "qwen2.5-coder:7b");
  EXPECT_EQ(rec.extract_nl_triples_prompt, "extract_nl_triples_v1.md");
  EXPECT_DOUBLE_EQ(rec.llm_temperature, 0.0);
  EXPECT_EQ(rec.oracle_python, "/usr/bin/python3");
}

TEST(RuntimeConfig, ProfileColumns) {
  UserHome home;
  // The profile is the name asked for and name is the one the record ends up with. They differ for
  // "Dialexa", which resolves to "dialex", and for an unknown name, which falls back to "basal"
  // instead of throwing.
  struct Case {
    const char* profile;
    const char* name;
    std::set<std::string> trues;
  };
  const std::set<std::string> scrivan = {"pack_line_ids", "scrivan_exact_test_context_on",
                                         "scrivan_witness_edits_on", "scrivan_speculative_tests_on"};
  // Shared by two profiles: "lattis" adds just these, "wardel" adds these and audit_mode.
  const std::set<std::string> state = {"enable_state_index", "enable_rung3_structured"};
  const Case cases[] = {
      {"basal", "basal", kDefaultTrue},
      {"scrivan", "scrivan", with(kDefaultTrue, scrivan)},
      {"dialex", "dialex", with(kDefaultTrue, kDialexPresetFlags)},
      {"Dialexa", "dialex", with(kDefaultTrue, kDialexPresetFlags)},
      {"lattis", "lattis", with(kDefaultTrue, state)},
      {"wardel", "wardel", with(with(kDefaultTrue, state), {"audit_mode"})},
      {"no-such-profile", "basal", kDefaultTrue},
  };
  for (const auto& c : cases) {
    LocalRuntimeConfig rec = LocalRuntimeConfig::for_product(c.profile);
    EXPECT_EQ(rec.product_profile, c.name) << c.profile;
    EXPECT_EQ(true_bools(rec), c.trues) << c.profile;
    // Not a flag, so true_bools cannot see it; the value is 15 under each profile in the table,
    // the recall preset included.
    EXPECT_EQ(rec.recall_sessions_top, 15);
  }
  // Without an argument the name comes from the environment. It is set after the loop, which
  // passes its names explicitly.
  home.env.set("QUILLMERE_PRODUCT", "scrivan");
  EXPECT_EQ(true_bools(LocalRuntimeConfig::for_product()), with(kDefaultTrue, scrivan));
}

TEST(RuntimeConfig, RecordsAreIndependentValues) {
  UserHome home;
  LocalRuntimeConfig a = LocalRuntimeConfig::for_product("scrivan");
  a.pack_total_budget = 300;
  // If presets were handed out as one shared object, the 300 written through a would come back
  // here.
  EXPECT_EQ(LocalRuntimeConfig::for_product("scrivan").pack_total_budget, 1800);
  EXPECT_EQ(LocalRuntimeConfig::load().pack_total_budget, 1800);
  V6Config v6 = V6Config::for_product("dialex");
  // Compares the LocalRuntimeConfig part of the V6Config, so the preset must give the same values
  // through either type.
  EXPECT_EQ(static_cast<const LocalRuntimeConfig&>(v6), LocalRuntimeConfig::for_product("dialex"));
}

TEST(RuntimeConfigLoad, MissingEmptyOrBrokenFileGivesTheProfileRecord) {
  UserHome home;
  // A profile other than the fallback is chosen on purpose: a loader that answered a bad file with
  // plain defaults would lack the two state flags and fail.
  home.env.set("QUILLMERE_PRODUCT", "lattis");
  LocalRuntimeConfig expected = LocalRuntimeConfig::for_product();
  EXPECT_EQ(LocalRuntimeConfig::load(), expected);
  // An empty file, an unclosed table header after a valid product table, and a byte that is not
  // valid UTF-8.
  for (const char* text : {"", "[product]\nprofile = \"dialex\"\n[flags\n", "[flags]\nsketch_on = \"\xff\"\n"}) {
    write_engine_file(home, text);
    EXPECT_EQ(LocalRuntimeConfig::load(), expected) << text;
  }
  // The variable outranks the file, so it has to go before the test can tell whether the broken
  // file's profile was read.
  home.env.unset("QUILLMERE_PRODUCT");
  write_engine_file(home, "[product]\nprofile = \"dialex\"\nbroken = \n");
  EXPECT_EQ(LocalRuntimeConfig::load().product_profile, "basal");  // a broken file's profile is not consulted
}

TEST(RuntimeConfigLoad, FieldTablesSetAllowListedFieldsOnly) {
  UserHome home;
  // Top-level keys, gate_threshold, the [other] table and sketch_k under [product] leave no trace
  // in the record. A listed field need not sit in a matching table: candidate_scan_limit is taken
  // from [embedder] and pack_total_budget from [thresholds].
  write_engine_file(home,
                    "top_level = 1\nsketch_on = true\n"
                    "[flags]\nrecall_session_mode = true\nembed_model = \"from-flags\"\n"
                    "gate_threshold = 0.9\nproduct_profile = \"dialex\"\n"
                    "[models]\nembed_model = \"from-models\"\n"
                    "[embedder]\ncandidate_scan_limit = 20\n"
                    "[thresholds]\nsemantic_disagreement_min_score = 1\npack_total_budget = -5\n"
                    "[other]\nsketch_dim = 1\n"
                    "[product]\nsketch_k = 9\n");
  LocalRuntimeConfig rec = LocalRuntimeConfig::load();
  LocalRuntimeConfig expected;
  expected.recall_session_mode = true;
  expected.embed_model = "from-models";  // later table wins
  expected.product_profile = "dialex";   // a field like any other: no preset applied
  expected.candidate_scan_limit = 20;
  expected.semantic_disagreement_min_score = 1.0;
  expected.pack_total_budget = -5;  // no range checks
  EXPECT_EQ(rec, expected);
  EXPECT_FALSE(rec.recall_coverage_inject);
  EXPECT_EQ(static_cast<const LocalRuntimeConfig&>(V6Config::load()), rec);
}

TEST(RuntimeConfigLoad, ProductTableTakesPartInSelection) {
  UserHome home;
  write_engine_file(home, "[product]\nprofile = \"dialex\"\n[flags]\nrecall_pair_anchor = false\n");
  LocalRuntimeConfig rec = LocalRuntimeConfig::load();
  EXPECT_EQ(rec.product_profile, "dialex");
  EXPECT_TRUE(rec.recall_session_mode);
  EXPECT_FALSE(rec.recall_pair_anchor);  // the file's tables come after the preset
  // The same file now loses to the environment, which gives the order variable, file, fallback.
  home.env.set("QUILLMERE_PRODUCT", "scrivan");
  EXPECT_EQ(LocalRuntimeConfig::load().product_profile, "scrivan");
}

TEST(RuntimeConfigLoad, MismatchedTypesAreConvertedOnlyWhereSafe) {
  UserHome home;
  // The integer 0 turns off verify_on, which is on by default. 512.0 is whole and becomes 512,
  // while 1.5 would lose its fraction, so sketch_dim keeps its default of 4096 instead of becoming
  // 1. A number is not turned into text for extractor_model.
  write_engine_file(home,
                    "[flags]\nsketch_on = \"false\"\nverify_on = 0\nembed_dim = 512.0\nsketch_dim = 1.5\n"
                    "llm_temperature = 1\nextractor_model = 7\n");
  LocalRuntimeConfig rec = LocalRuntimeConfig::load();
  EXPECT_FALSE(rec.sketch_on);  // a string never switches a flag on
  EXPECT_FALSE(rec.verify_on);
  EXPECT_EQ(rec.embed_dim, 512);
  EXPECT_EQ(rec.sketch_dim, 4096);
  EXPECT_DOUBLE_EQ(rec.llm_temperature, 1.0);
  EXPECT_EQ(rec.extractor_model, "qwen2.5-coder:7b");
}

TEST(RuntimeConfigLoad, NonTableEntriesFailUnlessEmpty) {
  UserHome home;
  // False and 0 stand where tables belong, yet they count as absent. A true value or a non-empty
  // string throws instead, unlike a syntax error, which falls back quietly.
  write_engine_file(home, "flags = false\nproduct = 0\n");
  EXPECT_EQ(LocalRuntimeConfig::load(), LocalRuntimeConfig::for_product());
  write_engine_file(home, "flags = true\n");
  EXPECT_THROW(LocalRuntimeConfig::load(), ValueError);
  write_engine_file(home, "product = \"dialex\"\n");
  EXPECT_THROW(V6Config::load(), ValueError);
}

TEST(RuntimeConfigLoad, LegacyDirectoryFileIsRead) {
  UserHome home;
  // Nothing is written to the regular directory, so the value can come only from the legacy one.
  UserHome::write(home.legacy_config_dir() / "quillmere_v6.toml", "[flags]\nepistemic_tags = true\n");
  EXPECT_TRUE(LocalRuntimeConfig::load().epistemic_tags);
}
