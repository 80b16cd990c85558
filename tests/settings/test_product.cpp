/*
 * Checks how a product name is normalised, selected, turned into default flags and stored. A
 * non-empty environment value is taken first, then a non-empty configured argument, then the
 * marker file `product-profile`, and basal when none of them decides. Tests that touch the
 * environment or the marker do so through their own `UserHome`, and later steps in a test often
 * rely on the marker or variable left by earlier ones.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/user_home.hpp"
#include "engine/errors.hpp"
#include "settings/product.hpp"

namespace fs = std::filesystem;
using testsupport::UserHome;
using namespace engine;

TEST(Product, NormalisationTable) {
  struct Case {
    std::optional<std::string_view> value;
    std::string_view default_value;
    std::string expected;
  };
  // Surrounding white space and case do not matter, and some names are aliases: "RUNG_3" gives
  // "lattis". An unknown value gives the default, which is returned unchecked, as "whatever"
  // shows. Underscores are not dropped in general, so "dial_ex" is unknown and gives "basal".
  const Case cases[] = {
      {"SCRIVAN ", settings::BASAL, "scrivan"}, {"RUNG_3", settings::BASAL, "lattis"}, {"rung3", settings::BASAL, "lattis"},
      {"Dialexa", settings::BASAL, "dialex"},   {" wardel\n", settings::BASAL, "wardel"}, {"nonsense", "", ""},
      {std::nullopt, settings::BASAL, "basal"}, {"", "lattis", "lattis"},       {"nonsense", "whatever", "whatever"},
      {"dial_ex", settings::BASAL, "basal"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(settings::normalize_product(c.value, c.default_value), c.expected) << c.value.value_or("<none>");
}

TEST(Product, SelectionOrderEnvironmentThenConfiguredThenMarkerThenBasal) {
  UserHome home;
  EXPECT_EQ(settings::selected_product(), "basal");
  UserHome::write(home.config_dir() / "product-profile", "wardel\n");
  EXPECT_EQ(settings::selected_product(), "wardel");
  EXPECT_EQ(settings::selected_product("dialex"), "dialex");
  EXPECT_EQ(settings::selected_product(""), "wardel");  // empty configured value counts as absent

  home.env.set("QUILLMERE_PRODUCT", "SCRIVAN ");
  EXPECT_EQ(settings::selected_product("dialex"), "scrivan");
  // The blank text still counts as set, so it hides the configured "dialex"; the result is the
  // default, not the next source.
  home.env.set("QUILLMERE_PRODUCT", "   ");  // not empty, normalises to nothing valid
  EXPECT_EQ(settings::selected_product("dialex"), "basal");
  home.env.set("QUILLMERE_PRODUCT", "");  // empty: as if unset
  EXPECT_EQ(settings::selected_product("lattis"), "lattis");
}

TEST(Product, MarkerContentVariants) {
  UserHome home;
  fs::path marker = home.config_dir() / "product-profile";
  const std::pair<const char*, const char*> cases[] = {
      {"wardel\n", "wardel"}, {"  lattis  ", "lattis"}, {"", "basal"}, {"nothing\n", "basal"}};
  for (const auto& [content, expected] : cases) {
    UserHome::write(marker, content);
    EXPECT_EQ(settings::selected_product(), expected) << content;
  }
  // The file has to go first, because a directory cannot be created under a name that a file
  // holds.
  fs::remove(marker);
  fs::create_directories(marker);  // a directory in its place reads as absent
  EXPECT_EQ(settings::selected_product(), "basal");
  // With the empty directory removed, no current marker is left and the lookup reaches the legacy
  // one.
  fs::remove(marker);
  UserHome::write(home.legacy_config_dir() / "product-profile", "dialex\n");
  EXPECT_EQ(settings::selected_product(), "dialex");
  // These bytes are not valid UTF-8. The current marker must raise an error and not give way to
  // the legacy "dialex".
  UserHome::write(marker, "\xff\xfe");
  EXPECT_THROW(settings::selected_product(), UnicodeDecodeError);
}

TEST(Product, DefaultsRecords) {
  UserHome home;
  home.env.set("QUILLMERE_PRODUCT", "scrivan");
  // Without an argument the record follows the selected product, here the one from the
  // environment.
  settings::ProductDefaults scrivan = settings::defaults_for();
  EXPECT_EQ(scrivan.name, "scrivan");
  EXPECT_TRUE(scrivan.pack_line_ids && scrivan.scrivan_exact_test_context && scrivan.scrivan_witness_edits &&
              scrivan.scrivan_speculative_tests);
  EXPECT_FALSE(scrivan.trusted_category_rung2 || scrivan.structured_state || scrivan.audit_mode);
  // The environment still says scrivan, yet an explicit empty text gives the basal record.
  EXPECT_EQ(settings::defaults_for(""), settings::ProductDefaults{"basal"});  // empty text is not "none"
  EXPECT_TRUE(settings::defaults_for("dialexa").trusted_category_rung2);
  EXPECT_TRUE(settings::defaults_for("lattis").structured_state);
  EXPECT_FALSE(settings::defaults_for("lattis").audit_mode);
  settings::ProductDefaults wardel = settings::defaults_for("wardel");
  EXPECT_TRUE(wardel.structured_state && wardel.audit_mode);
  EXPECT_EQ(settings::defaults_for("unknown"), settings::ProductDefaults{"basal"});
}

TEST(Product, PersistWritesTheMarkerAtomically) {
  UserHome home;
  EXPECT_EQ(settings::persist_product(" SCRIVAN "), "scrivan");
  fs::path marker = home.config_dir() / "product-profile";
  EXPECT_EQ(UserHome::read(marker), "scrivan\n");
  EXPECT_EQ(settings::selected_product(), "scrivan");
  // The exception is caught by hand because its message is compared too; `FAIL` covers the case
  // that nothing is thrown.
  try {
    settings::persist_product("nope");
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "unknown product profile: 'nope'");
  }
  // The rejected name must leave the marker from the first call as it was.
  EXPECT_EQ(UserHome::read(marker), "scrivan\n");
  // No temporary siblings remain.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(home.config_dir())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(Product, PersistIntoCurrentDirectoryLeavesLegacyMarker) {
  UserHome home;
  UserHome::write(home.legacy_config_dir() / "product-profile", "wardel\n");
  // The new current marker outranks the legacy "wardel", which must stay unchanged.
  settings::persist_product("lattis");
  EXPECT_EQ(settings::selected_product(), "lattis");
  EXPECT_EQ(UserHome::read(home.legacy_config_dir() / "product-profile"), "wardel\n");
}
