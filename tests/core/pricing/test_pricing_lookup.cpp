/*
 * Tests how a provider and model name become a set of prices. A lookup first rejects providers
 * that are not billable, then tries the database under the exact name and the name without its
 * date suffix, and then the static JSON file. The helpers at the top write a small price file, and
 * the database fixture pairs it with a fresh core database. Tests of the static matrix count its
 * load attempts and log lines, because it reads the file on demand, keeps a good result and tries
 * again after a bad one.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/storage/db.hpp"
#include "core/pricing/lookup.hpp"
#include "support/log_capture.hpp"
#include "core/sqlite_compat.hpp"
#include "support/test_env.hpp"

namespace pricing = core::pricing;
using pricing::InputPriceTier;
using pricing::Rates;

namespace {

// Truncates, so a second call replaces the content. The tests use this to change the price file
// under a live matrix.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A price file in a temp dir plus a matrix reading it.
struct MatrixFixture {
  // dir has to come before path, whose initialiser uses it, and the fixture must outlive a matrix
  // that has yet to read the file.
  testsupport::TempDir dir;
  std::filesystem::path path = dir.path() / "pricing_matrix.json";
  explicit MatrixFixture(const std::string& text) { write_file(path, text); }
};

// The anthropic entry has all four prices and the openai entry just the two required ones.
// "broken" and "stringy" hold one entry for each kind of damage: a missing price, a price that is
// no number, a model that is no object, and a provider that is no object.
const char* kMatrix = R"({"providers": {
  "anthropic": {"claude-sonnet-4-6": {"input_per_m": 3.0, "output_per_m": 15.0,
                                      "cache_write_per_m": 3.75, "cache_read_per_m": 0.3}},
  "openai": {"gpt-4o": {"input_per_m": 2.5, "output_per_m": 10}},
  "broken": {"no-output": {"input_per_m": 1.0},
             "text-price": {"input_per_m": "abc", "output_per_m": 1.0},
             "not-an-object": 7},
  "stringy": "oops"
}})";

}  // namespace

// Exactly one suffix is removed, either eight digits or the form 4-2-2, and only with a hyphen
// before it and nothing after it. The digits are not checked as a calendar date by any case here.
TEST(PricingNormalizeModel, DateSuffixes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"claude-sonnet-4-6-20251201", "claude-sonnet-4-6"},
      {"gpt-4o-2024-08-06", "gpt-4o"},
      {"gpt-4o", "gpt-4o"},
      {"gpt-4o-2024-08", "gpt-4o-2024-08"},                   // year and month only
      {"model-20251201-preview", "model-20251201-preview"},   // suffix must end the name
      {"m-20240101-20250101", "m-20240101"},                  // only the last suffix
      {"m-2024-01-01-2025-02-03", "m-2024-01-01"},
      {"m-2024010", "m-2024010"},                             // seven digits
      {"m-202401011", "m-202401011"},                         // nine digits
      {"M-20240101", "M"},                                    // no case change
      {"-20240101", ""},
      {"m20240101", "m20240101"},                             // needs the hyphen
      {"m-2024-0a-01", "m-2024-0a-01"},
  };
  for (const auto& c : cases) EXPECT_EQ(pricing::normalize_model(c.in), c.out) << c.in;
}

// Names are compared whole after trimming and case folding, so "ollama2" is billable. The empty
// string is not billable but three spaces are, so the check for emptiness has to come before the
// trimming.
TEST(PricingBillableProvider, LocalProvidersAndEdgeCases) {
  struct Case {
    std::optional<std::string_view> id;
    bool billable;
  } cases[] = {
      {std::nullopt, false}, {"", false},           {"ollama", false},   {"llama-cpp", false},
      {"lm-studio", false},  {"OLLAMA", false},     {"  LM-Studio \t", false}, {"local", false},
      {"mcp", false},        {"qwen", false},       {"llamacpp", false}, {"lmstudio", false},
      {"anthropic", true},   {"openai", true},      {"   ", true},       {"ollama2", true},
      // Full case folding: the long s folds to "s".
      {"lm-\xc5\xbftudio", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pricing::is_billable_provider(c.id), c.billable) << (c.id ? std::string(*c.id) : "<none>");
}

// Both bad JSON and good JSON of the wrong shape end in an empty list, so a damaged column costs a
// row its tiers and raises no error.
TEST(PricingDecodeInputTiers, UnreadableTextGivesNoTiers) {
  for (const char* text : {"[]", "null", "{}", "", "not json", "[1, \"x\", null]", "{\"min_prompt_tokens\": 5}"})
    EXPECT_TRUE(pricing::decode_input_tiers(std::string(text)).empty()) << text;
  EXPECT_TRUE(pricing::decode_input_tiers(std::nullopt).empty());
}

TEST(PricingDecodeInputTiers, StepsAreFilteredConvertedAndSorted) {
  // Three of the nine steps survive. Minimums of 0 and -5, the negative price, the minimum "2.5"
  // given as text, the absent minimum and the price "abc" each drop their own step and leave the
  // others alone.
  const std::string text = R"([
    {"min_prompt_tokens": 200000, "input_per_m": 6.0, "cache_read_per_m": 0.6},
    {"min_prompt_tokens": 0, "input_per_m": 1.0},
    {"min_prompt_tokens": -5, "input_per_m": 1.0},
    {"min_prompt_tokens": 10, "input_per_m": -1.0},
    {"min_prompt_tokens": 128000, "input_per_m": "3.5", "cache_read_per_m": null},
    {"min_prompt_tokens": "2.5", "input_per_m": 1.0},
    {"min_prompt_tokens": 128000.9, "input_per_m": 4.0},
    {"input_per_m": 1.0},
    {"min_prompt_tokens": 7, "input_per_m": "abc"}
  ])";
  const std::vector<InputPriceTier> expected = {
      {128000, 3.5, std::nullopt},  // text price read as a number
      {128000, 4.0, std::nullopt},  // fractional minimum cut; equal minimums keep text order
      {200000, 6.0, 0.6},
  };
  EXPECT_EQ(pricing::decode_input_tiers(text), expected);
}

// Every test gets its own database and its own matrix, so nothing loaded or warned about in one
// test carries over. dir is declared before conn, so the connection closes before the directory
// goes.
class PricingDbLookup : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  core::Connection conn{(dir.path() / "core.db").string()};
  MatrixFixture matrix_file{kMatrix};
  pricing::StaticPriceMatrix matrix{matrix_file.path};

  void SetUp() override { core::storage::init_db(conn); }
  void insert(const std::string& provider, const std::string& model, double in, double out,
              core::Value tiers = nullptr) {
    // The values go in by position with no column list, so this depends on the column order that
    // init_db creates. The NULL is the cache write price and 0.5 the cache read price, which is
    // why the expected Rates below have 0.5 as their fourth value.
    conn.execute("INSERT INTO provider_pricing VALUES (?, ?, ?, ?, NULL, 0.5, ?, '2026-01-01T00:00:00+00:00')",
                 {provider, model, in, out, tiers});
    conn.commit();
  }
};

TEST_F(PricingDbLookup, ExactNameWinsOverNormalisedName) {
  insert("openai", "gpt-4o-2024-08-06", 5.0, 15.0);
  // The second row differs in prices and also has a tier, so the result shows which row answered.
  insert("openai", "gpt-4o", 2.5, 10.0, R"([{"min_prompt_tokens": 1000, "input_per_m": 9.0}])");
  auto exact = pricing::get_rates("openai", "gpt-4o-2024-08-06", &conn, &matrix);
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, (Rates{5.0, 15.0, std::nullopt, 0.5, {}}));

  // With the dated row gone, the same request must reach the undated one and bring its tier along.
  conn.execute("DELETE FROM provider_pricing WHERE model = 'gpt-4o-2024-08-06'");
  conn.commit();
  auto normalised = pricing::get_rates("openai", "gpt-4o-2024-08-06", &conn, &matrix);
  ASSERT_TRUE(normalised);
  EXPECT_EQ(*normalised, (Rates{2.5, 10.0, std::nullopt, 0.5, {{1000, 9.0, std::nullopt}}}));
}

// The static file also has openai/gpt-4o in lower case, so a match that ignored case in either
// source would make these lookups succeed.
TEST_F(PricingDbLookup, NamesCompareExactlyOnBothRoads) {
  insert("openai", "gpt-4o", 2.5, 10.0);
  EXPECT_FALSE(pricing::get_rates("openai", "GPT-4o", &conn, &matrix));
  EXPECT_FALSE(pricing::get_rates("OpenAI", "gpt-4o", &conn, &matrix));
}

// The row exists, so only the provider check can turn this request away.
TEST_F(PricingDbLookup, NonBillableProviderGetsNothingEvenWithARow) {
  insert("ollama", "llama3", 1.0, 1.0);
  EXPECT_FALSE(pricing::get_rates("ollama", "llama3", &conn, &matrix));
}

TEST_F(PricingDbLookup, MissingRowFallsBackToStaticFile) {
  // The table is empty, and the file lists the model without a date, so the suffix must come off
  // for the file as well.
  auto rates = pricing::get_rates("anthropic", "claude-sonnet-4-6-20251201", &conn, &matrix);
  ASSERT_TRUE(rates);
  EXPECT_EQ(*rates, (Rates{3.0, 15.0, 3.75, 0.3, {}}));
}

TEST(PricingDbLookupSchema, MissingTableOrColumn) {
  testsupport::TempDir dir;
  MatrixFixture matrix_file{kMatrix};
  pricing::StaticPriceMatrix matrix{matrix_file.path};
  // The schema is not set up here, so the first query meets a database without the pricing table.
  core::Connection conn((dir.path() / "core.db").string());
  // No table: the static file answers.
  auto rates = pricing::get_rates("openai", "gpt-4o", &conn, &matrix);
  ASSERT_TRUE(rates);
  EXPECT_EQ(rates->input_per_m, 2.5);

  // A table from before the tier column: the row's prices, no tiers.
  conn.execute(
      "CREATE TABLE provider_pricing (provider TEXT NOT NULL, model TEXT NOT NULL, input_per_m REAL NOT NULL, "
      "output_per_m REAL NOT NULL, cache_write_per_m REAL, cache_read_per_m REAL, fetched_at TEXT NOT NULL, "
      "PRIMARY KEY (provider, model))");
  // The prices differ from the 2.5 and 10 of the static file, which proves that the older table
  // was read and not skipped after an error over the absent column.
  conn.execute("INSERT INTO provider_pricing VALUES ('openai', 'gpt-4o', 7.0, 8.0, 1.0, NULL, 'x')");
  conn.commit();
  rates = pricing::get_rates("openai", "gpt-4o", &conn, &matrix);
  ASSERT_TRUE(rates);
  EXPECT_EQ(*rates, (Rates{7.0, 8.0, 1.0, std::nullopt, {}}));
}

// Prices the file does not give come back as nullopt, not zero. The whole number 10 is read as
// 10.0, and the date suffix is removed without a database too.
TEST(PricingStaticMatrix, EntriesAndAbsentPrices) {
  MatrixFixture file{kMatrix};
  pricing::StaticPriceMatrix matrix{file.path};
  // No connection: only the file answers.
  auto rates = pricing::get_rates("openai", "gpt-4o-2024-08-06", nullptr, &matrix);
  ASSERT_TRUE(rates);
  EXPECT_EQ(*rates, (Rates{2.5, 10.0, std::nullopt, std::nullopt, {}}));
  EXPECT_FALSE(pricing::get_rates("mistral", "gpt-4o", nullptr, &matrix));
  EXPECT_FALSE(pricing::get_rates("openai", "gpt-5", nullptr, &matrix));
  EXPECT_FALSE(pricing::get_rates("ollama", "gpt-4o", nullptr, &matrix));
}

TEST(PricingStaticMatrix, ParsedOnceAndNotReadAgain) {
  MatrixFixture file{kMatrix};
  pricing::StaticPriceMatrix matrix{file.path};
  ASSERT_TRUE(matrix.lookup("openai", "gpt-4o"));
  // The new price of 99 would show at once if the second lookup read the file again.
  write_file(file.path, R"({"providers": {"openai": {"gpt-4o": {"input_per_m": 99, "output_per_m": 99}}}})");
  EXPECT_EQ(matrix.lookup("openai", "gpt-4o")->input_per_m, 2.5);
  EXPECT_EQ(matrix.load_attempts(), 1);
}

// A missing or malformed price file or entry is "no rates" with one warning,
// never an error, and a failed load is retried by the next lookup.
TEST(PricingStaticMatrix, BadFileOrEntryIsNoRatesWarnedOnceAndRetried) {
  testsupport::LogCapture log("quillmere.layer3.pricing.lookup");
  testsupport::TempDir dir;
  // The file does not exist yet, and constructing the matrix must not fail for that.
  pricing::StaticPriceMatrix matrix{dir.path() / "pricing_matrix.json"};
  EXPECT_NO_THROW(EXPECT_FALSE(matrix.lookup("openai", "gpt-4o")));
  EXPECT_FALSE(matrix.lookup("openai", "gpt-4o"));  // read again
  write_file(matrix.path(), "{ not json");
  EXPECT_FALSE(matrix.lookup("openai", "gpt-4o"));
  // Two lookups without a file and one with broken JSON make three attempts. The single warning
  // covers both kinds of failure.
  EXPECT_EQ(matrix.load_attempts(), 3);
  EXPECT_EQ(log.count("Static price file unusable"), 1) << "the file problem is warned only once";

  write_file(matrix.path(), kMatrix);
  // The same matrix object recovers once the file is good, with no reset in between.
  EXPECT_TRUE(matrix.lookup("openai", "gpt-4o"));
  // Twelve lookups over four bad entries must give four warnings, so the matrix has to remember
  // which entries it has warned about.
  for (int i = 0; i < 3; ++i) {
    EXPECT_NO_THROW(EXPECT_FALSE(matrix.lookup("broken", "no-output")));
    EXPECT_FALSE(matrix.lookup("broken", "text-price"));
    EXPECT_FALSE(matrix.lookup("broken", "not-an-object"));
    EXPECT_FALSE(matrix.lookup("stringy", "x"));
  }
  EXPECT_EQ(log.count("is malformed"), 4) << "one warning per malformed entry";
  EXPECT_EQ(log.count("broken/no-output"), 1);
}

TEST(PricingStaticMatrix, ShippedFileIsFoundAndReadable) {
  // This is the instance shared by the whole process, the one get_rates uses when no matrix is
  // passed.
  auto& matrix = pricing::static_price_matrix();
  ASSERT_FALSE(matrix.path().empty()) << "pricing/pricing_matrix.json not found";
  auto rates = pricing::get_rates("anthropic", "claude-sonnet-4-6-20251201");
  ASSERT_TRUE(rates);
  // Only the sign is checked, so the test holds when the prices in the file are updated.
  EXPECT_GT(rates->input_per_m, 0.0);
  EXPECT_GT(rates->output_per_m, 0.0);
}
